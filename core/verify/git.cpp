#include "core/verify/git.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/agent_env/spawn.h"
#include "core/util/debug_text.h"
#include "core/util/env.h"
#include "core/util/fd.h"
#include "core/util/text.h"

namespace kivo_core::verify {

namespace git_args {

std::vector<std::string> status_porcelain() {
    return {"status", "--porcelain", "--untracked-files=normal"};
}
std::vector<std::string> status_tracked_changes() {
    return {"status", "--porcelain", "--untracked-files=no"};
}
std::vector<std::string> rev_parse_head() { return {"rev-parse", "HEAD"}; }
std::vector<std::string> rev_parse_head_tree() { return {"rev-parse", "HEAD^{tree}"}; }
std::vector<std::string> rev_parse_common_dir() {
    return {"rev-parse", "--path-format=absolute", "--git-common-dir"};
}
std::vector<std::string> rev_parse_head_tree_and_common_dir() {
    return {"rev-parse", "HEAD", "HEAD^{tree}", "--path-format=absolute", "--git-common-dir"};
}
std::vector<std::string> rev_parse_head_trees_and_common_dir(std::string_view commit) {
    return {"rev-parse", "HEAD", "HEAD^{tree}", std::string(commit) + "^{tree}",
            "--path-format=absolute", "--git-common-dir"};
}
std::vector<std::string> merge_base(std::string_view reference) {
    return {"merge-base", std::string(reference), "HEAD"};
}
std::vector<std::string> diff_names(std::string_view base) {
    // A renamed file counts as its old path deleted and its new path added: the old path is as
    // much the branch's change as the new one.
    return {"diff", "--name-only", "--no-renames", fmt::format("{}...HEAD", base)};
}
std::vector<std::string> cat_file_exists(std::string_view base, std::string_view path) {
    return {"cat-file", "-e", fmt::format("{}:{}", base, path)};
}
std::vector<std::string> checkout_paths(std::string_view base, const std::vector<std::string>& paths) {
    std::vector<std::string> args{"checkout", std::string(base), "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
}
std::vector<std::string> remove_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> args{"rm", "--quiet", "--ignore-unmatch", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
}
std::vector<std::string> reset_hard() { return {"reset", "--hard", "--quiet", "HEAD"}; }

}  // namespace git_args

namespace {

util::SpawnOptions verification_git(const std::filesystem::path& dir,
                                    const std::vector<std::string>& args) {
    std::vector<std::string> full{"--literal-pathspecs", "-c", "core.quotePath=false"};
    full.insert(full.end(), args.begin(), args.end());
    return git_spawn_options(dir.native(), std::move(full));
}

// The repository settings under which git would start a command the repository names: its
// hooks (a worktree add runs post-checkout, a branch removal reference-transaction), the
// file-system monitor (asked on every index refresh: status, rebase, merge), and the program
// that checks each signed commit `git log` shows.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kRepositoryCommandsOff{{
    {"core.hooksPath", "/dev/null"},
    {"core.fsmonitor", "false"},
    {"log.showSignature", "false"},
}};

// Sets `name` to `value` in `vars`, in place of any value it had.
void set_var(util::EnvList& vars, const std::string& name, std::string value) {
    std::erase_if(vars, [&](const util::EnvPair& p) { return p.first == name; });
    vars.emplace_back(name, std::move(value));
}

}  // namespace

util::EnvList git_environment() {
    util::EnvList vars = spawn::scrub_agent_env(util::process_environment());
    set_var(vars, "GIT_TERMINAL_PROMPT", "0");
    // git takes GIT_CONFIG_COUNT entries as if given on its command line, over the
    // repository's own configuration. Entries the daemon's environment counts stay, before
    // these; a count git would refuse ("bogus count") is replaced, so that git still runs, and
    // with these settings.
    std::size_t at = 0;
    for (const auto& [name, value] : vars) {
        if (name == "GIT_CONFIG_COUNT")
            at = util::parse_plus_decimal<std::size_t>(value).value_or(0);
    }
    for (const auto& [key, value] : kRepositoryCommandsOff) {
        set_var(vars, fmt::format("GIT_CONFIG_KEY_{}", at), std::string(key));
        set_var(vars, fmt::format("GIT_CONFIG_VALUE_{}", at), std::string(value));
        ++at;
    }
    set_var(vars, "GIT_CONFIG_COUNT", std::to_string(at));
    return vars;
}

util::SpawnOptions git_spawn_options(std::string dir, std::vector<std::string> args) {
    return util::SpawnOptions{
        .program = "git",
        .args = std::move(args),
        .env = git_environment(),
        .cwd = std::move(dir),
        .in = util::Stdio::null,
        .out = util::Stdio::pipe,
        .err = util::Stdio::pipe,
    };
}

std::expected<std::string, std::string> verify_git(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& args) {
    auto ran = util::run(verification_git(dir, args));
    if (!ran) {
        return std::unexpected(fmt::format("git {}: {}", util::debug_text(args),
                                           util::os_error_text(ran.error().code)));
    }
    if (!ran->status.success()) {
        return std::unexpected(fmt::format("git {} exit {}: {}", util::debug_text(args),
                                           util::debug_text(ran->status.exit_code()),
                                           util::trim(util::from_utf8_lossy(ran->err))));
    }
    return util::from_utf8_lossy(ran->out);
}

std::optional<std::string> lockless_status(const std::filesystem::path& dir,
                                           std::vector<std::string> args, std::stop_token stop) {
    args.insert(args.begin(), {"--no-optional-locks", "status"});
    util::SpawnOptions options = git_spawn_options(dir.string(), std::move(args));
    options.err = util::Stdio::null;
    auto run = util::run(options, {.stop = std::move(stop)});
    if (!run || run->end != util::RunOutput::End::exited || !run->status.success()) {
        return std::nullopt;
    }
    return std::move(run->out);
}

bool status_finds_tracked_clean(const std::filesystem::path& dir, std::stop_token stop) {
    const auto out = lockless_status(dir, {"--porcelain", "--untracked-files=no"}, std::move(stop));
    return out && out->empty();
}

ResetToHeadOnExit::~ResetToHeadOnExit() {
    if (found_clean_ != nullptr && status_finds_tracked_clean(dir_)) {
        *found_clean_ = true;
        return;
    }
    git_reset_hard(dir_);
}

void git_reset_hard(const std::filesystem::path& dir) {
    // Git's lines have no place in the one-line log: both outputs go to the null device.
    util::SpawnOptions options = verification_git(dir, git_args::reset_hard());
    options.out = util::Stdio::null;
    options.err = util::Stdio::null;
    (void)util::run(options);
}

}  // namespace kivo_core::verify
