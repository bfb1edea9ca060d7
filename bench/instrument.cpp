// The instruments of the goal-path benchmark, compiled so that their own start costs the
// measured daemon as little as possible (a shell script's start costs milliseconds, and the
// daemon runs many git processes in a row). One program with two roles; a copy of it reads its
// role from the file beside it, "<its own path>.conf":
//   line 1  "git" or "span"
//   line 2  the record file (git: the log of git calls; span: the spans file)
//   line 3  the trace file, empty for none
//   then    git: the real git's path; span: words put before the program's own arguments
//
// git:  appends "PPID ARGS" to the record file (and "SECONDS.NANOSECONDS PPID git ARGS" to the
//       trace file), then becomes the real git with the same arguments: the caller sees git's
//       own output, exit status and signals.
// span: takes its start time before anything else, runs the command with KIVO_SPAN_START (the
//       start as seconds.microseconds) added to its environment, and appends "START END" to the
//       record file (and "START END span ARGS" to the trace file). It ends with the command's
//       exit status, 128 + the signal that killed it, or 143 when TERM, INT or HUP came: like
//       a bash script that traps them, it waits for the command first (the group's signal
//       reaches the command too).
//
// Plain POSIX calls only, no iostreams: the program is linked statically to start fast.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Config {
    std::string role;
    std::string record;
    std::string trace;
    std::vector<std::string> rest;
};

// The path this process was started from: a copy of the program, never a link to it.
std::string own_path(const char* argv0) {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    return argv0 != nullptr ? argv0 : "";
}

bool read_config(const std::string& path, Config& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.size() < 3) return false;
    out.role = lines[0];
    out.record = lines[1];
    out.trace = lines[2];
    out.rest.assign(lines.begin() + 3, lines.end());
    return true;
}

void say(const std::string& text) {
    const std::string line = "instrument: " + text + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

// One write, so that lines of processes running side by side never interleave.
void append(const std::string& path, const std::string& line) {
    if (path.empty()) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

timespec realtime() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

std::string seconds(const timespec& ts, bool nanoseconds) {
    char buf[48];
    if (nanoseconds) {
        std::snprintf(buf, sizeof buf, "%lld.%09ld", static_cast<long long>(ts.tv_sec), ts.tv_nsec);
    } else {
        std::snprintf(buf, sizeof buf, "%lld.%06ld", static_cast<long long>(ts.tv_sec),
                      ts.tv_nsec / 1000);
    }
    return buf;
}

std::string joined(int argc, char** argv) {
    std::string out;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) out += ' ';
        out += argv[i];
    }
    return out;
}

int logging_git(const Config& config, char** argv, int argc) {
    if (config.rest.empty() || config.rest.front().empty()) {
        say("no real git configured");
        return 127;
    }
    const std::string ppid = std::to_string(::getppid());
    const std::string args = joined(argc, argv);
    append(config.record, ppid + " " + args + "\n");
    if (!config.trace.empty()) {
        append(config.trace, seconds(realtime(), true) + " " + ppid + " git " + args + "\n");
    }
    ::execv(config.rest.front().c_str(), argv);
    say(config.rest.front() + ": " + std::strerror(errno));
    return errno == ENOENT ? 127 : 126;
}

volatile sig_atomic_t g_stop_signal = 0;

extern "C" void on_stop(int sig) {
    g_stop_signal = sig;
}

int span(const Config& config, const timespec& start, char** argv, int argc) {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);

    const std::string start_text = seconds(start, false);
    ::setenv("KIVO_SPAN_START", start_text.c_str(), 1);

    std::vector<std::string> words = config.rest;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    std::vector<char*> child_argv;
    for (std::string& w : words) child_argv.push_back(w.data());
    child_argv.push_back(nullptr);

    int rc = 0;
    if (g_stop_signal == 0) {
        if (words.empty()) {
            say("no command to run");
            rc = 127;
        } else {
            pid_t pid = 0;
            const int err =
                ::posix_spawnp(&pid, child_argv[0], nullptr, nullptr, child_argv.data(), environ);
            if (err != 0) {
                say(words.front() + ": " + std::strerror(err));
                rc = err == ENOENT ? 127 : 126;
            } else {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
    }

    const std::string end_text = seconds(realtime(), false);
    append(config.record, start_text + " " + end_text + "\n");
    if (!config.trace.empty()) {
        std::string args = joined(argc, argv);
        for (char& c : args) {
            if (c == '\n') c = ' ';
        }
        if (args.size() > 160) args.resize(160);
        append(config.trace, start_text + " " + end_text + " span " + args + "\n");
    }
    return g_stop_signal != 0 ? 143 : rc;
}

}  // namespace

int main(int argc, char** argv) {
    // The span's start is the first thing taken: what comes before it is the caller's time.
    const timespec start = realtime();
    const std::string conf = own_path(argc > 0 ? argv[0] : nullptr) + ".conf";
    Config config;
    if (!read_config(conf, config)) {
        say("cannot read " + conf);
        return 127;
    }
    if (config.role == "git") return logging_git(config, argv, argc);
    if (config.role == "span") return span(config, start, argv, argc);
    say("unknown role in " + conf + ": " + config.role);
    return 127;
}
