// Records in insertion order, at 1-based positions, each stored under a key text compared
// exactly; finding a key takes constant time. Removing a record moves the later ones up.
// The statistics table and the user list are each one of these, of their own record type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vp::platform {

template <typename Record> class KeyedRecords {
public:
    using iterator = typename std::vector<Record>::iterator;
    using const_iterator = typename std::vector<Record>::const_iterator;

    // Appends the record under `key`; false (and nothing changes) when the key is taken.
    bool Add(const std::string& key, Record record)
    {
        if (index_.contains(key))
            return false;
        index_.emplace(key, items_.size());
        keys_.push_back(key);
        items_.push_back(std::move(record));
        return true;
    }

    // False when there is no record under `key`.
    bool Remove(std::string_view key)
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

    // The record stored under `key`, or at `position` (1 to Count()); nullptr when there is none.
    Record* Item(std::string_view key) { return At(Find(key)); }
    const Record* Item(std::string_view key) const { return At(Find(key)); }
    Record* Item(std::int32_t position) { return At(Position(position)); }
    const Record* Item(std::int32_t position) const { return At(Position(position)); }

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

    std::size_t Find(std::string_view key) const
    {
        const auto it = index_.find(key);
        return it == index_.end() ? npos : it->second;
    }
    std::size_t Position(std::int32_t position) const
    {
        return position < 1 || position > Count() ? npos : static_cast<std::size_t>(position - 1);
    }
    Record* At(std::size_t at) { return at == npos ? nullptr : &items_[at]; }
    const Record* At(std::size_t at) const { return at == npos ? nullptr : &items_[at]; }

    std::vector<Record> items_;
    std::vector<std::string> keys_; // parallel to items_: the key each record is stored under
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

} // namespace vp::platform
