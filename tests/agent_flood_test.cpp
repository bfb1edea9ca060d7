// An agent that writes large lines faster than the daemon stores them waits on its own pipe:
// what it has written and the daemon has not yet stored stays within its session's cap of
// waiting bytes, nothing it wrote is lost, and another session's lines keep arriving while it
// floods. The real binary and two scripted agents, one flooding without end.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/orchestrator/spawn.h"
#include "core/store/sqlite.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_agent.h"

namespace {

namespace fs = std::filesystem;
namespace store = kivo_core::store;
using nlohmann::json;

constexpr uint64_t kLine = uint64_t{1} << 20;
// Whole lines that fit in the cap; each line counts a little more than its text.
constexpr int64_t kCapLines =
    static_cast<int64_t>(kivo_core::orchestrator::spawn::kWaitingBytesPerSession / kLine);

// The "#I" index of a flood row's text, -1 for any other row.
int64_t flood_index(const std::string& row) {
    const auto at = row.find("flood #");
    return at == std::string::npos ? -1 : std::stoll(row.substr(at + 7, 20));
}

// Lines the flooding agent has written whole: one past the last index it recorded.
int64_t flood_written(const fs::path& record) {
    std::ifstream in(record);
    int64_t written = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"kind\":\"flood\"") == std::string::npos) continue;
        written = std::max(written, json::parse(line)["value"].get<int64_t>() + 1);
    }
    return written;
}

// Flood rows stored (rows keep the agent's order, so they are its first lines).
int64_t flood_stored(store::Connection& conn) {
    auto stmt = store::prepare_bound(
        conn, "SELECT COUNT(*) FROM stream_events WHERE session_key = ?1 AND event LIKE '%flood #%'",
        "flood");
    if (!stmt || !stmt->step().value_or(false)) return 0;
    return stmt->column_optional_int64(0).value_or(std::nullopt).value_or(0);
}

// Rows of `key` that its stream budget dropped so far, as its note says; 0 without the note.
int64_t dropped_rows(const kivo_test::Daemon& d, const std::string& key) {
    constexpr std::string_view kCount = "не сохранено строк: ";
    const json s = d.session(key);
    if (!s.is_object()) return 0;
    const std::string note = s.value("watchdog", "");
    const auto at = note.find(kCount);
    return at == std::string::npos ? 0 : std::stoll(note.substr(at + kCount.size()));
}

int64_t stamps_stored(store::Connection& conn) {
    auto stmt = store::prepare_bound(
        conn, "SELECT COUNT(*) FROM stream_events WHERE session_key = ?1 AND event LIKE '%stamp %'",
        "steady");
    if (!stmt || !stmt->step().value_or(false)) return 0;
    return stmt->column_optional_int64(0).value_or(std::nullopt).value_or(0);
}

int64_t markers_stored(store::Connection& conn) {
    auto stmt = store::prepare_bound(
        conn,
        "SELECT COUNT(*) FROM stream_events WHERE session_key = ?1 AND event LIKE '%budget-dropped%'",
        "flood");
    if (!stmt || !stmt->step().value_or(false)) return 0;
    return stmt->column_optional_int64(0).value_or(std::nullopt).value_or(0);
}

TEST(AgentFlood, AFloodingAgentWaitsWithinItsCapWhileAnotherSessionsLinesArrive) {
    constexpr int64_t kStamps = 20;
    kivo_test::Daemon d;
    d.run_limit = std::chrono::seconds(300);
    const fs::path record = d.home / "agents.record";
    d.extra_env = {{"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                   {"FAKE_AGENT_SCRIPT", "agent.script"},
                   {"FAKE_AGENT_RECORD", record.string()},
                   // Rows past a small stored budget are dropped and counted: the disk stays small.
                   {"KIVO_SESSION_EVENT_BUDGET_MIB", "8"}};
    auto spawn = [&](const std::string& key, const std::string& script) {
        (void)d.spawn_scripted(key, script, key, "");
    };

    // Written and not yet stored: the lines within the cap, the one the reader holds while it
    // waits for room, and one written whole whose recording was not read yet.
    const int64_t bound = kCapLines + 2;
    int64_t widest = 0;
    int64_t written = 0;
    int64_t stored = 0;
    int64_t stamps = 0;
    {
        kivo_test::Running running(d);
        ASSERT_TRUE(running.up);
        spawn("flood", "init s\nread\nflood 0 " + std::to_string(kLine) + "\n");
        bool steady_started = false;
        std::optional<store::Connection> conn;
        // Done once the other session's lines are all in (the flooder never ends: they arrived
        // while it flooded) and the flooder has written four caps' worth, far past the point
        // where its lines would otherwise pile up.
        const bool done = kivo_test::eventually(
            [&] {
                if (!conn) {
                    auto opened = store::Connection::open((d.data / "core.db").string(),
                                                          store::OpenMode::read_only);
                    if (!opened) return false;
                    conn = std::move(*opened);
                }
                // Written first, handled second: a row handled in between only narrows the gap.
                // Past the session's stored budget its rows are dropped and counted: handled
                // is what is stored and what was counted.
                written = flood_written(record);
                stored = flood_stored(*conn) + dropped_rows(d, "flood");
                widest = std::max(widest, written - stored);
                if (widest > bound) return true;  // failed: no need to go on
                if (!steady_started && stored >= kCapLines / 2) {
                    spawn("steady", "init s\nread\nstamped " + std::to_string(kStamps) + " 0\nhang\n");
                    steady_started = true;
                }
                stamps = steady_started ? stamps_stored(*conn) : 0;
                return stamps == kStamps && written >= 4 * kCapLines;
            },
            std::chrono::seconds(240));
        ASSERT_LE(widest, bound) << "lines written and not handled; now " << written
                                 << " written, " << stored << " handled";
        ASSERT_TRUE(done) << written << " flood lines written, " << stored << " handled, " << stamps
                          << " of the other session's lines stored";
        // The flooder's end marks what its budget dropped; the mark is waited for here rather
        // than left to the daemon's shutdown.
        auto killed = d.post("/ops", json{{"type", "kill_session"}, {"key", "flood"}}.dump());
        ASSERT_TRUE(killed && killed->status == 202) << (killed ? killed->body : "no answer");
        ASSERT_TRUE(kivo_test::eventually([&] { return markers_stored(*conn) > 0; },
                                          std::chrono::seconds(120)));
        EXPECT_TRUE(running.stop().status.success());
    }

    // Nothing the flooder wrote was lost on its way: its rows are its first lines in order, none
    // missing, and the budget's marker counts the rest that reached the daemon.
    auto conn = store::Connection::open((d.data / "core.db").string(), store::OpenMode::read_only);
    ASSERT_TRUE(conn) << conn.error().text();
    auto stmt = store::prepare_bound(
        *conn, "SELECT substr(event, 1, 4096) FROM stream_events WHERE session_key = ?1 ORDER BY seq",
        "flood");
    ASSERT_TRUE(stmt);
    int64_t next = 0;
    int64_t dropped = 0;
    while (stmt->step().value_or(false)) {
        const std::string row = stmt->column_text(0).value_or("");
        if (row.find("budget-dropped") != std::string::npos) {
            dropped = json::parse(row)["dropped_rows"].get<int64_t>();
            continue;
        }
        // The line the kill cut off is stored as what it is, a line that is no message.
        if (row.starts_with("{\"kind\":\"unknown\"")) continue;
        const int64_t index = flood_index(row);
        if (index < 0) continue;
        ASSERT_EQ(index, next);
        ++next;
    }
    EXPECT_GT(dropped, 0);
    EXPECT_GE(next + dropped, 4 * kCapLines - bound);
}

}  // namespace
