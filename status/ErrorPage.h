// The page a browser is shown when the proxy refuses a request or cannot get it an answer:
// which proxy, the URL asked for, the reason in words, when, and what to try. The answer
// keeps the status line and the header lines of the plain answer it stands for; only the
// body differs. Every text that comes from the request is written as text, never as markup.
#pragma once

#include "http/HttpDate.h"

#include <string>
#include <string_view>

namespace vp {

// The cases with a next step of their own.
enum class ErrorCase {
    BadRequest,      // 400: the request could not be read
    NotAdmitted,     // 403: the client's address is not served
    LoopbackTarget,  // 403: this machine's loopback asked for by another machine
    TunnelPort,      // 403: CONNECT to a port not in TunnelPorts
    HeaderTooLarge,  // 431
    OriginUnreached, // 502: the origin or the upstream proxy gave no response
    OriginTimeout,   // 504: no response header in time
    NotInCache,      // 504: only-if-cached and no copy
};

struct ErrorFacts {
    ErrorCase kind = ErrorCase::BadRequest;
    std::string_view statusLine; // "HTTP/1.1 502 Bad Gateway"
    std::string_view reason;     // in words, as the plain answer gives it
    std::string_view url;        // as the request named it; may be empty
    std::string_view serverName; // VeskProxyName
    DateTime now;
};

// What the user can try, for the case.
std::string_view NextStepOf(ErrorCase kind);

// The whole answer: the status line, Server, Content-type, Date, Content-Length and
// "Connection: close", then a small page that reads on a phone as on a desktop.
std::string ErrorPage(const ErrorFacts& facts);

// True when the request's header asks for HTML (an Accept field naming text/html, as a
// browser's navigation does): such a client gets the page, others the plain answer.
bool AcceptsHtml(std::string_view requestHeader);

} // namespace vp
