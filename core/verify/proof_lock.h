#pragma once

// The per-key lock of the proof cache: a directory <root>/locks/<key> holding the holder's
// process id. Its atomic creation is the only mutual exclusion between verify runs of one
// key, in this process or any other; a lock whose holder died, or that is older than 2 hours,
// is broken by the next waiter.

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <variant>

#include "core/util/clock.h"
#include "core/verify/proof_context.h"

namespace kivo_core::verify {

// A held key lock; dropping it removes the lock directory (errors ignored), also while the
// verify run unwinds after a stop.
class ProofLock {
  public:
    explicit ProofLock(std::filesystem::path dir) : dir_(std::move(dir)) {}
    ProofLock(ProofLock&& other) noexcept;
    ProofLock& operator=(ProofLock&& other) noexcept;
    ProofLock(const ProofLock&) = delete;
    ProofLock& operator=(const ProofLock&) = delete;
    ~ProofLock();

    const std::filesystem::path& dir() const { return dir_; }

  private:
    void release() noexcept;

    std::filesystem::path dir_;  // empty once moved from
};

// A valid proof is in the cache; no lock is held.
struct ProofCacheHit {
    bool operator==(const ProofCacheHit&) const = default;
};

// Hit, the held lock, or why the run must go on without the cache.
using ProofLockOutcome = std::variant<ProofCacheHit, ProofLock, std::string>;

inline constexpr int kProofLockAttempts = 12000;
inline constexpr std::chrono::milliseconds kProofLockWait{100};

// Looks the proof up, then tries up to kProofLockAttempts times to create the key's lock,
// looking up again around every attempt so that a waiter returns the holder's proof as a hit.
// A lock is stale when older than 2 hours, when its recorded process does not exist, or,
// without a usable pid, when older than 5 s; a stale lock is removed and the next attempt
// follows at once, a live one is waited for kProofLockWait through `sleep` (which wakes on
// `stop`). Reasons: "proof lock pid: {}", "proof lock {lock path}: {}", "proof lock timeout
// для {first 12 of the key}", and "proof lock остановлен для {first 12 of the key}" when
// `stop` ends a wait.
ProofLockOutcome acquire_proof_lock(const ProofLookup& lookup, std::stop_token stop,
                                    const util::Clock& clock = util::system_clock(),
                                    const util::Sleeper& sleep = util::sleep_unless_stopped);

}  // namespace kivo_core::verify
