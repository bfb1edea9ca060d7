/*
 * Keeps the map from session key to launch record and live handle, and carries out the operations
 * on it. Look-ups copy what they need under the lock and work on the copy afterwards. spawn() and
 * replace() start the process through the backend with no lock held, then take the lock to swap
 * the new handle in and note the old child marker. Sends go through a sender copied from the
 * handle, so a slow writer holds up its caller but not the registry. Teardown goes through the
 * writer first, and kill_groups() signals directly when that has not worked.
 */
#include "core/transport/transport.h"

#include <signal.h>

#include <atomic>

#include <fmt/format.h>

#include "core/platform/proctree.h"
#include "core/transport/args.h"
#include "core/transport/writer.h"
#include "core/util/channel.h"
#include "core/util/log.h"
#include "core/util/oneshot.h"
#include "core/util/task.h"

namespace kivo_core::transport {
namespace {

constexpr std::string_view kTarget = "kivo_core::transport";

using Map = std::unordered_map<std::string, TransportEntry>;

TransportError no_such_session(const std::string& key) {
    return TransportError{TransportError::Kind::NoSuchSession, key};
}

// Ids of interrupt requests never repeat within one daemon's life, across all sessions.
std::atomic<uint64_t> interrupt_counter{0};

// Sends `value` on a sender taken from the key's handle; a closed channel means the writer
// of that process has ended.
template <class T>
std::expected<void, TransportError> send_on(util::Sender<T> sender, T value, const std::string& key,
                                            const std::stop_token& cancel) {
    // A cancelled send ends here as well, so the caller sees the same error for a cancel as for a
    // writer that has gone.
    if (!sender.send(std::move(value), cancel)) return std::unexpected(no_such_session(key));
    return {};
}

}  // namespace

// How one replacing operation differs from the others.
struct Transport::Replace {
    // Called twice by replace(), on the launch copy and, after a successful start, on the stored
    // spec. It must therefore give the same result both times and must not move out of what it
    // captured.
    std::function<void(store::SessionSpec&)> change;  // applied to the stored spec
    // Checks the new value before anything starts (the start would refuse it anyway, but
    // then only after the resume warning).
    std::function<std::expected<void, TransportError>()> validate = [] {
        return std::expected<void, TransportError>{};
    };
    bool count_restart = false;
    // Resume respawns go on with the conversation the key carries whatever the launch record
    // says; the others start what the (changed) launch record says: a launch that resumed a
    // conversation goes on with the one the key carries, any other starts afresh.
    bool resume = false;
    // Logged only when a resume was asked for and no conversation is known; left empty, as
    // restart() does, the process starts afresh without a warning.
    std::string_view no_session_warning{};
};

namespace {

// The conversation a process of `spec` is started to resume: none when the spec names none
// the agent could be given.
std::optional<std::string> resumed_by(const store::SessionSpec& spec) {
    // An id that fails the check is treated as no conversation at all, so it is neither stored as
    // the key's session id nor passed on by replace().
    if (spec.resume_session_id && is_agent_session_id(*spec.resume_session_id)) {
        return spec.resume_session_id;
    }
    return std::nullopt;
}

}  // namespace

Transport::Transport(std::unique_ptr<AgentBackend> backend) : backend_(std::move(backend)) {}

// The caller gets a copy, which still refers to the same process after the key has moved on to
// another; callers that need the latest one look it up again.
std::expected<SessionHandle, TransportError> Transport::handle(const std::string& key) const {
    return with_sessions([&](const Map& m) -> std::expected<SessionHandle, TransportError> {
        auto it = m.find(key);
        if (it == m.end()) return std::unexpected(no_such_session(key));
        return it->second.handle;
    });
}

// Both values are read under one lock, so the session id belongs to the same state of the entry as
// the spec.
std::expected<StoredSpec, TransportError> Transport::spec_of(const std::string& key) const {
    return with_sessions([&](const Map& m) -> std::expected<StoredSpec, TransportError> {
        auto it = m.find(key);
        if (it == m.end()) return std::unexpected(no_such_session(key));
        return StoredSpec{it->second.spec, it->second.session_id};
    });
}

std::optional<uint32_t> Transport::pid_of(const std::string& key) const {
    return with_sessions([&](const Map& m) -> std::optional<uint32_t> {
        auto it = m.find(key);
        if (it == m.end()) return std::nullopt;
        return it->second.handle.pid;
    });
}

std::optional<std::filesystem::path> Transport::dir_of(const std::string& key) const {
    return with_sessions([&](const Map& m) -> std::optional<std::filesystem::path> {
        auto it = m.find(key);
        if (it == m.end()) return std::nullopt;
        return it->second.spec.dir;
    });
}

std::optional<SessionStats> Transport::stats_of(const std::string& key) const {
    return with_sessions([&](const Map& m) -> std::optional<SessionStats> {
        auto it = m.find(key);
        if (it == m.end() || !it->second.handle.stats) return std::nullopt;
        return it->second.handle.stats->get();
    });
}

// A snapshot: keys registered later are missing from it, but a key it lists stays valid because
// entries are not removed.
std::vector<std::string> Transport::session_keys() const {
    return with_sessions([](const Map& m) {
        std::vector<std::string> keys;
        keys.reserve(m.size());
        for (const auto& [key, entry] : m) keys.push_back(key);
        return keys;
    });
}

// replace() prefers the id stored here over the one in the spec when it picks the conversation for
// the key's next process.
void Transport::set_session_id(const std::string& key, std::string id) {
    with_sessions([&](Map& m) {
        if (auto it = m.find(key); it != m.end()) it->second.session_id = std::move(id);
    });
}

void Transport::set_gate_pending(const std::string& key, bool pending) {
    with_sessions([&](Map& m) {
        auto it = m.find(key);
        if (it != m.end() && it->second.handle.stats) it->second.handle.stats->set_gate_pending(pending);
    });
}

// Changes the stored spec and sends nothing to the running process, so the mode counts from the
// next start made from that spec. The mode is parsed before the lock is taken.
std::optional<std::string> Transport::set_permission_mode(const std::string& key,
                                                          std::string_view mode) {
    auto canonical = parse_permission_mode(mode);
    if (!canonical) return std::nullopt;
    with_sessions([&](Map& m) {
        if (auto it = m.find(key); it != m.end()) it->second.spec.permission_mode = *canonical;
    });
    return canonical;
}

// Without a sink from the caller it makes a channel, gives the sending half to the backend and
// returns the receiver. With one, the receiver in the result stays default-constructed. It does
// not touch the registry, so a failed start leaves nothing to undo there.
std::expected<SpawnedSession, TransportError> Transport::start(const store::SessionSpec& spec,
                                                               std::optional<EventSink> events) {
    util::Receiver<StreamEvent> own;
    if (!events) {
        auto [tx, rx] = util::channel<StreamEvent>(kEventCapacity);
        events.emplace(std::move(tx));
        own = std::move(rx);
    }
    auto handle = backend_->spawn(spec, std::move(*events));
    if (!handle) return std::unexpected(std::move(handle.error()));
    return SpawnedSession{std::move(*handle), std::move(own)};
}

std::expected<SpawnedSession, TransportError> Transport::spawn(const store::SessionSpec& given,
                                                               std::optional<EventSink> events) {
    // Done before the start, so that the process, the stored spec and the session id from
    // resumed_by() all rest on the same resume field.
    const store::SessionSpec spec = with_resume_in_its_field(given);
    auto started = start(spec, std::move(events));
    if (!started) return started;
    SessionHandle replaced;  // dropped after the lock is released
    with_sessions([&](Map& m) {
        auto it = m.find(spec.key);
        // A key that already had 2 restarts still has 2 after this; only replace() with
        // count_restart adds to the number.
        uint32_t restarts = it == m.end() ? 0 : it->second.restarts;
        started->handle.stats->set_restarts(restarts);
        TransportEntry entry{spec, resumed_by(spec), started->handle, restarts};
        if (it == m.end()) {
            m.emplace(spec.key, std::move(entry));
        } else {
            // Taken out of the old entry before the assignment below overwrites it. Otherwise the
            // markers of earlier processes would be lost, and end_left_behind() could not find
            // what those left running.
            std::vector<std::string> earlier = std::move(it->second.earlier_markers);
            replaced = std::move(it->second.handle);
            if (!replaced.marker.empty()) earlier.push_back(replaced.marker);
            entry.earlier_markers = std::move(earlier);
            it->second = std::move(entry);
        }
    });
    return started;
}

// Common path of restart and the respawns. It works on a copy of the spec: validate, change,
// choose the conversation, start, and only then update the entry. The lock is held for the first
// look-up and the final swap but not for the start between them, so other calls may change the
// entry meanwhile.
std::expected<SpawnedSession, TransportError> Transport::replace(const std::string& key,
                                                                 const Replace& how,
                                                                 std::optional<EventSink> events) {
    auto stored = spec_of(key);
    if (!stored) return std::unexpected(stored.error());
    if (auto ok = how.validate(); !ok) return std::unexpected(ok.error());
    store::SessionSpec launch = stored->spec;
    how.change(launch);
    // The key's conversation is the one its agent last reported, else the one its process was
    // started to resume: an agent may report its start only with its next turn.
    std::optional<std::string> conversation;
    // Tested after the change, so a change that clears resume_session_id also turns this branch
    // off. Example: the spec resumes A and the agent has since reported B; a plain restart
    // launches with B. If the spec names nothing, a plain restart skips the branch and drops B,
    // while a resume respawn still goes on with B.
    if (how.resume || launch.resume_session_id) {
        conversation = stored->session_id ? stored->session_id : resumed_by(launch);
        launch.resume_session_id = conversation;
        if (how.resume && !conversation && !how.no_session_warning.empty()) {
            log::warn(kTarget, how.no_session_warning, {{"key", key}});
        }
    }

    auto started = start(launch, std::move(events));
    // A failed start leaves the entry as it was, spec included: a bad value must not be
    // stored, or every later restart of the key would fail the same way.
    if (!started) return started;

    SessionHandle replaced;  // dropped after the lock is released
    with_sessions([&](Map& m) {
        auto it = m.find(key);
        if (it == m.end()) return;  // entries are never removed
        TransportEntry& entry = it->second;
        // Applied to the stored spec as it is now instead of storing the launch copy: a permission
        // mode set during the start survives, unless this change sets the mode itself. The
        // conversation chosen above also stays out of the spec, so a launch that began afresh
        // still counts as one at a later plain restart.
        how.change(entry.spec);
        // Raised before it is copied to the new process's statistics, so a third restart shows 3
        // there and in the entry.
        if (how.count_restart) ++entry.restarts;
        started->handle.stats->set_restarts(entry.restarts);
        // Empty for a fresh start, which makes the key forget the old process's id; otherwise a
        // later resume respawn would return to that conversation.
        entry.session_id = conversation;
        replaced = std::move(entry.handle);
        if (!replaced.marker.empty()) entry.earlier_markers.push_back(replaced.marker);
        entry.handle = started->handle;
    });
    return started;
}

std::expected<SpawnedSession, TransportError> Transport::restart(const std::string& key,
                                                                 std::optional<EventSink> events,
                                                                 bool go_on) {
    return replace(key,
                   Replace{.change = [](store::SessionSpec&) {}, .count_restart = true, .resume = go_on},
                   std::move(events));
}

std::expected<SpawnedSession, TransportError> Transport::respawn_with_prompt(
    const std::string& key, std::string prompt, std::optional<EventSink> events) {
    // A hand-off starts a new conversation with a fresh context: neither this process nor a
    // later restart of its launch record goes back to the one it left.
    return replace(key,
                   Replace{.change =
                               [&](store::SessionSpec& s) {
                                   // Copied and not moved, since the stored spec still needs the
                                   // text after the launch copy has taken it. The captured
                                   // reference stays valid because replace() finishes before this
                                   // method returns.
                                   s.prompt = prompt;
                                   // With the field empty and resume false, replace() neither
                                   // passes on a conversation nor keeps the key's session id.
                                   s.resume_session_id.reset();
                               }},
                   std::move(events));
}

std::expected<SpawnedSession, TransportError> Transport::respawn_with_permission_mode(
    const std::string& key, std::string mode, std::optional<EventSink> events) {
    // Has no validate step, so a mode the backend refuses comes back as the error of start(), and
    // the stored spec keeps its former mode.
    return replace(
        key, Replace{.change = [&](store::SessionSpec& s) { s.permission_mode = mode; },
                     .resume = true,
                     .no_session_warning = "resume-respawn (permission_mode) без session_id — "
                                           "--resume опущен, процесс стартует без контекста "
                                           "(TOVRA-1313)"},
                   std::move(events));
}

std::expected<SpawnedSession, TransportError> Transport::respawn_with_effort(
    const std::string& key, std::string effort, std::optional<EventSink> events) {
    return replace(key,
                   Replace{.change = [&](store::SessionSpec& s) { s.effort = effort; },
                           .validate = [&]() -> std::expected<void, TransportError> {
                               // The mapped value is used only as a check; the spec keeps the
                               // effort as the caller gave it.
                               if (auto ok = map_effort(effort); !ok) {
                                   return std::unexpected(ok.error());
                               }
                               return {};
                           },
                           .resume = true,
                           .no_session_warning = "resume-respawn без session_id — --resume "
                                                 "опущен, процесс стартует без контекста "
                                                 "(TOVRA-1313)"},
                   std::move(events));
}

std::expected<SpawnedSession, TransportError> Transport::respawn_with_model(
    const std::string& key, std::string model, std::optional<EventSink> events) {
    return replace(key,
                   Replace{.change = [&](store::SessionSpec& s) { s.model = model; },
                           .validate = [&]() -> std::expected<void, TransportError> {
                               // Here too the resolved name is thrown away, and the spec stores
                               // the model text as given, alias or not.
                               if (auto ok = resolve_model_alias(model); !ok) {
                                   return std::unexpected(ok.error());
                               }
                               return {};
                           },
                           .resume = true,
                           .no_session_warning = "resume-respawn (model) без session_id — "
                                                 "--resume опущен, процесс стартует без "
                                                 "контекста (TOVRA-1313)"},
                   std::move(events));
}

std::expected<void, TransportError> Transport::send_input(const std::string& key,
                                                          SessionInput input,
                                                          std::stop_token cancel) {
    util::Sender<SessionInput> sender;
    {
        // The block drops the handle copy before the send. While this call waits for the writer it
        // holds only the input sender, not the handle's other channels, even if the key's process
        // is replaced meanwhile.
        auto h = handle(key);
        if (!h) return std::unexpected(h.error());
        sender = h->input;
    }
    return send_input_to(std::move(sender), key, std::move(input), std::move(cancel));
}

std::expected<void, TransportError> Transport::send_input_to(util::Sender<SessionInput> to,
                                                             const std::string& key,
                                                             SessionInput input,
                                                             std::stop_token cancel) {
    auto [ack_tx, ack_rx] = util::oneshot<WriteAck>();
    // Replaces any ack the caller had put into the input, since the wait below listens only on
    // this one.
    input.ack = std::move(ack_tx);
    if (auto sent = send_on(std::move(to), std::move(input), key, cancel); !sent) return sent;
    // The outer result says whether an answer came, the inner one whether the write worked. A
    // cancel during this wait does not take back the turn, which is already in the writer's queue.
    auto ack = ack_rx.recv(cancel);
    // No answer at all: the writer ended with the turn still queued.
    if (!ack) return std::unexpected(no_such_session(key));
    if (!*ack) return std::unexpected(TransportError{TransportError::Kind::Stdin, ack->error()});
    return {};
}

std::expected<void, TransportError> Transport::send_control(const std::string& key,
                                                            std::string line,
                                                            std::stop_token cancel) {
    util::Sender<std::string> sender;
    {
        auto h = handle(key);
        if (!h) return std::unexpected(h.error());
        sender = h->control;
    }
    // Success means the line was queued, not that it was written; unlike send_input_to() there is
    // no ack to wait for.
    return send_on(std::move(sender), std::move(line), key, cancel);
}

std::expected<void, TransportError> Transport::interrupt(const std::string& key,
                                                         std::stop_token cancel) {
    util::Sender<std::string> sender;
    {
        auto h = handle(key);
        if (!h) return std::unexpected(h.error());
        sender = h->control;
    }
    // fetch_add returns the value before the increment, so the first id is kivo-interrupt-0, and
    // two threads cannot draw the same number. The number is used up even when the send then
    // fails.
    std::string id = fmt::format("kivo-interrupt-{}", interrupt_counter.fetch_add(1));
    return send_on(std::move(sender), interrupt_request_line(id), key, cancel);
}

// stop, kill and end share the handle's kill sender and differ only in the request constant; what
// a request leads to is decided by the writer that receives it.
std::expected<void, TransportError> Transport::stop(const std::string& key,
                                                    std::stop_token cancel) {
    util::Sender<KillRequest> sender;
    {
        auto h = handle(key);
        if (!h) return std::unexpected(h.error());
        sender = h->kill;
    }
    return send_on(std::move(sender), kStopRequest, key, cancel);
}

std::expected<void, TransportError> Transport::kill(const std::string& key,
                                                    std::stop_token cancel) {
    util::Sender<KillRequest> sender;
    {
        auto h = handle(key);
        if (!h) return std::unexpected(h.error());
        sender = h->kill;
    }
    return send_on(std::move(sender), kKillRequest, key, cancel);
}

std::expected<void, TransportError> Transport::end(const std::string& key,
                                                   std::stop_token cancel) {
    util::Sender<KillRequest> sender;
    {
        auto h = handle(key);
        if (!h) return std::unexpected(h.error());
        sender = h->kill;
    }
    return send_on(std::move(sender), kEndRequest, key, cancel);
}

// The markers are collected under the lock but used after it, because the search through the
// process table may block. With two earlier markers and a current process that has ended, three
// are searched. The next call searches only the current one, since the earlier two have been taken
// out of the entry.
size_t Transport::end_left_behind(const std::string& key,
                                  std::vector<platform::PidStamp>* signalled) {
    std::vector<std::string> markers = with_sessions([&](Map& m) {
        std::vector<std::string> ended;
        auto it = m.find(key);
        if (it == m.end()) return ended;
        ended = std::move(it->second.earlier_markers);
        // A vector that was moved from by assignment has no guaranteed content, so it is emptied
        // explicitly.
        it->second.earlier_markers.clear();
        // Once its writer has closed its requests, an end or a stop no longer reaches it.
        const SessionHandle& current = it->second.handle;
        if (!current.marker.empty() && current.kill.closed()) ended.push_back(current.marker);
        return ended;
    });
    size_t killed = 0;
    for (const std::string& marker : markers) {
        killed += kill_left_behind(marker, std::nullopt, signalled);
    }
    return killed;
}

std::expected<bool, TransportError> Transport::wait_exit(const std::string& key,
                                                         std::chrono::nanoseconds timeout,
                                                         std::stop_token cancel) {
    util::WatchReceiver<bool> exit;
    {
        auto h = handle(key);
        if (!h) return std::unexpected(h.error());
        // Taken before the kill is requested, so the wait below stays with this process even if
        // the key gets another one in between.
        exit = h->exit;
    }
    // The deadline bounds the kill request too: a writer that cannot take it right now must
    // not hold the caller beyond its timeout.
    const util::Deadline deadline = util::deadline_in(timeout);
    {
        util::Sender<KillRequest> kill;
        {
            auto h = handle(key);
            if (!h) return std::unexpected(h.error());
            // The result of the send below is ignored: if the writer has already gone, the exit
            // channel settles the question. With a timeout of 5 s and 2 s spent on the send, 3 s
            // remain for the exit.
            kill = h->kill;
        }
        (void)kill.send(kKillRequest, cancel, deadline);
    }
    auto exited = exit.wait_for([](bool done) { return done; }, cancel, deadline);
    // A closed exit channel counts as an exit because its writer is gone; a timeout or a cancel
    // gives false.
    return exited.has_value() || exited.error() == util::WaitError::closed;
}

std::vector<std::string> Transport::kill_all(std::chrono::nanoseconds timeout) {
    // Unbounded, so a finished wait can report at once although nobody receives until all tasks
    // have been started.
    auto [done_tx, done_rx] = util::unbounded_channel<std::pair<std::string, bool>>();
    std::vector<util::Task<void>> waits;
    for (std::string& key : session_keys()) {
        waits.push_back(util::spawn(kTarget, [this, key = std::move(key), timeout,
                                             done = done_tx](std::stop_token stop) mutable {
            // The waits run side by side, so the whole call is bounded by about one timeout and
            // not by one for each key. A look-up error counts as unconfirmed.
            auto confirmed = wait_exit(key, timeout, stop);
            (void)done.send({key, confirmed.value_or(false)}, stop);
        }));
    }
    { auto last = std::move(done_tx); }
    std::vector<std::string> unconfirmed;
    // Ends when the last sender is gone. That is why the method's own sender is dropped just
    // above: kept, it would leave this loop waiting after the last task had reported.
    while (auto done = done_rx.recv({})) {
        if (!done->second) unconfirmed.push_back(done->first);
    }
    return unconfirmed;
}

// Uses two signals because each reaches processes the other may miss: the tree kill follows the
// agent's descendants, also into other groups, while the group kill reaches members that no longer
// descend from the agent.
void Transport::kill_groups(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        auto h = handle(key);
        // Process group 0 means the caller's own group to killpg, so a pid of 0 must not get
        // through or the daemon would kill itself.
        if (!h || !h->pid || *h->pid == 0) continue;
        // A reaped agent's pid may belong to a stranger by now.
        auto reaped = h->exit.wait_for([](bool done) { return done; }, {}, util::no_wait);
        // A closed channel is treated like a reported exit. Only a poll that finds the channel
        // open and the exit not yet reported goes on to the signals.
        if (reaped || reaped.error() == util::WaitError::closed) continue;
        (void)proctree::kill_process_tree(*h->pid);
        // The unreaped agent still holds the group id, so this cannot reach a stranger.
        ::killpg(static_cast<pid_t>(*h->pid), SIGKILL);
        log::warn(kTarget, "группа агента убита напрямую", {{"key", key}, {"pgid", *h->pid}});
    }
}

}  // namespace kivo_core::transport
