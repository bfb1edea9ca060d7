#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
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
    // The most sessions live at once; 0 shows no slot wait.
    uint64_t max_live = 0;
};

// The snapshot of `parts`: sessions by key, registry by id (both ascending bytes), counts.
OrchestratorSnapshot build_snapshot(const SnapshotParts& parts);

// The number of live sessions (see SessionRecord::is_live).
uint64_t live_count(const SessionMap& sessions);

// The note of a session that waits for a start slot: the limit and the live sessions by key,
// "ждёт слот: живых сессий 5 из 5 (a, b, c, d, e) — остановите одну"; none while fewer than
// `max_live` are live (or `max_live` is 0). Idle sessions hold their slots too: nothing ends
// them but the operator, so the note asks for one to be stopped.
std::optional<std::string> slot_wait_note(const SessionMap& sessions, uint64_t max_live);

}  // namespace kivo_core::orchestrator
