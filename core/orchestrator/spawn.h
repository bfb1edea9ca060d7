#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/orchestrator/op.h"
#include "core/orchestrator/orchestrator.h"
#include "core/store/session_spec.h"
#include "core/transport/stream_event.h"
#include "core/transport/transport.h"
#include "core/util/channel.h"

// Starting sessions: admission against the live limit and the credit pause, the spawn queue,
// the start itself (fresh or resumed) and the two small tasks of every started process.
namespace kivo_core::orchestrator::spawn {

// Whether a new process may start now: the daemon is not disarmed, the credit pause is over
// and fewer than max_live sessions are live.
bool admission_allows(const Orchestrator& o);

// Starts the session now or queues it (replacing a queued request of the same key). Publishes
// nothing. With `prompt_rekicks` false the prompt is a note told once, never the re-kick text
// a respawn sends again.
void prepare_session_spawn(Orchestrator& o, SpawnRequest request);

// Starts queued requests while admission allows; true when at least one was started.
bool admit_queued_spawns(Orchestrator& o);

// Starts (or resumes) the agent of the request and records the outcome. The key's earlier
// record leaves it what nothing settled: its waiting turns, and the turn its last process was
// cut in (in flight in the new process when the prompt goes on with it, else first in the
// queue). A start that fails marks them spawn_failed; a boot's resume that fails keeps its work
// item open. Publishes only when it refuses a resume over the miss cap.
void spawn_or_resume_session(Orchestrator& o, SpawnRequest request);

// Counts process `gen` of `key` among the live ones until its exit is handled, and hands its
// pid and start time to the live-pid recorder, so that a later boot can reap its tree after a
// crash. Every path that starts a process calls it.
void record_live_process(Orchestrator& o, const std::string& key, uint64_t gen);

// What the events of one process may hold in memory at once between its readers and the
// store: an agent that writes faster than its lines are stored waits on its own pipe.
inline constexpr std::size_t kWaitingBytesPerSession = std::size_t{32} << 20;

// Where the events of `key`'s process of generation `gen` go: straight into the
// orchestrator's queue, each tagged with the key and the generation on its way in, so that no
// thread stands between an agent's line and the orchestrator. Each event first takes its size
// from the process's kWaitingBytesPerSession and gives it back once the orchestrator is done
// with it; a sender waits for that room before it waits for room in the queue.
transport::EventSink session_event_sink(const Orchestrator& o, std::string key, uint64_t gen);

// Sends the first prompt as one input and waits for the outcome; a failure is one WARN.
void deliver_bootstrap_prompt(const std::shared_ptr<transport::Transport>& transport,
                              const std::string& key, std::string prompt);

// Whether the session named `key` works on `issue` ("ABC-7" or "<prefix>:ABC-7").
bool key_matches_issue(std::string_view key, std::string_view issue);

// `text` with the word "ultracode" put in front, unless it already has it as a word.
std::string with_ultracode_keyword(std::string_view text);

}  // namespace kivo_core::orchestrator::spawn
