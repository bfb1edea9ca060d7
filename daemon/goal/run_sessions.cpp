/*
 * Collects a run's session keys from its issue list and the latest snapshot into one sorted set,
 * then asks the orchestrator to kill each under one shared deadline.
 */
#include "daemon/goal/run_sessions.h"

#include "core/util/log.h"
#include "core/util/wait.h"

namespace kivo_daemon {

namespace orch = kivo_core::orchestrator;

namespace {

constexpr std::string_view kTarget = "kivo_daemon::goal";

}  // namespace

void end_run_sessions(const DaemonControl& control, std::string_view run_id,
                      const std::set<std::string>& issues) {
    // The colon closes the id: run g-1 matches g-1:A-1 but not g-10:A-1.
    const std::string prefix = std::string(run_id) + ":";
    std::set<std::string> keys;
    for (const std::string& issue : issues) keys.insert(prefix + issue);
    // With no snapshot, the issues' own keys are still sent.
    if (const auto snapshot = control.snapshot()) {
        for (const auto& session : snapshot->sessions) {
            if (session.key.starts_with(prefix)) keys.insert(session.key);
        }
    }
    auto ops = control.ops();
    const auto deadline = kivo_core::util::deadline_in(kRunSessionsKillSendLimit);
    for (const std::string& key : keys) {
        auto sent = ops.send(orch::KillSessionOp{.key = key, .gen = std::nullopt}, {}, deadline);
        if (sent) continue;
        if (sent.error() == kivo_core::util::WaitError::closed) return;
        // The loop goes on after this, so each unsent key gets its own warning.
        kivo_core::log::warn(kTarget,
                             "kill сессии прогона не отправлен — канал оркестратора занят",
                             {{"run_id", run_id}, {"key", key}});
    }
}

}  // namespace kivo_daemon
