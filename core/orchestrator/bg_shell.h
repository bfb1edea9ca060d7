#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/orchestrator/op.h"
#include "core/orchestrator/orchestrator.h"
#include "core/platform/proctree.h"
#include "core/util/wait.h"

// Stopping one shell an agent left running in the background, without touching the agent.
namespace kivo_core::orchestrator {

// Runs kill_subtree (shells, tool_use_id, root) on the shared blocking pool and waits for its
// outcome; `closed` when the call itself failed (it threw, or the pool shut down first).
util::WaitResult<proctree::KillSubtreeOutcome> kill_bg_shell(
    std::vector<proctree::BackgroundShell> shells, std::string tool_use_id, uint32_t root,
    proctree::ProcessOps ops = proctree::system_ops());

// KillBgShell: when the agent of `key` has a pid, kills the shell started by `tool_use_id`
// (a refusal or a failed call is one WARN); then, in every case, drops that shell from the
// session's bg_shells, keeping the others' order, and publishes. Whether the session had
// that shell.
bool kill_background_shell(Orchestrator& o, const KillBgShellOp& op,
                           const proctree::ProcessOps& ops = proctree::system_ops());

}  // namespace kivo_core::orchestrator
