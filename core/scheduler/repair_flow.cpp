/*
 * Ties released issues to the issues that repair them and puts those repairs into the sweep's
 * issue list. A link comes from journal rows at run start, from the issues a source blocks in the
 * tracker, or from a creator session's answer; the last two pass through link(), which updates
 * both maps in run.records and journals the pair. The steps must run in this order:
 * restore_run_repair_links, add_run_repairs, create_missing_repairs. The last one spawns a creator
 * for a rework source that has no link yet, so running it earlier would ask for a repair that
 * already exists.
 */
#include "core/scheduler/repair_flow.h"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/orchestrator/session_record.h"
#include "core/scheduler/fanout.h"
#include "core/scheduler/issue_source.h"
#include "core/scheduler/journal.h"
#include "core/scheduler/merge_resume.h"
#include "core/scheduler/rate_window.h"
#include "core/scheduler/repair.h"
#include "core/scheduler/runner_texts.h"
#include "core/scheduler/session_drive.h"
#include "core/scheduler/stage_prompts.h"
#include "core/scheduler/wave_events.h"
#include "core/scheduler/worktree.h"
#include "core/util/json_write.h"
#include "core/util/log.h"

namespace kivo_core::scheduler {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::scheduler::repair";

// Failure reasons of a creation.
constexpr std::string_view kNoProductRepo = "{}: product/repo не определён";
// Used when no result text was stored after the spawn, or when the run has no store; a text that
// is there but holds no usable receipt gives kInvalidReceipt.
constexpr std::string_view kNoReceipt = "creator-agent не оставил структурированный receipt";
constexpr std::string_view kInvalidReceipt = "creator-agent вернул невалидный repair receipt";
constexpr std::string_view kResolveFailed = "repair {} создан, но адресный resolve упал: {}";
// The resolve itself succeeded but brought an empty list, unlike kResolveFailed, which carries the
// error's text.
constexpr std::string_view kNotReadable = "repair {} создан, но ещё не читается";
constexpr std::string_view kWrongTitle = "repair {} не несёт ожидаемый заголовок {}";
constexpr std::string_view kCreatorEnded = "creator-agent завершился как {}";

// Asked before a repair is appended, so that one the tracker refresh already brought does not
// stand in the plan twice.
bool is_listed(const std::vector<linear::LinearIssue>& issues, std::string_view identifier) {
    return std::ranges::any_of(
        issues, [&](const linear::LinearIssue& issue) { return issue.identifier == identifier; });
}

// The last issue of the tracker's answer for `identifier`, waiting out rate limits; none
// with the error's text when the resolve fails, none without an error when it is empty.
std::expected<std::optional<linear::LinearIssue>, std::string> resolve_one(
    RunnerState& run, std::string_view identifier) {
    auto resolved = park_rate_limit(run.context, run.client, identifier);
    if (!resolved) return std::unexpected(resolved.error().to_string());
    // A reference into `resolved`: the issue is moved out below, before that result goes out of
    // scope. The empty check has to come first, since back() of an empty vector is undefined.
    std::vector<linear::LinearIssue>& issues = resolved->target.issues;
    if (issues.empty()) return std::nullopt;
    return std::move(issues.back());
}

// Writes the payload that restore_repair_links reads back at the next start: for repair A-9 it is
// {"repair_issue":"A-9"}. Another field name here would lose the link on restart.
void journal_link(const RunnerContext& context, const std::string& source,
                  const std::string& repair, const std::string& key) {
    record_issue_journal(context, texts::kRepairCreated, source, key,
                         util::json::dump_compact(nlohmann::json{{"repair_issue", repair}}));
}

// Expects a source without a link. Assigning over an old one would leave the former repair's entry
// in source_of, and the two maps would no longer mirror each other; both callers check repair_of
// first.
void link(RunnerState& run, const std::string& source, const std::string& repair,
          const std::string& key) {
    run.records.repair_of[source] = repair;
    run.records.source_of[repair] = source;
    journal_link(run.context, source, repair, key);
}

// The repair that `source` already has among the issues it blocks, linked; none when no
// blocked issue carries its title prefix (or none could be read).
std::optional<linear::LinearIssue> rediscover(RunnerState& run, const linear::LinearIssue& source) {
    // Goes through the blocked issues in their listed order and stops at the first match, so later
    // candidates are not even requested.
    for (const std::string& blocked : source.blocks) {
        auto found = resolve_one(run, blocked);
        if (!found) {
            log::warn(kTarget, "кандидат в repair не прочитан — пропущен",
                      {{"issue", source.identifier}, {"candidate", blocked}, {"e", found.error()}});
            continue;
        }
        // The empty answer is tested before the title, because the title can't be read from an
        // optional without a value.
        if (!*found || !is_repair_title_for((*found)->title, source.identifier)) continue;
        // Linked before the return below moves the issue out, as the identifier is still read from
        // it here.
        link(run, source.identifier, (*found)->identifier,
             run_repair_key(run.context, source.identifier));
        return std::move(**found);
    }
    return std::nullopt;
}

// The repair's identifier once the creator session has made it, or the failure reason.
std::expected<linear::LinearIssue, std::string> create_repair(RunnerState& run,
                                                              const linear::LinearIssue& source,
                                                              const std::string& key) {
    RunnerContext& context = run.context;
    const std::string& id = source.identifier;
    // A source without a product, or without a worktree, fails before the intent row is written,
    // so the journal then holds just the failure.
    auto product = product_key_of(source);
    if (!product) return std::unexpected(fmt::format(kNoProductRepo, id));
    auto made = ensure_issue_worktree(context, product->repo, id, context.stop,
                                      &context.pending_escalations);
    if (!made) return std::unexpected(std::move(made.error()));
    const std::filesystem::path dir = std::move(*made);

    // Written before the session starts, so an interrupted creation still leaves a trace.
    // Restoring ignores this row: it reads "repair-created" rows alone.
    record_issue_journal(context, texts::kRepairIntent, id, key,
                         util::json::dump_compact(
                             nlohmann::ordered_json{{"source_issue", id}, {"status", "pending"}}));
    post_wave_event(context, session_key_for(context, id), texts::kRepairCreateEvent.stage,
                    texts::kRepairCreateEvent.text);

    // The creator's key is the same in every sweep: only a result stored after this spawn
    // is this creator's answer.
    const std::string creator_key = session_key_for(context, fmt::format("{}:repair-create", id));
    auto created = run_session_to_end(context, creator_key, repair_create_prompt(source, key), id,
                                      product->repo, dir);
    if (!created) return std::unexpected(created.error().to_string());
    const auto state = created->state;
    // An absent state equals neither value, so a session that gave no final state fails here too,
    // reported as "None". Idle counts as a normal end, like done.
    if (state != orchestrator::SessionState::done && state != orchestrator::SessionState::idle) {
        return std::unexpected(fmt::format(
            kCreatorEnded, state ? orchestrator::debug_name(*state) : std::string_view("None")));
    }

    // Stays empty without a store, which ends as kNoReceipt even if the creator did its work.
    std::optional<std::string> answer;
    if (context.store) {
        // `after_seq` cuts off results of earlier creators under the same key. Without it, a retry
        // whose creator says nothing would take the receipt of the attempt before it.
        answer = last_result_text(*context.store, context.run_id, creator_key, created->after_seq);
    }
    if (!answer) return std::unexpected(std::string(kNoReceipt));
    const std::optional<std::string> repair = parse_repair_receipt(*answer);
    if (!repair) return std::unexpected(std::string(kInvalidReceipt));
    // The receipt is just the agent's word, so the issue is read from the tracker and its title
    // tested before the caller links it.
    auto found = resolve_one(run, *repair);
    if (!found) return std::unexpected(fmt::format(kResolveFailed, *repair, found.error()));
    if (!*found) return std::unexpected(fmt::format(kNotReadable, *repair));
    if (!is_repair_title_for((*found)->title, id)) {
        return std::unexpected(fmt::format(kWrongTitle, *repair, repair_title_prefix(id)));
    }
    return std::move(**found);
}

}  // namespace

// Yields the "local" anchor in three cases: no store, a journal that can't be read, or no merge on
// record. With commit 0123456789abcdef… and source A-1 the key is kivo-repair:0123456789ab:A-1.
std::string run_repair_key(const RunnerContext& context, std::string_view source) {
    std::optional<std::string> commit;
    if (context.store) {
        // Tests whether the read succeeded, not whether a commit was found; `*merged` may itself
        // be empty, and release_anchor turns that into "local".
        if (auto merged = newest_merged_commit(*context.store, source)) {
            commit = std::move(*merged);
        } else {
            // The marker then names no release; a repair made under the commit's key is still
            // found through its title and link.
            log::warn(kTarget, "журнал merge не прочитан — repair-ключ без коммита релиза",
                      {{"issue", source}, {"e", merged.error()}});
        }
    }
    return repair_key(release_anchor(commit), source);
}

void restore_run_repair_links(RunnerState& run, const std::vector<store::ActionRow>& rows,
                              const std::vector<store::ActionRow>& resumed_rows) {
    // The two sets of rows are parsed apart, so that the loop below can tell which sources this
    // run has already recorded for itself.
    std::map<std::string, std::string> own;
    restore_repair_links(rows, own);
    std::map<std::string, std::string> carried;
    restore_repair_links(resumed_rows, carried);
    std::map<std::string, std::string>& repair_of = run.records.repair_of;
    for (const auto& [source, repair] : carried) {
        // Skipped before journalling, not just before the assignment: a later row replaces an
        // earlier one on restore, so a carried row written now would beat the run's own at the
        // next start.
        if (own.contains(source)) continue;
        repair_of[source] = repair;
        // Journalled again here, so that a run resumed from this one finds it in this run.
        journal_link(run.context, source, repair, run_repair_key(run.context, source));
    }
    for (auto& [source, repair] : own) repair_of[source] = std::move(repair);
    // Rebuilt from the finished map rather than patched, so no reverse entry of a replaced repair
    // stays behind.
    run.records.source_of = sources_of(repair_of);
}

void add_run_repairs(RunnerState& run, std::vector<linear::LinearIssue>& issues) {
    // Repairs are gathered here first, because appending to `issues` inside the loop could
    // reallocate it under the reference being walked.
    std::vector<linear::LinearIssue> extra;
    for (const linear::LinearIssue& issue : issues) {
        if (!is_released(issue) || run.records.repair_of.contains(issue.identifier)) {
            continue;
        }
        // Finding a repair also links and journals it, so the next sweep skips this source at the
        // check above.
        if (auto repair = rediscover(run, issue)) extra.push_back(std::move(*repair));
    }
    for (linear::LinearIssue& repair : extra) {
        if (!is_listed(issues, repair.identifier)) issues.push_back(std::move(repair));
    }
    // Runs after the appends, so repairs found just now are already listed and are not requested a
    // second time. What is left are links from earlier sweeps or from the journal.
    for (const auto& [source, repair] : run.records.repair_of) {
        if (is_listed(issues, repair)) continue;
        auto found = resolve_one(run, repair);
        if (!found) {
            log::warn(kTarget, "repair не прочитана — в этом плане её нет",
                      {{"issue", source}, {"repair", repair}, {"e", found.error()}});
            continue;
        }
        // The title is tested again on this fresh read. A repair that was renamed stays out of the
        // plan, but its link remains, so create_missing_repairs does not order a second one.
        if (*found && is_repair_title_for((*found)->title, source)) {
            issues.push_back(std::move(**found));
        }
    }
}

bool create_missing_repairs(RunnerState& run, std::vector<linear::LinearIssue>& issues) {
    // The list grows while it is walked; only the issues listed at the start are sources.
    std::set<std::string> wanted;
    for (const std::string& id : run.records.rework_set) {
        if (!run.records.repair_of.contains(id)) wanted.insert(id);
    }
    std::vector<linear::LinearIssue> sources;
    // Erasing each hit makes the next search find another source and ends the loop. The sources
    // are kept as separate objects, so appending to `issues` later can't disturb them.
    while (auto source = find_released_in(issues, wanted)) {
        wanted.erase(source->identifier);
        sources.push_back(std::move(*source));
    }
    bool added = false;
    for (const linear::LinearIssue& source : sources) {
        const std::string& id = source.identifier;
        const std::string key = run_repair_key(run.context, id);
        // Creations run one after another, and each waits for its session to end before the next
        // source is taken.
        auto repair = create_repair(run, source, key);
        // A stopped run writes nothing more; the creation is asked for again next run.
        if (run.context.stop.stop_requested()) return added;
        if (!repair) {
            std::string text = fmt::format(texts::kRepairNotCreated, id, repair.error());
            log::warn(kTarget, "repair-задача не создана", {{"issue", id}, {"e", repair.error()}});
            // The source stays in rework_set without a link, so another call would try the
            // creation again. The loop goes on, since one failure says nothing about the other
            // sources.
            run.records.failed_set.insert(id);
            run.progress.escalations.push_back(text);
            record_journal(run.context, texts::kRepairCreateFailed, std::move(text));
            continue;
        }
        // Linked even when the repair is already listed; the return value reports just what was
        // appended to the plan.
        link(run, id, repair->identifier, key);
        if (!is_listed(issues, repair->identifier)) {
            issues.push_back(std::move(*repair));
            added = true;
        }
    }
    return added;
}

std::string repair_create_prompt(const linear::LinearIssue& source, std::string_view key) {
    // A source without a project gets a sentence of its own, so the agent is not handed an empty
    // project name.
    const std::string project = source.project_name.empty()
                                    ? std::string(prompts::kRepairNoProject)
                                    : fmt::format(prompts::kRepairSameProject, source.project_name);
    // The title prefix comes from the same function as the check on the creator's result; a prompt
    // that asked for another form would make create_repair reject the issue.
    return fmt::format(prompts::kRepairCreate, source.identifier, source.title,
                       repair_title_prefix(source.identifier), key, project);
}

}  // namespace kivo_core::scheduler
