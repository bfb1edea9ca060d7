/*
 * Estimates the memory an agent event takes up by adding the event object, the texts it owns and
 * its JSON values. held_bytes picks the fields to count by the kind of event, json_bytes walks a
 * JSON tree, and both price strings through text_bytes. Lengths are counted rather than reserved
 * capacity, so the result is an estimate and not an allocator's figure. The event is only read,
 * and nothing is kept between calls.
 */
#include "core/transport/event_size.h"

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace kivo_core::transport {

namespace {

using nlohmann::json;

// A tree node of the standard map beside its key and value: colour and three links.
constexpr std::uint64_t kMapNodeLinks = 32;

// A short string is priced like a long one, although its characters may sit inside the object
// itself.
std::uint64_t text_bytes(const std::string& s) { return sizeof(std::string) + s.size(); }
// An absent text adds nothing: the room for the optional is already part of sizeof(StreamEvent).
std::uint64_t text_bytes(const std::optional<std::string>& s) { return s ? text_bytes(*s) : 0; }

// Walked with a stack of its own: an agent's line may nest as deep as it likes.
std::uint64_t json_bytes(const json& root) {
    std::uint64_t bytes = 0;
    // Holds pointers into `root`, so nothing is copied; the tree must stay unchanged during the
    // walk.
    std::vector<const json*> left{&root};
    while (!left.empty()) {
        // Refers to the value in the tree, not to the stack's element, so it stays valid after the
        // pop and the pushes below.
        const json& value = *left.back();
        left.pop_back();
        // Charged once per value when it is taken off the stack. With 16-byte values and a 24-byte
        // vector, [0,0] comes to 3 * 16 + 24 = 72.
        bytes += sizeof(json);
        switch (value.type()) {
            case json::value_t::string:
                bytes += text_bytes(value.get_ref<const json::string_t&>());
                break;
            case json::value_t::binary:
                bytes += sizeof(json::binary_t) + value.get_binary().size();
                break;
            case json::value_t::array:
                bytes += sizeof(json::array_t);
                // Children are just queued here; they add their own size when their turn comes.
                for (const json& item : value) left.push_back(&item);
                break;
            case json::value_t::object:
                bytes += sizeof(json::object_t);
                for (const auto& [key, item] : value.items()) {
                    // A key is no JSON value and never reaches the stack, so it is charged here
                    // with its node. With a 48-byte map and 32-byte strings, {"a":1} comes to 16 +
                    // 48 + 32 + 33 + 16 = 145.
                    bytes += kMapNodeLinks + text_bytes(key);
                    left.push_back(&item);
                }
                break;
            // Numbers, booleans and null live inside the value already counted.
            default:
                break;
        }
    }
    return bytes;
}

}  // namespace

std::uint64_t held_bytes(const StreamEvent& event) {
    return sizeof(StreamEvent) +
           std::visit(
               [](const auto& e) -> std::uint64_t {
                   using E = std::decay_t<decltype(e)>;
                   // The branches have to be resolved at compile time, since the kinds of event
                   // don't share the same fields.
                   if constexpr (std::is_same_v<E, StreamEvent::Init>) {
                       return text_bytes(e.session_id) + json_bytes(e.raw);
                   } else if constexpr (std::is_same_v<E, StreamEvent::Assistant> ||
                                        std::is_same_v<E, StreamEvent::User>) {
                       return text_bytes(e.session_id) + text_bytes(e.parent_tool_use_id) +
                              json_bytes(e.message);
                   } else if constexpr (std::is_same_v<E, StreamEvent::Result>) {
                       return text_bytes(e.session_id) + text_bytes(e.subtype) + json_bytes(e.raw);
                   } else if constexpr (std::is_same_v<E, StreamEvent::ControlRequest>) {
                       return text_bytes(e.request_id) + json_bytes(e.request);
                   } else if constexpr (std::is_same_v<E, StreamEvent::CompactBoundary>) {
                       return text_bytes(e.session_id) + text_bytes(e.trigger) + json_bytes(e.raw);
                   } else if constexpr (std::is_same_v<E, StreamEvent::Status>) {
                       return text_bytes(e.session_id) + text_bytes(e.permission_mode) +
                              json_bytes(e.raw);
                   } else if constexpr (std::is_same_v<E, StreamEvent::Task>) {
                       return text_bytes(e.kind) + text_bytes(e.session_id) + text_bytes(e.task_id) +
                              text_bytes(e.tool_use_id) + json_bytes(e.raw);
                   } else if constexpr (std::is_same_v<E, StreamEvent::Raw>) {
                       return json_bytes(e.value);
                   } else if constexpr (std::is_same_v<E, StreamEvent::Stderr> ||
                                        std::is_same_v<E, StreamEvent::Error>) {
                       return text_bytes(e.text);
                   } else {
                       // A new kind of event without a branch above stops the build here instead
                       // of being counted as free.
                       static_assert(std::is_same_v<E, StreamEvent::Exit>);
                       return 0;
                   }
               },
               event.value);
}

}  // namespace kivo_core::transport
