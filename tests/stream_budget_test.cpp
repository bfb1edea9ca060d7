// An agent that prints without end fills neither the disk nor the database: past its budget a
// session's rows keep only their head, and the operator is told why. The real binary, the
// scripted agent writing 200 lines of 1 MiB, and the files it leaves.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/store/sqlite.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_agent.h"
#include "tests/support/process_group.h"

namespace {

namespace fs = std::filesystem;
namespace store = kivo_core::store;
using nlohmann::json;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The session `key` of the snapshot, or null.
json session_of(const json& snapshot, const std::string& key) {
    if (!snapshot.is_object() || !snapshot.contains("sessions")) return nullptr;
    for (const json& s : snapshot["sessions"]) {
        if (s.value("key", "") == key) return s;
    }
    return nullptr;
}

uint64_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

TEST(StreamBudget, AnAgentWritingTwoHundredMebibytesLeavesTheDatabaseWithinItsBudget) {
    kivo_test::Daemon d;
    d.run_limit = std::chrono::seconds(240);
    d.extra_env = {{"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                   {"FAKE_AGENT_SCRIPT", "agent.script"},
                   {"KIVO_SESSION_EVENT_BUDGET_MIB", "8"}};
    const fs::path dir = d.home / "flood";
    fs::create_directories(dir);
    {
        std::ofstream script(dir / "agent.script");
        script << "init s\nread\n";
        for (int i = 0; i < 200; ++i) script << "big 1048576\n";
        script << "result готово\nhang\n";
    }
    {
        kivo_test::Running running(d);
        ASSERT_TRUE(running.up);
        auto r = d.post("/ops", json{{"type", "spawn_session"}, {"key", "flood"}, {"repo", "flood"},
                                     {"issue", ""}, {"dir", dir.string()}, {"prompt", "go"}}
                                    .dump());
        ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
        // The final answer comes after every big line: once the session is idle all are in.
        json session;
        ASSERT_TRUE(kivo_test::eventually(
            [&] {
                session = session_of(d.snapshot(), "flood");
                return session.is_object() && session.value("state", "") == "idle";
            },
            std::chrono::seconds(180)))
            << session.dump();
        EXPECT_EQ(session.value("watchdog", ""),
                  "вывод сессии превысил 8 МиБ — строки журнала сохраняются урезанными");
        running.stop();
    }

    auto conn = store::Connection::open((d.data / "core.db").string(), store::OpenMode::read_only);
    ASSERT_TRUE(conn) << conn.error().text();
    auto stmt = store::prepare_bound(
        *conn, "SELECT event FROM stream_events WHERE session_key = ?1 ORDER BY seq", "flood");
    ASSERT_TRUE(stmt);
    uint64_t stored = 0;
    int whole = 0;
    int cut = 0;
    std::string last_kind;
    while (stmt->step().value_or(false)) {
        const std::string text = stmt->column_text(0).value_or("");
        stored += text.size();
        const json event = json::parse(text);
        last_kind = event.value("kind", "");
        if (event.contains("truncated")) {
            ++cut;
            // The row's whole text was the line as a JSON string inside the event object.
            EXPECT_GT(event["truncated"]["cut_bytes"].get<uint64_t>() +
                          event["truncated"]["head"].get<std::string>().size(),
                      kMiB)
                << "row " << whole + cut;
            EXPECT_EQ(last_kind, "unknown");
        } else if (last_kind == "unknown") {
            ++whole;
        }
    }
    EXPECT_EQ(whole + cut, 200);
    EXPECT_GT(cut, 180);
    EXPECT_LE(stored, 9 * kMiB);
    EXPECT_EQ(last_kind, "result");  // the answer itself is whole and readable
    const uint64_t files = size_or_zero(d.data / "core.db") + size_or_zero(d.data / "core.db-wal");
    EXPECT_LT(files, 16 * kMiB) << "core.db and its log";
}

}  // namespace
