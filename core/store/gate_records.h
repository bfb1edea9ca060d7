#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/store/sqlite.h"
#include "core/util/record.h"

// The values that travel between gate tasks, the gate store, the registry and the
// orchestrator: the request, the decision, the events of the gate bus and the gate's error.
namespace kivo_core::gate {

// How much a session's gates decide on their own. A session without a mode is `safe`. Its
// names are those of the control API's mode field (the API records use this type).
enum class Autonomy : std::uint8_t { off = 0, safe = 1, all = 2 };
KIVO_ENUM(Autonomy, {Autonomy::off, "off", "Off"}, {Autonomy::safe, "safe", "Safe"},
          {Autonomy::all, "all", "All"});

// One permission request as stored and published.
struct GateRequest {
    std::string session_key;
    std::string tool_use_id;  // the gate's identity; unique among stored gates
    std::string tool_name;
    std::string action_class;  // the label of the call's action class
    nlohmann::json input;      // as stored: redacted for auth-secrets calls
    int64_t id = 0;            // the gate row's id; 0 until the store has answered
    int64_t requested_at = 0;  // Unix seconds
    bool operator==(const GateRequest&) const = default;
};

// Allow with the input exactly as the agent sent it.
struct Allow {
    bool operator==(const Allow&) const = default;
};
// Allow with this updated input.
struct AllowWith {
    nlohmann::json input;
    bool operator==(const AllowWith&) const = default;
};
// Deny with this message.
struct Deny {
    std::string message;
    bool operator==(const Deny&) const = default;
};
using GateDecision = std::variant<Allow, AllowWith, Deny>;

// An escalation parked automatically (nobody can answer it in an autonomous run).
struct GateEscalation {
    std::string class_;  // the class label
    std::string tool;
    std::optional<std::string> preview;
    bool operator==(const GateEscalation&) const = default;
};

// "{class} ({tool}): {preview}", or "{class} ({tool})" without a non-empty preview.
std::string escalation_summary(const GateEscalation& escalation);

// A gate row exists for this request; its id is set.
struct GateRequested {
    GateRequest request;
    bool operator==(const GateRequested&) const = default;
};
// The gate was parked as a mandatory escalation.
struct GateEscalated {
    std::string session_key;
    std::string tool_use_id;
    GateEscalation escalation;
    int64_t id = 0;
    bool operator==(const GateEscalated&) const = default;
};
// A decision was recorded. `auto_` is false only for the operator's own decisions.
struct GateResolved {
    std::string session_key;
    std::string tool_use_id;
    GateDecision decision;
    int64_t id = 0;
    bool auto_ = false;
    bool operator==(const GateResolved&) const = default;
};
// The item of the gate event bus.
using GateEvent = std::variant<GateRequested, GateEscalated, GateResolved>;

// Why a gate operation failed.
struct GateError {
    enum class Kind { Store, BusClosed, WaiterDropped };
    Kind kind = Kind::Store;
    store::Error store;  // the store's error; meaningful for Store only

    static GateError from_store(store::Error e) { return {Kind::Store, std::move(e)}; }
    static GateError bus_closed() { return {Kind::BusClosed, {}}; }
    static GateError waiter_dropped() { return {Kind::WaiterDropped, {}}; }

    // "gate store: {store error}", "gate: event bus closed",
    // "gate: waiter dropped before decision".
    std::string text() const;
};

}  // namespace kivo_core::gate
