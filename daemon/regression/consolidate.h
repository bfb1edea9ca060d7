#pragma once

// Scorecard consolidation: a finished batch's exported runs scored against their scenarios,
// written as JSON and Markdown reports into a repository and committed there.
//
//   auto done = regression_consolidate({.repo = repo, .date = "2025-06-01", .reports = reports,
//                                       .batch = "b-1", .scenarios = repo / "regression/..."});
//   if (done) done->committed;   // false: the reports were committed already

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/record.h"
#include "daemon/cli/common.h"
#include "daemon/regression/artifact.h"
#include "daemon/regression/score.h"

namespace kivo_daemon::regression {

// The scorecard of a batch; also the key order of batch.json.
struct BatchScore {
    std::uint32_t scorecard_version = kScorecardVersion;
    std::string batch_id{};
    std::vector<RunScore> runs{};  // in the order of complete.json
    bool red = false;              // some run is red
    std::uint32_t total = 0;       // mean of the run totals, rounded half away from zero
    bool operator==(const BatchScore&) const = default;
};
KIVO_RECORD(BatchScore, scorecard_version, batch_id, runs, red, total);

// The batch's scorecard from its runs' scores. The mean is taken as a double and clamped to
// 0 … 4294967295; no runs give 0.
BatchScore build_batch_score(std::string_view batch_id, std::vector<RunScore> runs);

// Pretty JSON of `batch` in declaration order, without the trailing newline.
std::string write_batch_json(const BatchScore& batch);

// The run's Markdown scorecard; inserted texts are not escaped.
std::string render_run_markdown(const RunScore& score, const RawRunArtifact& artifact);

// The batch's Markdown scorecard with `narrative` (trimmed) as its analysis block, or a fixed
// notice without one; inserted texts are not escaped.
std::string render_batch_markdown(const BatchScore& batch,
                                  const std::optional<std::string>& narrative);

// `git -C repo args...`: its standard output (trimmed), or "git {args}: {cause}" with `args`
// as a debug list, the cause git's trimmed standard error or why it could not start.
std::expected<std::string, std::string> git_in_repo(const std::filesystem::path& repo,
                                                    const std::vector<std::string>& args);

// The pieces of `text` between newlines, in order, without the empty ones.
std::vector<std::string> nonempty_lines(std::string_view text);

// What a consolidation is given.
struct ConsolidateRequest {
    std::filesystem::path repo;     // top directory of the git repository
    std::string date;               // YYYY-MM-DD, a directory name
    std::filesystem::path reports;  // <reports>/<batch>/{complete.json,<run>.json}
    std::string batch;
    std::filesystem::path scenarios;  // <scenarios>/<scenario>.yaml
    std::optional<std::string> narrative;
};

// What a consolidation did.
struct ConsolidateResult {
    std::vector<std::string> written;  // paths relative to the repository, byte order
    bool committed = false;            // false: nothing was staged, the reports were there
};

// Scores every run of the batch, writes the reports below
// `<repo>/regression/loop/reports/<date>/<batch>/`, stages exactly them and commits them. Ids
// are checked before any path is built from them. The first failure ends it with its text and
// leaves what was done before (files written, files staged); a staged path it did not write
// itself is refused before any commit.
std::expected<ConsolidateResult, std::string> regression_consolidate(
    const ConsolidateRequest& request);

// The usage text of regression-consolidate.
const CommandHelp& regression_consolidate_help();

// The regression-consolidate subcommand; `args` are the words after it. On success the
// summary line on `out`, status 0; otherwise the error and a newline on `err`, status 1.
int run_regression_consolidate(std::span<const std::string> args, std::ostream& out,
                               std::ostream& err);

}  // namespace kivo_daemon::regression
