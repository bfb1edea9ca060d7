// libFuzzer target for the agent's output lines: any bytes give at most one event and never a
// crash, and what the reader keeps of the text is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "core/transport/stream_json.h"
#include "core/util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kivo_core::transport;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto event = stream_json::parse_line(bytes);
    if (!event) return 0;
    if (auto* raw = std::get_if<StreamEvent::Raw>(&event->value); raw && raw->value.is_string()) {
        if (!kivo_core::util::is_valid_utf8(raw->value.get_ref<const std::string&>())) std::abort();
    }
    if (auto* assistant = std::get_if<StreamEvent::Assistant>(&event->value)) {
        (void)stream_json::has_tool_use(assistant->message);
    }
    return 0;
}
