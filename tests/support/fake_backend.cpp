/*
 * Plays agent processes out of channels. A successful spawn creates four channel pairs, returns
 * the ends that the session's owner uses and files the opposite ends in parallel vectors under one
 * shared index. The test then passes that index as n to read requests, answer an input or close
 * the process's ends. A failed start files nothing, so n counts successful starts, while specs()
 * counts failed ones too.
 */
#include "tests/support/fake_backend.h"

#include <memory>
#include <utility>

namespace kivo_test {

using namespace kivo_core::transport;
namespace util = kivo_core::util;

std::expected<SessionHandle, TransportError> FakeAgentBackend::spawn(const kivo_core::store::SessionSpec& spec,
                                                                     EventSink /*events*/) {
    util::MutexLock lock(mu_);
    specs_.push_back(spec);
    // The armed error is used up by one start: it is copied out and cleared, so the following
    // start succeeds again.
    if (fail_next_) {
        auto e = *fail_next_;
        fail_next_.reset();
        return std::unexpected(e);
    }
    auto [input_tx, input_rx] = util::channel<SessionInput>(kInputCapacity);
    auto [control_tx, control_rx] = util::unbounded_channel<std::string>();
    auto [kill_tx, kill_rx] = util::channel<KillRequest>(kKillCapacity);
    auto [exit_tx, exit_rx] = util::watch<bool>(false);
    kills_.push_back(std::move(kill_rx));
    controls_.push_back(std::move(control_rx));
    inputs_.push_back(std::move(input_rx));
    exits_.push_back(std::move(exit_tx));
    // Pids advance on success alone, starting at 100: process 0 gets 100, process 1 gets 101,
    // whatever failures lie between.
    return SessionHandle{.pid = next_pid_++,
                         .input = std::move(input_tx),
                         .control = std::move(control_tx),
                         .kill = std::move(kill_tx),
                         .stats = std::make_shared<SharedStats>(clock_ ? clock_->mono_now() : util::MonoTime{}),
                         .exit = std::move(exit_rx)};
}

void FakeAgentBackend::fail_next(TransportError e) {
    util::MutexLock lock(mu_);
    fail_next_ = std::move(e);
}

std::vector<kivo_core::store::SessionSpec> FakeAgentBackend::specs() {
    util::MutexLock lock(mu_);
    return specs_;
}

// Polls without waiting. A request still queued makes this false and is taken off by the check, so
// read it with kill_request first if its value matters.
bool FakeAgentBackend::kill_channel_closed(size_t n) {
    util::MutexLock lock(mu_);
    auto r = kills_.at(n).recv({}, util::no_wait);
    return !r && r.error() == util::WaitError::closed;
}

std::optional<KillRequest> FakeAgentBackend::kill_request(size_t n) {
    util::MutexLock lock(mu_);
    auto r = kills_.at(n).recv({}, util::no_wait);
    return r ? std::optional<KillRequest>(*r) : std::nullopt;
}

std::optional<std::string> FakeAgentBackend::control_line(size_t n) {
    util::MutexLock lock(mu_);
    auto r = controls_.at(n).recv({}, util::no_wait);
    return r ? std::optional<std::string>(*r) : std::nullopt;
}

size_t FakeAgentBackend::control_lines_queued(size_t n) {
    util::MutexLock lock(mu_);
    return controls_.at(n).size();
}

std::thread FakeAgentBackend::serve_input(size_t n, std::optional<WriteAck> ack, std::string* text) {
    util::Receiver<SessionInput>* input;
    {
        // The lock covers the lookup alone; the thread then blocks in recv without it, leaving the
        // other methods usable meanwhile.
        util::MutexLock lock(mu_);
        input = &inputs_.at(n);
    }
    return std::thread([input, ack, text] {
        auto in = input->recv({});
        if (in && text) *text = in->text;
        if (in && ack) in->ack->send(*ack);
    });
}

// Overwrites the ends with empty ones instead of erasing them, so the indices of later processes
// do not shift.
void FakeAgentBackend::end_writer(size_t n) {
    util::MutexLock lock(mu_);
    kills_.at(n) = {};
    controls_.at(n) = {};
    inputs_.at(n) = {};
    exits_.at(n) = {};
}

void FakeAgentBackend::set_exited(size_t n) {
    util::MutexLock lock(mu_);
    exits_.at(n).send(true);
}

}  // namespace kivo_test
