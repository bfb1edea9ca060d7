#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/agent_env/transport_error.h"
#include "core/platform/process_table.h"
#include "core/store/session_spec.h"
#include "core/transport/session.h"
#include "core/util/fatal.h"
#include "core/util/mutex.h"

// The daemon's one registry of agent processes: for every session key ever spawned, its launch
// record, the agent's own session id, the handle of its latest process, its restart count and
// the child markers of its earlier processes.
// Everything else reaches an agent through here by session key. Entries are never removed.
namespace kivo_core::transport {

// One registry entry.
struct TransportEntry {
    store::SessionSpec spec;
    // The conversation the latest process carries: as last reported by the agent's init
    // message, else the one the process was started to resume.
    std::optional<std::string> session_id;
    SessionHandle handle;                   // of the latest process
    uint32_t restarts = 0;
    // Of the processes it replaced, until end_left_behind has ended what they left running.
    std::vector<std::string> earlier_markers = {};
};

// The stored launch record of a key with the agent's session id.
struct StoredSpec {
    store::SessionSpec spec;
    std::optional<std::string> session_id;
};

class Transport {
public:
    explicit Transport(std::unique_ptr<AgentBackend> backend);

    // --- Look-ups ("sessions lock" only for the look-up) ---

    // A copy of the key's current handle; NoSuchSession for an unregistered key.
    std::expected<SessionHandle, TransportError> handle(const std::string& key) const;
    // The stored spec and session id; NoSuchSession for an unregistered key.
    std::expected<StoredSpec, TransportError> spec_of(const std::string& key) const;
    // The current process's pid; nothing for an unregistered key.
    std::optional<uint32_t> pid_of(const std::string& key) const;
    // The stored spec's working directory; nothing for an unregistered key.
    std::optional<std::filesystem::path> dir_of(const std::string& key) const;
    // A copy of the current process's statistics; nothing for an unregistered key.
    std::optional<SessionStats> stats_of(const std::string& key) const;
    // Every registered key, in no particular order.
    std::vector<std::string> session_keys() const;

    // --- Updates (an unregistered key is ignored) ---

    void set_session_id(const std::string& key, std::string id);
    void set_gate_pending(const std::string& key, bool pending);
    // Stores the canonical form of a valid mode in the key's spec and returns it (also for an
    // unregistered key); nothing, and no change, for an invalid mode.
    std::optional<std::string> set_permission_mode(const std::string& key, std::string_view mode);

    // --- Process starts (no lock held across the spawn) ---
    // Each sends the new process's events to `events` when given; otherwise to a queue of
    // its own, whose receiver comes back with the process.

    // Starts the first (or a replacing) process of spec.key: keeps the key's restart count;
    // its session id is the conversation the spec resumes (also one its extra arguments name:
    // with_resume_in_its_field), none for a fresh one. Nothing is registered when the start
    // fails.
    std::expected<SpawnedSession, TransportError> spawn(const store::SessionSpec& spec,
                                                        std::optional<EventSink> events = {});
    // Restarts the key from its stored spec: restarts + 1. With `go_on`, or for a launch that
    // resumed a conversation, it goes on with the conversation the key carries (when it carries
    // one); otherwise it starts afresh, its session id cleared.
    std::expected<SpawnedSession, TransportError> restart(const std::string& key,
                                                          std::optional<EventSink> events = {},
                                                          bool go_on = false);
    // Replaces the key's prompt and starts a new conversation (no resume, session id cleared).
    std::expected<SpawnedSession, TransportError> respawn_with_prompt(
        const std::string& key, std::string prompt, std::optional<EventSink> events = {});
    // The three resume respawns: the new setting, and --resume with the conversation the key
    // carries, whether or not its agent has reported its start.
    std::expected<SpawnedSession, TransportError> respawn_with_permission_mode(
        const std::string& key, std::string mode, std::optional<EventSink> events = {});
    std::expected<SpawnedSession, TransportError> respawn_with_effort(
        const std::string& key, std::string effort, std::optional<EventSink> events = {});
    std::expected<SpawnedSession, TransportError> respawn_with_model(
        const std::string& key, std::string model, std::optional<EventSink> events = {});

    // --- Channel operations (no lock held while sending or waiting) ---
    // Each reaches the key's latest process; NoSuchSession for an unregistered key and for a
    // process whose writer has ended (it exited and was reaped). `cancel` ends a wait early,
    // also with NoSuchSession.

    // Delivers one user turn and waits until the writer has written it; Stdin with the
    // writer's failure text when it could not.
    std::expected<void, TransportError> send_input(const std::string& key, SessionInput input,
                                                   std::stop_token cancel = {});
    // send_input to one process of `key` whatever the key's latest process is by then: `to` is
    // the input sender of that process's handle.
    static std::expected<void, TransportError> send_input_to(util::Sender<SessionInput> to,
                                                             const std::string& key,
                                                             SessionInput input,
                                                             std::stop_token cancel = {});
    // Queues one stream-json line (without line end) for the agent's standard input.
    std::expected<void, TransportError> send_control(const std::string& key, std::string line,
                                                     std::stop_token cancel = {});
    // Queues an interrupt request with the next process-wide id "kivo-interrupt-<n>".
    std::expected<void, TransportError> interrupt(const std::string& key,
                                                  std::stop_token cancel = {});
    // Asks the writer to close the agent's standard input.
    std::expected<void, TransportError> stop(const std::string& key, std::stop_token cancel = {});
    // Asks the writer to kill the agent's process tree; does not wait for the exit.
    std::expected<void, TransportError> kill(const std::string& key, std::stop_token cancel = {});
    // Asks the writer to kill the agent's process tree and, once the agent is gone, whatever
    // carries its child marker: also a server it started that let go of its streams. Does not
    // wait for the exit.
    std::expected<void, TransportError> end(const std::string& key, std::stop_token cancel = {});
    // Kills whatever carries the child marker of a process of `key` that has ended (its writer
    // closed its requests) or was replaced: what an agent started and left running when it
    // ended on its own or by a kill, a server for one. Blocking (it reads the process table);
    // the number of signals sent, and the processes signalled in `signalled` when given. A
    // process still running is left to its writer (`end`, `stop`).
    size_t end_left_behind(const std::string& key,
                           std::vector<platform::PidStamp>* signalled = nullptr);
    // Kills the key's latest process and waits up to `timeout` (which also bounds the kill
    // request) for the exit of the process current at the call: true once it exited and its
    // group was reaped (or its writer is gone), false at the timeout.
    std::expected<bool, TransportError> wait_exit(const std::string& key,
                                                  std::chrono::nanoseconds timeout,
                                                  std::stop_token cancel = {});
    // wait_exit for every key at once; the keys whose exit was not confirmed, in the order
    // their waits ended.
    std::vector<std::string> kill_all(std::chrono::nanoseconds timeout);
    // The last resort of a teardown whose writers did not confirm: SIGKILL to the descendants
    // and the whole process group of each key's latest process that has not been reaped yet,
    // sent from the caller's thread without the writer.
    void kill_groups(const std::vector<std::string>& keys);

private:
    // Runs fn(sessions) under "sessions lock"; an exception escaping it ends the process with
    // the lock's name, since the map may be half changed.
    template <class Fn>
    decltype(auto) with_sessions(Fn&& fn) EXCLUDES(mu_) {
        util::MutexLock lock(mu_);
        try {
            return fn(sessions_);
        } catch (...) {
            util::fatal(mu_.name());
        }
    }
    template <class Fn>
    decltype(auto) with_sessions(Fn&& fn) const EXCLUDES(mu_) {
        util::MutexLock lock(mu_);
        try {
            return fn(std::as_const(sessions_));
        } catch (...) {
            util::fatal(mu_.name());
        }
    }

    struct Replace;
    std::expected<SpawnedSession, TransportError> replace(const std::string& key,
                                                          const Replace& how,
                                                          std::optional<EventSink> events);
    // Starts a process of `spec` through the backend, with its events going to `events` or
    // to a queue of its own.
    std::expected<SpawnedSession, TransportError> start(const store::SessionSpec& spec,
                                                        std::optional<EventSink> events);

    std::unique_ptr<AgentBackend> backend_;
    mutable util::Mutex mu_{"sessions lock"};
    std::unordered_map<std::string, TransportEntry> sessions_ GUARDED_BY(mu_);
};

}  // namespace kivo_core::transport
