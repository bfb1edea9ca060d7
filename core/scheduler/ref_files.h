#pragma once

#include <string_view>

// Answers about a repository's refs read straight from its files, where a git run would only
// confirm what the files already say.
namespace kivo_core::scheduler {

// True when the short ref name `name` (such as "origin/main") surely resolves to nothing in
// the repository whose worktree root is `worktree`: the repository keeps its refs as files,
// and none of the refs git would take the name for ("refs/<name>", "refs/tags/<name>",
// "refs/heads/<name>", "refs/remotes/<name>", "refs/remotes/<name>/HEAD") is a loose ref
// file or a line of packed-refs. False whenever the files leave any doubt (another ref
// storage, a git directory it cannot find, a file it cannot read, the git environment
// pointing elsewhere): then only git can say.
bool ref_surely_missing(std::string_view worktree, std::string_view name);

}  // namespace kivo_core::scheduler
