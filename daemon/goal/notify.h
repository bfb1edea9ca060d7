#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "daemon/dto/goal_status.h"

// The operator's notification command: for the moments below the daemon runs KIVO_NOTIFY_CMD
// under /bin/sh -c and writes one compact JSON object to its standard input. Best effort only:
// no caller waits for the command (only the daemon's teardown, within its bound), nothing is
// retried, every failure is one WARN.
namespace kivo_daemon {

// The moments, and the fixed reasons their callers send.
inline constexpr std::string_view kNotifyGoalAwaitingApproval = "goal_awaiting_approval";
inline constexpr std::string_view kNotifyGoalTerminal = "goal_terminal";
inline constexpr std::string_view kNotifyKillswitch = "killswitch";
inline constexpr std::string_view kNotifyHardCap = "hard_cap";
// The braces are part of the text: nothing is substituted.
inline constexpr std::string_view kReasonAwaitingApproval =
    "план посчитан — ждёт POST /goals/{run_id}/approve";
inline constexpr std::string_view kReasonGoalStop = "POST /goal/stop";
inline constexpr std::string_view kReasonKillswitch = "POST /killswitch — disarm";

// How long one command gets for its input and its exit; also the teardown's wait.
inline constexpr std::chrono::seconds kNotifyTimeout{10};

// {"event":…,"reason":…|null,"report":…|null}: compact, no newline, the report in its value
// form (keys sorted at every level).
std::string notify_payload(std::string_view event, std::optional<std::string_view> reason,
                           const dto::GoalStatusDto* report);

// Runs the configured command for `event` on a thread of its own and returns at once; does
// nothing (and logs nothing) when KIVO_NOTIFY_CMD is unset, not UTF-8 or blank.
void notify(std::string_view event, std::optional<std::string_view> reason = std::nullopt,
            const dto::GoalStatusDto* report = nullptr);

// One notification: `command` under /bin/sh -c in its own process group, `payload` on its
// input, `limit` for writing, closing and the exit; the group is killed at the limit or on
// `stop`. Reports only through the log.
void run_notify_hook(const std::string& command, std::string_view payload,
                     std::chrono::nanoseconds limit = kNotifyTimeout, std::stop_token stop = {});

// For the daemon's teardown: waits up to `bound` for the notifications still running, then
// kills the commands of the rest. True when every one ended within the bound.
bool wait_for_notifications(std::chrono::nanoseconds bound = kNotifyTimeout);

}  // namespace kivo_daemon
