// Load tests in this process: kept-alive clients that each send the same request `each`
// times, one after the other, and close once their last answer is in; and an origin for them.
#pragma once

#include "tests/support/Loopback.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <memory>
#include <string>
#include <vector>

namespace vp::test {

class LoadClients {
public:
    LoadClients(int port, int clients, int each, std::string request) : request_(std::move(request)), each_(each)
    {
        for (int k = 0; k < clients; ++k) {
            auto c = std::make_unique<Client>();
            Client* raw = c.get();
            QObject::connect(&raw->socket, &QTcpSocket::connected, &raw->socket, [this, raw] { Send(*raw); });
            QObject::connect(&raw->socket, &QTcpSocket::readyRead, &raw->socket, [this, raw] { Read(*raw); });
            clients_.push_back(std::move(c));
            raw->socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
        }
    }
    bool Done() const { return finished_ == static_cast<int>(clients_.size()); }
    long Answered() const { return answered_; }

private:
    struct Client {
        QTcpSocket socket;
        std::string received;
        int sent = 0;
    };
    void Send(Client& c)
    {
        ++c.sent;
        c.socket.write(request_.data(), static_cast<qint64>(request_.size()));
    }
    // Answers are framed by their Content-Length (none: no body).
    void Read(Client& c)
    {
        const QByteArray bytes = c.socket.readAll();
        c.received.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        for (std::size_t end; (end = c.received.find("\r\n\r\n")) != std::string::npos;) {
            const std::size_t at = c.received.find("Content-Length: ");
            const std::size_t length = at < end ? std::stoul(c.received.substr(at + 16)) : 0;
            if (c.received.size() < end + 4 + length)
                return;
            c.received.erase(0, end + 4 + length);
            ++answered_;
            if (c.sent == each_) {
                ++finished_;
                c.socket.close();
                return;
            }
            Send(c);
        }
    }

    std::string request_;
    int each_;
    std::vector<std::unique_ptr<Client>> clients_;
    long answered_ = 0;
    int finished_ = 0;
};

// An origin for long runs: one fixed answer to every GET, nothing kept of the requests, each
// connection deleted once closed (so that the thousands of runs cost the same at the end).
class LightOrigin {
public:
    LightOrigin()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                auto in = std::make_shared<std::string>();
                QObject::connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
                QObject::connect(s, &QIODevice::readyRead, s, [s, in] {
                    const QByteArray data = s->readAll();
                    in->append(data.constData(), static_cast<std::size_t>(data.size()));
                    for (std::size_t end; (end = in->find("\r\n\r\n")) != std::string::npos;) {
                        in->erase(0, end + 4);
                        s->write(Answer.data(), static_cast<qint64>(Answer.size()));
                    }
                });
            }
        });
    }
    std::string Authority() const { return "127.0.0.1:" + std::to_string(server_.serverPort()); }

private:
    static inline const std::string Answer =
        Response("200 OK", "<html>hello</html>", {"Content-Type: text/html", "Cache-Control: max-age=60"});
    QTcpServer server_;
};

} // namespace vp::test
