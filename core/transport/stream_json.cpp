/*
 * Turns the bytes of an agent's two output pipes into StreamEvents and sends them to an event
 * channel. read_stdout cuts its chunks at line feeds and gathers a line in a LineBuffer; take()
 * passes it to parse_line, which decodes, trims and measures it, and parse_text then picks the
 * event by the JSON "type", leaving system messages to system_event. Once a line outgrows the
 * buffer, LossyLength counts it instead of keeping it. read_stderr sends its lines as plain text.
 * Both loops wait in wait_readable, which watches the pipe and the stop request together.
 */
#include "core/transport/stream_json.h"

#include <poll.h>

#include <string>
#include <vector>

#include "core/util/json_read.h"
#include "core/util/json_value.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace kivo_core::transport::stream_json {
namespace {

constexpr std::string_view kTarget = "kivo_core::transport::stream_json";

using util::json::find_member;
using util::json::string_member;

// Returns a copy, so the text stays valid after the caller moves the JSON value into an event.
std::optional<std::string> optional_text(const nlohmann::json& value, std::string_view key) {
    if (const std::string* s = string_member(value, key)) return *s;
    return std::nullopt;
}

// An absent member and an explicit JSON null give the same result, a null value.
nlohmann::json member_or_null(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* member = find_member(value, key);
    return member == nullptr ? nlohmann::json() : *member;
}

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

// Removes the whole trailing run, so "x\r\r\n" becomes "x". The result is a view into the caller's
// text and must not outlive it.
std::string_view strip_line_ends(std::string_view text) {
    while (!text.empty() && is_line_end(text.back())) text.remove_suffix(1);
    return text;
}

// Both callers pass the decoded length without trailing CR and LF, so the marker means the same
// whether the line was stored whole or only counted.
StreamEvent oversized(std::size_t bytes) {
    nlohmann::json marker = nlohmann::json::object();
    marker["oversized_line_bytes"] = bytes;
    return {StreamEvent::Raw{std::move(marker)}};
}

// Takes the message by value and moves it into the event. The subtype pointer looks into that
// message, so each branch reads what it needs before the move. The order of the tests matters,
// since the compact test can also match a message with another subtype.
StreamEvent system_event(nlohmann::json value, std::string_view session) {
    const std::string* subtype = string_member(value, "subtype");
    if (subtype != nullptr && *subtype == "init") {
        if (const std::string* id = string_member(value, "session_id")) {
            // The id lives inside value, so it is copied out before value is moved.
            std::string session_id = *id;
            return {StreamEvent::Init{std::move(session_id), std::move(value)}};
        }
        // An init message without a text session id is kept as Raw and logs no warning, because
        // its subtype is a known one.
        return {StreamEvent::Raw{std::move(value)}};
    }
    // Either sign is enough: a message with subtype "status" that carries "compact_metadata"
    // becomes a CompactBoundary, not a Status.
    if ((subtype != nullptr && *subtype == "compact_boundary") || value.contains("compact_metadata")) {
        std::optional<std::string> trigger;
        if (const nlohmann::json* metadata = find_member(value, "compact_metadata")) {
            trigger = optional_text(*metadata, "trigger");
        }
        auto session_id = optional_text(value, "session_id");
        return {StreamEvent::CompactBoundary{std::move(session_id), std::move(trigger),
                                             std::move(value)}};
    }
    if (subtype != nullptr && *subtype == "status") {
        auto session_id = optional_text(value, "session_id");
        auto mode = optional_text(value, "permissionMode");
        return {StreamEvent::Status{std::move(session_id), std::move(mode), std::move(value)}};
    }
    if (subtype != nullptr && subtype->starts_with("task_")) {
        // Five is the length of "task_", so "task_started" gives "started" and a bare "task_"
        // gives an empty kind. Braced initializers run left to right, so the texts are read before
        // value is moved from.
        return {StreamEvent::Task{subtype->substr(5), optional_text(value, "session_id"),
                                  optional_text(value, "task_id"),
                                  optional_text(value, "tool_use_id"), std::move(value)}};
    }
    log_unknown_system_subtype(value, session);
    return {StreamEvent::Raw{std::move(value)}};
}

// Counts the bytes that from_utf8_lossy would make of a text fed in pieces, without keeping
// the text: the length of a runaway line whose content is no longer stored.
class LossyLength {
public:
    void feed(std::string_view bytes) {
        // Joins the tail held back by the previous call, so a character split between two pieces
        // is decoded as one.
        pending_.append(bytes);
        // A decoder starts afresh at every byte that is not a continuation byte, and a
        // sequence attempt spans at most four bytes: cutting there splits nothing.
        std::size_t last_start = pending_.size();
        for (std::size_t i = pending_.size(); i > 0; --i) {
            if ((static_cast<unsigned char>(pending_[i - 1]) & 0xC0) != 0x80) {
                last_start = i - 1;
                break;
            }
        }
        // Everything before the last start byte is counted now, and a tail of one to three bytes
        // waits. Feeding "ab" plus E2 82 counts 2 and holds two bytes; a following AC makes three,
        // still held, and finish() adds them for a total of 5. Without a start byte, or with a
        // tail of four or more, all is counted, so at most three bytes stay pending.
        std::size_t cut = last_start;
        if (last_start == pending_.size() || pending_.size() - last_start >= 4) cut = pending_.size();
        total_ += util::from_utf8_lossy(std::string_view(pending_).substr(0, cut)).size();
        pending_.erase(0, cut);
    }
    // Counts the held tail as it stands, even an incomplete sequence. The total is not reset;
    // LineBuffer replaces the whole counter for the next line.
    std::size_t finish() {
        total_ += util::from_utf8_lossy(pending_).size();
        pending_.clear();
        return total_;
    }

private:
    std::string pending_;
    std::size_t total_ = 0;
};

// One standard-output line being read: stored up to just past the parse limit, counted beyond.
class LineBuffer {
public:
    // `session`: the agent's session, for what is said about its lines.
    explicit LineBuffer(std::string session = {}) : session_(std::move(session)) {}

    void append(std::string_view bytes) {
        if (!overflow_ && line_.size() + bytes.size() <= kStoreLimit) {
            line_.append(bytes);
            return;
        }
        // Runs once per line, on the piece that no longer fits. The counter must get the stored
        // part before the code below adds the start of the new piece to line_, or those bytes
        // would be counted twice.
        if (!overflow_) {
            overflow_ = true;
            count_.feed(line_);
            track_line_ends(line_);
        }
        // Fills the store exactly to its limit: with 8388600 bytes held, a 100-byte piece adds 9.
        // The counter still gets the whole piece.
        if (line_.size() < kStoreLimit) line_.append(bytes.substr(0, kStoreLimit - line_.size()));
        count_.feed(bytes);
        track_line_ends(bytes);
    }

    bool empty() const { return line_.empty(); }

    // The event of the line read so far, and a fresh start.
    std::optional<StreamEvent> take() {
        std::optional<StreamEvent> event;
        if (!overflow_) {
            event = parse_line(line_, session_);
        } else {
            // Trailing CR and LF decode to one byte each, so the raw run can be subtracted from
            // the decoded length. For 8388608 letters plus CR LF, 8388610 - 2 = 8388608, which is
            // within the limit, so the line is still parsed. A line of nothing but line ends gives
            // 0 and no event.
            std::size_t length = count_.finish() - line_end_run_;
            if (length > kMaxLineBytes) {
                event = oversized(length);
            } else if (length > 0) {
                // Only line ends were dropped, and the stored beginning holds all the rest.
                event = parse_line(line_, session_);
            }
        }
        *this = LineBuffer(std::move(session_));
        return event;
    }

private:
    // The extra byte lets a line of the greatest length be stored together with its LF.
    static constexpr std::size_t kStoreLimit = kMaxLineBytes + 1;

    void track_line_ends(std::string_view bytes) {
        std::size_t run = 0;
        while (run < bytes.size() && is_line_end(bytes[bytes.size() - 1 - run])) ++run;
        // A piece made only of line ends extends the earlier run, and any other piece starts it
        // anew: "abc\r" then "\n" gives 1, then 2. An empty piece changes nothing.
        line_end_run_ = run == bytes.size() ? line_end_run_ + run : run;
    }

    std::string session_;
    std::string line_;
    bool overflow_ = false;
    LossyLength count_;
    std::size_t line_end_run_ = 0;
};

// Waits until `fd` is readable or `stop` is requested; false on stop.
bool wait_readable(int fd, const util::StopWaker& waker, const std::stop_token& stop) {
    for (;;) {
        if (stop.stop_requested()) return false;
        pollfd fds[2] = {{fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
        int r = ::poll(fds, waker.fd() >= 0 ? 2 : 1, -1);
        if (stop.stop_requested()) return false;
        // Any result counts, not just POLLIN: a hang-up must also reach read(), which then reports
        // end of file.
        if (r > 0 && fds[0].revents != 0) return true;
        if (r < 0 && errno != EINTR) return true;  // let read() report the problem
    }
}

}  // namespace

std::optional<StreamEvent> parse_line(std::string_view bytes, std::string_view session) {
    std::string decoded = util::from_utf8_lossy(bytes);
    std::string_view text = strip_line_ends(decoded);
    if (text.empty()) return std::nullopt;
    // The limit applies to the decoded text, whose size can differ from the raw bytes when invalid
    // UTF-8 is replaced.
    if (text.size() > kMaxLineBytes) return oversized(text.size());
    return parse_text(text, session);
}

StreamEvent parse_text(std::string_view text, std::string_view session) {
    nlohmann::json value;
    util::json::Reader reader(text);
    // Text that fails either step is kept whole as a JSON string, so a plain log line still
    // reaches the consumer.
    if (!reader.read_raw(value) || !reader.finish()) {
        return {StreamEvent::Raw{nlohmann::json(std::string(text))}};
    }
    const std::string* type = string_member(value, "type");
    if (type == nullptr) return {StreamEvent::Raw{std::move(value)}};
    // These two events keep only the copied members; the rest of the line is dropped with value.
    if (*type == "user" || *type == "assistant") {
        auto session_id = optional_text(value, "session_id");
        auto parent = optional_text(value, "parent_tool_use_id");
        nlohmann::json message = member_or_null(value, "message");
        if (*type == "user") {
            return {StreamEvent::User{std::move(session_id), std::move(parent), std::move(message)}};
        }
        return {StreamEvent::Assistant{std::move(session_id), std::move(parent), std::move(message)}};
    }
    if (*type == "result") {
        const nlohmann::json* is_error = find_member(value, "is_error");
        // The type is tested before get<bool>(), which throws on another type; 1 or "true" leaves
        // the flag false.
        bool error = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
        auto session_id = optional_text(value, "session_id");
        auto subtype = optional_text(value, "subtype");
        return {StreamEvent::Result{std::move(session_id), std::move(subtype), error, std::move(value)}};
    }
    if (*type == "control_request") {
        const std::string* id = string_member(value, "request_id");
        if (id == nullptr) return {StreamEvent::Raw{std::move(value)}};
        return {StreamEvent::ControlRequest{*id, member_or_null(value, "request")}};
    }
    if (*type == "system") return system_event(std::move(value), session);
    return {StreamEvent::Raw{std::move(value)}};
}

// Content that is plain text instead of an array gives false, and the search stops at the first
// matching block.
bool has_tool_use(const nlohmann::json& message) {
    const nlohmann::json* content = find_member(message, "content");
    if (content == nullptr || !content->is_array()) return false;
    for (const nlohmann::json& block : *content) {
        const std::string* type = string_member(block, "type");
        if (type != nullptr && *type == "tool_use") return true;
    }
    return false;
}

// Only reads value, so system_event must call it before moving the message into its Raw event.
void log_unknown_system_subtype(const nlohmann::json& value, std::string_view session) {
    const std::string* subtype = string_member(value, "subtype");
    std::string said = subtype != nullptr ? *subtype : std::string();
    constexpr std::string_view kMessage =
        "stream-json: незнакомый system-subtype — возможен дрейф протокола CLI";
    // One per line an agent prints: an agent may print such lines without end, and with a
    // subtype of its own choosing on each, so they are counted by the session that prints them.
    if (session.empty()) {
        log::process_repeated_warnings().warn(kTarget, kMessage, {"subtype", std::move(said)});
        return;
    }
    log::process_repeated_warnings().warn(kTarget, kMessage, {"key", std::string(session)},
                                          {{"subtype", std::move(said)}});
}

void read_stdout(util::UniqueFd pipe, std::shared_ptr<SharedStats> stats,
                 EventSink events, const util::Clock& clock, std::stop_token stop,
                 std::string session) {
    util::StopWaker waker(stop);
    std::vector<char> buffer(kStdoutBuffer);
    LineBuffer line(std::move(session));
    // Returns false when the reader should end because the event could not be sent. A blank line
    // yields no event, yet it still stamps the output time and reading goes on.
    auto emit = [&]() {
        stats->stamp_output(clock.mono_now());
        std::optional<StreamEvent> event = line.take();
        return !event || events.send(std::move(*event), stop).has_value();
    };
    for (;;) {
        if (!wait_readable(pipe.get(), waker, stop)) return;
        long n = util::read_some(pipe.get(), buffer.data(), buffer.size());
        if (n < 0) {
            (void)events.send({StreamEvent::Error{util::errno_text(errno)}}, stop);
            return;
        }
        if (n == 0) {
            // The last line may lack a line feed, so what has gathered is still parsed at end of
            // file.
            if (!line.empty()) emit();
            return;
        }
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        // One chunk may hold several lines or part of one: "a\nb" emits "a" and leaves "b" for the
        // next read. The LF goes into the buffer too, where it is counted and trimmed as a line
        // end.
        for (std::size_t lf; (lf = chunk.find('\n')) != std::string_view::npos;) {
            line.append(chunk.substr(0, lf + 1));
            chunk.remove_prefix(lf + 1);
            if (!emit()) return;
        }
        line.append(chunk);
    }
}

void read_stderr(util::UniqueFd pipe, std::shared_ptr<SharedStats> stats,
                 EventSink events, const util::Clock& clock, std::stop_token stop) {
    util::StopWaker waker(stop);
    std::vector<char> buffer(kStderrBuffer);
    std::string line;
    auto emit = [&](bool had_line_feed) {
        stats->stamp_output(clock.mono_now());
        std::string_view text = line;
        // Only one CR that belonged to a CR LF pair is dropped: "x\r\n" gives "x", while an
        // unfinished "x\r" at end of file keeps its CR.
        if (had_line_feed && text.ends_with('\r')) text.remove_suffix(1);
        // Undecodable bytes must not end the reader: an undrained pipe would stall the agent.
        bool sent = events.send({StreamEvent::Stderr{util::from_utf8_lossy(text)}}, stop).has_value();
        // Must follow the send, because text is a view into line.
        line.clear();
        return sent;
    };
    for (;;) {
        if (!wait_readable(pipe.get(), waker, stop)) return;
        long n = util::read_some(pipe.get(), buffer.data(), buffer.size());
        if (n <= 0) {
            // End of file flushes an unfinished line; a read error ends the loop without an event.
            if (n == 0 && !line.empty()) emit(false);
            return;
        }
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        for (std::size_t lf; (lf = chunk.find('\n')) != std::string_view::npos;) {
            line.append(chunk.substr(0, lf));
            chunk.remove_prefix(lf + 1);
            if (!emit(true)) return;
        }
        line.append(chunk);
    }
}

}  // namespace kivo_core::transport::stream_json
