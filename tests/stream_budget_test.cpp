// An agent that prints without end fills neither the disk nor the database: past its budget a
// session's rows are dropped and counted, and the operator is told how many. The real binary,
// scripted agents flooding lines of several sizes, and the files they leave.

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/orchestrator/stream_budget.h"
#include "core/store/sqlite.h"
#include "tests/support/daemon_process.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/process_group.h"

namespace {

namespace fs = std::filesystem;
namespace store = kivo_core::store;
using nlohmann::json;

constexpr uint64_t kMiB = uint64_t{1} << 20;

uint64_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Agents run the script agent.script of their directory; each session's journal holds 1 MiB.
void with_scripted_agents_on_a_budget_of_one_mib(kivo_test::Daemon& d) {
    d.run_limit = std::chrono::seconds(240);
    d.extra_env = {{"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                   {"FAKE_AGENT_SCRIPT", "agent.script"},
                   {"KIVO_SESSION_EVENT_BUDGET_MIB", "1"}};
}

// Past its budget no row of a session is stored whole, whatever its size: small lines as much as
// large ones are dropped and counted, and the session's note and one stored marker say how many.
// Its answer and its exit still go in. The real binary with three agents writing lines of 300
// bytes, 3.5 KB and 1 MiB, each about three times its budget.
TEST(StreamBudget, PastItsBudgetASessionStoresNoRowWholeAndCountsWhatItDropped) {
    kivo_test::Daemon d;
    with_scripted_agents_on_a_budget_of_one_mib(d);
    const std::pair<std::string, std::string> floods[] = {
        {"small", "flood 8000 300"}, {"mid", "flood 900 3500"}, {"big", "flood 3 1048576"}};
    {
        kivo_test::Running running(d);
        ASSERT_TRUE(running.up);
        for (const auto& [key, flood] : floods) {
            const fs::path dir = d.home / key;
            fs::create_directories(dir);
            std::ofstream(dir / "agent.script") << "init s\nread\n" << flood << "\nresult готово\nexit 0\n";
            auto r = d.post("/ops", json{{"type", "spawn_session"}, {"key", key}, {"repo", key},
                                         {"issue", ""}, {"dir", dir.string()}, {"prompt", "go"}}
                                        .dump());
            ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
        }
        std::map<std::string, json> ended;
        ASSERT_TRUE(kivo_test::eventually(
            [&] {
                const json snap = d.snapshot();
                for (const auto& [key, flood] : floods) {
                    const json s = kivo_test::session_in(snap, key);
                    if (!s.is_object() || s.value("state", "") != "done") return false;
                    ended[key] = s;
                }
                return true;
            },
            std::chrono::seconds(180)));
        running.stop();

        auto conn = store::Connection::open((d.data / "core.db").string(), store::OpenMode::read_only);
        ASSERT_TRUE(conn) << conn.error().text();
        for (const auto& [key, flood] : floods) {
            SCOPED_TRACE(key);
            auto stmt = store::prepare_bound(
                *conn, "SELECT event FROM stream_events WHERE session_key = ?1 ORDER BY seq", key);
            ASSERT_TRUE(stmt);
            uint64_t stored = 0;
            int64_t flood_rows = 0;
            std::vector<json> markers;
            std::vector<std::string> kinds;
            while (stmt->step().value_or(false)) {
                const std::string text = stmt->column_text(0).value_or("");
                stored += text.size();
                const json event = json::parse(text);
                kinds.push_back(event.value("kind", ""));
                if (kinds.back() == "budget-dropped") markers.push_back(event);
                if (text.find("flood #") != std::string::npos) {
                    ++flood_rows;
                    EXPECT_FALSE(event.contains("truncated")) << "a flood row is whole or not there";
                }
            }
            const int64_t written = std::stoll(flood.substr(6, flood.find(' ', 6) - 6));
            EXPECT_LT(flood_rows, written);
            ASSERT_EQ(markers.size(), 1u);
            EXPECT_EQ(markers[0]["dropped_rows"], written - flood_rows);
            EXPECT_EQ(ended[key].value("watchdog", ""),
                      fmt::format("вывод сессии превысил 1 МиБ — не сохранено строк: {}",
                                  written - flood_rows));
            EXPECT_LE(stored, kMiB + kivo_core::orchestrator::kOverBudgetBytes);
            // The answer and how the process ended are there to read.
            EXPECT_NE(std::ranges::find(kinds, "result"), kinds.end());
            EXPECT_NE(std::ranges::find(kinds, "exit"), kinds.end());
        }
    }
    const uint64_t files = size_or_zero(d.data / "core.db") + size_or_zero(d.data / "core.db-wal");
    EXPECT_LT(files, 16 * kMiB) << "core.db and its log";
}

// A budget is the session's own across the processes of its conversation, but a spawn over a
// finished session with a task of its own is a fresh start: what the first task spent does not
// cost the second its journal.
TEST(StreamBudget, ASpawnOverAFinishedSessionStartsABudgetOfItsOwn) {
    kivo_test::Daemon d;
    with_scripted_agents_on_a_budget_of_one_mib(d);
    kivo_test::Running running(d);
    ASSERT_TRUE(running.up);
    const fs::path dir = d.home / "k";
    fs::create_directories(dir);
    auto db = kivo_test::open_db((d.data / "core.db").string());
    const std::string of_key = "FROM stream_events WHERE session_key = 'k'";
    auto run = [&](const std::string& script) {
        std::ofstream(dir / "agent.script") << script;
        const int64_t exits = kivo_test::query_int(db, "SELECT count(*) " + of_key + " AND event LIKE '%\"kind\":\"exit\"%'");
        auto r = d.post("/ops", json{{"type", "spawn_session"}, {"key", "k"}, {"repo", "k"},
                                     {"issue", ""}, {"dir", dir.string()}, {"prompt", "go"}}
                                    .dump());
        ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
        ASSERT_TRUE(kivo_test::eventually(
            [&] {
                return kivo_test::query_int(db, "SELECT count(*) " + of_key +
                                                    " AND event LIKE '%\"kind\":\"exit\"%'") > exits;
            },
            std::chrono::seconds(180)));
    };
    run("init s\nread\nflood 8000 300\nresult готово\nexit 0\n");
    const int64_t first_end = kivo_test::query_int(db, "SELECT max(seq) " + of_key);
    run("init s2\nread\nflood 10 300\nresult снова\nexit 0\n");
    EXPECT_EQ(kivo_test::query_int(db, "SELECT count(*) " + of_key + " AND seq > " +
                                           std::to_string(first_end) + " AND event LIKE '%flood #%'"),
              10);
}

}  // namespace
