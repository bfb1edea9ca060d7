// A session past the context soft cap that waits for a person's answer is not asked for its
// hand-off note while it waits: the real binary with a low cap and scripted agents. A second
// session past the cap, asked for its note, shows that the watchdog's hand-off step has run
// since the waiting session reported its size.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/daemon_process.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kWaiting = "app:ABC-1";
constexpr std::string_view kWorking = "app:ABC-2";
constexpr std::string_view kQuestion = "Какой стенд взять?";

// Both agents report a context past the cap of 10000; the first asks a person first.
std::string roles() {
    const json ask = {
        {"questions",
         json::array({{{"header", "Стенд"},
                       {"question", kQuestion},
                       {"multiSelect", false},
                       {"options", json::array({{{"label", "staging"}, {"description", "s"}},
                                                {{"label", "prod"}, {"description", "p"}}})}}})}};
    // The size comes once the question is pending (the test then makes the file "sized"): a
    // watchdog pass before that would find a session past the cap with nothing pending yet, and
    // rightly ask it for its note.
    return "[when ask]\ninit s-1\npermission-input q-1 AskUserQuestion " + ask.dump() +
           "\nshell-wait while [ ! -e sized ]; do sleep 0.05; done\ncontext 20000\nread-eof\n"
           "[when work]\ninit s-2\ncontext 20000\nread-eof\n";
}

struct Handoff {
    kivo_test::Daemon d;

    Handoff() {
        const fs::path script = d.home / "roles";
        std::ofstream(script) << roles();
        d.extra_env = {{"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                       {"FAKE_AGENT_STEPS", "roles " + script.string()},
                       {"FAKE_AGENT_RECORD", "agent.jsonl"},  // in each agent's directory
                       {"KIVO_CONTEXT_SOFT_CAP_TOKENS", "10000"}};
    }
    fs::path dir(std::string_view key) const { return d.home / std::string(key.substr(4)); }

    std::optional<kivo_test::RawResponse> op(const json& body) const {
        return d.post("/ops", body.dump());
    }
    void spawn(std::string_view key, std::string_view prompt) const {
        fs::create_directories(dir(key));
        auto r = op({{"type", "spawn_session"},
                     {"key", key},
                     {"repo", "app"},
                     {"issue", std::string(key.substr(4))},
                     {"dir", dir(key).string()},
                     {"prompt", prompt}});
        ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
    }
    json session(std::string_view key) const { return d.session(key); }
    bool pending(std::string_view id) const {
        const json snap = d.snapshot();
        return snap.is_object() && std::ranges::any_of(snap["pending"], [&](const json& p) {
                   return p["request_id"] == id;
               });
    }
    // What the session's agent read on its standard input.
    std::vector<std::string> read_by(std::string_view key) const {
        return kivo_test::read_fake_agent_record((dir(key) / "agent.jsonl").string()).stdin_lines;
    }
    bool asked_for_note(std::string_view key) const {
        return std::ranges::any_of(read_by(key), [](const std::string& line) {
            return line.find("/linear:handoff") != std::string::npos;
        });
    }
    int64_t handoff_rows(std::string_view key) const {
        return kivo_test::query_int(
            kivo_test::open_db((d.data / "core.db").string()),
            "SELECT count(*) FROM actions WHERE decision = 'context-handoff' AND repo = '" +
                std::string(key) + "'");
    }
};

TEST(ContextHandoff, AWaitingSessionIsAskedForItsNoteOnlyOnceItsQuestionIsAnswered) {
    Handoff t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);

    const std::string question = std::string(kWaiting) + ":q-1";
    t.spawn(kWaiting, "ask");
    ASSERT_TRUE(kivo_test::eventually(
        [&] { return t.session(kWaiting)["state"] == "waiting_gate" && t.pending(question); }))
        << t.session(kWaiting).dump();
    std::ofstream(t.dir(kWaiting) / "sized").flush();
    ASSERT_TRUE(kivo_test::eventually(
        [&] {
            const json s = t.session(kWaiting);
            return s.is_object() && s["state"] == "waiting_gate" && s["context_tokens"] == 20000 &&
                   t.pending(question);
        },
        60s))
        << t.session(kWaiting).dump();

    // A session past the cap with nothing to wait for is asked for its note by a later pass.
    t.spawn(kWorking, "work");
    ASSERT_TRUE(kivo_test::eventually([&] { return t.asked_for_note(kWorking); }, 60s))
        << t.session(kWorking).dump();
    ASSERT_TRUE(kivo_test::eventually([&] { return t.handoff_rows(kWorking) == 1; }));

    // The waiting one got nothing on its input but its prompt, and its question is still open.
    EXPECT_EQ(t.read_by(kWaiting).size(), 1u);
    EXPECT_FALSE(t.asked_for_note(kWaiting));
    EXPECT_EQ(t.handoff_rows(kWaiting), 0);
    EXPECT_TRUE(t.pending(question));
    EXPECT_EQ(t.session(kWaiting)["state"], "waiting_gate");

    // Once answered, it is still past the cap: now it is asked, after its answer.
    auto answered = t.op({{"type", "resolve_gate"},
                          {"tool_use_id", question},
                          {"decision",
                           {{"kind", "allow_with"},
                            {"updated_input", {{"answers", {{kQuestion, "staging"}}}}}}}});
    ASSERT_TRUE(answered && answered->status == 202) << (answered ? answered->body : "no answer");
    ASSERT_TRUE(kivo_test::eventually([&] { return t.asked_for_note(kWaiting); }, 60s))
        << t.session(kWaiting).dump();
    const auto lines = t.read_by(kWaiting);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("control_response"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("/linear:handoff"), std::string::npos) << lines[2];
}

}  // namespace
