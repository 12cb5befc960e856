// The connection buffers of a slot: a growable text buffer, a header-block holder and
// the per-direction buffer that collects a message header and then queues data for the
// other side.
#pragma once

#include "http/HeaderFields.h"
#include "http/MessageFraming.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vp {

// A growable text buffer that keeps a reserve, grown 65,536 characters at a time, so
// that appending many small pieces does not rebuild a long text.
class CStringBuffer {
public:
    static constexpr std::size_t ReserveStep = 65536;

    const std::string& Data() const { return data_; }
    void SetData(std::string text);
    void Append(std::string_view text);
    // The same; an empty buffer takes the text over without copying it.
    void Append(std::string&& text);
    void Append(const char* text) { Append(std::string_view(text)); }
    void Clear();
    // Hands out the text and leaves the buffer empty; the reserve is kept.
    std::string GetString();

    std::size_t Length() const { return data_.size(); }
    bool Empty() const { return data_.empty(); }
    // Spare characters behind the text.
    std::size_t Reserve() const { return reserve_; }

private:
    std::string data_;
    std::size_t reserve_ = 0;
};

// The header block last given to ParseHeader, read once into its fields, with lookups of
// single header lines.
class CHttpHeader {
public:
    std::string Header;
    HeaderFields Fields; // of Header

    void ParseHeader(std::string_view HeaderData)
    {
        Header = HeaderData;
        Fields = HeaderFields(Header);
    }
    // The trimmed value of the line named `HeaderCaption` (a whole field name, letter case
    // ignored); the whole block for an empty caption; empty when there is no such line.
    std::string GetHeader(std::string_view HeaderCaption) const;
    // The leading number of the Content-Length line, 0 when there is none.
    std::int32_t Length() const;
};

// True when the text begins with one of the words that start a message, then a space.
bool IsHeaderStart(std::string_view text);

class CBuffer {
public:
    static constexpr std::size_t MaxHeaderBytes = RequestHeadReader::MaxHeaderBytes; // then the connection closes

    std::int32_t HeaderType = 0; // 0 request (user agent) buffer, 1 response (origin) buffer
    bool HeaderReceived = false;
    CHttpHeader ResponseHeader;
    CStringBuffer Header; // start line and header lines, each with CR LF, no empty line
    HeaderFields Fields;  // Header, read once when it ended
    CStringBuffer Data;   // what arrived behind the empty line
    bool Connected = false;
    CStringBuffer SendBuffer; // queued for the other side
    std::int32_t DataSent = 0;
    bool AuthorizeUser = false;
    bool Rejected = false;

    // Resets everything but HeaderType; AuthorizeUser becomes !useAuthentication.
    void ClearBuffer(bool useAuthentication);
    // Makes the buffer ready for the next message on the same connection: like ClearBuffer,
    // but AuthorizeUser, Rejected and whatever is still queued in SendBuffer stay.
    void NextMessage();

    // Takes a piece read from the socket. While the header is collected, RequestHeadReader finds
    // its end; the result is what it says of the header: NeedMore, Complete (also for the data
    // that follows a received header), or the fault that ends the connection.
    RequestHeadReader::Result Append(std::string_view vData);

    // Destination named by the Host field of the header read.
    std::string Server() const;
    std::int32_t Port() const;

    // Bytes of a header that has not ended yet.
    std::size_t PendingHeaderBytes() const { return HeaderBuffer.Pending().size(); }
    std::string_view PendingHeader() const { return HeaderBuffer.Pending(); }

private:
    RequestHeadReader HeaderBuffer; // the header being collected
};

} // namespace vp
