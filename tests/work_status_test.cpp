// What becomes of an operator's work item when its session goes away: an operator's client
// deletes each session as soon as the event stream shows it answered, and the daemon that
// starts next runs again only the work that was still live when the last one stopped.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/daemon_process.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The data of the next stream frame of `client` ("" kind for a keep-alive); none when the
// stream ends or stalls.
std::optional<std::pair<std::string, json>> next_frame(kivo_test::StreamClient& client) {
    auto text = client.read_until("\n\n");
    if (!text) return std::nullopt;
    const auto kind = text->find("event: ");
    const auto data = text->find("data: ");
    if (kind == std::string::npos || data == std::string::npos) return std::pair{"", json()};
    return std::pair{text->substr(kind + 7, text->find('\n', kind) - kind - 7),
                     json::parse(text->substr(data + 6), nullptr, false)};
}

// The work item of each key spawned so far, by the directory its agent ran in.
std::map<std::string, int> spawns_by_dir(const fs::path& record) {
    std::map<std::string, int> out;
    for (const auto& run : kivo_test::read_fake_agent_runs(record.string())) {
        ++out[fs::path(run.cwd).filename().string()];
    }
    return out;
}

TEST(WorkStatus, SessionsDeletedAtTheirAnswerCloseTheirWorkAndARestartResumesOnlyLiveWork) {
    kivo_test::Daemon d;
    const fs::path record = d.home / "spawns.jsonl";
    d.extra_env = {{"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                   {"FAKE_AGENT_SCRIPT", "agent.script"},
                   {"FAKE_AGENT_RECORD", record.string()}};

    // Seven that answer and wait for the next input (more than may run at once), one deleted
    // in the middle of its turn, and one still working when the daemon stops.
    std::map<std::string, std::string> scripts;
    for (int i = 0; i < 7; ++i) {
        scripts["answers-" + std::to_string(i)] = "init s\nread\nresult ok\nhang\n";
    }
    scripts["cut-off"] = "init s\nread\nassistant working\nhang\n";
    scripts["live"] = "init s\nread\nassistant working\nhang\n";

    {
        kivo_test::Running running(d);
        ASSERT_TRUE(running.up);
        kivo_test::StreamClient client(d.port, kivo_test::http_request(d.port, "GET", "/events"));
        for (const auto& [key, script] : scripts) {
            ASSERT_FALSE(d.spawn_scripted(key, script, "app", key).empty());
        }

        // The client deletes a session the moment the stream shows its answer (the cut-off one
        // at its first words), as an operator's screen does with finished work.
        std::set<std::string> deleted;
        std::set<std::string> live_working;
        while (deleted.size() < scripts.size() - 1 || live_working.empty()) {
            auto frame = next_frame(client);
            ASSERT_TRUE(frame) << "the stream ended after " << deleted.size() << " deletions";
            if (frame->first != "stream") continue;
            const std::string key = frame->second["session_key"];
            const json& event = frame->second["event"];
            const std::string kind = event.is_object() ? event.value("kind", "") : "";
            const bool answered = kind == "result";
            const bool working = kind == "assistant";
            if (key == "live") {
                if (working) live_working.insert(key);
                continue;
            }
            if ((answered || (key == "cut-off" && working)) && deleted.insert(key).second) {
                auto r = d.post("/ops", json{{"type", "delete_session"}, {"key", key}}.dump());
                ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
            }
        }

        // Every deleted session's work item is closed: done after its answer, killed when cut
        // off; the live one stays open.
        auto db = kivo_test::open_db((d.data / "core.db").string());
        const std::string open_rows = "SELECT count(*) FROM daemon_work WHERE status = 'open'";
        ASSERT_TRUE(kivo_test::eventually(
            [&] { return kivo_test::query_int(db, open_rows) == 1; }))
            << kivo_test::query_int(db, open_rows) << " rows open";
        EXPECT_EQ(kivo_test::query_int(db, "SELECT count(*) FROM daemon_work WHERE status = "
                                           "'done' AND key LIKE 'answers-%'"),
                  7);
        EXPECT_EQ(kivo_test::query_text(db, "SELECT status FROM daemon_work WHERE key = 'cut-off'"),
                  "killed");
        EXPECT_EQ(kivo_test::query_text(db, "SELECT status FROM daemon_work WHERE key = 'live'"),
                  "open");
        running.stop();
    }
    std::map<std::string, int> before = spawns_by_dir(record);
    ASSERT_EQ(before.size(), scripts.size());

    // The next daemon starts the live work again, and nothing else: once the live key is back
    // in the snapshot, every resumed spawn has been handled before it (they go out in key
    // order, and "live" sorts last).
    kivo_test::Running again(d);
    ASSERT_TRUE(again.up);
    json sessions;
    ASSERT_TRUE(kivo_test::eventually(
        [&] {
            const json snap = d.snapshot();
            if (!snap.is_object()) return false;
            sessions = snap["sessions"];
            return std::ranges::any_of(sessions, [](const json& s) { return s["key"] == "live"; });
        }));
    ASSERT_TRUE(kivo_test::eventually([&] { return spawns_by_dir(record)["live"] == 2; }));
    EXPECT_EQ(sessions.size(), 1u) << sessions.dump();
    std::map<std::string, int> after = spawns_by_dir(record);
    before["live"] = 2;
    EXPECT_EQ(after, before);
    again.stop();
}

}  // namespace
