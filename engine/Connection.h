// The connection of one user agent on a slot of the engine: its two sockets, two timers,
// two buffers and two header records, what holds from its accept to its close, and the
// message in flight. Internal to the engine.
//
// What belongs to one request and its response is in Message and starts anew by assignment
// with every request; what belongs to the user agent's connection is in Session and starts
// anew at every accept and close. Nothing is reset field by field.
#pragma once

#include "cache/CacheAnswer.h"
#include "cache/CacheRow.h"
#include "engine/OriginExchange.h"
#include "engine/ProxyEngine.h"
#include "http/MessageHead.h"
#include "http/RequestTarget.h"
#include "status/StatusResponse.h"

#include <optional>

namespace vp {

struct ProxyEngine::Connection {
    Connection(platform::Socket& client, platform::Socket& server) : ua(client), origin(server) {}

    platform::Socket& ua;                           // sckServer(i): the user agent's side
    platform::Socket& origin;                       // sckClient(i): the origin's (or upstream proxy's) side
    std::uint64_t serial = 0;                       // of the connection the slot carries; changes with every accept
    std::unique_ptr<platform::SlotTimer> tmrServer; // sends queued response data to the user agent
    std::unique_ptr<platform::SlotTimer> tmrClient; // connects and sends queued request data
    CBuffer request;                                // RequestBuffers(i)
    CBuffer response;                               // ResponseBuffers(i)
    RequestHeaderRecord requestRecord;              // RequestHeaders(i)
    ResponseHeaderRecord responseRecord;            // ResponseHeaders(i)

    // The user agent's connection, across the requests it carries.
    struct Session {
        bool numbered = false;       // holds its number in the slot table until it closes
        bool overLimit = false;      // accepted with MaximumConnection connections open: refused at its header
        std::string pendingInput;    // bytes of later (pipelined) requests, held until this one is answered
        BodyFramer discardBody;      // body of a request the proxy answered itself
        std::int64_t deadlineMs = 0; // closed when still collecting a header then
        bool idleKeepAlive = false;  // waiting for the next request of a kept-alive connection
        // The origin connection of the slot that belongs to this connection alone, while it
        // waits for the next request to its destination (OriginPool::Destination); empty when
        // there is none. It carried, or was asked for, credentials of a scheme that
        // authenticates the connection rather than the request (NTLM, Negotiate): no other
        // client may have it, and it ends with this connection (RFC 4559 section 6).
        std::string ownOrigin;
        std::int64_t ownOriginSinceMs = 0; // when it began to wait
    };

    // The current request and its response.
    struct Message {
        bool requestActive = false; // a request was taken; its answer is not yet delivered whole
        bool requestSent = false;   // the request header went to the origin side
        std::string method;         // of the current request
        std::string version;        // of the current request line, "HTTP/1.1"
        std::string recordHeader;   // the forwarded header with the absolute URI, for the request record
        HeaderFields recordFields;  // the same, as read: what the request record is filled from
        std::string destHost;
        std::int32_t destPort = 0;
        bool tunnel = false; // CONNECT: bytes pass unchanged both ways
        bool stream = false; // the response turned the connection into a stream
        BodyFramer requestBody;
        // What the origin connection says of the current request: the interim answers, the
        // final header, its body, whether the connection outlives it and may carry it again.
        OriginExchange origin;
        bool dechunk = false;         // the user agent gets the body without its chunked coding
        bool responseStarted = false; // the final response header was relayed
        bool responseDone = false;    // nothing more comes for this response
        bool closeAfterResponse = false;
        bool clientWantsClose = false;
        // The user agent's connection ends after an answer the proxy writes itself (from the
        // copy) when it asked for that, or when a body of its request was left unread.
        bool ClosesAfterOwnAnswer() const { return clientWantsClose || !requestBody.Done(); }
        std::int64_t activityMs = 0; // the last byte either way, or the start of the wait for the origin
        bool truncated = false;      // the origin went away before the whole response came
        // The origin connection of the current request.
        bool newOriginOnly = false;        // the request is being sent again: not on a kept connection
        bool boundCredentials = false;     // the request goes out with credentials of a connection-bound scheme
        bool originBound = false;          // its origin connection belongs to this client connection
        std::optional<StatusKind> refusal; // the answer when the destination's address was refused
        Transaction tx;                    // the current request, for the access log
        bool txOpen = false;

        // The cache's part in the current request.
        bool recordValid = false;         // requestRecord describes this request
        bool cacheConsulted = false;      // the cache has decided; a new origin connection just sends
        std::string heldRequest;          // the request text while the cache decides
        bool validating = false;          // the request sent is the cache's conditional GET for the copy
        std::string unconditionalRequest; // the client's request as it came, while the copy is validated
        DateTime requestSentAt{};         // when the request (or the conditional GET) went to the origin
        CacheRow cacheRow;                // the row found for the request
        bool serving = false;             // answering from the cache, chunk by chunk
        CacheBodyReader cachedBody;
        // Of the cached body, the octets handed to the user agent's socket, and the chunks of
        // them that the client statistics have counted as gone out.
        std::int64_t cachedBodyHanded = 0;
        std::int64_t cachedChunksCounted = 0;
        bool storing = false; // the response body goes into a cache file
        std::string decoded;  // body payload of the last piece, for the cache file
    };

    Session session;
    Message msg;

    // A connection begins or ends on the slot: nothing of the one before is left.
    void ClearSession()
    {
        session = Session();
        msg = Message();
    }
};

// A request header as the request's steps read it, taken from the buffer once.
struct ProxyEngine::IncomingRequest {
    std::string header; // start line and fields, each with CR LF, without the user information of the target
    // The one reading of the header: its syntax, framing, connection tokens and credentials.
    RequestHead head;
    RequestLine line;
    // The one reading of the target: destination, forwarded request line, Host line, cache key
    // and log all come from it.
    RequestTarget target;
    Framing framing;
    std::string rest;                        // what came behind the header
    std::optional<std::int64_t> maxForwards; // of a TRACE that goes on
    bool bothLengths = false;                // chunked, with a Content-Length beside it
};

// A final response header as the response's steps read it.
struct ProxyEngine::IncomingResponse {
    std::string header; // as the origin sent it, without its empty line
    ResponseHead head;  // the one reading of it
    int status = 0;     // below 0 when the status line is not valid HTTP
    Framing framing;
};

} // namespace vp
