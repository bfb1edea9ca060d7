#include "daemon/regression/consolidate.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "core/regression/manifest.h"
#include "core/util/atomic_file.h"
#include "core/util/debug_text.h"
#include "core/util/fatal.h"
#include "core/util/json_record.h"
#include "core/util/json_value.h"
#include "core/util/read_file.h"
#include "core/util/text.h"
#include "core/verify/run_git.h"
#include "daemon/cli/common.h"
#include "daemon/regression/args.h"
#include "daemon/regression/batch_id.h"

namespace kivo_daemon::regression {
namespace {

namespace fs = std::filesystem;
namespace json = kivo_core::util::json;
namespace util = kivo_core::util;

// Inputs are files someone else wrote; anything this large is not a batch file.
constexpr std::size_t kMaxInputBytes = 16 * 1024 * 1024;

constexpr std::string_view kUsage =
    "usage: kivo-daemon regression-consolidate --repo DIR --date YYYY-MM-DD --reports DIR "
    "--batch ID [--scenarios DIR] [--narrative-file PATH]";

constexpr std::string_view kNoNarrative =
    "_narrative недоступен (reporter не запускался или упал) — score и verdict выше посчитаны "
    "кодом и не зависят от этого блока._";

// Messages are text: a path whose bytes are not UTF-8 shows U+FFFD in their place.
std::string shown(const fs::path& p) {
    return util::from_utf8_lossy(p.native());
}

// The date only names a directory: ten bytes of digits and "-", nothing more is asked of it.
bool usable_date(std::string_view date) {
    return date.size() == 10 &&
           std::ranges::all_of(date, [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// Writes one report file, replacing an earlier one; a failure names the file by its path
// relative to the repository, "{rel}: {cause}".
std::expected<void, std::string> write_report(const fs::path& repo, const std::string& rel,
                                              std::string_view text) {
    const fs::path path = repo / rel;
    auto written = util::write_file_atomic(path, text);
    if (written) return {};
    // The writer's text starts with the file it failed on, the report or its temporary twin;
    // both sit in the report directory and their names (checked ids, fixed words) hold no
    // ": ", so the cause is what follows the first ": " after that directory.
    std::string_view cause = written.error();
    const fs::path dir = path.parent_path();
    if (cause.starts_with(dir.native())) {
        if (auto at = cause.find(": ", dir.native().size()); at != std::string_view::npos) {
            cause.remove_prefix(at + 2);
        }
    }
    return std::unexpected(fmt::format("{}: {}", rel, cause));
}

// The run ids of complete.json, in order (steps 2–5).
std::expected<std::vector<std::string>, std::string> completed_runs(const fs::path& reports,
                                                                    const std::string& batch) {
    auto text = util::read_utf8_file(reports / batch / "complete.json", kMaxInputBytes);
    if (!text) {
        return std::unexpected(
            fmt::format("batch {} не завершён (complete.json): {}", batch, text.error()));
    }
    auto value = json::from_text<nlohmann::json>(*text);
    if (!value) return std::unexpected(fmt::format("complete.json: {}", value.error().text()));
    const nlohmann::json* runs = json::find_member(*value, "runs");
    if (runs == nullptr || !runs->is_array()) return std::unexpected("complete.json без runs");
    std::vector<std::string> out;
    for (const nlohmann::json& run : *runs) {
        if (run.is_string()) out.push_back(run.get<std::string>());
    }
    if (out.empty()) return std::unexpected("complete.json: пустой runs");
    return out;
}

// One run of step 7: read, score, write its two reports; their relative paths are appended
// to `written`.
std::expected<RunScore, std::string> consolidate_run(const ConsolidateRequest& request,
                                                     const std::string& run,
                                                     const std::string& report_dir,
                                                     std::vector<std::string>& written) {
    auto text =
        util::read_utf8_file(request.reports / request.batch / (run + ".json"), kMaxInputBytes);
    if (!text) return std::unexpected(fmt::format("артефакт {}: {}", run, text.error()));
    auto artifact = RawRunArtifact::deserialize(*text);
    if (!artifact) {
        return std::unexpected(fmt::format("артефакт {}: {}", run, artifact.error().text()));
    }
    const std::string& scenario = artifact->provenance.scenario;
    // The scenario comes from the artifact and becomes a file name: checked before use.
    if (auto id = kivo_core::regression::check_scenario_id(scenario); !id) {
        return std::unexpected(std::move(id.error()));
    }
    auto manifest =
        kivo_core::regression::load_scenario_manifest(request.scenarios / (scenario + ".yaml"));
    if (!manifest) {
        return std::unexpected(fmt::format("манифест {}: {}", scenario, manifest.error()));
    }
    RunScore score = score_run(*artifact, *manifest);

    std::string json_rel = fmt::format("{}/{}.json", report_dir, run);
    if (auto ok = write_report(request.repo, json_rel, *text); !ok)
        return std::unexpected(ok.error());
    std::string md_rel = fmt::format("{}/{}.md", report_dir, run);
    if (auto ok = write_report(request.repo, md_rel, render_run_markdown(score, *artifact)); !ok) {
        return std::unexpected(ok.error());
    }
    written.push_back(std::move(json_rel));
    written.push_back(std::move(md_rel));
    return score;
}

}  // namespace

BatchScore build_batch_score(std::string_view batch_id, std::vector<RunScore> runs) {
    BatchScore out;
    out.batch_id = std::string(batch_id);
    out.red = std::ranges::any_of(runs, &RunScore::red);
    if (!runs.empty()) {
        double sum = 0;
        for (const RunScore& r : runs) sum += r.total;
        // std::round rounds halves away from zero; the clamp keeps the cast defined.
        const double mean = std::round(sum / static_cast<double>(runs.size()));
        out.total = static_cast<std::uint32_t>(
            std::clamp(mean, 0.0, double(std::numeric_limits<std::uint32_t>::max())));
    }
    out.runs = std::move(runs);
    return out;
}

std::string write_batch_json(const BatchScore& batch) {
    try {
        return json::to_pretty(batch);
    } catch (const nlohmann::json::exception&) {
        // The writer replaces bad UTF-8 instead of failing, so nothing here can throw.
        util::fatal("batch сериализуем");
    }
}

std::string render_run_markdown(const RunScore& score, const RawRunArtifact& artifact) {
    std::string out;
    auto line = [&out](std::string_view text) {
        out += text;
        out += '\n';
    };
    line(fmt::format("# Run {} — {} (scorecard v{})", score.run_id, score.scenario,
                     score.scorecard_version));
    line("");
    line(fmt::format("- verdict: `{}`; ожидание сценария: {}", artifact.run.verdict,
                     score.scenario_success ? "доказано" : "НЕ доказано"));
    line(fmt::format("- score: **{}**{}", score.total, score.red ? " · **RED (critical)**" : ""));
    line("");
    line("## Critical assertions");
    line("");
    for (const ScoreCheck& c : score.critical) {
        line(fmt::format("- [{}] `{}` — {}", c.passed ? "x" : " ", c.key, c.reason));
    }
    line("");
    line("## Категории");
    line("");
    line("| категория | вес | баллы | причина |");
    line("|---|---|---|---|");
    // The map keeps the categories in ascending order of name.
    for (const auto& [name, c] : score.categories) {
        line(fmt::format("| {} | {}% | {} | {} |", name, c.weight_pct, c.score,
                         fmt::join(c.reasons, "; ")));
    }
    return out;
}

std::string render_batch_markdown(const BatchScore& batch,
                                  const std::optional<std::string>& narrative) {
    std::string out;
    auto line = [&out](std::string_view text) {
        out += text;
        out += '\n';
    };
    line(fmt::format("# Batch {} (scorecard v{})", batch.batch_id, batch.scorecard_version));
    line("");
    line(fmt::format("- score: **{}**{}", batch.total, batch.red ? " · **RED**" : ""));
    line(fmt::format("- прогонов: {}", batch.runs.size()));
    line("");
    line("| run | scenario | score | red | scenario_success |");
    line("|---|---|---|---|---|");
    for (const RunScore& r : batch.runs) {
        line(fmt::format("| {} | {} | {} | {} | {} |", r.run_id, r.scenario, r.total,
                         r.red ? "RED" : "ok", r.scenario_success));
    }
    line("");
    line("## Аналитика (LLM narrative)");
    line("");
    line(narrative ? util::trim(*narrative) : kNoNarrative);
    return out;
}

std::expected<std::string, std::string> git_in_repo(const fs::path& repo,
                                                    const std::vector<std::string>& args) {
    // Running git in the repository is what "-C repo" asks of it, and keeps "-C" and the
    // path out of the argument list that an error shows.
    return kivo_core::scheduler::run_git(repo.native(), args);
}

std::vector<std::string> nonempty_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view piece = text.substr(0, end);
        if (!piece.empty()) out.emplace_back(piece);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::expected<ConsolidateResult, std::string> regression_consolidate(
    const ConsolidateRequest& request) {
    if (!usable_date(request.date)) {
        return std::unexpected(
            fmt::format("date {} — ожидается YYYY-MM-DD", util::debug_quote(request.date)));
    }
    // The batch, the run ids and each scenario become path components below: every one is
    // checked before a path is built from it, so none can lead outside its directory.
    if (auto batch = validate_batch_id(request.batch); !batch) {
        return std::unexpected(std::move(batch.error()));
    }
    auto runs = completed_runs(request.reports, request.batch);
    if (!runs) return std::unexpected(std::move(runs.error()));
    for (const std::string& run : *runs) {
        if (auto ok = check_run_id_file_name(run); !ok)
            return std::unexpected(std::move(ok.error()));
    }

    const std::string report_dir =
        fmt::format("regression/loop/reports/{}/{}", request.date, request.batch);
    std::error_code ec;
    fs::create_directories(request.repo / report_dir, ec);
    if (ec) {
        return std::unexpected(
            fmt::format("{}: {}", shown(request.repo / report_dir), ec.message()));
    }

    ConsolidateResult result;
    std::vector<RunScore> scores;
    for (const std::string& run : *runs) {
        auto score = consolidate_run(request, run, report_dir, result.written);
        if (!score) return std::unexpected(std::move(score.error()));
        scores.push_back(std::move(*score));
    }

    const BatchScore batch = build_batch_score(request.batch, std::move(scores));
    std::string batch_json = report_dir + "/batch.json";
    if (auto ok = write_report(request.repo, batch_json, write_batch_json(batch) + "\n"); !ok) {
        return std::unexpected(ok.error());
    }
    std::string batch_md = report_dir + "/batch.md";
    if (auto ok =
            write_report(request.repo, batch_md, render_batch_markdown(batch, request.narrative));
        !ok) {
        return std::unexpected(ok.error());
    }
    result.written.push_back(std::move(batch_json));
    result.written.push_back(std::move(batch_md));
    // std::string compares as unsigned bytes.
    std::ranges::sort(result.written);

    std::vector<std::string> add = {"add", "--"};
    add.insert(add.end(), result.written.begin(), result.written.end());
    if (auto ok = git_in_repo(request.repo, add); !ok) return std::unexpected(ok.error());
    // Without rename detection a staged deletion is listed under its own path: paired with a
    // new report as a rename, it would pass for ours.
    auto staged = git_in_repo(request.repo, {"diff", "--cached", "--name-only", "--no-renames"});
    if (!staged) return std::unexpected(staged.error());
    const std::vector<std::string> paths = nonempty_lines(*staged);
    if (paths.empty()) return result;
    for (const std::string& path : paths) {
        if (!std::ranges::binary_search(result.written, path)) {
            return std::unexpected(fmt::format(
                "staged чужой путь {} — консолидация не забирает посторонний WIP", path));
        }
    }
    const std::string message = fmt::format("chore(regression): batch {} scorecard", request.batch);
    // Only the files written here go into the commit, whatever else the index holds.
    std::vector<std::string> commit = {"commit", "-m", message, "--only", "--"};
    commit.insert(commit.end(), result.written.begin(), result.written.end());
    if (auto ok = git_in_repo(request.repo, commit); !ok) {
        return std::unexpected(ok.error());
    }
    result.committed = true;
    return result;
}

namespace {

const FlagSpec kFlags[] = {
    {.name = "--repo", .value = "DIR", .help = "the git repository the reports are committed to",
     .required = true},
    {.name = "--date", .value = "YYYY-MM-DD", .help = "the reports' date directory",
     .required = true},
    {.name = "--reports", .value = "DIR", .help = "where the batch's run artifacts are",
     .required = true},
    {.name = "--batch", .value = "ID", .help = "the regression batch", .required = true},
    {.name = "--scenarios",
     .value = "DIR",
     .help = "scenario manifests (default regression/loop/scenarios in the repository)"},
    {.name = "--narrative-file", .value = "PATH", .help = "a narrative added to the report"},
};

const RegressionCommand kCommand{
    .usage = kUsage,
    .about = "Scores every run of a regression batch and commits the reports to the repository.",
    .flags = kFlags};

}  // namespace

const CommandHelp& regression_consolidate_help() {
    static const CommandHelp help = regression_help(kCommand);
    return help;
}

int run_regression_consolidate(std::span<const std::string> args, std::ostream& out,
                               std::ostream& err) {
    auto read = read_regression_args(args, kCommand);
    if (!read) return fail_subcommand(err, read.error());
    if (!*read) return print_help(out, regression_consolidate_help());
    const RegressionArgs& parsed = **read;

    std::optional<std::string> narrative;
    if (auto it = parsed.find("--narrative-file"); it != parsed.end()) {
        auto text = util::read_utf8_file(it->second, kMaxInputBytes);
        if (!text)
            return fail_subcommand(err, fmt::format("{}: {}", shown(it->second), text.error()));
        narrative = std::move(*text);
    }
    ConsolidateRequest request{.repo = parsed.at("--repo"),
                               .date = parsed.at("--date"),
                               .reports = parsed.at("--reports"),
                               .batch = parsed.at("--batch"),
                               .scenarios = {},
                               .narrative = std::move(narrative)};
    if (auto it = parsed.find("--scenarios"); it != parsed.end()) {
        request.scenarios = it->second;
    } else {
        request.scenarios = request.repo / "regression/loop/scenarios";
    }
    auto done = regression_consolidate(request);
    if (!done) return fail_subcommand(err, done.error());
    out << fmt::format("{} batch {}: файлов {}, commit={}\n",
                       done->committed ? "consolidated" : "no-op (уже консолидирован)",
                       request.batch, done->written.size(), done->committed);
    return 0;
}

}  // namespace kivo_daemon::regression
