#pragma once

// The goal-status subcommand: the latest goal run's status asked of a running daemon, or read
// from its core.db when no healthy daemon answers, printed as JSON or as the text view.

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/run_store.h"
#include "daemon/cli/common.h"
#include "daemon/dto/sse.h"

namespace kivo_daemon {

// The base URL when neither --addr nor $KIVO_DAEMON_URL names one.
inline constexpr std::string_view kDefaultDaemonUrl = "http://127.0.0.1:7700";

// How long the viewer waits for each request.
struct GoalStatusTimeouts {
    // The health check: an absent or hung daemon is detected quickly.
    std::chrono::milliseconds health{500};
    // GET /goal and GET /feed: a daemon that stalls after its health check must not hang the
    // viewer for ever.
    std::chrono::milliseconds fetch{30'000};
};

// What the viewer found: the goal report (not yet read as a status record) and, when the feed
// was asked for and a source was available, the feed.
struct GoalStatusFetch {
    std::optional<nlohmann::json> report;
    std::optional<std::vector<dto::FeedEventDto>> feed;
    // A daemon answered (its 404 too); false when the store was read instead.
    bool from_daemon = false;
};

// Asks the daemon at `base_url` (trailing "/" ignored) when its health check answers as this
// daemon, else reads `store` (nothing without one). Errors: "GET /goal: …", "GET /feed: …",
// "goal_report повреждён: …".
std::expected<GoalStatusFetch, std::string> goal_status_client(
    std::string_view base_url, bool with_feed, const kivo_core::store::RunStore* store,
    const GoalStatusTimeouts& timeouts = {});

// The pending questions of the daemon's run as the store holds them; empty on any error.
std::vector<kivo_core::store::PendingRequest> load_daemon_run_snapshot(
    const kivo_core::store::RunStore& store);

// The newest 5000 stored stream events of all runs, oldest first, each event parsed (null for
// text that is not JSON); empty on a read error.
std::vector<dto::FeedEventDto> load_feed_events(const kivo_core::store::RunStore& store);

// The report itself without a feed; with one, {"feed", "goal", "pending"}. Pretty-printed,
// keys sorted at every level, no trailing newline.
std::string goal_status_json(const nlohmann::json& report,
                             const std::optional<std::vector<dto::FeedEventDto>>& feed,
                             const std::vector<kivo_core::store::PendingRequest>& pending);

// The usage text of `goal-status`.
const CommandHelp& goal_status_help();

// The `goal-status` subcommand with the arguments after its word; answers the exit status.
int run_goal_status(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace kivo_daemon
