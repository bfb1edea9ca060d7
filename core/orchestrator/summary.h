#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/orchestrator/announcement.h"
#include "core/orchestrator/op.h"
#include "core/orchestrator/orchestrator.h"
#include "core/orchestrator/summarizer.h"
#include "core/store/run_store.h"
#include "core/util/channel.h"
#include "core/util/clock.h"

// Session summaries: once a session and its operator have both been quiet for a while, a
// background task has the session's recap summarized and stores the summary as a stream event
// of the session. At most two run at once; a summary that keeps failing for one resting point
// of a session gets a failed marker instead.
namespace kivo_core::orchestrator {

// Summary tasks that may run at the same time.
inline constexpr std::size_t kSummarySlots = 2;
// Bytes of session lines a recap keeps at most (before its cut marker).
inline constexpr std::size_t kRecapBytes = 6000;
// Bytes of a summary's text that are stored at most: a summary says in a few sentences what at
// most kRecapBytes of a session did, so a longer answer is kept to its head and "…".
inline constexpr std::size_t kSummaryKeepBytes = 4096;
// The recap of a session with nothing said in it.
inline constexpr std::string_view kEmptySessionRecap =
    "(сессия пустая — оператор только открыл её, работы ещё не было)";

// The watchdog pass's summary step: drops finished summary tasks and starts summaries (or,
// without a summarizer, stores failed markers) for resting sessions; nothing while the credit
// window pauses new work. True when the number of summary tasks changed.
bool summary_step(Orchestrator& o, util::MonoTime now);

// The recap lines of one stored event (JSON text): the operator's and the agent's words and
// the agent's tool calls; none for anything else or for text that does not parse.
std::vector<std::string> recap_lines(std::string_view event);

// `lines` joined with line feeds; the empty-session text when there are none; only the last
// kRecapBytes bytes (cut moved forward to a character boundary) behind "…\n" when longer.
std::string recap_text(const std::vector<std::string>& lines);

// The recap of the session `key` in run `run_id`, reading its stored events newest first only
// as far back as the recap reaches, so a long session costs no more than a short one.
std::expected<std::string, store::Error> transcript_recap(const store::RunStore& runs,
                                                          std::string_view run_id,
                                                          std::string_view key);

// Everything one summary task works with; it touches no session record.
struct SummaryJob {
    std::string recap;
    int64_t for_seq = 0;
    std::string key;
    std::string run_id;
    std::shared_ptr<Summarizer> summarizer;
    store::RunStore run_store;
    AnnouncementSink announcements;
    util::Sender<OrchestratorOp> ops;
};

// The body of a summary task: summarizes the recap, reports the tokens spent and a failure
// through `ops` (waiting for room), and stores and announces a written summary. A stop ends it
// without a report.
void run_summary_task(SummaryJob job, std::stop_token stop);

}  // namespace kivo_core::orchestrator
