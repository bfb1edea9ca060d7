/*
 * Checks the owner-only helpers against real files in a temporary directory. The directory test
 * changes the umask of the whole process around the calls, and puts it back before anything is
 * asserted about them. The file tests read modes back with lstat, so that what is on disk is
 * compared as well as what the helpers report.
 */
#include "core/util/owner_only.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/temp_dir.h"

namespace kivo_core::util {
namespace {

namespace fs = std::filesystem;

// Gives the path's own mode without following a link. A failed lstat is recorded as a test failure
// and the mode then reads as 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(OwnerOnlyDir, IsMadePrivateWhateverTheUmaskAndAnExistingOneIsLeftAsItIs) {
    kivo_test::TempDir tmp;
    const mode_t mask = ::umask(0);  // nothing taken away: only the modes set explicitly count
    auto made = create_owner_only_dir(tmp / "parent/data");
    auto again = create_owner_only_dir(tmp / "parent/data");
    ::umask(0277);  // takes owner bits too
    // This umask would leave 0500 of the 0700 given to mkdir, so the 0700 expected below can only
    // come from the chmod that follows it.
    auto narrowed = create_owner_only_dir(tmp / "narrow");
    ::umask(mask);
    // A failing ASSERT leaves the test at once, so it has to come after the umask is restored.
    ASSERT_TRUE(made && again && narrowed);
    EXPECT_TRUE(made->created);
    EXPECT_EQ(made->mode, 0700u);
    EXPECT_EQ(mode_of(tmp / "parent/data"), 0700u);
    EXPECT_EQ(mode_of(tmp / "parent"), 0777u);  // an ancestor holds nothing of it: mkdir -p's
    EXPECT_FALSE(again->created);
    EXPECT_EQ(narrowed->mode, 0700u);

    // An operator's directory keeps its modes; they are reported.
    ASSERT_EQ(::chmod((tmp / "parent/data").c_str(), 0755), 0);
    auto open = create_owner_only_dir(tmp / "parent/data");
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->created);
    EXPECT_EQ(open->mode, 0755u);
    EXPECT_EQ(mode_of(tmp / "parent/data"), 0755u);

    // A trailing "/" or "." names the directory itself, not a child of it.
    ::umask(0);
    // With a umask of 0, a directory made as a mere ancestor would get 0777. The 0700 found below
    // shows that "slashed" was taken as the target.
    auto slashed = create_owner_only_dir(tmp.path() + "/slashed/./");
    ::umask(mask);
    ASSERT_TRUE(slashed);
    EXPECT_TRUE(slashed->created);
    EXPECT_EQ(mode_of(tmp / "slashed"), 0700u);

    kivo_test::write_file(tmp / "file", "x");
    // mkdir finds the name taken, and the type check then turns the file down.
    EXPECT_EQ(create_owner_only_dir(tmp / "file"), std::unexpected(EEXIST));
    EXPECT_EQ(create_owner_only_dir(tmp / "file/sub"), std::unexpected(EEXIST));  // the parent
}

using Restricted = std::expected<std::optional<mode_t>, int>;

TEST(RestrictToOwner, TakesGroupAndOthersBitsOffARegularFileOnly) {
    kivo_test::TempDir tmp;
    struct Case {
        unsigned before;
        std::optional<mode_t> reported;
        unsigned after;
    };
    // The first three rows lose bits and report the mode they had; the last two have nothing to
    // take and report none.
    for (const Case& c : {Case{0644, 0644, 0600}, Case{0660, 0660, 0600}, Case{0755, 0755, 0700},
                          Case{0600, std::nullopt, 0600}, Case{0400, std::nullopt, 0400}}) {
        SCOPED_TRACE(mode_text(c.before));
        const fs::path file = tmp / "file";
        kivo_test::write_file(file, "x", c.before);
        // The wrapper makes an empty optional a successful result, distinct from an errno.
        EXPECT_EQ(restrict_to_owner(file), Restricted(c.reported));
        EXPECT_EQ(mode_of(file), c.after);
    }
    const Restricted nothing(std::nullopt);
    EXPECT_EQ(restrict_to_owner(tmp / "missing"), nothing);
    // A link is not followed: what it names is not the daemon's file.
    kivo_test::write_file(tmp / "target", "x", 0644);
    fs::create_symlink(tmp / "target", tmp / "link");
    EXPECT_EQ(restrict_to_owner(tmp / "link"), nothing);
    EXPECT_EQ(mode_of(tmp / "target"), 0644u);
}

TEST(NotOwnFile, NamesALinkAnythingButAFileAndAnotherUsersFile) {
    kivo_test::TempDir tmp;
    // The file is readable by others on purpose: not_own_file looks at type and owner, not at
    // permission bits.
    kivo_test::write_file(tmp / "own", "x", 0644);
    fs::create_symlink(tmp / "own", tmp / "link");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(not_own_file(tmp / "own"), std::nullopt);
    EXPECT_EQ(not_own_file(tmp / "missing"), std::nullopt);
    EXPECT_EQ(not_own_file(tmp / "link"), "a symbolic link");
    EXPECT_EQ(not_own_file(tmp / "fifo"), "not a regular file");
    EXPECT_EQ(not_own_file(tmp.path()), "not a regular file");
    // For other users this block is skipped, so the foreign owner is checked only in runs as root.
    if (::geteuid() == 0) {  // only root gives a file away
        kivo_test::write_file(tmp / "theirs", "x", 0600);
        ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
        EXPECT_EQ(not_own_file(tmp / "theirs"), "owned by uid 65534");
    }
}

TEST(ModeText, IsFourOctalDigits) {
    EXPECT_EQ(mode_text(0755), "0755");
    EXPECT_EQ(mode_text(0600), "0600");
    // 040000 is the directory type bit, which must not show in the text.
    EXPECT_EQ(mode_text(040700), "0700");
}

}  // namespace
}  // namespace kivo_core::util
