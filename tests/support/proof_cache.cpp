/*
 * Lays out a proof cache on disk inside a temporary directory and builds one lookup that points
 * into it. The constructor does all the work, and the other members hand out paths or copies made
 * from that state.
 */
#include "tests/support/proof_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "core/util/digest.h"

namespace kivo_test {

ProofCacheDir::ProofCacheDir() : root_(dir_ / "kivo-proof-cache/loop") {
    // create_directories also makes the missing parents, so the first pass creates root_ itself.
    for (const char* sub : {"entries", "locks", "tmp"}) {
        std::filesystem::create_directories(root_ + "/" + sub);
    }
    kivo_core::verify::ProofContext context{
        .tree = "1111111111111111111111111111111111111111",
        .base = "2222222222222222222222222222222222222222",
        .base_tree = "3333333333333333333333333333333333333333",
        .manifest_hash = kivo_core::util::sha256_hex("manifest"),
        .profile = "full",
        .recipe = {.prepare = {{"make", "deps"}}, .suite = {{"make", "test"}}},
        .runner = "native-verifier-cache-v1:0.0.0:1:2",
        .toolchain = "git=/usr/bin/git:1:2",
        .os = "macos",
        .arch = "x86_64",
        .env_hash = kivo_core::util::sha256_hex(""),
        .nominated_tests = {},
        .host_id = "0123456789abcdef0123456789abcdef",
    };
    // Designated fields are initialized in order, so the key is computed from the context before
    // the context is moved away.
    lookup_ = {.root = root_,
               .key = kivo_core::verify::proof_cache_key(context),
               .context = std::move(context),
               .hmac_key = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"};
}

std::string ProofCacheDir::base() const {
    return dir_ / "kivo-proof-cache";
}

kivo_core::verify::ProofLookup ProofCacheDir::lookup_for(const std::string& key) const {
    auto out = lookup_;
    out.key = key;
    return out;
}

void set_mtime(const std::string& path, kivo_core::util::WallTime t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    // floor keeps tv_nsec within 0 to 999999999 for times before the epoch too: -1.5 s becomes -2
    // s plus 500000000 ns, where truncation would give a negative tv_nsec that utimensat rejects.
    const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
    const timespec ts{.tv_sec = secs.count(), .tv_nsec = (ns - secs).count()};
    const timespec times[2] = {ts, ts};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("utimensat failed on " + path);
    }
}

}  // namespace kivo_test
