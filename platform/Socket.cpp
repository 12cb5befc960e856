#include "platform/Socket.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <map>

namespace vp::platform {

namespace {

QString Latin1(const std::string& text)
{
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

std::string AddressText(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString().toStdString();
    return address.toString().toStdString();
}

// A connection whose bytes are still going out after its socket object was closed:
// it finishes on its own and is deleted; it gives up after a while.
void Retire(QTcpSocket* socket)
{
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() > 0) {
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, &QObject::deleteLater);
        QTimer::singleShot(30000, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        socket->disconnectFromHost();
        return;
    }
    socket->abort();
    socket->deleteLater();
}

} // namespace

struct Socket::Impl {
    QObject context; // owns the connections of the signals below
    QTcpServer* server = nullptr;
    QTcpSocket* socket = nullptr;
    std::map<int, QTcpSocket*> pending; // connection requests not yet accepted
    int nextRequestId = 1;
    int localPort = 0;
    std::string localAddress;
    std::string lastError;
    std::int64_t readBufferSize = 0;
    bool sending = false;    // inside SendData: its flush reports bytes written at once
    std::function<void()> progress; // tells the events what went out (set by Wire)
    std::string peerAddress; // of the connection, read once: the log asks for it often
    int peerPort = 0;
    int lookupId = -1;   // a name lookup of Connect is running
    QObject* lookup = nullptr; // receives its answer; deleted to forget it
};

Socket::Socket(int index, SocketEvents* events) : index_(index), events_(events), impl_(std::make_unique<Impl>()) {}

Socket::~Socket()
{
    Close();
}

int Socket::State() const
{
    if (impl_->server)
        return impl_->server->isListening() ? sckListening : sckClosed;
    if (impl_->lookup)
        return sckResolvingHost;
    if (!impl_->socket)
        return sckClosed;
    switch (impl_->socket->state()) {
    case QAbstractSocket::UnconnectedState:
        return sckClosed;
    case QAbstractSocket::HostLookupState:
        return sckResolvingHost;
    case QAbstractSocket::ConnectingState:
        return sckConnecting;
    case QAbstractSocket::ConnectedState:
        return sckConnected;
    case QAbstractSocket::BoundState:
        return 1;
    case QAbstractSocket::ListeningState:
        return sckListening;
    case QAbstractSocket::ClosingState:
        return sckClosing;
    }
    return sckClosed;
}

int Socket::LocalPort() const
{
    if (impl_->server && impl_->server->isListening())
        return impl_->server->serverPort();
    if (impl_->socket && impl_->socket->state() == QAbstractSocket::ConnectedState)
        return impl_->socket->localPort();
    return impl_->localPort;
}

void Socket::SetLocalPort(int port)
{
    impl_->localPort = port;
}

void Socket::SetLocalAddress(const std::string& address)
{
    impl_->localAddress = address;
}

bool Socket::Listen()
{
    Close();
    if (impl_->localPort < 0 || impl_->localPort > 65535) {
        impl_->lastError = "port " + std::to_string(impl_->localPort) + " is outside 1 to 65535";
        return false;
    }
    auto* server = new QTcpServer(&impl_->context);
    server->setMaxPendingConnections(1024);
    server->setListenBacklogSize(1024);
    const QHostAddress address =
        impl_->localAddress.empty() ? QHostAddress(QHostAddress::Any) : QHostAddress(Latin1(impl_->localAddress));
    if (!server->listen(address, static_cast<quint16>(impl_->localPort))) {
        impl_->lastError = server->errorString().toStdString();
        delete server;
        return false;
    }
    impl_->server = server;
    QObject::connect(server, &QTcpServer::newConnection, &impl_->context, [this, server] {
        while (impl_->server == server && server->hasPendingConnections()) {
            QTcpSocket* connection = server->nextPendingConnection();
            const int id = impl_->nextRequestId++;
            impl_->pending[id] = connection;
            events_->OnConnectionRequest(*this, id);
            // A request nobody accepted is refused.
            auto it = impl_->pending.find(id);
            if (it != impl_->pending.end()) {
                Retire(it->second);
                impl_->pending.erase(it);
            }
        }
    });
    return true;
}

std::string Socket::LastError() const
{
    return impl_->lastError;
}

namespace {

void Wire(Socket& owner, QObject& context, QTcpSocket* socket, SocketEvents* events, QTcpSocket* const* current,
          std::string* peerAddress, int* peerPort, const bool* sending, std::function<void()>* progressOut)
{
    auto notePeer = [socket, peerAddress, peerPort] {
        *peerAddress = AddressText(socket->peerAddress());
        *peerPort = socket->peerPort();
    };
    if (socket->state() == QAbstractSocket::ConnectedState)
        notePeer();
    // Every handler first checks that `socket` is still the object's current connection:
    // a connection that was closed (and maybe replaced) sends no more events.
    QObject::connect(socket, &QAbstractSocket::connected, &context, [&owner, socket, events, current, notePeer] {
        if (*current != socket)
            return;
        notePeer();
        events->OnConnect(owner);
    });
    QObject::connect(socket, &QIODevice::readyRead, &context, [&owner, socket, events, current] {
        if (*current == socket)
            events->OnDataArrival(owner, socket->bytesAvailable());
    });
    auto progress = [&owner, socket, events, current] {
        if (*current != socket)
            return;
        events->OnSendProgress(owner);
        if (*current == socket && socket->bytesToWrite() == 0)
            events->OnSendComplete(owner);
    };
    *progressOut = progress;
    QObject::connect(socket, &QIODevice::bytesWritten, &context, [progress, sending] {
        // Bytes written by the flush of SendData are reported by SendData itself, on the
        // next pass: the sender never hears of them in the middle of its own send.
        if (!*sending)
            progress();
    });
    QObject::connect(socket, &QAbstractSocket::disconnected, &context, [&owner, socket, events, current] {
        if (*current == socket)
            events->OnClose(owner);
    });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &context,
                     [&owner, socket, events, current](QAbstractSocket::SocketError error) {
                         // The peer closing is reported by `disconnected`.
                         if (*current != socket || error == QAbstractSocket::RemoteHostClosedError)
                             return;
                         events->OnError(owner, static_cast<int>(error), socket->errorString().toStdString());
                     });
}

} // namespace

bool Socket::Accept(Socket& listener, int requestId)
{
    auto it = listener.impl_->pending.find(requestId);
    if (it == listener.impl_->pending.end())
        return false;
    QTcpSocket* connection = it->second;
    listener.impl_->pending.erase(it);
    Close();
    connection->setParent(&impl_->context);
    connection->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (impl_->readBufferSize > 0)
        connection->setReadBufferSize(impl_->readBufferSize);
    impl_->socket = connection;
    Wire(*this, impl_->context, connection, events_, &impl_->socket, &impl_->peerAddress, &impl_->peerPort,
         &impl_->sending, &impl_->progress);
    return true;
}

void Socket::Connect(const std::string& host, int port, AddressCheck check)
{
    const int state = State();
    if (state == sckResolvingHost || state == sckConnecting || state == sckConnected)
        return;
    Close();
    // The name is resolved here rather than by the socket, so that the address can be
    // checked before anything is connected to it.
    auto* lookup = new QObject(&impl_->context);
    impl_->lookup = lookup;
    auto connectTo = [this, lookup, port, check](const QHostAddress& address) {
        if (impl_->lookup != lookup)
            return; // closed meanwhile
        impl_->lookup = nullptr;
        impl_->lookupId = -1;
        lookup->deleteLater();
        if (check && !check(AddressText(address))) {
            events_->OnError(*this, RefusedAddressError, "the address is refused");
            return;
        }
        auto* socket = new QTcpSocket(&impl_->context);
        if (impl_->readBufferSize > 0)
            socket->setReadBufferSize(impl_->readBufferSize);
        impl_->socket = socket;
        Wire(*this, impl_->context, socket, events_, &impl_->socket, &impl_->peerAddress, &impl_->peerPort,
             &impl_->sending, &impl_->progress);
        QObject::connect(socket, &QAbstractSocket::connected, socket,
                         [socket] { socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
        socket->connectToHost(address, static_cast<quint16>(port));
    };
    const QHostAddress literal(Latin1(host));
    if (!literal.isNull()) {
        if (check && !check(AddressText(literal))) {
            // Reported on the next pass, as a lookup would be: no event inside this call.
            QTimer::singleShot(0, lookup, [connectTo, literal] { connectTo(literal); });
            return;
        }
        connectTo(literal); // checked; connecting reports its outcome later
        return;
    }
    impl_->lookupId = QHostInfo::lookupHost(Latin1(host), lookup, [this, lookup, connectTo](const QHostInfo& info) {
        if (impl_->lookup != lookup)
            return;
        QHostAddress chosen;
        for (const QHostAddress& a : info.addresses()) {
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                chosen = a; // IPv4 first: the loopback-only namespaces of the tests have no IPv6 route either
                break;
            }
            if (chosen.isNull())
                chosen = a;
        }
        if (info.error() != QHostInfo::NoError || chosen.isNull()) {
            impl_->lookup = nullptr;
            impl_->lookupId = -1;
            lookup->deleteLater();
            events_->OnError(*this, static_cast<int>(QAbstractSocket::HostNotFoundError), "host not found");
            return;
        }
        connectTo(chosen);
    });
}

void Socket::SendData(std::string_view data)
{
    if (!impl_->socket || data.empty())
        return;
    impl_->socket->write(data.data(), static_cast<qint64>(data.size()));
    // Hand it to the kernel now, as far as it takes it without blocking, rather than on the
    // next pass of the event loop: a burst of answers then does not pile up in our memory.
    // Qt does not report bytes written while it is reporting others (this send may come from
    // such a report), so what the flush wrote is always reported here, on the next pass.
    QTcpSocket* socket = impl_->socket;
    const qint64 queued = socket->bytesToWrite();
    impl_->sending = true;
    socket->flush();
    impl_->sending = false;
    // The flush may have found the peer gone, and the socket closed by its handlers.
    if (impl_->socket == socket && socket->bytesToWrite() < queued)
        QMetaObject::invokeMethod(socket, impl_->progress, Qt::QueuedConnection);
}

std::string Socket::GetData()
{
    if (!impl_->socket)
        return {};
    const qint64 n = impl_->socket->bytesAvailable();
    if (n <= 0)
        return {};
    // Qt hands over its own buffer where it can; one copy into the text, no zero-filling.
    const QByteArray bytes = impl_->socket->readAll();
    std::string data(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return data;
}

std::int64_t Socket::BytesAvailable() const
{
    return impl_->socket ? impl_->socket->bytesAvailable() : 0;
}

std::int64_t Socket::BytesToWrite() const
{
    return impl_->socket ? impl_->socket->bytesToWrite() : 0;
}

void Socket::SetReadBufferSize(std::int64_t bytes)
{
    impl_->readBufferSize = bytes;
    if (impl_->socket)
        impl_->socket->setReadBufferSize(bytes);
}

void Socket::Close()
{
    if (impl_->lookup) {
        if (impl_->lookupId >= 0)
            QHostInfo::abortHostLookup(impl_->lookupId);
        impl_->lookupId = -1;
        delete impl_->lookup;
        impl_->lookup = nullptr;
    }
    if (impl_->server) {
        impl_->server->close();
        impl_->server->deleteLater();
        impl_->server = nullptr;
        for (auto& [id, connection] : impl_->pending)
            Retire(connection);
        impl_->pending.clear();
    }
    if (QTcpSocket* socket = impl_->socket) {
        impl_->socket = nullptr;
        Retire(socket);
    }
    impl_->peerAddress.clear();
    impl_->peerPort = 0;
}

std::string Socket::RemoteHostIP() const
{
    return impl_->peerAddress;
}

int Socket::RemotePort() const
{
    return impl_->peerPort;
}

std::string Socket::RemoteHost() const
{
    return RemoteHostIP();
}

std::string Socket::LocalIP() const
{
    if (impl_->socket && impl_->socket->state() == QAbstractSocket::ConnectedState)
        return AddressText(impl_->socket->localAddress());
    return PrimaryLocalIPv4();
}

std::string Socket::LocalHostName()
{
    return QHostInfo::localHostName().toStdString();
}

std::intptr_t Socket::SocketHandle() const
{
    if (impl_->socket && impl_->socket->state() == QAbstractSocket::ConnectedState)
        return static_cast<std::intptr_t>(impl_->socket->socketDescriptor());
    return -1;
}

SocketFamily::SocketFamily(SocketEvents* events) : events_(events)
{
    Add();
}

Socket& SocketFamily::Add()
{
    items_.push_back(std::make_unique<Socket>(Count(), events_));
    return *items_.back();
}

void SocketFamily::RemoveAbove(int index)
{
    while (Count() > index + 1)
        items_.pop_back();
}

std::string PrimaryLocalIPv4()
{
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& entry : iface.addressEntries())
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol && !entry.ip().isLoopback())
                return entry.ip().toString().toStdString();
    }
    return "127.0.0.1";
}

bool IsOwnAddress(const std::string& address)
{
    QHostAddress wanted(Latin1(address));
    if (wanted.isNull())
        return false;
    if (wanted.isLoopback())
        return true;
    bool isV4 = false;
    const quint32 v4 = wanted.toIPv4Address(&isV4);
    if (isV4)
        wanted = QHostAddress(v4);
    for (const QHostAddress& own : QNetworkInterface::allAddresses())
        if (own.isEqual(wanted, QHostAddress::TolerantConversion))
            return true;
    return false;
}

} // namespace vp::platform
