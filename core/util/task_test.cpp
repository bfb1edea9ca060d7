/*
 * Runs small task bodies on real threads and checks what the handle reports after a return, an
 * exception, an abort, a caller's stop and a detach. Channels hold a body at a known point: while
 * the sender lives and nothing is sent, `recv` ends only through the task's stop token. That fixes
 * the order of events without sleeps.
 */
#include "core/util/task.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "core/util/channel.h"
#include "core/util/log.h"

namespace kivo_core::util {
namespace {

TEST(Task, JoinGivesTheBodysResult) {
    auto t = spawn("kivo_core::util::test", [](std::stop_token) { return 41 + 1; });
    EXPECT_EQ(t.join({}), 42);
    // Taking the result leaves `done` set, so the task still counts as finished while a second
    // join gets `closed`.
    EXPECT_TRUE(t.finished());
    EXPECT_EQ(t.join({}), std::unexpected(WaitError::closed));  // taken already

    int touched = 0;
    auto v = spawn("kivo_core::util::test", [&touched](std::stop_token) { touched = 1; });
    // A void body stores an empty placeholder as its result, which lets join tell a normal return
    // from a failure.
    EXPECT_TRUE(v.join({}));
    EXPECT_EQ(touched, 1);
}

TEST(Task, AbortWakesTheBodysWaitAtOnce) {
    auto [tx, rx] = channel<int>(1);
    auto t = spawn("kivo_core::util::test", [rx = std::move(rx)](std::stop_token stop) mutable {
        auto r = rx.recv(stop);
        return r ? WaitError::closed : r.error();
    });
    // A wait that times out takes nothing, so the join after the abort can still fetch the result.
    EXPECT_EQ(t.join({}, no_wait), std::unexpected(WaitError::timed_out));
    t.abort();
    // `stopped` is here the value the body returned, not an error of the join: unlike `outcome`,
    // `join` hands over the result of an aborted task too.
    EXPECT_EQ(t.join({}), WaitError::stopped);
}

TEST(Task, DestroyingATaskAbortsAndJoinsIt) {
    auto [tx, rx] = channel<int>(1);
    {
        auto t = spawn("kivo_core::util::test",
                       [rx = std::move(rx)](std::stop_token stop) mutable { (void)rx.recv(stop); });
    }
    EXPECT_TRUE(tx.closed());  // the body ended and dropped its receiver
}

TEST(Task, EscapingExceptionIsLoggedAndEndsTheTaskWithoutResult) {
    std::ostringstream out;
    log::init({.filter = "info", .color = false, .out = &out});
    auto t = spawn("kivo_core::util::test", [](std::stop_token) -> int {
        throw std::runtime_error("boom");
    });
    // The failure is logged before the task is marked done, so once join returns the text is in
    // `out`.
    EXPECT_EQ(t.join({}), std::unexpected(WaitError::closed));
    EXPECT_NE(out.str().find("kivo_core::util::test: task failed error=boom"), std::string::npos)
        << out.str();
    // Sets the logger up anew before the local stream `out` is destroyed.
    log::init({.color = false});
}

TEST(Task, CallerStopEndsTheJoinNotTheTask) {
    auto [tx, rx] = channel<int>(1);
    auto t = spawn("kivo_core::util::test",
                   [rx = std::move(rx)](std::stop_token stop) mutable { return rx.recv(stop); });
    std::stop_source caller;
    caller.request_stop();
    // The caller's token is checked before `done` and the result stays untaken, so the later join
    // still receives the 9.
    EXPECT_EQ(t.join(caller.get_token()), std::unexpected(WaitError::stopped));
    ASSERT_TRUE(tx.send(9, {}));
    auto r = t.join({});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 9);
}

TEST(Task, OutcomeTellsHowTheBodyEnded) {
    std::ostringstream out;
    log::init({.filter = "off", .color = false, .out = &out});

    auto finished = spawn("kivo_core::util::test", [](std::stop_token) { return 5; });
    auto f = finished.outcome({});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->end, TaskEnd::finished);
    EXPECT_EQ(f->value, 5);
    EXPECT_EQ(finished.outcome({}), std::unexpected(WaitError::closed));  // taken already

    auto with_text = spawn("kivo_core::util::test", [](std::stop_token) -> int {
        throw std::runtime_error("boom");
    });
    auto p = with_text.outcome({});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->end, TaskEnd::panicked);
    EXPECT_EQ(p->panic_message, "boom");
    EXPECT_FALSE(p->value);
    EXPECT_EQ(with_text.outcome({}), std::unexpected(WaitError::closed));

    // An int is no std::exception, so the end is `panicked` but there is no message.
    auto without_text = spawn("kivo_core::util::test", [](std::stop_token) -> int { throw 7; });
    auto q = without_text.outcome({});
    ASSERT_TRUE(q);
    EXPECT_EQ(q->end, TaskEnd::panicked);
    EXPECT_FALSE(q->panic_message);

    // The body sees the abort at its wait and returns; the value it returns is not a result.
    auto [tx, rx] = channel<int>(1);
    auto aborted =
        spawn("kivo_core::util::test", [rx = std::move(rx)](std::stop_token stop) mutable {
            (void)rx.recv(stop);
            return 1;
        });
    // Works whether or not the body has reached `recv` yet: with nothing sent, it can return only
    // after the stop was requested, so the end is always `cancelled`.
    aborted.abort();
    auto c = aborted.outcome({});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->end, TaskEnd::cancelled);
    EXPECT_FALSE(c->value);

    // An abort after the body returned changes nothing.
    auto early = spawn("kivo_core::util::test", [](std::stop_token) { return 3; });
    while (!early.finished()) std::this_thread::yield();
    // Whether a task was cancelled is recorded before `done` becomes visible, so this late request
    // cannot alter the end.
    early.abort();
    auto e = early.outcome({});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->end, TaskEnd::finished);
    EXPECT_EQ(e->value, 3);
    log::init({.color = false});
}

TEST(Task, DetachedTaskRunsOnAfterItsHandleIsGone) {
    auto [go_tx, go_rx] = channel<int>(1);
    auto [done_tx, done_rx] = channel<int>(1);
    {
        auto t = spawn("kivo_core::util::test",
                       [go_rx = std::move(go_rx), done_tx = std::move(done_tx)](
                           std::stop_token stop) mutable {
                           auto v = go_rx.recv(stop);
                           if (v) (void)done_tx.send(*v + 1, stop);
                       });
        t.detach();
    }
    // Sent only after the handle is gone: an aborted body would have left `recv` without a value
    // and never sent 1 + 1 = 2.
    ASSERT_TRUE(go_tx.send(1, {}));
    EXPECT_EQ(done_rx.recv({}), 2);  // not aborted by the drop
}

}  // namespace
}  // namespace kivo_core::util
