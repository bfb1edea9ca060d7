#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/util/mutex.h"

// A stand-in for the tracker's GraphQL service on a loopback port: answers from a script and
// records every request it receives.
namespace kivo_test {

using FieldList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct FakeReply {
    enum class Drop {
        None,
        BeforeReply,  // close the connection after reading the request, answering nothing
        MidBody,      // send the head and half the body, then close
    };
    unsigned status = 200;
    FieldList headers;  // Content-Type defaults to application/json when not given here
    std::string body;
    std::chrono::milliseconds delay{0};  // wait this long before answering
    Drop drop = Drop::None;
    // Blanks streamed after `body` (the announced length counts them) until all are sent or
    // the client hangs up: an answer far larger than any client should hold.
    std::size_t stream_bytes = 0;

    // A JSON answer with the given status.
    static FakeReply json(std::string body, unsigned status = 200);
    // A connection closed without an answer.
    static FakeReply dropped();
};

// A request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target;
    FieldList headers;  // names as sent
    std::string body;

    // The value of the first field named `name` (any case).
    std::optional<std::string> header(std::string_view name) const;
};

// Listens on 127.0.0.1 on an ephemeral port from construction to destruction; a thread per
// connection. The destructor interrupts delays and open connections and joins every thread.
class FakeGraphql {
public:
    FakeGraphql();
    ~FakeGraphql();
    FakeGraphql(const FakeGraphql&) = delete;
    FakeGraphql& operator=(const FakeGraphql&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port><path>".
    std::string url(std::string_view path = "/graphql") const;

    // Queues an answer; requests take queued answers in order.
    void push(FakeReply reply);
    // Answers requests once the queue is empty (otherwise: 400 "fake graphql: no reply scripted").
    void set_handler(std::function<FakeReply(const RecordedRequest&)> handler);

    // Every request received so far, in order of arrival.
    std::vector<RecordedRequest> requests() const;
    size_t request_count() const;
    // Connections accepted so far.
    size_t connection_count() const;
    // Bytes of streamed blanks the clients have taken so far.
    size_t streamed_bytes() const { return streamed_.load(); }

private:
    struct Impl;
    void accept_loop();
    void serve(int fd);
    FakeReply next_reply(const RecordedRequest& request);
    // Waits `d`, or less when the server shuts down; false when it did.
    bool pause(std::chrono::milliseconds d);

    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> streamed_{0};
    mutable kivo_core::util::Mutex mu_{"fake graphql lock"};
    std::condition_variable_any wake_;
    std::deque<FakeReply> script_ GUARDED_BY(mu_);
    std::function<FakeReply(const RecordedRequest&)> handler_ GUARDED_BY(mu_);
    std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
    std::set<int> open_fds_ GUARDED_BY(mu_);
    std::vector<std::thread> connections_ GUARDED_BY(mu_);
    std::thread acceptor_;
};

}  // namespace kivo_test
