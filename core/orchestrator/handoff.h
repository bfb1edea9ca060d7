#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/linear/issue.h"
#include "core/orchestrator/op.h"
#include "core/orchestrator/orchestrator.h"
#include "core/transport/transport.h"
#include "core/util/clock.h"

// Context hand-off: an agent whose context grew past the soft cap, or that compacted its context
// on its own, is asked to commit a hand-off note for its issue; once the note is in its working
// directory the old process is killed and a fresh one (without the agent's session id) resumes
// from the note.
namespace kivo_core::orchestrator {

// Watchdog step: starts, completes or times out the hand-offs due at `now` (the pass's
// monotonic now); true when it found work (the pass then publishes).
bool context_handoff_step(Orchestrator& o, util::MonoTime now);

// The outcome of "/linear:handoff" handed over to process generation `gen` of `key`. Delivered:
// the command is stored as the operator's turn, the "context-handoff" row is written and the
// record (of that process) shows `why`. Not delivered: one WARN, and that record's hand-off is
// no longer requested and backs off before the next try.
void handoff_outcome(Orchestrator& o, const std::string& key, uint64_t gen,
                     const HandoffDelivery& handoff, const std::optional<std::string>& error);

}  // namespace kivo_core::orchestrator

namespace kivo_core::orchestrator::handoff {

inline constexpr uint64_t kDefaultSoftCap = 500'000;

// The soft cap from the raw KIVO_CONTEXT_SOFT_CAP_TOKENS value: unset or invalid → 500000,
// 0 → none (the size rule is off), anything else clamped to 10000..1000000.
std::optional<uint64_t> parse_context_soft_cap(const std::optional<std::string>& raw);

// `dir`/.handoff/<issue>.md; none when "<issue>.md" is not one plain file name (it holds a "/"
// or a NUL), so that an issue identifier never points outside the directory.
std::optional<std::filesystem::path> note_path(const std::filesystem::path& dir,
                                               std::string_view issue);

// The tracker state of `issue`, or none when the lookup fails or has not answered within
// `limit` (it is then told to stop and its answer is dropped).
std::optional<std::string> lookup_issue_state(const linear::IssueStateLookup& lookup,
                                              std::string_view issue,
                                              std::chrono::nanoseconds limit);

}  // namespace kivo_core::orchestrator::handoff
