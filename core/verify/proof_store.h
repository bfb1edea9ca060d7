#pragma once

// Signed records of passed verifications, kept in the repository's proof cache so that a
// verify run with an identical context can pass without running anything. The cache is a
// plain directory tree shared by every process of the host:
//
//   <root>/entries/<key>/{proof.json, proof.json.sig, .access}   published proofs
//   <root>/locks/<key>/pid                                       a key being verified
//   <root>/tmp/<key>.<uuid>/                                     a publication in progress
//
// A proof becomes visible only by the rename of a complete directory, and the signature
// binds its exact bytes, so a reader racing a writer or an eviction sees a miss, never a
// wrong hit. Siblings of <root> are further namespaces that eviction covers too.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/util/clock.h"
#include "core/util/record.h"
#include "core/verify/proof_context.h"

namespace kivo_core::verify {

// One command a proof stands for.
struct Step {
    std::string cmd{};
    int32_t exit = 0;
    uint64_t duration_ms = 0;
    bool operator==(const Step&) const = default;
};
KIVO_RECORD(Step, cmd, exit, duration_ms);
KIVO_OBJECT_ONLY(Step);

// The content of proof.json; the member order is its key order.
struct CachedProof {
    uint32_t schema = 1;
    std::string kind{};  // "machine-proof"
    std::string key{};
    std::string result{};  // "pass"
    std::string host_id{};
    ProofContext context{};
    std::vector<Step> steps{};
    uint64_t created_at_ms = 0;  // 0 before the epoch
    bool operator==(const CachedProof&) const = default;
};
KIVO_RECORD(CachedProof, schema, kind, key, result, host_id, context, steps, created_at_ms);
KIVO_OBJECT_ONLY(CachedProof);

// Beyond this many bytes of unlocked entries younger than the age limit, eviction removes
// the oldest ones.
inline constexpr uint64_t kProofCacheMaxBytes = 2147483648;

// <root>/entries/<key>.
std::filesystem::path proof_entry_dir(const ProofLookup& lookup);

// True when the key's entry holds a proof signed with the lookup's evidence key for exactly
// the lookup's key, host and context, with at least one step and every step passed; a hit
// rewrites the entry's .access with `clock`'s Unix milliseconds. Every fault is a miss, never
// an error, and nothing is logged.
bool read_cached_proof(const ProofLookup& lookup, const util::Clock& clock = util::system_clock());

// Writes, signs and installs the proof of `steps` as the key's entry, replacing an existing
// one, then evicts. The caller holds the key's lock. Errors: "proof tmp: {system text}" when
// the temporary directory cannot be made, else the system's text alone; a failed publication
// leaves no temporary directory.
std::expected<void, std::string> publish_proof(const ProofLookup& lookup,
                                               const std::vector<Step>& steps,
                                               const util::Clock& clock = util::system_clock());

// Over every namespace beside `root`: removes unlocked entries last used more than 7 days ago
// and temporaries more than a day old, then the oldest unlocked entries while they total
// more than kProofCacheMaxBytes. Entries whose key is locked are neither aged nor counted.
// Every error is ignored.
void evict_proof_cache(const std::filesystem::path& root,
                       const util::Clock& clock = util::system_clock());

// The total length of the regular files below `path` (or of `path` itself). A link to a file
// counts its target; a link to a directory, anything else and every error count 0.
uint64_t dir_size(const std::filesystem::path& path);

// The modification time of whatever stands at `path` (a link itself, not its target); none
// when it cannot be read.
std::optional<util::WallTime> cache_mtime(const std::filesystem::path& path);

// How long before `now` something was last touched at `t`; 0 for a time in the future.
std::chrono::nanoseconds cache_age(util::WallTime now, util::WallTime t);

}  // namespace kivo_core::verify
