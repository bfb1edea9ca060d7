#include "tests/model/checker.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "tests/model/runner.h"

namespace kivo_model {

namespace {

using nlohmann::json;
using namespace std::string_literals;

constexpr int64_t kSecond = 1'000'000'000;
// How long the daemon is given to act on something it saw (an agent's end, a kill it was
// asked for) before the checker holds what it finds against it: the run waited for rest, so
// this is far beyond any handling, loaded machine included.
constexpr int64_t kGrace = 5 * kSecond;
// Within this of its answer a daemon has read it, loaded machine included.
constexpr int64_t kReadWithin = 2 * kSecond;
// How the daemon's first line begins when it starts a task afresh, the conversation it was in
// being lost to the agent: the task is given again on purpose, as context.
constexpr std::string_view kTaskBegunAfresh = "Прежний разговор не удалось возобновить";

bool ok(const OpResult& r) { return r.status >= 200 && r.status < 300; }

// The agent ended by its own choice (its turn's behaviour, or a resume it could not take), not
// because its input was closed or it was killed.
bool ended_by_itself(const AgentProcess& p) {
    if (!p.own_exit || !p.own_exit->is_object()) return false;
    const std::string why = p.own_exit->value("why", "");
    return why == "exit" || why == "crash" || why == "refused";
}

std::string tag(const std::string& m) { return "[" + m + " "; }

bool has_text(const std::optional<std::string>& text, const std::string& needle) {
    return text && text->find(needle) != std::string::npos;
}

// The text of a stored "user" row.
std::string user_row_text(const json& event) {
    std::string text;
    if (!event.is_object()) return text;
    const json& content = event["message"]["content"];
    if (content.is_array()) {
        for (const json& block : content) {
            if (block.is_object() && block.value("type", "") == "text") text += block.value("text", "");
        }
    }
    return text;
}

struct Facts {
    const Observation& obs;
    std::map<int64_t, const StoredRow*> row_by_seq;
    std::map<std::string, const AgentProcess*> creator;  // conversation → the process that opened it
    std::map<const AgentProcess*, int> task;             // → op index of its spawn; -1 unknown
    std::set<std::string> operator_texts;                // every turn as the operator sent it

    explicit Facts(const Observation& o) : obs(o) {
        for (const StoredRow& r : obs.rows) row_by_seq[r.seq] = &r;
        for (const OpResult& r : obs.ops) {
            if (r.op.kind == OpKind::spawn || r.op.kind == OpKind::input) operator_texts.insert(turn_text(r.op));
        }
        for (const AgentProcess& p : obs.processes) {
            if (p.conv && !p.resume && !creator.contains(*p.conv)) creator[*p.conv] = &p;
        }
        for (const AgentProcess& p : obs.processes) task[&p] = task_of(p, 0);
    }

    int64_t death(const AgentProcess& p) const { return p.death_ns.value_or(INT64_MAX); }

    // The op index of the spawn whose task `p` works on: its first turn when that is a spawn's
    // task, else that of the conversation it resumed, else that of the key's process before it.
    int task_of(const AgentProcess& p, int depth) const {
        if (depth > 50) return -1;
        for (const StdinLine& line : p.stdin_lines) {
            if (!line.user_text) continue;
            for (size_t i = 0; i < obs.ops.size(); ++i) {
                const OpResult& r = obs.ops[i];
                if (r.op.kind == OpKind::spawn && ok(r) && r.op.key == p.key &&
                    *line.user_text == turn_text(r.op)) {
                    return static_cast<int>(i);
                }
            }
            break;
        }
        if (p.resume) {
            auto it = creator.find(*p.resume);
            if (it != creator.end() && it->second != &p) return task_of(*it->second, depth + 1);
        }
        const AgentProcess* before = previous(p);
        return before ? task_of(*before, depth + 1) : -1;
    }

    const AgentProcess* previous(const AgentProcess& p) const {
        const AgentProcess* found = nullptr;
        for (const AgentProcess& q : obs.processes) {
            if (&q == &p) break;
            if (q.key == p.key) found = &q;
        }
        return found;
    }

    const std::string& rows_text(const std::string& key) const {
        auto [it, fresh] = rows_text_of.try_emplace(key);
        if (fresh) {
            for (const StoredRow& r : obs.rows) {
                if (r.key != key) continue;
                it->second += r.event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
            }
        }
        return it->second;
    }
    mutable std::map<std::string, std::string> rows_text_of;

    // The operator ended, stopped or replaced the key's session after `after` (a 2xx kill,
    // delete, stop or spawn of the key sent after then).
    bool operator_ended(const std::string& key, int64_t after, bool interrupt_too = false) const {
        for (const OpResult& r : obs.ops) {
            if (!ok(r) || r.op.key != key || r.sent_ns <= after) continue;
            if (r.op.kind == OpKind::kill || r.op.kind == OpKind::del || r.op.kind == OpKind::stop ||
                r.op.kind == OpKind::spawn || (interrupt_too && r.op.kind == OpKind::interrupt)) {
                return true;
            }
        }
        return false;
    }

    // The first kill, deletion, stop or new task of `key` the operator sent after `after`, when no
    // agent of the key answered a turn between the two: the turn begun at `after` was still open.
    // None when the daemon that took it was killed before it could read the end it asked for and
    // no daemon started after (the next start is the one that tells such a turn).
    const OpResult* operator_end_of_open_turn(const AgentProcess& p, int64_t after) const {
        for (const OpResult& r : obs.ops) {
            if (!ok(r) || r.op.key != p.key || r.sent_ns <= after) continue;
            if (r.op.kind != OpKind::kill && r.op.kind != OpKind::del && r.op.kind != OpKind::stop &&
                r.op.kind != OpKind::spawn) {
                continue;
            }
            for (const AgentProcess& q : obs.processes) {
                if (q.key != p.key) continue;
                for (const AgentResult& a : q.results) {
                    if (a.t > after && a.t < r.sent_ns) return nullptr;
                }
            }
            const DaemonLife* life = life_at(r.sent_ns);
            if (life && life == &obs.daemons.back() && life->killed) return nullptr;
            // A stop lets the turn go on; a daemon's end that came while its process still ran
            // leaves the turn to its conversation, which the rules for a cut turn judge.
            if (r.op.kind == OpKind::stop && life && life->stop_ns != 0 && life->stop_ns < death(p)) {
                return nullptr;
            }
            return &r;
        }
        return nullptr;
    }

    // A later process of conversation `conv` (started after `t`) answered a turn after the first
    // line the daemon wrote itself: it went on with the turn it was told had been cut, and
    // finished it.
    bool conversation_answered_after(const std::string& conv, int64_t t) const {
        return std::ranges::any_of(obs.processes, [&](const AgentProcess& q) {
            const StdinLine* told = q.conv == conv && q.start_ns > t ? first_daemon_line(q) : nullptr;
            return told && std::ranges::any_of(q.results, [&](const AgentResult& a) { return a.t >= told->t; });
        });
    }

    // The daemon was killed outright after `t`.
    bool killed_after(int64_t t) const {
        return std::ranges::any_of(obs.daemons, [&](const DaemonLife& d) { return d.killed && d.stop_ns > t; });
    }

    // The daemon life during which `t` falls, and whether `t` lies after its stop signal.
    const DaemonLife* life_at(int64_t t) const {
        const DaemonLife* found = nullptr;
        for (const DaemonLife& d : obs.daemons) {
            if (d.up_ns <= t) found = &d;
        }
        return found;
    }

    // A daemon was stopped or killed while `p` lived: the first such, with its index.
    // Whether one daemon was up from `p`'s start to its end: only that daemon could read what
    // the process said before it ended (one started right before a kill -9 execs after it).
    bool one_daemon_saw(const AgentProcess& p) const {
        return std::ranges::any_of(obs.daemons, [&](const DaemonLife& d) {
            return d.up_ns <= p.start_ns && (d.stop_ns == 0 || death(p) < d.stop_ns);
        });
    }

    std::optional<size_t> daemon_end_within(const AgentProcess& p) const {
        for (size_t i = 0; i < obs.daemons.size(); ++i) {
            const int64_t s = obs.daemons[i].stop_ns;
            if (s != 0 && s >= p.start_ns && s <= death(p)) return i;
        }
        return std::nullopt;
    }

    // Some process of conversation `conv` that started after `t` read a turn the daemon wrote
    // itself (no operator's turn as it was sent): what it tells a conversation it cut off.
    bool conversation_told_after(const std::string& conv, int64_t t) const {
        return std::ranges::any_of(obs.processes, [&](const AgentProcess& q) {
            return q.conv == conv && q.start_ns > t && first_daemon_line(q) != nullptr;
        });
    }

    // The first turn process `q` read that the daemon wrote itself (no operator's turn as it was
    // sent); none when it read only the operator's.
    const StdinLine* first_daemon_line(const AgentProcess& q) const {
        for (const StdinLine& line : q.stdin_lines) {
            if (line.user_text && !operator_texts.contains(*line.user_text)) return &line;
        }
        return nullptr;
    }

    const json* final_session(const std::string& key) const {
        if (!obs.final_snapshot.is_object() || !obs.final_snapshot.contains("sessions")) return nullptr;
        for (const json& s : obs.final_snapshot["sessions"]) {
            if (s.value("key", "") == key) return &s;
        }
        return nullptr;
    }
};

struct Judge {
    const Observation& obs;
    Facts facts;
    std::vector<Violation> out;
    TurnCounts inputs{}, tasks{};

    void flag(std::string invariant, std::string detail) {
        out.push_back({std::move(invariant), std::move(detail)});
    }

    struct Mark {
        std::string reason;
        std::string what;  // the kind, the reason and the row
    };
    std::map<std::string, std::vector<Mark>> marks_by_marker;  // "T<n>" → the marks of its turn

    // The stored marks that say a turn was never delivered, each under the marker its text (or
    // the text of the row it names) begins with.
    void index_marks() {
        for (const StoredRow& r : obs.rows) {
            const std::string kind = r.event.is_object() ? r.event.value("kind", "") : "";
            if (kind != "input-undelivered" && kind != "user-undelivered") continue;
            std::string text = r.event.value("text", "");
            if (r.event.contains("for_seq") && r.event["for_seq"].is_number()) {
                auto it = facts.row_by_seq.find(r.event["for_seq"].get<int64_t>());
                if (it != facts.row_by_seq.end()) text = user_row_text(it->second->event);
            }
            if (!text.starts_with("[T")) continue;
            const size_t end = text.find(' ');
            if (end == std::string::npos) continue;
            const std::string reason = r.event.value("reason", "no reason");
            marks_by_marker[text.substr(1, end - 1)].push_back(
                {.reason = reason, .what = kind + " (" + reason + ", seq " + std::to_string(r.seq) + ")"});
        }
    }

    // Whether the daemon stored an answer of turn `m`: a result row whose text names its marker.
    bool answer_stored(const std::string& m) const {
        return std::ranges::any_of(obs.rows, [&](const StoredRow& r) { return result_names(r, m); });
    }

    // Row `r` is a stored result whose text names marker `m`.
    static bool result_names(const StoredRow& r, const std::string& m) {
        if (!r.event.is_object() || r.event.value("kind", "") != "result") return false;
        const auto raw = r.event.find("raw");
        if (raw == r.event.end() || !raw->is_object() || !raw->contains("result") ||
            !(*raw)["result"].is_string()) {
            return false;
        }
        const std::string text = (*raw)["result"].get<std::string>();
        for (size_t at = 0; at <= text.size();) {
            const size_t end = std::min(text.find(' ', at), text.size());
            if (text.compare(at, end - at, m) == 0) return true;
            at = end + 1;
        }
        return false;
    }

    // The daemon that served the process when it wrote answer `a` (the last one up by then: a
    // stopped one reads on until its processes end, a killed one reads nothing more) was killed
    // (-9) before it could read it: a daemon that lived on for a while after would have.
    bool may_be_unread(const AgentResult& a) const {
        const DaemonLife* served = nullptr;
        for (const DaemonLife& d : obs.daemons) {
            if (d.up_ns <= a.t) served = &d;
        }
        return served != nullptr && served->killed && a.t + kReadWithin >= served->stop_ns;
    }

    // How many stored results name turn `m`.
    size_t answers_stored(const std::string& m) const {
        return static_cast<size_t>(std::ranges::count_if(obs.rows, [&](const StoredRow& r) {
            return result_names(r, m);
        }));
    }

    // An answer of turn `m` that no daemon read: none stored it, and the daemon that served its
    // process when it was written was killed (-9) before it could. What the daemons then stored
    // of the turn (a start's cut mark, or the end of the process that went on with it) is held
    // against what they could know, not against that answer.
    bool answers_never_read(const std::string& m, const std::vector<const AgentProcess*>& answered) const {
        if (answer_stored(m)) return false;
        return std::ranges::all_of(answered, [&](const AgentProcess* p) {
            return std::ranges::all_of(p->results, [&](const AgentResult& a) {
                return a.marker != m || may_be_unread(a);
            });
        });
    }

    // The stored marks that say turn `m` was never delivered, with their reasons.
    std::vector<std::string> marks_of(const std::string& m) const {
        std::vector<std::string> marks;
        if (auto it = marks_by_marker.find(m); it != marks_by_marker.end()) {
            for (const Mark& mark : it->second) marks.push_back(mark.what);
        }
        return marks;
    }

    void turns() {
        for (size_t i = 0; i < obs.ops.size(); ++i) {
            const OpResult& r = obs.ops[i];
            if ((r.op.kind != OpKind::spawn && r.op.kind != OpKind::input) || !ok(r)) continue;
            one_turn(i, r);
        }
    }

    void one_turn(size_t index, const OpResult& r) {
        const std::string m = marker(r.op.turn);
        const std::string text = turn_text(r.op);
        std::vector<const AgentProcess*> got, answered;
        std::vector<const AgentProcess*> got_direct, got_carried;
        for (const AgentProcess& p : obs.processes) {
            bool direct = false, carried = false, any = false;
            for (const StdinLine& line : p.stdin_lines) {
                if (!line.user_text || !has_text(line.user_text, tag(m))) continue;
                any = true;
                if (*line.user_text == text) direct = true;
                if (!line.user_text->starts_with(kTaskBegunAfresh)) carried = true;
            }
            if (any) got.push_back(&p);
            if (direct) got_direct.push_back(&p);
            if (carried) got_carried.push_back(&p);
            if (std::ranges::any_of(p.results, [&](const AgentResult& a) { return a.marker == m; })) {
                answered.push_back(&p);
            }
        }
        const auto marks = marks_of(m);
        const std::string what = to_text(r.op) + " (op " + std::to_string(index + 1) + ")";
        auto names = [](const std::vector<const AgentProcess*>& ps) {
            std::string s;
            for (const auto* p : ps) s += (s.empty() ? "" : ", ") + std::to_string(p->pid);
            return s;
        };

        const bool unread = !answered.empty() && !marks.empty() && answers_never_read(m, answered);
        if (!answered.empty() && !marks.empty() && !unread) {
            flag("turn-answered-and-marked-undelivered",
                 what + ": answered by pid " + names(answered) + " and stored as not delivered: " +
                     marks.front());
        }
        if (marks.size() > 1) {
            std::string all;
            for (const auto& mk : marks) all += " " + mk;
            flag("turn-marked-twice", what + ":" + all);
        }
        // Answers of the turn as the operator sent it, or carried on by a notice of the
        // daemon's that quotes it after a restart. A task begun afresh in a new conversation
        // (its old one lost) is given again on purpose, and not counted. Two are one too many,
        // unless all but one may never have been read (the daemon that served it was killed
        // right after) and the daemons stored one at most: a restart cannot know of an answer
        // it never read.
        size_t answers = 0, maybe_unread = 0;
        for (const AgentProcess* p : got_carried) {
            for (const AgentResult& a : p->results) {
                if (a.marker != m) continue;
                ++answers;
                if (may_be_unread(a)) ++maybe_unread;
            }
        }
        if (answers > 1 && (answers - maybe_unread > 1 || answers_stored(m) > 1)) {
            flag("turn-answered-twice", what + ": answered " + std::to_string(answers) +
                                            " times (pids " + names(answered) + "), " +
                                            std::to_string(answers_stored(m)) + " stored");
        }
        TurnCounts& counts = r.op.kind == OpKind::input ? inputs : tasks;
        ++counts.sent;
        if (answers > 1 || answered.size() > 1 || marks.size() > 1 ||
            (!answered.empty() && !marks.empty() && !unread)) {
            ++counts.doubled;
            counts.doubled_turns.push_back(what + ": answered by pid " + names(answered) + ", " +
                                           std::to_string(marks.size()) + " mark(s)");
        } else if (!answered.empty()) {
            ++counts.answered;
        } else if (!marks.empty()) {
            ++counts.marked;
            ++counts.marks_by_reason[marks_by_marker[m].front().reason];
        } else if (!got.empty() && facts.daemon_end_within(*got.back()) &&
                   *facts.daemon_end_within(*got.back()) + 1 == obs.daemons.size()) {
            ++counts.open_at_end;
        } else {
            ++counts.unsettled;
            counts.unsettled_turns.push_back(
                what + (got.empty() ? ": read by no agent"
                                    : ": read by pid " + names(got) + ", unanswered"));
        }
        other_task(index, r, got_direct);
        if (!answered.empty() || !marks.empty()) return;
        if (got.empty()) {
            // A task ended or replaced by the operator before its agent read it: nothing in
            // the README says where its first turn goes.
            if (r.op.kind == OpKind::spawn && facts.operator_ended(r.op.key, r.sent_ns, true)) return;
            // Nor what a spawn taken on a moment before a kill -9 of the daemon becomes.
            if (r.op.kind == OpKind::spawn && facts.killed_after(r.sent_ns)) return;
            flag("turn-lost", what + ": answered " + std::to_string(r.status) +
                                  ", never reached an agent and never stored as not delivered");
            return;
        }
        const AgentProcess& p = *got.back();
        if (ended_by_itself(p)) return;
        // The operator ended, stopped or replaced the session once its agent had the turn.
        int64_t read_at = 0;
        bool quoted = false;
        for (const StdinLine& line : p.stdin_lines) {
            if (!has_text(line.user_text, tag(m))) continue;
            read_at = line.t;
            quoted = *line.user_text != text;
        }
        // A notice of the daemon's that carried the turn on (a fresh start after a resume the
        // agent refused quotes it beside the task) is answered as one turn: its answer is the
        // turn's, whichever marker the agent played.
        if (quoted && std::ranges::any_of(p.results, [&](const AgentResult& a) { return a.t >= read_at; })) {
            return;
        }
        if (facts.operator_ended(p.key, read_at)) {
            // Ended by the operator before any answer came, in whichever process of its
            // conversation (or asleep on a question) the turn was by then: the end tells it (the
            // next start does, should the daemon die before its process's end is read).
            const OpResult* end = facts.operator_end_of_open_turn(p, read_at);
            if (end && !(p.conv && facts.conversation_answered_after(*p.conv, p.start_ns))) {
                flag("turn-ended-by-operator-untold",
                     what + ": handed to pid " + std::to_string(p.pid) + "; " + to_text(end->op) +
                         " ended the session before any answer, and the turn is not stored as not "
                         "delivered");
            }
            return;
        }
        if (const json* s = facts.final_session(p.key); s && s->value("state", "") == "hibernated") {
            return;  // it waits for a person's answer
        }
        if (auto d = facts.daemon_end_within(p); d && *d + 1 == obs.daemons.size()) {
            return;  // the last stop cut it; nothing comes after
        }
        if (p.conv && facts.conversation_told_after(*p.conv, p.start_ns)) return;
        flag("turn-cut-not-continued",
             what + ": handed to pid " + std::to_string(p.pid) + " (conversation " +
                 p.conv.value_or("none") +
                 "), which ended unanswered by the daemon's doing; no later process of that "
                 "conversation was told, and it is not stored as not delivered");
    }

    // A turn sent while the task it was sent to still had its agent at work goes to that task,
    // never to a later one.
    void other_task(size_t index, const OpResult& r, const std::vector<const AgentProcess*>& got) {
        if (r.op.kind != OpKind::input) return;
        int sent_to = -1;
        for (size_t j = 0; j < index; ++j) {
            const OpResult& s = obs.ops[j];
            if (s.op.kind == OpKind::spawn && ok(s) && s.op.key == r.op.key) sent_to = static_cast<int>(j);
        }
        if (sent_to < 0) return;
        bool at_work_after = false;
        for (const AgentProcess& q : obs.processes) {
            if (facts.task.at(&q) != sent_to) continue;
            for (const StdinLine& line : q.stdin_lines) at_work_after |= line.t > r.answered_ns;
            for (const AgentResult& a : q.results) at_work_after |= a.t > r.answered_ns;
        }
        // Or: nothing between that spawn and the turn's acceptance can have ended the session
        // (no agent of the key ended, no daemon stopped, the operator ended and interrupted
        // nothing), so the turn was sent to a session that had not ended.
        if (!at_work_after) {
            const int64_t from = obs.ops[static_cast<size_t>(sent_to)].sent_ns;
            const int64_t to = r.answered_ns;
            bool could_end = false;
            for (const AgentProcess& q : obs.processes) {
                could_end |= q.key == r.op.key && q.death_ns && *q.death_ns >= from && *q.death_ns <= to;
            }
            for (const DaemonLife& d : obs.daemons) could_end |= d.stop_ns >= from && d.stop_ns <= to;
            for (size_t j = static_cast<size_t>(sent_to) + 1; j < index; ++j) {
                const OpKind k = obs.ops[j].op.kind;
                could_end |= obs.ops[j].op.key == r.op.key &&
                             (k == OpKind::kill || k == OpKind::del || k == OpKind::stop ||
                              k == OpKind::interrupt || k == OpKind::spawn);
            }
            if (could_end) return;
        }
        for (const AgentProcess* p : got) {
            const int t = facts.task.at(p);
            if (t > static_cast<int>(index)) {
                flag("turn-given-to-another-task",
                     to_text(r.op) + " (op " + std::to_string(index + 1) +
                         "), sent to the task of op " + std::to_string(sent_to + 1) +
                         " before it ended, reached pid " + std::to_string(p->pid) +
                         " of the task of op " + std::to_string(t + 1));
            }
        }
    }

    void conversations() {
        for (const AgentProcess& p : obs.processes) {
            const AgentProcess* q = facts.previous(p);
            if (!q) continue;
            const int tp = facts.task.at(&p), tq = facts.task.at(q);
            const std::string who = "pid " + std::to_string(p.pid) + " of " + p.key;
            if (tp != tq) {
                if (tp > tq && p.resume && tq >= 0) {
                    flag("new-task-resumed-a-conversation",
                         who + " starts the task of op " + std::to_string(tp + 1) + " with --resume " +
                             *p.resume);
                }
                continue;
            }
            std::optional<std::string> first;
            for (const StdinLine& line : p.stdin_lines) {
                if (line.user_text) {
                    first = line.user_text;
                    break;
                }
            }
            if (first && first->starts_with("/linear:resume")) continue;  // a hand-off's new one
            // A fresh process that read no task of its own may be a spawn's that never got its
            // first turn: only when no spawn of the key came after the task's is it a restart.
            if (!p.resume && !first) {
                bool spawned_since = false;
                for (size_t j = static_cast<size_t>(std::max(tq, 0)) + 1; j < obs.ops.size(); ++j) {
                    const OpResult& o = obs.ops[j];
                    spawned_since |= o.op.kind == OpKind::spawn && ok(o) && o.op.key == p.key &&
                                     o.sent_ns < p.start_ns;
                }
                if (spawned_since || tq < 0) continue;
            }
            if (q->refused) {
                if (!facts.one_daemon_saw(*q)) continue;
                const std::string said = "No conversation found with session ID: " + q->resume.value_or("");
                if (facts.rows_text(p.key).find(said) == std::string::npos) {
                    flag("refused-resume-not-said",
                         who + " started afresh after the resume of " + q->resume.value_or("") +
                             " was refused, and no stored row of the session says so");
                }
                continue;
            }
            if (!q->conv) continue;
            // Only a conversation the daemon was told of must go on.
            if (facts.rows_text(q->key).find(*q->conv) == std::string::npos) continue;
            if (p.resume != q->conv) {
                flag("conversation-not-continued",
                     who + " (first turn: " + first.value_or("none") + ") started " +
                         (p.resume ? "with --resume " + *p.resume : "a new conversation"s) +
                         " where pid " + std::to_string(q->pid) + " held conversation " + *q->conv);
            }
        }
    }

    static std::optional<std::string> wire_value(OpKind kind, const std::string& v) {
        if (kind == OpKind::set_model) {
            if (v == "sonnet") return "claude-sonnet-4-6";
            if (v == "opus") return "claude-opus-4-8";
            if (v == "haiku") return "claude-haiku-4-5-20251001";
            return std::nullopt;
        }
        return v;
    }

    static std::optional<std::string> arg_of(const AgentProcess& p, OpKind kind) {
        if (kind == OpKind::set_model) return p.model;
        if (kind == OpKind::set_effort) return p.effort;
        return p.permission_mode;
    }

    // A setting the operator changed on a session that is at rest with its process at the end is
    // the setting that process runs with.
    void settings() {
        for (size_t i = 0; i < obs.ops.size(); ++i) {
            const OpResult& r = obs.ops[i];
            const OpKind k = r.op.kind;
            if ((k != OpKind::set_model && k != OpKind::set_effort && k != OpKind::set_mode) || !ok(r)) {
                continue;
            }
            bool overridden = false;
            for (size_t j = i + 1; j < obs.ops.size(); ++j) {
                const OpResult& later = obs.ops[j];
                // The operator's stop or kill ends the session the change was waiting in.
                if (later.op.key == r.op.key && (later.op.kind == k || later.op.kind == OpKind::spawn ||
                                                 later.op.kind == OpKind::del || later.op.kind == OpKind::stop ||
                                                 later.op.kind == OpKind::kill)) {
                    overridden = true;
                }
            }
            // An effort change waits for the end of a turn (the one in progress, or the next one
            // of an idle session): with no turn ended after it, it is not due yet.
            if (k == OpKind::set_effort) {
                bool turn_ended_after = false;
                for (const AgentProcess& p : obs.processes) {
                    if (p.key != r.op.key) continue;
                    for (const AgentResult& a : p.results) turn_ended_after |= a.t > r.sent_ns;
                }
                if (!turn_ended_after) continue;
            }
            if (overridden || !obs.at_rest) continue;
            const json* s = facts.final_session(r.op.key);
            if (!s || s->value("state", "") != "idle") continue;
            const AgentProcess* last = nullptr;
            for (const AgentProcess& p : obs.processes) {
                if (p.key == r.op.key) last = &p;
            }
            if (!last || facts.death(*last) < obs.final_snapshot_ns || ended_by_itself(*last)) continue;
            // The session may have ended before the change (which then started nothing): an
            // agent of the key had ended and none was alive at the change, or a daemon stopped
            // since the key's spawn. Such a change is not judged.
            bool ended_one = false, live_one = false, restarted = false;
            for (const AgentProcess& q : obs.processes) {
                if (q.key != r.op.key || q.start_ns > r.sent_ns) continue;
                if (facts.death(q) < r.sent_ns) ended_one = true;
                else live_one = true;
            }
            for (size_t j = 0; j < i; ++j) {
                const OpKind k = obs.ops[j].op.kind;
                if (k == OpKind::sigterm || k == OpKind::kill9) restarted = true;
                if (k == OpKind::spawn && obs.ops[j].op.key == r.op.key) restarted = false;
            }
            if ((ended_one && !live_one) || restarted) continue;
            const auto want = wire_value(k, r.op.value);
            if (arg_of(*last, k) != want) {
                flag("setting-not-in-effect",
                     to_text(r.op) + " (op " + std::to_string(i + 1) + "): the session is idle at the end in pid " +
                         std::to_string(last->pid) + " started with " +
                         arg_of(*last, k).value_or("no such argument"));
            }
        }
    }

    void dequeues() {
        for (size_t i = 0; i < obs.ops.size(); ++i) {
            const OpResult& r = obs.ops[i];
            if (r.op.kind != OpKind::dequeue || !ok(r)) continue;
            const json body = json::parse(r.body, nullptr, false);
            if (!body.is_object() || body.value("accepted", false) != true) continue;
            const std::string what = to_text(r.op) + " (op " + std::to_string(i + 1) + ")";
            if (!r.detail.value("known", false)) {
                flag("dequeue-accepted-what-was-never-queued",
                     what + ": id " + r.detail["id"].dump() + " was never a queued turn, answered " + r.body);
                continue;
            }
            const std::string m = marker(r.op.turn);
            for (const AgentProcess& p : obs.processes) {
                for (const StdinLine& line : p.stdin_lines) {
                    if (has_text(line.user_text, tag(m))) {
                        flag("dequeue-accepted-but-delivered",
                             what + ": answered " + r.body + ", yet pid " + std::to_string(p.pid) +
                                 " read the turn");
                        return;
                    }
                }
            }
        }
    }

    void gate_answers() {
        for (size_t i = 0; i < obs.ops.size(); ++i) {
            const OpResult& r = obs.ops[i];
            if ((r.op.kind != OpKind::allow && r.op.kind != OpKind::deny) || !ok(r)) continue;
            if (r.body != R"({"accepted":true})") continue;
            const std::string id = r.detail.value("request_id", "");
            if (!id.starts_with("q-T")) continue;
            for (const AgentProcess& p : obs.processes) {
                const bool asked = std::ranges::any_of(p.behaviours, [&](const json& b) {
                    return "q-" + b.value("marker", "") == id &&
                           (b.value("what", "") == "ask" || b.value("what", "") == "block");
                });
                if (!asked || facts.death(p) < obs.final_snapshot_ns) continue;
                // Read as the answer of its open question, or as a line the agent had no more
                // use for: a question of a turn that had ended by the time its answer came.
                const bool read =
                    std::ranges::any_of(p.controls, [&](const json& c) { return c.value("request_id", "") == id; }) ||
                    std::ranges::any_of(p.stdin_lines, [&](const StdinLine& line) {
                        const json j = json::parse(line.raw, nullptr, false);
                        return j.is_object() && j.value("type", "") == "control_response" &&
                               j["response"].is_object() && j["response"].value("request_id", "") == id;
                    });
                if (!read) {
                    flag("gate-answer-not-delivered",
                         to_text(r.op) + " (op " + std::to_string(i + 1) + ") on " + id +
                             " was accepted, and pid " + std::to_string(p.pid) +
                             ", alive to the end, never read an answer");
                }
            }
        }
    }

    void pending() {
        if (!obs.at_rest || !obs.final_snapshot.is_object()) return;
        for (const json& p : obs.final_snapshot.value("pending", json::array())) {
            const std::string id = p.value("request_id", "");
            const std::string key = p.value("session_key", "");
            if (!id.starts_with("q-T")) continue;
            for (const AgentProcess& a : obs.processes) {
                const bool asked = std::ranges::any_of(a.behaviours, [&](const json& b) {
                    return "q-" + b.value("marker", "") == id;
                });
                if (asked && facts.death(a) + kGrace < obs.final_snapshot_ns) {
                    const json* s = facts.final_session(key);
                    // Asleep on it: the question waits for the person whose answer wakes the
                    // session, with no process meanwhile.
                    if (s && s->value("state", "") == "hibernated") continue;
                    flag("pending-request-of-ended-process",
                         id + " of " + key + " is pending at rest, its pid " + std::to_string(a.pid) +
                             " ended; the session is " + (s ? s->value("state", "?") : "gone"));
                }
            }
        }
    }

    void leftovers() {
        // The daemon's stop tells every turn it holds (the next start does so after a kill).
        if (!obs.daemons.empty() && !obs.daemons.back().killed) {
            for (const std::string& turn : obs.held_after_stop) {
                flag("turn-held-after-stop", turn + " is still held in the store after the daemon's stop");
            }
        }
        for (int pid : obs.alive_after_stop) {
            flag("agent-alive-after-daemon-stop", "pid " + std::to_string(pid) + " outlived the daemon's stop");
        }
        for (size_t i = 0; i < obs.ops.size(); ++i) {
            const OpResult& r = obs.ops[i];
            if ((r.op.kind != OpKind::kill && r.op.kind != OpKind::del) || !ok(r)) continue;
            if (r.answered_ns + kGrace > obs.final_snapshot_ns || obs.final_snapshot_ns == 0) continue;
            for (const AgentProcess& p : obs.processes) {
                if (p.key != r.op.key || p.start_ns > r.sent_ns) continue;
                if (facts.death(p) > obs.final_snapshot_ns) {
                    const auto* life = facts.life_at(r.sent_ns);
                    // An agent a killed daemon left is the next start's to end.
                    if (life && facts.life_at(p.start_ns) != life) continue;
                    flag("killed-session-agent-alive",
                         to_text(r.op) + " (op " + std::to_string(i + 1) + "): pid " + std::to_string(p.pid) +
                             " of the session still ran at rest, long after");
                }
            }
        }
    }

    // Every end of an agent process while a daemon watched it is stored in its session's
    // transcript.
    void ends() {
        std::map<std::string, int> ended, exit_rows;
        for (const AgentProcess& p : obs.processes) {
            if (!p.death_ns) continue;
            const DaemonLife* life = facts.life_at(p.start_ns);
            if (!life || facts.life_at(*p.death_ns) != life || !life->started) continue;
            if (life->stop_ns != 0 && *p.death_ns + kGrace > life->stop_ns) {
                // The last daemon was seen at rest before its stop: an end well before that is
                // one it had handled.
                const bool last = life == &obs.daemons.back();
                if (!last || !obs.at_rest || *p.death_ns + 2 * kSecond > obs.final_snapshot_ns) continue;
            }
            ++ended[p.key];
        }
        for (const StoredRow& r : obs.rows) {
            if (r.event.is_object() && r.event.value("kind", "") == "exit") ++exit_rows[r.key];
        }
        for (const auto& [key, n] : ended) {
            if (exit_rows[key] < n) {
                flag("process-end-not-in-transcript",
                     key + ": " + std::to_string(n) + " agent processes ended while the daemon ran, " +
                         std::to_string(exit_rows[key]) + " exit rows stored");
            }
        }
    }
};

}  // namespace

Verdict judge(const Observation& obs) {
    Judge judge{.obs = obs,
                .facts = Facts(obs),
                .out = {},
                .inputs = {},
                .tasks = {},
                .marks_by_marker = {}};
    for (const DaemonLife& d : obs.daemons) {
        if (!d.started) judge.flag("daemon-did-not-start", "a daemon start never answered /healthz");
    }
    judge.index_marks();
    judge.turns();
    judge.conversations();
    judge.settings();
    judge.dequeues();
    judge.gate_answers();
    judge.pending();
    judge.leftovers();
    judge.ends();
    return {.violations = std::move(judge.out),
            .inputs = std::move(judge.inputs),
            .tasks = std::move(judge.tasks)};
}

std::vector<Violation> check(const Observation& obs) {
    return judge(obs).violations;
}

std::string describe(const TurnCounts& c, std::string_view kind) {
    std::string out = std::string(kind) + ": sent " + std::to_string(c.sent) + ", answered " +
                      std::to_string(c.answered) + ", marked " + std::to_string(c.marked) +
                      ", doubled " + std::to_string(c.doubled) + ", open at the end " +
                      std::to_string(c.open_at_end) + ", unsettled " + std::to_string(c.unsettled) +
                      "\n";
    for (const auto& [reason, n] : c.marks_by_reason) {
        out += "  marked «" + reason + "»: " + std::to_string(n) + "\n";
    }
    for (const std::string& t : c.doubled_turns) out += "  doubled: " + t + "\n";
    for (const std::string& t : c.unsettled_turns) out += "  unsettled: " + t + "\n";
    return out;
}

std::string describe(const std::vector<Violation>& violations) {
    std::string out;
    for (const Violation& v : violations) out += "  " + v.invariant + ": " + v.detail + "\n";
    return out;
}

}  // namespace kivo_model
