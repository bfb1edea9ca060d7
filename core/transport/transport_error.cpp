/*
 * Turns a TransportError into the one-line text shown for it, putting the detail in for the kinds
 * that carry one.
 */
#include "core/transport/transport_error.h"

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
        // The allowed names are literal text here, so a change to the accepted models must be
        // repeated in it by hand.
        case Kind::InvalidModel:
            return fmt::format(
                "transport: unknown model {} (allowed: opus|sonnet|haiku|fable or their wire-id)",
                detail);
        case Kind::InvalidEffort:
            return fmt::format(
                "transport: unknown effort {} (allowed: low|medium|high|xhigh|max|ultracode)",
                detail);
    }
    // Reached when kind holds a number outside the enum; with no default label, compilers can flag
    // a kind that lacks a case.
    return "transport: unknown error";
}

}  // namespace kivo_core::transport
