#include "core/store/db_handle.h"

#include "core/util/fatal.h"

namespace kivo_core::store {

DbGuard::DbGuard(detail::DbShared& shared, std::string_view text) NO_THREAD_SAFETY_ANALYSIS
    : shared_(shared),
      conn_(nullptr),
      uncaught_at_entry_(std::uncaught_exceptions()) {
    shared.mu.lock();
    if (shared.poisoned) {
        // An earlier holder left mid-operation; going on could build on half-written state.
        util::fatal(text);
    }
    conn_ = &shared.conn;
}

DbGuard::~DbGuard() NO_THREAD_SAFETY_ANALYSIS {
    if (std::uncaught_exceptions() > uncaught_at_entry_) shared_.poisoned = true;
    shared_.mu.unlock();
}

}  // namespace kivo_core::store
