#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/sqlite.h"
#include "core/util/json_error.h"
#include "core/util/record.h"

namespace kivo_core::store {

// Everything needed to launch one agent session. Field order is the order of the JSON keys
// and of the array form.
struct SessionSpec {
    std::string key;
    std::filesystem::path dir;
    std::string prompt;
    std::optional<std::string> permission_prompt_tool;
    std::optional<std::string> mcp_config;
    std::optional<std::string> permission_mode;
    std::optional<std::string> effort;
    std::optional<std::string> model;
    std::optional<std::string> fallback_model;
    std::optional<std::string> resume_session_id;
    std::vector<std::string> extra_args;

    bool operator==(const SessionSpec&) const = default;
};
KIVO_RECORD(SessionSpec, key, dir, prompt, permission_prompt_tool, mcp_config, permission_mode,
            effort, model, fallback_model, resume_session_id, extra_args);

// Compact JSON with all eleven keys in field order, absent options as null; fails only when
// `dir` is not valid UTF-8.
std::expected<std::string, util::json::JsonError> write_session_spec(const SessionSpec& spec);
// Strict read of a whole JSON text: an object in any key order (unknown keys skipped, null =
// absent) or the 11-element array form.
std::expected<SessionSpec, util::json::JsonError> read_session_spec(std::string_view text);

// One row of hibernated_sessions: a session parked while it waits for a human.
struct HibernatedSession {
    std::string run_id;
    std::string key;
    std::string repo;
    std::string issue;
    std::string action;
    std::string verification;
    SessionSpec spec;
    std::string task;   // the session's task, which a start after the daemon's restart may need again
    std::string state;  // "hibernated" or "resuming"
    int64_t blocked_at = 0;

    bool operator==(const HibernatedSession&) const = default;
};

// The stored checkpoint: the spec's JSON object with the task as one more key, "task" (left out
// when empty), which a reader of the spec alone skips.
std::expected<std::string, util::json::JsonError> write_checkpoint(const SessionSpec& spec,
                                                                   std::string_view task);
// The task of a stored checkpoint; empty when it has none (one stored before tasks were kept).
std::string read_checkpoint_task(std::string_view text);

// Decodes the current row of the hibernated-session SELECT (run_id, key, repo, issue, action,
// verification, blocked_at, checkpoint_json, state): the stored spec first, then the columns.
std::expected<HibernatedSession, Error> map_hibernated_session_row(const Statement& row);

}  // namespace kivo_core::store
