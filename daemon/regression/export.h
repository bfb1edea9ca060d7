#pragma once

// The export of one goal run from a daemon's core.db into a run artifact of a regression
// batch. It reads the run's stored status, stream events and ledger (never writing to the
// database) and folds them, with the scenario manifest, into a `RawRunArtifact`.
//
//   auto store = RunStore::open_read_only(core_db_path(data_dir).string());
//   auto path = regression_export(*store, run_id, manifest, batch, reports, mode, revision);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/regression/manifest.h"
#include "core/store/run_store.h"
#include "daemon/cli/common.h"
#include "daemon/dto/goal_status.h"
#include "daemon/regression/artifact.h"

namespace kivo_daemon::regression {

// Everything the folding reads about one run; owned by the export for one call.
struct ExportContext {
    dto::GoalStatusDto status{};               // goal_runs.report_json
    std::optional<std::int64_t> started_at{};  // Unix seconds; SQL NULL = absent
    std::optional<std::int64_t> ended_at{};
    std::vector<kivo_core::store::StreamEventRow> events{};  // ascending seq
    std::vector<kivo_core::store::ActionRow> ledger{};       // ascending row id
    std::string scenario{};
    std::string manifest_digest{};
    std::uint32_t scenario_schema_version = 0;
    std::string git_revision{};
    std::string daemon_version{};
    std::optional<std::uint32_t> scorecard_version{};
    RunMode mode = RunMode::standard;
    bool calibrated = false;
};

// The role a wave stage charges its time to: "executor" for spawn, fix and fix-wave,
// "review", "coverage" for coverage and coverage-fix, "verify" for verify and verify-retry,
// "merge" for merge and merge-fix (exact, case-sensitive); none for any other stage.
std::optional<std::string_view> role_of_session_kind(std::string_view stage);

// The role of a result event's session under the goal `goal_id`: a key outside "{goal_id}:"
// is "other"; "{goal_id}:{issue}" is "executor"; "{goal_id}:{issue}:{kind}" is "coverage" for
// the kinds coverage and coverage-fix, "review" for review-fix, "repair" for repair-create and
// "other" for any other kind (the empty one included).
std::string_view role_of_result_session(std::string_view goal_id, std::string_view session_key);

// Folds what was read about a run into its artifact. Cannot fail: malformed events are
// skipped, sums saturate, a negative or unrepresentable time span counts nothing.
RawRunArtifact fold_run_events(const ExportContext& context);

// Reads run `run_id` from `store` (each query under the store's lock), folds it and writes the
// artifact with write_run_artifact under the status's own goal id; answers the written path.
// Errors: "run {} не найден в goal_runs" (no table, no row or any database error),
// "goal_report {} повреждён: {}" (not JSON), "goal_report {} не парсится: {}" (not a goal
// status), "stream_events {}: {}", "actions {}: {}", and write_run_artifact's texts.
std::expected<std::filesystem::path, std::string> regression_export(
    const kivo_core::store::RunStore& store, std::string_view run_id,
    const kivo_core::regression::ScenarioManifest& manifest, std::string_view batch,
    const std::filesystem::path& reports, RunMode mode, std::string_view git_revision);

// The regression-export subcommand; `args` are the words after it. On success "exported
// {path}" and a newline on `out`, status 0; otherwise the error and a newline on `err`,
// status 1.
// The usage text of regression-export.
const CommandHelp& regression_export_help();

int run_regression_export(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace kivo_daemon::regression
