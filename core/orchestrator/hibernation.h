#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/orchestrator/op.h"
#include "core/orchestrator/orchestrator.h"
#include "core/store/session_spec.h"

// Putting a session that waits for a human to sleep, and waking it again: the conversation is
// checkpointed in hibernated_sessions, the agent's process is killed to free its start slot,
// and the operator's answer later resumes the same conversation from the checkpoint.
namespace kivo_core::orchestrator {

// The note of a session whose process sleeps until the operator answers.
inline constexpr std::string_view kHibernatedNote = "контекст сохранён · процесс уснул после 30 минут ожидания";

// The first prompt of a resumed session: check the external action first.
std::string resume_prompt(std::string_view verification);
// The same when the operator answered the session's question with a text of their own.
std::string answered_resume_prompt(std::string_view verification, std::string_view answer);

// Checkpoints and kills the session of the human-blocker request `op.request_id`; changes
// nothing unless the session waits on that request and its agent reported a session id, and
// only once per (key, request id). Waits up to kill_confirm_timeout for the kill.
void hibernate_blocked(Orchestrator& o, const HibernateBlockedOp& op);

// Restarts a Hibernated session from its checkpoint row of `run_id` (claiming a row still in
// 'hibernated'), after deleting the session's open questions; does nothing otherwise. With a
// non-empty `answer` the new process is told what the operator answered.
void resume_human_blocked(Orchestrator& o, const std::string& run_id, const std::string& key,
                          const std::optional<std::string>& answer = std::nullopt);

// A resume from the key's claimed checkpoint failed before its agent's start (`why`): the
// session goes back to sleep on its question, its checkpoint 'hibernated' again, for the
// operator to answer once more or to delete it. False, changing nothing, when the key has no
// claimed checkpoint (its agent started, or it resumed nothing). The process must be gone.
bool give_back_checkpoint(Orchestrator& o, const std::string& key, std::string_view why);

// Removes the key's claimed checkpoint, for a resume that is refused and will not be tried
// again; nothing when there is none.
void drop_claimed_checkpoint(Orchestrator& o, const std::string& key);

// Writes a launch setting asked for a Hibernated session into its checkpoint, so that its
// resume (after a restart as well) starts with it; nothing when the key has no checkpoint.
void keep_for_resume(Orchestrator& o, const std::string& key,
                     std::optional<std::string> store::SessionSpec::*field, std::string value);

}  // namespace kivo_core::orchestrator
