/*
 * Drives Router directly with hand-made requests, without a server. The sample handlers echo their
 * row name and parameters, so one body comparison shows both which row ran and what it was given.
 * The remaining tests build small routers of their own for exceptions and for the body flag.
 */
#include "daemon/http/router.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo_daemon::http {
namespace {

// Cuts the path off at '?', since dispatch looks only at `path`; `query` stays empty. Without a
// '?' find returns npos and substr takes the whole target.
Request make(Verb method, std::string target) {
    Request r;
    r.message.method(method);
    r.message.target(target);
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    return r;
}

// Each handler answers its row name and the decoded parameters, so a test sees which row ran.
Router sample_router() {
    Router r;
    auto named = [](std::string name) {
        // `name` is captured by copy because the handler outlives the call to `named` that made
        // it.
        return [name](const Request& req) {
            std::string body = name;
            for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
            return plain_text(200, body);
        };
    };
    r.add(Verb::get, "/healthz", named("healthz"));
    // The order of the three "/goal" rows shows in `Allow`: PUT expects POST,GET,HEAD,DELETE, with
    // HEAD directly after the GET that brings it.
    r.add(Verb::post, "/goal", named("post goal"));
    r.add(Verb::get, "/goal", named("get goal"));
    r.add(Verb::delete_, "/goal", named("delete goal"));
    r.add(Verb::get, "/goals", named("goals"));
    r.add(Verb::post, "/goals/{run_id}/stop", named("stop"));
    r.add(Verb::delete_, "/goals/{run_id}", named("forget"));
    r.add(Verb::get, "/issue/{id}/labels", named("labels"));
    return r;
}

TEST(Router, MatchesWholeSegmentsAndRefusesTheRest) {
    const Router router = sample_router();
    struct Case {
        Verb method;
        const char* target;
        unsigned status;
        const char* body;   // the row that ran (200) or the refusal text
        const char* allow;  // expected Allow field, "" for none
    };
    // "/heal%74hz" would decode to "/healthz" but gets 404, since literal segments are compared
    // undecoded. "a%2Fb%20c" is a single segment when the path is split and reaches the handler as
    // "a/b c". "%FF" fails as UTF-8 and "%zz" as an escape, with the same 400 text.
    const Case cases[] = {
        {Verb::get, "/healthz", 200, "healthz", ""},
        {Verb::head, "/healthz", 200, "healthz", ""},
        {Verb::get, "/healthz?x=1", 200, "healthz", ""},
        {Verb::get, "/healthz/", 404, "", ""},
        {Verb::get, "/Healthz", 404, "", ""},
        {Verb::get, "/heal%74hz", 404, "", ""},
        {Verb::get, "/", 404, "", ""},
        {Verb::get, "healthz", 404, "", ""},
        {Verb::post, "/healthz", 405, "", "GET,HEAD"},
        {Verb::get, "/goal", 200, "get goal", ""},
        {Verb::delete_, "/goal", 200, "delete goal", ""},
        {Verb::put, "/goal", 405, "", "POST,GET,HEAD,DELETE"},
        {Verb::get, "/goals/abc", 405, "", "DELETE"},
        {Verb::head, "/goals/abc/stop", 405, "", "POST"},
        {Verb::delete_, "/goals/abc", 200, "forget run_id=abc", ""},
        {Verb::delete_, "/goals/", 404, "", ""},
        {Verb::post, "/goals//stop", 404, "", ""},
        {Verb::post, "/goals/a%2Fb%20c/stop", 200, "stop run_id=a/b c", ""},
        {Verb::get, "/issue/%D0%9A-1/labels", 200, "labels id=\xD0\x9A-1", ""},
        {Verb::get, "/issue/%FF/labels", 400,
         "Invalid URL: path parameter `id` is not valid percent-encoded UTF-8", ""},
        {Verb::get, "/issue/%zz/labels", 400,
         "Invalid URL: path parameter `id` is not valid percent-encoded UTF-8", ""},
        // The method is checked before the parameter is decoded.
        {Verb::get, "/goals/%FF", 405, "", "DELETE"},
    };
    for (const auto& c : cases) {
        Request req = make(c.method, c.target);
        const Response res = router.dispatch(req);
        // Names the target in each failure below, as the cases share the same check lines.
        SCOPED_TRACE(c.target);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        // Stays empty when the answer has no `Allow` field, which is what "" in the table expects.
        std::string allow;
        for (const auto& [k, v] : res.headers) {
            if (k == "Allow") allow = v;
        }
        EXPECT_EQ(allow, c.allow);
        if (c.status != 200) EXPECT_EQ(res.content_type, "text/plain; charset=utf-8");
    }
}

// dispatch catches nothing, so its caller has to deal with whatever a handler throws.
TEST(Router, HandlerExceptionsPassThrough) {
    Router router;
    router.add(Verb::get, "/boom",
               [](const Request&) -> Response { throw std::runtime_error("x"); });
    Request req = make(Verb::get, "/boom");
    EXPECT_THROW(router.dispatch(req), std::runtime_error);
}

TEST(Router, TellsWhichRoutesReadABody) {
    Router router;
    const auto ok = [](const Request&) { return plain_text(200, ""); };
    router.add(Verb::get, "/items/{id}", ok, Body::read);
    router.add(Verb::post, "/items/{id}", ok, Body::read);
    // Left at the default Body::none, so the same path gives different answers for DELETE and
    // POST.
    router.add(Verb::delete_, "/items/{id}", ok);
    EXPECT_TRUE(router.takes_body(Verb::post, "/items/7"));
    EXPECT_TRUE(router.takes_body(Verb::head, "/items/7"));  // HEAD runs the GET row
    EXPECT_FALSE(router.takes_body(Verb::delete_, "/items/7"));
    // A known path under an unregistered method counts as no row. Below, "/items/" fails because
    // "{id}" refuses an empty segment, and "/elsewhere" because it has one segment, not two.
    EXPECT_FALSE(router.takes_body(Verb::put, "/items/7"));
    EXPECT_FALSE(router.takes_body(Verb::post, "/items/"));
    EXPECT_FALSE(router.takes_body(Verb::post, "/elsewhere"));
}

}  // namespace
}  // namespace kivo_daemon::http
