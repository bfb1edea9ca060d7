#include "daemon/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/agent_env/spawn.h"
#include "core/platform/thread_slice.h"
#include "core/store/gate_store.h"
#include "core/store/run_store.h"
#include "core/store/wal_checkpointer.h"
#include "core/transport/embedded.h"
#include "core/transport/transport.h"
#include "core/util/env.h"
#include "core/util/fd.h"
#include "core/util/log.h"
#include "core/util/owner_only.h"
#include "core/util/subprocess.h"
#include "core/util/task.h"
#include "core/util/text.h"
#include "core/util/uuid.h"
#include "daemon/api/event_task.h"
#include "daemon/api/routes.h"
#include "daemon/boot/live_pids.h"
#include "daemon/boot/task.h"
#include "daemon/cli/common.h"
#include "daemon/control.h"
#include "daemon/final_report/generator.h"
#include "daemon/goal/notify.h"
#include "daemon/http/server.h"
#include "daemon/tasks/orchestrator_task.h"

namespace kivo_daemon {

namespace fs = std::filesystem;
namespace util = kivo_core::util;
namespace log = kivo_core::log;

namespace {

constexpr std::string_view kTarget = "kivo_daemon";
constexpr auto kOrchestratorTeardown = std::chrono::seconds(12);
constexpr auto kShutdownSendLimit = std::chrono::seconds(2);

std::string refused(std::string_view addr) {
    return fmt::format("addr {} is not loopback — refused (ADR-0007)", addr);
}

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// The pid file, locked for the life of the process so that two daemons started at the same
// moment cannot both pass the check.
class PidFile {
  public:
    static std::expected<PidFile, std::string> acquire(const fs::path& path) {
        const std::string shown = path.string();
        // Not through a link, even one put there after the data files were looked at.
        util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                                 util::kOwnerOnlyFileMode));
        if (!fd) return std::unexpected(fmt::format("pid file {}: {}", shown, errno_text(errno)));
        const std::string text(util::trim(read_all(fd.get())));
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            return std::unexpected(fmt::format("daemon already running (pid {}, {})", text, shown));
        }
        if (names_live_process(text)) {
            return std::unexpected(fmt::format("daemon already running (pid {}, {})", text, shown));
        }
        const std::string own = std::to_string(::getpid());
        int failed = 0;
        if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) failed = errno;
        if (failed == 0) failed = util::write_all(fd.get(), own);
        if (failed != 0) {
            return std::unexpected(fmt::format("pid file {}: {}", shown, errno_text(failed)));
        }
        return PidFile(path, std::move(fd));
    }

    // Removes the file; the lock goes with the descriptor.
    void remove() {
        std::error_code ignored;
        fs::remove(path_, ignored);
        fd_ = util::UniqueFd();
    }

  private:
    PidFile(fs::path path, util::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    static std::string read_all(int fd) {
        std::string text;
        char buf[256];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
            if (text.size() > 4096) break;  // no pid is that long
        }
        return util::is_valid_utf8(text) ? text : std::string();
    }

    // `kill -0` on the recorded pid. Only a positive decimal pid is asked about: "-1" or a
    // group id would make kill succeed for processes that are not a daemon at all.
    static bool names_live_process(const std::string& text) {
        const auto pid = util::parse_plus_decimal<uint32_t>(text);
        if (!pid || *pid == 0 || text.starts_with('+') || *pid > INT32_MAX) return false;
        util::SpawnOptions opts{.program = "kill",
                                .args = {"-0", text},
                                .env = util::process_environment()};
        auto child = util::Subprocess::spawn(opts);
        if (!child) return false;
        return child->wait().success();
    }

    fs::path path_;
    util::UniqueFd fd_;
};

// The files the daemon makes in its data directory: the pid file and the database with the
// files SQLite keeps beside it.
constexpr std::array<std::string_view, 5> kDataFiles = {"daemon.pid", "core.db", "core.db-wal",
                                                        "core.db-shm", "core.db-journal"};

// The daemon writes only to files of its own user: in a data directory others may write to,
// a link put in the place of one of its files would have the pid written over the file it
// names or the store made where it points, and a file of another user would hold the store
// for that user to read. Refused before any of them is opened.
std::expected<void, std::string> check_data_files(const fs::path& dir) {
    for (std::string_view name : kDataFiles) {
        const fs::path file = dir / name;
        if (auto why = util::not_own_file(file)) {
            return std::unexpected(fmt::format("data file {}: {} — refused", file.string(), *why));
        }
    }
    return {};
}

// Files of an earlier version, made with the umask's modes, become their owner's alone before
// anything is read from or written to them; what is made from now on is made so.
void restrict_data_files(const fs::path& dir) {
    for (std::string_view name : kDataFiles) {
        const fs::path file = dir / name;
        auto was = util::restrict_to_owner(file);
        if (!was) {
            log::warn(kTarget, "файл данных остался открыт не только владельцу",
                      {{"file", file.string()}, {"e", errno_text(was.error())}});
        } else if (*was) {
            log::warn(kTarget, "файл данных был открыт не только владельцу — права сужены",
                      {{"file", file.string()}, {"mode", util::mode_text(**was)}});
        }
    }
}

bool is_loopback_address(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

// The listener on `addr`: each resolved address in order, loopback ones only.
std::expected<util::UniqueFd, std::string> bind_listener(const std::string& addr) {
    const auto bind_error = [&](std::string_view why) {
        return std::unexpected(fmt::format("bind {}: {}", addr, why));
    };
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) return bind_error("invalid socket address");
    std::string host = addr.substr(0, colon);
    const std::string port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // getaddrinfo takes any decimal number and keeps its low 16 bits: 99999 would quietly
    // become port 34463.
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
        (port.size() > 5 || std::stoul(port) > 65535)) {
        return bind_error(fmt::format("port {} out of range 0..65535", port));
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return bind_error(::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    bool any = false;
    bool any_loopback = false;
    int last_error = 0;
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        any = true;
        // A name may resolve to an address of a network interface; the unauthenticated API
        // must never listen there.
        if (!is_loopback_address(ai->ai_addr)) continue;
        any_loopback = true;
        util::UniqueFd fd(
            ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            last_error = errno;
            continue;
        }
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
            last_error = errno;
            continue;
        }
        return fd;
    }
    if (!any) return bind_error("could not resolve to any address");
    if (!any_loopback) return std::unexpected(refused(addr));
    return bind_error(errno_text(last_error));
}

// The address a listening socket is bound to, as "host:port" ("[host]:port" for IPv6).
std::string bound_address(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
}

// Completes the server's stop on SIGINT, SIGTERM or a new value on the shutdown watch.
class ShutdownSignal {
  public:
    ShutdownSignal(util::WatchReceiver<bool> watch, std::stop_source server)
        : server_(std::move(server)) {
        signals_ = util::spawn(kTarget, [this](std::stop_token stop) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            sigaddset(&set, SIGTERM);
            const timespec tick{0, 200'000'000};
            while (!stop.stop_requested()) {
                if (::sigtimedwait(&set, nullptr, &tick) > 0) {
                    fire();
                    return;
                }
            }
        });
        watcher_ = util::spawn(kTarget, [this, watch = std::move(watch)](std::stop_token stop) mutable {
            // "Sender gone" also ends the wait: nothing can ask for a shutdown any more then,
            // so only signals remain.
            if (watch.changed(stop)) fire();
        });
    }
    ~ShutdownSignal() {
        signals_.abort();
        watcher_.abort();
    }

  private:
    void fire() {
        if (fired_.exchange(true)) return;
        log::info(kTarget, "shutting down");
        server_.request_stop();
    }

    std::stop_source server_;
    std::atomic<bool> fired_{false};
    util::Task<void> signals_;
    util::Task<void> watcher_;
};

void teardown(const DaemonControl& control, OpSender ops,
              const std::shared_ptr<kivo_core::transport::Transport>& transport,
              PidFile& pid_file) {
    const util::Deadline deadline = util::deadline_in(kOrchestratorTeardown);
    // The goal runs go first: once the orchestrator is gone their runners would end with its
    // closed channels, and that end, recorded, would close runs the next start must resume.
    control.goal_slot().close_for_shutdown();
    // A full channel means a busy or stuck orchestrator: rather than spend the teardown's time
    // waiting for room, the task is stopped directly (it still runs its own teardown).
    if (auto sent = ops.send(kivo_core::orchestrator::ShutdownOp{}, {},
                             util::deadline_in(kShutdownSendLimit));
        !sent && sent.error() != util::WaitError::closed) {
        control.abort_orchestrator();
    }
    // Each aborted run is waited for until it has unwound: a verification cut off must kill
    // its commands and release its proof lock before the process is gone.
    if (!control.goal_slot().wait_unwound(deadline)) {
        log::error(kTarget, "teardown: прогоны целей не завершились в таймаут — возможны сироты");
    }
    // The final reports being written are cut off (their agents killed) and left open: the
    // next start records the attempt as interrupted and writes the report again.
    if (!control.goal_slot().reporters().stop_all(deadline)) {
        log::error(kTarget, "teardown: reporter не завершился в таймаут — возможны сироты");
    }
    if (auto handle = control.take_orchestrator_handle()) {
        auto outcome = handle->outcome({}, deadline);
        if (!outcome && outcome.error() == util::WaitError::timed_out) {
            log::error(kTarget, "teardown оркестратора не завершился в таймаут — возможны сироты");
            // Whatever the orchestrator is stuck on, no agent it started may outlive the daemon.
            transport->kill_groups(transport->session_keys());
            handle->detach();
        }
    }
    // The kill switch and the HARD cap notify just before they ask for this shutdown.
    (void)wait_for_notifications(kNotifyTimeout);
    // Last: whatever still carries this start's marker now is no notification or run of ours
    // that is still owed its end.
    kill_instance_children(deadline);
    pid_file.remove();
}

}  // namespace

bool is_loopback_text(std::string_view addr) {
    return (addr.size() >= 4 && addr.starts_with("127.")) ||
           (addr.size() >= 10 && addr.starts_with("localhost:"));
}

std::optional<std::string> serve_usage_error(std::span<const std::string> args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--addr" || a == "--data-dir") {
            if (i + 1 >= args.size()) return fmt::format("{} needs a value", a);
            ++i;
        } else {
            return fmt::format("unknown {} {}", a.starts_with('-') ? "flag" : "command", a);
        }
    }
    return std::nullopt;
}

std::expected<ServeArgs, std::string> parse_serve_args(std::span<const std::string> args) {
    if (auto wrong = serve_usage_error(args)) return std::unexpected(std::move(*wrong));
    std::string addr = util::env_text("KIVO_DAEMON_ADDR").value_or(std::string(kDefaultAddr));
    std::optional<std::string> data_dir;
    for (size_t i = 0; i < args.size(); i += 2) {
        (args[i] == "--addr" ? addr : data_dir.emplace()) = args[i + 1];
    }
    auto dir = resolve_data_dir(data_dir);
    if (!dir) return std::unexpected(dir.error());
    if (!is_loopback_text(addr)) return std::unexpected(refused(addr));
    return ServeArgs{.addr = std::move(addr), .data_dir = std::move(*dir)};
}

std::expected<void, std::string> serve_daemon(std::span<const std::string> args) {
    auto parsed = parse_serve_args(args);
    if (!parsed) return std::unexpected(parsed.error());
    const ServeArgs& cfg = *parsed;

    auto data_dir = util::create_owner_only_dir(cfg.data_dir);
    if (!data_dir) {
        return std::unexpected(fmt::format("data dir: {}", errno_text(data_dir.error())));
    }
    // Left as it is: the directory may be the operator's, made open on purpose. The files in it
    // are the daemon's own and are kept private below.
    if (!data_dir->created && (data_dir->mode & 077) != 0) {
        log::warn(kTarget, "каталог данных открыт не только владельцу",
                  {{"dir", cfg.data_dir.string()}, {"mode", util::mode_text(data_dir->mode)}});
    }

    if (auto checked = check_data_files(cfg.data_dir); !checked) {
        return std::unexpected(checked.error());
    }
    auto pid_file = PidFile::acquire(cfg.data_dir / "daemon.pid");
    if (!pid_file) return std::unexpected(pid_file.error());
    restrict_data_files(cfg.data_dir);
    // Every child from here on carries the marker of this start; the next start reaps by it.
    const std::string instance = util::uuid_v4_simple();
    util::set_child_instance(instance);
    // Markers inherited from the start that ran this process (an agent's shell) are not ours to
    // pass on: spawning replaces them, and nothing else that reads the environment sees them.
    ::unsetenv(std::string(util::kInstanceMarkerVar).c_str());
    ::unsetenv(std::string(util::kChildMarkerVar).c_str());

    const std::string db_path = (cfg.data_dir / "core.db").string();
    auto db = kivo_core::store::SqliteGateStore::open(db_path);
    if (!db) return std::unexpected(fmt::format("gate db: {}", db.error().text()));
    auto runs = kivo_core::store::RunStore::create(*db);
    if (!runs) return std::unexpected(fmt::format("run db: {}", runs.error().text()));
    // Log checkpoints run on a connection of their own, never inside a commit of the shared
    // one; without it the shared connection checkpoints by itself as before.
    auto checkpointer = kivo_core::store::WalCheckpointer::start(db_path, *db);
    if (!checkpointer) {
        log::warn(kTarget, "wal checkpoints stay on the writer", {{"e", checkpointer.error().text()}});
    }

    std::string claude_bin = "claude";
    if (auto claude = kivo_core::spawn::claude_bin_at_start(); claude) {
        claude_bin = std::move(*claude);
    } else {
        log::warn(kTarget, "claude не найден при старте — сессии будут падать честной ошибкой",
                  {{"e", claude.error().text()}});
    }
    auto transport = std::make_shared<kivo_core::transport::Transport>(
        std::make_unique<kivo_core::transport::EmbeddedClaude>(std::move(claude_bin)));

    auto control = DaemonControl::create(*db, std::move(*runs));
    if (!control) return std::unexpected(fmt::format("daemon control: {}", control.error().text()));
    record_daemon_instance(control->tables().handle(), instance);
    // An early return below drops the control and with it the task's handle, which aborts the
    // task: its teardown still runs.
    start_orchestrator_task(*control, transport);
    control->set_report_generator(std::make_shared<final_report::CliReportGenerator>(
        final_report::detect_agent_bins()));
    // Started before the listener, so that it sees the orchestrator's first snapshot. It ends
    // by itself when the orchestrator's channels close; whatever is left is stopped on return.
    util::Task<void> event_task;
    if (auto start = control->take_event_task_start()) {
        event_task = util::spawn(kTarget, [start = std::move(*start), c = *control](
                                              std::stop_token stop) mutable {
            (void)kivo_core::platform::request_thread_slice(kivo_core::platform::kShortSlice);
            sync_daemon_work_status(
                std::move(start),
                [&c](std::string_view key, std::string_view status) {
                    return c.tables().set_work_status(key, status);
                },
                stop);
        });
    }

    // Read before anything can be asked of this start: a session the operator starts once it
    // serves opens a work item that is not left over.
    std::vector<store::DaemonWorkRow> open_work = open_work_at_start(*control);
    auto listener = bind_listener(cfg.addr);
    if (!listener) return std::unexpected(listener.error());

    log::info(kTarget, "kivo-daemon up",
              {{"addr", bound_address(listener->get())}, {"armed", control->is_armed()}});
    // Runs beside the server and ends by itself; whatever it still waits on when serving ends
    // is stopped before the teardown. Nobody waits for its result.
    util::Task<void> boot =
        util::spawn(kTarget, [c = *control, work = std::move(open_work)](std::stop_token stop) {
            boot_task(c, work, stop);
        });

    OpSender ops = control->ops();
    std::stop_source server_stop;
    std::expected<void, std::string> served;
    {
        http::Server server(listener->release(), routes::build_router(*control));
        ShutdownSignal signal(control->shutdown_watch(), server_stop);
        served = server.run(server_stop.get_token());
    }
    // Stopped and joined first: a resume it still makes could start a goal run that the
    // teardown's wait for the runs has already passed.
    boot.abort();
    boot = {};
    // Live agents must be stopped and the pid file cleared also when serving failed.
    teardown(*control, std::move(ops), transport, *pid_file);
    if (!served) return std::unexpected(fmt::format("serve: {}", served.error()));
    // Ended because its orchestrator died: the exit status tells a supervisor to start it again.
    if (auto why = control->orchestrator_death()) {
        return std::unexpected(fmt::format("orchestrator died: {}", *why));
    }
    return {};
}

}  // namespace kivo_daemon
