#pragma once

// Starts the bench's line relay (bench/line_relay.cpp); the program that includes this names
// its executable in KIVO_LINE_RELAY_BIN.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/util/fd.h"
#include "core/util/subprocess.h"
#include "tests/support/fake_agent.h"

namespace kivo_bench {

struct StartedRelay {
    kivo_core::util::Subprocess process;
    uint16_t port = 0;  // on 127.0.0.1
};

// The relay with `sessions` fake agents, each running the script at `script`; none when it
// could not be started or named no port.
inline std::optional<StartedRelay> start_line_relay(const std::string& script, int sessions) {
    auto env = kivo_core::util::process_environment();
    env.emplace_back("FAKE_AGENT_SCRIPT", script);
    auto relay = kivo_core::util::Subprocess::spawn({
        .program = KIVO_LINE_RELAY_BIN,
        .args = {kivo_test::fake_agent_path(), std::to_string(sessions)},
        .env = std::move(env),
        .out = kivo_core::util::Stdio::pipe,
    });
    if (!relay) return std::nullopt;
    std::string line;
    char c = 0;
    while (kivo_core::util::read_some(relay->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    const auto port = static_cast<uint16_t>(std::atoi(line.c_str()));
    if (port == 0) {
        (void)relay->kill_and_reap();
        return std::nullopt;
    }
    return StartedRelay{std::move(*relay), port};
}

}  // namespace kivo_bench
