/*
 * Exercises environment building and program lookup with real child processes and files: small
 * shell scripts in a temporary directory play the login shell, and stub scripts with chosen modes
 * play the agent programs. The merge, parse and scrub cases work on plain pair lists and compare
 * whole results, order included. Cases that reach login_shell_env depend on process-wide state:
 * SHELL has to be set before the first call, because the answer is then fixed for the rest of the
 * process. Warnings are checked through captured log lines.
 */
#include "core/agent_env/spawn.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::spawn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// Repeats the message in spawn.cpp, and the two have to change together.
constexpr const char* kProbeWarn = "login-shell env probe не отработал — спавн только с process env";

// A file that does not exist reads as an empty string, which SlowShellIsKilledAtTheLimit relies
// on.
std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// login_shell_env is computed once per process (ctest runs each case in its own process);
// this is the first case of the program that reaches it.
TEST(LoginShellEnv, ProbesOnceEvenForConcurrentFirstCallers) {
    kivo_test::TempDir tmp;
    std::string count = tmp / "count";
    // Each run of this script appends one line to the count file, so the file records how often
    // the probe really ran. The "\\000" reaches printf as an octal escape and comes out as the NUL
    // separator.
    kivo_test::write_file(tmp / "shell",
                          "#!/bin/sh\necho run >> '" + count + "'\nprintf 'ONCE=1\\000'\n", 0755);
    kivo_test::ScopedEnv shell;
    shell.set("SHELL", tmp / "shell");
    std::vector<const AgentEnv*> seen(8);
    {
        // The jthread destructors join at the end of this block, so the slots are filled before
        // they are compared. Each thread writes its own slot, which needs no lock.
        std::vector<std::jthread> callers;
        for (auto& slot : seen) callers.emplace_back([&slot] { slot = &login_shell_env(); });
    }
    for (const AgentEnv* env : seen) {
        ASSERT_EQ(env, seen[0]);
    }
    EXPECT_THAT(*seen[0], ElementsAre(util::EnvPair{"ONCE", "1"}));
    login_shell_env();
    // One line after nine calls: eight from the threads and one made later.
    EXPECT_EQ(read_text(count), "run\n");
}

TEST(LoginShellEnv, ShellIsShellVariableOrZsh) {
    {
        kivo_test::ScopedEnv shell;
    shell.set("SHELL", std::nullopt);
        EXPECT_EQ(login_shell_path(), "/bin/zsh");
    }
    kivo_test::ScopedEnv shell;
    shell.set("SHELL", "/usr/local/bin/fish");
    EXPECT_EQ(login_shell_path(), "/usr/local/bin/fish");
}

TEST(ParseEnvPairs, AcceptsOnlyPlainNames) {
    struct Case {
        std::string piece;
        std::optional<util::EnvPair> pair;
    };
    // The accepted rows show that the first "=" separates, that a value may hold bytes that are
    // not UTF-8 and that a name may begin with a digit. The refused ones include an exported shell
    // function, whose name holds "%%", and a letter outside ASCII.
    const Case cases[] = {
        {"A=1", util::EnvPair{"A", "1"}},
        {"B=", util::EnvPair{"B", ""}},
        {"Z=a=b", util::EnvPair{"Z", "a=b"}},
        {"_x9=\xff\xfe", util::EnvPair{"_x9", "\xff\xfe"}},
        {"9LIVES=y", util::EnvPair{"9LIVES", "y"}},
        {"=x", std::nullopt},
        {"BASH_FUNC_f%%=() {  echo hi\n}", std::nullopt},
        {"no equals sign", std::nullopt},
        {"", std::nullopt},
        {"A B=1", std::nullopt},
        {"\xc3\xa9=1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_env_pairs(c.piece), c.pair) << c.piece;
}

class ProbeTest : public ::testing::Test {
protected:
    // Writes to one fixed path, so a second call replaces the first script; run a probe before
    // asking for the next.
    std::string shell(const std::string& body, unsigned mode = 0755) {
        std::string path = tmp_ / "shell";
        kivo_test::write_file(path, "#!/bin/sh\n" + body, mode);
        return path;
    }
    kivo_test::TempDir tmp_;
    kivo_test::LogCapture log_;
};

TEST_F(ProbeTest, ReadsNulSeparatedPairsFromTheLoginShell) {
    std::string args = tmp_ / "args";
    // Of the five pieces printed, "=x" and the exported function are refused, which leaves A, B
    // and Z. The "%%%%" comes out of printf as "%%".
    std::string sh = shell("printf '%s\\n' \"$@\" > '" + args +
                           "'\nprintf 'A=1\\000B=\\000=x\\000BASH_FUNC_f%%%%=() { :; }\\000Z=a=b\\000'\n");
    EXPECT_THAT(probe_login_shell(sh), ElementsAre(util::EnvPair{"A", "1"}, util::EnvPair{"B", ""},
                                                   util::EnvPair{"Z", "a=b"}));
    EXPECT_EQ(read_text(args), "-lc\n/usr/bin/env -0\n");
    EXPECT_THAT(log_.lines_with("WARN"), IsEmpty());
}

TEST_F(ProbeTest, ShellSeesTheDaemonEnvironmentAsBytes) {
    kivo_test::ScopedEnv odd;
    // Contains 0xff, which is not valid UTF-8, and a control byte, so a text conversion on the way
    // in or out would change the value.
    odd.set("KIVO_PROBE_ODD", "\xff\x01 x");
    // The fake shell runs the command it is given, as a real one would.
    AgentEnv env = probe_login_shell(shell("exec /bin/sh -c \"$2\"\n"));
    EXPECT_NE(std::find(env.begin(), env.end(), util::EnvPair{"KIVO_PROBE_ODD", "\xff\x01 x"}),
              env.end());
}

TEST_F(ProbeTest, EmptyOrJunkOutputIsNoFailure) {
    EXPECT_THAT(probe_login_shell(shell("exit 0\n")), IsEmpty());
    EXPECT_THAT(probe_login_shell(shell("echo 'welcome to your shell'; printf '\\377\\376'\n")),
                IsEmpty());
    EXPECT_THAT(log_.lines_with("WARN"), IsEmpty());
}

TEST_F(ProbeTest, FailuresWarnOnceWithTheShellAndYieldNothing) {
    struct Case {
        std::string name;
        std::string path;
    };
    std::string failing = tmp_ / "failing";
    // This script and the next print a valid pair before they fail, so an empty result proves that
    // partial output is discarded.
    kivo_test::write_file(failing, "#!/bin/sh\nprintf 'A=1\\000'\nexit 3\n", 0755);
    std::string killed = tmp_ / "killed";
    kivo_test::write_file(killed, "#!/bin/sh\nprintf 'A=1\\000'\nkill -KILL $$\n", 0755);
    std::string plain = tmp_ / "plain";
    kivo_test::write_file(plain, "#!/bin/sh\nexit 0\n", 0644);
    const Case cases[] = {
        {"non-zero exit", failing},
        {"signal", killed},
        {"not executable", plain},
        {"missing", tmp_ / "missing"},
        {"directory", tmp_.path()},
    };
    for (const Case& c : cases) {
        kivo_test::LogCapture log;
        EXPECT_THAT(probe_login_shell(c.path), IsEmpty()) << c.name;
        auto warns = log.lines_with("WARN");
        ASSERT_THAT(warns, SizeIs(1)) << c.name;
        EXPECT_NE(warns[0].find(std::string("kivo_core::spawn: ") + kProbeWarn + " shell=" + c.path),
                  std::string::npos)
            << warns[0];
    }
}

TEST_F(ProbeTest, SlowShellIsKilledAtTheLimit) {
    std::string pid_file = tmp_ / "pid";
    // The limit is shortened here; the real one is 1.5 s.
    std::string sh = shell("echo $$ > '" + pid_file + "'\nprintf 'A=1\\000'\nsleep 5\n");
    // The script prints a pair before it sleeps, yet the output of a shell that overruns is not
    // used.
    EXPECT_THAT(probe_login_shell(sh, 200ms), IsEmpty());
    EXPECT_THAT(log_.lines_with(kProbeWarn), SizeIs(1));
    // On a loaded machine the shell may not even have written its pid before the kill.
    if (std::string pid = read_text(pid_file); !pid.empty()) {
        // Signal 0 only tests whether the process exists. A killed but unreaped child still
        // exists, so a failing kill here proves both steps.
        EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the probe shell must be killed and reaped";
    }
}

TEST(MergeAgentEnv, PathIsMergedLoginFirstWithoutDuplicates) {
    // PATH sits between two others to show that it is rewritten in place. The daemon's "/usr/bin"
    // matches the login "/usr/bin/", whose spelling stays.
    AgentEnv daemon = {{"HOME", "/h"}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C"}};
    AgentEnv login = {{"PATH", "/opt/homebrew/bin:/usr/bin/:/bin"}};
    EXPECT_THAT(merge_agent_env(daemon, login),
                ElementsAre(util::EnvPair{"HOME", "/h"},
                            util::EnvPair{"PATH", "/opt/homebrew/bin:/usr/bin/:/bin"},
                            util::EnvPair{"LANG", "C"}));

    // The daemon's "/usr//bin" and "/usr/./local/bin" are already covered by login entries, so
    // "/sbin" alone is added; the empty entries vanish.
    daemon = {{"PATH", "/usr//bin::/usr/./local/bin:/sbin"}};
    login = {{"PATH", "/usr/bin:/usr/local/bin/::/usr/bin"}};
    EXPECT_THAT(merge_agent_env(daemon, login),
                ElementsAre(util::EnvPair{"PATH", "/usr/bin:/usr/local/bin/:/sbin"}));
}

TEST(MergeAgentEnv, MissingPathIsTakenFromTheLoginShellUnchanged) {
    AgentEnv daemon = {{"HOME", "/h"}};
    // With no daemon PATH the value is copied without merge_paths, so the repeated "/a" and the
    // empty entry survive.
    AgentEnv login = {{"PATH", "/a:/a::/b"}};
    EXPECT_THAT(merge_agent_env(daemon, login),
                ElementsAre(util::EnvPair{"HOME", "/h"}, util::EnvPair{"PATH", "/a:/a::/b"}));
    // Nothing from the login shell: the daemon's PATH is kept as it is, duplicates included.
    daemon = {{"PATH", "/a:/a"}};
    EXPECT_THAT(merge_agent_env(daemon, {}), ElementsAre(util::EnvPair{"PATH", "/a:/a"}));
}

TEST(MergeAgentEnv, ProxyVariablesFillOnlyWhatTheDaemonLacks) {
    AgentEnv daemon = {{"HTTPS_PROXY", "http://daemon:1"}, {"TERM", "xterm"}};
    AgentEnv login = {
        {"no_proxy", "localhost"},          {"HTTPS_PROXY", "http://login:2"},
        {"NO_PROXY", ""},                   {"https_proxy", "http://login:3"},
        {"EDITOR", "vim"},                  {"ALL_PROXY", "socks5://x:4"},
        {"HTTP_PROXY", "http://login:5"},   {"https_proxy", "http://second:6"},
    };
    // The expected order follows the merge list, not the login shell's. NO_PROXY is skipped for
    // being empty, EDITOR for not being a merged name, and of the two https_proxy pairs the first
    // counts.
    EXPECT_THAT(merge_agent_env(daemon, login),
                ElementsAre(util::EnvPair{"HTTPS_PROXY", "http://daemon:1"},
                            util::EnvPair{"TERM", "xterm"},
                            util::EnvPair{"HTTP_PROXY", "http://login:5"},
                            util::EnvPair{"ALL_PROXY", "socks5://x:4"},
                            util::EnvPair{"https_proxy", "http://login:3"},
                            util::EnvPair{"no_proxy", "localhost"}));
}

TEST(ScrubAgentEnv, RemovesCredentialsRoutingAndSessionMarkers) {
    // The kept pairs include near misses: lower case, a missing underscore, a tracker key under
    // another name, and a name that is not valid UTF-8.
    AgentEnv env = {
        {"AWS_REGION", "x"},           {"ANTHROPIC_API_KEY", "x"},     {"OPENAI_API_KEY", "x"},
        {"GOOGLE_VERTEX_BASE_URL", "x"}, {"CLAUDE_CODE_SESSION_ID", "x"}, {"CLOUD_ML_REGION", "x"},
        {"CLAUDE_BG_RV_AUTH", "x"},    {"KIVO_SKIP_KEYCHAIN", "1"},    {"CLAUDE_CODE_USE_VERTEX", "1"},
        {"CLAUDE_CODE_USE_BEDROCK", "1"}, {"CLAUDE_CODE_CHILD_SESSION", "1"},
        {"KIVO_LINEAR_API_KEY", "lin_api_x"}, {"LINEAR_API_KEY", "keep"},
        {"anthropic_api_key", "keep"}, {"AWS", "keep"},                {"VERTEX_REGION", "keep"},
        {"CLAUDE_CODE_ENTRYPOINT", "keep"}, {"ANTHROPIC_\xff", "keep"}, {"PATH", "keep"},
    };
    EXPECT_THAT(scrub_agent_env(env),
                ElementsAre(util::EnvPair{"LINEAR_API_KEY", "keep"},
                            util::EnvPair{"anthropic_api_key", "keep"},
                            util::EnvPair{"AWS", "keep"},
                            util::EnvPair{"VERTEX_REGION", "keep"},
                            util::EnvPair{"CLAUDE_CODE_ENTRYPOINT", "keep"},
                            util::EnvPair{"ANTHROPIC_\xff", "keep"}, util::EnvPair{"PATH", "keep"}));
}

class BinaryTest : public ::testing::Test {
protected:
    std::string file(const std::string& rel, unsigned mode) {
        std::string path = tmp_ / rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        kivo_test::write_file(path, "#!/bin/sh\n", mode);
        return path;
    }
    kivo_test::TempDir tmp_;
    kivo_test::LogCapture log_;
};

TEST_F(BinaryTest, ExecutableMeansRegularFileWithAnExecuteBit) {
    EXPECT_FALSE(is_executable_file(file("a", 0644)));
    EXPECT_TRUE(is_executable_file(file("b", 0744)));
    // Mode 0601 gives execute permission to others alone, which is enough.
    EXPECT_TRUE(is_executable_file(file("c", 0601)));
    EXPECT_FALSE(is_executable_file(tmp_.path()));
    EXPECT_FALSE(is_executable_file(tmp_ / "missing"));
    std::filesystem::create_symlink(tmp_ / "b", tmp_ / "link");
    EXPECT_TRUE(is_executable_file(tmp_ / "link"));
}

TEST_F(BinaryTest, OverrideWinsWhenExecutableAndIsReturnedAsGiven) {
    file("real/claude", 0755);
    std::filesystem::create_symlink(tmp_ / "real/claude", tmp_ / "link");
    // A second candidate on PATH, so that the result shows the override's precedence.
    file("path/claude", 0755);
    EXPECT_EQ(find_agent_binary("claude", "KIVO_CLAUDE_BIN", tmp_ / "link", tmp_ / "path", std::nullopt),
              tmp_ / "link");
    EXPECT_THAT(log_.lines_with("WARN"), IsEmpty());
}

TEST_F(BinaryTest, NonExecutableOverrideIsReportedAndTheSearchGoesOn) {
    std::string found = file("path/claude", 0755);
    // An empty override counts as set and gets the same warning as a directory or a missing file.
    for (std::string bad : {tmp_.path(), std::string(""), tmp_ / "missing"}) {
        kivo_test::LogCapture log;
        EXPECT_EQ(find_agent_binary("claude", "KIVO_CLAUDE_BIN", bad, tmp_ / "path", std::nullopt), found);
        auto warns = log.lines_with("WARN");
        ASSERT_THAT(warns, SizeIs(1));
        EXPECT_NE(warns[0].find("kivo_core::spawn: KIVO_CLAUDE_BIN не исполняемый — ищу дальше bin="),
                  std::string::npos)
            << warns[0];
    }
}

TEST_F(BinaryTest, SearchesPathInOrderThenKnownDirectories) {
    file("p1/codex", 0644);  // not executable: skipped
    std::string p2 = file("p2/codex", 0744);
    file("p3/codex", 0755);
    // The search passes a missing directory and the non-executable p1 file, then stops at p2
    // before reaching p3. The slash after p2 must not be doubled, or the result would differ from
    // the expected path.
    std::string path = tmp_ / "missing" + ":" + tmp_ / "p1" + ":" + tmp_ / "p2/" + ":" + tmp_ / "p3";
    EXPECT_EQ(find_agent_binary("codex", "KIVO_CODEX_BIN", std::nullopt, path, tmp_ / "home"), p2);

    std::string home = tmp_ / "home";
    std::string claude_local = file("home/.claude/local/codex", 0755);
    EXPECT_EQ(find_agent_binary("codex", "KIVO_CODEX_BIN", std::nullopt, tmp_ / "p1", home), claude_local);
    // Created after the previous check, so that the same home now holds both programs and
    // ".local/bin" has to win over ".claude/local".
    std::string local_bin = file("home/.local/bin/codex", 0755);
    EXPECT_EQ(find_agent_binary("codex", "KIVO_CODEX_BIN", std::nullopt, std::nullopt, home), local_bin);
    // Without a home only the two system directories are left, and neither holds it here.
    EXPECT_EQ(find_agent_binary("kivo-no-such-agent", "KIVO_CODEX_BIN", std::nullopt, std::nullopt,
                                std::nullopt),
              std::nullopt);
}

TEST_F(BinaryTest, ClaudeAtStartAndBothResolversUseTheDaemonEnvironment) {
    // A login shell that contributes nothing keeps the result independent of this machine.
    kivo_test::ScopedEnv shell;
    // Prints nothing and exits with 0, so the login environment is empty. It has to be in place
    // before the first lookup, which runs the probe and keeps its answer.
    shell.set("SHELL", file("shell", 0755));
    kivo_test::ScopedEnv home;
    home.set("HOME", tmp_ / "home");
    kivo_test::ScopedEnv path;
    path.set("PATH", tmp_ / "bin");
    kivo_test::ScopedEnv claude_override;
    claude_override.set("KIVO_CLAUDE_BIN", std::nullopt);
    kivo_test::ScopedEnv codex_override;
    codex_override.set("KIVO_CODEX_BIN", std::nullopt);

    auto missing = claude_bin_at_start();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(),
              "transport: claude binary not found (PATH + known dirs; set KIVO_CLAUDE_BIN)");

    // Created after the failed lookup: the next call finds it, since the file search is not
    // cached.
    std::string claude = file("bin/claude", 0755);
    std::string codex = file("home/.local/bin/codex", 0755);
    EXPECT_EQ(claude_bin_at_start(), claude);
    EXPECT_EQ(resolve_claude_bin(), claude);
    EXPECT_EQ(resolve_codex_bin(), codex);
    EXPECT_EQ(agent_path_var(), tmp_ / "bin");
}

}  // namespace
}  // namespace kivo_core::spawn
