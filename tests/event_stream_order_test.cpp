// What clients of the real daemon's event stream see while agents write lines: every stored
// event once and in seq order, each line ahead of the first snapshot that counts it, a last
// snapshot that counts the last line, and a client that comes back with its last id picks up
// where it left off.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/daemon_process.h"
#include "tests/support/fake_agent.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Frame {
    std::string kind;  // "stream", "snapshot", ...
    json data;
    std::string text;  // the whole frame as received
};

// The next frame of `client`, none when the stream ends or stalls.
std::optional<Frame> next_frame(kivo_test::StreamClient& client) {
    auto text = client.read_until("\n\n");
    if (!text) return std::nullopt;
    Frame f;
    f.text = *text;
    const auto kind = text->find("event: ");
    const auto data = text->find("data: ");
    if (kind == std::string::npos || data == std::string::npos) return f;  // a keep-alive
    f.kind = text->substr(kind + 7, text->find('\n', kind) - kind - 7);
    f.data = json::parse(text->substr(data + 6), nullptr, false);
    return f;
}

// Seq of the last stream event of each session a snapshot counts.
std::map<std::string, int64_t> counted(const json& snapshot) {
    std::map<std::string, int64_t> out;
    for (const auto& s : snapshot["sessions"]) out[s["key"]] = s["stream_seq"].get<int64_t>();
    return out;
}

TEST(EventStreamOrder, LinesComeInSeqOrderAheadOfTheSnapshotsThatCountThemAndResumeByLastId) {
    // Paced, so that the second client below joins while lines are still coming.
    constexpr int kLines = 300;
    kivo_test::Daemon d;
    d.extra_env = {{"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                   {"FAKE_AGENT_SCRIPT", "agent.script"}};
    kivo_test::Running running(d);
    ASSERT_TRUE(running.up);
    kivo_test::StreamClient first(d.port, kivo_test::http_request(d.port, "GET", "/events"));
    auto opening = next_frame(first);
    ASSERT_TRUE(opening && opening->kind == "snapshot");

    const std::vector<std::string> keys = {"order-a", "order-b"};
    for (const auto& key : keys) {
        const std::string script = "init s\nread\nstamped " + std::to_string(kLines) + " 200\nhang\n";
        ASSERT_FALSE(d.spawn_scripted(key, script, key, key).empty());
    }

    // The first client was there before anything was stored: it sees every stored event once,
    // in seq order, and no snapshot counts a line it has not been sent yet.
    std::map<int64_t, std::string> sent;  // seq -> frame text
    std::map<std::string, int64_t> last_of;  // session -> seq of its last line sent
    std::map<std::string, int> stamped;
    std::optional<kivo_test::StreamClient> second;
    int64_t cursor = 0;
    auto done = [&] {
        for (const auto& key : keys) {
            if (stamped[key] < kLines) return false;
        }
        return true;
    };
    bool last_counted = false;  // a snapshot after the last line counts it
    while (!last_counted) {
        auto f = next_frame(first);
        ASSERT_TRUE(f) << "the stream ended after " << sent.size() << " events";
        if (f->kind == "stream") {
            const int64_t seq = f->data["seq"].get<int64_t>();
            if (!sent.empty()) ASSERT_EQ(seq, sent.rbegin()->first + 1) << "gap or repeat";
            sent[seq] = f->text;
            const std::string key = f->data["session_key"];
            last_of[key] = seq;
            if (f->text.find("stamp ") != std::string::npos) ++stamped[key];
            // Halfway, a second client resumes from an id well behind the live end.
            if (!second && sent.size() == kLines) {
                cursor = std::next(sent.begin(), kLines / 2)->first;
                second.emplace(d.port, kivo_test::http_request(d.port, "GET", "/events", {},
                                                               {{"Last-Event-ID",
                                                                 std::to_string(cursor)}}));
            }
        } else if (f->kind == "snapshot") {
            for (const auto& [key, seq] : counted(f->data)) {
                const auto seen = last_of.find(key);
                const int64_t seen_seq = seen == last_of.end() ? 0 : seen->second;
                ASSERT_LE(seq, seen_seq) << key << ": counted before its frame came";
            }
            last_counted = done() && counted(f->data) == last_of;
        }
    }
    ASSERT_EQ(stamped[keys[0]], kLines);
    ASSERT_EQ(stamped[keys[1]], kLines);

    // The second client: its snapshot, the stored events after its id, then the live ones.
    // A stored event broadcast after it subscribed may come twice, with the same id and bytes;
    // none is missing and none is out of order otherwise.
    ASSERT_TRUE(second);
    auto head = next_frame(*second);
    ASSERT_TRUE(head && head->kind == "snapshot");
    std::vector<int64_t> seqs;
    for (int64_t highest = cursor; highest < sent.rbegin()->first;) {
        auto f = next_frame(*second);
        ASSERT_TRUE(f) << "the resumed stream ended after seq " << highest;
        if (f->kind != "stream") continue;
        const int64_t seq = f->data["seq"].get<int64_t>();
        ASSERT_TRUE(sent.contains(seq)) << "seq " << seq;
        EXPECT_EQ(f->text, sent[seq]) << "seq " << seq;
        seqs.push_back(seq);
        highest = std::max(highest, seq);
    }
    // Ascending by one from the cursor, except for one step back where the live part repeats
    // the end of the replay: when it repeats only the last replayed event, that event comes
    // twice in a row.
    int steps_back = 0;
    ASSERT_EQ(seqs.front(), cursor + 1);
    for (size_t i = 1; i < seqs.size(); ++i) {
        if (seqs[i] == seqs[i - 1] + 1) continue;
        ASSERT_LE(seqs[i], seqs[i - 1]) << "seq " << seqs[i - 1] + 1 << " was skipped";
        ++steps_back;
    }
    EXPECT_LE(steps_back, 1);
}

}  // namespace
