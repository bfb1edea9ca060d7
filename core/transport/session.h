#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/agent_env/transport_error.h"
#include "core/store/session_spec.h"
#include "core/transport/stream_event.h"
#include "core/util/channel.h"
#include "core/util/clock.h"
#include "core/util/mutex.h"
#include "core/util/oneshot.h"
#include "core/util/watch.h"

// What one live agent process is to the rest of the system: its statistics, the channels its
// session writer serves, and the backend interface that starts such processes.
namespace kivo_core::transport {

// Channel sizes of one agent process.
inline constexpr size_t kEventCapacity = 256;
inline constexpr size_t kInputCapacity = 64;
inline constexpr size_t kKillCapacity = 8;

// Control lines (answers to the agent's requests, interrupts) never wait for room: the channel
// has no bound of its own, and the writer holds what its agent has not taken yet. An agent that
// leaves more lines than this unread, or more bytes than this in more than one line, has
// stopped reading while it goes on asking, and the writer ends it.
inline constexpr size_t kUnreadLinesLimit = 1024;
inline constexpr size_t kUnreadBytesLimit = size_t{16} << 20;

// The live statistics of one agent process.
struct SessionStats {
    util::MonoTime started_at{};
    util::MonoTime last_output_at{};  // equal to started_at until the first line is read
    uint32_t restarts = 0;            // in-place restarts of the session key
    bool gate_pending = false;        // a permission request waits for a decision
    bool operator==(const SessionStats&) const = default;
};

// SessionStats behind "stats lock", shared by the registry, the output readers and the
// watchdog. Never take "sessions lock" while holding it.
class SharedStats {
public:
    // Both instants at `now`, no restarts, no gate pending.
    explicit SharedStats(util::MonoTime now);
    // A copy of the statistics.
    SessionStats get() const;
    // last_output_at := now.
    void stamp_output(util::MonoTime now);
    void set_restarts(uint32_t restarts);
    void set_gate_pending(bool pending);

private:
    mutable util::Mutex mu_{"stats lock"};
    SessionStats stats_ GUARDED_BY(mu_);
};

// One image block of a user turn.
struct SessionImage {
    std::string media_type;  // e.g. "image/png"
    std::string data;        // base64
    bool operator==(const SessionImage&) const = default;
};

// The outcome of writing one user turn: success or the failure text.
using WriteAck = std::expected<void, std::string>;

// One user turn for the agent's standard input.
struct SessionInput {
    std::optional<util::OneshotSender<WriteAck>> ack{};  // told the outcome, when present
    std::string text{};
    std::vector<SessionImage> images{};
};

// Kill channel values. A stop closes the agent's standard input; a kill kills its process tree;
// an end kills it too. After a stop or an end, the agent's exit takes along whatever carries its
// child marker, also a server it started that let go of its streams; after a kill, or when the
// agent ended on its own, only what still holds the agent's streams goes with its group.
enum class KillRequest : uint8_t { stop, kill, end };
inline constexpr KillRequest kStopRequest = KillRequest::stop;
inline constexpr KillRequest kKillRequest = KillRequest::kill;
inline constexpr KillRequest kEndRequest = KillRequest::end;

// The cheaply copied handle of one live agent process. Copies keep the process's channels
// open; once the last copy is gone the session writer kills and reaps the process.
struct SessionHandle {
    std::optional<uint32_t> pid{};
    util::Sender<SessionInput> input{};
    util::Sender<std::string> control{};  // whole stream-json lines without the line end; never full
    util::Sender<KillRequest> kill{};
    std::shared_ptr<SharedStats> stats{};
    util::WatchReceiver<bool> exit{};  // true once the process exited and its group was reaped
    std::string marker{};  // the child marker it and its descendants carry; empty when unknown
};

// Where one process's events go: its readers and its writer each send through a copy, in
// the order they see them. A consumer of many processes gives one that tags each event on
// its way into the consumer's own queue, so that no thread stands between the process and
// the consumer; a send waits while that queue is full.
class EventSink {
public:
    // A sink whose every send fails as closed.
    EventSink() = default;
    // The events go into `to` as they are.
    EventSink(util::Sender<StreamEvent> to)  // NOLINT(google-explicit-constructor): a queue is a sink
        : send_([to = std::move(to)](StreamEvent&& event, std::stop_token stop) mutable {
              return to.send(std::move(event), std::move(stop));
          }) {}
    // Each event goes into `to` as what `admit(event, stop)` makes of it, once it makes one:
    // an admission may wait (for its share of memory, say), and its error is the send's.
    template <class T, class Admit>
    static EventSink admitting(util::Sender<T> to, Admit admit) {
        EventSink sink;
        sink.send_ = [to = std::move(to), admit = std::move(admit)](
                         StreamEvent&& event, std::stop_token stop) mutable -> util::WaitResult<void> {
            util::WaitResult<T> admitted = admit(std::move(event), stop);
            if (!admitted) return std::unexpected(admitted.error());
            return to.send(std::move(*admitted), std::move(stop));
        };
        return sink;
    }

    // Sends `event`, waiting for room; `closed` once the consumer is gone, `stopped` on `stop`.
    util::WaitResult<void> send(StreamEvent event, std::stop_token stop) {
        if (!send_) return std::unexpected(util::WaitError::closed);
        return send_(std::move(event), std::move(stop));
    }

private:
    std::function<util::WaitResult<void>(StreamEvent&&, std::stop_token)> send_;
};

// A started process: its handle and, when its starter gave no sink of its own, the receiver
// of its events (empty otherwise).
struct SpawnedSession {
    SessionHandle handle;
    util::Receiver<StreamEvent> events;
};

// Starts agent processes for the registry.
class AgentBackend {
public:
    virtual ~AgentBackend() = default;
    // Starts one agent process for `spec` whose events go to `events`; no lock may be held by
    // the caller.
    virtual std::expected<SessionHandle, TransportError> spawn(const store::SessionSpec& spec,
                                                               EventSink events) = 0;
};

}  // namespace kivo_core::transport
