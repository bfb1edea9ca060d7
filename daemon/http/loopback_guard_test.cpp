/*
 * Checks the loopback rules at two levels: the two string predicates run over lists of accepted
 * and refused spellings, and refuse_non_loopback runs on requests built here field by field. The
 * request tests compare the status and the exact body text, so rewording a refusal breaks them.
 * Each test builds its own data, and no socket or router takes part.
 */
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
    // The entry is streamed into the message because one check serves the whole list and its line
    // number would not tell which spelling failed.
    for (const auto& h : loopback) EXPECT_TRUE(is_loopback_authority(h)) << h;
    for (const auto& h : other) EXPECT_FALSE(is_loopback_authority(h)) << h;
}

TEST(LoopbackGuard, RefusesForeignHostAndCrossOriginBeforeAnythingElse) {
    // The fields are a list of pairs, not a map, so that a case can hold `Host` twice and keep the
    // order.
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        const char* refusal;  // "" when the request may go on
    };
    // An absent field is not judged, so a request with no fields goes on. Two `Host` fields are
    // refused although the first alone would pass. The ports of `Host` and `Origin` need not
    // agree: 7700 with 3000 goes on.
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
        {{{"Host", "127.0.0.1:7700"}, {"Origin", "http://127.0.0.1.evil.example"}},
         "Forbidden: cross-origin request"},
        // Host is judged first.
        {{{"Host", "evil.example"}, {"Origin", "https://evil.example"}},
         "Forbidden: non-loopback Host"},
    };
    for (const auto& c : cases) {
        Request req;
        // Beast's insert adds a field beside one of the same name, where set would replace it; the
        // case with two `Host` fields depends on that.
        for (const auto& [k, v] : c.fields) req.message.insert(k, v);
        const auto refusal = refuse_non_loopback(req);
        if (std::string_view(c.refusal).empty()) {
            // The message is evaluated only when the check fails, that is when a refusal exists,
            // so the dereference does not touch an empty optional.
            EXPECT_FALSE(refusal) << refusal->body;
        } else {
            // ASSERT leaves the test at once, which keeps the lines below from dereferencing an
            // empty optional; the cases after it are then not run.
            ASSERT_TRUE(refusal) << c.refusal;
            EXPECT_EQ(refusal->status, 403u);
            EXPECT_EQ(refusal->body, c.refusal);
            EXPECT_EQ(refusal->content_type, "text/plain; charset=utf-8");
        }
    }
}

// An Origin is a serialized origin and nothing more: scheme "://" host [":" port]. Anything a
// lenient URL parser would read past the host (a path, a userinfo, a second dot) is refused,
// since a browser sends exactly such text for a page served from a host named like ours.
TEST(LoopbackGuard, OriginMustBeExactlyALoopbackOrigin) {
    // 0:0:0:0:0:0:0:1 is the long form of ::1 and must be accepted like it, so comparing the host
    // with the text `[::1]` would not be enough.
    const std::vector<std::string> accepted = {
        "http://127.0.0.1",
        "http://127.0.0.1:7700",
        "https://127.9.8.7:443",
        "http://localhost",
        "https://localhost:3000",
        "http://[::1]",
        "http://[::1]:7700",
        "http://[0:0:0:0:0:0:0:1]:80",
        // Scheme and host are case-insensitive; browsers send them in lower case.
        "HTTP://LOCALHOST:7700",
        "Http://LocalHost",
    };
    const std::vector<std::string> refused = {
        "http://127.0.0.1.evil.example",
        "http://127.0.0.1.evil.example:7700",
        "http://127.0.0.1.",
        "http://localhost.",
        "http://localhost.:7700",
        "http://127.0.0.1:80.evil",
        "http://127.0.0.1:80.evil.example",
        "http://[::1].x",
        "http://[::1].evil.example:80",
        "http://[::1]x",
        "http://127.0.0.1@evil.example",
        "http://evil.example@127.0.0.1",
        "http://user:pw@localhost",
        "http://@localhost",
        "http://127.0.0.1/",
        "http://127.0.0.1/x",
        "http://localhost?x",
        "http://localhost#x",
        "http://localhost:7700/.evil",
        "http://127.0.0.1%2eevil.example",
        "http://%6cocalhost",
        "http://local%68ost:7700",
        "http://127.0.0.1:%37%37",
        "http://127.0.0.1:",
        "http://127.0.0.1:abc",
        "http://127.0.0.1:99999999999999999999",
        "http://127.1",
        "http://0x7f.0.0.1",
        "http://2130706433",
        "http://127.000.000.001",
        "http://[::2]",
        "http://[::ffff:127.0.0.1]",
        "http://localhost.evil.example",
        "http://evil.example",
        "ftp://127.0.0.1",
        "file://localhost",
        "ws://localhost",
        "http:127.0.0.1",
        "http:/127.0.0.1",
        "http:///127.0.0.1",
        "//127.0.0.1",
        "127.0.0.1",
        "http://",
        "http:// 127.0.0.1",
        "http://127.0.0.1 ",
        " http://127.0.0.1",
        "http://127.0.0.1\\.evil.example",
        "http://127.0.0.1\tevil",
        "null",
        "",
    };
    for (const auto& o : accepted) EXPECT_TRUE(is_loopback_origin(o)) << o;
    for (const auto& o : refused) EXPECT_FALSE(is_loopback_origin(o)) << o;
}

TEST(LoopbackGuard, EveryOriginFieldIsJudged) {
    Request req;
    req.message.insert("Host", "127.0.0.1:7700");
    req.message.insert("Origin", "http://127.0.0.1:7700");
    EXPECT_FALSE(refuse_non_loopback(req));
    // The second field is added after a loopback one that has just passed. Request::header returns
    // the first field of a name, so a guard built on it would miss this one.
    req.message.insert("Origin", "http://127.0.0.1.evil.example");
    const auto refusal = refuse_non_loopback(req);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 403u);
    EXPECT_EQ(refusal->body, "Forbidden: cross-origin request");
}

}  // namespace
}  // namespace kivo_daemon::http
