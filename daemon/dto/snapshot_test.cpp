/*
 * Builds orchestrator snapshots by hand, converts them with build_snapshot_dto and compares the
 * compact JSON as one string. That pins key order, nulls and omitted keys along with the values,
 * so adding or moving a DTO member means editing the expected texts. A separate test checks the
 * label functions against the numeric values of their enums.
 */
#include "daemon/dto/snapshot.h"

#include <gtest/gtest.h>

#include "core/util/json_record.h"

namespace kivo_daemon::dto {
namespace {

namespace orch = kivo_core::orchestrator;
namespace json = kivo_core::util::json;

// Shows the shape without any content: empty lists are written as [] and absent credit optionals
// as null, never dropped. `aux` and `counts` aren't set here, so their zeros come from the
// snapshot's own defaults.
TEST(SnapshotDto, EmptySnapshot) {
    orch::OrchestratorSnapshot s;
    s.run_id = "daemon";
    s.seq = 3;
    s.credit = {
        .used = 0, .total = 1000000, .limited = false, .limited_until = {}, .reset_hint = {}};
    s.peak_live = 2;
    EXPECT_EQ(
        json::to_compact(build_snapshot_dto(s)),
        R"({"schema_version":"1","run_id":"daemon","seq":3,"sessions":[],"pending":[],)"
        R"("credit":{"used":0,"total":1000000,"limited":false,"limited_until":null,"reset_hint":null},)"
        R"("aux":0,"registry":[],"counts":{"working":0,"service":0,"queued":0},"peak_live":2})");
}

// Fills the members with distinct values, so that a swapped or forgotten copy shows up in the
// text.
TEST(SnapshotDto, FullSnapshotKeepsTheRecordOrderAndCopiesEverything) {
    orch::OrchestratorSnapshot s;
    s.run_id = "daemon";
    s.seq = 41;
    s.credit = {.used = 1500,
                .total = 2000,
                .limited = true,
                .limited_until = 1700000000123,
                .reset_hint = "5pm"};
    s.aux = 1;
    s.counts = {.working = 2, .service = 1, .queued = 0};
    s.peak_live = 4;

    // Only three members are set. The others show how a session looks by default, with null for
    // `session_id`, `exit_code`, `started_at` and `gate_wait`.
    orch::SessionSnapshot bare;
    bare.key = "a";
    bare.repo = "app";
    bare.state = orch::SessionState::queued;
    orch::SessionSnapshot full;
    full.key = "a:b";
    full.session_id = "sid-1";
    full.repo = "app";
    full.issue = "KIV-7";
    full.state = orch::SessionState::waiting_gate;
    // Negative here and in `stream_seq` below, so a conversion to an unsigned type would show.
    full.exit_code = -9;
    full.rate_limited = true;
    full.watchdog = "stall 1";
    full.started_at = 1700000000;
    full.gen = 3;
    full.context_tokens = 12345;
    full.stream_seq = -1;
    full.needs_human = true;
    full.needs_input = true;
    full.gate_escalation = "ждёт \"оператора\"";
    full.gate_wait =
        orch::GateWait{.class_ = "destructive", .tool = "Bash", .requested_at = 1700000001};
    // `text_bytes` is copied, not measured: the first text takes 14 bytes in UTF-8 but reports
    // 900, as a shortened head of a longer turn would. The source lists `text` before `id`, yet
    // the JSON starts with `id`, because the order comes from the DTO.
    full.queued_inputs = {{.text = "сначала", .id = 7, .image_count = 2, .text_bytes = 900},
                          {.text = "потом", .id = 8, .image_count = 0, .text_bytes = 10}};
    s.sessions = {bare, full};

    // The three requests cover the rule for `kind`. r1 has only a verification and r2 only an
    // issue, so neither gets a kind and each omits its empty text. r3 has both and becomes a
    // "human_blocker".
    s.pending = {
        {.request_id = "r1",
         .session_key = "a",
         .issue = "",
         .prompt = "p1",
         .verification = "v",
         .seq = 1,
         .requested_at = 10},
        {.request_id = "r2",
         .session_key = "a",
         .issue = "KIV-1",
         .prompt = "p2",
         .verification = "",
         .seq = 2,
         .requested_at = 11},
        {.request_id = "r3",
         .session_key = "a",
         .issue = "KIV-2",
         .prompt = "p3",
         .verification = "open the page",
         .seq = 3,
         .requested_at = 12},
    };
    // The second entry has an empty issue, which is written as "" here, unlike the empty issue of
    // a pending request, which is left out. The first has no start time and gives null.
    s.registry = {
        {.started_at = {},
         .id = "a:b",
         .repo = "app",
         .issue = "KIV-7",
         .label = "KIV-7",
         .parent = "a",
         .kind = orch::RegistryKind::fan_subagent,
         .status = orch::RegistryStatus::waiting},
        {.started_at = 1700000000999,
         .id = "bg_shell:t1",
         .repo = "app",
         .issue = "",
         .label = "npm test",
         .parent = "a",
         .kind = orch::RegistryKind::bg_shell,
         .status = orch::RegistryStatus::running},
    };

    // Object keys follow the order in which the DTO records list their fields, not the order of
    // the assignments above.
    const std::string want =
        R"({"schema_version":"1","run_id":"daemon","seq":41,"sessions":[)"
        R"({"key":"a","session_id":null,"repo":"app","issue":"","state":"queued","exit_code":null,)"
        R"("rate_limited":false,"watchdog":"","started_at":null,"gen":0,"context_tokens":0,"stream_seq":0,)"
        R"("needs_human":false,"needs_input":false,"gate_escalation":"","gate_wait":null,"queued_inputs":[]},)"
        R"({"key":"a:b","session_id":"sid-1","repo":"app","issue":"KIV-7","state":"waiting_gate","exit_code":-9,)"
        R"("rate_limited":true,"watchdog":"stall 1","started_at":1700000000,"gen":3,"context_tokens":12345,)"
        R"("stream_seq":-1,"needs_human":true,"needs_input":true,"gate_escalation":"ждёт \"оператора\"",)"
        R"("gate_wait":{"class":"destructive","tool":"Bash","requested_at":1700000001},)"
        R"("queued_inputs":[{"id":7,"text":"сначала","image_count":2,"text_bytes":900},{"id":8,"text":"потом","image_count":0,"text_bytes":10}]}],)"
        R"("pending":[)"
        R"({"request_id":"r1","session_key":"a","prompt":"p1","seq":1,"requested_at":10,"verification":"v"},)"
        R"({"request_id":"r2","session_key":"a","prompt":"p2","seq":2,"requested_at":11,"issue":"KIV-1"},)"
        R"({"request_id":"r3","session_key":"a","prompt":"p3","seq":3,"requested_at":12,"kind":"human_blocker",)"
        R"("issue":"KIV-2","verification":"open the page"}],)"
        R"("credit":{"used":1500,"total":2000,"limited":true,"limited_until":1700000000123,"reset_hint":"5pm"},)"
        R"("aux":1,"registry":[)"
        R"({"id":"a:b","kind":"fan_subagent","status":"waiting","repo":"app","issue":"KIV-7","label":"KIV-7",)"
        R"("parent":"a","started_at":null},)"
        R"({"id":"bg_shell:t1","kind":"bg_shell","status":"running","repo":"app","issue":"","label":"npm test",)"
        R"("parent":"a","started_at":1700000000999}],)"
        R"("counts":{"working":2,"service":1,"queued":0},"peak_live":4})";
    EXPECT_EQ(json::to_compact(build_snapshot_dto(s)), want);
}

// Casting from an index pins each enumerator's number as well as its label, so reordering an enum
// or inserting a value in the middle fails here.
TEST(SnapshotDto, LabelTables) {
    const char* states[] = {"queued",       "starting",   "running", "idle",
                            "waiting_gate", "hibernated", "done",    "failed"};
    // The bound is the length of `states`. A state added at the end needs a new entry and a higher
    // bound, or it goes untested.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(session_state_label(static_cast<orch::SessionState>(i)), states[i]);
    }
    const char* kinds[] = {"session", "fan_subagent", "in_claude_subagent", "summary", "bg_shell"};
    const char* statuses[] = {"pending", "running", "waiting", "done", "failed"};
    // One loop serves both enums because each table has five labels.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(registry_kind_label(static_cast<orch::RegistryKind>(i)), kinds[i]);
        EXPECT_EQ(registry_status_label(static_cast<orch::RegistryStatus>(i)), statuses[i]);
    }
}

}  // namespace
}  // namespace kivo_daemon::dto
