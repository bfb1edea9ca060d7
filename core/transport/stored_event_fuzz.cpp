// libFuzzer target for the stored event objects and the message readers: any JSON value in
// any position (message, block, raw message) and any bytes as a tool result's text must give
// an answer, never a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/transport/stored_event.h"
#include "core/util/json_read.h"
#include "core/util/json_write.h"

namespace {

using kivo_core::transport::StreamEvent;

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kivo_core::transport;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto id = background_shell_id(text)) check(!id->empty());

    kivo_core::util::json::Reader reader(text);
    nlohmann::json value;
    if (!reader.read_raw(value) || !reader.finish()) return 0;

    context_tokens(value);
    turn_tokens(value);
    has_tool_result(value);
    text_field(value);
    question_field(value);
    for (const nlohmann::json& block : content_blocks(value)) {
        tool_use_blocks(block);
        killed_shell_ids(block);
        tool_result_blocks(block);
    }
    collect_tool_uses(value);
    collect_killed_shells(value);
    collect_tool_results(value);

    const StreamEvent events[] = {
        {StreamEvent::Assistant{std::nullopt, std::nullopt, value}},
        {StreamEvent::Result{std::nullopt, std::nullopt, true, value}},
        {StreamEvent::Task{"progress", std::nullopt, std::nullopt, std::nullopt, value}},
        {StreamEvent::Raw{value}},
    };
    for (const StreamEvent& event : events) {
        auto stored = parse_stream_event(event);
        check(stored && stored->is_object());
        kivo_core::util::json::dump_compact(*stored);
    }
    return 0;
}
