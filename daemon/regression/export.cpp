/*
 * Turns the stored record of one goal run into a regression artifact and offers that as a
 * subcommand. The command checks its arguments, opens the database read-only and hands over to the
 * export, which gathers the status row, the stream events and the ledger in one context. A fold
 * over that context builds the artifact: status and ledger fill in their facts directly, while
 * wave events are first grouped by session and turned into durations once all of them are in.
 * Counts and sums stick at their type's maximum instead of wrapping. The artifact writer gets the
 * result and answers the path that is printed.
 */
#include "daemon/regression/export.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include "core/store/db_handle.h"
#include "core/store/sqlite.h"
#include "core/transport/stored_event.h"
#include "core/util/json_record.h"
#include "core/util/json_value.h"
#include "core/util/saturating.h"
#include "daemon/cli/common.h"
#include "daemon/dto/version.h"
#include "daemon/regression/args.h"
#include "daemon/regression/batch_id.h"

namespace kivo_daemon::regression {

namespace {

namespace store = kivo_core::store;
namespace json = kivo_core::util::json;
using kivo_core::util::saturating_add;
using kivo_core::util::saturating_add_to;

constexpr std::string_view kUsage =
    "usage: kivo-daemon regression-export --data-dir DIR --run RUN_ID --scenario FILE "
    "--reports DIR --batch ID --git-revision REV [--mode standard|deep]";

constexpr std::string_view kLoadGoalRun =
    "SELECT report_json, started_at, ended_at FROM goal_runs WHERE run_id = ?1";

// The goal_runs row of one run, as stored.
struct GoalRunRecord {
    std::string report_json;
    // Empty for a NULL column, which still makes a valid record; a column that fails to read
    // rejects the whole row instead.
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> ended_at;
};

// The run's row; none when the table or the row is missing or anything fails on the way.
std::optional<GoalRunRecord> load_goal_run(const store::RunStore& rs, std::string_view run_id) {
    // Held until the function returns. The statement is declared after the guard, so it is
    // destroyed before the lock is released.
    auto guard = rs.handle().lock(store::kRunDbLock);
    if (!has_goal_runs_table(guard.conn())) return std::nullopt;
    auto stmt = store::prepare_bound(guard.conn(), kLoadGoalRun, run_id);
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    // The first test catches a failed step, the second a query that ended without a row; the
    // caller sees no difference between them.
    if (!row || !*row) return std::nullopt;
    auto report = stmt->column_text(0);
    auto started = stmt->column_optional_int64(1);
    auto ended = stmt->column_optional_int64(2);
    // These tests look at the outer result of each column read. The times carry a second, inner
    // optional that may be empty, and it is passed on as it is.
    if (!report || !started || !ended) return std::nullopt;
    return GoalRunRecord{std::move(*report), *started, *ended};
}

// Every counter of the fold goes through here, so a full counter stays at its maximum rather than
// restarting from 0.
void bump(std::uint32_t& count) {
    saturating_add_to(count, std::uint32_t{1});
}

// Narrows a container size to the artifact's 32-bit count; a larger size becomes the 32-bit
// maximum instead of losing its high bits.
std::uint32_t clamp_count(std::size_t n) {
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
}

// What follows "{goal_id}:" at the start of a session key; none without that prefix.
std::optional<std::string_view> rest_after_goal(std::string_view goal_id,
                                                std::string_view session_key) {
    // The size test comes first because it keeps the index below in range. With goal "G", the key
    // "G:A-1:fix" gives "A-1:fix" and "G:" gives an empty rest, which is not the same as none.
    // "GG:A-1" starts with the goal too, but its next character is not a colon.
    if (session_key.size() <= goal_id.size() || !session_key.starts_with(goal_id) ||
        session_key[goal_id.size()] != ':') {
        return std::nullopt;
    }
    return session_key.substr(goal_id.size() + 1);
}

// Phase "failed" wins over everything else, even when all outcomes passed. "pass" needs phase
// "done", end "converged" and a full set of passing outcomes; whatever remains, a run still in
// progress included, is "fail".
std::string verdict_of(const dto::GoalStatusDto& status) {
    if (status.phase == "failed") return "error";
    const bool all_pass =
        !status.outcomes.empty() &&
        std::ranges::all_of(status.outcomes, [](const auto& kv) { return kv.second == "pass"; });
    if (status.phase == "done" && status.end == "converged" && all_pass) return "pass";
    return "fail";
}

// The milliseconds from `from` to `to`; 0 when the time runs backwards or the difference does
// not fit a signed 64-bit value.
std::uint64_t forward_span(std::int64_t from, std::int64_t to) {
    std::int64_t span = 0;
    // The built-in reports overflow instead of running into undefined signed arithmetic, as it
    // would for the lowest to the highest 64-bit value. The sign is tested only after the
    // subtraction is known to fit.
    if (__builtin_sub_overflow(to, from, &span) || span < 0) return 0;
    return static_cast<std::uint64_t>(span);
}

// (ended − started) × 1000 when both are known, ended is not earlier and the product fits.
std::optional<std::uint64_t> total_ms_of(std::optional<std::int64_t> started,
                                         std::optional<std::int64_t> ended) {
    if (!started || !ended || *ended < *started) return std::nullopt;
    // Exact in unsigned arithmetic: the true difference lies in [0, 2^64).
    const std::uint64_t seconds =
        static_cast<std::uint64_t>(*ended) - static_cast<std::uint64_t>(*started);
    std::uint64_t ms = 0;
    // The largest span that fits is 18446744073709551 seconds, giving 18446744073709551000 ms; one
    // second more overflows and leaves the total absent rather than capped.
    if (__builtin_mul_overflow(seconds, std::uint64_t{1000}, &ms)) return std::nullopt;
    return ms;
}

// The (at, stage) wave events of each session, in event order.
using SessionIntervals = std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>>;

// Adds one stream event to the artifact. A "result" event is complete in itself and is charged at
// once, while a "wave" event is also put into `intervals`, since its duration is unknown until the
// session's next wave event. Text that is not JSON, or an event without a string kind, leaves both
// untouched.
void fold_event(const store::StreamEventRow& row, std::string_view goal_id, RawRunArtifact& a,
                SessionIntervals& intervals) {
    auto value = json::from_text<nlohmann::json>(row.event);
    if (!value) return;
    const std::string* kind = json::string_member(*value, "kind");
    if (kind == nullptr) return;
    if (*kind == "result") {
        const std::string role(role_of_result_session(goal_id, row.session_key));
        const nlohmann::json* raw = json::find_member(*value, "raw");
        // A result without "raw" is passed on as JSON null, so the event still counts as a session
        // of its role.
        const std::uint64_t tokens =
            kivo_core::transport::turn_tokens(raw ? *raw : nlohmann::json(nullptr));
        saturating_add_to(a.tokens_by_role[role], tokens);
        bump(a.sessions_by_role[role]);
        return;
    }
    if (*kind != "wave") return;
    const std::string* stage = json::string_member(*value, "stage");
    if (stage == nullptr) return;
    if (*stage == "fix-wave") {
        if (auto rest = rest_after_goal(goal_id, row.session_key)) {
            // The issue ends at the next colon: "A-1:fix" counts for "A-1". Without a colon, find
            // answers npos and substr keeps the whole rest. A session outside the goal adds no
            // count here, yet its event is still timed below.
            bump(a.verify.fix_waves_by_issue[std::string(rest->substr(0, rest->find(':')))]);
        }
    } else if (*stage == "human-blocker-restored") {
        bump(a.operator_.human_blockers_restored);
    }
    const nlohmann::json* at = json::find_member(*value, "at");
    // A missing time, or one that is no signed 64-bit integer, reads as 0. The event stays in the
    // list, because dropping it would stretch the previous stage up to a later event.
    const std::int64_t at_ms = at ? json::signed_integer(*at).value_or(0) : 0;
    // Stages without a role are stored as well: they charge nothing themselves but end the stage
    // before them. The key is the full session key, so "G:A-1" and "G:A-1:fix" are timed apart.
    intervals[row.session_key].emplace_back(at_ms, *stage);
}

// Charges each session's time between consecutive wave events to the earlier stage's role.
void charge_intervals(const SessionIntervals& intervals, RawRunArtifact& a) {
    for (const auto& [key, entries] : intervals) {
        // Written as i + 1 < size because size - 1 would wrap for an empty list. Events at 1000
        // (spawn), 4000 (review) and 9000 (merge) charge 3000 ms to executor and 5000 ms to
        // review.
        for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
            if (auto role = role_of_session_kind(entries[i].second)) {
                // The role's entry is created even when the span is 0, so a stage whose time ran
                // backwards shows up with 0 ms.
                saturating_add_to(a.durations_by_role_ms[std::string(*role)],
                                  forward_span(entries[i].first, entries[i + 1].first));
            }
        }
        // The last event has no successor to end it. If its stage has a role, the session is
        // counted as open and no time is charged for it.
        if (!entries.empty() && role_of_session_kind(entries.back().second)) {
            bump(a.timing.open_intervals);
        }
    }
    // Without any wave event active_ms stays absent, which keeps "nothing recorded" apart from a
    // measured 0.
    if (intervals.empty()) return;
    std::uint64_t active = 0;
    // This is a sum over sessions, not wall-clock time: two sessions active during the same second
    // add 2000 ms.
    for (const auto& [role, ms] : a.durations_by_role_ms) saturating_add_to(active, ms);
    a.timing.active_ms = active;
}

}  // namespace

std::optional<std::string_view> role_of_session_kind(std::string_view stage) {
    static constexpr std::pair<std::string_view, std::string_view> kRoles[] = {
        {"spawn", "executor"},  {"fix", "executor"},        {"fix-wave", "executor"},
        {"review", "review"},   {"coverage", "coverage"},   {"coverage-fix", "coverage"},
        {"verify", "verify"},   {"verify-retry", "verify"}, {"merge", "merge"},
        {"merge-fix", "merge"},
    };
    // An exact comparison, so "Spawn" or "merge " finds nothing. The returned views point at
    // string literals and stay valid for the whole program.
    for (const auto& [name, role] : kRoles) {
        if (name == stage) return role;
    }
    return std::nullopt;
}

// The kinds here differ from the wave stages above: "review-fix" has a role as a session kind but
// none as a stage, and "review" the other way round. Splitting happens at the first colon after
// the issue, so "G:A-1:coverage:x" has the kind "coverage:x" and falls to "other".
std::string_view role_of_result_session(std::string_view goal_id, std::string_view session_key) {
    auto rest = rest_after_goal(goal_id, session_key);
    if (!rest) return "other";
    const auto colon = rest->find(':');
    if (colon == std::string_view::npos) return "executor";
    const std::string_view kind = rest->substr(colon + 1);
    if (kind == "coverage" || kind == "coverage-fix") return "coverage";
    if (kind == "review-fix") return "review";
    if (kind == "repair-create") return "repair";
    return "other";
}

// The verify, operator and timing groups are filled in field by field because several steps write
// to them. Assigning such a group as a whole after the events are folded would erase the fix-wave
// counts, the restored blockers or the active time.
RawRunArtifact fold_run_events(const ExportContext& context) {
    const dto::GoalStatusDto& status = context.status;
    RawRunArtifact a;

    a.provenance = {.scenario = context.scenario,
                    .scenario_schema_version = context.scenario_schema_version,
                    .manifest_digest = context.manifest_digest,
                    .scorecard_version = context.scorecard_version,
                    .git_revision = context.git_revision,
                    .daemon_version = context.daemon_version,
                    .mode = context.mode,
                    .timing_baseline = context.calibrated ? "calibrated" : "uncalibrated",
                    .model_slots = status.models};

    // The id comes from the stored status, not from the id the export was asked for.
    a.run = {.run_id = status.goal_id,
             .target = status.target,
             .phase = status.phase,
             .end = status.end,
             .error = status.error,
             .sweep = status.sweep,
             .autonomy = status.autonomy,
             .verdict = verdict_of(status),
             .outcomes = status.outcomes};

    for (const auto& wave : status.plan.waves) {
        std::vector<std::string> issues;
        issues.reserve(wave.size());
        for (const auto& item : wave) issues.push_back(item.issue);
        // Sorts the issues inside a wave; the waves keep their order and an empty wave keeps its
        // place, so positions still match the plan.
        std::ranges::sort(issues);
        a.waves.planned.push_back(std::move(issues));
    }
    a.waves.planned_max_wave = status.plan.max_wave;
    a.waves.actual = status.spawn_waves;
    // Takes the highest wave and the size of each in one pass. Issues spawned in waves 0, 2, 2 and
    // 10 give a maximum of 10 and sizes 1, 2 and 1; waves without a spawn get no entry.
    for (const auto& [issue, wave] : a.waves.actual) {
        a.waves.actual_max_wave = std::max(a.waves.actual_max_wave, wave);
        bump(a.waves.spawn_wave_sizes[wave]);
    }

    // Stable: the history's own order breaks full ties (by index, as std::stable_sort trips
    // a deprecation in this standard library).
    const auto& history = status.verify_history;
    std::vector<std::size_t> order(history.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indexes and leaves the history untouched. If entries 2 and 3 agree in time, issue and
    // attempt, the last tuple member compares 2 < 3 and keeps them in that order.
    std::ranges::sort(order, [&](std::size_t x, std::size_t y) {
        const auto& l = history[x];
        const auto& r = history[y];
        return std::tie(l.at, l.issue, l.attempt, x) < std::tie(r.at, r.issue, r.attempt, y);
    });
    for (std::size_t i : order) a.verify.attempts.push_back(history[i]);
    for (const auto& attempt : a.verify.attempts) bump(a.verify.attempts_by_issue[attempt.issue]);
    a.verify.legacy_no_verify_history = status.verify_history.empty();

    a.operator_.escalations = status.escalations;
    std::ranges::sort(a.operator_.escalations);
    a.operator_.parked = status.parked;
    std::ranges::sort(a.operator_.parked);
    // A decision may name several interventions; each one it contains counts.
    for (const auto& row : context.ledger) {
        // A case-sensitive substring match: "operator-continue-resume" counts as one continue and
        // one resume, "Continue" as neither.
        if (row.decision.contains("continue")) bump(a.operator_.continues);
        if (row.decision.contains("hibernate")) bump(a.operator_.hibernates);
        if (row.decision.contains("resume")) bump(a.operator_.resumes);
        if (row.decision.contains("restart")) bump(a.operator_.restarts);
    }
    // Tells a ledger without interventions from an empty one, as both leave the four counters at
    // 0.
    a.operator_.actions_recorded = !context.ledger.empty();

    SessionIntervals intervals;
    // The rows must come in ascending seq, because neighbouring entries of a session become its
    // intervals. Charging has to wait until the last row is folded.
    for (const auto& row : context.events) fold_event(row, status.goal_id, a, intervals);
    charge_intervals(intervals, a);

    a.timing.started_at = context.started_at;
    a.timing.ended_at = context.ended_at;
    a.timing.total_ms = total_ms_of(context.started_at, context.ended_at);

    if (status.final_report) {
        const auto& report = *status.final_report;
        a.reporter.state = report.state;
        a.reporter.attempts = clamp_count(report.attempts.size());
        // The attempts' own counts, not the report's running total.
        for (const auto& attempt : report.attempts) {
            a.reporter.tokens = saturating_add(a.reporter.tokens, attempt.tokens);
        }
    }
    a.checks.events_recorded = !context.events.empty();
    a.pool.slot_waits_ms = status.slot_waits;
    return a;
}

std::expected<std::filesystem::path, std::string> regression_export(
    const store::RunStore& rs, std::string_view run_id,
    const kivo_core::regression::ScenarioManifest& manifest, std::string_view batch,
    const std::filesystem::path& reports, RunMode mode, std::string_view git_revision) {
    auto record = load_goal_run(rs, run_id);
    if (!record) return std::unexpected(fmt::format("run {} не найден в goal_runs", run_id));
    // The stored text is checked in two steps, first as JSON and then as a goal status, so that
    // the message tells damaged text from an unexpected shape.
    auto value = json::from_text<nlohmann::json>(record->report_json);
    if (!value) {
        return std::unexpected(
            fmt::format("goal_report {} повреждён: {}", run_id, value.error().text()));
    }
    auto status = dto::GoalStatusDto::from_value(*value);
    if (!status) {
        return std::unexpected(
            fmt::format("goal_report {} не парсится: {}", run_id, status.error().text()));
    }
    auto events = rs.load_stream_events(run_id, std::nullopt);
    if (!events) {
        return std::unexpected(fmt::format("stream_events {}: {}", run_id, events.error().text()));
    }
    auto ledger = rs.load_actions(run_id);
    if (!ledger) {
        return std::unexpected(fmt::format("actions {}: {}", run_id, ledger.error().text()));
    }
    // The loaded parts are moved in, so status, events and ledger must not be read after this.
    // With no scorecard version and calibrated false, artifacts written through this function
    // carry the baseline "uncalibrated".
    const ExportContext context{.status = std::move(*status),
                                .started_at = record->started_at,
                                .ended_at = record->ended_at,
                                .events = std::move(*events),
                                .ledger = std::move(*ledger),
                                .scenario = manifest.scenario,
                                .manifest_digest = manifest.digest(),
                                .scenario_schema_version = manifest.version,
                                .git_revision = std::string(git_revision),
                                .daemon_version = std::string(kDaemonVersion),
                                .scorecard_version = std::nullopt,
                                .mode = mode,
                                .calibrated = false};
    return write_run_artifact(reports, batch, fold_run_events(context));
}

namespace {

const FlagSpec kFlags[] = {
    {.name = "--data-dir",
     .value = "DIR",
     .help = "data directory whose core.db holds the run",
     .required = true},
    {.name = "--run", .value = "RUN_ID", .help = "the goal run to export", .required = true},
    {.name = "--scenario",
     .value = "FILE",
     .help = "the scenario manifest the run played",
     .required = true},
    {.name = "--reports",
     .value = "DIR",
     .help = "reports directory; the artifact goes to <DIR>/<batch>/",
     .required = true},
    {.name = "--batch", .value = "ID", .help = "the regression batch of the run", .required = true},
    {.name = "--git-revision",
     .value = "REV",
     .help = "the revision the daemon was built from",
     .required = true},
    {.name = "--mode",
     .value = "standard|deep",
     .help = "the run's mode (default standard)",
     .check = [](std::string_view v) -> std::expected<void, std::string> {
         // Uses the same parser that later converts the value, so the accepted words cannot drift
         // apart from the conversion.
         if (parse_run_mode(v)) return {};
         return std::unexpected(fmt::format("--mode {} — только standard|deep", v));
     }},
};

const RegressionCommand kCommand{
    .usage = kUsage,
    .about = "Writes the artifact of one finished goal run of a regression batch, read from the "
             "data directory's core.db.",
    .flags = kFlags};

}  // namespace

const CommandHelp& regression_export_help() {
    // Built on the first call and kept until the program ends, which is why a reference can be
    // returned.
    static const CommandHelp help = regression_help(kCommand);
    return help;
}

int run_regression_export(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    auto read = read_regression_args(args, kCommand);
    if (!read) return fail_subcommand(err, read.error());
    if (!*read) return print_help(out, regression_export_help());
    const RegressionArgs& parsed = **read;
    RunMode mode = RunMode::standard;
    // The dereference relies on the check attached to --mode in kFlags; without it, an unknown
    // word would reach an empty result here.
    if (auto it = parsed.find("--mode"); it != parsed.end()) mode = *parse_run_mode(it->second);

    // The manifest and the batch id are checked before the database is opened, so a mistake in
    // either is reported without touching the data directory.
    auto manifest = kivo_core::regression::load_scenario_manifest(parsed.at("--scenario"));
    if (!manifest) return fail_subcommand(err, manifest.error());
    auto batch = validate_batch_id(parsed.at("--batch"));
    if (!batch) return fail_subcommand(err, batch.error());
    const std::string db_path = core_db_path(parsed.at("--data-dir")).string();
    auto rs = store::RunStore::open_read_only(db_path);
    if (!rs) {
        return fail_subcommand(err,
                               fmt::format("open {} read-only: {}", db_path, rs.error().text()));
    }
    auto written = regression_export(*rs, parsed.at("--run"), *manifest, *batch,
                                     parsed.at("--reports"), mode, parsed.at("--git-revision"));
    if (!written) return fail_subcommand(err, written.error());
    out << fmt::format("exported {}\n", written->string());
    return 0;
}

}  // namespace kivo_daemon::regression
