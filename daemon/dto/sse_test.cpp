/*
 * Pins the exact bytes of the event stream and the strict reading of the feed. The first test
 * passes events of the three kinds through `write_sse_event` and `sse_frame` and expects the same
 * text from both. The second turns stored text into a JSON value, and the third writes a feed,
 * reads it back and then tries malformed records. Expected texts are literals, so a changed key
 * order or spacing fails here.
 */
#include "daemon/dto/sse.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo_daemon::dto {
namespace {

TEST(SseEvent, FramesEachKindWithKindFirstAndAnIdOnlyForStreamEvents) {
    // The snapshot's own seq of 7 belongs in the data line and must not produce an `id:` line.
    // Fields left unset here show up in the expected text with their defaults.
    SnapshotDto snapshot;
    snapshot.run_id = "daemon";
    snapshot.seq = 7;
    snapshot.credit.total = 1;
    struct Case {
        SseEventDto event;
        std::string wire;
    };
    // The inner object is given as z, kind and expected as kind, z, because JSON values keep their
    // keys sorted; its own "kind" stays nested beside the outer one. In the escalation case the
    // message holds a real line break, while the raw expected string holds a backslash and an n.
    const Case cases[] = {
        {SseStreamDto{.session_key = "app:KIV-1",
                      .seq = 42,
                      .event = nlohmann::json::parse(R"({"z":1,"kind":"assistant"})")},
         "event: stream\nid: 42\n"
         R"(data: {"kind":"stream","session_key":"app:KIV-1","seq":42,"event":{"kind":"assistant","z":1}})"
         "\n\n"},
        {SseStreamDto{.session_key = "k", .seq = -3, .event = nullptr},
         "event: stream\nid: -3\n"
         R"(data: {"kind":"stream","session_key":"k","seq":-3,"event":null})"
         "\n\n"},
        {snapshot,
         "event: snapshot\n"
         R"(data: {"kind":"snapshot","schema_version":"1","run_id":"daemon","seq":7,"sessions":[],)"
         R"("pending":[],"credit":{"used":0,"total":1,"limited":false,"limited_until":null,)"
         R"("reset_hint":null},"aux":0,"registry":[],"counts":{"working":0,"service":0,)"
         R"("queued":0},"peak_live":0})"
         "\n\n"},
        // A line break inside a text must not split the data line.
        {SseEscalationDto{.escalation = "merge-conflict",
                          .issue = "app",
                          .message = "rebase упал\nнужен человек",
                          .at = "1700000000"},
         "event: escalation\n"
         R"(data: {"kind":"escalation","escalation":"merge-conflict","issue":"app",)"
         R"("message":"rebase упал\nнужен человек","at":"1700000000"})"
         "\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_sse_event(c.event), c.wire);
        const SseFrame frame = sse_frame(c.event);
        EXPECT_EQ(frame.text, c.wire);
        // Negative seqs such as -3 are valid, so a missing seq is told by the empty optional and
        // not by a special number.
        if (const auto* s = std::get_if<SseStreamDto>(&c.event)) {
            EXPECT_EQ(frame.stream_seq, s->seq);
        } else {
            EXPECT_EQ(frame.stream_seq, std::nullopt);
        }
    }
}

TEST(SseEvent, StoredEventTextBecomesASortedValueOrNull) {
    struct Case {
        const char* stored;
        const char* value;  // compact
    };
    // Blanks around a single value are accepted, but a second value after the first, a cut-off
    // object and empty text give null.
    const Case cases[] = {
        {R"({"type":"assistant","message":{"role":"x","content":[]},"a":null})",
         R"({"a":null,"message":{"content":[],"role":"x"},"type":"assistant"})"},
        {"  [1,\"two\"]  ", R"([1,"two"])"},
        {"17", "17"},
        {"not json", "null"},
        {R"({"a":1} {"b":2})", "null"},
        {"", "null"},
        {R"({"a":)", "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stored_event_value(c.stored).dump(), c.value) << c.stored;
    }
}

TEST(FeedEvent, WritesInRecordOrderAndReadsBackStrictly) {
    const std::vector<FeedEventDto> feed = {
        {.seq = 5, .session_key = "a", .event = nlohmann::json::parse(R"({"k":[1]})")},
        {.seq = -1, .session_key = "b", .event = nullptr},
    };
    const std::string text = kivo_core::util::json::to_compact(feed);
    EXPECT_EQ(text, R"([{"seq":5,"session_key":"a","event":{"k":[1]}},)"
                    R"({"seq":-1,"session_key":"b","event":null}])");
    EXPECT_EQ(read_feed(text), feed);

    // Keys may come in any order and the nested unknown key is skipped whole.
    auto any_order = read_feed(R"([{"event":"x","extra":{"y":1},"session_key":"s","seq":9}])");
    ASSERT_TRUE(any_order) << any_order.error().text();
    EXPECT_EQ(any_order->front(), (FeedEventDto{.seq = 9, .session_key = "s", .event = "x"}));

    struct Bad {
        const char* text;
        const char* message;  // how the error message starts
    };
    // Each text breaks one rule. 9223372036854775808 is 2^63, one above the largest int64_t, so it
    // fails as a value and not as a type.
    const Bad bad[] = {
        {R"([{"seq":1.5,"session_key":"s","event":1}])", "invalid type: floating point `1.5`"},
        {R"([{"seq":"1","session_key":"s","event":1}])", "invalid type: string \"1\""},
        {R"([{"seq":9223372036854775808,"session_key":"s","event":1}])", "invalid value"},
        {R"([{"seq":1,"session_key":"s"}])", "missing field `event`"},
        {R"([{"session_key":"s","event":1}])", "missing field `seq`"},
        {R"([{"seq":1,"event":null}])", "missing field `session_key`"},
        {R"([{"seq":1,"seq":2,"session_key":"s","event":1}])", "duplicate field `seq`"},
    };
    for (const auto& b : bad) {
        auto out = read_feed(b.text);
        ASSERT_FALSE(out) << b.text;
        // Compares the start alone, which leaves the rest of the message free to change.
        EXPECT_TRUE(out.error().message.starts_with(b.message))
            << b.text << " → " << out.error().message;
    }
}

}  // namespace
}  // namespace kivo_daemon::dto
