#pragma once

// Header only: the path of the daemon binary is known only to the integration test program.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/util/subprocess.h"
#include "tests/support/process_group.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace kivo_test {

inline uint16_t free_port() {
    auto l = listen_loopback();
    ::close(l.fd);
    return l.port;
}

inline std::string read_whole_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The daemon's environment: this process's without HOME, KIVO_*, tracker keys and the log
// filter, with HOME set to `home`, NO_COLOR, and `extra` last.
inline kivo_core::util::EnvList daemon_env(const std::filesystem::path& home,
                                           const kivo_core::util::EnvList& extra = {}) {
    kivo_core::util::EnvList env;
    for (auto& pair : kivo_core::util::process_environment()) {
        const std::string& name = pair.first;
        if (name == "HOME" || name.starts_with("KIVO_") || name.find("LINEAR") != std::string::npos ||
            name == "SPDLOG_LEVEL") {
            continue;
        }
        env.push_back(pair);
    }
    env.emplace_back("HOME", home.string());
    env.emplace_back("NO_COLOR", "1");
    for (const auto& pair : extra) env.push_back(pair);
    return env;
}

// The real kivo-daemon executable on a temporary data directory and a free loopback port.
struct Daemon {
    TempDir home;
    std::filesystem::path data = home / "data";
    uint16_t port = free_port();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    kivo_core::util::EnvList extra_env;

    // Runs the daemon to its end with `args`; output collected.
    kivo_core::util::RunOutput run(std::vector<std::string> args,
                                   std::chrono::seconds limit = std::chrono::seconds(60)) {
        kivo_core::util::SpawnOptions opts{.program = KIVO_DAEMON_BIN,
                                           .args = std::move(args),
                                           .env = daemon_env(home.path(), extra_env),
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

    std::optional<RawResponse> post(std::string_view target, std::string_view body = {}) const {
        std::vector<std::pair<std::string, std::string>> fields;
        if (!body.empty()) fields.emplace_back("Content-Type", "application/json");
        return raw_request(port, http_request(port, "POST", target, body, fields));
    }

    // GET /snapshot as JSON; null when it could not be read.
    nlohmann::json snapshot() const {
        auto r = raw_request(port, http_request(port, "GET", "/snapshot"));
        if (!r || r->status != 200) return nullptr;
        return nlohmann::json::parse(r->body, nullptr, false);
    }
};

// Starts the daemon on a thread of its own; `stop` sends SIGTERM and returns its output.
struct Running {
    explicit Running(Daemon& d, std::chrono::seconds limit = std::chrono::seconds(60))
        : d(d), thread([this, limit] { out = this->d.run(this->d.args(), limit); }) {
        up = eventually([&] { return this->d.healthy(); }, std::chrono::seconds(30));
    }
    ~Running() {
        if (thread.joinable()) stop();
    }
    void signal(int sig) {
        const std::string pid = read_whole_file(d.data / "daemon.pid");
        if (!pid.empty()) ::kill(std::stoi(pid), sig);
    }
    kivo_core::util::RunOutput stop() {
        signal(SIGTERM);
        thread.join();
        return out;
    }
    Daemon& d;
    kivo_core::util::RunOutput out;
    std::thread thread;
    bool up = false;
};

}  // namespace kivo_test
