#include "core/util/fd.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace kivo_core::util {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        // Linux closes the descriptor even when close reports EINTR: never retry.
        ::close(fd_);
    }
    fd_ = fd;
}

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

long read_some(int fd, char* buf, unsigned long len) {
    for (;;) {
        ssize_t n = ::read(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

int read_to_end(int fd, std::string& out) {
    char buf[16 * 1024];
    for (;;) {
        long n = read_some(fd, buf, sizeof buf);
        if (n < 0) return errno;
        if (n == 0) return 0;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r: returns a pointer that may or may not be `buf`.
    return ::strerror_r(err, buf, sizeof buf);
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", errno_text(err), err); }

long write_nosigpipe(int fd, const char* data, std::size_t len) {
    sigset_t pipe_set;
    sigset_t old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigset_t pending;
    sigpending(&pending);
    bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = ::write(fd, data, len);
    } while (n < 0 && errno == EINTR);
    int saved = errno;
    // The SIGPIPE this write raised is taken off the thread again; one that was pending
    // before belongs to someone else and stays.
    if (n < 0 && saved == EPIPE && !already_pending) {
        timespec zero{};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

StopWaker::StopWaker(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (fd_) callback_.emplace(stop, Wake{fd_.get()});
}

void StopWaker::Wake::operator()() const noexcept {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

}  // namespace kivo_core::util
