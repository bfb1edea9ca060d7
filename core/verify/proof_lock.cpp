/*
 * Serializes verify runs that share a cache key, using a lock directory as the mutex. Acquisition
 * loops over creating the directory, looking up the cached proof, breaking a stale lock and
 * sleeping, and ends with a hit, a guard or a reason string. The guard owns the directory through
 * its path, so moving it moves the duty to delete. The directory's mtime and its pid file are the
 * state that competing processes share.
 */
#include "core/verify/proof_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include "core/util/env.h"
#include "core/util/fd.h"
#include "core/util/owner_only.h"
#include "core/util/read_file.h"
#include "core/util/text.h"
#include "core/verify/proof_store.h"

namespace kivo_core::verify {

namespace {

namespace fs = std::filesystem;

constexpr auto kStaleAge = std::chrono::seconds{7200};
constexpr auto kPidlessStaleAge = std::chrono::seconds{5};
constexpr std::size_t kMaxPidBytes = 4096;

void remove_lock_dir(const fs::path& dir) noexcept {
    // The error_code overload reports failures instead of throwing, which matters because this
    // runs from a destructor.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// Writes this process's id into the new lock directory; 0 or the errno of the failure.
int write_pid(const fs::path& dir) {
    util::UniqueFd fd(::open((dir / "pid").c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                             util::kOwnerOnlyFileMode));
    if (!fd) return errno;
    if (const int err = util::write_all(fd.get(), std::to_string(::getpid())); err != 0) {
        return err;
    }
    // Closes by hand because a close error would be lost in the destructor; release() keeps the
    // descriptor from being closed twice.
    return ::close(fd.release()) == 0 ? 0 : errno;
}

// The holder's process id as recorded, when it names one process. 0 and values past the
// pid_t range would make the probe ask about process groups, never a dead holder.
std::optional<pid_t> recorded_pid(const fs::path& dir) {
    auto text = util::read_utf8_file(dir / "pid", kMaxPidBytes);
    if (!text) return std::nullopt;
    // " 123\n" and "+123" pass as 123, while "-123" and "12a" count as no pid.
    const auto pid = util::parse_plus_decimal<uint32_t>(util::trim(*text));
    if (!pid || *pid == 0 || *pid > static_cast<uint32_t>(INT_MAX)) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

bool is_stale(const fs::path& dir, const util::Clock& clock) {
    const auto mtime = cache_mtime(dir);
    // An unreadable mtime gives age 0, so only a dead pid can then make the lock stale.
    const auto age = mtime ? cache_age(clock.wall_now(), *mtime) : std::chrono::nanoseconds{0};
    // Comes before the pid probe, so a live process cannot hold the lock past the limit; at
    // exactly 7200 s it still holds.
    if (age > kStaleAge) return true;
    if (const auto pid = recorded_pid(dir)) return ::kill(*pid, 0) != 0;
    // Leaves a new holder time between its mkdir and its pid write.
    return age > kPidlessStaleAge;
}

std::string key_head(const std::string& key) {
    return std::string(util::take_chars(key, 12));
}

}  // namespace

ProofLock::ProofLock(ProofLock&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}

ProofLock& ProofLock::operator=(ProofLock&& other) noexcept {
    // Without this check a self-move would delete the lock still held.
    if (this != &other) {
        release();
        dir_ = std::exchange(other.dir_, {});
    }
    return *this;
}

ProofLock::~ProofLock() {
    release();
}

void ProofLock::release() noexcept {
    if (!dir_.empty()) remove_lock_dir(dir_);
    dir_.clear();
}

ProofLockOutcome acquire_proof_lock(const ProofLookup& lookup, std::stop_token stop,
                                    const util::Clock& clock, const util::Sleeper& sleep) {
    if (read_cached_proof(lookup, clock)) return ProofCacheHit{};
    const fs::path dir = lookup.root / "locks" / lookup.key;
    for (int attempt = 0; attempt < kProofLockAttempts; ++attempt) {
        if (::mkdir(dir.c_str(), util::kOwnerOnlyDirMode) == 0) {
            if (const int err = write_pid(dir); err != 0) {
                // The directory stays: without a readable pid it turns stale after 5 s.
                return "proof lock pid: " + util::os_error_text(err);
            }
            // Guard first, lookup second: a hit then drops the new directory on return.
            ProofLock lock(dir);
            // Another holder may have published between the first lookup and this lock.
            if (read_cached_proof(lookup, clock)) return ProofCacheHit{};
            return lock;
        }
        const int err = errno;
        // mkdir creates no parents, so a missing "locks" directory ends here at once instead of
        // being retried.
        if (err != EEXIST) {
            return fmt::format("proof lock {}: {}", util::from_utf8_lossy(dir.native()),
                               util::os_error_text(err));
        }
        if (read_cached_proof(lookup, clock)) return ProofCacheHit{};
        if (is_stale(dir, clock)) {
            remove_lock_dir(dir);
            continue;
        }
        // The only place `stop` is consulted, so a free key is still locked after a stop request.
        // 12000 waits of 100 ms make about 20 minutes before the timeout.
        if (!sleep(kProofLockWait, stop)) {
            return "proof lock остановлен для " + key_head(lookup.key);
        }
    }
    return "proof lock timeout для " + key_head(lookup.key);
}

}  // namespace kivo_core::verify
