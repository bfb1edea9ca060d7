/*
 * Starts the agent as a child process with its three standard streams piped, and runs each session
 * on three background tasks. Two readers turn standard output and error into events, and a writer
 * takes the child, its input pipe and the receiving ends of the channels. spawn validates the
 * arguments, starts the process, wires the channels and returns a handle with the sending ends.
 * The readers and the handle share one stats object, and a counter tells the writer when both
 * readers are done. The tasks are kept in a list under a mutex, and the destructor stops and joins
 * them.
 */
#include "core/transport/embedded.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "core/agent_env/proxy.h"
#include "core/platform/process_table.h"
#include "core/platform/thread_slice.h"
#include "core/transport/args.h"
#include "core/transport/stream_json.h"
#include "core/transport/writer.h"
#include "core/util/channel.h"
#include "core/util/subprocess.h"
#include "core/util/watch.h"

namespace kivo_core::transport {
namespace {

constexpr std::string_view kTarget = "kivo_core::transport";

using Kind = TransportError::Kind;

// The two readers of one agent's output: the watch turns true once both have read their
// stream to its end.
class ReadersLeft {
  public:
    explicit ReadersLeft(util::WatchSender<bool> done) : done_(std::move(done)) {}
    // fetch_sub returns the count before the subtraction: the first reader sees 2 and does
    // nothing, the second sees 1 and sends. The atomic makes sure that exactly one of them does,
    // even if both finish at once.
    void one_done() {
        if (left_.fetch_sub(1) == 1) done_.send(true);
    }

  private:
    // One for each reader task started in spawn. With a higher count than callers of one_done, the
    // watch would never turn true.
    std::atomic<int> left_{2};
    util::WatchSender<bool> done_;
};

// Only a missing program means the agent is not installed. A missing working directory also
// reports ENOENT, but naming the program then would send the operator looking in vain.
TransportError start_error(const util::SpawnError& e) {
    switch (e.stage) {
        case util::SpawnError::Stage::exec:
            if (e.code == ENOENT) return TransportError{Kind::Unavailable};
            return TransportError{Kind::Spawn, util::errno_text(e.code)};
        case util::SpawnError::Stage::cwd:
            return TransportError{Kind::Spawn,
                                  fmt::format("working directory {}: {}", e.subject,
                                              util::errno_text(e.code))};
        // Leaves the switch for the general message below, which names the subject of the failed
        // step.
        case util::SpawnError::Stage::setup:
            break;
    }
    return TransportError{Kind::Spawn, fmt::format("{}: {}", e.subject, util::errno_text(e.code))};
}

}  // namespace

EmbeddedClaude::EmbeddedClaude(std::string claude_bin)
    : EmbeddedClaude(std::move(claude_bin), Options{}) {}

EmbeddedClaude::EmbeddedClaude(std::string claude_bin, Options options)
    : claude_bin_(std::move(claude_bin)), options_(std::move(options)) {}

EmbeddedClaude::~EmbeddedClaude() {
    std::vector<util::Task<void>> tasks;
    {
        // The lock is held just for the swap, so joining tasks below can't block anyone who needs
        // the mutex.
        util::MutexLock lock(tasks_mu_);
        tasks.swap(tasks_);
    }
    // Every task is told to stop before the first one is joined, so they wind down side by side
    // instead of one after another.
    for (auto& task : tasks) task.abort();
    // Joined here, outside the lock.
}

spawn::AgentEnv EmbeddedClaude::default_environment() {
    return spawn::scrub_agent_env(proxy::spawn_agent_with_proxy_check());
}

void EmbeddedClaude::default_pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::expected<SessionHandle, TransportError> EmbeddedClaude::spawn(const store::SessionSpec& spec,
                                                                  EventSink events) {
    // Validation comes before the process is started, so a refused record leaves no child or pipe
    // to clean up.
    auto args = build_agent_args(spec);
    if (!args) return std::unexpected(args.error());

    util::SpawnOptions command{
        .program = claude_bin_,
        .args = std::move(*args),
        .env = options_.environment(),
        .cwd = spec.dir.native(),
        .in = util::Stdio::pipe,
        .out = util::Stdio::pipe,
        .err = util::Stdio::pipe,
    };
    // `command` is passed without being moved, because the retries below start from the same
    // options.
    auto child = util::Subprocess::spawn(command);
    // ETXTBSY means the program file is open for writing, as it can be while it is being replaced,
    // so waiting may help. There is one further attempt after each pause; success or any other
    // error ends the loop at once. If the file is still busy after the last attempt, start_error
    // reports it as a Spawn error.
    for (std::chrono::milliseconds pause : kBusyRetryPauses) {
        bool busy = !child && child.error().stage == util::SpawnError::Stage::exec &&
                    child.error().code == ETXTBSY;
        if (!busy) break;
        options_.pause(pause);
        child = util::Subprocess::spawn(command);
    }
    if (!child) return std::unexpected(start_error(child.error()));

    std::optional<uint32_t> pid;
    if (child->pid() > 0) pid = static_cast<uint32_t>(child->pid());
    // The pipe ends are taken out of the child here because each goes to a different task, and the
    // child itself moves into the writer.
    util::UniqueFd out = std::move(child->stdout_pipe());
    util::UniqueFd err = std::move(child->stderr_pipe());
    util::UniqueFd in = std::move(child->stdin_pipe());
    std::vector<uint64_t> pipes;
    // The inodes must be read while the descriptors are still held here, before the tasks take
    // them. An end whose inode can't be read is skipped, so the list may hold fewer than three.
    for (const util::UniqueFd* end : {&out, &err, &in}) {
        if (auto inode = platform::pipe_inode(end->get())) pipes.push_back(*inode);
    }

    // The sending ends go into the handle and the receiving ends to the writer. Input and kill
    // requests have a fixed capacity, while control lines are queued without a limit.
    auto [input_tx, input_rx] = util::channel<SessionInput>(kInputCapacity);
    auto [control_tx, control_rx] = util::unbounded_channel<std::string>();
    auto [kill_tx, kill_rx] = util::channel<KillRequest>(kKillCapacity);
    auto [exit_tx, exit_rx] = util::watch<bool>(false);
    auto stats = std::make_shared<SharedStats>(options_.clock->mono_now());

    // Built before the tasks start, since the marker has to be read from the child before the
    // writer takes it.
    SessionHandle handle{
        .pid = pid,
        .input = std::move(input_tx),
        .control = std::move(control_tx),
        .kill = std::move(kill_tx),
        .stats = stats,
        .exit = std::move(exit_rx),
        .marker = child->marker(),
    };
    // The child's pid also serves as its process group id; without a valid pid the writer gets no
    // group.
    std::optional<pid_t> pgid;
    if (pid) pgid = static_cast<pid_t>(*pid);

    // The readers keep this bare pointer rather than `this`, so the clock has to outlive them.
    const util::Clock* clock = options_.clock;
    std::vector<util::Task<void>> started;
    // The exit is reported after the agent's last lines on both streams: what it said on its
    // error output before it ended (why it could not start, say) comes before its exit.
    auto [output_done_tx, output_done_rx] = util::watch<bool>(false);
    // Shared because two separate tasks count down on it, each on its own thread.
    auto output_done = std::make_shared<ReadersLeft>(std::move(output_done_tx));
    started.push_back(util::spawn(
        kTarget, [fd = std::move(out), stats, events, clock, done = output_done,
                  key = spec.key](std::stop_token stop) mutable {
            // The first of the threads that carry a line to the event stream.
            (void)platform::request_thread_slice(platform::kShortSlice);
            // Each reader has its own copy of the event sink; the original goes to the writer,
            // which is why that task is created last.
            stream_json::read_stdout(std::move(fd), stats, std::move(events), *clock, stop,
                                     std::move(key));
            // Comes after the read call has returned, so the writer can't learn of the end while a
            // line from this stream is still being handled.
            done->one_done();
        }));
    started.push_back(util::spawn(
        kTarget, [fd = std::move(err), stats, events, clock,
                  done = std::move(output_done)](std::stop_token stop) mutable {
            stream_json::read_stderr(std::move(fd), stats, std::move(events), *clock, stop);
            done->one_done();
        }));
    // Takes sole ownership of the child, its input pipe and the exit sender, so the exit is
    // signalled from this one task.
    started.push_back(util::spawn(
        kTarget, [parts = WriterParts{.events = std::move(events),
                                      .exit = std::move(exit_tx),
                                      .input = std::move(input_rx),
                                      .control = std::move(control_rx),
                                      .kill = std::move(kill_rx),
                                      .pgid = pgid,
                                      .stdin_pipe = std::move(in),
                                      .child = std::move(*child),
                                      .stdout_done = std::move(output_done_rx),
                                      .pipes = std::move(pipes)}](std::stop_token stop) mutable {
            run_session_writer(std::move(parts), stop);
        }));

    std::vector<util::Task<void>> finished;  // joined after the lock is released
    {
        util::MutexLock lock(tasks_mu_);
        for (auto& task : tasks_) {
            if (task.finished()) finished.push_back(std::move(task));
        }
        std::erase_if(tasks_, [](const util::Task<void>& t) { return t.finished(); });
        // Kept as members so that the destructor can stop and join them; the returned handle
        // doesn't own them.
        for (auto& task : started) tasks_.push_back(std::move(task));
    }
    return handle;
}

}  // namespace kivo_core::transport
