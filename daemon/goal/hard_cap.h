#pragma once

#include <string_view>

#include "core/util/watch.h"
#include "daemon/goal/slot.h"
#include "daemon/store/daemon_tables.h"

namespace kivo_daemon {

// What the kill switch acts on: the daemon's members, handed over by reference.
struct KillSwitchParts {
    store::DaemonTables& tables;  // the daemon tables and the in-memory disarm flag
    GoalSlot& goals;
    kivo_core::util::WatchSender<bool>& shutdown;
};

// The HARD budget cap fired (`reason` says which): disarm, notify, close the open work,
// persist the disarm, abort the live goal runs and request the shutdown, so the daemon comes
// back disarmed. Every step runs whatever the earlier ones did; failures are only logged.
void hard_cap_kill_switch(const KillSwitchParts& parts, std::string_view reason);

}  // namespace kivo_daemon
