/*
 * Pins down how one line of agent output becomes a StreamEvent and how the two pipe readers feed
 * such events into a channel. The parser tests compare whole events and the warnings logged on the
 * way. In most reader tests PipeReader runs the reader as a task: the test writes bytes to a pipe,
 * the task sends events and stamps the shared statistics, and the test receives with a time limit.
 * The clock moves only when a test advances it, so the expected stamps are exact.
 */
#include "core/transport/stream_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/util/log.h"
#include "core/util/task.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::transport::stream_json {
namespace {

using nlohmann::json;
using E = StreamEvent;

json J(std::string_view text) { return json::parse(text); }

// Has to match the parser's warning text: if the two drift apart, the check for no warnings in the
// first test passes whatever was logged, and only the counts in UnknownSystemSubtypesWarn fail.
constexpr std::string_view kUnknownSubtype =
    "stream-json: незнакомый system-subtype — возможен дрейф протокола CLI";

// Each case pairs a line with the whole event it must become, or with nothing when it holds only
// line ends. A numeric session_id turns an init into Raw, since a value of the wrong type counts
// as missing. Text that is not valid JSON is kept whole as a Raw string, even when it starts with
// a complete object.
TEST(ParseLine, DispatchByTypeAndSubtype) {
    struct Case {
        std::string line;
        std::optional<StreamEvent> event;
    };
    const std::string init = R"({"type":"system","subtype":"init","session_id":"s-1","model":"m"})";
    const std::string result = R"({"type":"result","subtype":"success","is_error":"true","session_id":"s"})";
    // The compact_metadata decides here, not the subtype: the line says status but has to come out
    // as a CompactBoundary.
    const std::string compact = R"({"type":"system","subtype":"status","compact_metadata":{"trigger":"auto"}})";
    const std::string status = R"({"type":"system","subtype":"status","permissionMode":"plan","session_id":"s"})";
    // What follows task_ becomes the event's first field, so task_started gives "started" and a
    // bare task_ gives an empty string; the number 7 as tool_use_id reads as absent.
    const std::string task = R"({"type":"system","subtype":"task_started","task_id":"t","tool_use_id":7})";
    const Case cases[] = {
        {init + "\n", E{E::Init{"s-1", J(init)}}},
        {R"({"type":"system","subtype":"init","session_id":5})",
         E{E::Raw{J(R"({"type":"system","subtype":"init","session_id":5})")}}},
        {R"({"type":"assistant","session_id":"s","parent_tool_use_id":"p","message":{"content":[]}})",
         E{E::Assistant{"s", "p", J(R"({"content":[]})")}}},
        {R"({"type":"user","parent_tool_use_id":null})", E{E::User{std::nullopt, std::nullopt, json()}}},
        {result, E{E::Result{"s", "success", false, J(result)}}},
        {R"({"type":"result","is_error":true})",
         E{E::Result{std::nullopt, std::nullopt, true, J(R"({"type":"result","is_error":true})")}}},
        {R"({"type":"control_request","request":{"subtype":"can_use_tool"}})",
         E{E::Raw{J(R"({"type":"control_request","request":{"subtype":"can_use_tool"}})")}}},
        {R"({"type":"control_request","request_id":"r-1"})", E{E::ControlRequest{"r-1", json()}}},
        {R"({"type":"control_request","request_id":"r-2","request":{"a":1}})",
         E{E::ControlRequest{"r-2", J(R"({"a":1})")}}},
        {compact, E{E::CompactBoundary{std::nullopt, "auto", J(compact)}}},
        {R"({"type":"system","subtype":"compact_boundary","session_id":"s"})",
         E{E::CompactBoundary{"s", std::nullopt,
                              J(R"({"type":"system","subtype":"compact_boundary","session_id":"s"})")}}},
        {status, E{E::Status{"s", "plan", J(status)}}},
        {task, E{E::Task{"started", std::nullopt, "t", std::nullopt, J(task)}}},
        {R"({"type":"system","subtype":"task_"})",
         E{E::Task{"", std::nullopt, std::nullopt, std::nullopt, J(R"({"type":"system","subtype":"task_"})")}}},
        {R"({"type":"User"})", E{E::Raw{J(R"({"type":"User"})")}}},
        {R"({"type":7})", E{E::Raw{J(R"({"type":7})")}}},
        {R"([1,2])", E{E::Raw{J("[1,2]")}}},
        {"plain words\r\n", E{E::Raw{json("plain words")}}},
        {R"({"type":"user"} trailing)", E{E::Raw{json(R"({"type":"user"} trailing)")}}},
        {"\"caf\xff\"\r\r\n", E{E::Raw{json("caf\uFFFD")}}},
        {"\r\n", std::nullopt},
        {"", std::nullopt},
    };
    kivo_test::LogCapture log;
    for (const Case& c : cases) EXPECT_EQ(parse_line(c.line), c.event) << c.line;
    EXPECT_THAT(log.lines_with(std::string(kUnknownSubtype)), ::testing::IsEmpty());
}

// The first line with a given subtype is logged at once, later ones are only counted, and
// flush_all writes the count. The capture keeps its earlier lines, so the expected sizes grow from
// 2 to 3 to 5.
TEST(ParseLine, UnknownSystemSubtypesWarn) {
    // What earlier tests left counted is written first, outside this capture.
    ::kivo_core::log::process_repeated_warnings().flush_all();
    kivo_test::LogCapture log;
    EXPECT_EQ(parse_line(R"({"type":"system","subtype":"hook_response"})"),
              (E{E::Raw{J(R"({"type":"system","subtype":"hook_response"})")}}));
    EXPECT_EQ(parse_line(R"({"type":"system"})"), (E{E::Raw{J(R"({"type":"system"})")}}));
    // An agent may print such lines without end: the repeats of one subtype are counted.
    for (int n = 0; n < 50; ++n) (void)parse_line(R"({"type":"system","subtype":"hook_response"})");
    auto lines = log.lines_with(std::string(kUnknownSubtype));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("WARN kivo_core::transport::stream_json: "));
    EXPECT_THAT(lines[0], ::testing::EndsWith("subtype=hook_response"));
    EXPECT_THAT(lines[1], ::testing::EndsWith("subtype=\"\""));
    ::kivo_core::log::process_repeated_warnings().flush_all();
    lines = log.lines_with(std::string(kUnknownSubtype));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[2], ::testing::HasSubstr("subtype=hook_response repeated=50 within_s="));

    // The lines of a known session are counted by it, whatever subtype each carries.
    for (int n = 0; n < 50; ++n) {
        (void)parse_line(fmt::format(R"({{"type":"system","subtype":"drift-{}"}})", n), "app:K");
    }
    ::kivo_core::log::process_repeated_warnings().flush_all();
    lines = log.lines_with(std::string(kUnknownSubtype));
    // 50 different subtypes under one key add just two lines: the full warning for drift-0 and one
    // count for the other 49.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_THAT(lines[3], ::testing::EndsWith("key=app:K subtype=drift-0"));
    EXPECT_THAT(lines[4], ::testing::HasSubstr("key=app:K repeated=49 within_s="));
}

// The limit counts the JSON quotes but not the line end, so at_limit is exactly kMaxLineBytes long
// and its string value two bytes shorter. One more byte gives the marker with the measured length,
// 8388608 + 1.
TEST(ParseLine, LinesUpToTheLimitAreParsedLongerOnesBecomeASizeMarker) {
    std::string at_limit = "\"" + std::string(kMaxLineBytes - 2, 'a') + "\"";
    auto parsed = parse_line(at_limit + "\n");
    ASSERT_TRUE(parsed);
    const auto* raw = std::get_if<E::Raw>(&parsed->value);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->value.get_ref<const std::string&>().size(), kMaxLineBytes - 2);

    EXPECT_EQ(parse_line(at_limit + "a\r\n"), (E{E::Raw{J(R"({"oversized_line_bytes":8388609})")}}));
    // The limit applies to the decoded text: each bad byte becomes three.
    EXPECT_EQ(parse_line(std::string(kMaxLineBytes - 1, 'a') + "\xff"),
              (E{E::Raw{J(R"({"oversized_line_bytes":8388610})")}}));
}

TEST(HasToolUse, OnlyAContentArrayWithAToolUseObject) {
    EXPECT_TRUE(has_tool_use(J(R"({"content":[{"type":"text"},{"type":"tool_use","id":"t"}]})")));
    for (const char* no : {R"({"content":[{"type":"text"}]})", R"({"content":[]})",
                           R"({"content":{"type":"tool_use"}})", R"({"content":["tool_use"]})",
                           R"({"content":[{"type":"Tool_use"}]})", R"({})", R"([{"type":"tool_use"}])",
                           "null"}) {
        EXPECT_FALSE(has_tool_use(J(no))) << no;
    }
}

// A reader task over a real pipe, fed by the test.
struct PipeReader {
    // Starts the task last, when the write end and the receiver are in place. The task owns the
    // read end and the sender and hands both to the reader, which is why the lambda is mutable.
    explicit PipeReader(bool stderr_side, size_t capacity = kEventCapacity) {
        int fds[2];
        // EXPECT rather than ASSERT, because a fatal gtest check cannot be used in a constructor.
        // O_CLOEXEC keeps an executed child from holding the write end open, which would delay the
        // end of file finish() relies on.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        write_end.reset(fds[1]);
        auto [tx, rx] = util::channel<StreamEvent>(capacity);
        events = std::move(rx);
        task = util::spawn("test", [this, fd = util::UniqueFd(fds[0]), tx = std::move(tx),
                                    stderr_side](std::stop_token stop) mutable {
            if (stderr_side) {
                read_stderr(std::move(fd), stats, std::move(tx), clock, stop);
            } else {
                read_stdout(std::move(fd), stats, std::move(tx), clock, stop);
            }
        });
    }
    void write(std::string_view bytes) { ASSERT_EQ(util::write_all(write_end.get(), bytes), 0); }
    std::optional<StreamEvent> next() {
        auto e = events.recv({}, util::deadline_in(kivo_test::kReadyLimit));
        if (!e) return std::nullopt;
        return *e;
    }
    // Closes the pipe and returns every event left, up to the end of the task.
    std::vector<StreamEvent> finish() {
        // Gives the reader its end of file; it then sends what it still holds and drops its
        // sender, which ends the loop below.
        write_end.reset();
        std::vector<StreamEvent> rest;
        while (auto e = next()) rest.push_back(*e);
        return rest;
    }

    // The member order matters: stats is built from clock, and task comes last so that it is
    // destroyed first, before the clock and statistics its body reaches through this.
    util::ManualClock clock;
    std::shared_ptr<SharedStats> stats = std::make_shared<SharedStats>(clock.mono_now());
    util::UniqueFd write_end;
    util::Receiver<StreamEvent> events;
    util::Task<void> task;
};

// Receiving the user event shows that the blank line before it has been handled too, so the clock
// can move on without a late stamp mixing the two steps.
TEST(ReadStdout, EveryLineMovesTheOutputTimeAndBlankOnesSendNothing) {
    PipeReader r(false);
    const util::MonoTime start = r.clock.mono_now();
    r.clock.advance(std::chrono::seconds(1));
    r.write("\r\n");
    r.write(R"({"type":"user"})" "\n");
    EXPECT_EQ(r.next(), (E{E::User{}}));
    // The blank line was stamped too, before the user line.
    EXPECT_EQ(r.stats->get().last_output_at, start + std::chrono::seconds(1));

    r.clock.advance(std::chrono::seconds(1));
    r.write("\r\n");
    r.write("\"split");  // one line over several reads, the last one without line feed
    r.write(" line\"");
    EXPECT_EQ(r.finish(), (std::vector<StreamEvent>{E{E::Raw{json("split line")}}}));
    EXPECT_EQ(r.stats->get().last_output_at, start + std::chrono::seconds(2));
    EXPECT_EQ(r.stats->get().started_at, start);
}

TEST(ReadStdout, RunawayLinesAreMeasuredNotKeptAndReadingGoesOn) {
    PipeReader r(false);
    std::thread feeder([&] {
        r.write(std::string(9'000'000, 'a') + "\n");
        // Crossing the limit in the middle of a two-byte character and with bad bytes.
        r.write(std::string(kMaxLineBytes - 1, 'b') + "\xc3\xa9" "\xff\xfe" "\n");
        // Content within the limit, padded with line ends beyond it.
        r.write(std::string("\"ok\"") + std::string(kMaxLineBytes, '\r') + "\n");
        r.write(R"({"type":"assistant"})" "\n");
    });
    EXPECT_EQ(r.next(), (E{E::Raw{J(R"({"oversized_line_bytes":9000000})")}}));
    // 8388607 letters, two bytes for the intact character and three for each of the two bad bytes:
    // 8388607 + 2 + 6 = 8388615.
    EXPECT_EQ(r.next(), (E{E::Raw{J(R"({"oversized_line_bytes":8388615})")}}));
    EXPECT_EQ(r.next(), (E{E::Raw{json("ok")}}));
    EXPECT_EQ(r.next(), (E{E::Assistant{}}));
    feeder.join();
    EXPECT_TRUE(r.finish().empty());
}

TEST(ReadStdout, ReadErrorIsReportedOnceWithTheSystemText) {
    kivo_test::TempDir dir;
    auto [tx, rx] = util::channel<StreamEvent>(4);
    util::ManualClock clock;
    auto stats = std::make_shared<SharedStats>(clock.mono_now());
    // Opening a directory read-only succeeds but reading it fails, which gives a dependable read
    // error. The call runs on the test's own thread, so the channel needs free room: nobody
    // receives until it returns.
    read_stdout(util::UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC)), stats,
                std::move(tx), clock, {});
    EXPECT_EQ(*rx.recv({}, util::no_wait), (E{E::Error{"Is a directory"}}));
    EXPECT_EQ(rx.recv({}, util::no_wait).error(), util::WaitError::closed);
}

// The receiver is gone before anything is written, so the reader's first send fails. A reader that
// ignored this would wait for more input, and the join would run into its deadline.
TEST(ReadStdout, ClosedEventChannelEndsTheReader) {
    PipeReader r(false, 1);
    r.events = {};
    r.write("\"a\"\n\"b\"\n");
    // The task ends by itself although the pipe stays open.
    EXPECT_TRUE(r.task.join({}, util::deadline_in(kivo_test::kReadyLimit)));
}

// Unlike on stdout, a blank line is an event of its own here. The carriage return is dropped
// before a line feed but kept on the last line, which ends without one.
TEST(ReadStderr, OneEventPerLineWithBadBytesReplaced) {
    PipeReader r(true);
    r.clock.advance(std::chrono::seconds(3));
    r.write("first\r\n\nbad \xff byte\nno end\r");
    EXPECT_EQ(r.finish(), (std::vector<StreamEvent>{E{E::Stderr{"first"}}, E{E::Stderr{""}},
                                                     E{E::Stderr{"bad \uFFFD byte"}},
                                                     E{E::Stderr{"no end\r"}}}));
    EXPECT_EQ(r.stats->get().last_output_at, r.stats->get().started_at + std::chrono::seconds(3));
}

}  // namespace
}  // namespace kivo_core::transport::stream_json
