#pragma once

#include <array>
#include <string_view>

// Decisions of the ledger that need an operator's attention.
namespace kivo_daemon {

// The attention kinds, in their fixed order; "publish-failed" (a verdict or a merged issue's
// state the tracker did not take) came last, after the first eleven.
inline constexpr std::array<std::string_view, 12> kAttentionKinds = {
    "gate-timeout-park",       "no-progress-escalate",  "hard-cap-killswitch",
    "watchdog-escalate",       "watchdog-needs-human",  "compact-detected",
    "context-handoff-timeout", "plan-changed-escalate", "idle-stall-needs-human",
    "merge-conflict",          "merge-escalation",      "publish-failed",
};

// True when `decision` is exactly one of the attention kinds.
bool is_attention_kind(std::string_view decision);

}  // namespace kivo_daemon
