#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/fd.h"
#include "core/util/wait.h"

// The one way this system starts child processes (agents, git, sh, the login shell, the
// notification command). A child gets exactly the environment, working directory and
// standard streams it is given, plus the two marker variables below, runs as the leader of
// its own process group with default signal dispositions and an empty signal mask, and
// inherits no other descriptor. Its exit is observed through a pidfd, so no SIGCHLD handler is
// ever installed.
//
// The markers are inherited by every descendant, also one that leaves the process group
// (setsid) or is orphaned, so a process table read can find all that a child left behind,
// even after this process was killed: the instance marker names this process's start, the
// child marker one child.
namespace kivo_core::util {

inline constexpr std::string_view kInstanceMarkerVar = "KIVO_DAEMON_INSTANCE";
inline constexpr std::string_view kChildMarkerVar = "KIVO_DAEMON_CHILD";

// Sets the instance marker of every child started from now on; until then it is a random id
// drawn once per process. The daemon sets the id it records for its start.
void set_child_instance(std::string id);
// The instance marker children are given now.
std::string child_instance();

// One environment variable as raw bytes (no encoding assumed).
using EnvPair = std::pair<std::string, std::string>;
using EnvList = std::vector<EnvPair>;

// The daemon's own environment as raw pairs, in the order the process lists it.
EnvList process_environment();

enum class Stdio { null, pipe };

struct SpawnOptions {
    // A path, or a bare name searched in the PATH of `env` (execvp rules).
    std::string program{};
    // Arguments after argv[0]; argv[0] is `program`.
    std::vector<std::string> args{};
    // Exactly the child's environment: nothing of the daemon's is passed implicitly.
    EnvList env{};
    // Working directory; empty keeps the daemon's.
    std::string cwd{};
    Stdio in = Stdio::null;
    Stdio out = Stdio::null;
    Stdio err = Stdio::null;
};

// Why a child could not be started.
struct SpawnError {
    enum class Stage {
        setup,  // pipes, descriptors or spawn attributes
        cwd,    // the working directory cannot be entered
        exec,   // the program cannot be executed (missing, not executable, busy, ...)
    };
    Stage stage;
    int code;             // errno value
    std::string subject;  // the program or directory concerned
    // "subprocess: working directory {}: {}", "subprocess: exec {}: {}" or "subprocess: {}: {}".
    std::string text() const;
};

struct ExitStatus {
    int code = 0;    // exit code of a normal exit
    int signal = 0;  // terminating signal; 0 for a normal exit
    bool success() const { return signal == 0 && code == 0; }
    // The exit code of a normal exit; none when a signal ended the child.
    std::optional<int> exit_code() const {
        return signal == 0 ? std::optional<int>(code) : std::nullopt;
    }
    // "exit status: 3", or "signal: 9 (SIGKILL)" for a child that a signal ended.
    std::string text() const;
    bool operator==(const ExitStatus&) const = default;
};

// A started child. Dropping one that was not reaped kills its process group and reaps it.
// All members may be called from several threads at once.
class Subprocess {
public:
    // Starts a child; stage-specific errors are reported at once.
    static std::expected<Subprocess, SpawnError> spawn(const SpawnOptions& options);

    Subprocess(Subprocess&&) noexcept;
    Subprocess& operator=(Subprocess&&) noexcept;
    ~Subprocess();

    pid_t pid() const;
    // The child marker this child and its descendants carry: "<instance>/<serial>".
    const std::string& marker() const;
    // The parent's ends of the pipes asked for (invalid for streams that were not); callers
    // may move them out.
    UniqueFd& stdin_pipe();
    UniqueFd& stdout_pipe();
    UniqueFd& stderr_pipe();
    // Readable once the child has exited, for callers that poll it together with other fds.
    int pidfd() const;

    // The exit status if the child has exited, without waiting; it stays unreaped.
    std::optional<ExitStatus> poll_exit();
    // Waits until the child has exited, the deadline passed or `stop` was requested; the
    // child stays unreaped (its process group can still be signalled safely).
    std::optional<ExitStatus> wait_exit(Deadline deadline = {}, std::stop_token stop = {});
    // Waits for the exit (no deadline) and reaps the child.
    ExitStatus wait();
    // wait_exit, then reap when the child has exited.
    std::optional<ExitStatus> wait(Deadline deadline, std::stop_token stop = {});
    // Releases the exited child's process id; false when it has not exited yet.
    bool reap();
    // Sends `sig` to the child's process group; false once reaped or when kill fails.
    bool kill_group(int sig = SIGKILL);
    // SIGKILL to the group, then waits for the exit and reaps. Returns the final status.
    ExitStatus kill_and_reap();

private:
    struct State;
    explicit Subprocess(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

// Writes all of `data` to `fd` (a child's input pipe; switched to non-blocking here) before
// `deadline`: 0 once everything is written, ETIMEDOUT at the deadline, ECANCELED on `stop`,
// else the errno of the failure (EPIPE when the child has closed its input). Never raises
// SIGPIPE, whatever the process-wide disposition.
int write_to_child(int fd, std::string_view data, Deadline deadline = {},
                   std::stop_token stop = {});

// What `run` collected.
struct RunOutput {
    enum class End { exited, deadline, stopped };
    End end = End::exited;
    ExitStatus status{};  // the real status; after a deadline or stop, the kill's status
    std::string out{};    // standard output, when piped (its end only, with keep_tail)
    std::string err{};    // standard error, when piped (its end only, with keep_tail)
    std::size_t out_bytes = 0;  // bytes the child wrote to standard output in all
    std::size_t err_bytes = 0;  // bytes the child wrote to standard error in all
    std::string marker{};       // the child marker it and its descendants carried
};

struct RunInput {
    std::string input{};  // written to standard input when it is piped, then closed
    Deadline deadline{};
    std::stop_token stop{};
    // Keep only the last this many bytes of each output stream, so that a child printing
    // without end cannot exhaust the daemon; none keeps everything.
    std::optional<std::size_t> keep_tail{};
    // Once the child itself has exited, read its pipes for at most this long: a process it
    // left running in the background may hold them open forever. Then its process group is
    // killed and the output read so far counts, with the child's own exit status; the
    // deadline no longer applies once the child has exited. None waits for the pipes to close.
    std::optional<std::chrono::milliseconds> exit_grace{};
};

// Starts a child, feeds its input, collects the piped output until the child has exited and
// the pipes are closed (or `exit_grace` after its exit). At the deadline or on stop the
// process group is killed and reaped.
std::expected<RunOutput, SpawnError> run(const SpawnOptions& options, RunInput input = {});

// Every child of this process that is not reaped yet, with its process group, is sent SIGKILL;
// then waits until their owners have reaped them all or `deadline` passed. The number of
// children still unreaped at the end. Meant for the last step of a shutdown.
size_t kill_all_children(Deadline deadline);

}  // namespace kivo_core::util
