/*
 * Starts a child as leader of its own process group and kills that group when the owner is
 * destroyed. A pid_ of 0, left by a failed start or a move, means nothing to clean up, and reaped_
 * prevents a second waitpid for a collected leader.
 */
#include "tests/support/process_group.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace kivo_test {

ProcessGroup::ProcessGroup(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own pid the group id, so killpg(pid_) also reaches descendants
    // that stay in the group.
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawn(&pid_, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(rc);
        pid_ = 0;
    }
}

ProcessGroup ProcessGroup::shell(const std::string& script) {
    return ProcessGroup({"/bin/sh", "-c", script});
}

ProcessGroup::ProcessGroup(ProcessGroup&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_) {
    other.pid_ = 0;
}

ProcessGroup::~ProcessGroup() {
    if (pid_ <= 0) return;
    ::killpg(pid_, SIGKILL);
    if (!reaped_) {
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

int ProcessGroup::wait() {
    int status = 0;
    if (pid_ <= 0 || reaped_) return status;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return status;
    }
    reaped_ = true;
    return status;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Tested before the deadline, so even a zero limit checks the condition once.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
}

}  // namespace kivo_test
