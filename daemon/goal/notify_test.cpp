/*
 * Runs real shell commands through notify and run_notify_hook and judges them by the files they
 * leave and the warnings they log. The hook tests call run_notify_hook directly and synchronously,
 * so its effects can be checked on return. The Notify tests go through the background thread and
 * must call wait_for_notifications before they look at files or the log.
 */
#include "daemon/goal/notify.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/log_capture.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A file that cannot be opened reads as an empty string, so a hook that wrote nothing shows up as
// a failed comparison.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets some of the fields and leaves the rest at their defaults, among them armed, which the
// payload test sees as true.
dto::GoalStatusDto sample_status() {
    dto::GoalStatusDto s;
    s.goal_id = "g-1";
    s.target = "ENG-7";
    s.phase = "running";
    s.wave = {"ENG-7"};
    s.outcomes = {{"ENG-7", "merged"}};
    return s;
}

TEST(NotifyPayload, CompactWithSortedReportOrNulls) {
    auto status = sample_status();
    std::string text = notify_payload(kNotifyHardCap, "token cap", &status);
    EXPECT_TRUE(text.starts_with(R"({"event":"hard_cap","reason":"token cap","report":{"armed":true,)"))
        << text;
    EXPECT_LT(text.find(R"("armed")"), text.find(R"("goal_id")"));
    // Compact, and sorted at every level: re-dumping the sorted parse changes nothing.
    EXPECT_EQ(text, nlohmann::json::parse(text).dump());
    EXPECT_EQ(nlohmann::json::parse(text)["report"], status.to_value());

    // Finds null at the offset right behind the event: the prefix is 25 characters long, so the
    // reason must begin at position 25.
    EXPECT_EQ(notify_payload(kNotifyGoalTerminal, std::nullopt, &status).find(R"("reason":null)"),
              std::string(R"({"event":"goal_terminal",)").size());
    EXPECT_EQ(notify_payload(kNotifyKillswitch, kReasonKillswitch, nullptr),
              R"({"event":"killswitch","reason":"POST /killswitch — disarm","report":null})");
}

TEST(NotifyHook, RunsUnderShellWithDaemonEnvAndCwd) {
    kivo_test::TempDir dir;
    kivo_test::ScopedEnv env;
    // The value has a space and non-ASCII letters, so it shows that the variable reaches the
    // command unchanged.
    env.set("KIVO_NOTIFY_TEST_MARK", "марка 1");
    kivo_test::LogCapture log;
    run_notify_hook("cat > '" + dir / "in" + "'; printf %s \"$KIVO_NOTIFY_TEST_MARK\" > '" +
                        dir / "env" + "'; pwd > '" + dir / "cwd" + "'",
                    R"({"event":"x"})");
    // An exact match: the payload arrives without an added newline, while pwd below adds its own.
    EXPECT_EQ(read_file(dir / "in"), R"({"event":"x"})");
    EXPECT_EQ(read_file(dir / "env"), "марка 1");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(read_file(dir / "cwd"), std::string(cwd) + "\n");
    EXPECT_THAT(log.lines_with("KIVO_NOTIFY_CMD"), IsEmpty());
}

TEST(NotifyHook, EachFailureIsOneWarn) {
    // More than a pipe holds: a command that never reads makes the write fail.
    const std::string big(1 << 20, 'x');
    // A payload of 1048576 bytes cannot fit in a default Linux pipe of 65536, so its write depends
    // on the reader. The rows with exec 0<&- close the shell's input, which turns that write into
    // a broken pipe.
    struct Case {
        const char* command;
        std::string payload;
        std::vector<std::string> warns;
    };
    // A hook that fails reads its payload first: one that exits before the write may make the
    // write fail too, depending on which runs first.
    const Case cases[] = {
        {"cat >/dev/null; exit 3", "{}",
         {R"(WARN kivo_daemon::notify: KIVO_NOTIFY_CMD: хук завершился с ошибкой status="exit status: 3")"}},
        {"cat >/dev/null; kill -TERM $$", "{}",
         {R"x(WARN kivo_daemon::notify: KIVO_NOTIFY_CMD: хук завершился с ошибкой status="signal: 15 (SIGTERM)")x"}},
        // Exits without reading: the write fails first, then the status is still examined.
        {"exec 0<&-; exit 4", big,
         {R"(WARN kivo_daemon::notify: KIVO_NOTIFY_CMD: запись payload в stdin хука провалилась e="Broken pipe")",
          R"(WARN kivo_daemon::notify: KIVO_NOTIFY_CMD: хук завершился с ошибкой status="exit status: 4")"}},
        {"exec 0<&-; exit 0", big,
         {R"(WARN kivo_daemon::notify: KIVO_NOTIFY_CMD: запись payload в stdin хука провалилась e="Broken pipe")"}},
        // Megabytes of output go nowhere and block nothing.
        {"cat >/dev/null; head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2", big, {}},
    };
    for (const Case& c : cases) {
        kivo_test::LogCapture log;
        run_notify_hook(c.command, c.payload);
        std::vector<std::string> warns;
        for (const auto& line : log.lines_with("KIVO_NOTIFY_CMD")) {
            // Cuts off what the log line has before its level, so the rest can be compared as
            // exact text.
            warns.push_back(line.substr(line.find("WARN")));
        }
        // Comparing the whole list also checks the order of the warnings and that there are no
        // others.
        EXPECT_EQ(warns, c.warns) << c.command;
    }
}

// Signal 0 delivers nothing and just probes the pid. ESRCH is required because another error, such
// as EPERM, means the process exists.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(NotifyHook, TimeoutKillsTheWholeGroup) {
    kivo_test::TempDir dir;
    kivo_test::LogCapture log;
    // The command's own child must die too, not just the shell.
    run_notify_hook("sleep 60 & echo $! > '" + dir / "pid" + "'; wait", "{}", 1s);
    auto lines = log.lines_with("KIVO_NOTIFY_CMD");
    // Stops the test here on a mismatch, before the pid file is parsed.
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_THAT(lines[0], HasSubstr("WARN kivo_daemon::notify: KIVO_NOTIFY_CMD: хук не уложился в "
                                    "таймаут — убит timeout_sec=1"));
    pid_t sleeper = std::stoi(read_file(dir / "pid"));
    // Polled, because the killed child keeps its pid until it is reaped, which may happen after
    // the hook call has returned.
    EXPECT_TRUE(kivo_test::eventually([&] { return process_gone(sleeper); }));
}

TEST(NotifyHook, CommandThatNeverReadsTimesOutInTheWrite) {
    kivo_test::LogCapture log;
    // The command sleeps without reading, so the payload fills the pipe and the 300ms run out
    // during the write, before the wait for the exit begins.
    run_notify_hook("sleep 60", std::string(1 << 20, 'x'), 300ms);
    EXPECT_THAT(log.lines_with("KIVO_NOTIFY_CMD"),
                ElementsAre(HasSubstr("хук не уложился в таймаут — убит timeout_sec=0.3")));
}

TEST(Notify, DeliversInTheBackgroundAndTeardownWaits) {
    kivo_test::TempDir dir;
    kivo_test::ScopedEnv env;
    // Untrimmed: the leading blank is the command's own.
    env.set("KIVO_NOTIFY_CMD", " cat > '" + dir / "in" + "'");
    kivo_test::LogCapture log;
    notify(kNotifyGoalAwaitingApproval, kReasonAwaitingApproval);
    // Needed before the file is read: notify returns without waiting for the command.
    EXPECT_TRUE(wait_for_notifications());
    EXPECT_EQ(read_file(dir / "in"),
              R"({"event":"goal_awaiting_approval","reason":"план посчитан — ждёт POST /goals/{run_id}/approve","report":null})");
    EXPECT_THAT(log.text(), IsEmpty());
}

TEST(Notify, TeardownWaitIsBoundedAndKillsWhatRemains) {
    kivo_test::ScopedEnv env;
    env.set("KIVO_NOTIFY_CMD", "sleep 60");
    kivo_test::LogCapture log;
    notify(kNotifyKillswitch, kReasonKillswitch);
    // The 100ms bound is far below the hook's own 10 seconds, so it is the teardown that ends the
    // command. The warning must already be logged when this returns.
    EXPECT_FALSE(wait_for_notifications(100ms));
    EXPECT_THAT(log.lines_with("KIVO_NOTIFY_CMD"), ElementsAre(HasSubstr("убит")));
}

TEST(Notify, OffWhenUnsetBlankOrNotUnicode) {
    // Each of these would fail loudly under /bin/sh if it ran (command not found → WARN).
    const std::optional<std::string> values[] = {std::nullopt, "", " \t\u3000\n", "\xff\xfe"};
    for (const auto& value : values) {
        kivo_test::ScopedEnv env;
        env.set("KIVO_NOTIFY_CMD", value);
        kivo_test::LogCapture log;
        notify(kNotifyGoalTerminal);
        // True at once when nothing was started; had a command been started by mistake, this would
        // let its warning reach the log before the check.
        EXPECT_TRUE(wait_for_notifications());
        EXPECT_THAT(log.text(), IsEmpty()) << value.value_or("<unset>");
    }
}

}  // namespace
}  // namespace kivo_daemon
