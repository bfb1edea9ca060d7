#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/util/fd_stream.h"
#include "core/util/mutex.h"
#include "daemon/http/body_budget.h"
#include "daemon/http/router.h"

// The HTTP/1 server of the control API: an acceptor loop and a thread per connection.
namespace kivo_daemon::http {

struct ServerOptions {
    // Connections that send requests, served at once. A connection beyond that takes the slot
    // of the one that has waited longest for its request (or its body); when every slot is
    // answering, it is refused at once with 503.
    std::size_t max_requests = 64;
    // Event streams held open at once, beyond the request slots: a new stream past the cap
    // ends the oldest one, so streams never take the slots that short requests need.
    std::size_t max_streams = 128;
    // Whole-request deadlines: the head must arrive within `head_timeout` of the connection
    // starting to wait for it (also between keep-alive requests), the body within
    // `body_timeout` after the head; a connection past its deadline is closed.
    std::chrono::milliseconds head_timeout{10000};
    std::chrono::milliseconds body_timeout{30000};
    // Limit on a peer that does not take the answer.
    std::chrono::milliseconds write_timeout{30000};
    // Body of a route that reads one: large enough for an operation with base64 images or a
    // batch registration.
    std::uint64_t body_limit = 32ull * 1024 * 1024;
    // Body of a route that reads none.
    std::uint64_t small_body_limit = 16 * 1024;
    // The bytes of all bodies being read at once; a body that does not fit gets 503.
    std::uint64_t body_budget = 64ull * 1024 * 1024;
    // How long a shutdown lets requests in progress finish before their sockets are shut.
    std::chrono::milliseconds drain_limit{5000};
};

class Server {
  public:
    // Takes ownership of `listen_fd`: a bound, listening TCP socket (blocking or not).
    Server(int listen_fd, Router router, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until `stop` is requested; then stops accepting, closes idle connections, signals
    // every request's stop token and lets the requests in progress finish for up to
    // drain_limit, after which every socket still open is shut down; then joins every
    // connection thread. Call once. An error text when waiting on the listener fails.
    std::expected<void, std::string> run(std::stop_token stop);

    // Bytes of request bodies being read now (the shared body budget in use).
    std::uint64_t body_bytes_in_use() const { return budget_.in_use(); }
    // Connections holding a request slot while they wait for a request's head.
    std::size_t waiting_for_request();
    // Connections holding a request slot, whatever they are doing.
    std::size_t requests_held();

  private:
    // Where a connection is in its exchange; who waits longest for the client goes first.
    enum class Phase { head, body, answer };
    // What a connection thread shares with the server's drain and the acceptor.
    struct Connection {
        kivo_core::util::Mutex mu{"http connection lock"};
        int fd GUARDED_BY(mu) = -1;        // -1 once closed
        bool busy GUARDED_BY(mu) = false;  // a request was read, its answer not yet written
        Phase phase GUARDED_BY(mu) = Phase::head;
        std::uint64_t since GUARDED_BY(mu) = 0;  // order of entering `phase`
        bool evicted GUARDED_BY(mu) = false;     // its slot was given to a newer connection
        // Ends a streamed answer: requested by the drain, by the stream cap, or when the client
        // hangs up.
        std::stop_source stream_stop;
    };
    // Which cap a connection counts against.
    enum class Holds { nothing, request, stream };
    // The server's record of one connection, reached only through connections_.
    struct Slot {
        std::unique_ptr<Connection> conn;
        std::thread thread;
        bool done = false;  // the thread has closed its socket and is returning
        Holds holds = Holds::request;
        std::uint64_t stream_since = 0;  // order of becoming a stream
    };
    // A refused connection: its 503 is out, what the client still sends is read and dropped
    // until it hangs up or `until`, so that the refusal is not lost to a reset.
    struct Refused {
        int fd;
        std::chrono::steady_clock::time_point until;
    };

    void serve(std::list<Slot>::iterator slot, Connection& c, int fd);
    // Runs a streamed answer to its end (headers already checked: not HEAD).
    void stream_response(kivo_core::util::FdStream& stream, Connection& c, const Response& res,
                         unsigned version);
    // True when the connection may wait for its next request (marks it idle).
    bool begin_idle(Connection& c);
    void finish(std::list<Slot>::iterator slot, Connection& c);
    void reap_locked() REQUIRES(mu_);
    // Moves the connection to `phase`; false when it has been evicted meanwhile.
    bool enter(Connection& c, Phase phase);
    // Makes room for one more request connection by evicting the one that has waited longest
    // for its client; false when every slot is answering.
    bool make_request_room_locked() REQUIRES(mu_);
    // Moves the connection from the request slots to the stream slots, ending the oldest
    // stream when the cap is reached.
    void become_stream(std::list<Slot>::iterator slot);
    // Sends the 503 of a connection that finds no slot and keeps it for lingering.
    void refuse_busy(int fd);
    // Reads and drops what refused clients send; closes those that are done or overdue.
    void service_refused(const std::vector<pollfd>& polled);
    void drain();

    int listen_fd_;
    int wake_fd_;
    Router router_;
    ServerOptions options_;
    kivo_core::util::Mutex mu_{"http connections lock"};
    std::condition_variable_any slot_freed_;
    std::list<Slot> connections_ GUARDED_BY(mu_);
    std::size_t live_ GUARDED_BY(mu_) = 0;      // connection threads not yet done
    std::size_t requests_ GUARDED_BY(mu_) = 0;  // connections holding a request slot
    std::size_t streams_ GUARDED_BY(mu_) = 0;   // connections holding a stream slot
    std::atomic<std::uint64_t> order_{0};
    std::atomic<bool> draining_{false};
    BodyBudget budget_;
    const std::string busy_reply_;  // the whole 503 answer of a connection that finds no slot
    std::vector<Refused> refused_;  // acceptor thread only
};

}  // namespace kivo_daemon::http
