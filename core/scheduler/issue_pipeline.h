#pragma once

// The per-issue pipeline: what happens to a work item once its executor session ended Done
// (or was released because the tracker shows the issue finished). The tree is checked for
// real work, the change's proof profile chosen, the change reviewed and its coverage judged,
// then proved by the merge proof or by the runner's own verification; the verdict decides
// whether the issue is done, gets a fix wave, or drops out. A fix that left the tree as its
// last proof refused it is refused again before any of that. One issue runs to its end before
// the next result is taken.

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/scheduler/convergence.h"
#include "core/scheduler/runner.h"
#include "core/scheduler/scheduler_error.h"
#include "core/scheduler/wave.h"

namespace kivo_core::scheduler {

// Runs the pipeline of `result`. A review, coverage or merge-proof error (the run's stop among
// them) ends the run with that error; everything else is decided in the run's records.
std::expected<void, SchedulerError> run_issue_pipeline(RunnerState& run, const WaveResult& result);

// The fix-wave rule: while the issue's fix waves are below the run's fix cap it gets one more;
// otherwise it drops out with `cap_text` (issue, fix waves, cap) among the escalations. Whether
// it got one.
bool grant_fix_wave(RunnerState& run, const std::string& issue, std::string_view cap_text);

namespace detail {
// The checkout list the probe reads, owned by the steps that plan with it.
struct OwnedProbeRepos {
    ProbeRepos repos;
};
}  // namespace detail

// The steps a goal run sweeps with: planning, approval, waves and the per-issue pipeline, over
// a checkout list of their own that starts as `checkout_paths`.
class GoalSweepSteps final : private detail::OwnedProbeRepos, public WaveSteps {
  public:
    explicit GoalSweepSteps(std::vector<std::filesystem::path> checkout_paths);

    std::expected<void, SchedulerError> run_pipeline(RunnerState& run,
                                                     const WaveResult& result) override;
};

}  // namespace kivo_core::scheduler
