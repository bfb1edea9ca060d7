#include "core/verify/host_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::verify {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(VerifyHomeFile, OverrideThenHomeThenError) {
    struct Case {
        std::optional<std::string> var;
        std::optional<std::string> home;
        std::expected<fs::path, std::string> want;
    };
    const std::vector<Case> cases{
        {"/x/y/id", "/home/u", fs::path("/x/y/id")},
        {"rel/id", std::nullopt, fs::path("rel/id")},
        {"", "/home/u", fs::path("")},  // set but empty: still the override
        {"/x/\xff", "/home/u", fs::path("/x/\xff")},
        {std::nullopt, "/home/u", fs::path("/home/u/.kivo/proof-host-id")},
        {std::nullopt, std::nullopt, std::unexpected(std::string("HOME не задан"))},
    };
    for (const Case& c : cases) {
        kivo_test::ScopedEnv env;
        env.set("KIVO_PROOF_HOST_ID_FILE", c.var).set("HOME", c.home);
        EXPECT_EQ(verify_home_file("KIVO_PROOF_HOST_ID_FILE", "proof-host-id"), c.want)
            << c.var.value_or("<unset>") << " / " << c.home.value_or("<unset>");
    }
}

TEST(PublishFileAtomic, PublishesOnceIntoMissingDirectoriesAndThenReadsBack) {
    kivo_test::TempDir tmp;
    const std::string dir = tmp / "a/b";
    const std::string id = dir + "/proof-host-id";
    const std::string key = dir + "/evidence.key";

    auto first_id = publish_file_atomic(id, 16);
    ASSERT_TRUE(first_id) << first_id.error();
    EXPECT_THAT(*first_id, MatchesRegex("[0-9a-f]{32}"));
    auto first_key = publish_file_atomic(key, 32);
    ASSERT_TRUE(first_key) << first_key.error();
    EXPECT_THAT(*first_key, MatchesRegex("[0-9a-f]{64}"));
    EXPECT_NE(first_key->substr(0, 32), *first_id);

    // The files hold exactly the value (no newline), readable by the owner only, and no
    // temporary file stays behind.
    EXPECT_EQ(kivo_test::read_text_file(id), *first_id);
    EXPECT_EQ(kivo_test::read_text_file(key), *first_key);
    struct stat st {};
    ASSERT_EQ(::stat(id.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"evidence.key", "proof-host-id"}));

    EXPECT_EQ(publish_file_atomic(id, 16), *first_id);
    EXPECT_EQ(publish_file_atomic(key, 32), *first_key);
}

TEST(PublishFileAtomic, ExistingContentIsNeverInspectedOrReplaced) {
    kivo_test::TempDir tmp;
    const std::string odd = tmp / "odd";
    kivo_test::write_file(odd, " \xff not hex\n");
    EXPECT_EQ(publish_file_atomic(odd, 16), " \xff not hex\n");

    // An empty file is kept: the publication finds it present and its emptiness comes back.
    const std::string empty = tmp / "empty.key";
    kivo_test::write_file(empty, "");
    EXPECT_EQ(publish_file_atomic(empty, 32), "");
    EXPECT_EQ(kivo_test::read_text_file(empty), "");
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"empty.key", "odd"}));
}

TEST(PublishFileAtomic, RacersOnAFreshPathAllGetTheOneValuePublished) {
    kivo_test::TempDir tmp;
    constexpr int kRounds = 8;
    constexpr int kRacers = 16;
    for (int round = 0; round < kRounds; ++round) {
        const std::string dir = tmp / ("fresh" + std::to_string(round));
        const std::string path = dir + "/evidence.key";
        std::vector<std::expected<std::string, std::string>> got(kRacers);
        {
            std::vector<std::jthread> racers;
            for (int i = 0; i < kRacers; ++i) {
                racers.emplace_back([&, i] { got[i] = publish_file_atomic(path, 32); });
            }
        }
        const std::string published = kivo_test::read_text_file(path);
        EXPECT_THAT(published, MatchesRegex("[0-9a-f]{64}"));
        for (const auto& g : got) EXPECT_EQ(g, published) << "round " << round;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"evidence.key"});
    }
}

TEST(PublishFileAtomic, FailuresNameTheirPath) {
    kivo_test::TempDir tmp;
    kivo_test::write_file(tmp / "file", "x");
    fs::create_directory(tmp / "dir");

    // The temporary file swaps the extension for "tmp-" and a fresh UUID; one too long to
    // create shows its name.
    const std::string long_key = std::string(240, 'k') + ".key";
    const auto key_refused = publish_file_atomic(tmp / long_key, 32);
    ASSERT_FALSE(key_refused);
    EXPECT_THAT(key_refused.error(),
                MatchesRegex(tmp / std::string(240, 'k') +
                             "\\.tmp-[0-9a-f]{32}: File name too long \\(os error 36\\)"));
    const std::string long_id = std::string(240, 'i');
    const auto id_refused = publish_file_atomic(tmp / long_id, 16);
    ASSERT_FALSE(id_refused);
    EXPECT_THAT(
        id_refused.error(),
        MatchesRegex(tmp / long_id + "\\.tmp-[0-9a-f]{32}: File name too long \\(os error 36\\)"));

    // A file where a directory of the path should be holds its place.
    EXPECT_EQ(publish_file_atomic(tmp / "file/sub/evidence.key", 32),
              std::unexpected(tmp / "file/sub" + ": File exists (os error 17)"));
    // A directory in the file's place is no file of the user's to read.
    EXPECT_EQ(publish_file_atomic(tmp / "dir", 16),
              std::unexpected("proof file " + tmp / "dir" + ": not a regular file — refused"));
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"dir", "file"}));
    // An empty override names no file at all.
    EXPECT_EQ(publish_file_atomic("", 16),
              std::unexpected(std::string(": No such file or directory (os error 2)")));
}

// The host files decide whose proofs the cache takes. Their directory, when the daemon makes
// it, is the user's alone whatever the umask; one already open to others is left as it is and
// named once in a WARN. A link in a file's place, or anything there but the user's own regular
// file, is refused unread, as the daemon's data files are.
TEST(PublishFileAtomic, TheDirectoryIsPrivateAndAFileNotTheUsersOwnIsRefused) {
    kivo_test::TempDir tmp;
    const fs::path dir = tmp / "kivo";
    const mode_t umask_bits = ::umask(0);
    const auto id = publish_file_atomic(dir / "proof-host-id", 16);
    ::umask(umask_bits);
    ASSERT_TRUE(id) << id.error();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((dir / "proof-host-id").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    kivo_test::write_file(tmp / "chosen.key", "a key someone else chose");
    fs::create_symlink(tmp / "chosen.key", dir / "evidence.key");
    kivo_test::LogCapture log;
    EXPECT_EQ(publish_file_atomic(dir / "evidence.key", 32),
              std::unexpected("proof file " + (dir / "evidence.key").string() +
                              ": a symbolic link — refused"));
    EXPECT_EQ(log.lines_with("файл кэша доказательств отвергнут").size(), 1u);
    if (::geteuid() == 0) {
        constexpr uid_t kNobody = 65534;
        kivo_test::write_file(dir / "other.key", "x");
        ASSERT_EQ(::lchown((dir / "other.key").c_str(), kNobody, kNobody), 0);
        EXPECT_EQ(publish_file_atomic(dir / "other.key", 32),
                  std::unexpected("proof file " + (dir / "other.key").string() +
                                  ": owned by uid 65534 — refused"));
    }
    EXPECT_EQ(kivo_test::read_text_file(tmp / "chosen.key"), "a key someone else chose");

    const fs::path open = tmp / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    EXPECT_TRUE(publish_file_atomic(open / "proof-host-id", 16));
    EXPECT_TRUE(publish_file_atomic(open / "evidence.key", 32));
    ASSERT_EQ(::stat(open.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    const auto warned = log.lines_with("каталог ключа доказательств открыт не только владельцу");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_THAT(warned[0], ::testing::HasSubstr("dir=" + open.string() + " mode=0777"));
}

}  // namespace
}  // namespace kivo_core::verify
