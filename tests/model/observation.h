#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/model/sequence.h"

// What one run of a sequence left to judge: the operations with what the API answered, every
// agent process with what it was started with, read and answered, the rows the daemon stored,
// and when each daemon ran. Times are the steady clock's nanoseconds, which the test and the
// agents share.
namespace kivo_model {

struct OpResult {
    Op op;
    int status = 0;  // 0: not sent (nothing to send it to)
    std::string body;
    int64_t sent_ns = 0;
    int64_t answered_ns = 0;
    nlohmann::json detail;  // what the runner chose (a dequeue's id, a gate's request id)
};

struct StdinLine {
    int64_t t = 0;
    std::string raw;
    std::optional<std::string> user_text;  // for a "user" line
};

struct AgentResult {
    int64_t t = 0;
    std::string marker;  // empty: a turn without one
    std::string text;
};

struct AgentProcess {
    int pid = 0;
    std::string key;  // the name of its working directory
    std::vector<std::string> argv;
    std::optional<std::string> resume;
    std::optional<std::string> model, effort, permission_mode;
    std::optional<std::string> conv;  // the conversation it holds (none when it was refused)
    bool refused = false;
    bool forgot = false;
    std::optional<nlohmann::json> own_exit;  // set when it ended by itself
    int64_t start_ns = 0;
    std::optional<int64_t> death_ns;  // none: alive when last looked at
    std::vector<StdinLine> stdin_lines;
    std::vector<AgentResult> results;
    std::vector<nlohmann::json> controls;  // answers to its requests
    std::vector<nlohmann::json> behaviours;
};

struct StoredRow {
    int64_t seq = 0;
    std::string key;
    nlohmann::json event;
};

// One daemon: from its start (healthy) to the stop or kill of it.
struct DaemonLife {
    int64_t up_ns = 0;
    int64_t stop_ns = 0;  // the signal sent
    bool killed = false;  // kill -9 rather than SIGTERM
    bool started = true;  // false: it never answered /healthz
};

struct Observation {
    std::vector<OpResult> ops;
    std::vector<AgentProcess> processes;  // in the order they started
    std::vector<StoredRow> rows;          // stream_events in seq order
    std::vector<DaemonLife> daemons;
    nlohmann::json final_snapshot;  // taken at rest, before the last stop
    int64_t final_snapshot_ns = 0;
    bool at_rest = false;  // the last wait for rest succeeded
    std::vector<int> alive_after_stop;  // agent pids still alive after the last daemon stopped
    std::vector<std::string> held_after_stop;  // "key: text" of each turn still held in the store
    std::string logs;                   // the daemons' output
};

// The processes recorded in a converse_agent record file, in the order they started (their
// ends are not in it).
std::vector<AgentProcess> read_agent_processes(const std::string& record_file);

}  // namespace kivo_model

namespace kivo_model {
// A readable account of `obs` (operations, processes with their argv, turns and answers, stored
// rows), for a person looking into a failure.
std::string dump(const Observation& obs);
}  // namespace kivo_model
