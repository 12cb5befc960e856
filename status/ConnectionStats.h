// Per-client request counts: the keyed collection of Cconnection records, one per client
// address, that the statistics grid shows.
#pragma once

#include "platform/KeyedRecords.h"

#include <cstdint>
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

// The statistics table: the client's address text is the key of its record.
using KeyedCollection = platform::KeyedRecords<Cconnection>;

// True when the collection holds a record stored under exactly this key.
bool EntryExists(const KeyedCollection& collection, std::string_view key);

// Marks the client at `peerIp` (an IPv4-mapped address in its dotted form) as one whose
// request passed the authentication check by credentials, when it has a record; none is made.
void MarkAuthorized(KeyedCollection& stats, std::string_view peerIp);

// Counts one served request of the client at `peerIp`: a new client gets a record at the
// end of the table with count 1 and `peerHostName` (its address when no name is known);
// a known one only counts up.
void RecordConnection(KeyedCollection& stats, const std::string& peerIp, const std::string& peerHostName);

} // namespace vp
