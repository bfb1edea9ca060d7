/*
 * Lets a test break chosen operations of a gate store while the rest keep working on a real
 * database. Code under test takes it as a GateStore, while the test keeps the concrete type to
 * flip the public switches.
 */
#pragma once

#include <atomic>

#include "core/store/gate_store.h"

namespace kivo_test {

// The real gate store, with switches that make single operations fail with a disk error.
class FlakyGateStore final : public kivo_core::store::GateStore {
  public:
    explicit FlakyGateStore(kivo_core::store::DbHandle db) : real_(std::move(db)) {}

    // A switch stays on until the test clears it, so it fails every such call meanwhile, not just
    // one. Atomic, so that a test may flip it while another thread uses the store.
    std::atomic<bool> fail_insert{false};
    std::atomic<bool> fail_resolve{false};
    std::atomic<bool> fail_id_of{false};
    std::atomic<bool> fail_session_of{false};

    std::expected<kivo_core::store::GateInsert, kivo_core::store::Error> insert(
        const kivo_core::gate::GateRequest& request) override;
    std::expected<bool, kivo_core::store::Error> resolve(
        std::string_view tool_use_id, const kivo_core::gate::GateDecision& decision,
        std::string_view resolved_by) override;
    std::expected<std::vector<kivo_core::gate::GateRequest>, kivo_core::store::Error>
    list_pending() override;
    std::expected<std::optional<int64_t>, kivo_core::store::Error> id_of(
        std::string_view tool_use_id) override;
    std::expected<std::optional<std::string>, kivo_core::store::Error> session_of(
        std::string_view tool_use_id) override;

    // The error every switched-on operation answers.
    static kivo_core::store::Error injected();

  private:
    kivo_core::store::SqliteGateStore real_;
};

}  // namespace kivo_test
