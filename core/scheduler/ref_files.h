#pragma once

#include <optional>
#include <string>
#include <string_view>

// Answers about a repository's refs read straight from its files, where a git run would only
// confirm what the files already say.
namespace kivo_core::scheduler {

// True when the short ref name `name` (such as "origin/main") surely resolves to nothing in
// the repository whose worktree root is `worktree`: the repository keeps its refs as files,
// and none of the refs git would take the name for ("<name>", "refs/<name>",
// "refs/tags/<name>", "refs/heads/<name>", "refs/remotes/<name>", "refs/remotes/<name>/HEAD")
// is a loose ref file or a line of packed-refs. False whenever the files leave any doubt (another ref
// storage, a git directory it cannot find, a file it cannot read, the git environment
// pointing elsewhere): then only git can say.
bool ref_surely_missing(std::string_view worktree, std::string_view name);

// The commit id HEAD names in the worktree whose root is `worktree`, as `git rev-parse HEAD`
// there prints it, read from the repository's files: HEAD's own id when it is detached, else
// that of the branch "ref: refs/heads/<name>" names, from its loose ref file or its line of
// packed-refs. Nullopt whenever the files leave any doubt (an unborn branch, HEAD or the branch
// a symbolic ref, HEAD naming anything but a branch, another ref storage, a format extension, a
// file it cannot read or git would refuse, a repository git would not work in, the git
// environment pointing elsewhere): then only git can say.
std::optional<std::string> head_commit_from_files(std::string_view worktree);

// What `git rev-parse --abbrev-ref HEAD` prints in the worktree whose root is `worktree`, read
// from the repository's files: "HEAD" when it is detached, else the name of the branch it is
// on, where head_commit_from_files answers and no other ref git would take that short name
// for ("<name>", "refs/<name>", "refs/tags/<name>", "refs/remotes/<name>",
// "refs/remotes/<name>/HEAD") is there; "heads/main-worktree/HEAD" for the branch
// "main-worktree/HEAD", whose short name git takes for the main worktree's HEAD. Nullopt
// whenever the files leave any doubt (among them any other name git reads from another
// worktree's refs), or the configuration sets how git weighs ambiguous names: then only git
// can say.
std::optional<std::string> head_branch_from_files(std::string_view worktree);

// The commit id `git rev-parse <name>` prints in the worktree whose root is `worktree` for the
// short branch name `name` (such as "main"), read from the repository's files: the id the
// branch "refs/heads/<name>" holds in its loose ref file or its line of packed-refs, where that
// is the only ref git would take the name for (none of "<name>", "refs/<name>",
// "refs/tags/<name>", "refs/remotes/<name>", "refs/remotes/<name>/HEAD" is there). Nullopt
// whenever the files leave any doubt (the branch missing or a symbolic ref, a name git reads
// otherwise, the configuration weighing ambiguous names, the same conditions on the repository
// as head_commit_from_files): then only git can say.
std::optional<std::string> branch_commit_from_files(std::string_view worktree,
                                                    std::string_view name);

}  // namespace kivo_core::scheduler
