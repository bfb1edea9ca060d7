#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/transport/session.h"
#include "core/transport/stream_event.h"
#include "core/util/channel.h"
#include "core/util/clock.h"
#include "core/util/fd.h"

// The readers of an agent's output pipes: every standard-output line becomes one StreamEvent,
// every standard-error line one Stderr event. Both stamp the session's last output time for
// every line. Nothing the agent prints can stop a session: what is not understood is Raw.
namespace kivo_core::transport::stream_json {

// Longest standard-output line that is parsed; a longer one becomes a size marker.
inline constexpr std::size_t kMaxLineBytes = 8388608;
inline constexpr std::size_t kStdoutBuffer = 65536;
inline constexpr std::size_t kStderrBuffer = 16384;

// The event of one standard-output line (its bytes, line end included or not); nothing for a
// line that is empty once trailing CR and LF are removed. `session` names the agent's session in
// what is said about the line (empty: none known).
std::optional<StreamEvent> parse_line(std::string_view bytes, std::string_view session = {});

// The event of an already decoded, non-empty line of at most kMaxLineBytes.
StreamEvent parse_text(std::string_view text, std::string_view session = {});

// True when message.content is an array holding an object whose "type" is "tool_use".
bool has_tool_use(const nlohmann::json& message);

// WARNs that a system message carried a subtype this reader does not know: once for the session
// (its key; the subtype when none is known), then counted, whatever subtypes follow.
void log_unknown_system_subtype(const nlohmann::json& value, std::string_view session = {});

// Reads standard output until end of file, a read error (one Error event), a closed event
// channel or `stop`; `session` is the key of the agent's session.
void read_stdout(util::UniqueFd pipe, std::shared_ptr<SharedStats> stats,
                 EventSink events, const util::Clock& clock, std::stop_token stop,
                 std::string session = {});

// Reads standard error until end of file, a read error, a closed event channel or `stop`:
// one Stderr event per line (an empty line too), invalid UTF-8 replaced.
void read_stderr(util::UniqueFd pipe, std::shared_ptr<SharedStats> stats,
                 EventSink events, const util::Clock& clock, std::stop_token stop);

}  // namespace kivo_core::transport::stream_json
