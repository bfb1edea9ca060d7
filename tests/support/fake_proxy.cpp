/*
 * Accepts loopback connections on one thread and treats each according to the mode fixed at
 * construction. The thread polls the listener together with an eventfd, which the destructor
 * writes to end the loop. A separate helper supplies a port that refuses connections.
 */
#include "tests/support/fake_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

namespace kivo_test {
namespace {

using kivo_core::util::UniqueFd;

// Binds to port 0, so the kernel chooses, and reports the choice through `port`. Without
// `listen_too` the socket merely reserves the port.
UniqueFd listen_loopback(uint16_t& port, bool listen_too) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listen_too && ::listen(fd.get(), 16) != 0)) {
        throw std::runtime_error("fake proxy: cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

FakeProxy::FakeProxy(Mode mode) : mode_(mode) {
    listener_ = listen_loopback(port_, true);
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    // Started last, since serve uses the listener and the eventfd from its first step.
    thread_ = std::thread([this] { serve(); });
}

FakeProxy::~FakeProxy() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
}

std::string FakeProxy::url(const std::string& credentials) const {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> FakeProxy::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void FakeProxy::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // The wake-up is checked before the listener, so shutdown wins when both are ready.
        if (fds[1].revents != 0) return;
        UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) continue;
        ++connections_;
        // Leaving the iteration destroys conn, which closes the connection; its bytes are not read
        // or recorded.
        if (mode_ == Mode::hang_up) continue;
        std::string request;
        char buf[512];
        while (request.find("\r\n\r\n") == std::string::npos) {
            long n = kivo_core::util::read_some(conn.get(), buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        // Taken after the reading is done, so requests() does not wait for a slow client.
        std::lock_guard lock(mu_);
        requests_.push_back(request);
        if (mode_ == Mode::answer) {
            std::string_view answer = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
            ::send(conn.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        } else {
            // Keeping the descriptor is what leaves the client waiting; dropped here, it would
            // close and look like a hang-up.
            held_.push_back(std::move(conn));
        }
    }
}

uint16_t refused_port() {
    uint16_t port = 0;
    // Bound but never listening: the kernel refuses connections to it while it stays bound.
    static UniqueFd keep = listen_loopback(port, false);
    // The static is bound on the first call alone, so `port` stays 0 on later ones. Asking the
    // socket gives the same port each time.
    socklen_t len = sizeof(sockaddr_in);
    sockaddr_in addr{};
    ::getsockname(keep.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

}  // namespace kivo_test
