#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/scheduler/git_bounded.h"
#include "core/util/mutex.h"
#include "core/util/thread_annotations.h"

// The convergence probe: one text that changes whenever the HEAD of any of a goal run's
// repository checkouts moves, or a checkout cannot be read. The runner compares the text
// taken before and after a sweep to tell whether the sweep moved anything.
namespace kivo_core::scheduler {

// The run's repository checkouts, in order, shared between the task that fills the list and
// the runner that replaces it every sweep. An exception while the list is being copied or
// replaced ends the process with "probe repos lock".
class ProbeRepos {
  public:
    ProbeRepos() = default;
    explicit ProbeRepos(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {}
    ProbeRepos(const ProbeRepos&) = delete;
    ProbeRepos& operator=(const ProbeRepos&) = delete;

    // Makes `paths` the list.
    void replace(std::vector<std::filesystem::path> paths) EXCLUDES(mu_);
    // A copy of the list.
    std::vector<std::filesystem::path> paths() const EXCLUDES(mu_);

  private:
    mutable util::Mutex mu_{"probe repos lock"};
    std::vector<std::filesystem::path> paths_ GUARDED_BY(mu_);
};

// Entries "{path}={value}" joined by ";" in list order, from `git rev-parse HEAD` run in each
// checkout one after the other (or its answer read from the checkout's ref files where they
// leave no doubt): "head:" + its trimmed output; "err:exit Some(code)" for
// another exit status, "err:exit None" when a signal ended git; "err:" + the system's text
// when git cannot be started there (a missing directory); "err:git rev-parse timeout" when it
// outlived the bound. An empty list gives "". The list is copied first and not held during
// the runs. After a stop request every entry not yet probed is "err:stopped". Never fails.
std::string probe_repo_heads(const ProbeRepos& repos, const GitBound& bound = {});

}  // namespace kivo_core::scheduler
