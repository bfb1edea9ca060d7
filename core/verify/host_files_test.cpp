#include "core/verify/host_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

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

    EXPECT_EQ(publish_file_atomic(tmp / "file/sub/evidence.key", 32),
              std::unexpected(tmp / "file/sub" + ": Not a directory (os error 20)"));
    // A directory in the file's place: the link finds the path taken, the read-back fails.
    EXPECT_EQ(publish_file_atomic(tmp / "dir", 16),
              std::unexpected(tmp / "dir" + ": Is a directory (os error 21)"));
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"dir", "file"}));
    // An empty override names no file at all.
    EXPECT_EQ(publish_file_atomic("", 16),
              std::unexpected(std::string(": No such file or directory (os error 2)")));
}

}  // namespace
}  // namespace kivo_core::verify
