/*
 * Plays a sequence of operations against a real daemon process and gathers what the run left
 * behind. Operations go one at a time: most become a POST to /ops, while restarts and waits are
 * carried out here. Stored rows are read after each operation, and obs_ fills up along the way. At
 * the end the runner waits for rest, stops the daemon, and joins the agents' own records with the
 * ends that ProcessWatch saw. Snapshots serve two purposes: they show whether the sessions rest,
 * and they teach the runner the ids of queued turns.
 */
#include "tests/model/runner.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/store/sqlite.h"
#include "tests/model/process_watch.h"
#include "tests/support/daemon_process.h"

namespace kivo_model {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// States in which nothing moves without the operator; waiting_gate is one because the session
// waits for an answer. An unknown or missing state counts as busy.
bool resting_state(const std::string& state) {
    return state == "idle" || state == "done" || state == "failed" || state == "hibernated" ||
           state == "waiting_gate";
}

// An idle session with one queued turn is not at rest, a done one with the same queue is. No
// snapshot is not rest, but an empty session list is, which is why a restart first waits for its
// open work to show.
bool at_rest(const json& snap) {
    if (!snap.is_object() || !snap.contains("sessions")) return false;
    for (const json& s : snap["sessions"]) {
        const std::string state = s.value("state", "");
        if (!resting_state(state)) return false;
        // Turns sent to an ended session wait there for the key's next spawn.
        const bool ended = state == "done" || state == "failed";
        if (!ended && s.contains("queued_inputs") && !s["queued_inputs"].empty()) return false;
    }
    return true;
}

// Good for one go(), which moves the observation out. It keeps references to the sequence and the
// config, so both must outlive it.
class Run {
  public:
    Run(const Sequence& seq, const RunnerConfig& config) : seq_(seq), config_(config) {
        d_.program = config.daemon_bin;
        // FAKE_AGENT_RECORD names the same file that the watch follows and finish() reads, so the
        // path has to come from record_file() in all three places. A soft cap of 1000 sets
        // CONVERSE_CONTEXT to 2000.
        d_.extra_env = {
            {"KIVO_CLAUDE_BIN", config.agent_bin},
            {"FAKE_AGENT_RECORD", record_file()},
            {"CONVERSE_STORE", d_.home / "store"},
            {"CONVERSE_CONTEXT", std::to_string(config.context_soft_cap * 2)},
            {"KIVO_CONTEXT_SOFT_CAP_TOKENS", std::to_string(config.context_soft_cap)},
            {"KIVO_TEST_STALL_SECS", std::to_string(config.stall_secs)},
            {"KIVO_TEST_WALL_CLOCK_SECS", std::to_string(config.wall_clock_secs)},
            {"KIVO_TEST_RESUME_INIT_SECS", std::to_string(config.resume_init_secs)},
            {"KIVO_TEST_HANDOFF_COMMIT_SECS", std::to_string(config.handoff_commit_secs)},
            {"KIVO_TEST_HUMAN_WAIT_SECS", std::to_string(config.human_wait_secs)},
        };
        for (const auto& [name, value] : config.extra_env) d_.extra_env.emplace_back(name, value);
        d_.run_limit = config.daemon_limit;
    }

    Observation go() {
        // Watching begins before the daemon can start an agent, so that even a short-lived one is
        // noticed close to its end.
        watch_ = std::make_unique<ProcessWatch>(record_file());
        start_daemon();
        for (const Op& op : seq_) {
            // Leaving early still goes through finish(), so obs_.ops may be shorter than the
            // sequence. The time limit is looked at between operations and cuts none short.
            if (!daemon_ || !daemon_->up) break;
            if (config_.until && std::chrono::steady_clock::now() >= *config_.until) break;
            obs_.ops.push_back(perform(op));
            // Read as the run goes: the daemon's retention prunes the oldest rows of a long run.
            read_stream_rows();
        }
        finish();
        return std::move(obs_);
    }

  private:
    std::string record_file() const { return d_.home / "agents.jsonl"; }
    std::string dir_of(const std::string& key) const { return d_.home / key; }

    // A life is recorded even when the daemon did not come up, with `started` false, because
    // end_daemon writes to the last entry.
    void start_daemon() {
        daemon_ = std::make_unique<kivo_test::Running>(d_);
        DaemonLife life;
        life.up_ns = steady_ns();
        life.started = daemon_->up;
        obs_.daemons.push_back(life);
    }

    void end_daemon(bool kill) {
        // Taken before the signal goes out, so that what the signal causes has a later time.
        obs_.daemons.back().stop_ns = steady_ns();
        obs_.daemons.back().killed = kill;
        const auto out = kill ? daemon_->kill() : daemon_->stop();
        obs_.logs += "=== daemon " + std::to_string(obs_.daemons.size()) + "\n" + out.out + out.err;
        daemon_.reset();
    }

    // Also notes the id of each queued turn whose text starts with "[T": "[T7 slow] hi" has its
    // first space at 8 - 1 - 4 = 3, so substr(1, 2) gives "T7", the form marker() must give for
    // the lookup in a dequeue. Ids stay known after the turn leaves the queue, so a late dequeue
    // still names the real one.
    json snapshot() {
        json snap = d_.snapshot();
        if (snap.is_object() && snap.contains("sessions")) {
            for (const json& s : snap["sessions"]) {
                for (const json& q : s.value("queued_inputs", json::array())) {
                    const std::string text = q.value("text", "");
                    if (text.starts_with("[T")) {
                        queued_ids_[text.substr(1, text.find(' ') - 1)] = q.value("id", uint64_t{0});
                    }
                }
            }
        }
        return snap;
    }

    // The keys of the work the daemon keeps open in core.db (read while no daemon runs).
    std::vector<std::string> open_work() {
        std::vector<std::string> keys;
        auto conn = kivo_core::store::Connection::open((d_.data / "core.db").string(),
                                                       kivo_core::store::OpenMode::read_only);
        // A store that cannot be opened gives no keys, and the wait that follows then ends at its
        // first look.
        if (!conn) return keys;
        auto stmt = kivo_core::store::prepare_bound(
            *conn, "SELECT key FROM daemon_work WHERE status = 'open' ORDER BY key");
        while (stmt && stmt->step().value_or(false)) keys.push_back(stmt->column_text(0).value_or(""));
        return keys;
    }

    bool wait_for_sessions(const std::vector<std::string>& keys, std::chrono::seconds limit) {
        return kivo_test::eventually([&] {
            const json snap = snapshot();
            return std::ranges::all_of(keys, [&](const std::string& k) {
                return !kivo_test::session_in(snap, k).is_null();
            });
        }, limit);
    }

    // One quiet snapshot may fall between two steps of a session, so rest takes two of them half a
    // second apart with the same seq: 41 and then 43 means something happened, and the wait goes
    // on. The deadline is checked only at the start of a round, so the last round can run past it.
    bool wait_for_rest(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const json first = snapshot();
            if (at_rest(first)) {
                std::this_thread::sleep_for(500ms);
                const json second = snapshot();
                if (at_rest(second) && second.value("seq", 0) == first.value("seq", 0)) return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // An operation with nothing to send it to, or one the runner carries out itself.
    static OpResult unsent(const Op& op) {
        OpResult r;
        r.op = op;
        r.sent_ns = steady_ns();
        r.answered_ns = r.sent_ns;
        return r;
    }

    // Status -1 means the request went out and no answer came back, as against 0 for an operation
    // never sent. The two times enclose the request, so its effect may begin before answered_ns.
    OpResult post(const Op& op, const json& body, json detail = nullptr) {
        OpResult r;
        r.op = op;
        r.detail = std::move(detail);
        r.sent_ns = steady_ns();
        const auto answer = d_.post("/ops", body.dump());
        r.answered_ns = steady_ns();
        if (answer) {
            r.status = static_cast<int>(answer->status);
            r.body = answer->body;
        } else {
            r.status = -1;
        }
        return r;
    }

    // Carries out one operation and returns when it is answered or done, not when the agent has
    // finished its turn. Restarts, dwell and settle have no HTTP answer and report 200 for success
    // themselves.
    OpResult perform(const Op& op) {
        switch (op.kind) {
            case OpKind::spawn: {
                // The directory is named after the key, which is how read_agent_processes finds
                // the session of a process. Spawning a key again finds it there already, which is
                // no error.
                fs::create_directories(dir_of(op.key));
                return post(op, {{"type", "spawn_session"},
                                 {"key", op.key},
                                 {"repo", "model"},
                                 {"issue", op.key == kIssueKey ? op.key : ""},
                                 {"dir", dir_of(op.key)},
                                 {"prompt", turn_text(op)}});
            }
            case OpKind::input:
                return post(op, {{"type", "input"}, {"key", op.key}, {"text", turn_text(op)}});
            // A fresh snapshot comes first, to learn the id of a turn queued since the last one.
            case OpKind::dequeue: {
                (void)snapshot();
                const std::string m = marker(op.turn);
                const auto known = queued_ids_.find(m);
                // An id the daemon never gave any turn: far above every id it counts to.
                const uint64_t id = known != queued_ids_.end() ? known->second : 900000 + op.turn;
                // For an unknown turn 7 the id is 900007 and `known` is false, so a judge can tell
                // a request that had no real target.
                return post(op, {{"type", "dequeue_input"}, {"key", op.key}, {"id", id}},
                            {{"id", id}, {"known", known != queued_ids_.end()}});
            }
            case OpKind::interrupt:
                return post(op, {{"type", "interrupt"}, {"key", op.key}});
            case OpKind::set_model:
                return post(op, {{"type", "set_model"}, {"key", op.key}, {"model", op.value}});
            case OpKind::set_effort:
                return post(op, {{"type", "set_effort"}, {"key", op.key}, {"level", op.value}});
            case OpKind::set_mode:
                return post(op, {{"type", "set_permission_mode"}, {"key", op.key}, {"mode", op.value}});
            case OpKind::stop:
                return post(op, {{"type", "stop_session"}, {"key", op.key}});
            case OpKind::kill:
                return post(op, {{"type", "kill_session"}, {"key", op.key}});
            case OpKind::del:
                return post(op, {{"type", "delete_session"}, {"key", op.key}});
            case OpKind::allow:
            case OpKind::deny: {
                // The request id comes from the daemon, so it is looked up at the moment of
                // answering; with several pending for the key, the first listed is taken.
                const json snap = snapshot();
                std::string id;
                if (snap.is_object()) {
                    for (const json& p : snap.value("pending", json::array())) {
                        if (p.value("session_key", "") == op.key) {
                            id = p.value("request_id", "");
                            break;
                        }
                    }
                }
                // No request is pending for this key: status 0 tells that nothing was sent.
                if (id.empty()) return unsent(op);
                json decision = {{"kind", op.kind == OpKind::allow ? "allow" : "deny"}};
                if (op.kind == OpKind::deny) decision["message"] = "no";
                return post(op, {{"type", "resolve_gate"}, {"tool_use_id", id}, {"decision", decision}},
                            {{"request_id", id}});
            }
            case OpKind::sigterm:
            case OpKind::kill9: {
                OpResult r = unsent(op);
                // The order matters: open work is read from the store after the old daemon is gone
                // and before the new one can change it.
                end_daemon(op.kind == OpKind::kill9);
                const std::vector<std::string> open = open_work();
                start_daemon();
                // The start takes its open work up a moment later: until it has, the daemon
                // shows none of it, and a wait for rest would end before it began.
                if (daemon_->up) (void)wait_for_sessions(open, config_.rest_limit);
                r.answered_ns = steady_ns();
                r.status = daemon_->up ? 200 : -1;
                return r;
            }
            case OpKind::dwell: {
                // The operator's pace, not a wait for a state: past the sleep limit of a question.
                OpResult r = unsent(op);
                // With human_wait_secs at 2 this sleeps 3500 ms, a second and a half past the
                // limit.
                std::this_thread::sleep_for(std::chrono::milliseconds(config_.human_wait_secs * 1000 + 1500));
                r.status = 200;
                r.answered_ns = steady_ns();
                return r;
            }
            case OpKind::settle: {
                OpResult r = unsent(op);
                // Status 0 here means that rest did not come within the limit, though the run goes
                // on.
                r.status = wait_for_rest(config_.rest_limit) ? 200 : 0;
                r.answered_ns = steady_ns();
                return r;
            }
        }
        return {};
    }

    // Runs in a fixed order: rest and snapshot need a live daemon, the record file is read once
    // the agents are gone, and the store is read last, when no daemon writes to it.
    void finish() {
        // If the daemon is not up, at_rest stays false and the final snapshot stays null.
        if (daemon_ && daemon_->up) {
            obs_.at_rest = wait_for_rest(config_.rest_limit);
            obs_.final_snapshot = snapshot();
            obs_.final_snapshot_ns = steady_ns();
        }
        if (daemon_) end_daemon(false);
        // Whatever the daemon ends on its way out is gone once it has exited, or soon after.
        watch_->catch_up();
        (void)kivo_test::eventually([&] {
            // Each round reads and polls again, because alive() only knows what the last poll saw.
            watch_->catch_up();
            return watch_->alive().empty();
        }, 10s);
        // Noted before the kill below, which would otherwise hide that these agents outlived the
        // daemon.
        obs_.alive_after_stop = watch_->alive();
        for (int pid : obs_.alive_after_stop) ::kill(pid, SIGKILL);

        obs_.processes = read_agent_processes(record_file());
        // Each process's end is that of the first one of its pid named since it started.
        const auto deaths = watch_->deaths();
        for (AgentProcess& p : obs_.processes) {
            const ProcessDeath* found = nullptr;
            for (const ProcessDeath& d : deaths) {
                // Take pid 7 started at 100 and named at 101, then used again at 900 and named at
                // 901. The first process matches both deaths and takes the earlier name, 101; the
                // second can only match 901. A process without a match keeps no death time.
                if (d.pid == p.pid && d.named_ns >= p.start_ns &&
                    (!found || d.named_ns < found->named_ns)) {
                    found = &d;
                }
            }
            if (found) p.death_ns = found->death_ns;
        }
        // Once more after the stop, for rows the daemon stored on its way out.
        read_stream_rows();
        read_held_turns();
    }

    // The rows stored since the last read. Rows go in in the order of their seq (one writer at
    // a time), so none can appear later below the last one read.
    void read_stream_rows() {
        auto conn = kivo_core::store::Connection::open((d_.data / "core.db").string(),
                                                       kivo_core::store::OpenMode::read_only);
        // Nothing is lost by giving up here: last_seq_ has not moved, so the next read covers the
        // same rows.
        if (!conn) return;
        // The lines of a flood tell nothing about a turn's life, and a long run holds many.
        auto stmt = kivo_core::store::prepare_bound(
            *conn,
            "SELECT seq, session_key, event FROM stream_events WHERE seq > ?1 AND "
            "instr(event, '\"flood T') = 0 ORDER BY seq",
            last_seq_);
        // An error ends the loop like the last row does. Since last_seq_ advances row by row, the
        // next read goes on right after the last row kept.
        while (stmt && stmt->step().value_or(false)) {
            StoredRow row;
            row.seq = stmt->column_int64(0).value_or(0);
            row.key = stmt->column_text(1).value_or("");
            // An event that does not parse is kept as a discarded value, so its row still shows up
            // with its seq and key.
            row.event = json::parse(stmt->column_text(2).value_or("null"), nullptr, false);
            last_seq_ = row.seq;
            obs_.rows.push_back(std::move(row));
        }
    }

    // Adds to the list without clearing it, so it is called once, after the last daemon has
    // stopped.
    void read_held_turns() {
        auto conn = kivo_core::store::Connection::open((d_.data / "core.db").string(),
                                                       kivo_core::store::OpenMode::read_only);
        if (!conn) return;
        auto held = kivo_core::store::prepare_bound(
            *conn, "SELECT session_key, text FROM queued_turns ORDER BY row");
        while (held && held->step().value_or(false)) {
            obs_.held_after_stop.push_back(held->column_text(0).value_or("") + ": " +
                                           held->column_text(1).value_or(""));
        }
    }

    const Sequence& seq_;
    const RunnerConfig& config_;
    kivo_test::Daemon d_;
    // Null between end_daemon and the next start. It is declared after the Daemon it was built
    // from, and so is destroyed before it.
    std::unique_ptr<kivo_test::Running> daemon_;
    std::unique_ptr<ProcessWatch> watch_;
    std::map<std::string, uint64_t> queued_ids_;  // marker → the id the daemon gave its turn
    int64_t last_seq_ = 0;                        // of the last stream row read
    Observation obs_;
};

}  // namespace

// Leaving this function destroys the Run, and with it the watch, whose thread is joined before the
// caller gets to use the observation.
Observation run_sequence(const Sequence& seq, const RunnerConfig& config) {
    Run run(seq, config);
    return run.go();
}

}  // namespace kivo_model
