/*
 * Counting and marking both turn the peer address into ClientAddressText first and use that text
 * as the key, so they meet on one record; the lookups by key take the key as given and need that
 * same text. Each method holds the lock for its whole access to the table, and a record leaves
 * only as a copy, so no pointer into the table outlives the lock.
 */
#include "status/ConnectionStats.h"

#include "platform/Socket.h"

#include <limits>

namespace vp {

void ConnectionStats::RecordConnection(const std::string& peerIp, const std::string& peerHostName)
{
    const std::string address = platform::ClientAddressText(peerIp);
    const std::lock_guard hold(lock_);
    if (Cconnection* known = records_.Item(address)) {
        // The count stays at the int32 maximum, because signed overflow is undefined behaviour.
        if (known->Stat_Connect_Count < std::numeric_limits<std::int32_t>::max())
            ++known->Stat_Connect_Count;
        return;
    }
    Cconnection record;
    record.IPAddress = address;
    record.HostName = peerHostName.empty() ? address : peerHostName;
    record.Key = address;
    record.Stat_Connect_Count = 1;
    records_.Add(address, std::move(record));
}

void ConnectionStats::MarkAuthorized(std::string_view peerIp)
{
    const std::string address = platform::ClientAddressText(peerIp);
    const std::lock_guard hold(lock_);
    if (Cconnection* record = records_.Item(address))
        record->Authorized = true;
}

bool ConnectionStats::EntryExists(std::string_view key) const
{
    const std::lock_guard hold(lock_);
    return records_.Contains(key);
}

std::int32_t ConnectionStats::Count() const
{
    const std::lock_guard hold(lock_);
    return records_.Count();
}

std::optional<Cconnection> ConnectionStats::Item(std::int32_t position) const
{
    const std::lock_guard hold(lock_);
    if (const Cconnection* record = records_.Item(position))
        return *record;
    return std::nullopt;
}

std::optional<Cconnection> ConnectionStats::Item(std::string_view key) const
{
    const std::lock_guard hold(lock_);
    if (const Cconnection* record = records_.Item(key))
        return *record;
    return std::nullopt;
}

} // namespace vp
