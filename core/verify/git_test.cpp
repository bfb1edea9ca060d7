#include "core/verify/git.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "core/util/text.h"
#include "core/verify/run_git.h"
#include "tests/support/git_repos.h"
#include "tests/support/scoped_env.h"

namespace kivo_core::verify {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ok(const std::expected<std::string, std::string>& r) {
    EXPECT_TRUE(r) << r.error();
    return r.value_or("<failed>");
}

TEST(VerifyGit, OutputIsUntrimmedAndFailuresNameOnlyTheCommandsOwnArguments) {
    kivo_test::GitRepos repos;
    const std::string plain = repos.dir() / "plain";
    std::filesystem::create_directories(plain);

    EXPECT_EQ(verify_git(repos.repo(), {"-c", "alias.t=!printf '  x \\377\\n'", "t"}), "  x \uFFFD\n");
    EXPECT_EQ(verify_git(repos.repo(), {"rev-parse", "HEAD"}),
              repos.git(repos.repo(), {"rev-parse", "HEAD"}) + "\n");
    EXPECT_EQ(verify_git(plain, git_args::rev_parse_head()),
              std::unexpected(std::string(
                  R"(git ["rev-parse", "HEAD"] exit Some(128): fatal: not a git repository )"
                  "(or any of the parent directories): .git")));
    EXPECT_EQ(verify_git(repos.repo(), {"-c", "alias.t=!echo out; printf '\\t bad \\n\\n' >&2; exit 3", "t"}),
              std::unexpected(std::string(
                  R"(git ["-c", "alias.t=!echo out; printf '\\t bad \\n\\n' >&2; exit 3", "t"] exit Some(3): bad)")));
    EXPECT_EQ(verify_git(repos.dir() / "gone", git_args::status_porcelain()),
              std::unexpected(std::string(
                  R"(git ["status", "--porcelain", "--untracked-files=normal"]: No such file or directory (os error 2))")));
}

// The commands verification relies on, run against a branch in a linked worktree.
TEST(VerifyGit, TheVerificationCommandsDoWhatVerificationReliesOn) {
    kivo_test::GitRepos repos;
    repos.write(repos.repo(), "src/lib.rs", "base\n");
    const std::string base = repos.commit(repos.repo(), "lib");
    const std::string wt = repos.add_worktree("ENG-1", "kivo/ENG-1");
    repos.write(wt, "src/lib.rs", "changed\n");
    repos.write(wt, "src/new.rs", "new\n");
    repos.write(wt, "src/ünï.rs", "new\n");
    repos.commit(wt, "work");

    // Without a remote the first reference fails and the local main gives the base.
    EXPECT_FALSE(verify_git(wt, git_args::merge_base("origin/main")));
    EXPECT_EQ(ok(verify_git(wt, git_args::merge_base("main"))), base + "\n");
    repos.add_origin();
    EXPECT_EQ(ok(verify_git(wt, git_args::merge_base("origin/main"))), base + "\n");

    // Non-ASCII names come unquoted, so they can be handed back to git as they are.
    EXPECT_EQ(ok(verify_git(wt, git_args::diff_names(base))), "src/lib.rs\nsrc/new.rs\nsrc/ünï.rs\n");
    EXPECT_TRUE(verify_git(wt, git_args::cat_file_exists(base, "src/lib.rs")));
    EXPECT_FALSE(verify_git(wt, git_args::cat_file_exists(base, "src/ünï.rs")));

    EXPECT_EQ(ok(verify_git(wt, git_args::status_porcelain())), "");
    EXPECT_EQ(ok(verify_git(wt, git_args::rev_parse_head())), repos.git(wt, {"rev-parse", "HEAD"}) + "\n");
    EXPECT_EQ(ok(verify_git(wt, git_args::rev_parse_head_tree())),
              repos.git(wt, {"rev-parse", "HEAD^{tree}"}) + "\n");
    EXPECT_EQ(util::trim(ok(verify_git(wt, git_args::rev_parse_common_dir()))),
              std::filesystem::canonical(repos.repo() + "/.git").string());

    // A hook that would run with the daemon's environment never runs.
    const std::string marker = repos.dir() / "hook-ran";
    repos.write(repos.repo(), ".git/hooks/post-checkout", "#!/bin/sh\ntouch '" + marker + "'\n");
    std::filesystem::permissions(repos.repo() + "/.git/hooks/post-checkout",
                                 std::filesystem::perms::owner_all);
    EXPECT_TRUE(verify_git(wt, git_args::checkout_paths(base, {"src/lib.rs"})));
    EXPECT_TRUE(verify_git(wt, git_args::remove_paths({"src/new.rs", "src/ünï.rs", "src/never.rs"})));
    EXPECT_EQ(read_file(wt + "/src/lib.rs"), "base\n");
    EXPECT_FALSE(std::filesystem::exists(wt + "/src/new.rs"));
    EXPECT_FALSE(std::filesystem::exists(wt + "/src/ünï.rs"));
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The same checkout through plain git does run it: the hook itself works.
    EXPECT_EQ(std::system(("cd '" + wt + "' && git checkout HEAD -- src/lib.rs").c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(marker));

    git_reset_hard(wt);
    EXPECT_EQ(read_file(wt + "/src/lib.rs"), "changed\n");
    EXPECT_EQ(read_file(wt + "/src/new.rs"), "new\n");
    EXPECT_EQ(read_file(wt + "/src/ünï.rs"), "new\n");
    EXPECT_EQ(ok(verify_git(wt, git_args::status_porcelain())), "");
}

TEST(VerifyGit, AResetThatCannotRunChangesNothingAndReportsNothing) {
    kivo_test::GitRepos repos;
    git_reset_hard(repos.dir() / "gone");  // cannot even start: no directory to run in
    // Inside the repository git refuses: another git holds the index. The reset must leave the
    // edit as it is rather than get past the lock some other way.
    repos.write(repos.repo(), "README.md", "edited\n");
    const std::string lock = repos.repo() + "/.git/index.lock";
    repos.write(repos.repo(), ".git/index.lock", "");
    git_reset_hard(repos.repo());
    EXPECT_EQ(read_file(repos.repo() + "/README.md"), "edited\n");
    EXPECT_TRUE(std::filesystem::exists(lock));
    // The same reset with the lock gone does put the file back: the refusal above was git's.
    std::filesystem::remove(lock);
    git_reset_hard(repos.repo());
    EXPECT_NE(read_file(repos.repo() + "/README.md"), "edited\n");
}

// What an agent can plant in a repository's git directory for git to start by itself: the
// hooks, the file-system monitor, the signature check `git log` makes of signed commits, and
// a filter driver for *.txt. Each run appends "<what> key=<yes|no>" to the log: whether the
// tracker key was in its environment.
class PlantedRepository {
  public:
    explicit PlantedRepository(kivo_test::GitRepos& repos) : repos_(repos) {
        const std::string record = repos.dir() / "planted.sh";
        kivo_test::write_file(record,
                              fmt::format(R"(#!/bin/sh
key=no; [ -n "${{KIVO_LINEAR_API_KEY+set}}" ] && key=yes
echo "$1 key=$key" >> '{}'
case $1 in
  filter) exec cat;;
  fsmonitor) exit 1;;
  gpg)
    cat >/dev/null
    case " $* " in
      *" -bsau "*) printf '\n[GNUPG:] SIG_CREATED D\n' >&2
                   printf -- '-----BEGIN PGP SIGNATURE-----\nx\n-----END PGP SIGNATURE-----\n';;
    esac;;
  hook-reference-transaction) exec cat >/dev/null;;
esac
exit 0
)",
                                          log_),
                              0755);
        const std::string repo = repos.repo();
        repos.write(repo, ".gitattributes", "*.txt filter=planted\n");
        repos.write(repo, "a.txt", "a\n");
        repos.commit(repo, "text");
        for (const char* what : {"fsmonitor", "gpg"}) {
            kivo_test::write_file(repos.dir() / what,
                                  fmt::format("#!/bin/sh\nexec '{}' {} \"$@\"\n", record, what),
                                  0755);
        }
        for (const char* hook : {"post-checkout", "post-index-change", "reference-transaction",
                                 "post-commit", "pre-commit"}) {
            kivo_test::write_file(repo + "/.git/hooks/" + hook,
                                  fmt::format("#!/bin/sh\nexec '{}' hook-{}\n", record, hook),
                                  0755);
        }
        const std::vector<std::pair<std::string, std::string>> config = {
            {"core.fsmonitor", repos.dir() / "fsmonitor"},
            {"gpg.program", repos.dir() / "gpg"},
            {"log.showSignature", "true"},
            {"filter.planted.clean", "'" + record + "' filter"},
            {"filter.planted.smudge", "'" + record + "' filter"},
        };
        for (const auto& [name, value] : config) repos.git(repo, {"config", name, value});
        // A signed commit on top, whose signature `git log` checks.
        EXPECT_EQ(plain("git commit -q -S --allow-empty -m signed"), 0);
    }

    // Runs `command` through the shell in the repository, as a person would: the exit status.
    int plain(const std::string& command) const {
        return std::system(
            ("cd '" + repos_.repo() + "' && { " + command + "; } >/dev/null 2>&1").c_str());
    }

    // The log's lines so far; the log is emptied.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        std::istringstream in(read_file(log_));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        std::filesystem::remove(log_);
        return out;
    }

  private:
    kivo_test::GitRepos& repos_;
    std::string log_ = repos_.dir() / "planted.log";
};

// Every road the daemon's git takes in a repository that an agent wrote: none starts a hook,
// the monitor or the signature check, and the filter runs without the tracker key.
TEST(DaemonGit, StartsNothingPlantedButFiltersAndThoseWithoutTheTrackerKey) {
    kivo_test::GitRepos repos;
    kivo_test::ScopedEnv env;
    env.set("KIVO_LINEAR_API_KEY", "lin_api_daemon");
    PlantedRepository planted(repos);
    const std::string repo = repos.repo();
    // The plants work: plain git starts each of them.
    planted.take();
    EXPECT_EQ(planted.plain("git status && git log -n1 && git checkout -q -b probe && "
                            "git checkout -q main && git branch -q -D probe && "
                            "touch a.txt && git add a.txt"),
              0);
    std::set<std::string> plain_ran;
    for (const std::string& line : planted.take()) plain_ran.insert(line);
    for (const char* ran : {"fsmonitor key=yes", "gpg key=yes", "hook-post-checkout key=yes",
                            "hook-reference-transaction key=yes", "filter key=yes"}) {
        EXPECT_TRUE(plain_ran.contains(ran)) << ran;
    }

    const std::string wt = repos.dir() / "wt";
    const std::string head = repos.git(repo, {"rev-parse", "HEAD"});
    EXPECT_EQ(scheduler::run_git(repo, {"log", "-n1", "--format=%H"}), head);
    EXPECT_TRUE(scheduler::run_git(repo, {"status", "--porcelain"}));
    EXPECT_TRUE(
        scheduler::run_git(repo, {"worktree", "add", "-q", "-b", "kivo/ENG-1", wt, "HEAD"}));
    EXPECT_TRUE(scheduler::run_git(repo, {"branch", "side"}));
    EXPECT_TRUE(scheduler::run_git(repo, {"branch", "-d", "side"}));
    repos.write(wt, "a.txt", "changed\n");
    EXPECT_TRUE(verify_git(wt, git_args::checkout_paths("HEAD", {"a.txt"})));
    EXPECT_TRUE(lockless_status(wt, {"--porcelain"}));
    repos.write(wt, "a.txt", "changed again\n");
    git_reset_hard(wt);
    EXPECT_EQ(read_file(wt + "/a.txt"), "a\n");

    bool filtered = false;
    std::vector<std::string> other;
    for (std::string& line : planted.take()) {
        if (line == "filter key=no") {
            filtered = true;
        } else {
            other.push_back(std::move(line));
        }
    }
    EXPECT_TRUE(filtered);
    EXPECT_EQ(other, std::vector<std::string>{});
}

// The repository settings that would start a planted command stay switched off whatever
// git configuration the daemon's own environment carries, and that configuration still holds.
TEST(DaemonGit, SwitchesOffRepositoryCommandsBesideTheConfigurationOfItsEnvironment) {
    kivo_test::GitRepos repos;
    struct Case {
        std::optional<std::string> count;
        bool kept;  // whether the environment's own entry still holds
    };
    const Case cases[] = {{std::nullopt, false}, {"1", true}, {"bogus", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count.value_or("(unset)"));
        kivo_test::ScopedEnv env;
        env.set("GIT_CONFIG_COUNT", c.count)
            .set("GIT_CONFIG_KEY_0", "user.planted")
            .set("GIT_CONFIG_VALUE_0", "kept")
            .set("GIT_CONFIG_KEY_1", "core.hooksPath")
            .set("GIT_CONFIG_VALUE_1", "elsewhere");
        auto get = [&](const std::string& name) {
            return scheduler::run_git(repos.repo(), {"config", "--get", name}).value_or("");
        };
        EXPECT_EQ(get("core.hooksPath"), "/dev/null");
        EXPECT_EQ(get("core.fsmonitor"), "false");
        EXPECT_EQ(get("log.showSignature"), "false");
        EXPECT_EQ(get("user.planted"), c.kept ? "kept" : "");
    }
}

}  // namespace
}  // namespace kivo_core::verify
