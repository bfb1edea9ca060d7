// The executable's usage texts and version, asked of the program and of each of its commands.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/dto/version.h"
#include "tests/support/daemon_process.h"

namespace {

using kivo_test::Daemon;

// Compared with the end of each help text, so nothing may be printed after it.
constexpr std::string_view kReadmePointer =
    "\nEnvironment variables and their defaults: the Configuration table in README.md.\n";

// One row of the table that drives the help checks. Usage and flags are compared as text, so a
// change of wording in the program needs the same change here.
struct Command {
    // Empty for the program itself, whose help is asked for without a command.
    std::vector<std::string> words;
    std::string usage;               // the first line of its help
    std::vector<std::string> flags;  // as its flag lines begin
};

// Built on the first call and kept until the program ends, so the reference stays valid. A command
// added here is checked both for its own help and for its line in the program's.
const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {{}, "usage: kivo-daemon [--addr ADDR] [--data-dir DIR]", {"--addr ADDR", "--data-dir DIR", "--version"}},
        {{"goal-status"},
         "usage: kivo-daemon goal-status [--json] [--feed] [--addr URL] [--data-dir DIR]",
         {"--json", "--feed", "--addr URL", "--data-dir DIR"}},
        {{"session-log"},
         "usage: kivo-daemon session-log <claude_session_id> [--json] [--data-dir DIR]",
         {"--json", "--data-dir DIR"}},
        {{"hooks", "feed"}, "usage: kivo-daemon hooks feed [--socket PATH] [PAYLOAD]", {"--socket PATH"}},
        {{"regression-digest"},
         "usage: kivo-daemon regression-digest --scenario FILE [--receipt FILE]",
         {"--scenario FILE", "--receipt FILE"}},
        {{"regression-export"},
         "usage: kivo-daemon regression-export --data-dir DIR --run RUN_ID --scenario FILE "
         "--reports DIR --batch ID --git-revision REV [--mode standard|deep]",
         {"--data-dir DIR", "--run RUN_ID", "--scenario FILE", "--reports DIR", "--batch ID",
          "--git-revision REV", "--mode standard|deep"}},
        {{"regression-consolidate"},
         "usage: kivo-daemon regression-consolidate --repo DIR --date YYYY-MM-DD --reports DIR "
         "--batch ID [--scenarios DIR] [--narrative-file PATH]",
         {"--repo DIR", "--date YYYY-MM-DD", "--reports DIR", "--batch ID", "--scenarios DIR",
          "--narrative-file PATH"}},
    };
    return table;
}

// Takes the words by value, so the table's row stays as it is: {"hooks", "feed"} with {"-h"} gives
// {"hooks", "feed", "-h"}.
std::vector<std::string> with(std::vector<std::string> words, const std::vector<std::string>& more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

TEST(CommandLineHelp, EachCommandAnswersEveryHelpWordWithItsUsageAndExitsZero) {
    Daemon d;
    for (const Command& c : commands()) {
        for (const char* word : {"--help", "-h", "help"}) {
            const auto args = with(c.words, {word});
            SCOPED_TRACE(testing::PrintToString(args));
            auto r = d.run(args);
            EXPECT_EQ(r.status.code, 0);
            EXPECT_EQ(r.err, "");
            // The added newline makes the whole first line count: a usage line that goes on after
            // the expected text fails.
            EXPECT_TRUE(r.out.starts_with(c.usage + "\n")) << r.out;
            for (const auto& flag : c.flags) {
                // The newline and two spaces before the flag and the space after it pin it to the
                // start of a flag line, so "--json" mentioned in a sentence or in the usage line
                // is not enough.
                EXPECT_NE(r.out.find("\n  " + flag + " "), std::string::npos) << flag << "\n" << r.out;
            }
            EXPECT_TRUE(r.out.ends_with(kReadmePointer)) << r.out;
        }
    }
    // The program's own help lists every command with its flags.
    const std::string top = d.run({"--help"}).out;
    for (const Command& c : commands()) {
        if (c.words.empty()) continue;
        // Cuts off "usage: ", since the program's help shows "kivo-daemon goal-status ..." as an
        // indented line without that word.
        const std::string line = c.usage.substr(std::string_view("usage: ").size());
        EXPECT_NE(top.find("\n  " + line + "\n"), std::string::npos) << line << "\n" << top;
    }
}

// Arguments count from left to right: a help word is help only where the next flag could stand,
// not where the flag before it still wants its value.
TEST(CommandLineHelp, HelpWordsCountOnlyWhereAFlagIsExpected) {
    Daemon d;
    // An empty out_starts demands empty output. An empty err_starts demands an empty error stream
    // only with status 0; with status 1 it leaves the message open, as for a scenario file named
    // "help".
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_starts;
        std::string err_starts;
    };
    const Case cases[] = {
        // After other flags.
        {{"goal-status", "--json", "-h"}, 0, "usage: kivo-daemon goal-status ", ""},
        {{"regression-export", "--mode", "deep", "help"}, 0, "usage: kivo-daemon regression-export ", ""},
        // A flag's value is its value, whatever it looks like.
        {{"session-log", "--data-dir", "--help"},
         1,
         "",
         "usage: kivo-daemon session-log <claude_session_id> [--json] [--data-dir DIR]\n"},
        {{"regression-digest", "--scenario", "help"}, 1, "", ""},
        {{"hooks", "feed", "--socket", "-h"}, 0, "", ""},
        // A refused value is refused before a later help word is seen.
        {{"regression-export", "--mode", "fast", "--help"}, 1, "", "--mode fast — только standard|deep\n"},
        // Words near a help word keep their errors.
        {{"goal-status", "--helpme"},
         1,
         "",
         "unknown arg --helpme (known: --json, --feed, --data-dir, --addr)\n"},
        {{"session-log", "x", "--HELP"}, 1, "", "unknown flag --HELP\n"},
        {{"regression-digest", "HELP"}, 1, "", "unknown arg \"HELP\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = d.run(c.args);
        EXPECT_EQ(r.status.code, c.status) << r.err;
        EXPECT_TRUE(r.out.starts_with(c.out_starts)) << r.out;
        // Every text starts with an empty prefix, so the check above would pass on any output,
        // such as a help text printed by mistake.
        if (c.out_starts.empty()) EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.err_starts)) << r.err;
        if (c.status == 0) EXPECT_EQ(r.err, "");
    }
}

// A word the program does not take (a mistyped command, a command's first word alone, a flag
// it does not know, a flag without its value) is told on the error stream with the commands
// and where help is, before the daemon sets anything up: no log line, no data directory, exit 2.
TEST(CommandLineHelp, AnUnknownCommandOrFlagShowsTheCommandsAndExitsTwo) {
    Daemon d;
    const std::string top = d.run({"--help"}).out;
    // The list of commands is cut out of the real help, so the error text is held to the same list
    // without a copy here. Without the "commands:" heading, substr throws and the test fails.
    const std::string commands = top.substr(top.find("\ncommands:\n"));
    // Keeps the newline before "commands:", which becomes the blank line after the usage lines in
    // the text expected below.
    const std::string listed = commands.substr(0, commands.find("\nEnvironment variables"));
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    // The last case names the data directory before the faulty flag, so a daemon that set itself
    // up before it had read all its arguments would create the very directory looked for below.
    const Case cases[] = {
        {{"goal-staus"}, "kivo-daemon: unknown command goal-staus"},
        {{"hooks"}, "kivo-daemon: unknown command hooks"},
        {{"--bogus", "--addr", "0.0.0.0:1"}, "kivo-daemon: unknown flag --bogus"},
        {{"--data-dir", d.data.string(), "--addr"}, "kivo-daemon: --addr needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = d.run(c.args);
        // Differs from the 1 with which a known command refuses its own arguments.
        EXPECT_EQ(r.status.code, 2);
        EXPECT_EQ(r.out, "");
        // The whole text is compared, so a log line on the error stream would fail here too.
        EXPECT_EQ(r.err, c.first_line + "\nusage: kivo-daemon [--addr ADDR] [--data-dir DIR]\n"
                                         "       kivo-daemon <command> [flags]\n" +
                             listed +
                             "\nkivo-daemon --help explains the flags, kivo-daemon <command> "
                             "--help a command.\n");
        // All cases share one Daemon, so the directory must still be missing after each run.
        EXPECT_FALSE(std::filesystem::exists(d.data)) << "the daemon set itself up";
    }
}

TEST(CommandLineHelp, VersionIsPrinted) {
    Daemon d;
    auto r = d.run({"--version"});
    EXPECT_EQ(r.status.code, 0);
    // The number comes from the daemon's own header, so a new version needs no change here.
    EXPECT_EQ(r.out, "kivo-daemon " + std::string(kivo_daemon::kDaemonVersion) + "\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
