#include "core/linear/endpoint.h"

#include <gtest/gtest.h>

namespace kivo_core::linear {
namespace {

TEST(CheckEndpoint, AcceptsTheTrackerOverHttpsAndLoopbackHosts) {
    struct Case {
        std::string_view configured;
        std::string_view url;
        bool loopback;
    };
    const Case cases[] = {
        {"https://api.linear.app/graphql", "https://api.linear.app/graphql", false},
        {"HTTPS://API.LINEAR.APP/graphql", "https://api.linear.app/graphql", false},
        {"https://api.linear.app", "https://api.linear.app/", false},
        {"https://api.linear.app:443/graphql?x=1#frag", "https://api.linear.app:443/graphql?x=1",
         false},
        {"  https://api.linear.app/graphql \n", "https://api.linear.app/graphql", false},
        {"\x01\x1f https://api.linear.app/graphql\x1f", "https://api.linear.app/graphql", false},
        {"https://api.lin\tear.app/gra\nphql", "https://api.linear.app/graphql", false},
        {"https://user:secret@api.linear.app/graphql", "https://api.linear.app/graphql", false},
        {"https://api%2elinear%2Eapp/graphql", "https://api.linear.app/graphql", false},
        {"http://127.0.0.1:8080/graphql", "http://127.0.0.1:8080/graphql", true},
        {"http://localhost/graphql", "http://localhost/graphql", true},
        {"http://LocalHost:00080/", "http://localhost:80/", true},
        {"http://127.1/", "http://127.0.0.1/", true},
        {"http://127.0.1/", "http://127.0.0.1/", true},
        {"http://0x7f.1/", "http://127.0.0.1/", true},
        {"http://0177.0.0.1/", "http://127.0.0.1/", true},
        {"http://2130706433/", "http://127.0.0.1/", true},
        {"http://%31%32%37.0.0.1/", "http://127.0.0.1/", true},
        {"http://%6c%6fcalhost/", "http://localhost/", true},
        {"http://[::1]:9000/graphql", "http://[::1]:9000/graphql", true},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", true},
        {"ws://localhost/", "ws://localhost/", true},
        {"foo://127.0.0.1/x", "foo://127.0.0.1/x", true},
    };
    for (const auto& c : cases) {
        const auto got = check_endpoint(c.configured);
        if (c.url.empty()) {
            EXPECT_FALSE(got.has_value()) << c.configured;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.configured;
        EXPECT_EQ(got->url, c.url) << c.configured;
        EXPECT_EQ(got->loopback, c.loopback) << c.configured;
    }
    EXPECT_TRUE(check_endpoint(kDefaultEndpoint).has_value());
}

TEST(CheckEndpoint, RefusesEveryOtherHost) {
    const std::string_view cases[] = {
        "http://api.linear.app/graphql",                 // the tracker only over https
        "HTTP://api.linear.app/graphql",
        "wss://api.linear.app/graphql",
        "https://api.linear.app@evil.example/graphql",   // user information, host evil.example
        "https://api.linear.app:x@evil.example/graphql",
        "https://evil.example/graphql",
        "https://evil.example/api.linear.app",
        "https://evil.example/?https://api.linear.app/",
        "https://api.linear.app.evil.example/graphql",
        "https://api.linear.app./graphql",
        "https://xapi.linear.app/graphql",
        "http://localhost.evil.example/",
        "http://localhost%2eevil.example/",
        "http://localhost./",
        "http://127.0.0.2/",
        "http://127.0.0.1.evil.example/",
        "http://127.0.0.1:80.evil.example/",
        "http://[::1].evil.example/",
        "http://127.0.0.1.5/",
        "http://256.0.0.1/",
        "http://127.0.0.0x100/",
        "http://[::2]/",
        "http://[::ffff:127.0.0.1]/",
        "http://[v1.x]/",
        "http://127.0.0.1:65536/",
        "http://127.0.0.1:99999999999999999999/",
        "FOO://LOCALHOST/",                               // opaque hosts keep their case
        "file://localhost/graphql",
        "https:api.linear.app/graphql",
        "https:///graphql",
        "localhost:8080/graphql",
        "/graphql",
        "api.linear.app",
        "not a url",
        "",
        "http://%zz/",
        "http://%ff/",
        "http://loc%00alhost/",
    };
    for (const auto& c : cases) EXPECT_FALSE(check_endpoint(c).has_value()) << c;
}

}  // namespace
}  // namespace kivo_core::linear
