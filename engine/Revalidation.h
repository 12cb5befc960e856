// "Revalidate now" for one entry of the cache index: the cache's own HEAD validation,
// made on a socket of its own to the origin (or to the upstream proxy when one is used),
// its answer judged by Head_Answer_Check as a request would judge it. A stale copy is
// deleted, row and file.
#pragma once

#include "cache/CacheStore.h"
#include "config/Settings.h"
#include "engine/HeadExchange.h"

#include <cstdint>
#include <functional>
#include <string>

namespace vp {

struct RevalidationResult {
    enum class Outcome {
        Validated,    // the origin answered with the copy's validators, all the same
        NotValidated, // nothing to compare: the copy stays as it is
        Stale,        // the copy went (or had gone already)
        Failed,       // no usable answer: the copy stays as it is
    };
    Outcome outcome = Outcome::Failed;
    std::string resource;
    std::string statusLine; // the answer's status line, when one came
    std::string verdict;    // in words
    bool deleted = false;   // row and file were deleted now
};

class Revalidation {
public:
    using Done = std::function<void(const RevalidationResult&)>;

    Revalidation(CacheStore& cache, const Settings& settings) : cache_(cache), settings_(settings) {}

    // Validates the copy now stored under `resource` (a key of the cache index), the variant
    // stored with `varyValues` of a resource with Vary.
    void Start(const std::string& resource, Done done, const std::string& varyValues = {});
    bool Running() const { return exchange_.Running(); }
    void Cancel() { exchange_.Cancel(); }

    std::int64_t TimeoutMs = 5000;

private:
    void Answered(const CacheRow& validated, const HeadOutcome& outcome, const Done& done);
    bool CurrentRow(const std::string& resource, const std::string& varyValues, CacheRow& row);

    CacheStore& cache_;
    const Settings& settings_;
    HeadExchange exchange_;
};

} // namespace vp
