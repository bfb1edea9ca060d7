#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/store/sqlite.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_agent.h"

// The real daemon with scripted fake agents: each session's agent reads its script from, and
// records into, a working directory of its own; the snapshot, the database and the agent's
// record are read back as they are.
namespace kivo_test {

namespace live_daemon_detail {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Each agent reads its script from, and records into, its own working directory.
constexpr std::string_view kScript = "agent.script";
constexpr std::string_view kRecord = "agent.jsonl";

struct LiveDaemon {
    LiveDaemon() {
        d.extra_env = {{"KIVO_CLAUDE_BIN", fake_agent_path()},
                       {"FAKE_AGENT_SCRIPT", std::string(kScript)},
                       {"FAKE_AGENT_RECORD", std::string(kRecord)}};
    }

    // Writes the agent's script into a directory of its own and spawns the session there.
    fs::path spawn(const std::string& key, const std::string& script) {
        return d.spawn_scripted(key, script, "app", key);
    }

    FakeAgentRecord record(const fs::path& dir) {
        return read_fake_agent_record((dir / kRecord).string());
    }

    std::optional<json> session(const std::string& key) {
        json s = d.session(key);
        if (s.is_null()) return std::nullopt;
        return s;
    }

    bool in_state(const std::string& key, std::string_view state) {
        auto s = session(key);
        return s && (*s)["state"] == state;
    }

    uint64_t seq() {
        json snap = d.snapshot();
        return snap.is_object() ? snap["seq"].get<uint64_t>() : 0;
    }

    // Idle with nothing queued: every turn handed over has been answered.
    bool drained(const std::string& key) {
        auto s = session(key);
        return s && (*s)["state"] == "idle" && (*s)["queued_inputs"].empty();
    }

    void input(const std::string& key, const std::string& text) {
        auto r = d.post("/ops", json{{"type", "input"}, {"key", key}, {"text", text}}.dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 202u) << r->body;
    }

    std::optional<kivo_core::store::Connection> open_db() {
        auto conn = kivo_core::store::Connection::open((d.data / "core.db").string(),
                                                       kivo_core::store::OpenMode::read_only);
        EXPECT_TRUE(conn) << conn.error().text();
        if (!conn) return std::nullopt;
        return std::move(*conn);
    }

    // The number `sql` counts in the daemon's database (what its commits hold so far).
    int64_t count(std::string_view sql) {
        auto conn = open_db();
        if (!conn) return -1;
        auto stmt = kivo_core::store::prepare_bound(*conn, sql);
        if (!stmt || !stmt->step().value_or(false)) return -1;
        return stmt->column_int64(0).value_or(-1);
    }

    // The stored events of `key` in seq order.
    std::vector<json> stored(const std::string& key) {
        std::vector<json> out;
        auto conn = open_db();
        if (!conn) return out;
        auto stmt = kivo_core::store::prepare_bound(
            *conn, "SELECT event FROM stream_events WHERE session_key = ?1 ORDER BY seq", key);
        EXPECT_TRUE(stmt);
        while (stmt && stmt->step().value_or(false)) out.push_back(json::parse(stmt->column_text(0).value_or("null")));
        return out;
    }

    Daemon d;
};

// Running and not a zombie. A process that ends while its stat is read fails the read
// (ESRCH): it is not running either.
inline bool alive(int pid) {
    std::string text;
    try {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        text.assign(std::istreambuf_iterator<char>(stat), {});
    } catch (const std::exception&) {
        return false;
    }
    if (text.empty()) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

inline int agent_pid(LiveDaemon& t, const fs::path& dir) {
    std::optional<int> pid;
    EXPECT_TRUE(eventually([&] { return (pid = t.record(dir).pid).has_value(); }));
    return pid.value_or(0);
}

}  // namespace live_daemon_detail

using live_daemon_detail::agent_pid;
using live_daemon_detail::alive;
using live_daemon_detail::LiveDaemon;

}  // namespace kivo_test
