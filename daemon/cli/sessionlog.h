#pragma once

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

// The session transcript viewer: one agent session's tab, stored stream events and the
// decision ledger of its issue, read from a read-only store.
namespace kivo_daemon {

// What is known of one agent session.
struct LocatedSession {
    std::string session_id;  // the agent's own id of the session
    std::optional<kivo_core::store::TabRow> tab;
    std::vector<kivo_core::store::StreamEventRow> events;  // ascending seq
    std::vector<kivo_core::store::ActionRow> actions;      // the ledger, by id
};

// Finds the session the agent reported as `session`, else the newest session stored under the
// daemon session key `session` (that of the key's last process; under the key itself when its
// agent named no session): its daemon tab, its events (run and key taken from its first
// event, and of that key's events only those of this session, with what the daemon stored
// about it, before its start and after its end too; else the tab's issue under the daemon run)
// and its ledger (its issue's decisions and those on the permission requests of its gate
// events). None when neither a tab nor an event exists.
std::expected<std::optional<LocatedSession>, kivo_core::store::Error> locate_session(
    const kivo_core::store::RunStore& store, std::string_view session);

// The session as pretty JSON (keys actions, events, session_id, tab); none when not found.
std::expected<std::optional<std::string>, kivo_core::store::Error> session_log_json(
    const kivo_core::store::RunStore& store, std::string_view session_id);

// The session as a text transcript with timeline, ledger and anomaly summary; none when
// not found. Every line ends with a line break.
std::expected<std::optional<std::string>, kivo_core::store::Error> render_session_log(
    const kivo_core::store::RunStore& store, std::string_view session_id);

// One line for an agent message's content: its text, or its blocks joined with " | ".
std::string render_content_blocks(const nlohmann::json& message);

// The usage text of `session-log`.
const CommandHelp& session_log_help();

// The `session-log` subcommand with the arguments after its word; answers the exit status.
int run_session_log(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace kivo_daemon
