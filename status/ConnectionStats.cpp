#include "status/ConnectionStats.h"

#include <arpa/inet.h>
#include <limits>
#include <netinet/in.h>

namespace vp {

std::size_t KeyedCollection::Find(std::string_view key) const
{
    const auto it = index_.find(key);
    return it == index_.end() ? npos : it->second;
}

bool KeyedCollection::Add(const std::string& key, Cconnection record)
{
    if (index_.contains(key))
        return false;
    index_.emplace(key, items_.size());
    keys_.push_back(key);
    items_.push_back(std::move(record));
    return true;
}

bool KeyedCollection::Remove(std::string_view key)
{
    const std::size_t at = Find(key);
    if (at == npos)
        return false;
    index_.erase(index_.find(key));
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t i = at; i < keys_.size(); ++i)
        index_.find(keys_[i])->second = i;
    return true;
}

Cconnection* KeyedCollection::Item(std::string_view key)
{
    const std::size_t at = Find(key);
    return at == npos ? nullptr : &items_[at];
}

const Cconnection* KeyedCollection::Item(std::string_view key) const
{
    const std::size_t at = Find(key);
    return at == npos ? nullptr : &items_[at];
}

Cconnection* KeyedCollection::Item(std::int32_t position)
{
    if (position < 1 || position > Count())
        return nullptr;
    return &items_[static_cast<std::size_t>(position - 1)];
}

const Cconnection* KeyedCollection::Item(std::int32_t position) const
{
    if (position < 1 || position > Count())
        return nullptr;
    return &items_[static_cast<std::size_t>(position - 1)];
}

bool EntryExists(const KeyedCollection& collection, std::string_view key)
{
    return collection.Contains(key);
}

std::string ClientAddressText(std::string_view address)
{
    const std::string text(address);
    in6_addr v6{};
    if (text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &v6) != 1 ||
        !IN6_IS_ADDR_V4MAPPED(&v6))
        return text;
    char dotted[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &v6.s6_addr[12], dotted, sizeof dotted))
        return text;
    return dotted;
}

void RecordConnection(KeyedCollection& stats, const std::string& peerIp, const std::string& peerHostName)
{
    const std::string address = ClientAddressText(peerIp);
    if (Cconnection* known = stats.Item(address)) {
        if (known->Stat_Connect_Count < std::numeric_limits<std::int32_t>::max())
            ++known->Stat_Connect_Count;
        return;
    }
    Cconnection record;
    record.IPAddress = address;
    record.HostName = peerHostName.empty() ? address : peerHostName;
    record.Key = address;
    record.Stat_Connect_Count = 1;
    stats.Add(address, std::move(record));
}

} // namespace vp
