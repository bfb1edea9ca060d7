#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_env/transport_error.h"
#include "core/store/session_spec.h"
#include "core/transport/session.h"
#include "core/util/channel.h"
#include "core/util/clock.h"
#include "core/util/mutex.h"
#include "core/util/watch.h"

namespace kivo_test {

// An agent backend whose processes are only channels: it remembers what it was asked to start,
// and the test plays each process's writer (kill requests, control lines, inputs, the exit).
// Processes are numbered from 0 in the order they were started.
class FakeAgentBackend final : public kivo_core::transport::AgentBackend {
public:
    // Statistics start at `clock`'s now, or at the zero instant without one.
    explicit FakeAgentBackend(const kivo_core::util::Clock* clock = nullptr) : clock_(clock) {}

    // The process's events are the test's to play into the orchestrator: `events` is dropped.
    std::expected<kivo_core::transport::SessionHandle, kivo_core::transport::TransportError> spawn(
        const kivo_core::store::SessionSpec& spec, kivo_core::transport::EventSink events) override;

    // The next start fails with `e`.
    void fail_next(kivo_core::transport::TransportError e);
    // Every spec it was asked to start, failed starts included.
    std::vector<kivo_core::store::SessionSpec> specs();
    // True once every sender of the n-th process's kill channel is gone.
    bool kill_channel_closed(size_t n);
    // The next kill-channel value of the n-th process, if one is queued.
    std::optional<kivo_core::transport::KillRequest> kill_request(size_t n);
    // The next control line of the n-th process, if one is queued.
    std::optional<std::string> control_line(size_t n);
    // How many control lines of the n-th process are queued now.
    size_t control_lines_queued(size_t n);
    // Plays the n-th process's writer: takes one input and answers it with `ack` (none leaves
    // it unanswered); the input's text is stored in *text when given.
    std::thread serve_input(size_t n, std::optional<kivo_core::transport::WriteAck> ack,
                            std::string* text = nullptr);
    // The n-th process's writer ends: its receivers and exit watch go away.
    void end_writer(size_t n);
    // The n-th process has exited and its group was reaped.
    void set_exited(size_t n);

private:
    const kivo_core::util::Clock* clock_;
    kivo_core::util::Mutex mu_{"fake backend lock"};
    std::vector<kivo_core::store::SessionSpec> specs_ GUARDED_BY(mu_);
    std::optional<kivo_core::transport::TransportError> fail_next_ GUARDED_BY(mu_);
    std::vector<kivo_core::util::Receiver<kivo_core::transport::KillRequest>> kills_
        GUARDED_BY(mu_);
    std::vector<kivo_core::util::Receiver<std::string>> controls_ GUARDED_BY(mu_);
    std::vector<kivo_core::util::Receiver<kivo_core::transport::SessionInput>> inputs_ GUARDED_BY(mu_);
    std::vector<kivo_core::util::WatchSender<bool>> exits_ GUARDED_BY(mu_);
    uint32_t next_pid_ GUARDED_BY(mu_) = 100;
};

}  // namespace kivo_test
