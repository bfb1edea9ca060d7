#pragma once

// Header only: it starts the real executable, whose path only the integration test program
// knows (KIVO_DAEMON_BIN).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/util/subprocess.h"
#include "tests/support/process_group.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace kivo_test {

// A loopback port that was free a moment ago.
inline uint16_t free_port() {
    auto l = listen_loopback();
    ::close(l.fd);
    return l.port;
}

// This process's environment without anything that would steer the daemon (its own
// variables, the tracker's, the log filter), with HOME at `home` and colours off.
inline kivo_core::util::EnvList daemon_env(const std::filesystem::path& home) {
    kivo_core::util::EnvList env;
    for (auto& pair : kivo_core::util::process_environment()) {
        const std::string& name = pair.first;
        if (name == "HOME" || name.starts_with("KIVO_") ||
            name.find("LINEAR") != std::string::npos || name == "SPDLOG_LEVEL") {
            continue;
        }
        env.push_back(pair);
    }
    env.emplace_back("HOME", home.string());
    env.emplace_back("NO_COLOR", "1");
    return env;
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The executable on a temporary HOME with a data directory and a free loopback port.
struct Daemon {
    TempDir home;
    std::filesystem::path data = home / "data";
    uint16_t port = free_port();
    std::string addr = "127.0.0.1:" + std::to_string(port);

    // Runs the executable to its end with `args`; output collected.
    kivo_core::util::RunOutput run(std::vector<std::string> args,
                                   std::chrono::seconds limit = std::chrono::seconds(60)) {
        kivo_core::util::SpawnOptions opts{.program = KIVO_DAEMON_BIN,
                                           .args = std::move(args),
                                           .env = daemon_env(home.path()),
                                           .out = kivo_core::util::Stdio::pipe,
                                           .err = kivo_core::util::Stdio::pipe};
        auto out = kivo_core::util::run(opts, {.deadline = kivo_core::util::deadline_in(limit)});
        EXPECT_TRUE(out) << out.error().text();
        return out ? *out : kivo_core::util::RunOutput{};
    }

    std::vector<std::string> args() const { return {"--addr", addr, "--data-dir", data.string()}; }

    bool healthy() const {
        auto r = raw_request(port, http_request(port, "GET", "/healthz"));
        return r && r->status == 200;
    }
};

// Serves the daemon on a thread of its own; `stop` sends SIGTERM and returns its output.
struct Running {
    explicit Running(Daemon& d) : d(d), thread([this] { out = this->d.run(this->d.args()); }) {
        up = eventually([&] { return this->d.healthy(); }, std::chrono::seconds(30));
    }
    ~Running() {
        if (thread.joinable()) stop();
    }
    kivo_core::util::RunOutput stop() {
        const std::string pid = read_file(d.data / "daemon.pid");
        if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
        thread.join();
        return out;
    }
    Daemon& d;
    kivo_core::util::RunOutput out;
    std::thread thread;
    bool up = false;
};

}  // namespace kivo_test
