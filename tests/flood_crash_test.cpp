// A daemon killed outright in the middle of a flood of agent lines loses no event that a client
// of its event stream was shown: the real binary, two agents writing as fast as they can, and
// SIGKILL while the client reads.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/sqlite.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_agent.h"

namespace {

namespace fs = std::filesystem;
namespace store = kivo_core::store;
using nlohmann::json;

// The "#I" index of a stamped agent line, -1 for any other event.
int64_t stamp_index(const json& event) {
    const std::string text = event.dump();
    const auto stamp = text.find("stamp ");
    if (stamp == std::string::npos) return -1;
    const auto hash = text.find('#', stamp);
    return hash == std::string::npos ? -1 : std::stoll(text.substr(hash + 1));
}

TEST(FloodCrash, EveryEventAClientSawIsStoredAfterAKillInTheMiddleOfAFlood) {
    kivo_test::Daemon d;
    d.extra_env = {{"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                   {"FAKE_AGENT_SCRIPT", "agent.script"}};
    const std::vector<std::string> keys = {"flood-a", "flood-b"};

    struct Seen {
        std::string key;
        json event;
    };
    std::map<int64_t, Seen> seen;  // by seq
    {
        kivo_test::Running running(d);
        ASSERT_TRUE(running.up);
        kivo_test::StreamClient client(d.port, kivo_test::http_request(d.port, "GET", "/events"));
        ASSERT_TRUE(client.read_until("event: snapshot\n"));
        for (const auto& key : keys) {
            ASSERT_FALSE(
                d.spawn_scripted(key, "init s\nread\nstamped 200000 0\nhang\n", key, key).empty());
        }
        // Killed while the agents are still writing: well before their 400,000 lines are in.
        while (seen.size() < 3000) {
            auto frame = client.read_until("\n\n");
            ASSERT_TRUE(frame) << "the stream ended after " << seen.size() << " events";
            if (!frame->starts_with("event: stream\n")) continue;
            const json data = json::parse(frame->substr(frame->find("data: ") + 6));
            seen[data["seq"].get<int64_t>()] = {data["session_key"], data["event"]};
        }
        running.kill();
    }

    // The next daemon opens the same files (recovering the log) and is stopped as usual.
    d.lease = kivo_test::lease_port();
    d.port = d.lease.port();
    d.addr = "127.0.0.1:" + std::to_string(d.port);
    {
        kivo_test::Running again(d);
        ASSERT_TRUE(again.up);
        again.stop();
    }

    auto conn = store::Connection::open((d.data / "core.db").string(), store::OpenMode::read_only);
    ASSERT_TRUE(conn) << conn.error().text();
    for (const auto& [seq, s] : seen) {
        auto stmt = store::prepare_bound(*conn, "SELECT session_key, event FROM stream_events WHERE seq = ?1", seq);
        ASSERT_TRUE(stmt && stmt->step().value_or(false)) << "seq " << seq << " was shown but is not stored";
        EXPECT_EQ(stmt->column_text(0).value_or(""), s.key) << "seq " << seq;
        EXPECT_EQ(json::parse(stmt->column_text(1).value_or("null")), s.event) << "seq " << seq;
    }
    // Each session's stored lines are the agent's first lines, in order, none missing.
    for (const auto& key : keys) {
        auto stmt = store::prepare_bound(
            *conn, "SELECT event FROM stream_events WHERE session_key = ?1 ORDER BY seq", key);
        ASSERT_TRUE(stmt);
        int64_t next = 0;
        while (stmt->step().value_or(false)) {
            const int64_t index = stamp_index(json::parse(stmt->column_text(0).value_or("null")));
            if (index < 0) continue;
            ASSERT_EQ(index, next) << key;
            ++next;
        }
        EXPECT_GT(next, 0) << key;
        EXPECT_LT(next, 200000) << key << ": the flood was over before the kill";
    }
}

}  // namespace
