#include "status/ConnectionStats.h"

#include "platform/Socket.h"

#include <limits>

namespace vp {

bool EntryExists(const KeyedCollection& collection, std::string_view key)
{
    return collection.Contains(key);
}

void RecordConnection(KeyedCollection& stats, const std::string& peerIp, const std::string& peerHostName)
{
    const std::string address = platform::ClientAddressText(peerIp);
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

void MarkAuthorized(KeyedCollection& stats, std::string_view peerIp)
{
    if (Cconnection* record = stats.Item(platform::ClientAddressText(peerIp)))
        record->Authorized = true;
}

} // namespace vp
