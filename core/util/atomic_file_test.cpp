/*
 * Checks file replacement on a real filesystem, both by direct calls and through the JSON writer,
 * which takes the same optional temporary path. Each test works in its own fresh directory, so a
 * leftover temporary shows up as an extra entry. The failure cases stop at two different steps,
 * the rename and the open, and the path in the error tells which one it was.
 */
#include "core/util/atomic_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/util/json_record.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::util {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kivo-atomic-XXXXXX").native();
        // mkdtemp fills in the X's in place, so `tmpl` must be writable and is copied to `dir_`
        // only afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

struct Report {
    std::string id;
    std::vector<std::string> items;
};
KIVO_RECORD(Report, id, items);

TEST_F(AtomicFile, ReplacesTheFileAndLeavesNoTemporary) {
    fs::path target = dir_ / "batch.json";
    ASSERT_TRUE(write_file_atomic(target, "old"));
    ASSERT_TRUE(json::write_pretty_file(target, Report{"r1", {}}));
    EXPECT_EQ(kivo_test::read_text_file(target), "{\n  \"id\": \"r1\",\n  \"items\": []\n}\n");
    EXPECT_FALSE(fs::exists(dir_ / ".batch.json.tmp"));

    fs::path named_tmp = dir_ / ".r2.json.tmp";
    ASSERT_TRUE(json::write_pretty_file(dir_ / "r2.json", Report{"r2", {"a"}}, named_tmp));
    EXPECT_EQ(kivo_test::read_text_file(dir_ / "r2.json"),
              "{\n  \"id\": \"r2\",\n  \"items\": [\n    \"a\"\n  ]\n}\n");
    EXPECT_FALSE(fs::exists(named_tmp));
    // Just batch.json and r2.json remain; a temporary under any other name would make it 3.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(AtomicFile, FailureLeavesTheOldFileAndNamesThePath) {
    fs::path target = dir_ / "keep.json";
    ASSERT_TRUE(write_file_atomic(target, "old"));
    // The final name is a non-empty directory: the rename fails after the temporary is written.
    fs::path blocked = dir_ / "blocked";
    fs::create_directories(blocked / "inside");
    auto r = write_file_atomic(blocked, "new");
    ASSERT_FALSE(r);
    // A failed rename reports the destination, not the temporary.
    EXPECT_TRUE(r.error().starts_with(blocked.native() + ": ")) << r.error();
    EXPECT_FALSE(fs::exists(dir_ / ".blocked.tmp"));

    auto missing = write_file_atomic(dir_ / "no-such-dir" / "x.json", "new");
    ASSERT_FALSE(missing);
    // Here the open fails first, so the error names the temporary, which was never created.
    EXPECT_EQ(missing.error(),
              (dir_ / "no-such-dir" / ".x.json.tmp").native() + ": No such file or directory");
    EXPECT_EQ(kivo_test::read_text_file(target), "old");
}

}  // namespace
}  // namespace kivo_core::util
