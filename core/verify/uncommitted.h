#pragma once

// What a checkout holds beside its commit. A verification judges the commit alone: files that
// are not in it take no part in the verdict, so the untracked ones are set aside for the run
// and given back when it ends. Ignored files stay where they are (they are the build caches a
// suite reuses) and are part of the suite's environment, never of what is merged.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_core::verify {

// One status of a checkout: the paths git would commit a change of (staged or not, a
// submodule's too) and the untracked, not ignored paths, as git names them (relative to the
// checkout's root; a directory git lists whole ends in "/"). Ignored files are not listed.
struct TreeStatus {
    std::vector<std::string> changed{};
    std::vector<std::string> untracked{};
    // The entries of `changed` that are submodules: a commit checked out in one that the tree
    // does not record, or changes inside it. Committing or reverting those is done inside the
    // submodule, not in the tree.
    std::vector<std::string> submodules{};
    // Nothing at all is listed.
    bool empty() const { return changed.empty() && untracked.empty(); }
    bool operator==(const TreeStatus&) const = default;
};

// The entries of `git status --porcelain=v2 -z` output; header lines are skipped.
TreeStatus parse_tree_status(std::string_view porcelain_v2_z);

// The status of the checkout at `dir` (one git, which takes no optional lock, and one more for
// each submodule with untracked files in it): its listing, or git's error text when it fails.
// The untracked files of a submodule that holds no other change are listed as untracked, by
// their paths from the checkout's root, and the submodule not as changed. A stop request kills
// the git and gives its text.
std::expected<TreeStatus, std::string> read_tree_status(const std::filesystem::path& dir,
                                                        std::stop_token stop = {});

// `paths` as a text names them: the first 20 joined by ", ", then how many more; the notice
// instead when a name may quote a credential.
std::string path_list(const std::vector<std::string>& paths);

// The first line of the failure text of a verification that ran with `paths` set aside.
std::string not_committed_line(const std::vector<std::string>& paths);

// Where a set-aside of the checkout at `dir` keeps what it moved: a directory in the
// checkout's own git directory (its private one when `dir` is a linked worktree), so that the
// suite cannot see it and a rename reaches it. None when `dir` has no readable ".git".
std::optional<std::filesystem::path> aside_dir(const std::filesystem::path& dir);

// Gives back to the checkout at `dir` what a set-aside cut off by a kill left in its holding
// place (over what the cut-off run wrote at its paths), and removes the holding place: whoever
// works in the checkout next finds the files where they were. Whether anything came back; a
// checkout with nothing left aside costs one look.
bool give_back_left_aside(const std::filesystem::path& dir);

// Untracked files moved out of a checkout for a verification. Dropping the holder gives every
// one of them back to its path, replacing what the run wrote there meanwhile.
class UntrackedAside {
  public:
    UntrackedAside(UntrackedAside&& other) noexcept;
    UntrackedAside& operator=(UntrackedAside&&) = delete;
    UntrackedAside(const UntrackedAside&) = delete;
    UntrackedAside& operator=(const UntrackedAside&) = delete;
    ~UntrackedAside();

    // What a run cut off by a kill left set aside is given back first (give_back_left_aside);
    // when anything came back, `untracked` is read again (`reread`). Then
    // every path of `untracked` is moved out of `dir`. Nothing to move and nothing left from
    // before: a holder of nothing, at the cost of one look for the leftovers. A move that fails
    // gives back what was moved already: the error text then.
    static std::expected<UntrackedAside, std::string> set_aside(
        const std::filesystem::path& dir, std::vector<std::string> untracked,
        const std::function<std::expected<std::vector<std::string>, std::string>()>& reread);

    // The paths set aside, in their order.
    const std::vector<std::string>& paths() const { return paths_; }

  private:
    UntrackedAside(std::filesystem::path dir, std::filesystem::path holding,
                   std::vector<std::string> paths)
        : dir_(std::move(dir)), holding_(std::move(holding)), paths_(std::move(paths)) {}

    std::filesystem::path dir_;
    std::filesystem::path holding_;
    std::vector<std::string> paths_;
    bool owner_ = true;
};

}  // namespace kivo_core::verify
