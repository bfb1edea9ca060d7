#include "daemon/goal/hard_cap.h"

#include "core/util/log.h"
#include "daemon/goal/notify.h"

namespace kivo_daemon {

namespace log = kivo_core::log;

namespace {
constexpr std::string_view kTarget = "kivo_daemon";
}  // namespace

void hard_cap_kill_switch(const KillSwitchParts& parts, std::string_view reason) {
    log::error(kTarget, "HARD budget kill-switch — disarm + shutdown", {{"why", reason}});

    // Disarm before anything else: a session accepted between closing the open work and
    // disarming would be recorded open afterwards and resumed at the next arm.
    parts.tables.disarm_in_memory();

    auto current = parts.goals.current_run();
    // The payload tells the state the daemon is now in, not the one the run was stored in.
    if (current) current->armed = parts.tables.is_armed();
    notify(kNotifyHardCap, reason, current ? &*current : nullptr);

    if (auto closed = parts.tables.close_open_work(); !closed) {
        log::error(kTarget,
                   "HARD-cap: закрытие daemon_work провалилось — риск воскрешения work на re-arm",
                   {{"e", closed.error().text()}});
    } else if (*closed > 0) {
        log::warn(kTarget, "HARD-cap: закрыто open daemon_work", {{"closed", *closed}});
    }

    if (auto persisted = parts.tables.set_armed(false); !persisted) {
        log::error(kTarget,
                   "HARD-cap: disarm persist провалился — процесс disarmed in-memory, рестарт без "
                   "записи рискует возобновить убитую work (ADR-0007)",
                   {{"e", persisted.error().text()}});
    }

    if (parts.goals.take_pending_on_killswitch()) {
        log::warn(kTarget, "HARD-cap: goal-таска абортнута (не оставляем live verify/git)");
    }

    parts.shutdown.send(true);
}

}  // namespace kivo_daemon
