#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/orchestrator/session_record.h"
#include "core/orchestrator/snapshot.h"
#include "core/store/run_store.h"

// Building the published snapshot from the orchestrator's state. Pure: the caller raises the
// sequence number and the live peak and puts the result on the watch.
namespace kivo_core::orchestrator {

using SessionMap = std::map<std::string, SessionRecord, std::less<>>;

// What the snapshot shows of one summary task.
struct SummaryTaskView {
    std::string key;
    bool finished = false;
};

struct SnapshotParts {
    const SessionMap& sessions;
    const std::vector<store::PendingRequest>& pending;
    const std::vector<SummaryTaskView>& summaries;
    CreditStatus credit;
    std::string run_id;
    uint64_t seq = 0;
    uint64_t peak_live = 0;
};

// The snapshot of `parts`: sessions by key, registry by id (both ascending bytes), counts.
OrchestratorSnapshot build_snapshot(const SnapshotParts& parts);

// The number of live sessions (see SessionRecord::is_live).
uint64_t live_count(const SessionMap& sessions);

}  // namespace kivo_core::orchestrator
