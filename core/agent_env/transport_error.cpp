/*
 * Renders a transport error as text in two forms, each chosen by a switch over its kind. The
 * display form puts the detail unchanged into a fixed sentence, while the debug form writes the
 * variant's name and then the detail, quoted and escaped, in parentheses. Unavailable carries no
 * detail, so both forms leave it out.
 */
#include "core/agent_env/transport_error.h"

#include <fmt/format.h>

namespace kivo_core::transport {

std::string TransportError::text() const {
    switch (kind) {
        case Kind::Unavailable:
            return "transport: claude binary not found (PATH + known dirs; set KIVO_CLAUDE_BIN)";
        case Kind::ForbiddenArg:
            return fmt::format("transport: forbidden arg {} (subscription/gate invariant)", detail);
        case Kind::NoSuchSession:
            return fmt::format("transport: no such session {}", detail);
        case Kind::Spawn:
            return fmt::format("transport: spawn failed: {}", detail);
        case Kind::Stdin:
            return fmt::format("transport: stdin write failed: {}", detail);
        case Kind::InvalidModel:
            return fmt::format(
                "transport: unknown model {} (allowed: opus|sonnet|haiku|fable or their wire-id)",
                detail);
        case Kind::InvalidEffort:
            return fmt::format(
                "transport: unknown effort {} (allowed: low|medium|high|xhigh|max|ultracode)",
                detail);
    }
    // Reached only when kind holds a value outside the enumerators, since each case above returns.
    return "transport: unknown error";
}

std::string TransportError::debug() const {
    std::string_view name = "Unavailable";
    switch (kind) {
        case Kind::Unavailable:
            // Returns before the parentheses are added: this variant prints as the bare name.
            return std::string(name);
        case Kind::ForbiddenArg:
            name = "ForbiddenArg";
            break;
        case Kind::NoSuchSession:
            name = "NoSuchSession";
            break;
        case Kind::Spawn:
            name = "Spawn";
            break;
        case Kind::Stdin:
            name = "Stdin";
            break;
        case Kind::InvalidModel:
            name = "InvalidModel";
            break;
        case Kind::InvalidEffort:
            name = "InvalidEffort";
            break;
    }
    std::string out(name);
    out += '(';
    // Escapes as well as quotes: a detail of a"b comes out as "a\"b", so its own quotes cannot end
    // the text early.
    util::append_debug_quoted(out, detail);
    out += ')';
    return out;
}

}  // namespace kivo_core::transport
