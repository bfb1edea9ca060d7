/*
 * Turns the gate's modes, escalations and errors into the text shown to people, and parses mode
 * names back.
 */
#include "core/gate/records.h"

#include <fmt/format.h>

namespace kivo_core::gate {

std::string_view label(Autonomy mode) {
    switch (mode) {
        case Autonomy::Off:
            return "off";
        case Autonomy::Safe:
            return "safe";
        case Autonomy::All:
            return "all";
    }
    // Reached only by a value outside the enumerators.
    return "safe";
}

std::optional<Autonomy> parse_autonomy(std::string_view text) {
    // Compares against label(), so parsing and printing cannot drift apart; the match is exact,
    // including case.
    for (Autonomy mode : {Autonomy::Off, Autonomy::Safe, Autonomy::All}) {
        if (text == label(mode)) return mode;
    }
    return std::nullopt;
}

std::string escalation_summary(const GateEscalation& escalation) {
    // An empty preview counts as none, which avoids a dangling colon: "destructive (Bash)" against
    // "destructive (Bash): rm -rf build".
    if (escalation.preview && !escalation.preview->empty()) {
        return fmt::format("{} ({}): {}", escalation.class_, escalation.tool, *escalation.preview);
    }
    return fmt::format("{} ({})", escalation.class_, escalation.tool);
}

std::string GateError::text() const {
    switch (kind) {
        case Kind::Store:
            return "gate store: " + store.detail();
        case Kind::BusClosed:
            return "gate: event bus closed";
        case Kind::WaiterDropped:
            return "gate: waiter dropped before decision";
    }
    return "gate: event bus closed";
}

}  // namespace kivo_core::gate
