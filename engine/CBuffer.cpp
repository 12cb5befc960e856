#include "engine/CBuffer.h"

#include "http/Text.h"

#include <array>

namespace vp {

void CStringBuffer::SetData(std::string text)
{
    data_ = std::move(text);
    reserve_ = 0;
}

void CStringBuffer::Append(std::string_view text)
{
    // The reserve is counted in steps; the memory itself grows as the string needs it, so
    // that hundreds of idle or small buffers do not each hold 64 KiB.
    while (reserve_ <= text.size())
        reserve_ += ReserveStep;
    data_.append(text);
    // The loop left the reserve larger than the text, so this cannot wrap below zero: 70,000
    // characters on an empty reserve raise it to 131,072 and leave 61,072.
    reserve_ -= text.size();
}

void CStringBuffer::Append(std::string&& text)
{
    if (!data_.empty()) {
        Append(std::string_view(text));
        return;
    }
    while (reserve_ <= text.size())
        reserve_ += ReserveStep;
    // Counted before the move, while the text still has its size.
    reserve_ -= text.size();
    data_ = std::move(text);
}

void CStringBuffer::Clear()
{
    std::string().swap(data_); // assigning an empty string would keep the memory
    reserve_ = 0;
}

std::string CStringBuffer::GetString()
{
    std::string out = std::move(data_);
    // A moved-from string has no guaranteed content, so it is emptied explicitly.
    data_ = std::string();
    return out;
}

std::string CHttpHeader::GetHeader(std::string_view HeaderCaption) const
{
    if (HeaderCaption.empty())
        return Header;
    const auto value = Fields.Value(HeaderCaption);
    return value ? std::string(*value) : std::string();
}

std::int32_t CHttpHeader::Length() const
{
    return LeadingNumber(GetHeader("Content-Length"));
}

bool IsHeaderStart(std::string_view text)
{
    static constexpr std::array<std::string_view, 6> words = {"HTTP", "GET", "POST", "HEAD", "PROPFIND", "OPTIONS"};
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos)
        return false;
    // The whole word must match, in either letter case. Append collects a text that fails this
    // test too; a match only makes it drop an unfinished header first.
    const std::string word = UpperCase(text.substr(0, space));
    for (std::string_view w : words)
        if (word == w)
            return true;
    return false;
}

void CBuffer::ClearBuffer(bool useAuthentication)
{
    AuthorizeUser = !useAuthentication;
    Rejected = false;
    Connected = false;
    DataSent = 0;
    SendBuffer.Clear();
    HeaderBuffer.Reset();
    Data.Clear();
    Header.Clear();
    Fields = HeaderFields();
    HeaderReceived = false;
    ResponseHeader = CHttpHeader();
}

void CBuffer::NextMessage()
{
    Connected = false;
    DataSent = 0;
    HeaderBuffer.Reset();
    Data.Clear();
    Header.Clear();
    Fields = HeaderFields();
    HeaderReceived = false;
    ResponseHeader = CHttpHeader();
}

RequestHeadReader::Result CBuffer::Append(std::string_view vData)
{
    using Result = RequestHeadReader::Result;
    if (Connected) {
        SendBuffer.Append(vData);
        return Result::Complete;
    }
    if (HeaderReceived) {
        Data.Append(vData);
        return Result::Complete;
    }
    if (IsHeaderStart(vData)) {
        // A new message starts: whatever was collected before is dropped.
        const bool authorized = AuthorizeUser;
        const bool rejected = Rejected;
        std::string queued = SendBuffer.GetString();
        NextMessage();
        AuthorizeUser = authorized;
        Rejected = rejected;
        SendBuffer.SetData(std::move(queued));
    }
    std::size_t taken = 0;
    const Result result = HeaderBuffer.Take(vData, taken);
    if (result != Result::Complete)
        return result;
    Data.SetData(std::string(vData.substr(taken)));
    Header.SetData(HeaderBuffer.Header());
    Fields = std::move(HeaderBuffer.Fields());
    if (HeaderType == 1) {
        ResponseHeader.Header = Header.Data();
        ResponseHeader.Fields = Fields;
    }
    HeaderReceived = true;
    HeaderBuffer.Reset();
    return result;
}

namespace {

// The Host value split into host and port text ("[::1]:8080" keeps its brackets off).
void SplitHostPort(std::string_view v, std::string_view& host, std::string_view& port, bool& hasPort)
{
    if (!v.empty() && v.front() == '[') {
        const std::size_t close = v.find(']');
        if (close != std::string_view::npos) {
            // In "[::1]:8080" the bracket closes at 4, giving host "::1" and port "8080"; the
            // colons inside the address are never taken for the port's.
            host = v.substr(1, close - 1);
            hasPort = close + 1 < v.size() && v[close + 1] == ':';
            port = hasPort ? v.substr(close + 2) : std::string_view();
            return;
        }
    }
    const std::size_t colon = v.find(':');
    hasPort = colon != std::string_view::npos;
    host = v.substr(0, colon);
    port = hasPort ? v.substr(colon + 1) : std::string_view();
}

} // namespace

std::string CBuffer::Server() const
{
    const auto value = Fields.Value("Host");
    std::string_view host, port;
    bool hasPort = false;
    SplitHostPort(value ? *value : std::string_view(Header.Data()), host, port, hasPort);
    return std::string(host);
}

std::int32_t CBuffer::Port() const
{
    const auto value = Fields.Value("Host");
    std::string_view host, port;
    bool hasPort = false;
    SplitHostPort(value ? *value : std::string_view(Header.Data()), host, port, hasPort);
    // 80 applies only without a colon; the text behind one, even when empty, goes to
    // LeadingNumber.
    return hasPort ? LeadingNumber(port) : 80;
}

} // namespace vp
