#pragma once

#include <cerrno>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

// Owned file descriptors and the EINTR-safe reads and writes every pipe and socket user needs.
namespace kivo_core::util {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and takes `fd`.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes all of `data`, retrying interrupted and partial writes; 0 or the errno of the failure.
int write_all(int fd, std::string_view data);
// One read(2) retried on EINTR: bytes read, 0 at end of stream, -1 with errno set.
long read_some(int fd, char* buf, unsigned long len);
// Reads until end of stream, appending to `out`; 0 or the errno of the failure.
int read_to_end(int fd, std::string& out);
// The system's text for an errno value.
std::string errno_text(int err);
// The system's text followed by the number: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// One write(2) retried on EINTR: bytes written or -1 with errno set. A write to a pipe whose
// reader is gone fails with EPIPE instead of raising SIGPIPE, whatever the process-wide
// disposition: every writer to a child's pipe goes through here.
long write_nosigpipe(int fd, const char* data, std::size_t len);

// An eventfd that becomes readable once `stop` is requested, so that a poll(2) on other
// descriptors wakes on a stop too. fd() is -1 when `stop` can never be requested.
class StopWaker {
public:
    explicit StopWaker(const std::stop_token& stop);
    int fd() const { return fd_.get(); }

private:
    struct Wake {
        int fd;
        void operator()() const noexcept;
    };
    UniqueFd fd_;
    std::optional<std::stop_callback<Wake>> callback_;
};

}  // namespace kivo_core::util
