/*
 * Checks the artifact's file form from both sides, using one sample record and the exact text it
 * must produce. The writer tests store the record in a temporary directory and compare the text,
 * the returned path and the names left behind. The reader tests make small edits to the golden
 * text and expect either a matching change to the record or a precise error message. A change to
 * the record's fields therefore has to be made in the sample and the golden text together, or most
 * of the tests here stop agreeing.
 */
#include "daemon/regression/artifact.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace kivo_daemon::regression {
namespace {

namespace fs = std::filesystem;
namespace json = kivo_core::util::json;
using nlohmann::ordered_json;

// Every field set, with the maps, lists and absences the file form has to get right.
RawRunArtifact full() {
    // Reader tests call this anew for each expected record and then change the copy, so a value
    // edited here has to be edited in kGolden too.
    RawRunArtifact a;
    a.provenance = {.scenario = "two-waves",
                    .scenario_schema_version = 2,
                    .manifest_digest = "ab12",
                    .scorecard_version = 3,
                    .git_revision = "deadbeef",
                    .daemon_version = "0.4.1",
                    .mode = RunMode::deep,
                    .timing_baseline = "uncalibrated",
                    .model_slots = dto::GoalModelsDto{
                        .judge = dto::ModelSlotDto{.provider = "anthropic", .model = "opus"}}};
    a.run = {.run_id = "RUN-7",
             .target = "PRJ",
             .phase = "done",
             .end = "converged",
             .error = std::nullopt,
             .sweep = 3,
             .autonomy = "safe",
             .verdict = "pass",
             .outcomes = {{"B-1", "pass"}, {"A-2", "fail"}}};
    // The map entries are listed out of order on purpose. Wave 2 must come before wave 10 in the
    // file, although as texts "10" sorts before "2". The empty inner list must survive as [], and
    // -1 shows that planned_max_wave is signed, unlike its neighbour actual_max_wave.
    a.waves = {.planned = {{"A-2"}, {}},
               .planned_max_wave = -1,
               .actual = {{"B-1", 1}, {"A-2", 0}},
               .actual_max_wave = 1,
               .spawn_wave_sizes = {{10, 1}, {2, 3}}};
    // The first attempt has only a repair_issue and the second only a source_issue, so each of
    // these keys is seen both written and left out. The quotes and the newline in the first reason
    // exercise JSON escaping.
    a.verify = {.attempts = {{.issue = "A-2",
                              .sweep = 1,
                              .wave = 1,
                              .attempt = 1,
                              .verdict = "fail",
                              .reason = "tests \"red\"\n",
                              .at = 1700000000000,
                              .repair_issue = "A-9"},
                             {.issue = "A-9",
                              .sweep = 2,
                              .wave = 2,
                              .attempt = 1,
                              .verdict = "pass",
                              .reason = "",
                              .at = 1700000300000,
                              .source_issue = "A-2"}},
                .attempts_by_issue = {{"A-9", 1}, {"A-2", 1}},
                .fix_waves_by_issue = {},
                .legacy_no_verify_history = false};
    a.operator_ = {.escalations = {"A-2: нужен человек"},
                   .parked = {},
                   .human_blockers_restored = 1,
                   .continues = 2,
                   .hibernates = 3,
                   .resumes = 4,
                   .restarts = 5,
                   .actions_recorded = true};
    // The executor count is the largest 64-bit unsigned value, 2^64 - 1. A path through a double
    // or a signed integer would change it.
    a.tokens_by_role = {{"review", 1200}, {"executor", 18446744073709551615ULL}};
    a.sessions_by_role = {{"review", 1}, {"executor", 4}};
    a.durations_by_role_ms = {};
    // A wait of 0 beside an absent active_ms keeps two cases apart: a measured zero is written as
    // 0, an unknown duration as null. The checks below do the same with lingering processes and
    // worktrees.
    a.timing = {.started_at = 1700000000,
                .ended_at = 1700000600,
                .total_ms = 600000,
                .active_ms = std::nullopt,
                .operator_wait_ms = 0,
                .terminal_to_report_ms = std::nullopt,
                .open_intervals = 0};
    a.reporter = {.attempts = 1, .tokens = 900, .state = std::nullopt};
    a.checks = {
        .events_recorded = true, .lingering_processes = 0, .lingering_worktrees = std::nullopt};
    a.pool = {.slot_waits_ms = {{"executor", 250}}};
    return a;
}

// The text starts right after the opening parenthesis, so its first line is the brace, and it ends
// with a newline after the last one. The syntax error test counts lines and columns in it, and
// replaced() searches it literally, so spacing and line order matter as much as the values.
constexpr std::string_view kGolden = R"({
  "artifact_version": 1,
  "provenance": {
    "scenario": "two-waves",
    "scenario_schema_version": 2,
    "manifest_digest": "ab12",
    "scorecard_version": 3,
    "git_revision": "deadbeef",
    "daemon_version": "0.4.1",
    "mode": "deep",
    "timing_baseline": "uncalibrated",
    "model_slots": {
      "judge": {
        "provider": "anthropic",
        "model": "opus"
      }
    }
  },
  "run": {
    "run_id": "RUN-7",
    "target": "PRJ",
    "phase": "done",
    "end": "converged",
    "error": null,
    "sweep": 3,
    "autonomy": "safe",
    "verdict": "pass",
    "outcomes": {
      "A-2": "fail",
      "B-1": "pass"
    }
  },
  "waves": {
    "planned": [
      [
        "A-2"
      ],
      []
    ],
    "planned_max_wave": -1,
    "actual": {
      "A-2": 0,
      "B-1": 1
    },
    "actual_max_wave": 1,
    "spawn_wave_sizes": {
      "2": 3,
      "10": 1
    }
  },
  "verify": {
    "attempts": [
      {
        "issue": "A-2",
        "sweep": 1,
        "wave": 1,
        "attempt": 1,
        "verdict": "fail",
        "reason": "tests \"red\"\n",
        "at": 1700000000000,
        "repair_issue": "A-9"
      },
      {
        "issue": "A-9",
        "sweep": 2,
        "wave": 2,
        "attempt": 1,
        "verdict": "pass",
        "reason": "",
        "at": 1700000300000,
        "source_issue": "A-2"
      }
    ],
    "attempts_by_issue": {
      "A-2": 1,
      "A-9": 1
    },
    "fix_waves_by_issue": {},
    "legacy_no_verify_history": false
  },
  "operator": {
    "escalations": [
      "A-2: нужен человек"
    ],
    "parked": [],
    "human_blockers_restored": 1,
    "continues": 2,
    "hibernates": 3,
    "resumes": 4,
    "restarts": 5,
    "actions_recorded": true
  },
  "tokens_by_role": {
    "executor": 18446744073709551615,
    "review": 1200
  },
  "sessions_by_role": {
    "executor": 4,
    "review": 1
  },
  "durations_by_role_ms": {},
  "timing": {
    "started_at": 1700000000,
    "ended_at": 1700000600,
    "total_ms": 600000,
    "active_ms": null,
    "operator_wait_ms": 0,
    "terminal_to_report_ms": null,
    "open_intervals": 0
  },
  "reporter": {
    "attempts": 1,
    "tokens": 900,
    "state": null
  },
  "checks": {
    "events_recorded": true,
    "lingering_processes": 0,
    "lingering_worktrees": null
  },
  "pool": {
    "slot_waits_ms": {
      "executor": 250
    }
  }
}
)";

// Gives the bare names of the entries directly in a directory, hidden ones and subdirectories
// included, so a forgotten temporary file shows up. The set makes the order in which the directory
// is listed irrelevant.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().native());
    return out;
}

TEST(RunArtifactTest, WritesTheGoldenFile) {
    kivo_test::TempDir tmp;
    RawRunArtifact a = full();
    a.artifact_version = 9;  // the writer writes its own version whatever the record holds
    auto path = write_run_artifact(tmp / "reports", "batch-1", a);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, fs::path(tmp / "reports/batch-1/RUN-7.json"));
    std::string text = kivo_test::read_text_file(*path);
    EXPECT_EQ(text, kGolden);
    // The second line is exactly 25 characters with its newline: two spaces, the quoted key of 18,
    // a colon, a space, the digit, a comma and the line break. A version of 9 taken from the
    // record would fail here.
    EXPECT_EQ(text.substr(text.find('\n') + 1, 25), "  \"artifact_version\": 1,\n");
    EXPECT_TRUE(text.ends_with("}\n"));
    // One name in the directory proves that the temporary file was renamed and not copied.
    EXPECT_EQ(names_in(tmp / "reports/batch-1"), std::set<std::string>{"RUN-7.json"});

    // Read back, the file gives the record that was written.
    auto back = RawRunArtifact::deserialize(text);
    ASSERT_TRUE(back) << back.error().text();
    // The comparison is with full() and not with a, because a still holds version 9 while the file
    // says 1.
    EXPECT_EQ(*back, full());
}

TEST(RunArtifactTest, ModelSlotsWriteOnlyTheSlotsPresent) {
    const dto::ModelSlotDto slot{.provider = "p", .model = "m"};
    struct Case {
        std::optional<dto::GoalModelsDto> slots;
        std::string want;
    };
    // No slots at all is null, but a slots object with nothing in it is {}, and reading must keep
    // the two apart. The last case sets all four slots to fix their order. The second closing
    // brace at the end of these texts belongs to the provenance record, whose last field this is.
    const Case cases[] = {
        {std::nullopt, R"("model_slots":null})"},
        {dto::GoalModelsDto{}, R"("model_slots":{}})"},
        {dto::GoalModelsDto{.judge = slot},
         R"("model_slots":{"judge":{"provider":"p","model":"m"}}})"},
        {dto::GoalModelsDto{.executor = slot, .judge = slot, .review = slot, .reporter = slot},
         R"("model_slots":{"executor":{"provider":"p","model":"m"},"judge":{"provider":"p","model":"m"},)"
         R"("review":{"provider":"p","model":"m"},"reporter":{"provider":"p","model":"m"}}})"},
    };
    for (const auto& c : cases) {
        ProvenanceFacts p = full().provenance;
        p.model_slots = c.slots;
        std::string text = json::to_compact(p);
        // Only the end of the text is compared, which works because model_slots is declared last.
        // A field added after it would break these cases.
        EXPECT_TRUE(text.ends_with(c.want)) << text;
        auto back = json::from_text<ProvenanceFacts>(text);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, p);
    }
    EXPECT_EQ(json::to_compact(RunMode::standard), R"("standard")");
}

// The golden text with `edit` applied to its JSON form.
std::string edited(const std::function<void(ordered_json&)>& edit) {
    // Works on parsed JSON, so it suits changes of structure. The ordered type keeps the keys in
    // file order, which the positional cases depend on. It cannot express a key given twice or a
    // number spelled in a special way; those cases use replaced().
    ordered_json v = ordered_json::parse(kGolden);
    edit(v);
    return v.dump(2);
}

// The golden text with the first `from` replaced by `to`.
std::string replaced(std::string_view from, std::string_view to) {
    // Edits the raw text, so it can produce what a parsed value cannot hold, such as "sweep" twice
    // in one object or an integer just above the 64-bit range. Only the first match changes:
    // "issue": "A-2" is altered in the first attempt.
    std::string text(kGolden);
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // EXPECT_NE records the failure but lets the function go on, and replacing at npos would
    // throw, so the text is then returned unedited.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Edits of the golden text that read, and the record each must give.
TEST(RunArtifactTest, ReaderTakesWhatTheRulesAllow) {
    // Each case names an edit of the text and the change it must make to the sample record. An
    // empty function means that the edit must not be noticed at all.
    struct Case {
        const char* what;
        std::string text;
        std::function<void(RawRunArtifact&)> want;
    };
    // The value has a list, a null and an empty object inside, so skipping an unknown key has to
    // pass over a whole nested value and not just one token.
    const auto extra = ordered_json{{"nested", {1, nullptr, ordered_json::object()}}};
    const Case cases[] = {
        {"unknown keys at every level", edited([&](ordered_json& v) {
             // These pointers, from the root "" downwards, name records only. Maps such as the
             // run's outcomes are left out, because a strange key there is a regular entry and
             // would change the result.
             for (const char* at :
                  {"", "/provenance", "/provenance/model_slots", "/provenance/model_slots/judge",
                   "/run", "/waves", "/verify", "/verify/attempts/0", "/operator", "/timing",
                   "/reporter", "/checks", "/pool"}) {
                 v[ordered_json::json_pointer(at)]["zz_unknown"] = extra;
             }
         }),
         [](RawRunArtifact&) {}},
        {"keys in any order", edited([](ordered_json& v) {
             // Rebuilding from the last key to the first reverses the top level, so pool comes
             // first and artifact_version last. The nested records keep their order.
             ordered_json r = ordered_json::object();
             for (auto it = v.rbegin(); it != v.rend(); ++it) r[it.key()] = it.value();
             v = r;
         }),
         [](RawRunArtifact&) {}},
        {"a map key twice keeps the later value",
         replaced(R"("B-1": "pass")", R"("B-1": "pass", "B-1": "later")"),
         [](RawRunArtifact& a) { a.run.outcomes["B-1"] = "later"; }},
        {"a wave number twice keeps the later value", replaced(R"("10": 1)", R"("10": 1, "10": 7)"),
         [](RawRunArtifact& a) { a.waves.spawn_wave_sizes[10] = 7; }},
        {"pool absent", edited([](ordered_json& v) { v.erase("pool"); }),
         [](RawRunArtifact& a) { a.pool.slot_waits_ms.clear(); }},
        {"total_ms absent", edited([](ordered_json& v) { v["timing"].erase("total_ms"); }),
         [](RawRunArtifact& a) { a.timing.total_ms.reset(); }},
        {"total_ms null", replaced(R"("total_ms": 600000)", R"("total_ms": null)"),
         [](RawRunArtifact& a) { a.timing.total_ms.reset(); }},
        {"optionals absent", edited([](ordered_json& v) {
             v["provenance"].erase("scorecard_version");
             v["provenance"].erase("model_slots");
             v["run"].erase("end");
             v["checks"].erase("lingering_processes");
             // The writer leaves this key out when there is no repair issue, but an explicit null
             // must read the same way.
             v["verify"]["attempts"][0]["repair_issue"] = nullptr;
         }),
         [](RawRunArtifact& a) {
             a.provenance.scorecard_version.reset();
             a.provenance.model_slots.reset();
             a.run.end.reset();
             a.checks.lingering_processes.reset();
             a.verify.attempts[0].repair_issue.reset();
         }},
        {"model slots null, in any order, provider absent", edited([](ordered_json& v) {
             // Three rules in one text: a null slot is the same as a missing one, the slots and
             // their keys may come in any order, and a missing provider reads as an empty text. A
             // missing model is an error, as the refusal test shows.
             v["provenance"]["model_slots"] = ordered_json::parse(
                 R"({"reporter":{"model":"r"},"judge":null,"executor":{"model":"e","provider":"x"}})");
         }),
         [](RawRunArtifact& a) {
             a.provenance.model_slots =
                 dto::GoalModelsDto{.executor = dto::ModelSlotDto{.provider = "x", .model = "e"},
                                    .reporter = dto::ModelSlotDto{.provider = "", .model = "r"}};
         }},
        {"mode standard", replaced(R"("mode": "deep")", R"("mode": "standard")"),
         [](RawRunArtifact& a) { a.provenance.mode = RunMode::standard; }},
        {"mode as an object", replaced(R"("mode": "deep")", R"("mode": {"deep": null})"),
         [](RawRunArtifact&) {}},
        {"mode standard as an object",
         replaced(R"("mode": "deep")", R"("mode": {"standard":null})"),
         [](RawRunArtifact& a) { a.provenance.mode = RunMode::standard; }},
        {"any version", replaced(R"("artifact_version": 1)", R"("artifact_version": 4294967295)"),
         [](RawRunArtifact& a) { a.artifact_version = 4294967295u; }},
        {"positional form without pool", edited([](ordered_json& v) {
             // Leaves twelve values in declaration order. The array form has no keys, so a value
             // is known by its position alone, and pool can be dropped because it is the last.
             ordered_json arr = ordered_json::array();
             for (auto& [k, item] : v.items()) {
                 if (k != "pool") arr.push_back(item);
             }
             v = arr;
         }),
         [](RawRunArtifact& a) { a.pool.slot_waits_ms.clear(); }},
        {"positional form complete, nested records positional too", edited([](ordered_json& v) {
             ordered_json arr = ordered_json::array();
             for (auto& [k, item] : v.items()) {
                 // Records may become arrays but maps may not, since their keys are data. The
                 // suffixes pick out the three role maps: tokens_by_role, sessions_by_role and
                 // durations_by_role_ms. Pool is kept as an object, so the case also mixes both
                 // forms in one array. The conversion goes one level down; records inside these
                 // records stay objects.
                 if (item.is_object() && k != "pool" && !k.ends_with("_role") &&
                     !k.ends_with("_ms")) {
                     ordered_json fields = ordered_json::array();
                     for (auto& [fk, f] : item.items()) fields.push_back(f);
                     arr.push_back(fields);
                 } else {
                     arr.push_back(item);
                 }
             }
             v = arr;
         }),
         [](RawRunArtifact&) {}},
    };
    for (const auto& c : cases) {
        auto got = RawRunArtifact::deserialize(c.text);
        ASSERT_TRUE(got) << c.what << ": " << got.error().text();
        // A fresh sample for each case keeps one case's change from leaking into the next.
        RawRunArtifact want = full();
        c.want(want);
        EXPECT_EQ(*got, want) << c.what;
    }
}

// Edits of the golden text that must be refused, with the reader's message.
TEST(RunArtifactTest, ReaderRefusesWithItsMessage) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Puts a value at a JSON pointer, replacing what is there, so a case can give one field a
    // wrong type or range while the rest of the text stays valid.
    auto set = [](std::string_view pointer, ordered_json value) {
        return edited(
            [&](ordered_json& v) { v[ordered_json::json_pointer(std::string(pointer))] = value; });
    };
    auto erase = [](std::string_view object, std::string_view key) {
        return edited([&](ordered_json& v) {
            v[ordered_json::json_pointer(std::string(object))].erase(std::string(key));
        });
    };
    // Turns the record at the pointer into an array of its first `keep` values. The shortened
    // array is built aside and assigned after the loop, because the loop is still walking the
    // object it replaces.
    auto positional = [](std::string_view pointer, std::size_t keep) {
        return edited([&](ordered_json& v) {
            auto& o = v[ordered_json::json_pointer(std::string(pointer))];
            ordered_json arr = ordered_json::array();
            for (auto& [k, item] : o.items()) {
                if (arr.size() < keep) arr.push_back(item);
            }
            o = arr;
        });
    };
    // Each text has its fault in one place, or in several where the case is about which is
    // reported. The integer cases sit just outside their type: 4294967296 for u32, 2147483648 for
    // i32, 18446744073709551616 for u64. The top-level array cut to 11 values also lacks checks,
    // which unlike pool is required, so the message gives the full count of 13.
    const Case cases[] = {
        // pool: absent is fine, null and an empty object are not.
        {set("/pool", nullptr), "invalid type: null, expected struct PoolFacts"},
        {set("/pool", ordered_json::object()), "missing field `slot_waits_ms`"},
        // The mode.
        {set("/provenance/mode", "Deep"), "unknown variant `Deep`, expected `standard` or `deep`"},
        {set("/provenance/mode", ""), "unknown variant ``, expected `standard` or `deep`"},
        {set("/provenance/mode", {{"Deep", nullptr}}),
         "unknown variant `Deep`, expected `standard` or `deep`"},
        {set("/provenance/mode", {{"deep", 1}}),
         "invalid type: integer `1`, expected unit variant"},
        {set("/provenance/mode", {{"deep", nullptr}, {"standard", nullptr}}),
         "invalid type: map, expected enum RunMode"},
        {set("/provenance/mode", ordered_json::object()),
         "invalid type: map, expected enum RunMode"},
        {set("/provenance/mode", 1), "invalid type: integer `1`, expected enum RunMode"},
        {set("/provenance/mode", nullptr), "invalid type: null, expected enum RunMode"},
        {set("/provenance/mode", {"deep"}), "invalid type: sequence, expected enum RunMode"},
        // Integer widths.
        {set("/run/sweep", 4294967296LL), "invalid value: integer `4294967296`, expected u32"},
        {set("/run/sweep", -1), "invalid value: integer `-1`, expected u32"},
        {set("/run/sweep", 1.5), "invalid type: floating point `1.5`, expected u32"},
        {replaced(R"("sweep": 3)", R"("sweep": 1e2)"),
         "invalid type: floating point `100.0`, expected u32"},
        {set("/timing/total_ms", -1), "invalid value: integer `-1`, expected u64"},
        {replaced("18446744073709551615", "18446744073709551616"),
         "invalid value: integer `18446744073709551616`, expected u64"},
        {set("/waves/planned_max_wave", 2147483648LL),
         "invalid value: integer `2147483648`, expected i32"},
        {set("/waves/actual/A-2", -1), "invalid value: integer `-1`, expected u32"},
        // Wave numbers: u32 in plain decimal only.
        {replaced(R"("10": 1)", R"("x": 1)"),
         R"(invalid value: string "x", expected a u32 wave number)"},
        {replaced(R"("10": 1)", R"("-1": 1)"),
         R"(invalid value: string "-1", expected a u32 wave number)"},
        {replaced(R"("10": 1)", R"("4294967296": 1)"),
         R"(invalid value: string "4294967296", expected a u32 wave number)"},
        {replaced(R"("10": 1)", R"("010": 1)"),
         R"(invalid value: string "010", expected a u32 wave number)"},
        {replaced(R"("10": 1)", R"("": 1)"),
         R"(invalid value: string "", expected a u32 wave number)"},
        {replaced(R"("10": 1)", R"("10": 4294967296)"),
         "invalid value: integer `4294967296`, expected u32"},
        // No null for texts and flags.
        {set("/run/target", nullptr), "invalid type: null, expected a string"},
        {set("/checks/events_recorded", nullptr), "invalid type: null, expected a boolean"},
        {set("/operator/escalations/0", nullptr), "invalid type: null, expected a string"},
        // A record key given twice.
        {replaced(R"("sweep": 3,)", R"("sweep": 3, "sweep": 3,)"), "duplicate field `sweep`"},
        {replaced(R"("artifact_version": 1,)", R"("artifact_version": 1, "artifact_version": 1,)"),
         "duplicate field `artifact_version`"},
        {replaced(R"("issue": "A-2",)", R"("issue": "A-2", "issue": "A-2",)"),
         "duplicate field `issue`"},
        // Missing required keys: the first in declaration order is named.
        {edited([](ordered_json& v) {
             // Timing is removed first but run must be named, since run is declared earlier. This
             // shows that the report follows the declaration and not the order of the edits.
             v.erase("timing");
             v.erase("run");
         }),
         "missing field `run`"},
        {erase("/timing", "open_intervals"), "missing field `open_intervals`"},
        {erase("/reporter", "tokens"), "missing field `tokens`"},
        {erase("/checks", "events_recorded"), "missing field `events_recorded`"},
        {erase("/verify", "attempts"), "missing field `attempts`"},
        {erase("/provenance/model_slots/judge", "model"), "missing field `model`"},
        // Positional forms cut short.
        {positional("", 11), "invalid length 11, expected struct RawRunArtifact with 13 elements"},
        {positional("/pool", 0), "invalid length 0, expected struct PoolFacts with 1 element"},
        {positional("/run", 8), "invalid length 8, expected struct RunFacts with 9 elements"},
        {positional("/timing", 6), "invalid length 6, expected struct TimingFacts with 7 elements"},
        {"null", "invalid type: null, expected struct RawRunArtifact"},
    };
    for (const auto& c : cases) {
        auto got = RawRunArtifact::deserialize(c.text);
        ASSERT_FALSE(got) << c.message;
        // Compares the message without its position, so the cases do not depend on where an edit
        // falls in the text.
        EXPECT_EQ(got.error().message, c.message);
    }
}

TEST(RunArtifactTest, SyntaxErrorsCarryTheirPlace) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {std::string(kGolden.substr(0, kGolden.find(R"("mode")"))),
         "EOF while parsing an object at line 10 column 4"},
        {replaced(R"("sweep": 3,)", R"("sweep": 3,,)"),
         "key must be a string at line 25 column 16"},
        {std::string(kGolden) + "{}", "trailing characters at line 127 column 1"},
    };
    for (const auto& c : cases) {
        auto got = RawRunArtifact::deserialize(c.text);
        ASSERT_FALSE(got) << c.error;
        EXPECT_EQ(got.error().text(), c.error);
    }
}

TEST(RunArtifactTest, RunIdMustBeAPlainFileName) {
    struct Case {
        std::string run;
        std::string error;  // empty: written
    };
    // Dots are refused only at the front, which rules out ".." and hidden names while "a..b" is
    // accepted. The accented letter fails because its UTF-8 bytes lie outside the ASCII set. The
    // error texts also show the quoting, with the tab and the quote mark escaped.
    const Case cases[] = {
        {"", R"(run id "" не годится в имя файла)"},
        {".x", R"(run id ".x" не годится в имя файла)"},
        {"..", R"(run id ".." не годится в имя файла)"},
        {"a/b", R"(run id "a/b" не годится в имя файла)"},
        {"a b", R"(run id "a b" не годится в имя файла)"},
        {"é", R"(run id "é" не годится в имя файла)"},
        {"a\tb\"", R"(run id "a\tb\"" не годится в имя файла)"},
        {"a..b", ""},
        {"RUN-1_2.x", ""},
    };
    for (const auto& c : cases) {
        // A new directory per case, so that the check for a missing reports directory cannot be
        // upset by an earlier case that wrote one.
        kivo_test::TempDir tmp;
        RawRunArtifact a = full();
        a.run.run_id = c.run;
        auto path = write_run_artifact(tmp / "reports", "b", a);
        if (!c.error.empty()) {
            ASSERT_FALSE(path) << c.run;
            EXPECT_EQ(path.error(), c.error);
            // The id has to be checked before any directory is made; a refused run must leave no
            // trace.
            EXPECT_FALSE(fs::exists(tmp / "reports")) << c.run;
            continue;
        }
        ASSERT_TRUE(path) << c.run << ": " << path.error();
        EXPECT_EQ(*path, fs::path(tmp / ("reports/b/" + c.run + ".json")));
        EXPECT_EQ(names_in(tmp / "reports/b"), std::set<std::string>{c.run + ".json"});
    }
}

TEST(RunArtifactTest, ExportingAgainReplacesTheFile) {
    kivo_test::TempDir tmp;
    RawRunArtifact a = full();
    ASSERT_TRUE(write_run_artifact(tmp.path(), "b", a));
    a.run.sweep = 4;
    // Emptying the pool makes the second text shorter than the first. If the file were overwritten
    // in place without being cut, the old tail would remain and reading it back would fail.
    a.pool.slot_waits_ms.clear();
    auto path = write_run_artifact(tmp.path(), "b", a);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(names_in(tmp / "b"), std::set<std::string>{"RUN-7.json"});
    auto back = RawRunArtifact::deserialize(kivo_test::read_text_file(*path));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, a);
}

TEST(RunArtifactTest, FailuresNameThePathConcerned) {
    kivo_test::TempDir tmp;
    const RawRunArtifact a = full();

    // The reports directory is a file: the batch directory cannot be made.
    kivo_test::write_file(tmp / "file", "x");
    auto r = write_run_artifact(tmp / "file", "b", a);
    ASSERT_FALSE(r);
    // The message names the batch directory that could not be made, not the file standing in its
    // way.
    EXPECT_EQ(r.error(), tmp / "file/b" + ": Not a directory");

    // The temporary name is taken by a directory: the write fails and names it.
    fs::create_directories(tmp / "t/b/.RUN-7.json.tmp");
    r = write_run_artifact(tmp / "t", "b", a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), tmp / "t/b/.RUN-7.json.tmp" + ": Is a directory");
    // The directory that was there before the call is still there, and no artifact appeared beside
    // it.
    EXPECT_EQ(names_in(tmp / "t/b"), std::set<std::string>{".RUN-7.json.tmp"});

    // The final name is a directory: the rename fails and names it; the temporary file goes.
    fs::create_directories(tmp / "f/b/RUN-7.json/inside");
    r = write_run_artifact(tmp / "f", "b", a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), tmp / "f/b/RUN-7.json" + ": Is a directory");
    EXPECT_EQ(names_in(tmp / "f/b"), std::set<std::string>{"RUN-7.json"});
}

TEST(RunArtifactTest, RunModeNames) {
    EXPECT_EQ(parse_run_mode("standard"), RunMode::standard);
    EXPECT_EQ(parse_run_mode("deep"), RunMode::deep);
    // Near misses of the two names: other letter case, a trailing space, nothing at all. The
    // comparison neither trims nor folds case, and the JSON reader goes through the same function,
    // so a mode in a file is held to the same spelling.
    for (std::string_view bad : {"Deep", "DEEP", "deep ", "", "shallow"}) {
        EXPECT_EQ(parse_run_mode(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace kivo_daemon::regression
