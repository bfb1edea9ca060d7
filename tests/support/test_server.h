#pragma once

// Header only: it serves daemon code, so only test programs that link the daemon library
// include it.

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "daemon/http/server.h"
#include "tests/support/raw_http.h"

namespace kivo_test {

// A control API server on 127.0.0.1 and an ephemeral port, serving from construction until
// stop() or destruction.
class TestServer {
  public:
    explicit TestServer(kivo_daemon::http::Router router,
                        kivo_daemon::http::ServerOptions options = {}) {
        const Listener l = listen_loopback();
        port_ = l.port;
        server_.emplace(l.fd, std::move(router), options);
        thread_ = std::jthread([this](std::stop_token stop) { outcome_ = server_->run(stop); });
    }
    ~TestServer() { stop(); }

    uint16_t port() const { return port_; }
    // Bytes of request bodies the server is reading now.
    std::uint64_t body_bytes_in_use() const { return server_->body_bytes_in_use(); }
    // Connections waiting for a request's head.
    std::size_t waiting_for_request() { return server_->waiting_for_request(); }
    // Connections holding a request slot.
    std::size_t requests_held() { return server_->requests_held(); }

    // Asks the server to stop and waits for run() to return; its outcome.
    std::expected<void, std::string> stop() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        return outcome_;
    }
    // Asks the server to stop without waiting.
    void request_stop() { thread_.request_stop(); }

  private:
    uint16_t port_ = 0;
    std::optional<kivo_daemon::http::Server> server_;
    std::expected<void, std::string> outcome_;
    std::jthread thread_;
};

}  // namespace kivo_test
