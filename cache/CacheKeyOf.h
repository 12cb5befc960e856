// The key a request's copy is stored and looked up under in the cache index.
#pragma once

#include "http/RequestHeader.h"

#include <string>

namespace vp {

// The cache key of a request: its URL as it was sent, without the scheme.
inline const std::string& CacheKeyOf(const RequestHeaderRecord& request)
{
    return request.Url;
}

} // namespace vp
