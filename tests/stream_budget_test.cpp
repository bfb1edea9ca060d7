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
#include "tests/support/raw_http.h"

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


// The rows of `key` in seq order, each parsed (null when a row is not JSON), with their seqs.
std::vector<std::pair<int64_t, json>> rows_of(const kivo_test::Daemon& d, std::string_view key) {
    auto conn = store::Connection::open((d.data / "core.db").string(), store::OpenMode::read_only);
    EXPECT_TRUE(conn) << conn.error().text();
    std::vector<std::pair<int64_t, json>> out;
    if (!conn) return out;
    auto stmt = store::prepare_bound(
        *conn, "SELECT seq, event FROM stream_events WHERE session_key = ?1 ORDER BY seq", key);
    EXPECT_TRUE(stmt);
    if (!stmt) return out;
    while (stmt->step().value_or(false)) {
        out.emplace_back(stmt->column_int64(0).value_or(0),
                         json::parse(stmt->column_text(1).value_or(""), nullptr, false));
    }
    return out;
}

// The text blocks of a stored turn, joined.
std::string turn_text(const json& event) {
    std::string text;
    if (!event.is_object() || !event.contains("message")) return text;
    for (const auto& block : event["message"].value("content", json::array())) {
        if (block.is_object()) text += block.value("text", "");
    }
    return text;
}

// The seq of the stored turn of `key` whose text is `text`; none when no row holds it.
std::optional<int64_t> turn_seq(const kivo_test::Daemon& d, std::string_view key,
                                const std::string& text) {
    for (const auto& [seq, event] : rows_of(d, key)) {
        if (event.value("kind", "") == "user" && turn_text(event) == text) return seq;
    }
    return std::nullopt;
}

// Starts `key` in a directory of its own with `script` and the prompt "go".
void spawn_scripted(const kivo_test::Daemon& d, const std::string& key, const std::string& script) {
    (void)d.spawn_scripted(key, script, key, "");
}

void post_op(const kivo_test::Daemon& d, const json& op) {
    auto r = d.post("/ops", op.dump());
    ASSERT_TRUE(r && r->status == 202) << op.value("type", "") << ": " << (r ? r->body : "no answer");
}

// Whether the session `key` has dropped rows of its journal.
bool dropping(const kivo_test::Daemon& d, std::string_view key) {
    const json s = d.session(key);
    return s.is_object() && s.value("watchdog", "").starts_with("вывод сессии превысил");
}

// The agent floods past its budget, then works on (it waits for the file "go" in its
// directory) before it answers.
// Past the budget of one MiB by a third: enough to drop rows, and little for a loaded machine
// (sanitizers on) to read through.
constexpr std::string_view kFloodThenWork =
    "read\nflood 4500 300\nshell-wait while [ ! -e go ]; do sleep 0.05; done\n";

// What the operator sends is never the agent's output: past the session's budget a turn the
// agent reads, one it never reads (sent while it works, and it ends) and one sent after its end
// (stored once it is lost) are each stored whole, in the feed and in session-log.
TEST(StreamBudget, PastItsBudgetTheOperatorsTurnsAreStoredWhetherTheAgentReadsThemOrNot) {
    kivo_test::Daemon d;
    with_scripted_agents_on_a_budget_of_one_mib(d);
    const std::string read_turn = "read-turn " + std::string(200'000, 'r');
    const std::string busy_turn = "busy-turn " + std::string(200'000, 'b');
    const std::string late_turn = "late-turn " + std::string(200'000, 'l');
    kivo_test::Running running(d);
    ASSERT_TRUE(running.up);
    spawn_scripted(d, "reads", "init s-reads\n" + std::string(kFloodThenWork) +
                                   "result first\nread\nresult second\nexit 0\n");
    spawn_scripted(d, "unread", "init s-unread\n" + std::string(kFloodThenWork) + "exit 0\n");
    ASSERT_TRUE(kivo_test::eventually([&] { return dropping(d, "reads") && dropping(d, "unread"); },
                                      std::chrono::seconds(180)))
        << d.snapshot().dump();

    // Both agents work on: the turns wait for their turn's end.
    post_op(d, {{"type", "input"}, {"key", "reads"}, {"text", read_turn}});
    post_op(d, {{"type", "input"}, {"key", "unread"}, {"text", busy_turn}});
    ASSERT_TRUE(kivo_test::eventually(
        [&] {
            return !d.session("reads").value("queued_inputs", json::array()).empty() &&
                   !d.session("unread").value("queued_inputs", json::array()).empty();
        },
        std::chrono::seconds(60)));
    std::ofstream(fs::path(d.home / "reads") / "go");
    std::ofstream(fs::path(d.home / "unread") / "go");
    auto ended = [&](std::string_view key) {
        const std::string state = d.session(key).value("state", "");
        return state == "done" || state == "failed";
    };
    ASSERT_TRUE(kivo_test::eventually([&] { return ended("reads") && ended("unread"); },
                                      std::chrono::seconds(200)))
        << d.snapshot().dump();
    // A turn for a session whose agent has ended waits for its next process.
    post_op(d, {{"type", "input"}, {"key", "unread"}, {"text", late_turn}});
    ASSERT_TRUE(kivo_test::eventually(
        [&] { return !d.session("unread").value("queued_inputs", json::array()).empty(); },
        std::chrono::seconds(60)));

    // The turn the agent read, and the agent's answer to it.
    const auto read_seq = turn_seq(d, "reads", read_turn);
    EXPECT_TRUE(read_seq) << "the turn the agent read is stored";
    // The turn it never read, with the text the operator sent.
    bool busy_kept = false;
    for (const auto& [seq, event] : rows_of(d, "unread")) {
        if (event.value("kind", "") == "input-undelivered" && event.value("text", "") == busy_turn) {
            busy_kept = true;
        }
    }
    EXPECT_TRUE(busy_kept) << "the turn sent while the agent worked is stored as not delivered";
    // The turn sent after its end waits for the key's next task, not yet in the feed; once it is
    // lost (the session deleted) it is stored whole as not delivered.
    EXPECT_FALSE(turn_seq(d, "unread", late_turn)) << "a waiting turn is stored once an agent gets it";
    post_op(d, {{"type", "delete_session"}, {"key", "unread"}});
    auto late_marked = [&] {
        for (const auto& [seq, event] : rows_of(d, "unread")) {
            if (event.value("kind", "") == "input-undelivered" && event.value("text", "") == late_turn &&
                event.value("reason", "") == "сессия удалена") {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(kivo_test::eventually(late_marked));

    auto feed = kivo_test::raw_request(d.port, kivo_test::http_request(d.port, "GET", "/feed"));
    ASSERT_TRUE(feed && feed->status == 200);
    for (const std::string* turn : {&read_turn, &busy_turn, &late_turn}) {
        EXPECT_NE(feed->body.find(*turn), std::string::npos) << turn->substr(0, 10) << " in /feed";
    }
    const auto log_of = [&](const std::string& key) {
        return d.run({"session-log", key, "--data-dir", d.data.string()}).out;
    };
    const std::string reads_log = log_of("reads");
    EXPECT_NE(reads_log.find("] user       " + read_turn + "\n"), std::string::npos);
    const std::string unread_log = log_of("unread");
    EXPECT_NE(unread_log.find("═══ session s-unread ═══"), std::string::npos)
        << unread_log.substr(0, 2000);
    EXPECT_NE(unread_log.find("] input      ✗ не доставлен (процесс агента завершился) · " +
                              busy_turn + "\n"),
              std::string::npos);
    EXPECT_NE(unread_log.find("] input      ✗ не доставлен (сессия удалена) · " + late_turn + "\n"),
              std::string::npos);
}

// The number of budget markers among `rows`.
int64_t markers_in(const std::vector<std::pair<int64_t, json>>& rows) {
    return std::ranges::count_if(
        rows, [](const auto& row) { return row.second.value("kind", "") == "budget-dropped"; });
}

// A model change past the budget ends the process that dropped rows: the rows it dropped are
// marked before its successor starts, not left for some later end to count.
TEST(StreamBudget, AModelChangesRespawnMarksWhatTheEndedProcessDropped) {
    kivo_test::Daemon d;
    with_scripted_agents_on_a_budget_of_one_mib(d);
    kivo_test::Running running(d);
    ASSERT_TRUE(running.up);
    // Started again with --resume, the same script waits for its next input.
    spawn_scripted(d, "k", "init s\nread\nflood 7000 300\nresult готово\nread\nresult снова\n");
    ASSERT_TRUE(kivo_test::eventually(
        [&] { return dropping(d, "k") && d.session("k").value("state", "") == "idle"; },
        std::chrono::seconds(180)))
        << d.session("k").dump();
    const int64_t first_end = rows_of(d, "k").back().first;
    ASSERT_EQ(markers_in(rows_of(d, "k")), 0);

    post_op(d, {{"type", "set_model"}, {"key", "k"}, {"model", "opus"}});
    ASSERT_TRUE(kivo_test::eventually(
        [&] { return d.session("k").value("watchdog", "").find("model → opus (resume)") != std::string::npos; },
        std::chrono::seconds(60)))
        << d.session("k").dump();
    std::vector<json> markers;
    ASSERT_TRUE(kivo_test::eventually(
        [&] {
            markers.clear();
            bool started = false;
            for (const auto& [seq, event] : rows_of(d, "k")) {
                if (seq <= first_end) continue;
                if (event.value("kind", "") == "budget-dropped") markers.push_back(event);
                if (event.value("kind", "") == "init" && !markers.empty()) started = true;
            }
            return started;
        },
        std::chrono::seconds(60)))
        << "the new process's start is stored after the marker, past the budget too";
    ASSERT_EQ(markers.size(), 1u) << "the respawned process's dropped rows are marked";
    EXPECT_GT(markers[0].value("dropped_rows", 0), 0);
}

// A hand-off past the budget goes on in a new conversation: its start and its answers name it
// (an answer cut to its head too), so session-log of the key shows the new conversation as
// the newest session, not as more of the old one.
TEST(StreamBudget, AHandOffPastTheBudgetShowsItsNewConversationInSessionLog) {
    kivo_test::Daemon d;
    with_scripted_agents_on_a_budget_of_one_mib(d);
    d.extra_env.emplace_back("KIVO_CONTEXT_SOFT_CAP_TOKENS", "10000");
    kivo_test::Running running(d);
    ASSERT_TRUE(running.up);
    const std::string key = "app:H-1";
    const fs::path dir = d.home / key;
    fs::create_directories(dir);
    // Past its budget and its context cap, the first agent writes its note when asked; the one
    // that goes on from the note answers at length.
    std::ofstream(dir / "roles") << "[when /linear:resume]\ninit s-new\nresult "
                                 << std::string(6000, 'n')
                                 << "\nread-eof\n"
                                    "[when go]\ninit s-old\nflood 7000 300\ncontext 20000\n"
                                    "result first\nread\n"
                                    "shell-wait mkdir -p .handoff && echo note > .handoff/H-1.md\n"
                                    "result noted\nread-eof\n";
    std::ofstream(dir / "agent.script") << "roles " << (dir / "roles").string() << "\n";
    post_op(d, {{"type", "spawn_session"}, {"key", key}, {"repo", "app"}, {"issue", "H-1"},
                {"dir", dir.string()}, {"prompt", "go"}});
    ASSERT_TRUE(kivo_test::eventually(
        [&] {
            const json s = d.session(key);
            return s.is_object() && s["session_id"] == "s-new" && s["state"] == "idle";
        },
        std::chrono::seconds(180)))
        << d.session(key).dump();
    // The old conversation went past the budget: the hand-off marked what it dropped.
    ASSERT_EQ(markers_in(rows_of(d, key)), 1);

    const std::string log =
        d.run({"session-log", key, "--data-dir", d.data.string()}).out;
    EXPECT_TRUE(log.starts_with("═══ session s-new ═══\n")) << log.substr(0, 2000);
    EXPECT_NE(log.find("] init       session s-new · "), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find("init       session s-old"), std::string::npos) << log.substr(0, 2000);
}

// A new task under the key starts a journal budget of its own: what the process it replaces
// dropped is marked first, or nothing would ever name those rows.
TEST(StreamBudget, ANewTaskUnderTheKeyMarksWhatTheReplacedProcessDropped) {
    kivo_test::Daemon d;
    with_scripted_agents_on_a_budget_of_one_mib(d);
    kivo_test::Running running(d);
    ASSERT_TRUE(running.up);
    spawn_scripted(d, "k", "init s\nread\nflood 7000 300\nresult готово\nread\n");
    ASSERT_TRUE(kivo_test::eventually(
        [&] { return dropping(d, "k") && d.session("k").value("state", "") == "idle"; },
        std::chrono::seconds(180)))
        << d.session("k").dump();
    const int64_t first_end = rows_of(d, "k").back().first;

    spawn_scripted(d, "k", "init s2\nread\nresult новое\nread\n");
    ASSERT_TRUE(kivo_test::eventually(
        [&] {
            const json s = d.session("k");
            return s.is_object() && s["session_id"] == "s2";
        },
        std::chrono::seconds(60)))
        << d.session("k").dump();
    std::optional<int64_t> marker_seq;
    std::optional<int64_t> second_init;
    for (const auto& [seq, event] : rows_of(d, "k")) {
        if (seq <= first_end) continue;
        if (event.value("kind", "") == "budget-dropped" && !marker_seq) marker_seq = seq;
        if (event.value("kind", "") == "init" && !second_init) second_init = seq;
    }
    ASSERT_TRUE(marker_seq) << "the replaced process's dropped rows are marked";
    ASSERT_TRUE(second_init);
    EXPECT_LT(*marker_seq, *second_init);
}

}  // namespace
