#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/util/subprocess.h"
#include "tests/support/fake_agent.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace {

namespace util = kivo_core::util;

// The floor of the line-latency benchmark counts on the relay to carry every line of every
// agent to its client, each in a stream frame of its own, and to end the body once the agents
// have ended.
TEST(BenchLineRelay, CarriesEveryLineOfEveryAgentAndEndsWithThem) {
    kivo_test::TempDir dir;
    kivo_test::write_file(dir / "agent.script", "init s\nstamped 3 0\n");
    auto env = util::process_environment();
    env.emplace_back("FAKE_AGENT_SCRIPT", dir / "agent.script");
    auto relay = util::Subprocess::spawn({.program = KIVO_LINE_RELAY_BIN,
                                          .args = {kivo_test::fake_agent_path(), "2"},
                                          .env = std::move(env),
                                          .out = util::Stdio::pipe});
    ASSERT_TRUE(relay) << relay.error().text();
    std::string port_line;
    char c = 0;
    while (::read(relay->stdout_pipe().get(), &c, 1) == 1 && c != '\n') port_line += c;
    const auto port = static_cast<uint16_t>(std::atoi(port_line.c_str()));
    ASSERT_NE(port, 0) << port_line;

    kivo_test::StreamClient client(port, kivo_test::http_request(port, "GET", "/events"));
    ASSERT_EQ(client.read_until("\n\n"), "event: snapshot\ndata: {}\n\n");
    std::string body;
    ASSERT_TRUE(client.read_to_end(&body));

    std::vector<std::string> stamps;
    int frames = 0;
    for (size_t at = 0; at < body.size();) {
        const size_t end = body.find("\n\n", at);
        ASSERT_NE(end, std::string::npos) << body.substr(at);
        const std::string frame = body.substr(at, end - at);
        at = end + 2;
        ++frames;
        ASSERT_TRUE(frame.starts_with("event: stream\ndata: {")) << frame;
        ASSERT_EQ(frame.find('\n', 20), std::string::npos) << "one line per frame: " << frame;
        if (const size_t s = frame.find("\"stamp "); s != std::string::npos) {
            stamps.push_back(frame.substr(frame.find(" #", s) + 1, 2));
        }
    }
    EXPECT_EQ(frames, 8);  // each agent's init line and its three stamped lines
    EXPECT_THAT(stamps, ::testing::UnorderedElementsAre("#0", "#0", "#1", "#1", "#2", "#2"));
    EXPECT_TRUE(relay->wait().success());
}

}  // namespace
