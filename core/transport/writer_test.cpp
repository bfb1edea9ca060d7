#include "core/transport/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>
#include <sys/ioctl.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/transport/embedded.h"
#include "core/transport/transport.h"
#include "tests/support/fake_agent.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::transport {
namespace {

using K = TransportError::Kind;
using E = StreamEvent;
using ::testing::Contains;
using ::testing::ElementsAre;
using std::chrono::milliseconds;

TEST(UserTurnLine, ImagesInOrderThenTheTextWhenThereIsOne) {
    SessionInput turn{.text = "hi", .images = {{"image/png", "AAA"}, {"image/jpeg", "BBB"}}};
    const std::string images =
        R"({"source":{"data":"AAA","media_type":"image/png","type":"base64"},"type":"image"},)"
        R"({"source":{"data":"BBB","media_type":"image/jpeg","type":"base64"},"type":"image"})";
    EXPECT_EQ(user_turn_line(turn),
              R"({"message":{"content":[)" + images +
                  R"(,{"text":"hi","type":"text"}],"role":"user"},"type":"user"})");
    turn.text.clear();
    EXPECT_EQ(user_turn_line(turn), R"({"message":{"content":[)" + images + R"(],"role":"user"},"type":"user"})");
    EXPECT_EQ(user_turn_line(SessionInput{}), R"({"message":{"content":[],"role":"user"},"type":"user"})");
    EXPECT_EQ(user_turn_line(SessionInput{.text = "a\"\n\xff"}),
              R"({"message":{"content":[{"text":"a\"\n)" "\uFFFD" R"(","type":"text"}],"role":"user"},"type":"user"})");
}

TEST(InterruptRequestLine, CompactWithSortedKeys) {
    EXPECT_EQ(interrupt_request_line("kivo-interrupt-0"),
              R"({"request":{"subtype":"interrupt"},"request_id":"kivo-interrupt-0","type":"control_request"})");
}

platform::ProcessInfo proc(uint32_t pid, platform::RunStatus status, uint64_t start, uint32_t pgid = 0) {
    platform::ProcessInfo p;
    p.pid = pid;
    p.status = status;
    p.start_time = start;
    p.pgid = pgid;
    return p;
}

TEST(GroupReap, MembersAreTheLiveProcessesOfTheGroup) {
    using platform::RunStatus;
    platform::ProcessSnapshot snapshot = {
        proc(10, RunStatus::Sleeping, 1, 10), proc(11, RunStatus::Zombie, 2, 10),
        proc(12, RunStatus::Stopped, 3, 10),  proc(13, RunStatus::Running, 4, 99),
        proc(14, RunStatus::Dead, 5, 10),
    };
    EXPECT_EQ(group_members(snapshot, 10),
              (std::vector<platform::PidStamp>{{10, 1}, {12, 3}}));
}

TEST(GroupReap, WaitEndsWhenEveryProcessIsGoneOrAtTheLimit) {
    using platform::RunStatus;
    util::ManualClock clock;
    int looks_at_20 = 0;
    ReapWait wait{
        .read = [&](uint32_t pid) -> std::optional<platform::ProcessInfo> {
            switch (pid) {
                case 7: return proc(7, RunStatus::Sleeping, 70);
                case 8: return proc(8, RunStatus::Sleeping, 81);
                case 9: return proc(9, RunStatus::Zombie, 90);
                case 20:
                    if (++looks_at_20 > 3) return std::nullopt;
                    return proc(20, RunStatus::Running, 200);
                default: return std::nullopt;
            }
        },
        .clock = &clock,
        .pause = [&](milliseconds d) {
            clock.advance(d);
            return true;
        },
    };
    // Gone, reused pid, zombie, and one that dies after a few looks; the looks come quickly
    // at first (1, 2 and 4 ms apart), as a killed process is nearly always gone at once.
    util::MonoTime start = clock.mono_now();
    EXPECT_THAT(wait_until_gone({{5, 50}, {8, 80}, {9, 90}, {20, 200}}, wait), ::testing::IsEmpty());
    EXPECT_EQ(looks_at_20, 4);
    EXPECT_EQ(clock.mono_now() - start, milliseconds(7));

    // A process that cannot be killed holds the writer only up to the limit.
    start = clock.mono_now();
    EXPECT_EQ(wait_until_gone({{7, 70}, {5, 50}}, wait), (std::vector<platform::PidStamp>{{7, 70}}));
    EXPECT_EQ(clock.mono_now() - start, milliseconds(5000));

    // A stop ends the wait at once.
    wait.pause = [](milliseconds) { return false; };
    EXPECT_EQ(wait_until_gone({{7, 70}}, wait), (std::vector<platform::PidStamp>{{7, 70}}));
}

// A registry over real fake agents in a temporary directory.
struct Agents {
    explicit Agents(const std::string& steps) {
        EmbeddedClaude::Options options;
        options.environment = [steps, record = record] {
            return spawn::AgentEnv{{"PATH", "/usr/bin:/bin"},
                                   {"FAKE_AGENT_STEPS", steps},
                                   {"FAKE_AGENT_RECORD", record}};
        };
        transport = std::make_unique<Transport>(
            std::make_unique<EmbeddedClaude>(kivo_test::fake_agent_path(), options));
    }
    SpawnedSession start(const std::string& key = "A-1") {
        store::SessionSpec spec;
        spec.key = key;
        spec.dir = tmp.path();
        spec.prompt = "go";
        auto started = transport->spawn(spec);
        EXPECT_TRUE(started) << started.error().text();
        return std::move(*started);
    }
    kivo_test::FakeAgentRecord recorded() const { return kivo_test::read_fake_agent_record(record); }

    kivo_test::TempDir tmp;
    std::string record = tmp / "record.jsonl";
    std::unique_ptr<Transport> transport;
};

// Every event up to Exit (included).
std::vector<StreamEvent> until_exit(util::Receiver<StreamEvent>& events) {
    std::vector<StreamEvent> seen;
    while (auto e = events.recv({}, util::deadline_in(kivo_test::kReadyLimit))) {
        seen.push_back(*e);
        if (std::holds_alternative<E::Exit>(e->value)) break;
    }
    return seen;
}

bool gone(uint32_t pid) {
    auto info = platform::ProcessTable().read(pid);
    return !info || !info->live();
}

TEST(SessionWriter, TurnsAndControlLinesReachTheAgentWholeAndInOrder) {
    Agents agents("serve");
    SpawnedSession s = agents.start();
    SessionInput turn{.text = "hi", .images = {{"image/png", "AAA"}, {"image/gif", "BBB"}}};
    const std::string turn_line = user_turn_line(turn);
    ASSERT_TRUE(agents.transport->send_input("A-1", std::move(turn)));
    ASSERT_TRUE(agents.transport->send_control("A-1", R"({"type":"control_response"})"));
    ASSERT_TRUE(agents.transport->interrupt("A-1"));
    ASSERT_TRUE(agents.transport->interrupt("A-1"));
    // Control lines are only queued, and the writer serves its channels in random order: the
    // stop waits until the agent has read them all.
    ASSERT_TRUE(kivo_test::eventually([&] { return agents.recorded().stdin_lines.size() == 4; }));
    ASSERT_TRUE(agents.transport->stop("A-1"));  // the agent ends at the end of its input

    auto events = until_exit(s.events);
    EXPECT_EQ(events.back(), (E{E::Exit{0}}));
    EXPECT_THAT(events, Contains(E{E::Assistant{
                            std::nullopt, std::nullopt,
                            nlohmann::json::parse(R"({"role":"assistant","content":[{"type":"text","text":"hi"}]})")}}));
    auto lines = agents.recorded().stdin_lines;
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], turn_line);
    EXPECT_EQ(lines[1], R"({"type":"control_response"})");
    EXPECT_THAT(lines[2], ::testing::HasSubstr(R"("request_id":"kivo-interrupt-)"));
    EXPECT_THAT(lines[3], ::testing::HasSubstr(R"("request_id":"kivo-interrupt-)"));
    EXPECT_NE(lines[2], lines[3]);
}

TEST(SessionWriter, AfterStopWritesFailButTheAgentRunsOn) {
    Agents agents("read-eof\nhang");
    SpawnedSession s = agents.start();
    ASSERT_TRUE(agents.transport->stop("A-1"));
    ASSERT_TRUE(kivo_test::eventually([&] { return agents.recorded().stdin_eof; }));
    EXPECT_EQ(agents.transport->send_input("A-1", SessionInput{.text = "late"}).error(),
              (TransportError{K::Stdin, "stdin closed"}));
    EXPECT_EQ(s.events.recv({}, util::deadline_in(kivo_test::kReadyLimit)),
              (E{E::Error{"stdin: stdin closed", true}}));
    ASSERT_TRUE(agents.transport->send_control("A-1", "{}"));
    EXPECT_EQ(s.events.recv({}, util::deadline_in(kivo_test::kReadyLimit)), (E{E::Error{"stdin closed", true}}));
    EXPECT_FALSE(gone(*s.handle.pid));

    EXPECT_EQ(agents.transport->wait_exit("A-1", std::chrono::seconds(30)), true);
    EXPECT_EQ(until_exit(s.events).back(), (E{E::Exit{std::nullopt, SIGKILL}}));  // killed by a signal
    EXPECT_TRUE(gone(*s.handle.pid));
}

TEST(SessionWriter, OnceTheWriterHasEndedTheProcessIsNoLongerReachable) {
    Agents agents("exit 4");
    SpawnedSession s = agents.start();
    EXPECT_EQ(until_exit(s.events).back(), (E{E::Exit{4}}));
    ASSERT_TRUE(kivo_test::eventually([&] { return s.handle.kill.closed(); }));
    const TransportError missing{K::NoSuchSession, "A-1"};
    EXPECT_EQ(agents.transport->kill("A-1").error(), missing);
    EXPECT_EQ(agents.transport->stop("A-1").error(), missing);
    EXPECT_EQ(agents.transport->send_input("A-1", SessionInput{.text = "x"}).error(), missing);
    EXPECT_EQ(agents.transport->interrupt("A-1").error(), missing);
    EXPECT_EQ(agents.transport->wait_exit("A-1", std::chrono::seconds(0)), true);
}

int pid_in(const std::filesystem::path& file) {
    int pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

// An agent that ends on its own takes along its group and what it started outside the group
// that still holds one of its streams: its output, or its input on a descriptor of its own. A
// server it started, its streams let go, is left to the end of what the key left behind.
TEST(SessionWriter, ExitTakesTheGroupAndWhatHoldsTheAgentsStreamsAndLeavesAServer) {
    Agents agents(
        "child\nchild\ndetached\n"
        "shell-wait setsid sleep 300 </dev/null 2>/dev/null & echo $! > output.pid\n"
        "shell-wait exec 7<&0; setsid sleep 301 </dev/null >/dev/null 2>&1 & echo $! > input.pid\n"
        "exit 0");
    SpawnedSession s = agents.start();
    EXPECT_EQ(until_exit(s.events).back(), (E{E::Exit{0}}));
    EXPECT_TRUE(s.handle.exit.get());
    auto children = agents.recorded().children;
    ASSERT_GE(children.size(), 3u);
    const auto server = static_cast<uint32_t>(children[2]);
    for (int held : {children[0], children[1], pid_in(agents.tmp / "output.pid"),
                     pid_in(agents.tmp / "input.pid")}) {
        ASSERT_GT(held, 0);
        EXPECT_TRUE(gone(static_cast<uint32_t>(held))) << held;
    }
    EXPECT_FALSE(gone(server));

    EXPECT_EQ(agents.transport->end_left_behind("A-1"), 1u);
    EXPECT_TRUE(kivo_test::eventually([&] { return gone(server); }));
    EXPECT_EQ(agents.transport->end_left_behind("A-1"), 0u);
    EXPECT_EQ(agents.transport->end_left_behind("unknown"), 0u);
}

// A stop or an end takes along a server the agent started (through a shell that is gone, so no
// longer under the agent), once the agent has exited; a kill leaves it to the end of what the
// key left behind, also once the killed process has been replaced.
TEST(SessionWriter, AStopOrAnEndTakesTheAgentsServerAlongAndAKillLeavesIt) {
    struct Case {
        std::string name;
        std::string last;  // the agent's last step
        KillRequest request;
        bool replace = false;  // the process is replaced after its end
    };
    const Case cases[] = {
        {"stop", "read-eof", kStopRequest},
        {"end", "hang", kEndRequest},
        {"kill", "hang", kKillRequest},
        {"kill, then replaced", "hang", kKillRequest, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Agents agents(
            "shell-wait setsid sleep 302 </dev/null >/dev/null 2>&1 & echo $! > server.pid\n" +
            c.last);
        SpawnedSession s = agents.start();
        int server = 0;
        ASSERT_TRUE(kivo_test::eventually(
            [&] { return (server = pid_in(agents.tmp / "server.pid")) > 0; }));
        ASSERT_TRUE(s.handle.kill.send(c.request, {}));
        const std::vector<StreamEvent> events = until_exit(s.events);
        ASSERT_FALSE(events.empty());
        EXPECT_TRUE(std::holds_alternative<E::Exit>(events.back().value));
        const bool stays = c.request == kKillRequest;
        EXPECT_EQ(gone(static_cast<uint32_t>(server)), !stays);
        if (c.replace) ASSERT_TRUE(agents.transport->restart("A-1"));
        // The replacement runs on: its own server is not what the key left behind.
        EXPECT_EQ(agents.transport->end_left_behind("A-1"), stays ? 1u : 0u);
        EXPECT_TRUE(kivo_test::eventually([&] { return gone(static_cast<uint32_t>(server)); }));
        (void)agents.transport->end("A-1");
        EXPECT_EQ(agents.transport->wait_exit("A-1", std::chrono::seconds(30)), true);
    }
}

TEST(SessionWriter, KillGetsThroughAWriteTheAgentNeverReads) {
    Agents agents("hang");
    SpawnedSession s = agents.start();
    // A second reader of the agent's input, as a descendant that inherited it would be: the
    // pipe then never reports a lost reader, and only the agent's exit ends the write.
    const std::string input_path = "/proc/" + std::to_string(*s.handle.pid) + "/fd/0";
    util::UniqueFd other_reader(::open(input_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other_reader);

    SessionInput big{.text = "x", .images = {{"image/png", std::string(4 << 20, 'A')}}};
    std::expected<void, TransportError> sent;
    std::thread writer([&] { sent = agents.transport->send_input("A-1", std::move(big)); });
    ASSERT_TRUE(kivo_test::eventually([&] {
        int queued = 0;
        return ::ioctl(other_reader.get(), FIONREAD, &queued) == 0 && queued > 0;
    }));  // the writer is inside the write, which the pipe cannot take whole
    // More kill requests than the channel holds: they must not pile up behind the write.
    for (size_t i = 0; i < 2 * kKillCapacity; ++i) ASSERT_TRUE(agents.transport->kill("A-1"));
    EXPECT_EQ(agents.transport->wait_exit("A-1", std::chrono::seconds(30)), true);
    writer.join();
    EXPECT_EQ(sent.error(), (TransportError{K::Stdin, "Broken pipe"}));
    auto events = until_exit(s.events);
    EXPECT_EQ(events.front(), (E{E::Error{"stdin: Broken pipe", true}}));
    EXPECT_EQ(events.back(), (E{E::Exit{std::nullopt, SIGKILL}}));
}

// Control lines never wait for room; an agent that leaves them unread past the writer's bound,
// in lines or in bytes, is killed and its exit says why. One that reads them takes them all.
// The writer knows the process, not the session: the kill is said once, at WARN, by whoever
// takes the exit and knows whose it was, not also here.
TEST(SessionWriter, AnAgentThatLeavesItsAnswersUnreadIsEndedWithTheReason) {
    kivo_test::LogCapture logs;
    struct Case {
        std::string name;
        size_t lines;
        size_t bytes;
    };
    // The pipe takes what it can hold before anything counts as unread: up to its largest
    // size, which no process of this user can raise past the system's limit.
    const size_t pipe_max = [] {
        size_t max = 1 << 20;
        std::ifstream("/proc/sys/fs/pipe-max-size") >> max;
        return max;
    }();
    const Case cases[] = {
        {"many lines", kUnreadLinesLimit + pipe_max / 100 + 1, 100},
        {"many bytes", 5, kUnreadBytesLimit / 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Agents agents("hang");
        SpawnedSession s = agents.start();
        const std::string line = "{\"pad\":\"" + std::string(c.bytes - 10, 'x') + "\"}";
        // Once the agent is ended the session is gone and the rest cannot be sent.
        for (size_t i = 0; i < c.lines; ++i) {
            if (!agents.transport->send_control("A-1", line)) break;
        }
        auto events = until_exit(s.events);
        ASSERT_FALSE(events.empty());
        const auto* exit = std::get_if<E::Exit>(&events.back().value);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->signal, SIGKILL);
        ASSERT_TRUE(exit->reason);
        EXPECT_THAT(*exit->reason, ::testing::StartsWith("агент не читает свой ввод — ответов ждёт "));
        EXPECT_TRUE(gone(*s.handle.pid));
    }
    for (const std::string& line : logs.lines_with("агент не читает свой ввод")) {
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("WARN"))) << line;
    }

    // Bursts up to the bound, each read before the next: three times the bound in all.
    Agents reading("read-eof");
    SpawnedSession s = reading.start();
    size_t sent = 0;
    for (int burst = 0; burst < 3; ++burst) {
        for (size_t i = 0; i < kUnreadLinesLimit; ++i, ++sent) {
            ASSERT_TRUE(reading.transport->send_control("A-1", fmt::format("{{\"n\":{}}}", sent)));
        }
        ASSERT_TRUE(kivo_test::eventually(
            [&] { return reading.recorded().stdin_lines.size() == sent; }, std::chrono::seconds(60)));
    }
    ASSERT_TRUE(reading.transport->stop("A-1"));
    EXPECT_EQ(until_exit(s.events).back(), (E{E::Exit{0}}));
}

// An answer given before a turn reaches the agent before that turn, also when the writer has
// had to hold it: the agent is not reading while a long line is written.
TEST(SessionWriter, AnswersHeldForAnAgentThatIsNotReadingGoBeforeALaterTurn) {
    Agents agents("shell-wait until [ -e go ]; do sleep 0.01; done\nread-eof");
    SpawnedSession s = agents.start();
    const std::string long_answer = "{\"pad\":\"" + std::string(256 << 10, 'x') + "\"}";
    ASSERT_TRUE(agents.transport->send_control("A-1", long_answer));
    ASSERT_TRUE(agents.transport->send_control("A-1", "{\"answer\":2}"));
    std::expected<void, TransportError> sent;
    std::thread turn([&] { sent = agents.transport->send_input("A-1", SessionInput{.text = "later"}); });
    std::ofstream(agents.tmp / "go") << "";
    turn.join();
    ASSERT_TRUE(sent) << sent.error().text();
    ASSERT_TRUE(agents.transport->stop("A-1"));
    EXPECT_EQ(until_exit(s.events).back(), (E{E::Exit{0}}));

    const std::vector<std::string> lines = agents.recorded().stdin_lines;
    auto at = [&](std::string_view needle) {
        return std::ranges::find_if(lines, [&](const std::string& l) {
                   return l.find(needle) != std::string::npos;
               }) - lines.begin();
    };
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_LT(at("\"pad\""), at("\"answer\":2"));
    EXPECT_LT(at("\"answer\":2"), at("later"));
}

TEST(SessionWriter, WaitExitWithZeroTimeoutOnALiveAgentSendsTheKillButSaysFalse) {
    Agents agents("init s\nhang");
    SpawnedSession s = agents.start();
    ASSERT_TRUE(s.events.recv({}, util::deadline_in(kivo_test::kReadyLimit)));  // running
    EXPECT_EQ(agents.transport->wait_exit("A-1", std::chrono::seconds(0)), false);
    EXPECT_TRUE(s.handle.exit.wait_for([](bool b) { return b; }, {},
                                       util::deadline_in(kivo_test::kReadyLimit)));
}

TEST(SessionWriter, KillAllEndsEveryAgent) {
    Agents agents("hang");
    SpawnedSession a = agents.start("A-1");
    SpawnedSession b = agents.start("B-2");
    EXPECT_THAT(agents.transport->kill_all(std::chrono::seconds(30)), ::testing::IsEmpty());
    EXPECT_TRUE(gone(*a.handle.pid));
    EXPECT_TRUE(gone(*b.handle.pid));
}

}  // namespace
}  // namespace kivo_core::transport
