// Per-client request counts: the statistics table of Cconnection records, one per client
// address, that the statistics grid shows. Every engine loop counts into it while the
// window reads it, so it is one table under one lock, and what is read is a copy.
#pragma once

#include "platform/KeyedRecords.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vp {

// A statistics record.
struct Cconnection {
    std::string Key;       // the key it is stored under: the client address
    std::string IPAddress; // dotted form
    std::string HostName;  // as the socket reported it when the record was made
    std::int32_t Stat_Connect_Count = 0;
    bool Authorized = false; // a request of this client passed the authentication check
};

// Records in the order their clients were first counted, at 1-based positions, each stored
// under the client's address text. Records are only added and counted up, never removed.
class ConnectionStats {
public:
    // Counts one served request of the client at `peerIp`: a new client gets a record at the
    // end of the table with count 1 and `peerHostName` (its address when no name is known);
    // a known one only counts up.
    void RecordConnection(const std::string& peerIp, const std::string& peerHostName);
    // Marks the client at `peerIp` (an IPv4-mapped address in its dotted form) as one whose
    // request passed the authentication check by credentials, when it has a record; none is made.
    void MarkAuthorized(std::string_view peerIp);

    // True when the table holds a record stored under exactly this key.
    bool EntryExists(std::string_view key) const;
    std::int32_t Count() const;
    // A copy of the record at `position` (1 to Count()) or under `key`; none when there is none.
    std::optional<Cconnection> Item(std::int32_t position) const;
    std::optional<Cconnection> Item(std::string_view key) const;

private:
    mutable std::mutex lock_;
    platform::KeyedRecords<Cconnection> records_;
};

} // namespace vp
