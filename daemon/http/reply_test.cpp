/*
 * Compares whole serialized bodies with literal strings, which pins key order, spacing and
 * unescaped UTF-8 together.
 */
#include "daemon/http/reply.h"

#include <gtest/gtest.h>

namespace kivo_daemon::http {
namespace {

TEST(Reply, AdHocObjectsAreSortedAtEveryLevel) {
    nlohmann::json built = nlohmann::json::object();
    // Filled out of order at both levels: `type` goes in before `key` and must come out after it.
    built["rejected_op"] = nlohmann::json{{"type", "x"}, {"key", "k"}};
    built["accepted"] = false;
    built["code"] = 3;
    // `error` must land between `code` and `rejected_op`, sorted among the extras and not put
    // first.
    const Response r = error_reply(409, "занято", built);
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(
        r.body,
        R"({"accepted":false,"code":3,"error":"занято","rejected_op":{"key":"k","type":"x"}})");

    // Built with `ok` before `armed`, written sorted.
    EXPECT_EQ(ok_reply({{"armed", false}}).body, R"({"armed":false,"ok":true})");
    const Response d = disarmed_reply();
    EXPECT_EQ(d.status, 409u);
    EXPECT_EQ(d.body, R"({"error":"daemon disarmed — re-arm: POST /arm"})");
    EXPECT_EQ(not_implemented_reply().body, R"({"error":"not implemented"})");
    EXPECT_EQ(not_implemented_reply().status, 501u);
}

}  // namespace
}  // namespace kivo_daemon::http
