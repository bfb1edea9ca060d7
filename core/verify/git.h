#pragma once

// How the daemon runs the git program: the one spawn path of every git it starts, and for
// verification the argument lists of its commands, the runner that turns a failure into a
// text, and the hard reset that puts a worktree back.
//
// Every verification git command runs with paths printed unquoted (a quoted non-ASCII name
// could never be restored) and with paths taken literally (a branch's file named "src/?.rs"
// must not restore or remove every file the pattern matches). Texts show only the command's
// own arguments, without those options.

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/subprocess.h"

namespace kivo_core::verify {

// The argument lists of the git commands verification runs, each built here only.
namespace git_args {
std::vector<std::string> status_porcelain();
std::vector<std::string> status_tracked_changes();
std::vector<std::string> rev_parse_head();
std::vector<std::string> rev_parse_head_tree();
std::vector<std::string> rev_parse_common_dir();
std::vector<std::string> rev_parse_head_tree_and_common_dir();
// the same with the tree of `commit` after HEAD's
std::vector<std::string> rev_parse_head_trees_and_common_dir(std::string_view commit);
std::vector<std::string> merge_base(std::string_view reference);
std::vector<std::string> diff_names(std::string_view base);
std::vector<std::string> cat_file_exists(std::string_view base, std::string_view path);
std::vector<std::string> checkout_paths(std::string_view base, const std::vector<std::string>& paths);
std::vector<std::string> remove_paths(const std::vector<std::string>& paths);
std::vector<std::string> reset_hard();
}  // namespace git_args

// `git` with exactly `args` in `dir`, null input, both outputs piped: the one spawn path of
// every git the daemon runs. Its environment is git_environment().
util::SpawnOptions git_spawn_options(std::string dir, std::vector<std::string> args);

// The environment of the daemon's git: the one agents get (the daemon's own without the
// tracker key and the other names agents never see), GIT_TERMINAL_PROMPT=0 (git never waits
// for a credential typed on a terminal), and git configuration that switches off every
// command a repository can name for git to start by itself in the daemon's work: hooks, the
// file-system monitor and the signature check of `git log`. An agent writes the git directory
// it shares with the daemon; what it names there must not run under the daemon, outside every
// gate and session. Filter drivers still run (repositories keep large files with them), with
// this environment. Configuration the daemon's environment already gives git stays and
// yields to these settings.
util::EnvList git_environment();

// Runs a verification git command in `dir` and waits for it (no deadline): standard output
// as text, untrimmed; or "git {args}: {system error}" when it cannot start, "git {args} exit
// {Some(n)|None}: {trimmed standard error}" when it fails.
std::expected<std::string, std::string> verify_git(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& args);

// The standard output of `git --no-optional-locks status {args}` in `dir` (git_spawn_options,
// its errors to the null device) when it exits with status 0; none otherwise. It takes no
// optional lock, so another git in the tree never meets an index lock of its making.
std::optional<std::string> lockless_status(const std::filesystem::path& dir,
                                           std::vector<std::string> args,
                                           std::stop_token stop = {});

// Whether one `git status` finds no change of tracked files: it refreshes and compares the
// worktree with the index and the index with HEAD, as `git diff --quiet` and `git diff --cached
// --quiet` do, and leaves untracked files out, as they do.
bool status_finds_tracked_clean(const std::filesystem::path& dir, std::stop_token stop = {});

// Resets the worktree at `dir` to its HEAD and waits for git, whatever stop is pending: the
// worktree must be back before the caller goes on. The outcome is ignored.
void git_reset_hard(const std::filesystem::path& dir);

// Resets the worktree at `dir` to its HEAD (git_reset_hard) when dropped, whichever way the
// scope that changes its files is left: an outcome, a stop or an exception. With
// `found_clean`, status_finds_tracked_clean asks first, whatever stop is pending: where it
// finds no tracked change there is none to undo, and `*found_clean` is set for a caller that
// would ask the same.
class ResetToHeadOnExit {
  public:
    explicit ResetToHeadOnExit(std::filesystem::path dir, bool* found_clean = nullptr)
        : dir_(std::move(dir)), found_clean_(found_clean) {}
    ResetToHeadOnExit(const ResetToHeadOnExit&) = delete;
    ResetToHeadOnExit& operator=(const ResetToHeadOnExit&) = delete;
    ~ResetToHeadOnExit();

  private:
    std::filesystem::path dir_;
    bool* found_clean_;
};

}  // namespace kivo_core::verify
