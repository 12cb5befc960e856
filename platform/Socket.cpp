// What every kind of socket shares: the families they live in and the machine's own addresses.
#include "platform/Socket.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <arpa/inet.h>
#include <netinet/in.h>

namespace vp::platform {

std::string Socket::LocalHostName()
{
    return QHostInfo::localHostName().toStdString();
}

SocketFamily::SocketFamily(SocketFactory& factory, SocketEvents* events) : factory_(factory), events_(events)
{
    Add();
}

Socket& SocketFamily::Add()
{
    // The count is read before the push, so the new socket's index equals its position. Slots
    // emptied by Remove are not filled again here: with indices 0 to 3 and 2 removed, the next Add
    // still makes 4.
    items_.push_back(factory_.Make(Count(), events_));
    return *items_.back();
}

Socket& SocketFamily::Place(int index)
{
    // Growing fills the gap with null slots: with one element, Place(4) gives five slots, and 1 to
    // 3 stay empty, so Has is false for them.
    if (index >= Count())
        items_.resize(static_cast<std::size_t>(index) + 1);
    std::unique_ptr<Socket>& item = items_[static_cast<std::size_t>(index)];
    if (!item)
        item = factory_.Make(index, events_);
    return *item;
}

void SocketFamily::Remove(int index)
{
    if (index >= 1 && index < Count())
        items_[static_cast<std::size_t>(index)].reset();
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

std::string ClientAddressText(std::string_view address)
{
    const std::string text(address);
    in6_addr v6{};
    // Text without a colon cannot be IPv6 and is returned before any parsing; text that does not
    // parse comes back unchanged too.
    if (text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &v6) != 1 ||
        !IN6_IS_ADDR_V4MAPPED(&v6))
        return text;
    // The IPv4 address is the last four of the sixteen octets, from s6_addr[12] on.
    char dotted[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &v6.s6_addr[12], dotted, sizeof dotted))
        return text;
    return dotted;
}

bool IsOwnAddress(const std::string& address)
{
    QHostAddress wanted(QString::fromLatin1(address.data(), static_cast<qsizetype>(address.size())));
    // Only address text parses. A host name gives a null address and so false; nothing is looked
    // up.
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
