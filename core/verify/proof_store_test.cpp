/*
 * Runs the proof store against real cache trees on disk and checks both what the calls return and
 * what they leave behind. Most lookup tests publish one genuine proof, then damage its files or
 * its record and sign it again, so that a miss can be traced to a single check. The eviction tests
 * build entries by hand with chosen sizes and modification times, because age and size are what
 * eviction reads. A manual clock is used where exact times matter; elsewhere the system clock will
 * do, since a lookup does not check a proof's age.
 */
#include "core/verify/proof_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/util/digest.h"
#include "tests/support/proof_cache.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::verify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo_test::ProofCacheDir;
using kivo_test::set_mtime;
using kivo_test::write_file;

// A proof needs at least one step, and every step must have exit 0, so this is about the smallest
// list that can hit. Its values also appear literally in the expected JSON below and must change
// together with it.
const std::vector<Step> kSteps{
    {.cmd = "native verify profile full", .exit = 0, .duration_ms = 1234}};

// Directory iteration has no defined order, so the names are sorted before they are compared.
// Hidden names such as .access are included. A missing directory throws, so an "is empty" check
// cannot pass merely because the directory is gone.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::ranges::sort(out);
    return out;
}

TEST(ProofStore, PublishWritesThePrettySignedEntryThatALookupHits) {
    ProofCacheDir cache;
    // The clock stands still until it is advanced, so created_at_ms and .access can both be
    // compared with the literal 1700000000000.
    const util::ManualClock clock;
    const ProofLookup& lookup = cache.lookup();
    // A umask that takes nothing away: the entry is the user's alone all the same.
    const mode_t umask_bits = ::umask(0);
    // The result is kept and asserted only after the umask is back. A failing ASSERT returns from
    // the test at once and would leave the whole process with a umask of 0.
    const bool published = publish_proof(lookup, kSteps, clock).has_value();
    ::umask(umask_bits);
    ASSERT_TRUE(published);

    const fs::path entry = proof_entry_dir(lookup);
    EXPECT_EQ(entry, fs::path(cache.root()) / "entries" / lookup.key);
    const std::string bytes = kivo_test::read_text_file(entry / "proof.json");
    const auto& c = lookup.context;
    // The whole text is compared because the signature covers exact bytes: key order, two-space
    // indentation, the null for an unset single_test and the absence of a final newline are all
    // pinned here.
    EXPECT_EQ(bytes,
              "{\n"
              "  \"schema\": 1,\n"
              "  \"kind\": \"machine-proof\",\n"
              "  \"key\": \"" +
                  lookup.key +
                  "\",\n"
                  "  \"result\": \"pass\",\n"
                  "  \"host_id\": \"" +
                  c.host_id +
                  "\",\n"
                  "  \"context\": {\n"
                  "    \"tree\": \"" +
                  c.tree +
                  "\",\n"
                  "    \"base\": \"" +
                  c.base +
                  "\",\n"
                  "    \"base_tree\": \"" +
                  c.base_tree +
                  "\",\n"
                  "    \"manifest_hash\": \"" +
                  c.manifest_hash +
                  "\",\n"
                  "    \"profile\": \"full\",\n"
                  "    \"recipe\": {\n"
                  "      \"prepare\": [\n"
                  "        [\n"
                  "          \"make\",\n"
                  "          \"deps\"\n"
                  "        ]\n"
                  "      ],\n"
                  "      \"suite\": [\n"
                  "        [\n"
                  "          \"make\",\n"
                  "          \"test\"\n"
                  "        ]\n"
                  "      ],\n"
                  "      \"single_test\": null\n"
                  "    },\n"
                  "    \"runner\": \"" +
                  c.runner +
                  "\",\n"
                  "    \"toolchain\": \"" +
                  c.toolchain +
                  "\",\n"
                  "    \"os\": \"macos\",\n"
                  "    \"arch\": \"x86_64\",\n"
                  "    \"env_hash\": \"" +
                  c.env_hash +
                  "\",\n"
                  "    \"nominated_tests\": [],\n"
                  "    \"host_id\": \"" +
                  c.host_id +
                  "\"\n"
                  "  },\n"
                  "  \"steps\": [\n"
                  "    {\n"
                  "      \"cmd\": \"native verify profile full\",\n"
                  "      \"exit\": 0,\n"
                  "      \"duration_ms\": 1234\n"
                  "    }\n"
                  "  ],\n"
                  "  \"created_at_ms\": 1700000000000\n"
                  "}");
    // The signature is recomputed from the bytes read back from disk, which ties it to what a
    // reader will actually see.
    EXPECT_EQ(kivo_test::read_text_file(entry / "proof.json.sig"),
              util::hmac_sha256_hex(lookup.hmac_key, bytes));
    EXPECT_EQ(kivo_test::read_text_file(entry / ".access"), "1700000000000");
    struct stat st {};
    for (const char* file : {"proof.json", "proof.json.sig", ".access"}) {
        ASSERT_EQ(::stat((entry / file).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    // The entry gets its mode from the temporary directory, made with the owner-only mode and then
    // renamed; the rename keeps it.
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The temporary directory itself became the entry, so nothing of it may remain under tmp.
    EXPECT_TRUE(names_in(fs::path(cache.root()) / "tmp").empty());

    // A hit rewrites .access with the reader's time.
    clock.advance(5s);
    EXPECT_TRUE(read_cached_proof(lookup, clock));
    EXPECT_EQ(kivo_test::read_text_file(entry / ".access"), "1700000005000");
    // Another key has no entry.
    EXPECT_FALSE(read_cached_proof(cache.lookup_for(std::string(64, 'a')), clock));
}

// Rewrites the key's entry with `bytes` and the signature text `sig`.
void plant(const ProofLookup& lookup, const std::string& bytes, const std::string& sig) {
    // The proof and its signature are given separately, so a caller can break the signature over a
    // good record, or sign a broken record correctly. An .access file left by an earlier
    // publication stays.
    const fs::path entry = proof_entry_dir(lookup);
    write_file(entry / "proof.json", bytes);
    write_file(entry / "proof.json.sig", sig);
}

TEST(ProofStore, LookupMissesOnEveryFlawOfTheSignatureOrTheRecord) {
    ProofCacheDir cache;
    const ProofLookup& lookup = cache.lookup();
    ASSERT_TRUE(publish_proof(lookup, kSteps).has_value());
    const std::string good = kivo_test::read_text_file(proof_entry_dir(lookup) / "proof.json");
    const std::string sig = util::hmac_sha256_hex(lookup.hmac_key, good);
    auto upper = sig;
    std::ranges::transform(upper, upper.begin(), [](char ch) { return std::toupper(ch); });

    struct SigCase {
        std::string name;
        std::string sig;
        bool hit;
    };
    // The record stays good throughout and only the signature text varies. Blanks around it are
    // trimmed before the comparison, but the hex digits must match exactly, including their case
    // and all 64 of them.
    const SigCase sig_cases[] = {
        {"exact", sig, true},
        {"trailing newline", sig + "\n", true},
        {"surrounding blanks", "  " + sig + " \t\r\n", true},
        {"upper-case hex", upper, false},
        {"another evidence key", util::hmac_sha256_hex("other key", good), false},
        {"cut short", sig.substr(0, 63), false},
        {"empty", "", false},
    };
    for (const SigCase& c : sig_cases) {
        plant(lookup, good, c.sig);
        EXPECT_EQ(read_cached_proof(lookup), c.hit) << c.name;
    }

    using Json = nlohmann::ordered_json;
    struct RecordCase {
        std::string name;
        std::function<void(Json&)> change;
        bool hit;
    };
    // Unknown keys are ignored and an absent single_test reads as unset, but created_at_ms is
    // required. The two host_id cases change one copy each, because the top-level field and the
    // one inside the context are checked separately.
    const RecordCase record_cases[] = {
        {"unchanged", [](Json&) {}, true},
        {"unknown keys at every level",
         [](Json& j) {
             j["extra"] = {1, 2};
             j["context"]["future"] = "x";
             j["steps"][0]["note"] = nullptr;
         },
         true},
        {"single_test left out", [](Json& j) { j["context"]["recipe"].erase("single_test"); },
         true},
        {"created_at_ms missing", [](Json& j) { j.erase("created_at_ms"); }, false},
        {"created_at_ms negative", [](Json& j) { j["created_at_ms"] = -1; }, false},
        {"schema 2", [](Json& j) { j["schema"] = 2; }, false},
        {"other kind", [](Json& j) { j["kind"] = "proof"; }, false},
        {"result fail", [](Json& j) { j["result"] = "fail"; }, false},
        {"other key", [](Json& j) { j["key"] = std::string(64, 'b'); }, false},
        {"other host_id", [](Json& j) { j["host_id"] = "ffff"; }, false},
        {"other context", [](Json& j) { j["context"]["tree"] = "4444"; }, false},
        {"context host differs", [](Json& j) { j["context"]["host_id"] = "ffff"; }, false},
        {"no steps", [](Json& j) { j["steps"] = Json::array(); }, false},
        {"failed step", [](Json& j) { j["steps"][0]["exit"] = 1; }, false},
        {"second step failed",
         [](Json& j) {
             // The first step still passes, so this misses only if the check goes on to later
             // steps. A negative exit counts as a failure like any other non-zero value.
             j["steps"].push_back({{"cmd", "b"}, {"exit", -1}, {"duration_ms", 0}});
         },
         false},
        {"exit past i32", [](Json& j) { j["steps"][0]["exit"] = 2147483648LL; }, false},
        {"context as an array",
         [](Json& j) {
             // The array holds the right values in the right order, so only its shape is wrong: a
             // context must be an object with named keys.
             Json values = Json::array();
             for (auto& [k, v] : j["context"].items()) values.push_back(v);
             j["context"] = values;
         },
         false},
    };
    for (const RecordCase& c : record_cases) {
        // Each case starts from a fresh parse of the good text, so no change leaks into the next
        // case.
        Json j = Json::parse(good);
        c.change(j);
        const std::string bytes = j.dump(2);
        // The changed text is signed with the right key. Otherwise every changed case would
        // already miss at the signature comparison and the field checks would never be reached.
        plant(lookup, bytes, util::hmac_sha256_hex(lookup.hmac_key, bytes));
        EXPECT_EQ(read_cached_proof(lookup), c.hit) << c.name;
    }

    // Texts no JSON writer makes, signed all the same.
    const std::string raw_cases[] = {
        good + "\n{}",
        good.substr(0, good.size() - 1),
        "{\"schema\": 1," + good.substr(1),
        "",
    };
    // These are a second document after the first, a missing closing brace, a repeated "schema"
    // key whose two values agree, and no text at all. Their signatures match, so the signature
    // comparison is not what refuses them.
    for (const std::string& bytes : raw_cases) {
        plant(lookup, bytes, util::hmac_sha256_hex(lookup.hmac_key, bytes));
        EXPECT_FALSE(read_cached_proof(lookup)) << bytes;
    }
    // Trailing whitespace is still valid JSON, unlike the trailing "{}" above, so with a matching
    // signature it hits.
    plant(lookup, good + " \n\t", util::hmac_sha256_hex(lookup.hmac_key, good + " \n\t"));
    EXPECT_TRUE(read_cached_proof(lookup));

    // A new evidence key makes the existing proof a permanent miss.
    ProofLookup rekeyed = lookup;
    rekeyed.hmac_key = std::string(64, '0');
    EXPECT_FALSE(read_cached_proof(rekeyed));
    // The entry was a hit just before under this same lookup, so the missing proof.json is the
    // sole cause of the miss. Its signature file is still there.
    fs::remove(proof_entry_dir(lookup) / "proof.json");
    EXPECT_FALSE(read_cached_proof(lookup));
}

TEST(ProofStore, PublishingReplacesTheWholeExistingEntry) {
    ProofCacheDir cache;
    const ProofLookup& lookup = cache.lookup();
    const fs::path entry = proof_entry_dir(lookup);
    // The entry is not empty and has a subdirectory, so a plain rename onto it would fail.
    // Publishing has to move the old tree aside first and then delete it recursively.
    fs::create_directories(entry / "deep");
    write_file(entry / "deep/junk", "x");
    write_file(entry / "proof.json", "tampered");
    ASSERT_FALSE(read_cached_proof(lookup));

    ASSERT_TRUE(publish_proof(lookup, kSteps).has_value());
    // An exact list shows that nothing of the old entry was merged into the new one. ".access"
    // comes first because a dot sorts before letters.
    EXPECT_EQ(names_in(entry),
              (std::vector<std::string>{".access", "proof.json", "proof.json.sig"}));
    EXPECT_TRUE(read_cached_proof(lookup));
}

TEST(ProofStore, FailedPublicationsReportTheSystemTextAndLeaveNoTemporary) {
    {
        ProofCacheDir cache;
        // With a plain file in place of tmp, the mkdir fails before anything is written, and only
        // this failure carries the "proof tmp: " prefix.
        fs::remove(fs::path(cache.root()) / "tmp");
        write_file(cache.root() + "/tmp", "");
        EXPECT_EQ(publish_proof(cache.lookup(), kSteps),
                  std::unexpected(std::string("proof tmp: Not a directory (os error 20)")));
    }
    {
        ProofCacheDir cache;
        // Here the temporary directory is written in full and the final rename fails, because the
        // parent of the entry is a file. The error has no prefix, and the finished temporary must
        // be cleaned up.
        fs::remove(fs::path(cache.root()) / "entries");
        write_file(cache.root() + "/entries", "");
        EXPECT_EQ(publish_proof(cache.lookup(), kSteps),
                  std::unexpected(std::string("Not a directory (os error 20)")));
        EXPECT_TRUE(names_in(fs::path(cache.root()) / "tmp").empty());
    }
}

// Two publications of one key that overlap (a lock broken under a live holder) leave one
// complete entry and fail at most once.
TEST(ProofStore, OverlappingPublicationsOfOneKeyLeaveOneCompleteEntry) {
    ProofCacheDir cache;
    const ProofLookup& lookup = cache.lookup();
    for (int round = 0; round < 20; ++round) {
        // Odd rounds start with no entry, while even rounds after the first start with the one the
        // previous round left. This covers both the direct install and the path that moves an old
        // entry aside.
        if (round % 2 == 1) fs::remove_all(proof_entry_dir(lookup));
        std::atomic<int> errors{0};
        std::atomic<bool> go{false};
        auto publisher = [&] {
            while (!go.load()) std::this_thread::yield();
            if (!publish_proof(lookup, kSteps)) ++errors;
        };
        {
            // Both threads spin until go is set, so that they start close together. The jthreads
            // join at the end of this block, so go must be set inside it, and the checks below see
            // final results.
            std::jthread a(publisher);
            std::jthread b(publisher);
            go = true;
        }
        // Both may succeed when one moves the other's entry aside. When the other's entry lands
        // first, the rename onto that non-empty directory fails, which is the one error allowed.
        EXPECT_LE(errors.load(), 1) << round;
        EXPECT_TRUE(read_cached_proof(lookup)) << round;
        EXPECT_TRUE(names_in(fs::path(cache.root()) / "tmp").empty()) << round;
    }
}

// A cache entry last used at `t`, holding a file of `size` bytes (sparse, so that gigabytes
// cost nothing).
fs::path make_entry(const fs::path& ns, const std::string& key, util::WallTime t,
                    uint64_t size = 10) {
    const fs::path entry = ns / "entries" / key;
    fs::create_directories(entry);
    write_file(entry / "proof.json", "");
    // The size is counted from the file's length, not its allocated blocks, so a sparse file
    // weighs in full. The one-byte .access adds 1, making a default entry 11 bytes.
    fs::resize_file(entry / "proof.json", size);
    write_file(entry / ".access", "0");
    // Eviction takes the last use from this modification time and never reads the "0" inside. The
    // time is set after the write, which would otherwise reset it to the present.
    set_mtime(entry / ".access", t);
    return entry;
}

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

TEST(ProofStore, EvictionAgesOutOldEntriesThenTheOldestUntilTheCacheFits) {
    ProofCacheDir cache;
    const util::ManualClock clock;
    const util::WallTime now = clock.wall_now();
    const fs::path loop = cache.root();
    // Eviction walks the directories beside the given root, so this sibling namespace is covered
    // although only the other root is passed in.
    const fs::path other = fs::path(cache.base()) / "other";
    const auto day = std::chrono::hours{24};

    const fs::path old8 = make_entry(loop, "old8", now - 8 * day);
    // An age of exactly 604800 seconds is not over the limit and stays; the next entry is one
    // nanosecond older and goes.
    const fs::path exact7 = make_entry(loop, "exact7", now - std::chrono::seconds{604800});
    const fs::path past7 = make_entry(loop, "past7", now - std::chrono::seconds{604800} - 1ns);
    // A time in the future counts as age 0, so it never ages out, and it sorts as the newest when
    // space is needed.
    const fs::path future = make_entry(loop, "future", now + day);
    // With no access mark, an entry is as old as its directory.
    const fs::path no_access = make_entry(loop, "no-access", now);
    fs::remove(no_access / ".access");
    // Removing .access touches the directory's own modification time, so that time has to be set
    // afterwards.
    set_mtime(no_access, now - 8 * day);
    const fs::path no_access_new = make_entry(loop, "no-access-new", now);
    fs::remove(no_access_new / ".access");
    set_mtime(no_access_new, now - day);
    // Locked: neither aged out nor counted, however old and large.
    const fs::path locked = make_entry(loop, "locked", now - 30 * day, 5 * kGiB);
    fs::create_directories(loop / "locks/locked");
    const fs::path locked_pidless = make_entry(other, "locked2", util::WallTime{});
    fs::create_directories(other / "locks");
    // Any object with the key's name under locks protects the entry, so a plain file does as well
    // as a directory. Without it, this entry dated at the epoch would be removed.
    write_file(other / "locks/locked2", "not even a directory");
    // Under the limit together: both stay.
    const fs::path d3 = make_entry(loop, "d3", now - 3 * day, kGiB);
    // The unlocked survivors come to 2 GiB - 966 bytes: 1 GiB + 1 here in d3, 1 GiB - 999 in d1,
    // and 11 + 11 + 10 for the small ones. Counting the 5 GiB locked entry would push them over
    // and remove some.
    const fs::path d1 = make_entry(other, "d1", now - 1 * day, kGiB - 1000);
    // Not entries: passed over.
    write_file(loop / "entries/stray-file", "x");
    // Only real directories are taken as entries, so the link is neither removed nor followed, and
    // d3 is not counted twice.
    fs::create_directory_symlink(d3, loop / "entries/link-to-entry");
    set_mtime(loop / "entries/link-to-entry", util::WallTime{});
    // Temporaries stranded by a dead publisher go after a day.
    fs::create_directories(loop / "tmp/dead.0123/sub");
    // The time is set after the subdirectory is made, since creating it updates the parent. One
    // second over a day is removed; exactly one day, as below, is kept.
    set_mtime(loop / "tmp/dead.0123", now - day - 1s);
    fs::create_directories(other / "tmp/live.4567");
    set_mtime(other / "tmp/live.4567", now - day);

    evict_proof_cache(loop, clock);
    for (const fs::path& gone : {old8, past7, no_access, loop / "tmp/dead.0123"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    }
    // The status is read without following links, so the link counts as present by itself.
    for (const fs::path& kept :
         {exact7, future, no_access_new, locked, locked_pidless, d3, d1, loop / "entries/stray-file",
          loop / "entries/link-to-entry", other / "tmp/live.4567"}) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    }

    // Over the limit across both namespaces: the oldest go until the rest fits.
    fs::resize_file(d3 / "proof.json", kGiB + kGiB / 2);
    // The total is now 3 GiB + 34 bytes. Removing exact7 (11 bytes) is not enough; removing d3
    // (1.5 GiB + 1) leaves 1.5 GiB + 22, under the 2 GiB limit, so eviction stops before d1.
    // Resizing leaves .access alone, so the order of last use is unchanged.
    fs::resize_file(d1 / "proof.json", kGiB + kGiB / 2);
    evict_proof_cache(loop, clock);
    EXPECT_FALSE(fs::exists(exact7));
    EXPECT_FALSE(fs::exists(d3));
    EXPECT_TRUE(fs::exists(future));
    EXPECT_TRUE(fs::exists(d1));
    EXPECT_TRUE(fs::exists(locked));
}

TEST(ProofStore, DirSizeCountsRegularFilesAndNeverEntersLinkedDirectories) {
    kivo_test::TempDir dir;
    const fs::path top = dir / "top";
    fs::create_directories(top / "a/b");
    write_file(top / "f", "12345");
    write_file(top / "a/b/g", "123");
    fs::create_symlink(top / "f", top / "a/link-to-file");
    fs::create_directory_symlink("/", top / "a/link-to-root");
    fs::create_directory_symlink(top, top / "a/b/loop");
    fs::create_symlink(dir / "missing", top / "dangling");
    // A fifo has no regular length and counts 0. It is only examined by stat and never opened, so
    // the walk cannot block on it.
    ASSERT_EQ(::mkfifo((top / "fifo").c_str(), 0600), 0);

    // The terms are f, then g, then f again through link-to-file. The linked directories, the
    // dangling link and the fifo add nothing.
    EXPECT_EQ(dir_size(top), 5u + 3u + 5u);
    EXPECT_EQ(dir_size(top / "f"), 5u);
    EXPECT_EQ(dir_size(top / "a/link-to-root"), 0u);
    EXPECT_EQ(dir_size(dir / "missing"), 0u);

    // Removing an entry with links in it removes the links, never what they point at.
    ProofCacheDir cache;
    // A last use at the epoch is over the age limit even by the system clock used below. Adding
    // the link changes only the directory's time, which is not consulted while .access exists.
    const fs::path entry = make_entry(cache.root(), "linked", util::WallTime{});
    fs::create_directory_symlink(top, entry / "outside");
    evict_proof_cache(cache.root());
    EXPECT_FALSE(fs::exists(entry));
    // The same 13 bytes as before show that the removal did not reach through the link.
    EXPECT_EQ(dir_size(top), 13u);
}

}  // namespace
}  // namespace kivo_core::verify
