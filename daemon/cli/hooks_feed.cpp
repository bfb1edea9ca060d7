#include "daemon/cli/hooks_feed.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/util/env.h"
#include "core/util/fd.h"
#include "core/util/json_record.h"
#include "core/util/json_write.h"
#include "core/util/text.h"
#include "daemon/cli/common.h"

namespace kivo_daemon {

namespace util = kivo_core::util;

namespace {

// Standard input up to its end or until `limit` has passed; a read error keeps what came
// before it.
std::string read_input(int fd, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    std::string data;
    char buf[16 * 1024];
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (p.revents & POLLNVAL)) break;
        const long n = util::read_some(fd, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

nlohmann::json payload_value(std::string_view text) {
    text = util::trim(text);
    if (text.empty()) return nullptr;
    auto value = util::json::from_text<nlohmann::json>(text);
    return value ? std::move(*value) : nlohmann::json();
}

void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    timeval tv{.tv_sec = static_cast<time_t>(us / 1'000'000),
               .tv_usec = static_cast<suseconds_t>(us % 1'000'000)};
    (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Sends `line` and waits for one byte back; any failure just ends the exchange.
void deliver(const std::string& socket_path, std::string_view line) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit; a path with a NUL inside names another file.
    if (socket_path.size() >= sizeof addr.sun_path || socket_path.find('\0') != std::string::npos) {
        return;
    }
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

    util::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return;
    // Set before connecting: a listener whose backlog is full would otherwise hold the
    // connect, and with it the agent, indefinitely.
    set_timeout(sock.get(), SO_SNDTIMEO, kHookSocketTimeout);
    set_timeout(sock.get(), SO_RCVTIMEO, kHookSocketTimeout);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;

    while (!line.empty()) {
        // MSG_NOSIGNAL: a listener that went away must not end this process with SIGPIPE.
        const ssize_t n = ::send(sock.get(), line.data(), line.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
    char ack = 0;
    while (::recv(sock.get(), &ack, 1, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

namespace {

// The words after "hooks feed". Each "--socket" takes the next word; any other word is the
// payload, the last one winning.
struct FeedArgs {
    std::optional<std::string> socket_path;
    std::optional<std::string> payload;
    bool help = false;    // a help word stood where a flag or payload was expected
    bool broken = false;  // "--socket" without its value
};

FeedArgs read_feed_args(std::span<const std::string> args) {
    FeedArgs out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--socket") {
            if (i + 1 >= args.size()) {
                out.broken = true;
                return out;
            }
            out.socket_path = args[++i];
        } else if (is_help_word(args[i])) {
            out.help = true;
            return out;
        } else {
            out.payload = args[i];
        }
    }
    return out;
}

}  // namespace

void hooks_feed(std::span<const std::string> args, const HookFeedOptions& options) {
    FeedArgs given = read_feed_args(args);
    if (given.broken || given.help) return;
    std::optional<std::string> socket_path = std::move(given.socket_path);
    if (!socket_path) {
        if (const char* env = std::getenv("KIVO_HOOK_SOCKET")) socket_path = env;
    }
    std::optional<std::string> payload_arg = std::move(given.payload);
    if (!socket_path) {
        auto data_dir = resolve_data_dir(std::nullopt);
        if (!data_dir) return;
        socket_path = (*data_dir / "hooks.sock").string();
    }

    const std::optional<std::string> token = util::env_text("KIVO_HOOK_SESSION");
    if (!token || token->empty()) return;

    std::string text;
    if (payload_arg) {
        text = std::move(*payload_arg);
    } else {
        text = read_input(options.stdin_fd, options.stdin_limit);
        if (!util::is_valid_utf8(text)) text.clear();
    }
    const nlohmann::json message = {{"payload", payload_value(text)}, {"token", *token}};
    deliver(*socket_path, util::json::dump_compact(message) + "\n");
}

const CommandHelp& hooks_feed_help() {
    static const CommandHelp help{
        .usage = "usage: kivo-daemon hooks feed [--socket PATH] [PAYLOAD]",
        .about = "Forwards an agent hook's JSON payload (PAYLOAD, else standard input) with the "
                 "session token of $KIVO_HOOK_SESSION to the daemon's hook socket. It prints "
                 "nothing and always exits with 0.",
        .flags = {
            {"--socket", "PATH",
             "hook socket (default $KIVO_HOOK_SOCKET, else hooks.sock in the data directory)"},
        }};
    return help;
}

int run_hooks_feed(std::span<const std::string> args, std::ostream& out, std::ostream&) {
    if (read_feed_args(args).help) return print_help(out, hooks_feed_help());
    hooks_feed(args);
    return 0;
}

}  // namespace kivo_daemon
