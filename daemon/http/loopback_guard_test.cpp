#include "daemon/http/loopback_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo_daemon::http {
namespace {

TEST(LoopbackGuard, HostMustNameLoopback) {
    const std::vector<std::string> loopback = {
        "127.0.0.1",      "127.0.0.1:7700", "127.255.3.4:1", "localhost",
        "LocalHost:9000", "[::1]",          "[::1]:7700",
    };
    const std::vector<std::string> other = {
        "",
        "evil.example",
        "evil.example:7700",
        "localhost.evil.example",
        "128.0.0.1",
        "0.0.0.0:7700",
        "[::2]:7700",
        "10.0.0.1",
        "user@localhost",
        "localhost:abc",
        "localhost:",
        "127.0.0.1.evil.example",
    };
    for (const auto& h : loopback) EXPECT_TRUE(is_loopback_authority(h)) << h;
    for (const auto& h : other) EXPECT_FALSE(is_loopback_authority(h)) << h;
}

TEST(LoopbackGuard, RefusesForeignHostAndCrossOriginBeforeAnythingElse) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        const char* refusal;  // "" when the request may go on
    };
    const Case cases[] = {
        {{{"Host", "127.0.0.1:7700"}}, ""},
        {{}, ""},  // an HTTP/1.0 client without Host
        {{{"Host", "localhost:7700"}, {"Origin", "http://localhost:3000"}}, ""},
        {{{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1:7700"}}, ""},
        {{{"Host", "[::1]:7700"}, {"Origin", "http://[::1]:8080"}}, ""},
        {{{"Host", "rebound.example:7700"}}, "Forbidden: non-loopback Host"},
        {{{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, "Forbidden: non-loopback Host"},
        {{{"Host", "127.0.0.1:7700"}, {"Origin", "https://evil.example"}},
         "Forbidden: cross-origin request"},
        {{{"Host", "127.0.0.1:7700"}, {"Origin", "null"}}, "Forbidden: cross-origin request"},
        {{{"Host", "127.0.0.1:7700"}, {"Origin", "http://localhost.evil.example"}},
         "Forbidden: cross-origin request"},
        // Host is judged first.
        {{{"Host", "evil.example"}, {"Origin", "https://evil.example"}},
         "Forbidden: non-loopback Host"},
    };
    for (const auto& c : cases) {
        Request req;
        for (const auto& [k, v] : c.fields) req.message.insert(k, v);
        const auto refusal = refuse_non_loopback(req);
        if (std::string_view(c.refusal).empty()) {
            EXPECT_FALSE(refusal) << refusal->body;
        } else {
            ASSERT_TRUE(refusal) << c.refusal;
            EXPECT_EQ(refusal->status, 403u);
            EXPECT_EQ(refusal->body, c.refusal);
            EXPECT_EQ(refusal->content_type, "text/plain; charset=utf-8");
        }
    }
}

}  // namespace
}  // namespace kivo_daemon::http
