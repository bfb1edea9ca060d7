#pragma once

// The runner's side of repair issues. A released issue that fails its verification is not
// reopened: one linked repair issue is found or created in the tracker (by an agent session),
// planned in its place, and kept in the plan for the rest of the run. The links survive a
// restart through the run's journal.

#include <string>
#include <string_view>
#include <vector>

#include "core/linear/issue.h"
#include "core/scheduler/runner.h"
#include "core/store/run_store.h"

namespace kivo_core::scheduler {

// The repair key of `source` in the run: anchored on the commit with which this daemon last
// merged the source (any run's "merge-ff" row), "local" without one; the run id is no part of
// it. Reads the store once.
std::string run_repair_key(const RunnerContext& context, std::string_view source);

// At run start: the links of the run's repair-created rows and of those of the run it resumes
// (`resumed_rows`), in both directions; the run's own rows win. Each link taken from the
// resumed run is journalled in this run as created.
void restore_run_repair_links(RunnerState& run, const std::vector<store::ActionRow>& rows,
                              const std::vector<store::ActionRow>& resumed_rows);

// Right after the tracker refresh: finds the repairs that released issues already have in the
// tracker (linking and journalling them) and appends to `issues` every repair of the run that
// the refresh did not bring. Tracker errors skip the issue they concern.
void add_run_repairs(RunnerState& run, std::vector<linear::LinearIssue>& issues);

// After the plan-change check: has a repair created for every listed released issue in
// rework_set without one, appending each new repair to `issues`; a source whose creation
// fails drops out of the run with an escalation. True when any repair was appended.
bool create_missing_repairs(RunnerState& run, std::vector<linear::LinearIssue>& issues);

// The creator session's prompt for `source` under the repair key `key`.
std::string repair_create_prompt(const linear::LinearIssue& source, std::string_view key);

}  // namespace kivo_core::scheduler
