#pragma once

#include <array>
#include <string_view>

// Decisions of the ledger that need an operator's attention.
namespace kivo_daemon {

// The eleven attention kinds, in their fixed order.
inline constexpr std::array<std::string_view, 11> kAttentionKinds = {
    "gate-timeout-park",       "no-progress-escalate",  "hard-cap-killswitch",
    "watchdog-escalate",       "watchdog-needs-human",  "compact-detected",
    "context-handoff-timeout", "plan-changed-escalate", "idle-stall-needs-human",
    "merge-conflict",          "merge-escalation",
};

// True when `decision` is exactly one of the attention kinds.
bool is_attention_kind(std::string_view decision);

}  // namespace kivo_daemon
