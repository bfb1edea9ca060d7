#include "core/orchestrator/bg_shell.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "core/util/blocking_pool.h"
#include "core/util/log.h"

namespace kivo_core::orchestrator {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::operator";

}  // namespace

util::WaitResult<proctree::KillSubtreeOutcome> kill_bg_shell(
    std::vector<proctree::BackgroundShell> shells, std::string tool_use_id, uint32_t root,
    proctree::ProcessOps ops) {
    // Reading the process table and signalling block; the orchestrator waits for the end, so
    // nothing else touches the session meanwhile.
    return util::shared_blocking_pool().run(
        [shells = std::move(shells), tool_use_id = std::move(tool_use_id), root,
         ops = std::move(ops)](std::stop_token) {
            return proctree::kill_subtree(shells, tool_use_id, root, ops);
        },
        {});
}

bool kill_background_shell(Orchestrator& o, const KillBgShellOp& op,
                           const proctree::ProcessOps& ops) {
    auto it = o.sessions.find(op.key);
    const bool had = it != o.sessions.end() &&
                     std::ranges::any_of(it->second.bg_shells, [&](const BackgroundShell& s) {
                         return s.tool_use_id == op.tool_use_id;
                     });
    if (const auto pid = o.transport->pid_of(op.key)) {
        std::vector<proctree::BackgroundShell> shells;
        if (it != o.sessions.end()) {
            for (const BackgroundShell& s : it->second.bg_shells) {
                shells.push_back({.tool_use_id = s.tool_use_id, .command = s.command});
            }
        }
        auto outcome = kill_bg_shell(std::move(shells), op.tool_use_id, *pid, ops);
        if (!outcome) {
            log::warn(kTarget, "kill_bg_shell join",
                      {{"key", op.key},
                       {"tool_use_id", op.tool_use_id},
                       {"error", util::to_string(outcome.error())}});
        } else if (const auto* refused =
                       std::get_if<proctree::KillSubtreeOutcome::Refused>(&outcome->value)) {
            log::warn(kTarget, "kill_bg_shell: kill_subtree отказал",
                      {{"key", op.key},
                       {"tool_use_id", op.tool_use_id},
                       {"error", refused->refusal.text()}});
        }
    }
    // The entry goes whatever the kill's outcome: the list is never rebuilt from the process
    // table, and a shell the operator asked to stop should not linger on screen.
    if (it != o.sessions.end()) {
        std::erase_if(it->second.bg_shells,
                      [&](const BackgroundShell& s) { return s.tool_use_id == op.tool_use_id; });
    }
    o.build_and_publish_snapshot();
    return had;
}

}  // namespace kivo_core::orchestrator
