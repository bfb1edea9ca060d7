/*
 * Checks the snapshot builder on small hand-made states. Each test fills a Fixture with records,
 * builds a snapshot or counts live sessions, and compares the result with values worked out by
 * hand. The fixture leaves max_live at 0, so no queued session here gets a slot-wait note.
 */
#include "core/orchestrator/snapshot_build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kivo_core::orchestrator {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Derives the repo from the key, so that an expected entry shows which session its repo was taken
// from. The key is read back from `r` because the parameter has been moved away.
SessionRecord record(std::string key, SessionState state, std::string issue = "") {
    SessionRecord r = SessionRecord::fresh(std::move(key), 1);
    r.repo = "repo-" + r.key;
    r.issue = std::move(issue);
    r.state = state;
    return r;
}

// Owns the three collections that SnapshotParts merely refers to, so they outlive the build call.
struct Fixture {
    SessionMap sessions;
    std::vector<store::PendingRequest> pending;
    std::vector<SummaryTaskView> summaries;

    // Takes the map key from the record, so the two agree, as the builder's ordering expects. A
    // second record with the same key replaces the first.
    void add(SessionRecord r) { sessions.insert_or_assign(r.key, std::move(r)); }
    OrchestratorSnapshot build() const {
        // The sequence number, peak and credit are arbitrary marks that must come through
        // unchanged: the peak stays 2 even when a test adds five sessions.
        return build_snapshot({.sessions = sessions,
                               .pending = pending,
                               .summaries = summaries,
                               .credit = {3, 10, false, std::nullopt, std::nullopt},
                               .run_id = "daemon",
                               .seq = 7,
                               .peak_live = 2});
    }
};

TEST(BuildSnapshot, SortsByBytesAndNamesSubagentsByTheirParent) {
    Fixture f;
    // Upper case sorts before lower case, "a" before its extension "a:b", and "é" last because its
    // first UTF-8 byte is above 0x7F; compared as signed chars it would come first. The map has
    // these keys in order already, so the builder's sort moves nothing here.
    for (const char* key : {"b", "é", "a:b", "a", "Z"}) f.add(record(key, SessionState::running, "ISS-1"));
    const OrchestratorSnapshot s = f.build();
    EXPECT_THAT(s.sessions, ElementsAre(Field(&SessionSnapshot::key, "Z"), Field(&SessionSnapshot::key, "a"),
                                        Field(&SessionSnapshot::key, "a:b"), Field(&SessionSnapshot::key, "b"),
                                        Field(&SessionSnapshot::key, "é")));
    ASSERT_EQ(s.registry.size(), 5u);
    // Registry order is Z, a, a:b, b, é, which puts the subagent at index 2.
    const RegistryEntry& sub = s.registry[2];
    // Compares the whole entry, so a start time set by mistake on a session would fail too.
    EXPECT_EQ(sub, (RegistryEntry{.started_at = std::nullopt,
                                  .id = "a:b",
                                  .repo = "repo-a:b",
                                  .issue = "ISS-1",
                                  .label = "ISS-1",
                                  .parent = "a",
                                  .kind = RegistryKind::fan_subagent,
                                  .status = RegistryStatus::running}));
    EXPECT_EQ(s.registry[1].kind, RegistryKind::session);
    EXPECT_FALSE(s.registry[1].parent);
    EXPECT_EQ(s.seq, 7u);
    EXPECT_EQ(s.peak_live, 2u);
    EXPECT_EQ(s.run_id, "daemon");
    EXPECT_EQ(s.credit, (CreditStatus{3, 10, false, std::nullopt, std::nullopt}));
}

TEST(BuildSnapshot, RegistryEntriesOfEveryKindAreInByteOrder) {
    // Collected as sessions, summaries, shells: a, z, summary:a, bg_shell:t1.
    Fixture f;
    f.add(record("a", SessionState::running));
    SessionRecord z = record("z", SessionState::running);
    // The shell hangs on the last session, yet its id must sort ahead of that session's. This
    // makes the sort really move entries: collected positions 0, 1, 2, 3 come out as 0, 3, 2, 1.
    z.bg_shells.push_back(
        {.tool_use_id = "t1", .command = "sleep", .shell_id = std::nullopt, .started_at = 1});
    f.add(std::move(z));
    f.summaries = {{.key = "a", .finished = false}};
    const OrchestratorSnapshot s = f.build();
    EXPECT_THAT(
        s.registry,
        ElementsAre(Field(&RegistryEntry::id, "a"), Field(&RegistryEntry::id, "bg_shell:t1"),
                    Field(&RegistryEntry::id, "summary:a"), Field(&RegistryEntry::id, "z")));
}

TEST(BuildSnapshot, CountsByStatusAndKind) {
    Fixture f;
    const struct {
        const char* key;
        SessionState state;
        RegistryStatus status;
    } cases[] = {
        {"q", SessionState::queued, RegistryStatus::pending},
        {"s", SessionState::starting, RegistryStatus::running},
        {"r", SessionState::running, RegistryStatus::running},
        {"i", SessionState::idle, RegistryStatus::waiting},
        {"w", SessionState::waiting_gate, RegistryStatus::waiting},
        {"h", SessionState::hibernated, RegistryStatus::waiting},
        {"d", SessionState::done, RegistryStatus::done},
        {"f", SessionState::failed, RegistryStatus::failed},
    };
    for (const auto& c : cases) f.add(record(c.key, c.state));
    f.sessions.at("r").bg_shells.push_back(
        {.tool_use_id = "tu1", .command = "npm run dev", .shell_id = std::nullopt, .started_at = 1234});
    // Three different cases: a running summary, a finished one, and a running one whose session is
    // not in the map.
    f.summaries = {{.key = "i", .finished = false}, {.key = "d", .finished = true}, {.key = "gone", .finished = false}};

    const OrchestratorSnapshot s = f.build();
    for (const auto& c : cases) {
        auto it = std::find_if(s.registry.begin(), s.registry.end(), [&](const auto& e) { return e.id == c.key; });
        // Stops the test here, since the next line reads through the iterator.
        ASSERT_NE(it, s.registry.end()) << c.key;
        EXPECT_EQ(it->status, c.status) << c.key;
    }
    // working: s r i w h; service: running summaries of i and gone, and the shell; queued: q.
    EXPECT_EQ(s.counts, (RegistryCounts{.working = 5, .service = 3, .queued = 1}));
    EXPECT_EQ(s.aux, s.counts.service);

    // Reads the match without a check, so ask only for ids the set-up above produces. It returns a
    // copy, not a reference into the snapshot.
    auto find = [&](std::string_view id) {
        return *std::find_if(s.registry.begin(), s.registry.end(), [&](const auto& e) { return e.id == id; });
    };
    // Being finished does not cut a summary off from its session: the repo still comes from d, and
    // the issue is empty because the record has none.
    EXPECT_EQ(find("summary:d"), (RegistryEntry{.started_at = std::nullopt,
                                                .id = "summary:d",
                                                .repo = "repo-d",
                                                .issue = "",
                                                .label = "сводка d",
                                                .parent = "d",
                                                .kind = RegistryKind::summary,
                                                .status = RegistryStatus::done}));
    // With no session to look up, the entry is still listed but has no repo.
    EXPECT_EQ(find("summary:gone").repo, "");
    // The shell takes repo and issue from session r, its label from the command, and is the one
    // kind that carries a start time.
    EXPECT_EQ(find("bg_shell:tu1"), (RegistryEntry{.started_at = 1234,
                                                   .id = "bg_shell:tu1",
                                                   .repo = "repo-r",
                                                   .issue = "",
                                                   .label = "npm run dev",
                                                   .parent = "r",
                                                   .kind = RegistryKind::bg_shell,
                                                   .status = RegistryStatus::running}));
    EXPECT_TRUE(std::is_sorted(s.registry.begin(), s.registry.end(),
                               [](const auto& a, const auto& b) { return a.id < b.id; }));
}

// Five sessions, of which only a and b count: the hibernated and queued ones hold no slot, nor
// does the released one.
TEST(LiveCount, IgnoresReleasedAndNonLiveStates) {
    Fixture f;
    f.add(record("a", SessionState::running));
    f.add(record("b", SessionState::waiting_gate));
    f.add(record("c", SessionState::hibernated));
    f.add(record("d", SessionState::queued));
    // An idle session normally holds its slot, so it is the released flag alone that keeps this
    // one out of the count.
    SessionRecord released = record("e", SessionState::idle);
    released.released = true;
    f.add(std::move(released));
    EXPECT_EQ(live_count(f.sessions), 2u);
}

}  // namespace
}  // namespace kivo_core::orchestrator
