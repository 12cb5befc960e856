// A small HTTP/1.1 origin server for the real-client tests: it serves the files of a folder,
// echoes request bodies and shows the request header it received, so that a shell script
// can check what a real client and the proxy did.
//
//   rc_origin --listen ADDRESS --port-file FILE --root DIR [--log FILE]
//       Listens on ADDRESS at a free port and writes the port number to FILE once it listens.
//       GET/HEAD /PATH         the file DIR/PATH (Content-Length framing), with an ETag and a
//                              Last-Modified made from the file's size and modification time;
//                              a GET whose If-None-Match names the ETag, or (without one) whose
//                              If-Modified-Since is that Last-Modified, gets "304 Not Modified"
//       GET /PATH?chunked      the same file in chunked coding (pieces of varying size)
//       GET /PATH?close        the same file without Content-Length, ended by closing
//       GET /PATH?pause        the same file (Content-Length framing), its first 65,536 bytes at
//                              once and the rest six seconds later
//       GET /headers           the request line and header lines as received (text/plain)
//       POST|PUT /echo         the request body
//       A request target that is not in origin form ("/...") is answered 400.
//       --log FILE gets one tab-separated line per request:
//       method, target, Host, User-Agent, Via, whether Proxy-Authorization was present, and
//       the status answered (304 or 200 for the files, 0 otherwise).
//       --cache-control VALUE adds "Cache-Control: VALUE" to the answers for files.
//       --validators etag|last-modified|both (default both) names the validators the answers
//       for files carry; a conditional GET is judged by those alone.
//   rc_origin --free-port ADDRESS
//       Prints a TCP port that was free on ADDRESS a moment ago.
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace {

std::string Lower(std::string s)
{
    // The parameter is unsigned char because tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string Trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t");
    // Spaces and tabs alone give the empty string; going on would call substr with npos, which
    // throws.
    if (b == std::string::npos)
        return {};
    // The trailing end also drops a carriage return, which the leading end does not: " close \r"
    // becomes "close".
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

struct Request {
    std::string method, target, version, header;
    std::map<std::string, std::string> fields; // lower-case name -> value (last wins)
    std::string body;
    // An absent field and an empty one both give "", so a caller that must tell them apart looks
    // into fields itself, as Log does. The name has to be passed in lower case, since that is how
    // OnData stores the keys.
    std::string Field(const std::string& name) const
    {
        const auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    }
};

std::string ContentTypeOf(const std::string& path)
{
    // Works on the path without its query. Only what follows the last dot counts, in any case:
    // "/a/Page.HTML" gives "html". No dot, or a dot only in a folder name, ends at
    // application/octet-stream.
    const auto dot = path.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : Lower(path.substr(dot + 1));
    if (ext == "html" || ext == "htm")
        return "text/html; charset=utf-8";
    if (ext == "js")
        return "text/javascript";
    if (ext == "css")
        return "text/css";
    if (ext == "svg")
        return "image/svg+xml";
    if (ext == "png")
        return "image/png";
    if (ext == "txt")
        return "text/plain";
    return "application/octet-stream";
}

// "Sun, 06 Nov 1994 08:49:37 GMT", spelt out here so that no locale can touch it.
std::string HttpDate(const QDateTime& when)
{
    static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The text ends in a fixed "GMT", so the time must be converted first. Milliseconds are
    // dropped: two changes within one second give the same date but different ETags.
    const QDateTime t = when.toUTC();
    char text[64];
    // dayOfWeek() runs from 1 for Monday to 7 for Sunday and month() from 1 to 12, hence the minus
    // one into both tables.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.date().dayOfWeek() - 1],
                  t.date().day(), months[t.date().month() - 1], t.date().year(), t.time().hour(), t.time().minute(),
                  t.time().second());
    return text;
}

// The validators of a file: they change when its size or modification time does.
std::string ETagOf(const QFileInfo& info)
{
    char etag[64];
    // Size and modification time in milliseconds, both in hex, with the quotes as part of the tag:
    // 255 bytes changed at 4096 ms give "ff-1000".
    std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(info.size()),
                  static_cast<unsigned long long>(info.lastModified().toMSecsSinceEpoch()));
    return etag;
}

struct Validators {
    bool etag = true, lastModified = true;
};

std::string ValidatorLines(const QFileInfo& info, Validators v)
{
    // Each line brings its own line end, so the result can be put straight into a header block;
    // with both validators off it is empty.
    return (v.etag ? "ETag: " + ETagOf(info) + "\r\n" : std::string()) +
           (v.lastModified ? "Last-Modified: " + HttpDate(info.lastModified()) + "\r\n" : std::string());
}

// Everything here runs on the event loop's thread, so nothing is locked. Accept gives each
// connection a Conn, OnData gathers bytes and cuts whole requests out of them, Serve picks the
// answer, and Close ends the connection once its output is out. Files are read whole and
// synchronously, so one large file holds up the other connections meanwhile.
class Origin {
public:
    Origin(std::string root, std::string logPath, std::string cacheControl, Validators validators)
        : root_(std::move(root)), logPath_(std::move(logPath)), cacheControl_(std::move(cacheControl)),
          validators_(validators)
    {
    }

    bool Listen(const QString& address, const QString& portFile)
    {
        // Port 0 lets the system choose a free port; serverPort() knows the number only after this
        // succeeded.
        if (!server_.listen(QHostAddress(address), 0)) {
            std::fprintf(stderr, "rc_origin: cannot listen on %s: %s\n", address.toLatin1().constData(),
                         server_.errorString().toLatin1().constData());
            return false;
        }
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] { Accept(); });
        // QSaveFile writes to a temporary file and renames it on commit, so a script waiting for
        // the port file never reads a half-written number. It comes after listen, so the file's
        // presence means that connections are taken.
        QSaveFile out(portFile);
        if (!out.open(QIODevice::WriteOnly))
            return false;
        out.write(QByteArray::number(server_.serverPort()) + '\n');
        return out.commit();
    }

private:
    // State of one connection across arrivals. "in" holds bytes not yet consumed by a complete
    // request, sentContinue belongs to the request now being received, and closing is set once and
    // never taken back.
    struct Conn {
        QTcpSocket* socket = nullptr;
        std::string in;
        bool sentContinue = false;
        bool closing = false;
    };

    void Accept()
    {
        // Several connections may be waiting when the signal comes, so the queue is emptied.
        while (QTcpSocket* s = server_.nextPendingConnection()) {
            auto conn = std::make_shared<Conn>();
            conn->socket = s;
            // The handlers share ownership of the Conn, which therefore lives as long as the
            // socket they are connected to. Conn holds only a plain pointer back, so there is no
            // ownership cycle.
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, conn] { OnData(*conn); });
            // Close may disconnect while OnData is still running on this socket and its Conn, so
            // the deletion is put off until control is back in the event loop.
            QObject::connect(s, &QTcpSocket::disconnected, s, [s] { s->deleteLater(); });
            // Second half of Close: when output was still queued there, the connection ends here,
            // after the last of it has been written.
            QObject::connect(s, &QTcpSocket::bytesWritten, s, [conn] {
                if (conn->closing && conn->socket->bytesToWrite() == 0)
                    conn->socket->disconnectFromHost();
            });
        }
    }

    void OnData(Conn& c)
    {
        const QByteArray data = c.socket->readAll();
        c.in.append(data.constData(), static_cast<std::size_t>(data.size()));
        // One arrival may hold part of a request or several at once. Each round takes one complete
        // request off the front; an incomplete one is left untouched in c.in and parsed again from
        // its start at the next arrival. After a closing answer, further requests are ignored.
        while (!c.closing) {
            const auto end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) {
                // The 1 MiB limit applies only while the end of the header is missing; such a
                // connection is ended without an answer.
                if (c.in.size() > 1024 * 1024)
                    Close(c);
                return;
            }
            Request r;
            r.header = c.in.substr(0, end + 4);
            std::size_t pos = r.header.find("\r\n");
            const std::string line = r.header.substr(0, pos);
            const auto sp1 = line.find(' ');
            const auto sp2 = line.rfind(' ');
            // The method ends at the first space and the version starts after the last, so a
            // target may itself contain spaces. With one space or none both searches agree, and
            // the line is refused. This answer bypasses Serve and leaves no line in the log.
            if (sp1 == std::string::npos || sp2 == sp1) {
                Answer(c, r, 400, "text/plain", "bad request line\n", true);
                return;
            }
            r.method = line.substr(0, sp1);
            r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            r.version = line.substr(sp2 + 1);
            pos += 2;
            // "end" is where the last line's own line end begins, so every line handled here has
            // one to find. Without any fields pos already lies past it: for "GET / HTTP/1.1" end
            // is 14 and pos 16.
            while (pos < end) {
                const auto eol = r.header.find("\r\n", pos);
                const std::string f = r.header.substr(pos, eol - pos);
                const auto colon = f.find(':');
                if (colon != std::string::npos)
                    r.fields[Lower(Trim(f.substr(0, colon)))] = Trim(f.substr(colon + 1));
                pos = eol + 2;
            }
            // The body: chunked coding or Content-Length.
            std::size_t consumed = end + 4;
            // Chunked coding is looked at first, so a Content-Length beside it is ignored.
            if (Lower(r.Field("transfer-encoding")).find("chunked") != std::string::npos) {
                std::size_t p = consumed;
                bool complete = false;
                while (true) {
                    const auto eol = c.in.find("\r\n", p);
                    if (eol == std::string::npos)
                        break;
                    // The conversion stops at the first character that is not a hex digit, which
                    // skips chunk extensions: "a;piece=10" gives 10.
                    const std::size_t size = std::strtoull(c.in.substr(p, eol - p).c_str(), nullptr, 16);
                    if (size == 0) { // trailer lines, if any, up to the empty line
                        // The search starts at the line end of the zero chunk itself, so "0"
                        // followed directly by the empty line is found as well as one with trailer
                        // lines between.
                        const auto trailerEnd = c.in.find("\r\n\r\n", eol);
                        if (trailerEnd == std::string::npos)
                            break;
                        consumed = trailerEnd + 4;
                        complete = true;
                        break;
                    }
                    // Waits for the chunk's data and the line end behind it. In a body
                    // "5\r\nhello\r\n0\r\n\r\n", eol is 1 and size 5, so the next size line starts
                    // at 1 + 2 + 5 + 2 = 10.
                    if (c.in.size() < eol + 2 + size + 2)
                        break;
                    r.body.append(c.in, eol + 2, size);
                    p = eol + 2 + size + 2;
                }
                if (!complete) {
                    MaybeContinue(c, r);
                    return;
                }
            } else {
                // A missing Content-Length converts to 0, so a GET is complete with its header.
                const std::size_t length = std::strtoull(r.Field("content-length").c_str(), nullptr, 10);
                if (c.in.size() < consumed + length) {
                    MaybeContinue(c, r);
                    return;
                }
                r.body = c.in.substr(consumed, length);
                consumed += length;
            }
            // Removes exactly this request; what follows is the next one's start. r has its own
            // copies, so Serve does not depend on the buffer. The flag is reset so that the next
            // request can get its own 100 Continue.
            c.in.erase(0, consumed);
            c.sentContinue = false;
            Log(r, Serve(c, r));
        }
    }

    void MaybeContinue(Conn& c, const Request& r)
    {
        // Reached at every arrival while the body is incomplete, so the flag keeps the interim
        // answer to one per request. A body that came along with its header never gets one.
        if (!c.sentContinue && Lower(r.Field("expect")) == "100-continue") {
            c.socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            c.sentContinue = true;
        }
    }

    void Log(const Request& r, int status)
    {
        if (logPath_.empty())
            return;
        // Opened and closed for each request, so a script can read the line while the server still
        // runs. A log that cannot be opened is skipped and the request is answered all the same.
        FILE* f = std::fopen(logPath_.c_str(), "a");
        if (!f)
            return;
        std::fprintf(f, "%s\t%s\t%s\t%s\t%s\t%d\t%d\n", r.method.c_str(), r.target.c_str(), r.Field("host").c_str(),
                     r.Field("user-agent").c_str(), r.Field("via").c_str(),
                     r.fields.count("proxy-authorization") ? 1 : 0, status);
        std::fclose(f);
    }

    bool WantsClose(const Request& r) const
    {
        const std::string connection = Lower(r.Field("connection"));
        if (connection.find("close") != std::string::npos)
            return true;
        // HTTP/1.0 closes unless keep-alive is asked for; other versions stay open unless close is
        // asked for.
        return r.version == "HTTP/1.0" && connection.find("keep-alive") == std::string::npos;
    }

    // Answers the request; the status of a file's answer, 0 for anything else.
    int Serve(Conn& c, const Request& r)
    {
        const bool close = WantsClose(r);
        if (r.target.empty() || r.target[0] != '/') {
            Answer(c, r, 400, "text/plain", "request target not in origin form: " + r.target + "\n", close);
            return 0;
        }
        const auto q = r.target.find('?');
        const std::string path = r.target.substr(0, q);
        const std::string query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
        // The two built-in paths are compared before the disk is looked at, so files of these
        // names under the root are never served.
        if (path == "/headers") {
            Answer(c, r, 200, "text/plain", r.header, close);
            return 0;
        }
        if (path == "/echo") {
            if (r.method != "POST" && r.method != "PUT") {
                Answer(c, r, 405, "text/plain", "POST or PUT\n", close);
                return 0;
            }
            Answer(c, r, 200, "application/octet-stream", r.body, close);
            return 0;
        }
        if (r.method != "GET" && r.method != "HEAD") {
            Answer(c, r, 405, "text/plain", "GET or HEAD\n", close);
            return 0;
        }
        // Any two adjacent dots are refused, also inside a name such as "a..b".
        if (path.find("..") != std::string::npos) {
            Answer(c, r, 403, "text/plain", "no\n", close);
            return 0;
        }
        // The path is used as spelt, without percent-decoding: "/a%20b" looks for a file whose
        // name contains "%20".
        QFile file(QString::fromStdString(root_ + path));
        if (!file.open(QIODevice::ReadOnly)) {
            Answer(c, r, 404, "text/plain", "not found: " + path + "\n", close);
            return 0;
        }
        const QByteArray bytes = file.readAll();
        const std::string body(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        const QFileInfo info(file);
        const std::string validators =
            ValidatorLines(info, validators_) +
            (cacheControl_.empty() ? std::string() : "Cache-Control: " + cacheControl_ + "\r\n");
        // If-None-Match decides when present, as RFC 9110 13.2.2 has it; a validator this
        // origin does not send never matches.
        const std::string inm = r.Field("if-none-match");
        // An If-None-Match is searched for the quoted tag, so a list of tags or a W/ prefix
        // matches too. If-Modified-Since must equal our date as text; a later date does not match
        // and gets the whole file.
        const bool notModified =
            r.method == "GET" &&
            (inm.empty() ? validators_.lastModified && r.Field("if-modified-since") == HttpDate(info.lastModified())
                         : validators_.etag && inm.find(ETagOf(info)) != std::string::npos);
        // Decided before the query is looked at, so a matching conditional GET gets 304 for
        // ?chunked, ?close and ?pause as well. The answer has no body and repeats the validators
        // and Cache-Control.
        if (notModified) {
            const std::string head =
                "HTTP/1.1 304 Not Modified\r\n" + validators + (close ? "Connection: close\r\n" : "") + "\r\n";
            c.socket->write(head.data(), static_cast<qint64>(head.size()));
            if (close)
                Close(c);
            return 304;
        }
        if (query == "chunked") {
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + ContentTypeOf(path) + "\r\n" + validators +
                               "Transfer-Encoding: chunked\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
            c.socket->write(head.data(), static_cast<qint64>(head.size()));
            if (r.method != "HEAD") {
                std::string out;
                std::size_t at = 0, piece = 1;
                while (at < body.size()) {
                    const std::size_t n = std::min(piece, body.size() - at);
                    char size[32];
                    std::snprintf(size, sizeof size, "%zx;piece=%zu\r\n", n, piece);
                    out += size;
                    out.append(body, at, n);
                    out += "\r\n";
                    at += n;
                    // Pieces grow as 1, 10, 37, 118 and so on up to 265717, then start again at 1
                    // because the next would exceed 300000. A 20-byte file goes out as 1, 10 and 9
                    // bytes, which puts the chunk borders at uneven places.
                    piece = piece * 3 + 7 > 300000 ? 1 : piece * 3 + 7;
                }
                // The zero chunk with its trailer is sent for an empty file too; without it the
                // client would go on waiting.
                out += "0\r\nX-Trailer: done\r\n\r\n";
                c.socket->write(out.data(), static_cast<qint64>(out.size()));
            }
            if (close)
                Close(c);
            return 200;
        }
        if (query == "close") {
            std::string head = "HTTP/1.0 200 OK\r\nContent-Type: " + ContentTypeOf(path) + "\r\n" + validators + "\r\n";
            c.socket->write(head.data(), static_cast<qint64>(head.size()));
            if (r.method != "HEAD")
                c.socket->write(bytes);
            // With neither a length nor chunks, only the end of the connection marks the end of
            // the body, so it closes whatever the request asked for.
            Close(c);
            return 200;
        }
        if (query == "pause" && r.method == "GET") {
            // The header announces the full length at once: of 100000 bytes, 65536 go out now and
            // 34464 after the pause. A HEAD does not come here and gets the plain answer below.
            const std::size_t first = std::min<std::size_t>(65536, body.size());
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + ContentTypeOf(path) +
                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + validators + "\r\n";
            head.append(body, 0, first);
            c.socket->write(head.data(), static_cast<qint64>(head.size()));
            QPointer<QTcpSocket> socket = c.socket;
            // The socket as context drops the timer when it is destroyed; the state check covers
            // one that has disconnected but is not deleted yet. The rest is copied into the
            // handler because body is gone by then.
            QTimer::singleShot(6000, c.socket, [socket, rest = body.substr(first)] {
                if (socket && socket->state() == QAbstractSocket::ConnectedState)
                    socket->write(rest.data(), static_cast<qint64>(rest.size()));
            });
            return 200;
        }
        Answer(c, r, 200, ContentTypeOf(path), body, close, validators);
        return 200;
    }

    // For HEAD the Content-Length still tells the body's size, but the body is left out. Each of
    // the extraLines must end in its own line end, since the empty line that closes the header
    // follows directly.
    void Answer(Conn& c, const Request& r, int status, const std::string& type, const std::string& body, bool close,
                const std::string& extraLines = std::string())
    {
        // Every status not named here is worded "Method Not Allowed", so a new one needs its own
        // entry.
        const char* reason = status == 200   ? "OK"
                             : status == 400 ? "Bad Request"
                             : status == 403 ? "Forbidden"
                             : status == 404 ? "Not Found"
                                             : "Method Not Allowed";
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraLines +
                           (close ? "Connection: close\r\n" : "") + "\r\n";
        c.socket->write(head.data(), static_cast<qint64>(head.size()));
        if (r.method != "HEAD")
            c.socket->write(body.data(), static_cast<qint64>(body.size()));
        if (close)
            Close(c);
    }

    void Close(Conn& c)
    {
        // Set before the check: it stops OnData from taking further requests and tells the
        // bytesWritten handler to finish. With nothing queued no such signal would come, so the
        // connection is ended here.
        c.closing = true;
        if (c.socket->bytesToWrite() == 0)
            c.socket->disconnectFromHost();
    }

    std::string root_, logPath_, cacheControl_;
    Validators validators_;
    // Declared last and so destroyed first: the accepted sockets are its children and go with it,
    // while the members their handlers use still exist.
    QTcpServer server_;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString listen, portFile, freePortAddress;
    std::string root = ".", log, cacheControl;
    Validators validators;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        // An option given last without its value matches no branch and is reported as unknown,
        // with exit code 2.
        const bool hasValue = k + 1 < argc;
        if (a == "--listen" && hasValue)
            listen = QString::fromLocal8Bit(argv[++k]);
        else if (a == "--port-file" && hasValue)
            portFile = QString::fromLocal8Bit(argv[++k]);
        else if (a == "--root" && hasValue)
            root = argv[++k];
        else if (a == "--log" && hasValue)
            log = argv[++k];
        else if (a == "--cache-control" && hasValue)
            cacheControl = argv[++k];
        else if (a == "--validators" && hasValue) {
            const std::string v = argv[++k];
            if (v != "etag" && v != "last-modified" && v != "both") {
                std::fprintf(stderr, "rc_origin: --validators takes etag, last-modified or both\n");
                return 2;
            }
            // Each choice switches off the other validator: "etag" leaves lastModified false,
            // "both" leaves the two on.
            validators.etag = v != "last-modified";
            validators.lastModified = v != "etag";
        } else if (a == "--free-port" && hasValue)
            freePortAddress = QString::fromLocal8Bit(argv[++k]);
        else {
            std::fprintf(stderr, "rc_origin: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    // Takes precedence over serving. The probe stops listening when it goes out of scope, which
    // frees the port for the caller; an address that cannot be listened on gives exit code 1 and
    // prints nothing.
    if (!freePortAddress.isEmpty()) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress(freePortAddress), 0))
            return 1;
        std::printf("%d\n", probe.serverPort());
        return 0;
    }
    // The port file is required because the port is chosen by the system and is told nowhere else.
    if (listen.isEmpty() || portFile.isEmpty()) {
        std::fprintf(stderr, "usage: rc_origin --listen ADDRESS --port-file FILE --root DIR [--log FILE]\n"
                             "       rc_origin --free-port ADDRESS\n");
        return 2;
    }
    Origin origin(root, log, cacheControl, validators);
    if (!origin.Listen(listen, portFile))
        return 1;
    return QCoreApplication::exec();
}
