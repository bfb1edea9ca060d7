#pragma once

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

#include "core/util/fd_stream.h"
#include "core/util/mutex.h"
#include "daemon/http/router.h"

// The HTTP/1 server of the control API: an acceptor loop and a thread per connection.
namespace kivo_daemon::http {

struct ServerOptions {
    // Connections served at once; the acceptor waits for a free slot beyond that.
    std::size_t max_connections = 64;
    // Limits on a silent peer: waiting for a request (also between keep-alive requests) or
    // for the peer to take the answer.
    std::chrono::milliseconds read_timeout{30000};
    std::chrono::milliseconds write_timeout{30000};
    // Large enough for an operation with base64 images or a batch registration.
    std::uint64_t body_limit = 32ull * 1024 * 1024;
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

  private:
    // What a connection thread shares with the server's drain.
    struct Connection {
        kivo_core::util::Mutex mu{"http connection lock"};
        int fd GUARDED_BY(mu) = -1;        // -1 once closed
        bool busy GUARDED_BY(mu) = false;  // a request was read, its answer not yet written
        // Ends a streamed answer: requested by the drain, or when the client hangs up.
        std::stop_source stream_stop;
    };
    // The server's record of one connection, reached only through connections_.
    struct Slot {
        std::unique_ptr<Connection> conn;
        std::thread thread;
        bool done = false;  // the thread has closed its socket and is returning
    };

    void serve(std::list<Slot>::iterator slot, Connection& c, int fd);
    // Runs a streamed answer to its end (headers already checked: not HEAD).
    void stream_response(kivo_core::util::FdStream& stream, Connection& c, const Response& res,
                         unsigned version);
    // True when the connection may wait for its next request (marks it idle).
    bool begin_idle(Connection& c);
    void mark_busy(Connection& c);
    void finish(std::list<Slot>::iterator slot, Connection& c);
    void reap_locked() REQUIRES(mu_);
    // Waits for a free connection slot; false when stopped.
    bool wait_for_slot(const std::stop_token& stop);
    void drain();

    int listen_fd_;
    int wake_fd_;
    Router router_;
    ServerOptions options_;
    kivo_core::util::Mutex mu_{"http connections lock"};
    std::condition_variable_any slot_freed_;
    std::list<Slot> connections_ GUARDED_BY(mu_);
    std::size_t live_ GUARDED_BY(mu_) = 0;
    std::atomic<bool> draining_{false};
};

}  // namespace kivo_daemon::http
