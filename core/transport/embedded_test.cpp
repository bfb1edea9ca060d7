/*
 * Runs a fake agent program as a real child process and checks how the backend starts it, reports
 * on it and ends it. Agent supplies a temporary directory, a backend and a launch record; start
 * spawns with a fresh channel, and drain reads that channel up to the Exit event. The fake agent
 * acts on the steps in FAKE_AGENT_STEPS and writes what it was given to the file in
 * FAKE_AGENT_RECORD, so a test drains the events before it reads the record. Waits that depend on
 * the child carry the kReadyLimit deadline, so a stuck agent fails a test instead of hanging it.
 */
#include "core/transport/embedded.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/platform/process_table.h"
#include "core/transport/args.h"
#include "core/transport/transport.h"
#include "tests/support/fake_agent.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::transport {
namespace {

using K = TransportError::Kind;
using ::testing::ElementsAreArray;

// A fake agent run in a temporary directory, with an explicit environment.
struct Agent {
    // Must stay ahead of `record`, whose initialiser uses it: members are initialised in the order
    // they are declared.
    kivo_test::TempDir tmp;
    std::string record = tmp / "record.jsonl";

    // Steps are separated by newlines, as in "init s-1\nhang". With a backend from backend() these
    // four variables are the child's whole environment, which lets a test compare the recorded one
    // with this same list.
    spawn::AgentEnv env(const std::string& steps) const {
        return {{"PATH", "/usr/bin:/bin"},
                {"FAKE_AGENT_STEPS", steps},
                {"FAKE_AGENT_RECORD", record},
                {"KIVO_AGENT_MARK", "1"}};
    }
    EmbeddedClaude backend(const std::string& steps, std::string program = kivo_test::fake_agent_path()) const {
        EmbeddedClaude::Options options;
        // The list is built now and captured by value, so the backend keeps no reference to this
        // Agent.
        options.environment = [env = env(steps)] { return env; };
        // Returned as a temporary, which builds the backend directly in the caller's variable: the
        // class has a mutex and its own destructor, and no move is needed here.
        return EmbeddedClaude(std::move(program), std::move(options));
    }
    // The key is the same on each call, so two spawns through one Transport concern the same
    // session.
    store::SessionSpec spec() const {
        store::SessionSpec s;
        s.key = "A-1";
        s.dir = tmp.path();
        s.prompt = "go";
        return s;
    }
};

// Events until Exit (included) or the channel's end.
std::vector<StreamEvent> drain(util::Receiver<StreamEvent>& events) {
    std::vector<StreamEvent> seen;
    // The deadline is renewed for each event: it limits the silence between two events, not the
    // whole run. Running out of time ends the loop just as a closed channel does, so a last event
    // of Exit is what shows that the agent finished.
    while (auto e = events.recv({}, util::deadline_in(kivo_test::kReadyLimit))) {
        seen.push_back(*e);
        if (std::holds_alternative<StreamEvent::Exit>(e->value)) break;
    }
    return seen;
}

// Starts `spec` on `backend` with the process's events queued for the test.
std::expected<SpawnedSession, TransportError> start(EmbeddedClaude& backend,
                                                    const store::SessionSpec& spec) {
    auto [tx, rx] = util::channel<StreamEvent>(kEventCapacity);
    auto handle = backend.spawn(spec, std::move(tx));
    if (!handle) return std::unexpected(handle.error());
    // The receiver travels with the handle, so events queued before the test starts reading are
    // kept for it.
    return SpawnedSession{std::move(*handle), std::move(rx)};
}

// A process whose entry can't be read counts as gone, as does one that is listed but no longer
// live. A false answer is therefore the stronger one: the process was found and is running.
bool process_gone(uint32_t pid) {
    auto info = platform::ProcessTable().read(pid);
    return !info || !info->live();
}

TEST(EmbeddedClaude, StartsTheAgentWithItsArgumentsExactEnvironmentAndDirectory) {
    Agent agent;
    // A code other than 0 shows that the status comes from the child and isn't a default.
    EmbeddedClaude backend = agent.backend("exit 3");
    store::SessionSpec spec = agent.spec();
    spec.model = "opus";
    spec.permission_prompt_tool = "mcp__gate";
    spec.extra_args = {"--add-dir", "/x"};

    auto started = start(backend, spec);
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(started->handle.pid);
    auto events = drain(started->events);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (StreamEvent{StreamEvent::Exit{3}}));

    kivo_test::FakeAgentRecord record = kivo_test::read_fake_agent_record(agent.record);
    // The expected list comes from the argument builder itself, so this checks that the arguments
    // reach the child unchanged and in order, not which ones are chosen.
    EXPECT_THAT(record.argv, ElementsAreArray(*build_agent_args(spec)));
    EXPECT_EQ(record.cwd, agent.tmp.path());
    EXPECT_EQ(record.given_env(), agent.env("exit 3"));  // nothing of the daemon's own environment
    EXPECT_EQ(record.pid, static_cast<int>(*started->handle.pid));
    // It led its own process group (its pgid was its pid while it ran): the group kill after
    // its exit found nothing else, and the exit watch says the group is reaped.
    EXPECT_TRUE(started->handle.exit.get());
}

TEST(EmbeddedClaude, DefaultEnvironmentIsTheScrubbedAgentEnvironment) {
    Agent agent;
    kivo_test::ScopedEnv env;
    // Set in the test's own process, from which the default environment is taken. The two
    // FAKE_AGENT variables have to pass the scrubbing as well, or the child would have no steps
    // and leave no record.
    env.set("FAKE_AGENT_STEPS", "exit 0")
        .set("FAKE_AGENT_RECORD", agent.record)
        .set("KIVO_TEST_VISIBLE", "yes")
        .set("CLAUDE_CODE_SESSION_ID", "parent-session")
        .set("CLOUD_ML_REGION", "eu");
    EmbeddedClaude backend(kivo_test::fake_agent_path());
    auto started = start(backend, agent.spec());
    ASSERT_TRUE(started) << started.error().text();
    drain(started->events);
    auto record = kivo_test::read_fake_agent_record(agent.record);
    // The variable that passes gives the two absences below their meaning: an empty environment
    // would satisfy those alone.
    EXPECT_EQ(record.env_value("KIVO_TEST_VISIBLE"), "yes");
    EXPECT_EQ(record.env_value("CLAUDE_CODE_SESSION_ID"), std::nullopt);
    EXPECT_EQ(record.env_value("CLOUD_ML_REGION"), std::nullopt);
}

TEST(EmbeddedClaude, StartFailures) {
    Agent agent;
    const std::string plain = agent.tmp / "not-executable";
    kivo_test::write_file(plain, "#!/bin/sh\nexit 0\n", 0644);

    struct Case {
        const char* what;
        std::string program;
        std::string dir;
        std::vector<std::string> extra;
        TransportError error;
    };
    // A missing program and a missing working directory are both "no such file" to the system, yet
    // the first must come back as Unavailable and the second as Spawn with the directory named. A
    // file without execute permission and a directory both fail with the system's "Permission
    // denied". In the last row "-v" is accepted, and the error carries just the refused
    // "--bare=1".
    const Case cases[] = {
        {"missing program", agent.tmp / "no-such-claude", agent.tmp.path(), {}, {K::Unavailable}},
        {"bare name not on PATH", "no-such-claude-anywhere", agent.tmp.path(), {}, {K::Unavailable}},
        {"file without execute permission", plain, agent.tmp.path(), {},
         {K::Spawn, "Permission denied"}},
        {"program path is a directory", agent.tmp.path(), agent.tmp.path(), {},
         {K::Spawn, "Permission denied"}},
        {"missing working directory", kivo_test::fake_agent_path(), agent.tmp / "gone", {},
         {K::Spawn, "working directory " + (agent.tmp / "gone") + ": No such file or directory"}},
        {"refused argument", kivo_test::fake_agent_path(), agent.tmp.path(), {"-v", "--bare=1"},
         {K::ForbiddenArg, "--bare=1"}},
    };
    for (const Case& c : cases) {
        EmbeddedClaude backend = agent.backend("exit 0", c.program);
        store::SessionSpec spec = agent.spec();
        spec.dir = c.dir;
        spec.extra_args = c.extra;
        auto started = start(backend, spec);
        ASSERT_FALSE(started) << c.what;
        EXPECT_EQ(started.error(), c.error) << c.what;
    }
    // Nothing was started: the only program that could have run records every start.
    EXPECT_FALSE(std::filesystem::exists(agent.record));
}

TEST(EmbeddedClaude, BusyProgramFileIsRetriedFiveTimesWithGrowingPauses) {
    Agent agent;
    const std::string program = agent.tmp / "claude";
    // A copy, so that holding it open for writing doesn't make the shared fake agent busy for
    // other tests.
    std::filesystem::copy_file(kivo_test::fake_agent_path(), program);
    // Linux refuses to execute a file while a descriptor is open on it for writing, which gives
    // ETXTBSY for as long as `writer` stays open. O_CLOEXEC keeps the descriptor out of a started
    // agent.
    int writer = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);

    std::vector<std::chrono::milliseconds> pauses;
    EmbeddedClaude::Options options;
    options.environment = [env = agent.env("exit 0")] { return env; };
    // Records the pause instead of sleeping, so the 155 ms of the full series cost the test
    // nothing. `pauses` is captured by reference and has to outlive both backends.
    options.pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
    // Options are passed as a copy because the second backend reuses them with another pause
    // function.
    EmbeddedClaude still_busy(program, options);
    auto failed = start(still_busy, agent.spec());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (TransportError{K::Spawn, "Text file busy"}));
    using std::chrono::milliseconds;
    // Six attempts have five gaps between them; the sixth failure is returned at once, with no
    // pause after it.
    EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(5), milliseconds(10), milliseconds(20),
                                                 milliseconds(40), milliseconds(80)}));

    // The writer finishes during the second pause: the third attempt starts the agent.
    pauses.clear();
    // Closing the file from inside the pause puts the release exactly between the second and third
    // attempts, with no timing involved. The size is tested after the push, so 2 means the second
    // pause, and the list had to be cleared of the five earlier entries for that count to hold.
    options.pause = [&](milliseconds d) {
        pauses.push_back(d);
        if (pauses.size() == 2) ::close(writer);
    };
    EmbeddedClaude freed(program, options);
    auto started = start(freed, agent.spec());
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(pauses.size(), 2u);
    EXPECT_EQ(drain(started->events).back(), (StreamEvent{StreamEvent::Exit{0}}));
}

TEST(EmbeddedClaude, ReplacedProcessIsKilledByItsWriterOnceItsHandleIsGone) {
    Agent agent;
    EmbeddedClaude::Options options;
    // "hang" keeps the agent alive after its init event, so the process can't end by itself and
    // pass for a killed one.
    options.environment = [env = agent.env("init s-1\nhang")] { return env; };
    Transport transport(std::make_unique<EmbeddedClaude>(kivo_test::fake_agent_path(), options));

    auto started = transport.spawn(agent.spec());
    ASSERT_TRUE(started) << started.error().text();
    // Held in an optional so that reset() can drop the handle and its receiver at a chosen moment,
    // ahead of the end of the test.
    std::optional<SpawnedSession> first = std::move(*started);
    const uint32_t old_pid = *first->handle.pid;
    auto init = first->events.recv({}, util::deadline_in(kivo_test::kReadyLimit));
    ASSERT_TRUE(init);  // the agent runs
    // A receiver of its own, because the one in the handle goes away with first.reset().
    util::WatchReceiver<bool> old_exit = first->handle.exit;

    // The same key as before, so this start replaces the first process in the transport.
    auto second = transport.spawn(agent.spec());
    ASSERT_TRUE(second);
    EXPECT_NE(*second->handle.pid, old_pid);
    EXPECT_FALSE(process_gone(old_pid));  // the caller still holds the first handle
    first.reset();

    auto exited = old_exit.wait_for([](bool b) { return b; }, {},
                                    util::deadline_in(kivo_test::kReadyLimit));
    ASSERT_TRUE(exited);
    // Needs no polling: the watch turns true after the process has been reaped.
    EXPECT_TRUE(process_gone(old_pid));
    EXPECT_FALSE(process_gone(*second->handle.pid));
}

TEST(EmbeddedClaude, AGivenSinkGetsEveryEventTaggedInOrderAndNoQueueComesBack) {
    Agent agent;
    EmbeddedClaude::Options options;
    options.environment = [env = agent.env("init s-1\nresult one\nresult two\nexit 4")] { return env; };
    Transport transport(std::make_unique<EmbeddedClaude>(kivo_test::fake_agent_path(), options));
    // Room for one: the process's threads wait on the consumer's queue itself.
    auto [tx, rx] = util::channel<std::pair<int, StreamEvent>>(1);
    // The callback turns an agent event into the consumer's own element type, here a pair with the
    // tag 7, before it enters the consumer's queue. Four events pass through a queue with room for
    // one, so the process's tasks have to wait for the loop below without losing or reordering
    // any.
    auto started = transport.spawn(
        agent.spec(), EventSink::admitting(std::move(tx), [](StreamEvent&& e, std::stop_token)
                                               -> util::WaitResult<std::pair<int, StreamEvent>> {
                          return std::pair{7, std::move(e)};
                      }));
    ASSERT_TRUE(started) << started.error().text();
    // The error must be `closed` and not a timeout: with a sink given, the returned receiver has
    // no sender behind it.
    EXPECT_EQ(started->events.recv({}, util::no_wait).error(), util::WaitError::closed);

    std::vector<std::string> seen;
    while (auto e = rx.recv({}, util::deadline_in(kivo_test::kReadyLimit))) {
        EXPECT_EQ(e->first, 7);
        const auto& v = e->second.value;
        // Events of other kinds get past the tag check but aren't added to `seen`, so they don't
        // disturb the order compared at the end.
        if (const auto* init = std::get_if<StreamEvent::Init>(&v)) {
            seen.push_back("init " + init->session_id);
        } else if (const auto* result = std::get_if<StreamEvent::Result>(&v)) {
            seen.push_back("result " + result->raw.value("result", ""));
        } else if (const auto* exit = std::get_if<StreamEvent::Exit>(&v)) {
            // An exit without a code would show as "exit -1" and fail the comparison.
            seen.push_back("exit " + std::to_string(exit->code.value_or(-1)));
            break;
        }
    }
    EXPECT_THAT(seen, ElementsAreArray({"init s-1", "result one", "result two", "exit 4"}));
}

TEST(EmbeddedClaude, TheExitIsOnTheWatchWhileTheSinkHasNoRoomForItsEvent) {
    // Whoever waits for the exit may be the very consumer that is not reading meanwhile.
    Agent agent;
    EmbeddedClaude backend = agent.backend("exit 5");
    auto [tx, rx] = util::channel<StreamEvent>(1);
    // Fills the single place before the agent starts, so its Exit event can't be queued until the
    // test reads.
    ASSERT_TRUE(tx.send({StreamEvent::Stderr{"earlier"}}, {}));
    // A copy of the sender is passed and the local one lives on, so the channel doesn't close when
    // the process's tasks finish.
    auto started = backend.spawn(agent.spec(), tx);
    ASSERT_TRUE(started) << started.error().text();
    util::WatchReceiver<bool> exit = started->exit;
    // Nothing has been read yet. If the watch were set after the Exit event was delivered, this
    // wait would run into its deadline.
    EXPECT_TRUE(exit.wait_for([](bool b) { return b; }, {}, util::deadline_in(kivo_test::kReadyLimit)));
    // Taking the earlier event frees the place the Exit event is waiting for.
    EXPECT_EQ(rx.recv({})->value, (StreamEvent{StreamEvent::Stderr{"earlier"}}.value));
    auto last = rx.recv({}, util::deadline_in(kivo_test::kReadyLimit));
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, (StreamEvent{StreamEvent::Exit{5}}));
}

TEST(EmbeddedClaude, DestroyingTheBackendKillsItsAgents) {
    Agent agent;
    std::optional<uint32_t> pid;
    // Declared outside the block, like `pid`, because the handle and the backend both end with it.
    util::WatchReceiver<bool> exit;
    {
        EmbeddedClaude backend = agent.backend("hang");
        auto started = start(backend, agent.spec());
        ASSERT_TRUE(started);
        pid = started->handle.pid;
        exit = started->handle.exit;
    }
    // Checked without waiting: the child must already be dead when the block has been left.
    EXPECT_TRUE(process_gone(*pid));
    // The watch has not turned true, so a child killed this way isn't announced as an exit.
    EXPECT_FALSE(exit.wait_for([](bool b) { return b; }, {}, util::no_wait).has_value());
}

}  // namespace
}  // namespace kivo_core::transport
