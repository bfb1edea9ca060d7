#include "daemon/cli/sessionlog.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "core/scheduler/runner_texts.h"
#include "core/util/json_record.h"
#include "core/util/json_write.h"
#include "core/util/text.h"
#include "daemon/cli/common.h"
#include "daemon/store/attention.h"

namespace kivo_daemon {

namespace store = kivo_core::store;
namespace json = kivo_core::util::json;
using kivo_core::util::collapse_white_space;

namespace {

constexpr std::string_view kSelectTab =
    "SELECT repo, session_id, issue, updated_at FROM tabs "
    "WHERE run_id = ?1 AND session_id = ?2 LIMIT 1";

// json_extract fails the whole query on the first stored text that is not JSON; such rows
// must not hide every session, so they are skipped here.
constexpr std::string_view kSelectOrigin =
    "SELECT run_id, session_key FROM stream_events "
    "WHERE CASE WHEN json_valid(event) THEN json_extract(event, '$.session_id') END = ?1 "
    "ORDER BY seq LIMIT 1";

// The issue's ledger under the daemon's run, and the decisions on the permission requests
// that the session's own gate events name (?4, a JSON array): those rows carry the request,
// not the issue.
constexpr std::string_view kSelectLedger =
    "SELECT at, repo, issue, request_id, decision, why, auto FROM actions "
    "WHERE (run_id = ?1 AND ?2 <> '' AND issue = ?2) "
    "OR (run_id = ?3 AND request_id <> '' AND request_id IN (SELECT value FROM json_each(?4))) "
    "ORDER BY id";

// The run of the newest event stored under a daemon session key.
constexpr std::string_view kSelectRunOfKey =
    "SELECT run_id FROM stream_events WHERE session_key = ?1 ORDER BY seq DESC LIMIT 1";

struct Origin {
    std::string run_id;
    std::string session_key;
};

std::expected<std::optional<store::TabRow>, store::Error> find_tab(const store::RunStore& rs,
                                                                   std::string_view session_id) {
    auto guard = rs.handle().lock(store::kRunDbLock);
    auto rows = store::query_rows<store::TabRow>(guard.conn(), kSelectTab, store::map_tab_row,
                                                 kDaemonRunId, session_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

std::expected<std::optional<Origin>, store::Error> find_origin(const store::RunStore& rs,
                                                               std::string_view session_id) {
    auto guard = rs.handle().lock(store::kRunDbLock);
    auto rows = store::query_rows<Origin>(
        guard.conn(), kSelectOrigin,
        [](const store::Statement& row) -> std::expected<Origin, store::Error> {
            auto run_id = row.column_text(0);
            if (!run_id) return std::unexpected(std::move(run_id.error()));
            auto key = row.column_text(1);
            if (!key) return std::unexpected(std::move(key.error()));
            return Origin{std::move(*run_id), std::move(*key)};
        },
        session_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

std::expected<std::vector<store::ActionRow>, store::Error> load_ledger(
    const store::RunStore& rs, std::string_view issue, const Origin& from,
    const std::vector<std::string>& request_ids) {
    const std::string ids = json::dump_compact(nlohmann::json(request_ids));
    auto guard = rs.handle().lock(store::kRunDbLock);
    return store::query_rows<store::ActionRow>(guard.conn(), kSelectLedger, store::map_action_row,
                                               kDaemonRunId, issue, from.run_id, ids);
}

std::expected<std::optional<std::string>, store::Error> run_of_key(const store::RunStore& rs,
                                                                  std::string_view key) {
    auto guard = rs.handle().lock(store::kRunDbLock);
    auto rows = store::query_rows<std::string>(
        guard.conn(), kSelectRunOfKey,
        [](const store::Statement& row) { return row.column_text(0); }, key);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

// The stored event text as a JSON value; null when it is not JSON.
nlohmann::json parse_event(std::string_view text) {
    auto value = json::from_text<nlohmann::json>(text);
    return value ? std::move(*value) : nlohmann::json();
}

// The value under `path` of nested objects; null when a step is missing or not an object.
const nlohmann::json* find_at(const nlohmann::json& value,
                              std::initializer_list<const char*> path) {
    const nlohmann::json* at = &value;
    for (const char* key : path) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

// The text under `path`, when there is one.
const std::string* text_at(const nlohmann::json& value, std::initializer_list<const char*> path) {
    const nlohmann::json* at = find_at(value, path);
    return at && at->is_string() ? at->get_ptr<const std::string*>() : nullptr;
}

std::string text_or(const nlohmann::json& value, std::initializer_list<const char*> path,
                    std::string_view fallback) {
    const std::string* text = text_at(value, path);
    return text ? *text : std::string(fallback);
}

// The whole number under `key`, as text; "?" when there is none.
std::string number_or(const nlohmann::json& value, const char* key) {
    const nlohmann::json* at = find_at(value, {key});
    return at && at->is_number_integer() ? at->dump() : std::string("?");
}

std::string collapsed_text_at(const nlohmann::json& value,
                              std::initializer_list<const char*> path) {
    const std::string* text = text_at(value, path);
    return text ? collapse_white_space(*text) : std::string();
}

std::string render_tool_result(const nlohmann::json& block) {
    const nlohmann::json* content = find_at(block, {"content"});
    if (!content) return {};
    if (content->is_string()) return collapse_white_space(content->get_ref<const std::string&>());
    if (!content->is_array()) return {};
    std::string out;
    bool first = true;
    for (const auto& element : *content) {
        const std::string* text = text_at(element, {"text"});
        if (!text) continue;
        if (!first) out += ' ';
        first = false;
        out += collapse_white_space(*text);
    }
    return out;
}

// Counters of the summary line.
struct Anomalies {
    int auto_compact = 0;
    int errors = 0;
    int waiting = 0;
    int escalations = 0;
    int model_changes = 0;
    int total() const { return auto_compact + errors + waiting + escalations + model_changes; }
};

// Turns events into transcript lines, keeping the counters and the main agent's model.
class Timeline {
  public:
    explicit Timeline(Anomalies& counts) : counts_(counts) {}

    std::string line(std::string_view stored) {
        const nlohmann::json event = parse_event(stored);
        const std::string* kind_text = text_at(event, {"kind"});
        const std::string kind = kind_text ? *kind_text : "unknown";

        if (kind == "init") {
            return fmt::format(
                "init       session {} · model {} · cwd {}", text_or(event, {"session_id"}, "?"),
                text_or(event, {"raw", "model"}, "?"), text_or(event, {"raw", "cwd"}, "?"));
        }
        if (kind == "user") return "user       " + render_message(event);
        if (kind == "result") return result_line(event);
        if (kind == "assistant") return assistant_line(event);
        if (kind == "control-request") {
            ++counts_.waiting;
            return "control    ⏸ WAITING (approval) · req " +
                   text_or(event, {"request_id"}, "?");
        }
        if (kind == "compact-boundary") {
            ++counts_.auto_compact;
            const std::string* trigger = text_at(event, {"raw", "compact_metadata", "trigger"});
            if (!trigger) trigger = text_at(event, {"raw", "trigger"});
            return "⚠ AUTO-COMPACT  trigger=" + (trigger ? *trigger : std::string("auto"));
        }
        if (kind == "gate") {
            return fmt::format("gate       {} · {} · req {}", text_or(event, {"tool"}, "?"),
                               collapsed_text_at(event, {"cmd"}),
                               text_or(event, {"tool_use_id"}, "?"));
        }
        if (kind == "gate-escalation") {
            return fmt::format("gate-escalation  {} · req {}",
                               collapsed_text_at(event, {"reason"}),
                               text_or(event, {"tool_use_id"}, "?"));
        }
        if (kind == "gate-resolved") return resolved_line(event);
        if (kind == "exit") return "exit       " + text_or(event, {"note"}, "?");
        if (kind == "input-undelivered") {
            // A turn in the feed already is referred to by its row.
            if (const nlohmann::json* seq = find_at(event, {"for_seq"});
                seq && seq->is_number_integer()) {
                const nlohmann::json* cut = find_at(event, {"cut"});
                if (cut && cut->is_boolean() && cut->get<bool>()) {
                    return fmt::format("input      ✗ ход оборван без ответа ({}) · ход [{}]",
                                       text_or(event, {"reason"}, "?"), seq->get<int64_t>());
                }
                return fmt::format("input      ✗ не доставлен ({}) · ход [{}]",
                                   text_or(event, {"reason"}, "?"), seq->get<int64_t>());
            }
            return fmt::format("input      ✗ не доставлен ({}) · {}", text_or(event, {"reason"}, "?"),
                               collapsed_text_at(event, {"text"}));
        }
        if (kind == "user-undelivered") {
            return "input      ✗ не доставлен · ход [" + number_or(event, "for_seq") + "]";
        }
        if (kind == "released") return "release    " + text_or(event, {"note"}, "?");
        if (kind == "summary") {
            const nlohmann::json* failed = find_at(event, {"failed"});
            if (failed && failed->is_boolean() && failed->get<bool>()) {
                return "summary    ✗ сводка не составлена";
            }
            return "summary    " + collapsed_text_at(event, {"text"});
        }
        if (kind == "wave") {
            const std::string* stage = text_at(event, {"stage"});
            return fmt::format("wave       {}{}", stage ? "[" + *stage + "] " : std::string(),
                               collapsed_text_at(event, {"text"}));
        }
        if (kind == "hook") return hook_line(event);
        if (kind == "task") {
            const std::string status = collapsed_text_at(event, {"status"});
            return fmt::format("task       [{}] {}{}", text_or(event, {"phase"}, "?"),
                               collapsed_text_at(event, {"title"}),
                               status.empty() ? "" : " · " + status);
        }
        if (kind == "budget-dropped") {
            return fmt::format("journal    ✗ бюджет журнала исчерпан — не сохранено строк: {} ({} байт)",
                               number_or(event, "dropped_rows"), number_or(event, "dropped_bytes"));
        }
        const nlohmann::json* raw = find_at(event, {"raw"});
        return fmt::format("{}  {}", kind,
                           collapse_white_space(raw ? json::dump_compact(*raw) : "null"));
    }

  private:
    static std::string render_message(const nlohmann::json& event) {
        const nlohmann::json* message = find_at(event, {"message"});
        return message ? render_content_blocks(*message) : std::string();
    }

    std::string result_line(const nlohmann::json& event) {
        const std::string subtype = text_or(event, {"subtype"}, "");
        const std::string result = collapsed_text_at(event, {"raw", "result"});
        const nlohmann::json* is_error = find_at(event, {"is_error"});
        if (is_error && is_error->is_boolean() && is_error->get<bool>()) {
            ++counts_.errors;
            return fmt::format("result     ⚠ ERROR [{}] {}", subtype, result);
        }
        return fmt::format("result     [{}] {}", subtype, result);
    }

    // What the agent's hook reported: the signal, and the to-do list's length or the task it
    // created or changed.
    static std::string hook_line(const nlohmann::json& event) {
        std::string line = "hook       " + text_or(event, {"signal"}, "?");
        if (const nlohmann::json* todos = find_at(event, {"todos"}); todos && todos->is_array()) {
            line += fmt::format(" · дел в списке: {}", todos->size());
        }
        if (const nlohmann::json* task = find_at(event, {"task"}); task && task->is_object()) {
            line += fmt::format(" · задача {}: {}", text_or(*task, {"op"}, "?"),
                                collapsed_text_at(*task, {"content"}));
        }
        return line;
    }

    static std::string resolved_line(const nlohmann::json& event) {
        const nlohmann::json* by_auto = find_at(event, {"auto"});
        const bool automatic = by_auto && by_auto->is_boolean() && by_auto->get<bool>();
        const std::string message = collapsed_text_at(event, {"message"});
        return fmt::format("gate-resolved  {} by {} · req {}{}", text_or(event, {"decision"}, "?"),
                           automatic ? "auto" : "operator", text_or(event, {"tool_use_id"}, "?"),
                           message.empty() ? "" : " — " + message);
    }

    std::string assistant_line(const nlohmann::json& event) {
        const std::string text = render_message(event);
        const std::string* model = text_at(event, {"message", "model"});
        if (text_at(event, {"parent_tool_use_id"})) {
            return fmt::format("  ↳ subagent [{}] {}", model ? *model : std::string("?"), text);
        }
        std::string prefix;
        if (model) {
            if (main_model_ && *main_model_ != *model) {
                ++counts_.model_changes;
                prefix = fmt::format("⚠ MODEL CHANGE {}→{} · ", *main_model_, *model);
            }
            main_model_ = *model;
        }
        return fmt::format("assistant  {}{}", prefix, text);
    }

    Anomalies& counts_;
    std::optional<std::string> main_model_;
};

using Rendered = std::expected<std::optional<std::string>, store::Error>;

}  // namespace

std::string render_content_blocks(const nlohmann::json& message) {
    const nlohmann::json* content = find_at(message, {"content"});
    if (!content) return {};
    if (content->is_string()) return collapse_white_space(content->get_ref<const std::string&>());
    if (!content->is_array()) return {};
    std::string out;
    bool first = true;
    for (const auto& block : *content) {
        const std::string* type = text_at(block, {"type"});
        if (!type) continue;
        std::string piece;
        if (*type == "text") {
            piece = collapsed_text_at(block, {"text"});
        } else if (*type == "thinking") {
            piece = "(thinking) " + collapsed_text_at(block, {"thinking"});
        } else if (*type == "tool_use") {
            piece = "→ tool " + text_or(block, {"name"}, "?");
        } else if (*type == "tool_result") {
            piece = "← tool_result " + render_tool_result(block);
        } else {
            continue;
        }
        if (!first) out += " | ";
        first = false;
        out += piece;
    }
    return out;
}

namespace {

// The events of one process under a key, and the agent session its agent named (none when
// it ended before naming one).
struct KeySession {
    std::optional<std::string> named;
    std::vector<store::StreamEventRow> events;
};

// Whether `event` marks a turn in the feed as never handed to its process (a turn its process
// was cut in did reach it).
bool marks_turn_never_handed(const nlohmann::json& event) {
    const std::string* kind = text_at(event, {"kind"});
    if (!kind) return false;
    if (*kind == "user-undelivered") return true;
    if (*kind != "input-undelivered" || !find_at(event, {"for_seq"})) return false;
    const nlohmann::json* cut = find_at(event, {"cut"});
    return !(cut && cut->is_boolean() && cut->get<bool>());
}

// Whether `event` is a goal's stage row that starts an executor of its issue: a wave's or a fix
// wave's.
bool starts_an_executor(const nlohmann::json& event) {
    const std::string* kind = text_at(event, {"kind"});
    const std::string* stage = text_at(event, {"stage"});
    namespace texts = kivo_core::scheduler::texts;
    return kind && *kind == "wave" && stage &&
           (*stage == texts::kSpawnEvent.stage || *stage == texts::kFixWaveEvent.stage);
}

// The turns of `key_events` that were never handed to a process: each has its mark.
std::set<std::int64_t> undelivered_turns(const std::vector<nlohmann::json>& parsed) {
    std::set<std::int64_t> seqs;
    for (const nlohmann::json& event : parsed) {
        if (!marks_turn_never_handed(event)) continue;
        const nlohmann::json* of = find_at(event, {"for_seq"});
        if (of && of->is_number_integer()) seqs.insert(of->get<std::int64_t>());
    }
    return seqs;
}

// The sessions a key's events hold, oldest first: every session that ran under it one after
// the other (a restart, a hand-off, a delete and respawn). Only what belongs to an agent process
// begins a session: a row that names its agent session, or a turn handed to it; a new one begins
// after the end of the previous process, or when a row names another session (its process left
// no end behind, as when its daemon was killed). Everything the daemon writes about a session
// (how its process ended, its turns never handed over and the marks of them, the closing of its
// permission requests, the summaries of its turns, what its journal budget dropped, the stages a
// goal went through for its issue) goes with the session it is about when it names the request or
// the event it is about, else with the latest session, which a process's end does not close to
// it: the stages of a goal stay with the executor that ended before them, except a stage that
// starts an executor (a wave's, a fix wave's), which goes with the session that begins after it.
// What the daemon wrote before any session began goes with the first one.
std::vector<KeySession> sessions_of_key(std::vector<store::StreamEventRow> key_events) {
    std::vector<nlohmann::json> parsed;
    parsed.reserve(key_events.size());
    for (const auto& row : key_events) parsed.push_back(parse_event(row.event));
    const std::set<std::int64_t> never_handed_over = undelivered_turns(parsed);

    std::vector<KeySession> sessions;
    std::map<std::string, std::size_t, std::less<>> request_owner;
    std::map<std::int64_t, std::size_t> event_owner;
    // The daemon's rows stored before the key's first session began, with their events.
    std::vector<std::pair<store::StreamEventRow, const nlohmann::json*>> before_any;
    // The stage rows that start an executor, stored since the last process's rows: they belong
    // to the session they start, should one begin next.
    std::vector<std::pair<store::StreamEventRow, const nlohmann::json*>> starting;
    bool process_ended = false;

    auto add = [&](std::size_t owner, store::StreamEventRow row, const nlohmann::json& event) {
        const std::string* kind = text_at(event, {"kind"});
        if (kind && *kind == "gate") {
            if (const std::string* request = text_at(event, {"tool_use_id"})) {
                request_owner.insert_or_assign(*request, owner);
            }
        }
        event_owner.emplace(row.seq, owner);
        sessions[owner].events.push_back(std::move(row));
    };

    for (std::size_t i = 0; i < key_events.size(); ++i) {
        store::StreamEventRow& row = key_events[i];
        const nlohmann::json& event = parsed[i];
        const std::string* kind = text_at(event, {"kind"});
        const std::string_view k = kind ? std::string_view(*kind) : std::string_view();
        std::optional<std::size_t> owner;
        if (k == "gate-resolved" || k == "gate-escalation") {
            if (const std::string* id = text_at(event, {"tool_use_id"})) {
                if (auto it = request_owner.find(*id); it != request_owner.end()) {
                    owner = it->second;
                }
            }
        } else if (k == "summary" || k == "user-undelivered" || k == "input-undelivered") {
            const nlohmann::json* of = find_at(event, {"for_seq"});
            if (of && of->is_number_integer()) {
                if (auto it = event_owner.find(of->get<std::int64_t>()); it != event_owner.end()) {
                    owner = it->second;
                }
            }
        }
        // Held stage rows go with the latest session when anything but a new session's row
        // follows them: they started nothing that shows.
        auto settle_starting = [&] {
            for (auto& [held, held_event] : starting) {
                add(sessions.size() - 1, std::move(held), *held_event);
            }
            starting.clear();
        };
        if (owner) {
            settle_starting();
            sessions[*owner].events.push_back(std::move(row));
            continue;
        }

        const std::string* id = text_at(event, {"session_id"});
        const bool of_a_process =
            id != nullptr || (k == "user" && !never_handed_over.contains(row.seq));
        if (of_a_process && (sessions.empty() || process_ended ||
                             (id && sessions.back().named && *id != *sessions.back().named))) {
            sessions.emplace_back();
            process_ended = false;
            for (auto& [earlier, earlier_event] : before_any) {
                add(sessions.size() - 1, std::move(earlier), *earlier_event);
            }
            before_any.clear();
            for (auto& [held, held_event] : starting) {
                add(sessions.size() - 1, std::move(held), *held_event);
            }
            starting.clear();
        }
        if (sessions.empty()) {
            before_any.emplace_back(std::move(row), &event);
            continue;
        }
        if (!of_a_process && starts_an_executor(event)) {
            starting.emplace_back(std::move(row), &event);
            continue;
        }
        settle_starting();
        if (id && !sessions.back().named) sessions.back().named = *id;
        if (k == "exit") process_ended = true;
        add(sessions.size() - 1, std::move(row), event);
    }
    if (!sessions.empty()) {
        for (auto& [held, held_event] : starting) {
            add(sessions.size() - 1, std::move(held), *held_event);
        }
    }
    // A key that holds only what the daemon wrote shows that.
    if (!before_any.empty()) {
        sessions.emplace_back();
        for (auto& [earlier, earlier_event] : before_any) {
            add(0, std::move(earlier), *earlier_event);
        }
    }
    return sessions;
}

// The events of agent session `session_id` among the events of its key, in their order.
std::vector<store::StreamEventRow> events_of_session(std::vector<store::StreamEventRow> key_events,
                                                     std::string_view session_id) {
    std::vector<store::StreamEventRow> out;
    for (KeySession& session : sessions_of_key(std::move(key_events))) {
        if (session.named == session_id) std::ranges::move(session.events, std::back_inserter(out));
    }
    std::ranges::sort(out, {}, &store::StreamEventRow::seq);
    return out;
}

// The permission requests the events name, in their order.
std::vector<std::string> request_ids_of(const std::vector<store::StreamEventRow>& events) {
    std::vector<std::string> ids;
    for (const auto& row : events) {
        const nlohmann::json event = parse_event(row.event);
        if (const std::string* id = text_at(event, {"tool_use_id"})) ids.push_back(*id);
    }
    return ids;
}

std::expected<std::optional<LocatedSession>, store::Error> locate_by_id(
    const store::RunStore& rs, std::string_view session_id) {
    auto tab = find_tab(rs, session_id);
    if (!tab) return std::unexpected(std::move(tab.error()));
    auto origin = find_origin(rs, session_id);
    if (!origin) return std::unexpected(std::move(origin.error()));

    const bool named_in_events = origin->has_value();
    Origin from;
    if (named_in_events) {
        from = std::move(**origin);
    } else if (*tab) {
        from = Origin{std::string(kDaemonRunId), (*tab)->issue};
    } else {
        return std::nullopt;
    }

    LocatedSession found;
    found.session_id = std::string(session_id);
    found.tab = std::move(*tab);
    auto events = rs.load_stream_events(from.run_id, std::string_view(from.session_key));
    if (!events) return std::unexpected(std::move(events.error()));
    // Found through a tab alone, nothing names the session: its issue's events are all there is.
    found.events = named_in_events ? events_of_session(std::move(*events), session_id)
                                   : std::move(*events);
    auto ledger = load_ledger(rs, found.tab ? found.tab->issue : std::string(), from,
                              request_ids_of(found.events));
    if (!ledger) return std::unexpected(std::move(ledger.error()));
    found.actions = std::move(*ledger);
    if (!found.tab && found.events.empty()) return std::nullopt;
    return found;
}

}  // namespace

std::expected<std::optional<LocatedSession>, store::Error> locate_session(
    const store::RunStore& rs, std::string_view session) {
    auto by_id = locate_by_id(rs, session);
    if (!by_id || *by_id) return by_id;
    // A daemon session key: its newest session, the one of its last process.
    auto run = run_of_key(rs, session);
    if (!run) return std::unexpected(std::move(run.error()));
    if (!*run) return std::nullopt;
    auto events = rs.load_stream_events(**run, session);
    if (!events) return std::unexpected(std::move(events.error()));
    std::vector<KeySession> sessions = sessions_of_key(std::move(*events));
    if (sessions.empty()) return std::nullopt;
    KeySession& newest = sessions.back();
    if (newest.named) return locate_by_id(rs, *newest.named);
    // Its agent ended, or has not yet begun, before naming a session: shown under the key.
    LocatedSession found;
    found.session_id = std::string(session);
    found.events = std::move(newest.events);
    auto ledger = load_ledger(rs, "", Origin{**run, std::string(session)},
                              request_ids_of(found.events));
    if (!ledger) return std::unexpected(std::move(ledger.error()));
    found.actions = std::move(*ledger);
    return found;
}

Rendered session_log_json(const store::RunStore& rs, std::string_view session_id) {
    auto located = locate_session(rs, session_id);
    if (!located) return std::unexpected(std::move(located.error()));
    if (!*located) return std::nullopt;
    const LocatedSession& s = **located;

    nlohmann::json actions = nlohmann::json::array();
    for (const auto& a : s.actions) {
        actions.push_back({{"at", a.at},
                           {"auto", a.auto_},
                           {"decision", a.decision},
                           {"escalation", is_attention_kind(a.decision)},
                           {"issue", a.issue},
                           {"repo", a.repo},
                           {"request_id", a.request_id},
                           {"why", a.why}});
    }
    nlohmann::json events = nlohmann::json::array();
    for (const auto& e : s.events) {
        events.push_back(
            {{"event", parse_event(e.event)}, {"seq", e.seq}, {"session_key", e.session_key}});
    }
    nlohmann::json tab;  // null without a tab
    if (s.tab) {
        tab = {{"issue", s.tab->issue},
               {"repo", s.tab->repo},
               {"session_id", s.tab->session_id},
               {"updated_at", s.tab->updated_at}};
    }
    nlohmann::json out = {{"actions", std::move(actions)},
                          {"events", std::move(events)},
                          {"session_id", s.session_id},
                          {"tab", std::move(tab)}};
    return json::dump_pretty(out);
}

Rendered render_session_log(const store::RunStore& rs, std::string_view session_id) {
    auto located = locate_session(rs, session_id);
    if (!located) return std::unexpected(std::move(located.error()));
    if (!*located) return std::nullopt;
    const LocatedSession& s = **located;

    std::string out;
    // Agents write most of what is shown, control bytes included: none reaches the terminal raw.
    auto line = [&out](std::string_view text) {
        out += terminal_safe(text);
        out += '\n';
    };

    line(fmt::format("═══ session {} ═══", s.session_id));
    if (s.tab) {
        line("issue:    " + s.tab->issue);
        line("repo:     " + s.tab->repo);
        line("updated:  " + s.tab->updated_at);
    } else {
        line("(no tab — events only)");
    }

    Anomalies counts;
    line("");
    line("─── timeline ───");
    Timeline timeline(counts);
    for (const auto& e : s.events) line(fmt::format("[{:>5}] {}", e.seq, timeline.line(e.event)));
    if (s.events.empty()) line("(no stream events)");

    line("");
    line(fmt::format("─── decision-ledger (issue {}) ───", s.tab ? s.tab->issue : ""));
    for (const auto& a : s.actions) {
        const bool attention = is_attention_kind(a.decision);
        if (attention) ++counts.escalations;
        line(fmt::format("{}  {}{}  — {}", a.at, attention ? "⚠ " : "", a.decision,
                         collapse_white_space(a.why)));
    }
    if (s.actions.empty()) line("(no decisions)");

    line("");
    line("─── summary ───");
    line(
        fmt::format("events: {}   decisions: {}   anomalies: {} (auto-compact:{} errors:{} "
                    "waiting:{} escalations:{} model-changes:{})",
                    s.events.size(), s.actions.size(), counts.total(), counts.auto_compact,
                    counts.errors, counts.waiting, counts.escalations, counts.model_changes));
    return out;
}

const CommandHelp& session_log_help() {
    static const CommandHelp help{
        .usage = "usage: kivo-daemon session-log <claude_session_id> [--json] [--data-dir DIR]",
        .about = "Prints one agent session from core.db, also while no daemon runs: its tab, "
                 "its stored events, and the decisions on its issue and on its permission "
                 "requests. The session is the agent's own session id, or a daemon session key: "
                 "then the newest session under that key, alone, under the key when its agent "
                 "named no session (a key that was restarted or respawned holds several; give "
                 "an earlier one's own id, which its init event in GET /feed shows). What the "
                 "daemon wrote about a session goes with it: a goal issue's key shows its "
                 "executor with the stages after its end.",
        .flags = {
            {"--json", "", "print the session as JSON"},
            {"--data-dir", "DIR",
             "data directory (default $KIVO_DAEMON_DATA_DIR, else $HOME/.kivo-daemon)"},
        }};
    return help;
}

int run_session_log(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    std::optional<std::string> session_id;
    std::optional<std::string> data_dir_flag;
    bool as_json = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (is_help_word(arg)) return print_help(out, session_log_help());
        if (arg == "--data-dir") {
            if (i + 1 >= args.size()) return fail_subcommand(err, "--data-dir needs a value");
            data_dir_flag = args[++i];
        } else if (arg == "--json") {
            as_json = true;
        } else if (arg.starts_with("--")) {
            return fail_subcommand(err, fmt::format("unknown flag {}", arg));
        } else if (session_id) {
            return fail_subcommand(err, fmt::format("unexpected arg {}", arg));
        } else {
            session_id = arg;
        }
    }
    if (!session_id) {
        return fail_subcommand(err, session_log_help().usage);
    }
    auto data_dir = resolve_data_dir(data_dir_flag);
    if (!data_dir) return fail_subcommand(err, data_dir.error());
    const std::string db_path = core_db_path(*data_dir).string();

    auto rs = store::RunStore::open_read_only(db_path);
    if (!rs) {
        return fail_subcommand(err,
                               fmt::format("open {} read-only: {}", db_path, rs.error().text()));
    }
    auto text = as_json ? session_log_json(*rs, *session_id) : render_session_log(*rs, *session_id);
    if (!text)
        return fail_subcommand(err, fmt::format("read {}: {}", db_path, text.error().text()));
    if (!*text) return fail_subcommand(err, fmt::format("session {} not found", *session_id));
    out << **text << '\n';
    return 0;
}

}  // namespace kivo_daemon
