/*
 * Follows a growing record file and holds a pidfd for each process named there until it ends,
 * which gives the time of an end without being the parent. A background thread alternates between
 * reading new "pid" records and polling the pidfds. An end moves a process from fds_ to deaths_,
 * and both are read and changed under mu_ while that thread runs.
 */
#include "tests/model/process_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

namespace kivo_model {

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The thread starts inside this initializer and uses the other members at once, so thread_ has to
// stay the last one declared.
ProcessWatch::ProcessWatch(std::string record_file)
    : record_file_(std::move(record_file)), thread_([this](std::stop_token stop) { run(stop); }) {}

// The thread is joined before the descriptors are closed, since it may still be polling them.
ProcessWatch::~ProcessWatch() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    for (const auto& [pid, w] : fds_) ::close(w.fd);
}

std::vector<ProcessDeath> ProcessWatch::deaths() const {
    std::lock_guard lock(mu_);
    return deaths_;
}

// A process that has ended but has not been polled since still counts as alive; call catch_up
// first for a current answer.
std::vector<int> ProcessWatch::alive() const {
    std::lock_guard lock(mu_);
    std::vector<int> out;
    for (const auto& [pid, w] : fds_) out.push_back(pid);
    return out;
}

void ProcessWatch::catch_up() {
    scan();
    poll_once(0);
}

void ProcessWatch::scan() {
    std::ifstream in(record_file_);
    if (!in) return;
    std::lock_guard lock(mu_);
    in.seekg(static_cast<std::streamoff>(read_offset_));
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) break;  // a line still being written: read it whole next time
        // Only whole lines move the offset, the 1 being the newline: a 40-byte line at offset 100
        // makes the next read start at 141.
        read_offset_ += line.size() + 1;
        const auto r = nlohmann::json::parse(line, nullptr, false);
        if (!r.is_object() || r.value("kind", "") != "pid") continue;
        const int pid = r["pid"].get<int>();
        const int64_t named = r.value("t", int64_t{0});
        if (auto it = fds_.find(pid); it != fds_.end()) {
            // The pid named again: the process it was has ended, though not yet polled.
            pollfd old{.fd = it->second.fd, .events = POLLIN, .revents = 0};
            // Nothing to read on the old pidfd means the same process is still running, so the
            // repeated record changes nothing.
            if (::poll(&old, 1, 0) <= 0) continue;
            ::close(it->second.fd);
            deaths_.push_back(
                {.pid = pid, .named_ns = it->second.named_ns, .death_ns = steady_ns()});
            fds_.erase(it);
        }
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        // No pidfd to wait on: the process is noted as ended now, with the time of its record.
        if (fd < 0) {
            deaths_.push_back({.pid = pid, .named_ns = named, .death_ns = steady_ns()});
        } else {
            fds_[pid] = {.fd = fd, .named_ns = named};
        }
    }
}

void ProcessWatch::poll_once(int timeout_ms) {
    std::vector<pollfd> polled;
    std::vector<int> pids;
    {
        // The set is copied so that the lock is free during the wait, and deaths() and alive()
        // need not wait for the poll.
        std::lock_guard lock(mu_);
        for (const auto& [pid, w] : fds_) {
            polled.push_back({.fd = w.fd, .events = POLLIN, .revents = 0});
            pids.push_back(pid);
        }
    }
    if (polled.empty()) {
        if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return;
    }
    if (::poll(polled.data(), polled.size(), timeout_ms) <= 0) return;
    const int64_t now = steady_ns();
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        ::close(polled[i].fd);
        deaths_.push_back({.pid = pids[i], .named_ns = fds_[pids[i]].named_ns, .death_ns = now});
        fds_.erase(pids[i]);
    }
}

void ProcessWatch::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        scan();
        // A process named during the poll is not in the polled set, so the short timeout bounds
        // how long it waits for the next scan.
        poll_once(10);
    }
}

}  // namespace kivo_model
