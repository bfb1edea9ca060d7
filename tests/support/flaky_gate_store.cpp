/*
 * Forwards gate store calls to a real SQLite store, unless the switch for the called operation is
 * on. The switch is checked first, so an injected failure returns before the real store is
 * reached: a failed insert or resolve changes nothing in the database.
 */
#include "tests/support/flaky_gate_store.h"

namespace kivo_test {

using kivo_core::gate::GateDecision;
using kivo_core::gate::GateRequest;
using kivo_core::store::Error;

std::expected<kivo_core::store::GateInsert, Error> FlakyGateStore::insert(
    const GateRequest& request) {
    if (fail_insert) return std::unexpected(injected());
    return real_.insert(request);
}

std::expected<bool, Error> FlakyGateStore::resolve(std::string_view tool_use_id,
                                                   const GateDecision& decision,
                                                   std::string_view resolved_by) {
    if (fail_resolve) return std::unexpected(injected());
    return real_.resolve(tool_use_id, decision, resolved_by);
}

// Has no switch, so a test can still list the pending requests while the other operations fail.
std::expected<std::vector<GateRequest>, Error> FlakyGateStore::list_pending() {
    return real_.list_pending();
}

std::expected<std::optional<int64_t>, Error> FlakyGateStore::id_of(std::string_view tool_use_id) {
    if (fail_id_of) return std::unexpected(injected());
    return real_.id_of(tool_use_id);
}

std::expected<std::optional<std::string>, Error> FlakyGateStore::session_of(
    std::string_view tool_use_id) {
    if (fail_session_of) return std::unexpected(injected());
    return real_.session_of(tool_use_id);
}

// Static and built anew per call, so a test can call it to get the expected error.
Error FlakyGateStore::injected() {
    Error e;
    e.extended_code = 10;
    e.code = 10;
    e.message = "disk I/O error";
    return e;
}

}  // namespace kivo_test
