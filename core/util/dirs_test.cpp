/*
 * Runs create_dir_all on a real temporary directory, covering missing levels, repeated calls, a
 * trailing slash, an empty path, permission bits and a file in the way.
 */
#include "core/util/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/temp_dir.h"

namespace kivo_core::util {
namespace {

namespace fs = std::filesystem;

TEST(CreateDirAll, MakesMissingAncestorsAndReportsWhatStandsInTheWay) {
    kivo_test::TempDir tmp;
    EXPECT_EQ(create_dir_all(tmp / "a/b/c"), 0);
    EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
    EXPECT_EQ(create_dir_all(tmp / "a/b/c"), 0);  // already there
    EXPECT_EQ(create_dir_all(tmp / "a/b/d/"), 0);
    EXPECT_TRUE(fs::is_directory(tmp / "a/b/d"));
    EXPECT_EQ(create_dir_all(""), 0);

    // A directory created at 0777 keeps exactly what the umask leaves.
    const mode_t mask = ::umask(022);
    EXPECT_EQ(create_dir_all(tmp / "m"), 0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    kivo_test::write_file(tmp / "file", "x");
    EXPECT_EQ(create_dir_all(tmp / "file"), EEXIST);
    // mkdir reports ENOTDIR here, not ENOENT, so the error is returned at once without trying the
    // parents.
    EXPECT_EQ(create_dir_all(tmp / "file/sub/deeper"), ENOTDIR);
}

}  // namespace
}  // namespace kivo_core::util
