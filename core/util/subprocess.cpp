#include "core/util/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "core/util/mutex.h"
#include "core/util/uuid.h"

extern char** environ;

namespace kivo_core::util {

EnvList process_environment() {
    EnvList env;
    for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
        std::string_view entry(*p);
        // A leading "=" belongs to the name, as in every other reader of environ.
        size_t eq = entry.size() > 1 ? entry.find('=', 1) : std::string_view::npos;
        if (eq == std::string_view::npos) continue;
        env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

std::string SpawnError::text() const {
    switch (stage) {
        case Stage::cwd:
            return fmt::format("subprocess: working directory {}: {}", subject, errno_text(code));
        case Stage::exec:
            return fmt::format("subprocess: exec {}: {}", subject, errno_text(code));
        case Stage::setup:
            break;
    }
    return fmt::format("subprocess: {}: {}", subject, errno_text(code));
}

std::string ExitStatus::text() const {
    if (signal == 0) return fmt::format("exit status: {}", code);
    const char* name = ::sigabbrev_np(signal);
    if (name == nullptr) return fmt::format("signal: {}", signal);
    return fmt::format("signal: {} (SIG{})", signal, name);
}

namespace {

using std::chrono::steady_clock;

// Milliseconds for poll(2) until `deadline`, rounded up so a wait never ends early; -1 for none.
int poll_timeout(Deadline deadline) {
    if (!deadline) return -1;
    auto left = *deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool expired(Deadline deadline) { return deadline && steady_clock::now() >= *deadline; }

ExitStatus status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return ExitStatus{.code = info.si_status, .signal = 0};
    return ExitStatus{.code = 0, .signal = info.si_status};
}

// Pipe ends below 3 would be overwritten by the dup2 of another stream in the child.
int move_above_stdio(int fd) {
    if (fd >= 3) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

int make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    p.read.reset(move_above_stdio(fds[0]));
    p.write.reset(move_above_stdio(fds[1]));
    if (!p.read || !p.write) return errno;
    return 0;
}

bool is_executable_regular(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// execvp's search, but in the PATH the child will have rather than the daemon's.
std::optional<std::string> search_path(const std::string& name, const EnvList& env) {
    std::string path = "/bin:/usr/bin";
    for (const auto& [k, v] : env) {
        if (k == "PATH") {
            path = v;
            break;
        }
    }
    size_t start = 0;
    for (;;) {
        size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
        std::string candidate = dir.empty() ? name : dir + "/" + name;
        if (is_executable_regular(candidate)) return candidate;
        if (colon == std::string::npos) return std::nullopt;
        start = colon + 1;
    }
}

// Every signal, glibc's two internal ones (SIGCANCEL, SIGSETXID) included. sigfillset leaves
// those out, and posix_spawn then sets them to SIG_IGN in the child, where exec keeps them
// ignored: the child would not start with default dispositions.
sigset_t every_signal() {
    sigset_t set;
    sigfillset(&set);
    constexpr int bits = 8 * sizeof(set.__val[0]);
    for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) {
        set.__val[(sig - 1) / bits] |= 1UL << ((sig - 1) % bits);
    }
    return set;
}

// The marker of this process's start, and the serial of its last child.
struct Markers {
    Mutex mu{"child marker lock"};
    std::string instance GUARDED_BY(mu) = uuid_v4_simple();
    uint64_t serial GUARDED_BY(mu) = 0;
};

// Both live as long as the process: a thread a timed-out shutdown left running may still start
// or reap a child while the process exits, and must not find them destroyed.
Markers& markers() {
    static Markers* const m = new Markers;
    return *m;
}

// The children not reaped yet. A pid leaves before it is reaped, under the lock, so a kill
// made under the lock never reaches a recycled pid.
struct Registry {
    Mutex mu{"child registry lock"};
    std::condition_variable_any drained;
    std::set<pid_t> pids GUARDED_BY(mu);
};

Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}

// Owns posix_spawn's attribute and file-action objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false;
    bool attr_ok = false;
    ~SpawnSetup() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

void set_child_instance(std::string id) {
    Markers& m = markers();
    MutexLock lock(m.mu);
    m.instance = std::move(id);
}

std::string child_instance() {
    Markers& m = markers();
    MutexLock lock(m.mu);
    return m.instance;
}

struct Subprocess::State {
    pid_t pid = -1;
    std::string marker;
    UniqueFd pidfd;
    UniqueFd in;
    UniqueFd out;
    UniqueFd err;
    Mutex mu{"subprocess lock"};
    std::optional<ExitStatus> exited GUARDED_BY(mu);
    bool reaped GUARDED_BY(mu) = false;
};

std::expected<Subprocess, SpawnError> Subprocess::spawn(const SpawnOptions& o) {
    using Stage = SpawnError::Stage;
    auto fail = [](Stage stage, int code, std::string subject) {
        return std::unexpected(SpawnError{stage, code, std::move(subject)});
    };

    // argv and envp are built before anything is opened, so nothing leaks on a bad entry.
    for (const auto& [k, v] : o.env) {
        if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos ||
            v.find('\0') != std::string::npos) {
            return fail(Stage::setup, EINVAL, "environment");
        }
    }
    std::string path = o.program;
    if (path.empty()) return fail(Stage::exec, ENOENT, o.program);
    if (path.find('/') == std::string::npos) {
        auto found = search_path(o.program, o.env);
        if (!found) return fail(Stage::exec, ENOENT, o.program);
        path = *found;
    }
    std::string marker;
    std::vector<std::string> env_strings;
    env_strings.reserve(o.env.size() + 2);
    {
        Markers& m = markers();
        MutexLock lock(m.mu);
        marker = fmt::format("{}/{}", m.instance, ++m.serial);
        env_strings.push_back(fmt::format("{}={}", kInstanceMarkerVar, m.instance));
    }
    env_strings.push_back(fmt::format("{}={}", kChildMarkerVar, marker));
    // The markers are this process's to give: a value inherited from elsewhere is replaced.
    for (const auto& [k, v] : o.env) {
        if (k == kInstanceMarkerVar || k == kChildMarkerVar) continue;
        env_strings.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings;
    arg_strings.push_back(o.program);
    arg_strings.insert(arg_strings.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // The directory is opened here rather than entered in the child: a failure then names the
    // directory instead of looking like a missing program, and the child's fchdir on an open
    // descriptor cannot fail for a path reason.
    UniqueFd dir;
    if (!o.cwd.empty()) {
        dir.reset(::open(o.cwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return fail(Stage::cwd, errno, o.cwd);
        if (::faccessat(dir.get(), ".", X_OK, 0) != 0) return fail(Stage::cwd, errno, o.cwd);
    }

    Pipe pipes[3];
    const Stdio modes[3] = {o.in, o.out, o.err};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] != Stdio::pipe) continue;
        if (int e = make_pipe(pipes[i]); e != 0) return fail(Stage::setup, e, "pipe");
    }

    SpawnSetup setup;
    if (int e = posix_spawn_file_actions_init(&setup.actions); e != 0) {
        return fail(Stage::setup, e, "posix_spawn_file_actions_init");
    }
    setup.actions_ok = true;
    if (int e = posix_spawnattr_init(&setup.attr); e != 0) {
        return fail(Stage::setup, e, "posix_spawnattr_init");
    }
    setup.attr_ok = true;

    for (int i = 0; i < 3; ++i) {
        int e;
        if (modes[i] == Stdio::pipe) {
            int child_end = i == 0 ? pipes[i].read.get() : pipes[i].write.get();
            e = posix_spawn_file_actions_adddup2(&setup.actions, child_end, i);
        } else {
            e = posix_spawn_file_actions_addopen(&setup.actions, i, "/dev/null",
                                                 i == 0 ? O_RDONLY : O_WRONLY, 0);
        }
        if (e != 0) return fail(Stage::setup, e, "posix_spawn_file_actions");
    }
    if (dir) {
        if (int e = posix_spawn_file_actions_addfchdir_np(&setup.actions, dir.get()); e != 0) {
            return fail(Stage::setup, e, "posix_spawn_file_actions_addfchdir_np");
        }
    }
    // Descriptors opened by other threads without O_CLOEXEC must not reach the child either.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); e != 0) {
        return fail(Stage::setup, e, "posix_spawn_file_actions_addclosefrom_np");
    }

    sigset_t all = every_signal();
    sigset_t none;
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (int e = posix_spawnattr_setflags(&setup.attr, flags); e != 0) {
        return fail(Stage::setup, e, "posix_spawnattr_setflags");
    }
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);

    pid_t pid = -1;
    if (int e = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(),
                            envp.data());
        e != 0) {
        return fail(Stage::exec, e, path);
    }

    auto state = std::make_unique<State>();
    state->pid = pid;
    state->marker = std::move(marker);
    state->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!state->pidfd) {
        int e = errno;
        ::kill(-pid, SIGKILL);
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
        }
        return fail(Stage::setup, e, "pidfd_open");
    }
    state->in = std::move(pipes[0].write);
    state->out = std::move(pipes[1].read);
    state->err = std::move(pipes[2].read);
    {
        Registry& r = registry();
        MutexLock lock(r.mu);
        r.pids.insert(pid);
    }
    return Subprocess(std::move(state));
}

Subprocess::Subprocess(std::unique_ptr<State> state) : s_(std::move(state)) {}
Subprocess::Subprocess(Subprocess&&) noexcept = default;

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
    if (this != &other) {
        if (s_) kill_and_reap();
        s_ = std::move(other.s_);
    }
    return *this;
}

Subprocess::~Subprocess() {
    if (s_) kill_and_reap();
}

pid_t Subprocess::pid() const { return s_->pid; }
const std::string& Subprocess::marker() const { return s_->marker; }
UniqueFd& Subprocess::stdin_pipe() { return s_->in; }
UniqueFd& Subprocess::stdout_pipe() { return s_->out; }
UniqueFd& Subprocess::stderr_pipe() { return s_->err; }
int Subprocess::pidfd() const { return s_->pidfd.get(); }

std::optional<ExitStatus> Subprocess::poll_exit() {
    MutexLock lock(s_->mu);
    if (s_->exited) return s_->exited;
    siginfo_t info{};
    // WNOWAIT: the zombie keeps its pid and process group id, so the group can still be
    // signalled without any risk of hitting a recycled id.
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0 || info.si_pid == 0) return std::nullopt;
    s_->exited = status_of(info);
    return s_->exited;
}

std::optional<ExitStatus> Subprocess::wait_exit(Deadline deadline, std::stop_token stop) {
    StopWaker waker(stop);
    for (;;) {
        if (auto status = poll_exit()) return status;
        if (stop.stop_requested() || expired(deadline)) return std::nullopt;
        pollfd fds[2] = {{s_->pidfd.get(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
        int r = ::poll(fds, waker.fd() >= 0 ? 2 : 1, poll_timeout(deadline));
        if (r < 0 && errno != EINTR) return poll_exit();
    }
}

ExitStatus Subprocess::wait() {
    auto status = wait_exit();
    reap();
    return status.value_or(ExitStatus{});
}

std::optional<ExitStatus> Subprocess::wait(Deadline deadline, std::stop_token stop) {
    auto status = wait_exit(deadline, std::move(stop));
    if (status) reap();
    return status;
}

bool Subprocess::reap() {
    if (!poll_exit()) return false;
    MutexLock lock(s_->mu);
    if (s_->reaped) return true;
    Registry& r = registry();
    {
        MutexLock registry_lock(r.mu);
        r.pids.erase(s_->pid);
        r.drained.notify_all();
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED) < 0 && errno == EINTR) {
    }
    s_->reaped = true;
    return true;
}

bool Subprocess::kill_group(int sig) {
    MutexLock lock(s_->mu);
    if (s_->reaped) return false;
    return ::kill(-s_->pid, sig) == 0;
}

ExitStatus Subprocess::kill_and_reap() {
    kill_group(SIGKILL);
    return wait();
}

int write_to_child(int fd, std::string_view data, Deadline deadline, std::stop_token stop) {
    if (data.empty()) return 0;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    StopWaker waker(stop);
    for (;;) {
        if (stop.stop_requested()) return ECANCELED;
        long w = write_nosigpipe(fd, data.data(), data.size());
        if (w > 0) {
            data.remove_prefix(static_cast<size_t>(w));
            if (data.empty()) return 0;
            continue;
        }
        if (w < 0 && errno != EAGAIN) return errno;
        // The pipe is full: wait until the child reads, the time is up or a stop comes.
        if (expired(deadline)) return ETIMEDOUT;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {waker.fd(), POLLIN, 0}};
        int r = ::poll(fds, waker.fd() >= 0 ? 2 : 1, poll_timeout(deadline));
        if (r < 0 && errno != EINTR) return errno;
    }
}

std::expected<RunOutput, SpawnError> run(const SpawnOptions& options, RunInput input) {
    auto child = Subprocess::spawn(options);
    if (!child) return std::unexpected(child.error());
    Subprocess& p = *child;
    RunOutput result;
    result.marker = p.marker();
    UniqueFd& in = p.stdin_pipe();
    UniqueFd& out = p.stdout_pipe();
    UniqueFd& err = p.stderr_pipe();
    std::string_view pending = input.input;
    if (in) {
        if (pending.empty()) {
            in.reset();
        } else {
            ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
        }
    }
    StopWaker waker(input.stop);
    std::optional<ExitStatus> exited;
    Deadline grace_end;
    char buf[16 * 1024];

    for (;;) {
        if (!exited) {
            exited = p.poll_exit();
            if (exited && input.exit_grace) grace_end = deadline_in(*input.exit_grace);
        }
        if (exited && !out && !err) break;
        // Once the child has exited, the grace alone bounds the rest: its status is known,
        // and a deadline passing meanwhile would blame it for what it left behind.
        const Deadline limit = grace_end ? grace_end : input.deadline;
        if (input.stop.stop_requested() || (!grace_end && expired(input.deadline))) {
            result.end = input.stop.stop_requested() ? RunOutput::End::stopped
                                                     : RunOutput::End::deadline;
            result.status = p.kill_and_reap();
            return result;
        }
        if (expired(grace_end)) {
            // Whatever still holds the pipes belongs to the child's group; the child's own
            // status is already known. The zombie keeps the group id safe to signal.
            p.kill_group(SIGKILL);
            break;
        }
        pollfd fds[5];
        int n = 0;
        int in_i = -1, out_i = -1, err_i = -1, pid_i = -1;
        if (in) fds[in_i = n++] = {in.get(), POLLOUT, 0};
        if (out) fds[out_i = n++] = {out.get(), POLLIN, 0};
        if (err) fds[err_i = n++] = {err.get(), POLLIN, 0};
        if (!exited) fds[pid_i = n++] = {p.pidfd(), POLLIN, 0};
        if (waker.fd() >= 0) fds[n++] = {waker.fd(), POLLIN, 0};
        int r = ::poll(fds, static_cast<nfds_t>(n), poll_timeout(limit));
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (in_i >= 0 && fds[in_i].revents != 0) {
            long w = write_nosigpipe(in.get(), pending.data(), pending.size());
            if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
            // A child that closed its input early simply does not get the rest.
            if (pending.empty() || (w < 0 && errno != EAGAIN)) in.reset();
        }
        auto drain = [&](int i, UniqueFd& fd, std::string& sink, std::size_t& total) {
            if (i < 0 || fds[i].revents == 0) return;
            long got = read_some(fd.get(), buf, sizeof buf);
            if (got <= 0) {
                fd.reset();
                return;
            }
            total += static_cast<size_t>(got);
            sink.append(buf, static_cast<size_t>(got));
            // Cut in bulk, not on every read, so that keeping the tail stays linear.
            if (input.keep_tail && sink.size() >= 2 * *input.keep_tail + sizeof buf) {
                sink.erase(0, sink.size() - *input.keep_tail);
            }
        };
        drain(out_i, out, result.out, result.out_bytes);
        drain(err_i, err, result.err, result.err_bytes);
    }
    if (input.keep_tail) {
        for (std::string* sink : {&result.out, &result.err}) {
            if (sink->size() > *input.keep_tail) sink->erase(0, sink->size() - *input.keep_tail);
        }
    }
    in.reset();
    result.status = p.wait();
    return result;
}

size_t kill_all_children(Deadline deadline) {
    Registry& r = registry();
    MutexLock lock(r.mu);
    for (pid_t pid : r.pids) ::kill(-pid, SIGKILL);
    while (!r.pids.empty()) {
        if (!deadline) {
            r.drained.wait(lock);
        } else if (steady_clock::now() >= *deadline ||
                   r.drained.wait_until(lock, *deadline) == std::cv_status::timeout) {
            break;
        }
    }
    return r.pids.size();
}

}  // namespace kivo_core::util
