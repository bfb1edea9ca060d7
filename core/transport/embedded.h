#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/agent_env/spawn.h"
#include "core/transport/session.h"
#include "core/util/clock.h"
#include "core/util/mutex.h"
#include "core/util/task.h"

// The agent backend that runs `claude` as a child process in stream-json mode: it builds the
// argument list and environment from a launch record, starts the child as the leader of its
// own process group, and starts the three tasks that own its pipes.
namespace kivo_core::transport {

class EmbeddedClaude final : public AgentBackend {
public:
    struct Options {
        // The child's whole environment; by default the proxy-checked agent environment
        // without credentials and other sessions' markers.
        std::function<spawn::AgentEnv()> environment = default_environment;
        // Blocks between start attempts on a busy program file.
        std::function<void(std::chrono::milliseconds)> pause = default_pause;
        const util::Clock* clock = &util::system_clock();
    };

    explicit EmbeddedClaude(std::string claude_bin);
    EmbeddedClaude(std::string claude_bin, Options options);
    // Stops the tasks of every process still running: their children are killed.
    ~EmbeddedClaude() override;

    // Validates `spec`, starts the agent in spec.dir and its three pipe tasks.
    std::expected<SessionHandle, TransportError> spawn(const store::SessionSpec& spec,
                                                       EventSink events) override;

    const std::string& claude_bin() const { return claude_bin_; }

    static spawn::AgentEnv default_environment();
    static void default_pause(std::chrono::milliseconds d);

private:
    std::string claude_bin_;
    Options options_;
    util::Mutex tasks_mu_{"agent tasks lock"};
    std::vector<util::Task<void>> tasks_ GUARDED_BY(tasks_mu_);
};

// Pauses before the second to sixth start attempt of a program file that is busy being
// written (ETXTBSY): 5, 10, 20, 40 and 80 ms.
inline constexpr std::chrono::milliseconds kBusyRetryPauses[] = {
    std::chrono::milliseconds(5), std::chrono::milliseconds(10), std::chrono::milliseconds(20),
    std::chrono::milliseconds(40), std::chrono::milliseconds(80)};

}  // namespace kivo_core::transport
