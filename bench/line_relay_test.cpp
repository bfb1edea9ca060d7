#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/line_relay_start.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace {

// The floor of the line-latency benchmark counts on the relay to carry every line of every
// agent to its client, each in a stream frame of its own, and to end the body once the agents
// have ended.
TEST(BenchLineRelay, CarriesEveryLineOfEveryAgentAndEndsWithThem) {
    kivo_test::TempDir dir;
    kivo_test::write_file(dir / "agent.script", "init s\nstamped 3 0\n");
    auto relay = kivo_bench::start_line_relay(dir / "agent.script", 2);
    ASSERT_TRUE(relay);

    kivo_test::StreamClient client(relay->port,
                                   kivo_test::http_request(relay->port, "GET", "/events"));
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
    EXPECT_TRUE(relay->process.wait().success());
}

}  // namespace
