/*
 * Turns gate values into one-line texts; an escalation with an empty preview reads the same as one
 * with none.
 */
#include "core/store/gate_records.h"

#include <fmt/format.h>

namespace kivo_core::gate {

std::string escalation_summary(const GateEscalation& escalation) {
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
    // Reached only if kind holds a value outside its enumerators; it gives a function without a
    // default case a defined result.
    return "gate: event bus closed";
}

}  // namespace kivo_core::gate
