#pragma once

// Header only: the report generator is the daemon library's, which the shared test code does
// not link; only daemon test programs include this.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/util/mutex.h"
#include "core/util/wait.h"
#include "daemon/final_report/generator.h"

namespace kivo_test {

// An in-process report generator with scripted answers. Each call takes the next queued answer
// (an error "no scripted answer" when none is queued). While held, calls wait until released
// or stopped, so a test can act while a report is being written.
class FakeReportGenerator final : public kivo_daemon::final_report::ReportGenerator {
  public:
    using GenerateResult = kivo_daemon::final_report::GenerateResult;
    using ReporterSlot = kivo_daemon::final_report::ReporterSlot;

    // A written report with `summary` (and the given lines) that cost `tokens`.
    static GenerateResult report(std::string summary, uint64_t tokens = 0,
                                 std::vector<std::string> delivered = {}) {
        return kivo_daemon::final_report::GeneratedReport{
            .report = {.summary = std::move(summary), .delivered = std::move(delivered)},
            .tokens = tokens};
    }
    // A failed call with `message` that still cost `tokens`.
    static GenerateResult failure(std::string message, uint64_t tokens = 0) {
        return std::unexpected(
            kivo_daemon::final_report::GeneratedReportError{std::move(message), tokens});
    }

    void push(GenerateResult answer) EXCLUDES(mu_) {
        kivo_core::util::MutexLock lock(mu_);
        answers_.push_back(std::move(answer));
    }
    // Calls from now on wait in `generate` until `release`.
    void hold() EXCLUDES(mu_) {
        kivo_core::util::MutexLock lock(mu_);
        held_ = true;
    }
    void release() EXCLUDES(mu_) {
        kivo_core::util::MutexLock lock(mu_);
        held_ = false;
        cv_.notify_all();
    }
    // Waits until `n` calls have begun; false when `deadline` passed first.
    bool wait_calls(std::size_t n, kivo_core::util::Deadline deadline) EXCLUDES(mu_) {
        kivo_core::util::MutexLock lock(mu_);
        while (slots_.size() < n) {
            if (kivo_core::util::detail::wait_step(lock, cv_, {}, deadline)) return false;
        }
        return true;
    }
    // The slot of every call begun so far, in order.
    std::vector<ReporterSlot> slots() const EXCLUDES(mu_) {
        kivo_core::util::MutexLock lock(mu_);
        return slots_;
    }

    GenerateResult generate(const ReporterSlot& slot,
                            const kivo_daemon::store::ReportDossier& /*dossier*/,
                            std::stop_token stop) override EXCLUDES(mu_) {
        kivo_core::util::detail::StopWake wake(stop, mu_, cv_);
        kivo_core::util::MutexLock lock(mu_);
        slots_.push_back(slot);
        cv_.notify_all();
        while (held_) {
            if (kivo_core::util::detail::wait_step(lock, cv_, stop, {})) {
                return failure("stopped");
            }
        }
        if (answers_.empty()) return failure("no scripted answer");
        GenerateResult answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }

  private:
    mutable kivo_core::util::Mutex mu_{"fake report generator lock"};
    std::condition_variable_any cv_;
    std::deque<GenerateResult> answers_ GUARDED_BY(mu_);
    std::vector<ReporterSlot> slots_ GUARDED_BY(mu_);
    bool held_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo_test
