#include "core/util/fd.h"

#include <unistd.h>

#include <cstring>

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

}  // namespace kivo_core::util
