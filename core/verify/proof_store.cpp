#include "core/verify/proof_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/util/digest.h"
#include "core/util/fd.h"
#include "core/util/json_record.h"
#include "core/util/owner_only.h"
#include "core/util/read_file.h"
#include "core/util/text.h"
#include "core/util/uuid.h"

namespace kivo_core::verify {

namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

constexpr std::string_view kProofFile = "proof.json";
constexpr std::string_view kSigFile = "proof.json.sig";
constexpr std::string_view kAccessFile = ".access";

// A proof is a few kilobytes; a file planted in its place must not be read whole.
constexpr std::size_t kMaxProofBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxSigBytes = 64 * 1024;

constexpr auto kMaxEntryAge = std::chrono::seconds{604800};
// A publication takes moments; a temporary directory this old belongs to a process that died
// mid-publication and would otherwise stay for ever.
constexpr auto kMaxTempAge = std::chrono::seconds{86400};

// Writes `bytes` to `path` (created, or truncated, and the user's alone: 0600 whatever the
// umask), flushed to stable storage when `sync`; 0 or the errno of the failure. A link at
// `path` is not followed: only the cache's own regular files are written.
int write_cache_file(const fs::path& path, std::string_view bytes, bool sync) {
    util::UniqueFd fd(::open(path.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                             util::kOwnerOnlyFileMode));
    if (!fd) return errno;
    if (::fchmod(fd.get(), util::kOwnerOnlyFileMode) != 0) return errno;
    int err = util::write_all(fd.get(), bytes);
    if (err == 0 && sync && ::fsync(fd.get()) != 0) err = errno;
    if (err == 0 && ::close(fd.release()) != 0) err = errno;
    return err;
}

bool exists_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The directories directly inside `dir` (links to directories are not directories here);
// none when it cannot be listed.
std::vector<fs::path> subdirectories(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
            out.push_back(it->path());
        }
    }
    return out;
}

// Removes `path` with everything below it, links as links; true when nothing is left.
bool remove_tree(const fs::path& path, std::error_code& ec) {
    fs::remove_all(path, ec);
    return !ec;
}

void write_access(const fs::path& entry, const util::Clock& clock) {
    (void)write_cache_file(entry / kAccessFile, std::to_string(util::now_epoch_ms(clock)), false);
}

bool proof_is_valid(const ProofLookup& lookup) {
    const fs::path entry = proof_entry_dir(lookup);
    auto bytes = util::read_file_bytes(entry / kProofFile, kMaxProofBytes);
    if (!bytes) return false;
    auto sig = util::read_utf8_file(entry / kSigFile, kMaxSigBytes);
    if (!sig) return false;
    if (util::hmac_sha256_hex(lookup.hmac_key, *bytes) != util::trim(*sig)) return false;
    auto proof = util::json::from_text<CachedProof>(*bytes);
    if (!proof) return false;
    return proof->schema == 1 && proof->kind == "machine-proof" && proof->result == "pass" &&
           proof->key == lookup.key && proof->host_id == lookup.context.host_id &&
           proof->context == lookup.context && !proof->steps.empty() &&
           std::ranges::all_of(proof->steps, [](const Step& s) { return s.exit == 0; });
}

}  // namespace

fs::path proof_entry_dir(const ProofLookup& lookup) {
    return lookup.root / "entries" / lookup.key;
}

bool read_cached_proof(const ProofLookup& lookup, const util::Clock& clock) {
    if (!proof_is_valid(lookup)) return false;
    write_access(proof_entry_dir(lookup), clock);
    return true;
}

std::expected<void, std::string> publish_proof(const ProofLookup& lookup,
                                               const std::vector<Step>& steps,
                                               const util::Clock& clock) {
    const CachedProof proof{
        .schema = 1,
        .kind = "machine-proof",
        .key = lookup.key,
        .result = "pass",
        .host_id = lookup.context.host_id,
        .context = lookup.context,
        .steps = steps,
        .created_at_ms = static_cast<uint64_t>(util::now_epoch_ms(clock)),
    };
    // The writer replaces invalid UTF-8 instead of failing, so serialising cannot fail.
    const std::string bytes = util::json::to_pretty(proof);

    const fs::path temp = lookup.root / "tmp" / (lookup.key + "." + util::uuid_v4_simple());
    if (::mkdir(temp.c_str(), util::kOwnerOnlyDirMode) != 0) {
        return std::unexpected("proof tmp: " + util::os_error_text(errno));
    }
    const fs::path entry = proof_entry_dir(lookup);
    int err = write_cache_file(temp / kProofFile, bytes, true);
    if (err == 0) {
        err =
            write_cache_file(temp / kSigFile, util::hmac_sha256_hex(lookup.hmac_key, bytes), false);
    }
    if (err == 0) {
        err =
            write_cache_file(temp / kAccessFile, std::to_string(util::now_epoch_ms(clock)), false);
    }
    // The caller found the existing entry invalid while holding the key's lock. It is moved
    // aside whole, never emptied in place: a publication overlapping this one (a lock broken
    // under a live holder) may have put its own entry there a moment ago, and removing files
    // under it would leave a half entry.
    fs::path old;
    if (err == 0 && exists_at(entry)) {
        old = lookup.root / "tmp" / (lookup.key + ".old." + util::uuid_v4_simple());
        if (::rename(entry.c_str(), old.c_str()) != 0) {
            // Moved aside (or replaced) by the overlapping publication already.
            if (errno != ENOENT) err = errno;
            old.clear();
        }
    }
    // A rename never replaces a non-empty directory: when the overlapping publication's entry
    // came in first, this one fails here and leaves that entry whole.
    if (err == 0 && ::rename(temp.c_str(), entry.c_str()) != 0) err = errno;
    std::error_code ignored;
    if (!old.empty()) remove_tree(old, ignored);
    if (err != 0) {
        remove_tree(temp, ignored);
        return std::unexpected(util::os_error_text(err));
    }
    evict_proof_cache(lookup.root, clock);
    return {};
}

void evict_proof_cache(const fs::path& root, const util::Clock& clock) {
    const util::WallTime now = clock.wall_now();
    struct Candidate {
        util::WallTime last_used;
        std::size_t found;  // breaks ties: the order of finding (std::stable_sort trips a
                            // deprecation in this standard library)
        fs::path entry;
    };
    std::vector<Candidate> candidates;
    for (const fs::path& ns : subdirectories(root.parent_path())) {
        for (const fs::path& temp : subdirectories(ns / "tmp")) {
            const auto t = cache_mtime(temp);
            if (t && cache_age(now, *t) > kMaxTempAge) {
                std::error_code ignored;
                remove_tree(temp, ignored);
            }
        }
        for (const fs::path& entry : subdirectories(ns / "entries")) {
            // The key is being verified or published right now.
            if (exists_at(ns / "locks" / entry.filename())) continue;
            // An entry with no access mark is as old as its directory; one that is gone by now
            // was moved aside by a publication, whose new entry may stand in its place by the
            // time it would be removed: it is left alone.
            std::optional<util::WallTime> used = cache_mtime(entry / kAccessFile);
            if (!used) used = cache_mtime(entry);
            if (!used) continue;
            const util::WallTime t = *used;
            if (cache_age(now, t) > kMaxEntryAge) {
                std::error_code ignored;
                remove_tree(entry, ignored);
                continue;
            }
            candidates.push_back({t, candidates.size(), entry});
        }
    }
    std::ranges::sort(candidates, [](const Candidate& a, const Candidate& b) {
        return std::pair{a.last_used, a.found} < std::pair{b.last_used, b.found};
    });
    uint64_t total = 0;
    for (const Candidate& c : candidates) total += dir_size(c.entry);
    for (const Candidate& c : candidates) {
        if (total <= kProofCacheMaxBytes) break;
        const uint64_t size = dir_size(c.entry);
        std::error_code ec;
        if (remove_tree(c.entry, ec)) total -= std::min(total, size);
    }
}

std::optional<util::WallTime> cache_mtime(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return util::WallTime{std::chrono::duration_cast<util::WallTime::duration>(
        std::chrono::seconds{st.st_mtim.tv_sec} + nanoseconds{st.st_mtim.tv_nsec})};
}

nanoseconds cache_age(util::WallTime now, util::WallTime t) {
    return t > now ? nanoseconds{0} : std::chrono::duration_cast<nanoseconds>(now - t);
}

uint64_t dir_size(const fs::path& path) {
    uint64_t total = 0;
    std::vector<fs::path> pending{path};
    while (!pending.empty()) {
        const fs::path p = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        const fs::file_status own = fs::symlink_status(p, ec);
        if (ec) continue;
        if (own.type() == fs::file_type::directory) {
            fs::directory_iterator it(p, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                pending.push_back(it->path());
            }
            continue;
        }
        // A link counts what it points at when that is a regular file; a link to a directory
        // is never entered, so a loop or a link to "/" measures nothing.
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            total += static_cast<uint64_t>(st.st_size);
        }
    }
    return total;
}

}  // namespace kivo_core::verify
