// The split-at-every-byte grind: a reader fed the same bytes whole, split in two at every
// offset, and one byte at a time must come to the same result each time.
#pragma once

#include <gtest/gtest.h>
#include <string_view>
#include <vector>

namespace vp::test {

// feed(const std::vector<std::string_view>& pieces) reads the pieces in order as they would
// arrive and returns what it saw; returns what the whole input gave.
template <typename Feed> auto Grind(std::string_view input, Feed&& feed)
{
    const auto whole = feed(std::vector<std::string_view>{input});
    for (std::size_t i = 0; i <= input.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "split at " << i);
        EXPECT_EQ(feed(std::vector<std::string_view>{input.substr(0, i), input.substr(i)}), whole);
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < input.size(); ++i)
        bytes.push_back(input.substr(i, 1));
    EXPECT_EQ(feed(bytes), whole) << "one byte at a time";
    return whole;
}

} // namespace vp::test
