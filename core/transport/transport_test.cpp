/*
 * Checks Transport's session registry against a fake backend, so no real agent process starts. A
 * test spawns sessions by key, acts on them, then compares two sides: what the registry stores for
 * the key (spec, session id, pid, restart count) and what the backend received (launch specs, kill
 * requests, control lines). The registry is asked by key, while the fake's processes are asked by
 * launch index, counted from 0 across all keys. A respawn therefore moves a key on to a new index,
 * and the expected indexes depend on the order of the starts in each test.
 */
#include "core/transport/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/transport/args.h"
#include "tests/support/fake_backend.h"
#include "tests/support/log_capture.h"

namespace kivo_core::transport {
namespace {

using K = TransportError::Kind;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using FakeBackend = kivo_test::FakeAgentBackend;

struct Registry : ::testing::Test {
    Registry() {
        auto owned = std::make_unique<FakeBackend>();
        // Taken before the move on the next line, which leaves owned empty.
        backend = owned.get();
        transport = std::make_unique<Transport>(std::move(owned));
    }
    store::SessionSpec spec(std::string key = "A-1") {
        store::SessionSpec s;
        // Built before key is moved from on the next line; the other way round the path could lose
        // the key. The default key gives dir "/w/A-1".
        s.dir = "/w/" + key;
        s.key = std::move(key);
        s.prompt = "go";
        return s;
    }
    // Starts `key` and drops the returned handle and events.
    void start(const std::string& key) { ASSERT_TRUE(transport->spawn(spec(key))); }

    // Not owning: transport holds the backend, so this pointer is good only while transport keeps
    // it.
    FakeBackend* backend = nullptr;
    std::unique_ptr<Transport> transport;
};

// Three ways to miss: calls that return an expected fail with the key as detail, the optional
// lookups give nullopt, and the setters do nothing. None of them may create an entry, which the
// second look at session_keys confirms.
TEST_F(Registry, UnregisteredKey) {
    EXPECT_EQ(transport->handle("x").error(), (TransportError{K::NoSuchSession, "x"}));
    EXPECT_EQ(transport->spec_of("x").error(), (TransportError{K::NoSuchSession, "x"}));
    EXPECT_EQ(transport->pid_of("x"), std::nullopt);
    EXPECT_EQ(transport->dir_of("x"), std::nullopt);
    EXPECT_EQ(transport->stats_of("x"), std::nullopt);
    EXPECT_THAT(transport->session_keys(), IsEmpty());
    transport->set_session_id("x", "s");
    transport->set_gate_pending("x", true);
    // The mode is checked and returned even though there is no session to store it in, so a
    // returned value does not prove that the key exists.
    EXPECT_EQ(transport->set_permission_mode("x", "plan"), "plan");
    EXPECT_EQ(transport->restart("x").error(), (TransportError{K::NoSuchSession, "x"}));
    EXPECT_EQ(transport->respawn_with_prompt("x", "p").error(), (TransportError{K::NoSuchSession, "x"}));
    EXPECT_EQ(transport->respawn_with_model("x", "opus").error(), (TransportError{K::NoSuchSession, "x"}));
    EXPECT_THAT(transport->session_keys(), IsEmpty());
    // The key is looked up before anything is launched, so the failed restart and respawns never
    // reached the backend.
    EXPECT_THAT(backend->specs(), IsEmpty());
}

TEST_F(Registry, LookupsAndUpdates) {
    start("A-1");
    start("B-2");
    EXPECT_THAT(transport->session_keys(), ::testing::UnorderedElementsAre("A-1", "B-2"));
    // The fake's pids follow the launches: 100 for A-1, the first, and 101 for B-2, the second.
    EXPECT_EQ(transport->pid_of("A-1"), 100u);
    EXPECT_EQ(transport->dir_of("B-2"), std::filesystem::path("/w/B-2"));
    EXPECT_EQ(transport->handle("B-2")->pid, 101u);

    transport->set_session_id("A-1", "s-1");
    EXPECT_EQ(transport->spec_of("A-1")->session_id, "s-1");
    EXPECT_EQ(transport->spec_of("B-2")->session_id, std::nullopt);

    transport->set_gate_pending("A-1", true);
    EXPECT_TRUE(transport->stats_of("A-1")->gate_pending);
    EXPECT_FALSE(transport->stats_of("B-2")->gate_pending);
}

TEST_F(Registry, SetPermissionModeStoresOnlyValidModes) {
    start("A-1");
    // The mode is trimmed before it is checked, and the trimmed form is both returned and stored.
    EXPECT_EQ(transport->set_permission_mode("A-1", " plan "), "plan");
    EXPECT_EQ(transport->spec_of("A-1")->spec.permission_mode, "plan");
    // Case counts: "Plan" is refused with nullopt, and the "plan" stored before stays.
    EXPECT_EQ(transport->set_permission_mode("A-1", "Plan"), std::nullopt);
    EXPECT_EQ(transport->spec_of("A-1")->spec.permission_mode, "plan");
}

TEST_F(Registry, SpawningAKnownKeyReplacesTheHandleKeepsRestartsAndClearsTheSessionId) {
    start("A-1");
    // The returned session is a temporary that dies with this statement. Keeping it in a variable
    // would hold a copy of the handle and keep kill channel 1 open, failing the check at the end.
    ASSERT_TRUE(transport->restart("A-1"));
    transport->set_session_id("A-1", "s-1");
    store::SessionSpec next = spec("A-1");
    next.prompt = "again";
    ASSERT_TRUE(transport->spawn(next));

    // Third launch: 100 was the first spawn, 101 the restart, 102 this spawn.
    EXPECT_EQ(transport->pid_of("A-1"), 102u);
    // A plain spawn on a known key does not count as a restart, nor does it reset the count to 0.
    EXPECT_EQ(transport->stats_of("A-1")->restarts, 1u);
    EXPECT_EQ(transport->spec_of("A-1")->session_id, std::nullopt);
    EXPECT_EQ(transport->spec_of("A-1")->spec.prompt, "again");
    // No copy of the earlier handles is left, so their processes' writers see the end.
    EXPECT_TRUE(backend->kill_channel_closed(0));
    EXPECT_TRUE(backend->kill_channel_closed(1));
    // The session writer takes a closed kill channel as an order to kill the process tree, so the
    // registry must go on holding the latest handle.
    EXPECT_FALSE(backend->kill_channel_closed(2));
}

TEST_F(Registry, RestartCountsAndResumeRespawnsKeepTheCountAndTheSessionId) {
    start("A-1");
    // Each restart adds one, and the returned handle already shows the new count: 1, 2, 3.
    for (uint32_t n = 1; n <= 3; ++n) {
        auto started = transport->restart("A-1");
        ASSERT_TRUE(started);
        EXPECT_EQ(started->handle.stats->get().restarts, n);
    }
    // Set after the loop, because a restart of a session that resumed nothing drops the id, as the
    // end of this test shows.
    transport->set_session_id("A-1", "s-7");

    auto respawned = transport->respawn_with_model("A-1", "sonnet");
    ASSERT_TRUE(respawned);
    EXPECT_EQ(respawned->handle.stats->get().restarts, 3u);
    // The resume id goes into the spec of this launch alone. The stored spec takes the new model
    // but no resume id.
    const store::SessionSpec launched = backend->specs().back();
    EXPECT_EQ(launched.model, "sonnet");
    EXPECT_EQ(launched.resume_session_id, "s-7");
    auto stored = transport->spec_of("A-1");
    EXPECT_EQ(stored->spec.model, "sonnet");
    EXPECT_EQ(stored->spec.resume_session_id, std::nullopt);  // the stored spec keeps its own
    EXPECT_EQ(stored->session_id, "s-7");

    ASSERT_TRUE(transport->respawn_with_effort("A-1", "max"));
    ASSERT_TRUE(transport->respawn_with_permission_mode("A-1", "plan"));
    EXPECT_EQ(backend->specs().back().resume_session_id, "s-7");
    EXPECT_EQ(transport->spec_of("A-1")->spec.effort, "max");
    EXPECT_EQ(transport->spec_of("A-1")->spec.permission_mode, "plan");

    // A new prompt is a hand-off to a fresh conversation: nothing is resumed and the old session
    // id is forgotten.
    ASSERT_TRUE(transport->respawn_with_prompt("A-1", "hand-off"));
    EXPECT_EQ(backend->specs().back().resume_session_id, std::nullopt);
    EXPECT_EQ(transport->spec_of("A-1")->spec.prompt, "hand-off");
    EXPECT_EQ(transport->spec_of("A-1")->session_id, std::nullopt);
    // Four respawns have run since the loop and the count is still 3; restart is what raises it.
    EXPECT_EQ(transport->stats_of("A-1")->restarts, 3u);

    transport->set_session_id("A-1", "s-8");
    ASSERT_TRUE(transport->restart("A-1"));
    // The launch before this restart resumed nothing, so the restart begins anew and s-8 is
    // dropped, while the count goes from 3 to 4.
    EXPECT_EQ(transport->spec_of("A-1")->session_id, std::nullopt);
    EXPECT_EQ(transport->stats_of("A-1")->restarts, 4u);
}

// A process started to resume a conversation carries it before its agent reports its start
// (an agent may do so only with its next turn): the respawns and a restart go on with it, or
// with the id the agent reports for it; a hand-off leaves it for good.
TEST_F(Registry, AResumedLaunchCarriesItsConversationUntilItsAgentReportsOne) {
    store::SessionSpec resumed = spec("A-1");
    resumed.prompt.clear();
    resumed.resume_session_id = "s-1";
    ASSERT_TRUE(transport->spawn(resumed));
    // The id is known straight from the launch spec; set_session_id has not been called yet.
    EXPECT_EQ(transport->spec_of("A-1")->session_id, "s-1");

    ASSERT_TRUE(transport->respawn_with_model("A-1", "sonnet"));
    EXPECT_EQ(backend->specs().back().resume_session_id, "s-1");
    ASSERT_TRUE(transport->respawn_with_permission_mode("A-1", "plan"));
    EXPECT_EQ(backend->specs().back().resume_session_id, "s-1");
    EXPECT_EQ(transport->spec_of("A-1")->session_id, "s-1");

    transport->set_session_id("A-1", "s-2");  // the agent's own id for the same conversation
    // Unlike a session that began fresh, one started to resume keeps its conversation across a
    // restart, here under the newer id s-2 and not the s-1 of its first launch.
    ASSERT_TRUE(transport->restart("A-1"));
    EXPECT_EQ(backend->specs().back().resume_session_id, "s-2");
    EXPECT_EQ(transport->spec_of("A-1")->session_id, "s-2");
    ASSERT_TRUE(transport->respawn_with_effort("A-1", "max"));
    EXPECT_EQ(backend->specs().back().resume_session_id, "s-2");

    // An empty prompt is a hand-off too. The resume id must leave the stored spec as well as the
    // session id, or the restart below would bring the old conversation back.
    ASSERT_TRUE(transport->respawn_with_prompt("A-1", ""));
    EXPECT_EQ(backend->specs().back().resume_session_id, std::nullopt);
    EXPECT_EQ(transport->spec_of("A-1")->spec.resume_session_id, std::nullopt);
    EXPECT_EQ(transport->spec_of("A-1")->session_id, std::nullopt);
    ASSERT_TRUE(transport->restart("A-1"));
    EXPECT_EQ(backend->specs().back().resume_session_id, std::nullopt);

    // An id the agent could not be given is no conversation the process resumed.
    store::SessionSpec foreign = spec("B-2");
    // The value looks like an option. The spawn still succeeds, but the key gets no session id
    // from it.
    foreign.resume_session_id = "--help";
    ASSERT_TRUE(transport->spawn(foreign));
    EXPECT_EQ(transport->spec_of("B-2")->session_id, std::nullopt);
}

// A conversation named among the launch's extra arguments is the one the process resumes, as
// one named in its resume field: the respawns pass it once (twice, the agent's option parser
// would pick one of two), an id the agent reports replaces it, and a hand-off leaves it.
TEST_F(Registry, AResumeAmongTheExtraArgumentsIsTheKeysConversation) {
    // The conversations the latest launch's arguments resume.
    auto resumed_in_args = [&] {
        // Rebuilds the arguments from the latest launch's spec and collects the ids in both
        // spellings, so a conversation passed twice shows up as two entries.
        std::vector<std::string> ids;
        auto args = build_agent_args(backend->specs().back());
        // An ASSERT cannot be used in a lambda that returns a value, so the loop condition tests
        // args itself and skips a failed build.
        EXPECT_TRUE(args);
        for (size_t i = 0; args && i < args->size(); ++i) {
            const std::string& arg = (*args)[i];
            if (arg == "--resume" && i + 1 < args->size()) ids.push_back((*args)[i + 1]);
            // "--resume=" is nine characters long, so substr(9) leaves the id.
            if (arg.starts_with("--resume=")) ids.push_back(arg.substr(9));
        }
        return ids;
    };
    using Extra = std::vector<std::string>;
    // Covers the id as a separate argument and joined with "=", with --debug once after and once
    // before it, to show that removing the resume leaves its neighbours alone.
    for (const Extra& extra : {Extra{"--resume", "s-1", "--debug"}, Extra{"--debug", "--resume=s-1"}}) {
        // Labels a failure with "s-1" in the first pass and "--resume=s-1" in the second.
        SCOPED_TRACE(extra[1]);
        store::SessionSpec resumed = spec("A-1");
        resumed.prompt.clear();
        resumed.extra_args = extra;
        // The second pass spawns over the entry the first one left, and the new spec decides the
        // conversation.
        ASSERT_TRUE(transport->spawn(resumed));
        EXPECT_EQ(transport->spec_of("A-1")->session_id, "s-1");
        EXPECT_THAT(resumed_in_args(), ::testing::ElementsAre("s-1"));

        ASSERT_TRUE(transport->respawn_with_model("A-1", "sonnet"));
        EXPECT_THAT(resumed_in_args(), ::testing::ElementsAre("s-1"));
        // Only the resume is taken out of the extra arguments; the rest are passed on.
        EXPECT_THAT(backend->specs().back().extra_args, ::testing::Contains("--debug"));
        transport->set_session_id("A-1", "s-2");
        ASSERT_TRUE(transport->respawn_with_effort("A-1", "max"));
        EXPECT_THAT(resumed_in_args(), ::testing::ElementsAre("s-2"));
        ASSERT_TRUE(transport->restart("A-1"));
        EXPECT_THAT(resumed_in_args(), ::testing::ElementsAre("s-2"));

        // The hand-off has to strip the resume from the stored extra arguments too, which the
        // restart after it proves.
        ASSERT_TRUE(transport->respawn_with_prompt("A-1", ""));
        EXPECT_THAT(resumed_in_args(), IsEmpty());
        ASSERT_TRUE(transport->restart("A-1"));
        EXPECT_THAT(resumed_in_args(), IsEmpty());
    }
    // Named both ways, the resume field wins.
    store::SessionSpec both = spec("B-2");
    both.resume_session_id = "s-3";
    both.extra_args = {"--resume", "s-4"};
    ASSERT_TRUE(transport->spawn(both));
    // One expected element also means that s-4 is not passed beside s-3.
    EXPECT_THAT(resumed_in_args(), ::testing::ElementsAre("s-3"));
    EXPECT_EQ(transport->spec_of("B-2")->session_id, "s-3");
}

TEST_F(Registry, ResumeRespawnWithoutSessionIdWarnsOnceAndStartsWithoutResume) {
    struct Case {
        std::function<std::expected<SpawnedSession, TransportError>(Transport&)> respawn;
        const char* warning;
    };
    // Each respawn has its own warning text. All run on one session that never gets an id, so each
    // has nothing to resume.
    const Case cases[] = {
        {[](Transport& t) { return t.respawn_with_effort("A-1", "low"); },
         "resume-respawn без session_id — --resume опущен, процесс стартует без контекста "
         "(TOVRA-1313)"},
        {[](Transport& t) { return t.respawn_with_model("A-1", "haiku"); },
         "resume-respawn (model) без session_id — --resume опущен, процесс стартует без "
         "контекста (TOVRA-1313)"},
        {[](Transport& t) { return t.respawn_with_permission_mode("A-1", "plan"); },
         "resume-respawn (permission_mode) без session_id — --resume опущен, процесс стартует "
         "без контекста (TOVRA-1313)"},
    };
    start("A-1");
    for (const Case& c : cases) {
        // A new capture for each case, so the count below covers this respawn alone.
        kivo_test::LogCapture log;
        ASSERT_TRUE(c.respawn(*transport));
        EXPECT_EQ(backend->specs().back().resume_session_id, std::nullopt);
        auto lines = log.lines_with("resume-respawn");
        // An ASSERT, since lines[0] is read next and needs the line to exist.
        ASSERT_EQ(lines.size(), 1u) << c.warning;
        EXPECT_THAT(lines[0], HasSubstr(std::string("WARN kivo_core::transport: ") + c.warning +
                                        " key=A-1"));
    }
}

TEST_F(Registry, FailedStartsLeaveTheEntryAsItWas) {
    start("A-1");
    transport->set_session_id("A-1", "s-1");
    // Compared after the refused values, to show that they launched nothing.
    const size_t calls = backend->specs().size();

    // Invalid values are refused before anything starts and are never stored.
    EXPECT_EQ(transport->respawn_with_model("A-1", "Opus").error(), (TransportError{K::InvalidModel, "Opus"}));
    // The detail holds the trimmed value with its case kept: " XHIGH" is reported as "XHIGH".
    EXPECT_EQ(transport->respawn_with_effort("A-1", " XHIGH").error(),
              (TransportError{K::InvalidEffort, "XHIGH"}));
    EXPECT_EQ(backend->specs().size(), calls);

    // A start that fails keeps the old handle, counters, session id and spec.
    backend->fail_next(TransportError{K::Spawn, "Permission denied"});
    EXPECT_EQ(transport->respawn_with_prompt("A-1", "new").error().kind, K::Spawn);
    backend->fail_next(TransportError{K::Unavailable});
    EXPECT_EQ(transport->restart("A-1").error().kind, K::Unavailable);
    backend->fail_next(TransportError{K::Spawn, "x"});
    // A first start that fails registers no key, so B-2 is absent from session_keys at the end.
    EXPECT_FALSE(transport->spawn(spec("B-2")));

    auto stored = transport->spec_of("A-1");
    // The whole spec is compared with a freshly built one, so the prompt is still "go" and not the
    // "new" of the failed respawn.
    EXPECT_EQ(stored->spec, spec("A-1"));
    EXPECT_EQ(stored->session_id, "s-1");
    EXPECT_EQ(transport->pid_of("A-1"), 100u);
    EXPECT_EQ(transport->stats_of("A-1")->restarts, 0u);
    // Launch 0 is still the running process; had its handle been let go, its writer would kill it.
    EXPECT_FALSE(backend->kill_channel_closed(0));
    EXPECT_THAT(transport->session_keys(), ::testing::ElementsAre("A-1"));
}

TEST_F(Registry, ChannelOperationsOnAnUnregisteredKeySendNothing) {
    const TransportError missing{K::NoSuchSession, "x"};
    EXPECT_EQ(transport->send_input("x", SessionInput{.text = "hi"}).error(), missing);
    EXPECT_EQ(transport->send_control("x", "{}").error(), missing);
    EXPECT_EQ(transport->interrupt("x").error(), missing);
    EXPECT_EQ(transport->stop("x").error(), missing);
    EXPECT_EQ(transport->kill("x").error(), missing);
    EXPECT_EQ(transport->wait_exit("x", std::chrono::seconds(0)).error(), missing);
    // With no sessions there is nothing to confirm, so the list of unconfirmed keys is empty.
    EXPECT_THAT(transport->kill_all(std::chrono::seconds(0)), IsEmpty());
}

TEST_F(Registry, StopKillAndControlLinesGoToTheLatestProcess) {
    start("A-1");
    start("A-1");
    // A-1 was started twice, so the requests belong to launch 1.
    ASSERT_TRUE(transport->stop("A-1"));
    ASSERT_TRUE(transport->kill("A-1"));
    ASSERT_TRUE(transport->send_control("A-1", R"({"type":"control_response"})"));
    // Reading a request takes it off the channel, so the two reads also check the order: stop,
    // then kill.
    EXPECT_EQ(backend->kill_request(1), kStopRequest);
    EXPECT_EQ(backend->kill_request(1), kKillRequest);
    EXPECT_EQ(backend->control_line(1), R"({"type":"control_response"})");

    // The key is still registered, but its writer no longer takes anything, and that is reported
    // as a missing session too.
    backend->end_writer(1);
    EXPECT_EQ(transport->stop("A-1").error(), (TransportError{K::NoSuchSession, "A-1"}));
    EXPECT_EQ(transport->send_control("A-1", "{}").error(), (TransportError{K::NoSuchSession, "A-1"}));
}

TEST_F(Registry, InterruptIdsCountAcrossSessions) {
    start("A-1");
    start("B-2");
    ASSERT_TRUE(transport->interrupt("A-1"));
    ASSERT_TRUE(transport->interrupt("B-2"));
    ASSERT_TRUE(transport->interrupt("A-1"));
    auto id_of = [](const std::optional<std::string>& line) {
        // The JSON library writes object keys in alphabetical order, so request, request_id and
        // type leave the number between a fixed prefix and a fixed ending.
        const std::string prefix = R"({"request":{"subtype":"interrupt"},"request_id":"kivo-interrupt-)";
        EXPECT_TRUE(line && line->starts_with(prefix)) << line.value_or("(none)");
        EXPECT_TRUE(line && line->ends_with(R"(","type":"control_request"})"));
        // stoull stops at the first character that is not a digit, here the quote that closes the
        // id.
        return std::stoull(line->substr(prefix.size()));
    };
    // Later ids are compared with this one, so the test does not rely on where the counter starts.
    const uint64_t first = id_of(backend->control_line(0));
    EXPECT_EQ(id_of(backend->control_line(1)), first + 1);
    // The third interrupt went to A-1 again, so it is the second line of launch 0 and carries
    // first + 2: the counter is shared, not kept per session.
    EXPECT_EQ(id_of(backend->control_line(0)), first + 2);
}

TEST_F(Registry, SendInputReportsTheWritersAnswer) {
    start("A-1");
    // send_input waits for the writer's answer, so the fake has to be serving before the call and
    // is joined after it.
    auto ok = backend->serve_input(0, WriteAck{});
    EXPECT_TRUE(transport->send_input("A-1", SessionInput{.text = "hi"}));
    ok.join();
    // The writer's failure text becomes the detail of a Stdin error.
    auto failed = backend->serve_input(0, WriteAck(std::unexpected("Broken pipe")));
    EXPECT_EQ(transport->send_input("A-1", SessionInput{.text = "hi"}).error(),
              (TransportError{K::Stdin, "Broken pipe"}));
    failed.join();
    // The input is taken but never answered. With no write error to report, the caller is told
    // that the session is gone.
    auto unanswered = backend->serve_input(0, std::nullopt);
    EXPECT_EQ(transport->send_input("A-1", SessionInput{}).error(), (TransportError{K::NoSuchSession, "A-1"}));
    unanswered.join();
    backend->end_writer(0);
    EXPECT_EQ(transport->send_input("A-1", SessionInput{}).error(), (TransportError{K::NoSuchSession, "A-1"}));
}

TEST_F(Registry, WaitExitSendsAKillAndWaitsForTheExitWatch) {
    start("A-1");
    // A zero timeout still sends the kill, but cannot see the exit.
    EXPECT_EQ(transport->wait_exit("A-1", std::chrono::seconds(0)), false);
    // This also takes the request off the channel, so the thread below can react only to the kill
    // of the second wait_exit.
    EXPECT_EQ(backend->kill_request(0), kKillRequest);

    // The exit is set only after a kill has been seen, so a true result shows that wait_exit sent
    // one before it waited.
    std::thread exits([&] {
        while (!backend->kill_request(0)) std::this_thread::yield();
        backend->set_exited(0);
    });
    // The 30 seconds are an upper limit; the call returns once the exit is seen.
    EXPECT_EQ(transport->wait_exit("A-1", std::chrono::seconds(30)), true);
    exits.join();

    start("B-2");
    // B-2 is launch 1. Its writer ends without reporting an exit, and wait_exit counts that as
    // gone.
    backend->end_writer(1);
    EXPECT_EQ(transport->wait_exit("B-2", std::chrono::seconds(30)), true);
}

TEST_F(Registry, WaitExitDoesNotWaitForRoomBeyondItsTimeout) {
    start("A-1");
    // Every kill up to the capacity must be accepted, or the channel would not be full and the
    // call below would prove nothing.
    for (size_t i = 0; i < kKillCapacity; ++i) ASSERT_TRUE(transport->kill("A-1"));
    // The kill channel is full and nobody takes from it: the call still returns at its
    // deadline instead of waiting for room.
    EXPECT_EQ(transport->wait_exit("A-1", std::chrono::seconds(0)), false);
}

TEST_F(Registry, KillAllReturnsTheUnconfirmedKeys) {
    start("A-1");
    start("B-2");
    start("C-3");
    // Launch 0 is A-1, whose exit is seen, and launch 2 is C-3, whose writer is gone; both count
    // as ended. B-2, launch 1, shows neither within the 100 ms and is the one key returned.
    backend->set_exited(0);
    backend->end_writer(2);
    EXPECT_THAT(transport->kill_all(std::chrono::milliseconds(100)), ::testing::ElementsAre("B-2"));
}

}  // namespace
}  // namespace kivo_core::transport
