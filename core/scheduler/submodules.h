#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/wait.h"

// The submodules of a work item's worktree. `git worktree add` checks none of them out, so a
// suite that needs their files would fail in the worktree for no fault of the work. They are
// checked out with the daemon's git (no hooks, no file-system monitor, the scrubbed
// environment), at the commits the worktree records, nested ones too, and cloned from the main
// checkout's own clones where those hold the commit: no network then. A clone made in a linked
// worktree lives in that worktree's git directory (".git/worktrees/<id>/modules"), so the
// worktree's removal takes it along.
namespace kivo_core::scheduler {

// What checkout_submodules does with a submodule that is checked out in the tree already.
enum class SubmoduleMove {
    // Leaves it where it is: a session's work in it, committed there or not, stays.
    keep,
    // Moves it to the commit the tree records when it still stands at the commit the tree
    // recorded at `before`: its pointer was moved under it (a rebase), not by work in it.
    follow,
    // Moves it to the commit the tree records, its uncommitted changes discarded.
    force,
};

struct SubmoduleCheckout {
    // The main checkout's modules directory (checkout_modules_dir): its clone of a submodule
    // is cloned instead of the submodule's URL when it holds the commit. None: the URLs.
    std::optional<std::filesystem::path> source{};
    SubmoduleMove move = SubmoduleMove::keep;
    // For follow: the tree's commit before its pointers moved.
    std::string before{};
    // The main checkout when the tree is one of its linked worktrees. A relative URL of the
    // tree's own submodules points from the repository's remote, or, when it has none, from
    // the checkout's directory: from the main checkout's then, as there, not from the
    // worktree's (where git would look, and write what it found into the configuration the
    // two share).
    std::optional<std::filesystem::path> main_checkout{};
    // Whether submodules not checked out yet are; an operator's checkout keeps those it never
    // checked out as they are.
    bool populate = true;
    std::stop_token stop{};
    // Bounds every git of the call besides each update's own limit.
    util::Deadline deadline{};
};

// A submodule that could not be checked out: its path from the tree's root and why.
struct SubmoduleFault {
    std::string path;
    std::string reason;
};

// Whether the tree at `dir` has submodules: a ".gitmodules" at its root. No git is run, so a
// repository without submodules pays nothing for them.
bool has_submodules(const std::filesystem::path& dir);

// Where the checkout `checkout` keeps its submodules' clones: "modules" in its git directory
// (".git", or the one its ".git" file names). None when it has no readable ".git".
std::optional<std::filesystem::path> checkout_modules_dir(const std::filesystem::path& checkout);

// Checks out the submodules of the tree at `dir`, and recursively theirs, at the commits its
// index records (`git submodule update --init --checkout` of each, one at a time), those
// already checked out as `how.move` says. A submodule the source holds the commit of is cloned
// from there, or its clone fetches the commit from there when it lacks it (file transport
// allowed for those commands alone); any other comes from its URL as git resolves it, file
// transport as the user's configuration allows it. Nothing is run without a ".gitmodules". The
// first submodule that cannot be checked out ends the call.
// Blocks; each git is killed by a stop request, at the deadline, and when an update takes
// longer than 15 min.
std::expected<void, SubmoduleFault> checkout_submodules(const std::filesystem::path& dir,
                                                        const SubmoduleCheckout& how);

// Makes the checked-out submodule at `path` of the tree at `dir` hold each of `commits`: one its
// clone lacks is fetched from the clone of it that the checkout `source_checkout` keeps, this
// level alone, with nothing checked out and no ref written. A rebase stopped on the submodule's
// pointer names a commit the worktree's clone never had (one made in the main checkout): the
// session told to pick one of the two, or merge them, finds both there. The first commit that
// neither clone holds, or that cannot be fetched, is the fault, naming the path.
// Blocks; each git is killed by a stop request.
std::expected<void, SubmoduleFault> fetch_submodule_commits(
    const std::filesystem::path& dir, const std::filesystem::path& source_checkout,
    const std::string& path, const std::vector<std::string>& commits, std::stop_token stop = {});

// Before the checkout `checkout` is fast-forwarded to `commit`, made in its linked worktree
// `worktree`: every commit the tree of `commit` records for a submodule, nested ones and those
// the worktree added included, is put in the checkout's own clone of that submodule
// (".git/modules/<name>", and "modules/<name>" of that clone for a nested one), fetched level by
// level from the worktree's clone without recursing into submodules, and kept under a ref of its
// own so that git's update finds it. A clone the checkout lacks is made, with nothing checked
// out. Nothing is run for a worktree without a ".gitmodules". The first commit neither clone
// holds, or that cannot be fetched, is the fault, naming the submodule's path and the commit.
// Blocks; each git is killed by a stop request.
std::expected<void, SubmoduleFault> hold_submodule_commits(const std::filesystem::path& checkout,
                                                           const std::filesystem::path& worktree,
                                                           const std::string& commit,
                                                           std::stop_token stop = {});

// The commit of the tree at `dir`, taken before its submodules' pointers may move (a rebase, a
// fix session), for follow_submodules after it. Read from the repository's files where they
// tell; git is asked only when the tree has submodules. None when it cannot be read.
std::optional<std::string> submodule_anchor(const std::filesystem::path& dir,
                                            std::stop_token stop = {});

// After the tree at `dir` moved from `anchor` (submodule_anchor): its submodules that stood at
// the commits `anchor` recorded follow the pointers to the commits recorded now, and with
// `populate` those not checked out yet are checked out (every one when there is no anchor),
// taken from the clones of the checkout `source_checkout` where they hold the commits (which is
// the main checkout of a tree that is a linked worktree). Nothing is run without a
// ".gitmodules".
std::expected<void, SubmoduleFault> follow_submodules(const std::filesystem::path& dir,
                                                      const std::filesystem::path& source_checkout,
                                                      const std::optional<std::string>& anchor,
                                                      bool populate, std::stop_token stop = {});

// git moves no linked worktree with checked-out submodules (`git worktree move` refuses): their
// clones, in the tree's git directory, and the tree name each other by path. For the move the
// clones are set aside out of git's sight, with where the tree is, and put back after it
// pointing at the tree's new place. The clones set aside: where they wait, none when the tree
// at `tree` has none (clones a move cut off by a kill left aside are taken as they are).
std::expected<std::optional<std::filesystem::path>, std::string> set_submodule_clones_aside(
    const std::filesystem::path& tree);

// Puts the clones set aside at `aside` back, and points them and the submodules' ".git" files at
// each other where the tree moved from `from` to `to` (the same place when the move failed), or
// from where the tree was when they were set aside, when a kill cut off that move after git had
// moved the tree.
// Blocks; nothing, or why a clone could not be pointed at its submodule.
std::expected<void, std::string> put_submodule_clones_back(const std::filesystem::path& aside,
                                                           const std::filesystem::path& from,
                                                           const std::filesystem::path& to,
                                                           std::stop_token stop = {});

struct RunnerContext;

// What follow_submodules_or_tell follows.
struct SubmoduleFollow {
    std::filesystem::path dir;
    std::filesystem::path source_checkout;
    std::optional<std::string> anchor;
    bool populate = true;
    // The text that tells of a submodule left behind: (issue, its path, why).
    std::string_view left;
};

// follow_submodules within a run, where a submodule left behind ends nothing at once: it is
// logged and told in the run's pending escalations. Nothing when the run is stopped.
void follow_submodules_or_tell(RunnerContext& context, std::string_view issue,
                               const SubmoduleFollow& follow);

}  // namespace kivo_core::scheduler
