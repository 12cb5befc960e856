// Per-client request counts, and the keyed collection of Cconnection records that the
// statistics and the user list are both made of.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vp {

// A statistics record; the user list uses only Key.
struct Cconnection {
    std::string Key;       // the key it is stored under: the client address, or the encoded user entry
    std::string IPAddress; // dotted form
    std::string HostName;  // as the socket reported it when the record was made
    std::int32_t Stat_Connect_Count = 0;
    bool Authorized = false; // a request of this client passed the authentication check
};

// Records in insertion order, at 1-based positions, each stored under a key text compared
// exactly; finding a key takes constant time. Removing a record moves the later ones up.
class KeyedCollection {
public:
    using iterator = std::vector<Cconnection>::iterator;
    using const_iterator = std::vector<Cconnection>::const_iterator;

    // Appends the record under `key`; false (and nothing changes) when the key is taken.
    bool Add(const std::string& key, Cconnection record);
    // False when there is no record under `key`.
    bool Remove(std::string_view key);

    // The record stored under `key`, or at `position` (1 to Count()); nullptr when there is none.
    Cconnection* Item(std::string_view key);
    const Cconnection* Item(std::string_view key) const;
    Cconnection* Item(std::int32_t position);
    const Cconnection* Item(std::int32_t position) const;

    bool Contains(std::string_view key) const { return Find(key) != npos; }
    std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
    bool Empty() const { return items_.empty(); }

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };

    std::size_t Find(std::string_view key) const;

    std::vector<Cconnection> items_;
    std::vector<std::string> keys_; // parallel to items_: the key each record is stored under
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

// True when the collection holds a record stored under exactly this key.
bool EntryExists(const KeyedCollection& collection, std::string_view key);

// The address text a client is known by: an IPv4-mapped IPv6 address ("::ffff:1.2.3.4")
// in its dotted IPv4 form, anything else unchanged.
std::string ClientAddressText(std::string_view address);

// Counts one served request of the client at `peerIp`: a new client gets a record at the
// end of the table with count 1 and `peerHostName` (its address when no name is known);
// a known one only counts up.
void RecordConnection(KeyedCollection& stats, const std::string& peerIp, const std::string& peerHostName);

} // namespace vp
