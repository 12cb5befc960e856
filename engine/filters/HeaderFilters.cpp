#include "engine/filters/HeaderFilters.h"

#include "http/Credentials.h"
#include "http/KnownFields.h"
#include "http/MessageFraming.h"
#include "http/Text.h"

#include <algorithm>

namespace vp {

void Apply(const HeaderFilterList& filters, HeaderFields& fields)
{
    for (const HeaderFilter& filter : filters)
        filter(fields);
}

std::string Rewrite(std::string_view block, const HeaderFilterList& filters)
{
    return Rewrite(HeaderFields(block), filters);
}

std::string Rewrite(HeaderFields fields, const HeaderFilterList& filters)
{
    Apply(filters, fields);
    return fields.Serialize();
}

HeaderFilter SetField(std::string name, std::string value)
{
    return [name = std::move(name), value = std::move(value)](HeaderFields& f) { f.Set(name, value); };
}

HeaderFilter AppendField(std::string name, std::string value)
{
    return [name = std::move(name), value = std::move(value)](HeaderFields& f) { f.Append(name, value); };
}

HeaderFilter RemoveField(std::string name)
{
    return [name = std::move(name)](HeaderFields& f) { f.Remove(name); };
}

HeaderFilter SetStartLine(std::string line)
{
    return [line = std::move(line)](HeaderFields& f) { f.SetStartLine(line); };
}

HeaderFilter DropConnectionFields(bool keepUpgrade)
{
    return [keepUpgrade](HeaderFields& f) {
        // The options are copied: they point into the fields that KeepOnly rewrites.
        std::vector<std::string> named;
        for (std::string_view option : ConnectionOptions(f.Values("Connection")))
            named.emplace_back(option);
        const std::vector<std::string_view> options(named.begin(), named.end());
        f.KeepOnly([&](const HeaderField& field) {
            if (keepUpgrade && IEquals(field.name, "Upgrade"))
                return true;
            return !StaysOnHop(field.name, options);
        });
        if (keepUpgrade)
            f.Set("Connection", "upgrade");
    };
}

HeaderFilter AppendVia(std::string_view receivedVersion)
{
    std::string_view version = receivedVersion;
    if (version.starts_with("HTTP/"))
        version.remove_prefix(5);
    return [member = std::string(version) + " veskproxy"](HeaderFields& f) { f.Append("Via", member); };
}

HeaderFilter MaskSecrets()
{
    return [](HeaderFields& f) { HideSecretFields(f); };
}

namespace {

// The client's connection fields stay on its hop, and the origin is asked to keep its
// connection for the next request, also by an HTTP/1.0 request line (RFC 9112 section 9.3). An
// upgrade keeps its token: the answer to it makes the connection a stream.
HeaderFilter ClientConnectionFields(bool oldRequest)
{
    return [oldRequest](HeaderFields& f) {
        const bool upgrade = f.HasToken("Connection", "upgrade");
        DropConnectionFields(upgrade)(f);
        if (!upgrade && oldRequest)
            f.Set("Connection", "keep-alive");
    };
}

// RFC 9110 section 8.6: a message goes on only with a Content-Length of one decimal. One that
// repeats the same value, as a list ("42, 42") or on several lines, goes on as that value; values
// that differ were refused by the framing check before the rewrites.
HeaderFilter OneContentLength()
{
    return [](HeaderFields& f) {
        std::size_t lines = 0;
        const HeaderField* first = nullptr;
        for (const HeaderField& field : f.Fields())
            if (IEquals(field.name, "Content-Length")) {
                ++lines;
                first = first ? first : &field;
            }
        if (!first || (lines == 1 && first->value.find(',') == std::string::npos))
            return;
        const std::string value(TrimBlanks(std::string_view(first->value).substr(0, first->value.find(','))));
        f.Set("Content-Length", value);
    };
}

// The one Content-Length of a body of `length` bytes: the field as written when it is one line
// of that one value, otherwise written anew.
void OneLength(HeaderFields& f, std::int64_t length)
{
    const HeaderField* field = f.Find("Content-Length");
    if (field && f.Count("Content-Length") == 1) {
        const std::string_view value = TrimBlanks(field->value);
        const std::string_view digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
        if (!value.empty() && digits.size() <= 18 && value.find_first_not_of("0123456789") == std::string_view::npos &&
            (digits.empty() ? "0" : digits) == ToDecimal(length))
            return;
    }
    f.Set("Content-Length", ToDecimal(length));
}

std::string Joined(const std::vector<std::string>& codings)
{
    std::string list;
    for (const std::string& coding : codings)
        list += (list.empty() ? "" : ", ") + coding;
    return list;
}

// A connection that ends after this answer says so (RFC 9112 section 9.6); an HTTP/1.0 client
// keeps its connection only when told (section 9.3).
HeaderFilter ConnectionOutcome(const RelayedResponse& response)
{
    return [close = response.closeAfter, oldClient = response.oldClient](HeaderFields& f) {
        if (close)
            f.Set("Connection", "close");
        else if (oldClient)
            f.Set("Connection", "keep-alive");
    };
}

} // namespace

HeaderFilter FramedAs(BodyFraming body)
{
    if (body.kind == BodyKind::Chunked && (body.codings.empty() || body.codings.back() != "chunked"))
        body.codings.emplace_back("chunked");
    return [body = std::move(body)](HeaderFields& f) {
        if (body.kind == BodyKind::Length) {
            f.Remove("Transfer-Encoding");
            OneLength(f, body.length);
            return;
        }
        if (body.kind == BodyKind::None && !f.Find("Transfer-Encoding")) {
            OneContentLength()(f);
            return;
        }
        // RFC 9112 section 6.3, item 3: Transfer-Encoding overrides Content-Length, and an
        // intermediary removes the Content-Length before it forwards the message.
        f.Remove("Content-Length");
        if (body.codings.empty())
            f.Remove("Transfer-Encoding");
        else if (TransferCodings(f) != body.codings)
            f.Set("Transfer-Encoding", Joined(body.codings));
    };
}

BodyFraming RelayedBody(BodyFraming read, bool oldClient)
{
    if (!oldClient || read.codings.empty() || read.codings.back() != "chunked")
        return read;
    // The codings below chunked stay as they are; identity is none.
    read.codings.pop_back();
    std::erase(read.codings, "identity");
    if (read.kind == BodyKind::Chunked)
        read.kind = BodyKind::UntilClose;
    return read;
}

HeaderFilterList RequestSettingsFilters(const Settings& settings)
{
    HeaderFilterList list;
    if (settings.ForceReload) {
        list.push_back(SetField("Pragma", "no-cache"));
        list.push_back(SetField("Cache-Control", "no-cache"));
    }
    if (settings.DisableCookie)
        list.push_back(RemoveField("Cookie"));
    if (settings.HideUserAgent)
        list.push_back(
            SetField("User-Agent", settings.UserAgent.empty() ? "Vesk Proxy Server UA" : settings.UserAgent));
    return list;
}

HeaderFilterList ResponseSettingsFilters(const Settings& settings)
{
    HeaderFilterList list;
    if (settings.HideServer)
        list.push_back(
            SetField("Server", settings.VeskProxyName.empty() ? "Vesk Proxy Servers" : settings.VeskProxyName));
    if (settings.HideProxy)
        list.push_back(settings.LocalHostName.empty() ? RemoveField("Via") : SetField("Via", settings.LocalHostName));
    if (settings.DisableCookie)
        list.push_back(RemoveField("Set-Cookie"));
    return list;
}

HeaderFilterList RequestFilters(const Settings& settings, const ForwardedRequest& request)
{
    HeaderFilterList list = RequestSettingsFilters(settings);
    list.push_back(ClientConnectionFields(BeforeHttp11(request.version)));
    // The request says it came through a proxy (RFC 9110 section 7.6.3) unless HideProxy hides it.
    if (!settings.HideProxy)
        list.push_back(AppendVia(request.version));
    // An origin server gets the origin form, an upstream proxy the absolute form (RFC 9112
    // section 3.2).
    list.push_back(SetStartLine(request.method + " " + (settings.UseProxy ? request.absoluteForm : request.originForm) +
                                " " + request.version));
    // The Host line names what the target names (RFC 9112 section 3.2.2): the origin sees the
    // same host and port the request went to and the cache files it under.
    list.push_back(SetField("Host", request.authority));
    if (!CredentialsGoUpstream(settings))
        list.push_back(RemoveField("Proxy-Authorization"));
    // One hop less for a TRACE (RFC 9110 section 7.6.2).
    if (request.maxForwards)
        list.push_back(SetField("Max-Forwards", ToDecimal(*request.maxForwards - 1)));
    // The body goes on as it was read, whatever the fields said beside its framing: a
    // Content-Length beside chunked coding (a smuggling attempt, perhaps) is not forwarded.
    list.push_back(FramedAs(request.body));
    return list;
}

HeaderFilterList ResponseFilters(const Settings& settings, const RelayedResponse& response)
{
    HeaderFilterList list = ResponseSettingsFilters(settings);
    const bool upgrade = response.status == 101;
    // The origin's connection fields stay on its hop: whether the client's connection goes on
    // is the proxy's to say.
    list.push_back(DropConnectionFields(upgrade));
    if (!settings.HideProxy)
        list.push_back(AppendVia(response.version));
    list.push_back(FramedAs(RelayedBody(response.body, response.oldClient)));
    if (response.status == 204)
        list.push_back(RemoveField("Content-Length")); // never on a 204 (RFC 9110 section 8.6)
    if (!upgrade)
        list.push_back(ConnectionOutcome(response));
    return list;
}

} // namespace vp
