// SIGINT, SIGTERM and SIGHUP turned into calls on the event loop.
#pragma once

#include <functional>

namespace vp::platform {

// `onQuit` runs on the event loop after SIGINT or SIGTERM, `onHangup` after SIGHUP.
void WatchSignals(std::function<void()> onQuit, std::function<void()> onHangup);

} // namespace vp::platform
