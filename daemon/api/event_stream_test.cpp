#include "daemon/api/event_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/store/sqlite.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon::routes {
namespace {

namespace store = kivo_core::store;

TEST(EventStream, LastEventIdIsASignedDecimalOrNothing) {
    struct Case {
        const char* value;
        std::optional<int64_t> cursor;
    };
    const Case cases[] = {
        {"41", 41},
        {"+41", 41},
        {"-41", -41},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"4 2", std::nullopt},
        {"42\t", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // an Arabic-Indic digit one
        {"abc", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_last_event_id(c.value), c.cursor) << c.value;
}

// Records what the stream writes; can hold a write, and ends the stream once `until` returns
// true for the text written so far.
class RecordingWriter : public http::StreamWriter {
  public:
    explicit RecordingWriter(std::function<bool(const std::vector<std::string>&)> until)
        : until_(std::move(until)) {}

    bool write(std::string_view bytes) override {
        if (hold_at_ && writes.size() == *hold_at_) {
            reached_.set_value();
            release_.wait();
        }
        writes.emplace_back(bytes);
        if (until_(writes)) stop_.request_stop();
        return true;
    }
    std::stop_token stop_token() const override { return stop_.get_token(); }

    // Makes write number `n` (from 0) wait until release() once reached() is ready.
    void hold_write(size_t n) { hold_at_ = n; }
    std::future<void> reached() { return reached_.get_future(); }
    void release() { release_promise_.set_value(); }

    std::vector<std::string> writes;

  private:
    std::function<bool(const std::vector<std::string>&)> until_;
    std::stop_source stop_;
    std::optional<size_t> hold_at_;
    std::promise<void> reached_;
    std::promise<void> release_promise_;
    std::shared_future<void> release_ = release_promise_.get_future().share();
};

struct Store {
    Store() {
        auto conn = store::Connection::open(dir / "core.db", store::OpenMode::read_write_create);
        if (!conn) throw std::runtime_error(conn.error().text());
        auto created = store::RunStore::create(store::DbHandle(std::move(*conn)));
        if (!created) throw std::runtime_error(created.error().text());
        runs = std::move(*created);
    }
    // Stores events with seq 1..n in one statement.
    void fill(int n) {
        auto guard = runs->handle().lock(store::kRunDbLock);
        ASSERT_TRUE(store::execute(
            guard.conn(),
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) "
            "INSERT INTO stream_events (run_id, session_key, event) "
            "SELECT 'daemon', 'k', '{\"n\":' || x || '}' FROM c",
            n));
    }

    kivo_test::TempDir dir;
    std::optional<store::RunStore> runs;
};

dto::SseFrame live_stream(int64_t seq) {
    return dto::sse_frame(dto::SseStreamDto{.session_key = "live", .seq = seq, .event = nullptr});
}

std::string stored_frame(int64_t seq) {
    return "event: stream\nid: " + std::to_string(seq) +
           "\ndata: {\"kind\":\"stream\",\"session_key\":\"k\",\"seq\":" + std::to_string(seq) +
           ",\"event\":{\"n\":" + std::to_string(seq) + "}}\n\n";
}

TEST(EventStream, ReplayReadsEveryPageWhenNoLiveEventIsSeen) {
    Store s;
    s.fill(12001);
    EventBroadcast events(kEventStreamCapacity);
    RecordingWriter out([](const auto& w) { return w.back() == dto::kSseKeepAlive; });
    run_event_stream(events.subscribe(), "SNAP", 0, s.runs,
                     {.keep_alive = std::chrono::milliseconds(1)}, out);
    ASSERT_EQ(out.writes.size(), 1u + 12001u + 1u);
    EXPECT_EQ(out.writes.front(), "SNAP");
    EXPECT_EQ(out.writes[1], stored_frame(1));
    EXPECT_EQ(out.writes[5001], stored_frame(5001));
    EXPECT_EQ(out.writes[12001], stored_frame(12001));
}

TEST(EventStream, ReplayStopsWhereTheLiveEventsBeginAndHeldLiveEventsFollow) {
    Store s;
    s.fill(12001);
    EventBroadcast events(kEventStreamCapacity);
    auto subscription = events.subscribe();
    // Broadcast after subscribing and before the replay ends: held, then sent after it.
    events.send(dto::sse_frame(dto::SseEscalationDto{.escalation = "merge-conflict"}));
    events.send(live_stream(5001));
    const std::string last_live = live_stream(5001).text;
    RecordingWriter out([&](const auto& w) { return w.back() == last_live; });
    run_event_stream(std::move(subscription), "SNAP", 0, s.runs, {}, out);
    // Page one (seq 1..5000) reaches the first live seq: no second page is read.
    ASSERT_EQ(out.writes.size(), 1u + 5000u + 2u);
    EXPECT_EQ(out.writes[5000], stored_frame(5000));
    EXPECT_TRUE(out.writes[5001].starts_with("event: escalation\n"));
    EXPECT_EQ(out.writes[5002], last_live);
}

TEST(EventStream, WithoutCursorOrStoreNothingIsReplayed) {
    Store s;
    s.fill(3);
    EventBroadcast events(kEventStreamCapacity);
    for (const auto& runs : {s.runs, std::optional<store::RunStore>()}) {
        for (const std::optional<int64_t> cursor :
             {std::optional<int64_t>(), std::optional<int64_t>(0)}) {
            if (runs && cursor) continue;  // the replaying case
            auto subscription = events.subscribe();
            events.send(live_stream(77));
            RecordingWriter out([](const auto& w) { return w.size() == 2; });
            run_event_stream(std::move(subscription), "SNAP", cursor, runs, {}, out);
            EXPECT_EQ(out.writes, (std::vector<std::string>{"SNAP", live_stream(77).text}));
        }
    }
}

TEST(EventStream, SubscriberThatFallsTooFarBehindIsEnded) {
    EventBroadcast events(kEventStreamCapacity);
    RecordingWriter out([](const auto&) { return false; });
    out.hold_write(1);  // the first live event: the client has stopped reading
    auto reached = out.reached();
    std::thread stream([&] { run_event_stream(events.subscribe(), "SNAP", {}, {}, {}, out); });
    // Wait for the subscription: a broadcast before it would reach nobody.
    while (events.subscribers() == 0) std::this_thread::yield();
    events.send(live_stream(1));
    reached.wait();
    for (int i = 2; i <= 1 + 1100; ++i) events.send(live_stream(i));
    out.release();
    stream.join();  // ends by itself: no stop, no close
    // The queued 1024 still go out, then the lag ends the stream.
    ASSERT_EQ(out.writes.size(), 1u + 1u + kEventStreamCapacity);
    EXPECT_EQ(out.writes.back(), live_stream(1 + kEventStreamCapacity).text);
    EXPECT_EQ(events.subscribers(), 0u);
}

TEST(EventStream, ClosedBroadcastEndsTheStream) {
    EventBroadcast events(kEventStreamCapacity);
    auto subscription = events.subscribe();
    events.send(live_stream(5));
    events.close();
    RecordingWriter out([](const auto&) { return false; });
    run_event_stream(std::move(subscription), "SNAP", {}, {}, {}, out);
    EXPECT_EQ(out.writes, (std::vector<std::string>{"SNAP", live_stream(5).text}));
}


// Takes every frame offered without waiting, and records each write with how it came.
class AtOnceWriter : public http::StreamWriter {
  public:
    bool write(std::string_view bytes) override { return record(bytes, false); }
    bool write_now(std::string_view bytes) override { return record(bytes, true); }
    std::stop_token stop_token() const override { return stop_.get_token(); }
    void end() { stop_.request_stop(); }

    std::vector<std::string> writes() const {
        std::lock_guard lock(mu_);
        return writes_;
    }
    int at_once() const {
        std::lock_guard lock(mu_);
        return at_once_;
    }

  private:
    bool record(std::string_view bytes, bool now) {
        std::lock_guard lock(mu_);
        writes_.emplace_back(bytes);
        at_once_ += now ? 1 : 0;
        return true;
    }
    mutable std::mutex mu_;
    std::vector<std::string> writes_;
    int at_once_ = 0;
    std::stop_source stop_;
};

// A frame sent while the stream waits goes out from the sender's thread; written either way,
// every frame reaches the client once and in the order sent.
TEST(EventStream, FramesSentWhileTheStreamWaitsGoOutAtOnceAndInOrder) {
    EventBroadcast events(kEventStreamCapacity);
    AtOnceWriter out;
    std::thread stream([&] {
        run_event_stream(events.subscribe(), "SNAP", {}, {}, {.keep_alive = std::chrono::hours(1)},
                         out);
    });
    while (events.subscribers() == 0) std::this_thread::yield();
    // Each frame once the one before is written, until one went out from this thread.
    std::vector<std::string> sent{"SNAP"};
    while (out.at_once() == 0) {
        sent.push_back(live_stream(static_cast<int64_t>(sent.size())).text);
        events.send(live_stream(static_cast<int64_t>(sent.size() - 1)));
        while (out.writes().size() < sent.size()) std::this_thread::yield();
    }
    out.end();
    stream.join();
    EXPECT_EQ(out.writes(), sent);
}

}  // namespace
}  // namespace kivo_daemon::routes
