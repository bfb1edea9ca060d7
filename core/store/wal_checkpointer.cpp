#include "core/store/wal_checkpointer.h"

#include <condition_variable>
#include <utility>

#include "core/util/log.h"
#include "core/util/mutex.h"
#include "core/util/wait.h"

namespace kivo_core::store {

namespace {

constexpr std::string_view kTarget = "kivo_core::store";

// SQLite's limit, given back when the background checkpoints end.
constexpr std::string_view kAutomaticCheckpoints = "PRAGMA wal_autocheckpoint = 1000;";

}  // namespace

struct WalCheckpointer::Shared {
    explicit Shared(int limit) : threshold(limit) {}
    const int threshold;
    util::Mutex mu{"wal checkpoint lock"};
    std::condition_variable_any cv;
    bool due GUARDED_BY(mu) = false;
    CheckpointStats stats GUARDED_BY(mu);

    // On the writer's thread, inside its commit: only note the size and wake the thread.
    void committed(int frames) EXCLUDES(mu) {
        util::MutexLock lock(mu);
        if (frames > stats.peak_frames) stats.peak_frames = frames;
        if (frames > threshold && !due) {
            due = true;
            cv.notify_one();
        }
    }
};

namespace {

// Waits until a commit left the log past the threshold; false once stopped.
bool wait_due(WalCheckpointer::Shared& s, const std::stop_token& stop) {
    util::detail::StopWake wake(stop, s.mu, s.cv);
    util::MutexLock lock(s.mu);
    while (!s.due) {
        if (util::detail::wait_step(lock, s.cv, stop, std::nullopt)) return false;
    }
    s.due = false;
    return true;
}

// One PASSIVE checkpoint: it copies what it can without waiting for readers or the writer.
std::expected<void, Error> passive_checkpoint(Connection& conn) {
    auto stmt = conn.prepare_cached("PRAGMA wal_checkpoint(PASSIVE)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return {};
}

void checkpoint_loop(const std::stop_token& stop, WalCheckpointer::Shared& s, Connection& conn) {
    while (wait_due(s, stop)) {
        auto done = passive_checkpoint(conn);
        util::MutexLock lock(s.mu);
        ++s.stats.passes;
        if (!done) {
            // Logged once: a refusing database would otherwise fill the log with one line
            // per commit.
            if (s.stats.failures++ == 0) {
                log::warn(kTarget, "wal_checkpoint(PASSIVE) failed", {{"error", done.error().text()}});
            }
        }
    }
}

}  // namespace

WalCheckpointer::WalCheckpointer(DbHandle writer, std::shared_ptr<Shared> shared)
    : writer_(std::move(writer)), shared_(std::move(shared)) {}

std::expected<std::unique_ptr<WalCheckpointer>, Error> WalCheckpointer::start(
    std::string_view path, DbHandle writer, int threshold) {
    auto conn = Connection::open(path, OpenMode::read_write_create);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto shared = std::make_shared<Shared>(threshold);
    {
        auto guard = writer.lock(kRunDbLock);
        if (auto r = guard->execute_batch("PRAGMA wal_autocheckpoint = 0;"); !r) {
            return std::unexpected(std::move(r.error()));
        }
        guard->on_wal_commit([shared](int frames) { shared->committed(frames); });
    }
    std::unique_ptr<WalCheckpointer> out(new WalCheckpointer(std::move(writer), shared));
    out->thread_ = std::jthread([shared, conn = std::move(*conn)](std::stop_token stop) mutable {
        checkpoint_loop(stop, *shared, conn);
    });
    return out;
}

WalCheckpointer::~WalCheckpointer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    auto guard = writer_.lock(kRunDbLock);
    guard->on_wal_commit({});
    (void)guard->execute_batch(kAutomaticCheckpoints);
}

CheckpointStats WalCheckpointer::stats() const {
    util::MutexLock lock(shared_->mu);
    return shared_->stats;
}

}  // namespace kivo_core::store
