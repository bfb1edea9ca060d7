#include "core/orchestrator/restart_cut_off.h"

#include <signal.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include <fmt/format.h>

#include "core/orchestrator/spawn.h"
#include "core/util/json_value.h"
#include "core/util/log.h"

namespace kivo_core::orchestrator {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator";
// Rows are read a page at a time, newest first: a session's last turn shows in its last rows.
constexpr int64_t kPageRows = 32;
// Past this many rows with nothing that decides, the history says nothing usable.
constexpr int64_t kMostRows = 1024;

}  // namespace

std::optional<bool> TurnReader::older(const store::StreamEventRow& row) {
    const nlohmann::json event = nlohmann::json::parse(row.event, nullptr, false);
    const std::string* kind = util::json::string_member(event, "kind");
    if (kind == nullptr) return std::nullopt;
    if (*kind == "result") return false;
    if (*kind == "exit") {
        const auto mid_turn = event.find("mid_turn");
        return mid_turn != event.end() && mid_turn->is_boolean() && mid_turn->get<bool>();
    }
    if (*kind == "assistant" || *kind == "control-request" || *kind == "compact-boundary") {
        return true;
    }
    if (*kind == "user") {
        // A turn the writer never handed over did not reach the agent.
        if (undelivered_.contains(row.seq)) return std::nullopt;
        return true;
    }
    if (*kind == "user-undelivered") {
        const auto seq = event.find("for_seq");
        if (seq != event.end() && seq->is_number_integer())
            undelivered_.insert(seq->get<int64_t>());
        return std::nullopt;
    }
    if (*kind == "init") started_ = true;
    return std::nullopt;
}

bool turn_left_open(const Orchestrator& o, const std::string& key) {
    TurnReader reader;
    int64_t before = std::numeric_limits<int64_t>::max();
    for (int64_t read = 0; read < kMostRows; read += kPageRows) {
        auto rows = o.run_store.session_events_before(o.run_id_for(key), key, before, kPageRows);
        if (!rows) return false;
        for (const store::StreamEventRow& row : *rows) {
            if (auto open = reader.older(row)) return *open;
            before = row.seq;
        }
        if (rows->size() < static_cast<size_t>(kPageRows)) return reader.none_older();
    }
    return false;
}

bool tell_what_the_restart_cut_off(Orchestrator& o, SpawnOp& op) {
    const std::string& key = op.spec.key;
    const bool request_denied = o.requests_cut_off.erase(key) > 0;
    if (!op.after_restart || !op.spec.resume_session_id || !op.spec.prompt.empty()) return false;
    std::string_view what;
    if (request_denied) {
        op.spec.prompt = kRequestCutOffPrompt;
        what = "request";
    } else if (turn_left_open(o, key)) {
        op.spec.prompt = kTurnCutOffPrompt;
        what = "turn";
    } else {
        return false;
    }
    log::info(kTarget, "resume после рестарта: агенту сказано, что рестарт оборвал",
              {{"key", key}, {"cut_off", what}});
    return true;
}

void resume_not_taken(Orchestrator& o, const std::string& key, SessionRecord& r,
                      const transport::StreamEvent::Exit& e, const std::string& how) {
    const BootResume lost = *std::exchange(r.boot_resume, std::nullopt);
    // The daemon ends an agent only with SIGKILL; any other signal is the agent's own crash.
    const bool own_end = e.code || (e.signal && *e.signal != SIGKILL);
    if (r.state != SessionState::failed || !own_end || e.reason || r.watchdog_stopping) return;
    log::warn(kTarget, "resume после рестарта не поднялся — агент завершился до старта",
              {{"key", key}, {"note", how}});
    auto stored = o.transport->spec_of(key);
    if (!lost.cut_off || lost.task.empty() || !stored) {
        const std::string_view why =
            lost.cut_off
                ? "у сессии нет своей задачи, чтобы начать её заново — запустите сессию снова"
                : "сессия ждала ввода, и задача не запущена заново, чтобы не выполнить её "
                  "дважды — запустите сессию снова, если работа не закончена";
        r.needs_human = true;
        r.watchdog = fmt::format("{} · разговор не возобновлён после перезапуска демона: {}",
                                 r.watchdog, why);
        o.record_action(o.run_id, key, r.issue, "restart-resume-failed", "restart",
                        fmt::format("resume после рестарта не поднялся ({}) — сессия оставлена "
                                    "failed: {}",
                                    how, why));
        return;
    }
    store::SessionSpec spec = std::move(stored->spec);
    spec.resume_session_id.reset();
    spec.prompt = fmt::format("{}\n\n{}", kResumeLostPrompt, lost.task);
    o.record_action(
        o.run_id, key, r.issue, "restart-resume-fresh", "restart",
        fmt::format("resume после рестарта не поднялся ({}) — задача начата заново", how));
    const std::string note = fmt::format(
        "{} · разговор не возобновлён после перезапуска демона — задача начата заново", how);
    // Copies: the start replaces the record `r` is.
    std::string repo = r.repo;
    std::string issue = r.issue;
    std::optional<std::string> start_commit = r.start_commit;
    // The first line is told once: a respawn of the fresh conversation does not send it again.
    spawn::prepare_session_spawn(o, std::move(spec), std::move(repo), std::move(issue),
                                 std::move(start_commit), /*prompt_rekicks=*/false);
    if (SessionRecord* fresh = o.find_session(key); fresh && fresh->state != SessionState::failed) {
        fresh->watchdog = note;
    }
}

}  // namespace kivo_core::orchestrator
