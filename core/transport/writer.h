#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform/process_table.h"
#include "core/transport/session.h"
#include "core/transport/stream_event.h"
#include "core/util/channel.h"
#include "core/util/clock.h"
#include "core/util/fd.h"
#include "core/util/subprocess.h"
#include "core/util/watch.h"

// The session writer: the one task per agent process that owns the child and its standard
// input. It writes user turns and control lines, closes the input on stop, kills the process
// tree on kill or end (and ends an agent that leaves its control lines unread past the bound),
// and once the agent has exited, however it ended, reaps its whole process group and what
// carries the agent's child marker and still holds one of its streams: after a stop or an end,
// whatever carries that marker. Then it reports Exit and sets the exit watch.
namespace kivo_core::transport {

// The content of a user message: image blocks in order, then the text block when the text is
// not empty.
nlohmann::json user_message_content(std::string_view text, const std::vector<SessionImage>& images);

// The compact user-turn line (without line end) carrying user_message_content.
std::string user_turn_line(const SessionInput& input);

// The interrupt control request with request id `request_id` (without line end).
std::string interrupt_request_line(std::string_view request_id);

// What the writer of one process is given.
// The child comes last so that it is destroyed first: an aborted writer kills the agent's
// group before its exit watch reports "sender gone".
struct WriterParts {
    EventSink events;
    util::WatchSender<bool> exit;
    util::Receiver<SessionInput> input;
    util::Receiver<std::string> control;
    util::Receiver<KillRequest> kill;
    std::optional<pid_t> pgid;  // the child's pid: it leads its own group
    util::UniqueFd stdin_pipe;
    util::Subprocess child;
    // True once the agent's standard output and error have been read to their ends: the exit
    // is reported after its last lines, so that none of them arrives after the exit.
    std::optional<util::WatchReceiver<bool>> stdout_done = std::nullopt;
    // The agent's standard streams (platform::pipe_inode of each pipe): whatever still holds
    // one of them when the agent has ended goes with it.
    std::vector<uint64_t> pipes = {};
};

// Kills what an agent left running that carries its child `marker` (empty: nothing), sparing
// this daemon and any other daemon started under the agent: everything, or with `holding` only
// what holds one of those pipes open (proctree::MarkerMatch::holding). Blocking; the number of
// signals sent, each process signalled added to `signalled` when given.
size_t kill_left_behind(std::string_view marker,
                        std::optional<std::vector<uint64_t>> holding = std::nullopt,
                        std::vector<platform::PidStamp>* signalled = nullptr);

// How long the writer waits, after the agent's exit, for the processes it killed to be gone.
struct ReapWait {
    // One process as the table shows it now; nothing when it does not exist.
    std::function<std::optional<platform::ProcessInfo>(uint32_t pid)> read;
    const util::Clock* clock = &util::system_clock();
    // Sleeps between two looks; false when the wait should end at once (stop requested).
    std::function<bool(std::chrono::milliseconds)> pause;
    // The looks start a millisecond apart and back off to this: a killed process is nearly
    // always gone within a millisecond or two, and the session's end waits for the look.
    std::chrono::milliseconds poll_every{10};
    std::chrono::milliseconds limit{5000};
};

// The live processes of group `pgid` in `snapshot` (zombie and dead ones left out).
std::vector<platform::PidStamp> group_members(const platform::ProcessSnapshot& snapshot,
                                              uint32_t pgid);

// Waits until none of `processes` is alive any more (gone, dead, zombie, or its pid held by a
// later process) or `wait.limit` has passed; returns the ones still alive then.
std::vector<platform::PidStamp> wait_until_gone(const std::vector<platform::PidStamp>& processes,
                                                const ReapWait& wait);

// The writer task body: serves the channels until the agent has exited and its group has been
// reaped, then sends Exit and sets the exit watch. On stop it returns at once; the child is then
// killed with its group when `parts` is destroyed.
void run_session_writer(WriterParts parts, std::stop_token stop);

}  // namespace kivo_core::transport
