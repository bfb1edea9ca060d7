// The floor under the event stream's line latency on this machine: the hops an agent's line
// takes through the daemon to a GET /events client, with nothing done on the way. A reader
// thread per agent reads the agent's standard output and hands each line through a channel to
// one sending thread, which writes it to the client as a stream frame in one chunk; both ask
// for the event path's short time slice, as the daemon's threads do. Nothing is parsed,
// stored, counted or rendered, so what the daemon's own figure adds over this one is its work.
//
//   bench_line_relay AGENT SESSIONS
// Listens on an ephemeral port of 127.0.0.1 and prints it on a line of its own; takes one
// client and answers its request with an event-stream head and an empty snapshot frame; then
// starts SESSIONS copies of AGENT with this program's environment (the fake agent reads its
// script from it) and relays their lines until every one has ended, then ends the body.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/platform/thread_slice.h"
#include "core/util/channel.h"
#include "core/util/fd.h"
#include "core/util/subprocess.h"

namespace {

using kivo_core::util::UniqueFd;

// The request head, read and dropped: the relay has one answer.
bool read_request(int fd) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const long n = kivo_core::util::read_some(fd, buf, sizeof buf);
        if (n <= 0) return false;
        head.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// One chunk of a chunked body holding one stream frame.
std::string stream_chunk(std::string_view line) {
    const std::string frame = fmt::format("event: stream\ndata: {}\n\n", line);
    return fmt::format("{:x}\r\n{}\r\n", frame.size(), frame);
}

void read_lines(UniqueFd out, kivo_core::util::Sender<std::string> lines) {
    (void)kivo_core::platform::request_thread_slice(kivo_core::platform::kShortSlice);
    std::string pending;
    char buf[64 * 1024];
    for (;;) {
        const long n = kivo_core::util::read_some(out.get(), buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            if (!lines.send(pending.substr(start, end - start), {})) return;
        }
        pending.erase(0, start);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_line_relay AGENT SESSIONS\n");
        return 2;
    }
    // A client that hangs up ends the relay through a failed write, not a signal.
    (void)std::signal(SIGPIPE, SIG_IGN);
    const std::string agent = argv[1];
    const int sessions = std::atoi(argv[2]);

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("%u\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client || !read_request(client.get())) return 1;
    const int one = 1;
    (void)::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string snapshot = "event: snapshot\ndata: {}\n\n";
    if (kivo_core::util::write_all(
            client.get(), fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n",
                                      snapshot.size(), snapshot))) {
        return 1;
    }

    auto [lines, relayed] = kivo_core::util::unbounded_channel<std::string>();
    std::vector<kivo_core::util::Subprocess> agents;
    std::vector<std::jthread> readers;
    for (int i = 0; i < sessions; ++i) {
        auto started = kivo_core::util::Subprocess::spawn({
            .program = agent,
            .env = kivo_core::util::process_environment(),
            .out = kivo_core::util::Stdio::pipe,
        });
        if (!started) {
            std::fprintf(stderr, "%s\n", started.error().text().c_str());
            return 1;
        }
        readers.emplace_back(read_lines, std::move(started->stdout_pipe()), lines);
        agents.push_back(std::move(*started));
    }
    lines = {};  // the channel closes when the last reader ends

    std::jthread sender([&relayed, fd = client.get()] {
        (void)kivo_core::platform::request_thread_slice(kivo_core::platform::kShortSlice);
        while (auto line = relayed.recv({})) {
            if (kivo_core::util::write_all(fd, stream_chunk(*line)) != 0) return;
        }
        (void)kivo_core::util::write_all(
            fd, "0\r\n\r\n");  // the body's last chunk: every line went out
    });
    readers.clear();
    sender.join();
    for (auto& a : agents) (void)a.wait();
    return 0;
}
