#pragma once

#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "core/store/sqlite.h"
#include "core/util/mutex.h"
#include "core/util/thread_annotations.h"

namespace kivo_core::store {

// The texts the three facades lock the one database mutex with. They name the site in the
// message the process ends with when the mutex is poisoned.
inline constexpr std::string_view kGateDbLock = "gate db lock";
inline constexpr std::string_view kRunDbLock = "run db lock";
inline constexpr std::string_view kDaemonDbLock = "daemon db lock";

namespace detail {

// What every clone of a DbHandle shares: the connection and the one mutex around it.
struct DbShared {
    explicit DbShared(Connection c) : conn(std::move(c)) {}
    util::Mutex mu{"db lock"};
    Connection conn GUARDED_BY(mu);
    // Set when a holder left by an exception: the connection may be mid-operation.
    bool poisoned GUARDED_BY(mu) = false;
};

}  // namespace detail

// Exclusive use of the connection for as long as it lives. Not re-entrant: a thread that
// holds one must not ask for another. (Not annotated as a scoped capability: the analysis
// cannot follow one returned from `DbHandle::lock`; the guarded members are touched only
// here, with the mutex held.)
class DbGuard {
  public:
    // Waits for the mutex; a poisoned mutex ends the process with `text`.
    DbGuard(detail::DbShared& shared, std::string_view text);
    // Releases the mutex; leaving by an exception poisons it for every later holder.
    ~DbGuard();
    DbGuard(const DbGuard&) = delete;
    DbGuard& operator=(const DbGuard&) = delete;

    Connection& conn() { return *conn_; }
    Connection* operator->() { return conn_; }

  private:
    detail::DbShared& shared_;
    Connection* conn_;
    int uncaught_at_entry_;
};

// The one connection of the process behind one mutex. Copies share both; the connection
// closes when the last copy is dropped.
class DbHandle {
  public:
    // Wraps a freshly opened connection (mutex unpoisoned).
    explicit DbHandle(Connection conn)
        : shared_(std::make_shared<detail::DbShared>(std::move(conn))) {}

    // Waits for exclusive use of the connection; `text` is one of the three lock texts above.
    DbGuard lock(std::string_view text) const { return DbGuard(*shared_, text); }

  private:
    std::shared_ptr<detail::DbShared> shared_;
};

}  // namespace kivo_core::store
