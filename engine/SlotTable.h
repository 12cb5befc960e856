// The numbers of the user agents' connections, one table for every event loop of the engine:
// each accepted connection takes the lowest number no open connection holds, from 1 up, and
// whether it is over MaximumConnection is decided against the connections open on all loops
// together, under the same lock, so two loops accepting at once never both get in on the last
// place, nor both get one number.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace vp {

class SlotTable {
public:
    struct Claim {
        int number = 0;         // 1 and up
        bool overLimit = false; // `limit` or more were held when it was taken
    };

    // Takes the lowest free number. The connection is over the limit when `limit` numbers or
    // more were held already: it holds its number all the same until it is released.
    Claim Acquire(std::int32_t limit);
    // Gives `number` back; a number that is not held is left alone.
    void Release(int number);
    // Numbers held now: the open connections of every loop.
    int Held() const;

private:
    mutable std::mutex lock_;
    std::vector<bool> held_; // element 0 unused
    int count_ = 0;
    int lowestFree_ = 1; // no number below it is free
};

} // namespace vp
