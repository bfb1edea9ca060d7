#pragma once

// Header only: it runs the kivo-daemon executable that the including test program names in
// KIVO_DAEMON_BIN (the integration tests).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/util/subprocess.h"
#include "tests/support/port_lease.h"
#include "tests/support/process_group.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace kivo_test {

// The test's environment without anything that would steer the daemon, with HOME at `home`.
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

// The session `key` of `snapshot`; null when it has none.
inline nlohmann::json session_in(const nlohmann::json& snapshot, std::string_view key) {
    if (!snapshot.is_object() || !snapshot.contains("sessions")) return nullptr;
    for (const auto& s : snapshot["sessions"]) {
        if (s.value("key", "") == key) return s;
    }
    return nullptr;
}

// Why a test run as root that needs the daemon run by another user is skipped.
inline constexpr std::string_view kNoUnprivilegedUser =
    "run as root, and no unprivileged user can run the daemon here (no setpriv, or the build "
    "tree or the temporary directory is out of its reach)";

// A temporary home and data directory and a free loopback port for one daemon.
struct Daemon {
    TempDir home;
    std::filesystem::path data = home / "data";
    PortLease lease = lease_port();
    uint16_t port = lease.port();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    // Added to the daemon's environment (after the test's own, so it wins).
    kivo_core::util::EnvList extra_env;
    // The daemon's working directory (where agents it starts without one of their own run);
    // empty keeps the test's.
    std::string cwd;
    // A daemon still running after this long is killed: a bound on a test that hangs, far above
    // what any test needs on a busy machine.
    std::chrono::seconds run_limit{300};
    // The executable; benchmarks may point it at another build to compare two.
    std::string program = KIVO_DAEMON_BIN;
    // Set in the daemon's environment by an `env` in between, so that they reach it as from a
    // process that is no child of this test's: spawning replaces the two process markers.
    kivo_core::util::EnvList inherited_env;
    // A command put in front of the daemon that ends by exec'ing it (a umask, another user), so
    // that the daemon keeps the process id its pid file names.
    std::vector<std::string> launcher;
    // The user the daemon runs as when it is not this test's (see run_unprivileged).
    std::optional<uid_t> user;

    // Runs the daemon as an unprivileged user when this test runs as root, as a local user
    // starts it: root reads every process's /proc files and ignores file modes, so what another
    // process of the daemon's own user may read shows only without root's privileges. The home
    // is handed over to that user; false when there is no such user to run as (not root, or
    // no setpriv), or when that user cannot run the daemon from where it is or reach its home
    // (a build tree or a temporary directory under root's own home is closed to it).
    bool run_unprivileged() {
        if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) return false;
        constexpr uid_t kNobody = 65534;
        user = kNobody;
        const std::string id = std::to_string(kNobody);
        launcher = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
        hand_over(home.path());
        std::vector<std::string> probe = launcher;
        probe.insert(probe.end(), {"/bin/sh", "-c", R"("$0" --version >/dev/null && test -w "$1")",
                                   program, home.path()});
        auto reached = kivo_core::util::run(
            {.program = probe.front(),
             .args = std::vector<std::string>(probe.begin() + 1, probe.end()),
             .env = kivo_core::util::process_environment(),
             .out = kivo_core::util::Stdio::null,
             .err = kivo_core::util::Stdio::null},
            {.deadline = kivo_core::util::deadline_in(run_limit)});
        if (!reached || !reached->status.success()) {
            user.reset();
            launcher.clear();
            return false;
        }
        return true;
    }

    // Gives `path` and everything under it to the daemon's user, so that the daemon and its
    // agents can write there; nothing when the daemon runs as this test's user.
    void hand_over(const std::filesystem::path& path) const {
        if (!user) return;
        (void)::lchown(path.c_str(), *user, *user);
        std::error_code ec;
        if (!std::filesystem::is_directory(path, ec)) return;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
            (void)::lchown(entry.path().c_str(), *user, *user);
        }
    }

    // Runs the daemon to its end with `args`; output collected.
    kivo_core::util::RunOutput run(std::vector<std::string> args,
                                   std::optional<std::chrono::seconds> limit = std::nullopt) {
        auto env = daemon_env(home.path());
        for (const auto& [name, value] : extra_env) {
            std::erase_if(env, [&](const auto& pair) { return pair.first == name; });
            env.emplace_back(name, value);
        }
        std::vector<std::string> argv = launcher;
        if (!inherited_env.empty()) {
            argv.emplace_back("/usr/bin/env");
            for (const auto& [name, value] : inherited_env) argv.push_back(name + "=" + value);
        }
        argv.push_back(program);
        argv.insert(argv.end(), args.begin(), args.end());
        kivo_core::util::SpawnOptions opts{
            .program = argv.front(),
            .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
            .env = std::move(env),
            .cwd = cwd,
            .out = kivo_core::util::Stdio::pipe,
            .err = kivo_core::util::Stdio::pipe};
        auto out = kivo_core::util::run(
            opts, {.deadline = kivo_core::util::deadline_in(limit.value_or(run_limit))});
        EXPECT_TRUE(out) << out.error().text();
        return out ? *out : kivo_core::util::RunOutput{};
    }

    std::vector<std::string> args() const { return {"--addr", addr, "--data-dir", data.string()}; }

    bool healthy() const {
        auto r = raw_request(port, http_request(port, "GET", "/healthz"));
        return r && r->status == 200;
    }

    // POST `target`, with `body` as JSON when there is one.
    std::optional<RawResponse> post(std::string_view target, std::string_view body = {}) const {
        std::vector<std::pair<std::string, std::string>> fields;
        if (!body.empty()) fields.emplace_back("Content-Type", "application/json");
        return raw_request(port, http_request(port, "POST", target, body, fields));
    }

    // Writes `script` as the fake agent's script ("agent.script") in a directory of its own,
    // home/`key`, gives that to the daemon's user and spawns the session `key` there with the
    // prompt "go"; the directory, or empty when the daemon refused the spawn (the test failed).
    std::filesystem::path spawn_scripted(const std::string& key, const std::string& script,
                                         std::string_view repo, std::string_view issue) const {
        const std::filesystem::path dir = home / key;
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "agent.script") << script;
        hand_over(dir);
        const nlohmann::json op = {{"type", "spawn_session"}, {"key", key},
                                   {"repo", repo},            {"issue", issue},
                                   {"dir", dir.string()},     {"prompt", "go"}};
        auto r = post("/ops", op.dump());
        EXPECT_TRUE(r && r->status == 202) << key << ": " << (r ? r->body : "no answer");
        return r && r->status == 202 ? dir : std::filesystem::path();
    }

    // GET /snapshot as JSON; null when it could not be read.
    nlohmann::json snapshot() const {
        auto r = raw_request(port, http_request(port, "GET", "/snapshot"));
        if (!r || r->status != 200) return nullptr;
        return nlohmann::json::parse(r->body, nullptr, false);
    }

    // The session `key` of a fresh snapshot; null when it has none or cannot be read.
    nlohmann::json session(std::string_view key) const { return session_in(snapshot(), key); }
};

// Starts the daemon on a thread of its own; `stop` sends SIGTERM and returns its output.
struct Running {
    explicit Running(Daemon& d, std::optional<std::chrono::seconds> limit = std::nullopt)
        : d(d), thread([this, limit] { out = this->d.run(this->d.args(), limit); }) {
        up = eventually([&] { return this->d.healthy(); }, std::chrono::seconds(120));
    }
    ~Running() {
        if (thread.joinable()) stop();
    }
    // The daemon's process id, from its pid file; 0 when there is none.
    int pid() const {
        const std::string text = read_text_file(d.data / "daemon.pid");
        return text.empty() ? 0 : std::stoi(text);
    }
    void signal(int sig) {
        if (const int p = pid(); p > 0) ::kill(p, sig);
    }
    kivo_core::util::RunOutput stop() {
        signal(SIGTERM);
        thread.join();
        return out;
    }
    // Kills the daemon outright, as a crash or an OOM kill does, and returns its output.
    kivo_core::util::RunOutput kill() {
        signal(SIGKILL);
        thread.join();
        return out;
    }
    Daemon& d;
    kivo_core::util::RunOutput out;
    std::thread thread;
    bool up = false;
};

}  // namespace kivo_test
