#pragma once

// Header only: a finished regression batch on disk, as the scorecard consolidation finds it.
// The artifacts are written by the export's own writer; complete.json and the scenario
// manifests are plain files.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/regression/artifact.h"
#include "tests/support/temp_dir.h"

namespace kivo_test {

// A two-wave scenario that expects a pass; "{id}" stands for the scenario id.
inline std::string demo_manifest(std::string_view id) {
    std::string text = R"(version: 1
scenario: {id}
namespace: rg-{batch}
waves:
  - key: a
  - key: b
    blocked_by: [a]
expected:
  verdict: pass
payload:
  kind: docs
  root: fixtures/{batch}
)";
    text.replace(text.find("{id}"), 4, id);
    return text;
}

// A finished run of `scenario` that ended with `verdict`.
inline kivo_daemon::regression::RawRunArtifact demo_artifact(std::string run_id,
                                                             std::string scenario,
                                                             std::string verdict = "pass") {
    kivo_daemon::regression::RawRunArtifact a;
    a.provenance.scenario = std::move(scenario);
    a.provenance.timing_baseline = "uncalibrated";
    a.run.run_id = std::move(run_id);
    a.run.phase = "done";
    a.run.verdict = std::move(verdict);
    a.waves.actual_max_wave = 2;
    a.operator_.actions_recorded = true;
    a.reporter.state = "posted";
    a.checks = {.events_recorded = true, .lingering_processes = 0, .lingering_worktrees = 0};
    return a;
}

// `reports`/`batch`/complete.json with `text`, and one artifact per entry of `runs`.
inline void write_batch(const std::filesystem::path& reports, const std::string& batch,
                        std::string_view complete,
                        const std::vector<kivo_daemon::regression::RawRunArtifact>& runs) {
    std::filesystem::create_directories(reports / batch);
    write_file(reports / batch / "complete.json", complete);
    for (const auto& run : runs) {
        auto written = kivo_daemon::regression::write_run_artifact(reports, batch, run);
        ASSERT_TRUE(written) << written.error();
    }
}

// `dir`/<id>.yaml holding demo_manifest(id).
inline void write_manifest(const std::filesystem::path& dir, std::string_view id) {
    std::filesystem::create_directories(dir);
    write_file(dir / (std::string(id) + ".yaml"), demo_manifest(id));
}

}  // namespace kivo_test
