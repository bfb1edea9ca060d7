#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/util/fd.h"

namespace kivo_test {

// A loopback TCP server that plays an HTTP proxy for health probes.
class FakeProxy {
public:
    enum class Mode {
        answer,  // reads the request, answers "HTTP/1.1 407 Proxy Authentication Required"
        silent,  // reads the request and never answers (holds the connection)
        hang_up  // closes each connection at once
    };
    explicit FakeProxy(Mode mode);
    ~FakeProxy();
    FakeProxy(const FakeProxy&) = delete;
    FakeProxy& operator=(const FakeProxy&) = delete;

    uint16_t port() const { return port_; }
    // "http://" + credentials + "127.0.0.1:<port>".
    std::string url(const std::string& credentials = "") const;
    int connections() const { return connections_.load(); }
    // The bytes each connection sent up to its blank line (or until it closed).
    std::vector<std::string> requests() const;

private:
    void serve();

    Mode mode_;
    kivo_core::util::UniqueFd listener_;
    kivo_core::util::UniqueFd wake_;
    uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::vector<kivo_core::util::UniqueFd> held_;
    std::thread thread_;
};

// A loopback port with nothing listening on it (connections are refused).
uint16_t refused_port();

}  // namespace kivo_test
