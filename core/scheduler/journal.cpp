#include "core/scheduler/journal.h"

#include <fmt/format.h>

#include <utility>

#include "core/scheduler/runner_texts.h"
#include "core/util/log.h"
#include "core/util/redact.h"

namespace kivo_core::scheduler {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::scheduler::journal";
constexpr std::string_view kPublishTarget = "kivo_core::orchestrator::scheduler::publish";
constexpr std::string_view kAuto = "scheduler";

void append(const RunnerContext& context, std::string_view kind, std::string_view issue,
            std::string_view request_id, std::string message) {
    // A stopped run writes nothing more: what a stage says on its way out was cut short by the
    // stop (a git killed mid-diff, a publication never made) and is no decision of the run.
    if (!context.store || context.stop.stop_requested()) return;
    store::ActionRow row{
        .at = util::now_epoch_secs_text(*context.clock),
        .repo = "",
        .issue = std::string(issue),
        .request_id = std::string(request_id),
        .decision = std::string(kind),
        // A decision's reason quotes git, the verifier or the tracker; the ledger is read
        // back into reports and exports, so one that may hold a credential is not kept.
        .why = util::text_or_notice(message, util::kCheckDetailsHiddenNotice),
        .auto_ = std::string(kAuto),
    };
    // The run goes on without the row; the line tells why the ledger has a gap (the repair
    // links and the run's export are read back from it).
    if (auto inserted = context.store->insert_action(context.run_id, row); !inserted) {
        log::warn(kTarget, "запись журнала прогона не сохранена",
                  {{"kind", kind}, {"e", inserted.error().text()}});
    }
}

}  // namespace

void record_journal(const RunnerContext& context, std::string_view kind, std::string message) {
    append(context, kind, "", "", std::move(message));
}

void record_issue_journal(const RunnerContext& context, std::string_view kind,
                          std::string_view issue, std::string_view request_id,
                          std::string message) {
    append(context, kind, issue, request_id, std::move(message));
}

std::string record_publish_failed(const RunnerContext& context, const VerifyBoard& board,
                                  std::string_view issue, std::string_view what) {
    const std::string why =
        publish_failure(board, issue).value_or(std::string(texts::kPublishCauseUnknown));
    log::warn(kPublishTarget, texts::kPublishFailedWarn, {{"issue", issue}, {"e", why}});
    std::string reason = fmt::format("{}: {}", what, why);
    append(context, texts::kPublishFailed, issue, "", fmt::format("{}: {}", issue, reason));
    return reason;
}

std::string session_key_for(const RunnerContext& context, std::string_view identifier) {
    if (!context.key_prefix) return std::string(identifier);
    std::string key = *context.key_prefix;
    key += ':';
    key += identifier;
    return key;
}

bool is_run_session_key(const RunnerContext& context, std::string_view key) {
    if (!context.key_prefix) return true;
    const std::string_view prefix = *context.key_prefix;
    return key.size() > prefix.size() + 1 && key.starts_with(prefix) && key[prefix.size()] == ':';
}

}  // namespace kivo_core::scheduler
