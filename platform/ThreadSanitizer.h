// VP_THREAD_SANITIZER is defined in a build with ThreadSanitizer, where the hand-overs that
// Qt orders under its own locks are shown to the sanitizer. Internal to platform/.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VP_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VP_THREAD_SANITIZER 1
#endif
#endif
