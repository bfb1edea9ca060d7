/*
 * Decides when a resting session is due for a summary, builds the text to summarize from its
 * stored events, and turns the summarizer's answer into a stored event. summary_step works on the
 * orchestrator's records: it marks a session as requested, reads its recap and spawns a task. The
 * task body, run_summary_task, works from its own SummaryJob and reports back through ops and the
 * stored, announced event. A session whose summary_requested_seq equals its summary_seq is not
 * taken again, so that pair has to be kept in step with every request.
 */
#include "core/orchestrator/summary.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/orchestrator/ops.h"
#include "core/orchestrator/session_ops.h"
#include "core/transport/stored_event.h"
#include "core/util/json_read.h"
#include "core/util/log.h"
#include "core/util/task.h"
#include "core/util/text.h"

namespace kivo_core::orchestrator {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::summary";

// Events read per step back through a session's history. Most events add a line or two to a
// recap; a page is small enough that reading one past the recap's reach costs little.
constexpr int64_t kRecapPage = 64;

bool at_rest(SessionState state) {
    return state == SessionState::idle || state == SessionState::done ||
           state == SessionState::failed;
}

// A missing time counts as not quiet, so a session without idle_since cannot become a candidate.
// The bound is inclusive: exactly `quiet` ago is enough.
bool quiet_since(const std::optional<util::MonoTime>& at, util::MonoTime now,
                 std::chrono::nanoseconds quiet) {
    return at && now - *at >= quiet;
}

// A missing operator_seen_at does not hold the session back, while a missing idle_since does. The
// seqs are compared for inequality: a request recorded for 15 leaves a session at 16 due, one
// recorded for 16 does not.
bool is_candidate(const SessionRecord& r, util::MonoTime now, std::chrono::nanoseconds quiet) {
    return at_rest(r.state) && quiet_since(r.idle_since, now, quiet) &&
           (!r.operator_seen_at || quiet_since(r.operator_seen_at, now, quiet)) &&
           r.summary_requested_seq != r.summary_seq;
}

// The run id is looked up here, before the spawn, because the task body gets no orchestrator to
// ask.
util::Task<void> start_summary_task(Orchestrator& o, const std::string& key, int64_t for_seq,
                                    std::string recap) {
    SummaryJob job{
        .recap = std::move(recap),
        .for_seq = for_seq,
        .key = key,
        .run_id = o.run_id_for(key),
        .summarizer = o.services.summarizer,
        .run_store = o.run_store,
        .announcements = o.announcements,
        .ops = o.ops_sender,
    };
    // The job is moved out of the closure, which is why the lambda is mutable and can do its work
    // only once.
    return util::spawn(kTarget, [job = std::move(job)](std::stop_token stop) mutable {
        run_summary_task(std::move(job), stop);
    });
}

SummaryFailedOp failed_op(const SummaryJob& job) {
    return SummaryFailedOp{.key = job.key, .for_seq = static_cast<uint64_t>(job.for_seq)};
}

}  // namespace

std::vector<std::string> recap_lines(std::string_view event) {
    nlohmann::json value;
    util::json::Reader reader(event);
    if (!reader.read_raw(value) || !reader.finish() || !value.is_object()) return {};
    auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string()) return {};

    std::vector<std::string> lines;
    if (*kind == "user") {
        if (std::string text = user_message_text(value); !text.empty()) {
            lines.push_back("Оператор: " + text);
        }
    } else if (*kind == "assistant") {
        if (std::string text = user_message_text(value); !text.empty()) {
            lines.push_back("Агент: " + text);
        }
        // Tool calls are collected after the text, so a call that stood between two text blocks is
        // listed below all the words of its message.
        if (auto message = value.find("message"); message != value.end()) {
            for (const nlohmann::json& block : transport::content_blocks(*message)) {
                if (!block.is_object()) continue;
                auto type = block.find("type");
                auto name = block.find("name");
                // A type that is not a string simply compares unequal here. The name does need its
                // own check, since get_ref throws on a value of another type.
                if (type == block.end() || *type != "tool_use") continue;
                if (name == block.end() || !name->is_string()) continue;
                lines.push_back("[агент вызвал инструмент: " +
                                name->get_ref<const std::string&>() + "]");
            }
        }
    }
    return lines;
}

std::string recap_text(const std::vector<std::string>& lines) {
    if (lines.empty()) return std::string(kEmptySessionRecap);
    std::string joined;
    for (const std::string& line : lines) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    if (joined.size() <= kRecapBytes) return joined;
    // The marker is not counted in the limit: 6019 joined bytes become the last 6000 behind the 4
    // bytes of "…\n", 6004 in all.
    return std::string(util::kEllipsis) + "\n" + std::string(util::tail_bytes(joined, kRecapBytes));
}

// A read error on any page fails the whole recap; the lines gathered so far are not returned.
std::expected<std::string, store::Error> transcript_recap(const store::RunStore& runs,
                                                          std::string_view run_id,
                                                          std::string_view key) {
    // Lines from the newest backwards, and the size they would have joined. Once that size
    // passes the recap's limit, older lines can no longer show: the cut would drop them.
    std::vector<std::string> newest_first;
    std::size_t joined = 0;
    int64_t before = std::numeric_limits<int64_t>::max();
    for (;;) {
        auto page = runs.session_events_before(run_id, key, before, kRecapPage);
        if (!page) return std::unexpected(std::move(page.error()));
        for (const store::StreamEventRow& row : *page) {
            std::vector<std::string> lines = recap_lines(row.event);
            // An event's own lines go in backwards too, because the final reverse flips the whole
            // list: words then call are pushed as call, words and come out right again.
            for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
                // The extra byte is the line feed between two lines, so this sum equals the size
                // recap_text will measure.
                joined += it->size() + (newest_first.empty() ? 0 : 1);
                newest_first.push_back(std::move(*it));
            }
            // The test must be "greater than": at exactly 6000 bytes nothing is cut yet, and only
            // an older line can tell whether the recap needs its marker.
            if (joined > kRecapBytes) break;
        }
        // A short page is the end of the history. This also keeps back() below from being called
        // on an empty page.
        if (joined > kRecapBytes || page->size() < static_cast<std::size_t>(kRecapPage)) break;
        before = page->back().seq;
    }
    std::reverse(newest_first.begin(), newest_first.end());
    return recap_text(newest_first);
}

void run_summary_task(SummaryJob job, std::stop_token stop) {
    auto summary = job.summarizer->summarize(job.recap, stop);
    // Must come before the error check: a stopped summarizer may answer with an error, which would
    // otherwise be reported as a failed summary.
    if (stop.stop_requested()) return;
    if (!summary) {
        log::debug(kTarget, "summary не сгенерирована",
                   {{"key", job.key}, {"e", summary.error().text()}});
        (void)job.ops.send(failed_op(job), stop);  // a closed channel: nobody is left to tell
        return;
    }
    // Sent before the text is looked at, so that a blank answer still has its tokens counted.
    if (summary->tokens > 0) (void)job.ops.send(RecordSummaryTokensOp{.tokens = summary->tokens}, stop);
    const std::string_view text = util::trim(summary->text);
    if (text.empty()) {
        (void)job.ops.send(failed_op(job), stop);
        return;
    }
    std::string kept(util::head_bytes(text, kSummaryKeepBytes));
    if (kept.size() < text.size()) kept += util::kEllipsis;
    const nlohmann::json event = {{"for_seq", job.for_seq}, {"kind", "summary"}, {"text", std::move(kept)}};
    // A summary that cannot be stored is only lost history: dropped.
    (void)store_and_announce(job.run_store, job.announcements, job.run_id, job.key, event);
}

bool summary_step(Orchestrator& o, util::MonoTime now) {
    const std::size_t tasks_before = o.summary_tasks.size();
    const bool summarizer = o.services.summarizer != nullptr;
    // Without a summarizer a candidate costs one stored marker, so nothing limits them.
    std::size_t free_slots = std::numeric_limits<std::size_t>::max();
    if (summarizer) {
        // A pause of the credit window or a disarm holds summaries back like every other new
        // agent work.
        if (o.credit.paused(o.now_ms())) return false;
        if (o.services.disarmed && o.services.disarmed()) return false;
        std::erase_if(o.summary_tasks, [](const auto& entry) { return entry.second.finished(); });
        // The min keeps the unsigned subtraction from wrapping around if more tasks than slots
        // were ever listed.
        free_slots = kSummarySlots - std::min(kSummarySlots, o.summary_tasks.size());
    }

    // The loop over the sessions only marks records and copies keys and seqs. Storing and reading
    // wait until it is over, so nothing they do can disturb the iteration.
    std::vector<std::pair<std::string, int64_t>> taken;
    for (auto& [key, r] : o.sessions) {
        // Sessions not reached stay unmarked, so a later pass can still take them.
        if (free_slots == 0) break;
        if (!is_candidate(r, now, o.config.summary_quiet)) continue;
        r.summary_requested_seq = r.summary_seq;
        --free_slots;
        taken.emplace_back(key, r.summary_seq);
    }

    for (auto& [key, for_seq] : taken) {
        if (!summarizer) {
            o.store_stream_event(key, summary_failure_event(static_cast<uint64_t>(for_seq)));
            continue;
        }
        // An unreadable history is skipped for good: the request stays recorded, so this
        // resting point is not tried again.
        auto recap = transcript_recap(o.run_store, o.run_id_for(key), key);
        if (!recap) continue;
        o.summary_tasks.emplace_back(key, start_summary_task(o, key, for_seq, std::move(*recap)));
    }
    // Compares counts, not tasks: dropping one finished task and starting another goes 2, 1, 2 and
    // returns false.
    return o.summary_tasks.size() != tasks_before;
}

}  // namespace kivo_core::orchestrator
