#include "daemon/cli/hooks_feed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/util/fd.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon {
namespace {

using kivo_core::util::UniqueFd;

UniqueFd listen_at(const std::string& path, int backlog) {
    ::unlink(path.c_str());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
    return fd;
}

// A hook socket listener on its own thread that takes at most one connection.
class Listener {
  public:
    enum class Mode {
        answer,  // reads the line, answers one byte
        silent,  // reads the line, never answers, waits for the peer to hang up
        drop,    // closes the connection at once without reading
    };

    Listener(std::string path, Mode mode) : listen_(listen_at(path, 4)), mode_(mode) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        stop_read_.reset(fds[0]);
        stop_write_.reset(fds[1]);
        thread_ = std::thread([this] { serve(); });
    }
    ~Listener() { finish(); }

    // Stops listening and answers the line received, or none when nobody connected.
    // Call after the forwarder returned: its connect has completed by then.
    std::optional<std::string> finish() {
        if (thread_.joinable()) {
            EXPECT_EQ(::write(stop_write_.get(), "x", 1), 1);
            thread_.join();
        }
        return received_;
    }

  private:
    void serve() {
        pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0) return;
        // A stop request may race a connection that is already queued: look once more.
        pollfd again{listen_.get(), POLLIN, 0};
        if (!(fds[0].revents & POLLIN) && ::poll(&again, 1, 0) != 1) return;
        UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) return;
        received_.emplace();
        if (mode_ == Mode::drop) return;
        char c;
        while (::read(conn.get(), &c, 1) == 1) {
            received_->push_back(c);
            if (c == '\n') break;
        }
        if (mode_ == Mode::answer) {
            EXPECT_EQ(::write(conn.get(), "k", 1), 1);
        } else {
            while (::read(conn.get(), &c, 1) > 0) {
            }
        }
    }

    UniqueFd listen_;
    Mode mode_;
    UniqueFd stop_read_, stop_write_;
    std::optional<std::string> received_;
    std::thread thread_;
};

// Standard input for the forwarder: a pipe holding `data`, its write end closed unless
// `keep_open`.
struct Stdin {
    explicit Stdin(std::string_view data, bool keep_open = false) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
        EXPECT_EQ(kivo_core::util::write_all(write_end.get(), data), 0);
        if (!keep_open) write_end.reset();
    }
    // What is still unread in the pipe (nothing is when the forwarder read it).
    std::string left() {
        write_end.reset();
        std::string rest;
        EXPECT_EQ(kivo_core::util::read_to_end(read_end.get(), rest), 0);
        return rest;
    }
    UniqueFd read_end, write_end;
};

class HooksFeedTest : public testing::Test {
  protected:
    void SetUp() override {
        env_.set("KIVO_HOOK_SOCKET", socket_path())
            .set("KIVO_HOOK_SESSION", "tok-1")
            .set("KIVO_DAEMON_DATA_DIR", std::nullopt)
            .set("HOME", std::nullopt);
    }
    std::string socket_path() const { return dir_ / "hooks.sock"; }

    // Runs the forwarder over `input` and answers the line the listener got.
    std::optional<std::string> feed(
        std::vector<std::string> args, Stdin& input, Listener::Mode mode = Listener::Mode::answer,
        std::chrono::milliseconds stdin_limit = std::chrono::seconds(30)) {
        Listener listener(socket_path(), mode);
        hooks_feed(args, {.stdin_fd = input.read_end.get(), .stdin_limit = stdin_limit});
        return listener.finish();
    }
    std::optional<std::string> feed_stdin(std::string_view data) {
        Stdin input(data);
        return feed({}, input);
    }

    kivo_test::TempDir dir_;
    kivo_test::ScopedEnv env_;
};

TEST_F(HooksFeedTest, StandardInputBecomesThePayload) {
    struct Case {
        std::string input;
        std::string line;
    };
    const Case cases[] = {
        {R"({"tool":"Bash"})", "{\"payload\":{\"tool\":\"Bash\"},\"token\":\"tok-1\"}\n"},
        {" \n [1, {\"b\":1,\"a\":\"é\"}]\n\t",
         "{\"payload\":[1,{\"a\":\"é\",\"b\":1}],\"token\":\"tok-1\"}\n"},
        {"", "{\"payload\":null,\"token\":\"tok-1\"}\n"},
        {" \n ", "{\"payload\":null,\"token\":\"tok-1\"}\n"},
        {"not json", "{\"payload\":null,\"token\":\"tok-1\"}\n"},
        {"{\"a\":1} trailing", "{\"payload\":null,\"token\":\"tok-1\"}\n"},
        {"\"\xff\"", "{\"payload\":null,\"token\":\"tok-1\"}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(feed_stdin(c.input), c.line) << c.input;
}

TEST_F(HooksFeedTest, ArgumentsChoosePayloadAndSocket) {
    kivo_test::TempDir other;
    env_.set("KIVO_HOOK_SOCKET", other / "elsewhere.sock");
    Stdin input(R"({"from":"stdin"})");
    EXPECT_EQ(
        feed({"{\"n\":1}", "--socket", "/nowhere.sock", "--socket", socket_path(), "{\"n\":2}"},
             input),
        "{\"payload\":{\"n\":2},\"token\":\"tok-1\"}\n");
    // A payload argument means standard input is never read.
    EXPECT_EQ(input.left(), R"({"from":"stdin"})");
}

TEST_F(HooksFeedTest, SocketPathFallsBackToTheDataDirectory) {
    env_.set("KIVO_HOOK_SOCKET", std::nullopt);
    env_.set("KIVO_DAEMON_DATA_DIR", dir_.path());
    Stdin a("1");
    EXPECT_EQ(feed({}, a), "{\"payload\":1,\"token\":\"tok-1\"}\n");

    // Without the data directory variable: .kivo-daemon under $HOME.
    kivo_test::TempDir home;
    ASSERT_EQ(::mkdir((home / ".kivo-daemon").c_str(), 0700), 0);
    env_.set("KIVO_DAEMON_DATA_DIR", std::nullopt).set("HOME", home.path());
    Listener listener(home / ".kivo-daemon/hooks.sock", Listener::Mode::answer);
    Stdin b("2");
    hooks_feed({}, {.stdin_fd = b.read_end.get()});
    EXPECT_EQ(listener.finish(), "{\"payload\":2,\"token\":\"tok-1\"}\n");
}

TEST_F(HooksFeedTest, NothingIsReadOrSentWithoutTokenOrSocket) {
    struct Case {
        const char* what;
        std::optional<std::string> token;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"token unset", std::nullopt, {}},
        {"token empty", "", {}},
        {"token not UTF-8", "\xff\xfe", {}},
        {"--socket without value", "tok-1", {"--socket"}},
    };
    for (const auto& c : cases) {
        env_.set("KIVO_HOOK_SESSION", c.token);
        Stdin input(R"({"x":1})", /*keep_open=*/true);
        EXPECT_EQ(feed(c.args, input), std::nullopt) << c.what;
        EXPECT_EQ(input.left(), R"({"x":1})") << c.what;
    }

    // No socket variable, no data directory, no $HOME: nothing to connect to, no crash.
    env_.set("KIVO_HOOK_SESSION", "tok-1").set("KIVO_HOOK_SOCKET", std::nullopt);
    Stdin input("{}");
    EXPECT_EQ(feed({}, input), std::nullopt);
}

TEST_F(HooksFeedTest, StandardInputLeftOpenIsReadOnlyUntilTheLimit) {
    Stdin input(R"({"partial":true})", /*keep_open=*/true);
    EXPECT_EQ(feed({}, input, Listener::Mode::answer, std::chrono::milliseconds(50)),
              "{\"payload\":{\"partial\":true},\"token\":\"tok-1\"}\n");
}

TEST_F(HooksFeedTest, ListenersThatFailNeverFailTheForwarder) {
    // Silent: the line arrives, the acknowledgement wait times out.
    Stdin silent(R"({"a":1})");
    EXPECT_EQ(feed({}, silent, Listener::Mode::silent),
              "{\"payload\":{\"a\":1},\"token\":\"tok-1\"}\n");

    // Closed without reading a payload larger than the socket buffer: the send fails with a
    // broken pipe, which must not raise SIGPIPE in this process.
    const std::string big = "\"" + std::string(4 << 20, 'x') + "\"";
    Stdin unused("");
    EXPECT_EQ(feed({big}, unused, Listener::Mode::drop), "");

    // Nobody listening on the path, and a path too long for a socket address.
    std::ostringstream out, err;
    EXPECT_EQ(run_hooks_feed(std::vector<std::string>{"{}"}, out, err), 0);
    env_.set("KIVO_HOOK_SOCKET", dir_.path() + "/" + std::string(200, 's'));
    EXPECT_EQ(run_hooks_feed(std::vector<std::string>{"{}"}, out, err), 0);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
}

TEST_F(HooksFeedTest, ListenerWithFullBacklogDoesNotHoldTheForwarder) {
    UniqueFd listener = listen_at(socket_path(), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path().data(), socket_path().size());
    std::vector<UniqueFd> queued;
    for (;;) {
        UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        queued.push_back(std::move(c));
        ASSERT_LT(queued.size(), 64u);
    }
    // Without a send time limit on the connect this call would never return.
    hooks_feed(std::vector<std::string>{"{}"});
}

}  // namespace
}  // namespace kivo_daemon
