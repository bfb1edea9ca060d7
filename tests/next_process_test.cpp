// A session's next process and an operator's turn, tried through the real binary with the
// conversational fake agent: which conversation each next process goes on with, what it reads
// first, and what becomes of the turn that was cut or waiting (answered once, or marked as not
// delivered once with its reason).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/store/sqlite.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_agent.h"
#include "tests/support/live_daemon.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using kivo_test::eventually;

constexpr std::string_view kCutLead = "Ход оператора, на котором он оборвался:";
constexpr std::string_view kLostContext =
    "Прежний разговор не удалось возобновить, поэтому он начат заново.";
constexpr std::string_view kStopped = "остановлено оператором";
constexpr std::string_view kNewTask = "новая задача";
constexpr std::string_view kKilled = "сессия убита";
constexpr std::string_view kDeleted = "сессия удалена";

std::string converse_path() {
    return std::string(KIVO_FIXTURES_DIR) + "/converse_agent";
}

// The text of a "user" line as the agent reads it; none for any other line.
std::optional<std::string> user_text(const json& line) {
    if (!line.is_object() || line.value("type", "") != "user") return std::nullopt;
    const json& content = line["message"]["content"];
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    for (const json& block : content) {
        if (block.is_object() && block.value("type", "") == "text") text += block.value("text", "");
    }
    return text;
}

// One agent process as it recorded itself.
struct Proc {
    int pid = 0;
    std::vector<std::string> argv{};
    std::string cwd{};
    std::string conv{};  // the conversation it held; empty when it refused its resume
    bool resumed = false;
    std::optional<std::string> refused{};
    std::vector<std::string> turns{};    // user texts read, in order
    std::vector<std::string> results{};  // result texts, in order
    std::optional<std::string> resume_arg() const {
        for (size_t i = 0; i + 1 < argv.size(); ++i) {
            if (argv[i] == "--resume") return argv[i + 1];
        }
        return std::nullopt;
    }
    // Carries the option `a` with a value that holds `b`.
    bool has_arg(std::string_view a, std::string_view b) const {
        for (size_t i = 0; i + 1 < argv.size(); ++i) {
            if (argv[i] == a && argv[i + 1].find(b) != std::string::npos) return true;
        }
        return false;
    }
    bool read_marker(std::string_view m) const {
        return std::ranges::any_of(
            turns, [&](const std::string& t) { return t.find(m) != std::string::npos; });
    }
};

// Limits of the daemon's test build, in seconds.
struct Limits {
    int stall = 600;
    int wall_clock = 3600;
    int resume_init = 8;
    int human_wait = 2;
    int handoff_commit = 20;
};

// The real daemon with the conversational agent; every agent records into one file.
class Rig {
  public:
    explicit Rig(const Limits& l = {}) {
        d.extra_env = {
            {"KIVO_CLAUDE_BIN", converse_path()},
            {"FAKE_AGENT_RECORD", (fs::path(d.home.path()) / "agents.jsonl").string()},
            {"CONVERSE_STORE", (fs::path(d.home.path()) / "store").string()},
            {"CONVERSE_CONTEXT", "20000"},
            {"KIVO_CONTEXT_SOFT_CAP_TOKENS", "10000"},
            {"KIVO_TEST_STALL_SECS", std::to_string(l.stall)},
            {"KIVO_TEST_WALL_CLOCK_SECS", std::to_string(l.wall_clock)},
            {"KIVO_TEST_RESUME_INIT_SECS", std::to_string(l.resume_init)},
            {"KIVO_TEST_HANDOFF_COMMIT_SECS", std::to_string(l.handoff_commit)},
            {"KIVO_TEST_HUMAN_WAIT_SECS", std::to_string(l.human_wait)},
        };
        start();
    }
    ~Rig() {
        if (daemon) stop();
    }

    void start() {
        daemon = std::make_unique<kivo_test::Running>(d);
        ASSERT_TRUE(daemon->up);
    }
    void kill9() {
        const auto out = daemon->kill();
        logs += out.out + out.err;
        daemon.reset();
    }
    void stop() {
        const auto out = daemon->stop();
        logs += out.out + out.err;
        daemon.reset();
    }
    // Sets an environment variable for the daemon's next start.
    void set_env(const std::string& name, const std::string& value) {
        std::erase_if(d.extra_env, [&](const auto& p) { return p.first == name; });
        d.extra_env.emplace_back(name, value);
    }

    fs::path dir_of(const std::string& key) const { return fs::path(d.home.path()) / key; }

    std::pair<int, json> op(const json& body) {
        auto r = d.post("/ops", body.dump());
        if (!r) return {-1, nullptr};
        return {static_cast<int>(r->status), json::parse(r->body, nullptr, false)};
    }
    void spawn(const std::string& key, const std::string& prompt, const std::string& issue = "",
               std::optional<fs::path> dir = std::nullopt) {
        const fs::path where = dir.value_or(dir_of(key));
        fs::create_directories(where);
        auto [status, body] = op({{"type", "spawn_session"},
                                  {"key", key},
                                  {"repo", "app"},
                                  {"issue", issue},
                                  {"dir", where.string()},
                                  {"prompt", prompt}});
        EXPECT_EQ(status, 202) << body;
    }
    void input(const std::string& key, const std::string& text) {
        auto [status, body] = op({{"type", "input"}, {"key", key}, {"text", text}});
        EXPECT_EQ(status, 202) << body;
    }
    void simple(const std::string& type, const std::string& key, json extra = json::object()) {
        json body = {{"type", type}, {"key", key}};
        body.update(extra);
        auto [status, answer] = op(body);
        EXPECT_EQ(status, 202) << type << ": " << answer;
    }

    json session(const std::string& key) const { return d.session(key); }
    std::string state(const std::string& key) const {
        const json s = session(key);
        return s.is_null() ? "" : s.value("state", "");
    }
    bool wait_state(const std::string& key, std::string_view want) {
        const bool ok = eventually([&] { return state(key) == want; });
        EXPECT_TRUE(ok) << key << " never " << want << ", is " << state(key);
        return ok;
    }
    // Idle with nothing queued.
    bool wait_drained(const std::string& key) {
        const bool ok = eventually([&] {
            const json s = session(key);
            return !s.is_null() && s.value("state", "") == "idle" && s["queued_inputs"].empty();
        });
        EXPECT_TRUE(ok) << key << " never drained: " << session(key);
        return ok;
    }

    // A later process of `key` holding a conversation, once the daemon's next start brought it
    // up; then the session at rest.
    bool wait_next_conv(const std::string& key) {
        const bool ok = eventually([&] {
            const auto ps = procs_of(key);
            return ps.size() >= 2 && !ps.back().conv.empty();
        });
        EXPECT_TRUE(ok) << "no later process holds a conversation\n" << story(key);
        return ok && wait_drained(key);
    }

    // Every agent process whose working directory is `dir`, in the order they started.
    std::vector<Proc> procs(const fs::path& dir) const {
        std::vector<Proc> all;
        std::map<int, size_t> at;
        std::ifstream in(fs::path(d.home.path()) / "agents.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            const json r = json::parse(line, nullptr, false);
            if (!r.is_object()) continue;
            const int pid = r.value("pid", 0);
            auto [it, fresh] = at.try_emplace(pid, all.size());
            if (fresh) all.push_back(Proc{.pid = pid});
            Proc& p = all[it->second];
            const std::string kind = r.value("kind", "");
            const json& v = r["value"];
            if (kind == "argv") {
                for (const json& a : v) p.argv.push_back(a.get<std::string>());
            } else if (kind == "cwd") {
                p.cwd = v.get<std::string>();
            } else if (kind == "conv") {
                p.conv = v.value("id", "");
                p.resumed = v.value("resumed", false);
            } else if (kind == "refused") {
                p.refused = v.get<std::string>();
            } else if (kind == "stdin") {
                if (auto t = user_text(json::parse(v.get<std::string>(), nullptr, false)))
                    p.turns.push_back(*t);
            } else if (kind == "result") {
                p.results.push_back(v.value("text", ""));
            }
        }
        std::vector<Proc> out;
        const fs::path want = fs::weakly_canonical(dir);
        for (Proc& p : all) {
            if (!p.cwd.empty() && fs::weakly_canonical(p.cwd) == want) out.push_back(std::move(p));
        }
        return out;
    }
    std::vector<Proc> procs_of(const std::string& key) const { return procs(dir_of(key)); }

    // What a failure shows: the session as the daemon has it and what each of its agents read.
    std::string story(const std::string& key) const {
        std::string out = "session: " + session(key).dump() + "\n";
        for (const Proc& p : procs_of(key)) {
            out += "process " + std::to_string(p.pid) + " conv " + p.conv + " resume " +
                   p.resume_arg().value_or("-") + "\n";
            for (const std::string& t : p.turns) out += "  read: " + t.substr(0, 200) + "\n";
            for (const std::string& t : p.results) out += "  result: " + t + "\n";
        }
        for (const auto& [seq, e] : rows(key))
            out += "row " + std::to_string(seq) + " " + e.dump().substr(0, 300) + "\n";
        return out;
    }

    // Waits for the first process of `key` to name its conversation, and for the daemon to know
    // it; its record.
    Proc first_conv(const std::string& key) {
        std::vector<Proc> ps;
        EXPECT_TRUE(eventually([&] {
            ps = procs_of(key);
            return !ps.empty() && !ps[0].conv.empty() &&
                   session(key).value("session_id", json()).dump() == json(ps[0].conv).dump();
        })) << story(key);
        return ps.empty() ? Proc{} : ps[0];
    }
    // Waits until an agent of `key` has played the behaviour of `marker` (it is in that turn).
    bool wait_played(const std::string& key, const std::string& marker) {
        const bool ok = eventually([&] {
            std::ifstream in(fs::path(d.home.path()) / "agents.jsonl");
            std::string line;
            while (std::getline(in, line)) {
                const json r = json::parse(line, nullptr, false);
                if (r.is_object() && r.value("kind", "") == "behaviour" &&
                    r["value"].value("marker", "") == marker && procs_of(key).size() > 0) {
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(ok) << key << " never played " << marker;
        return ok;
    }

    // The stored events of `key` in seq order, each with its seq.
    std::vector<std::pair<int64_t, json>> rows(const std::string& key) const {
        std::vector<std::pair<int64_t, json>> out;
        auto conn = kivo_core::store::Connection::open((d.data / "core.db").string(),
                                                       kivo_core::store::OpenMode::read_only);
        if (!conn) return out;
        auto stmt = kivo_core::store::prepare_bound(
            *conn, "SELECT seq, event FROM stream_events WHERE session_key = ?1 ORDER BY seq", key);
        while (stmt && stmt->step().value_or(false)) {
            out.emplace_back(stmt->column_int64(0).value_or(0),
                             json::parse(stmt->column_text(1).value_or("null"), nullptr, false));
        }
        return out;
    }
    // The reasons of the marks that say the turn holding `marker` was not delivered (by its
    // text or by the row of the turn).
    std::vector<std::string> marks(const std::string& key, std::string_view marker) const {
        const auto all = rows(key);
        std::map<int64_t, std::string> user_rows;
        for (const auto& [seq, e] : all) {
            if (e.value("kind", "") == "user" || e.value("type", "") == "user") {
                if (auto t = user_text(json{{"type", "user"}, {"message", e["message"]}}))
                    user_rows[seq] = *t;
            }
        }
        std::vector<std::string> out;
        for (const auto& [seq, e] : all) {
            if (e.value("kind", "") != "input-undelivered") continue;
            std::string text = e.value("text", "");
            if (e.contains("for_seq")) text = user_rows[e["for_seq"].get<int64_t>()];
            if (text.find(marker) != std::string::npos) out.push_back(e.value("reason", ""));
        }
        return out;
    }
    // The user rows of `key` holding `marker`.
    int user_rows(const std::string& key, std::string_view marker) const {
        int n = 0;
        for (const auto& [seq, e] : rows(key)) {
            if (e.value("kind", "") != "user" && e.value("type", "") != "user") continue;
            auto t = user_text(json{{"type", "user"}, {"message", e["message"]}});
            if (t && t->find(marker) != std::string::npos) ++n;
        }
        return n;
    }

    // Drops a conversation from the agent's store: a resume of it is refused from then on.
    void forget(const std::string& conv) {
        std::error_code ec;
        fs::create_directories(fs::path(d.home.path()) / "store" / "forgotten", ec);
        fs::rename(fs::path(d.home.path()) / "store" / "conv" / conv,
                   fs::path(d.home.path()) / "store" / "forgotten" / conv, ec);
        ASSERT_FALSE(ec) << ec.message();
    }

    kivo_test::Daemon d;
    std::unique_ptr<kivo_test::Running> daemon;
    std::string logs;
};

// An agent program that, started with --resume, does `on_resume` (a shell line) instead of the
// conversational agent.
fs::path resume_wrapper(const fs::path& home, const std::string& on_resume) {
    const fs::path p = home / "resume-wrapper.sh";
    std::ofstream(p)
        << "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = --resume ]; then echo \"$*\" >> '"
        << (home / "resume-tries").string() << "'; " << on_resume << "; fi\ndone\nexec "
        << converse_path() << " \"$@\"\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// An agent program that, started without --resume while the file hang-next exists, makes the
// folder hung and hangs instead of the conversational agent, once.
fs::path hang_wrapper(const fs::path& home) {
    const fs::path p = home / "hang-first.sh";
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = --resume ]; then exec "
                     << converse_path() << " \"$@\"; fi\ndone\nif [ -e '"
                     << (home / "hang-next").string() << "' ] && mkdir '"
                     << (home / "hung").string() << "' 2>/dev/null; then exec sleep 60; fi\nexec "
                     << converse_path() << " \"$@\"\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// ---------------------------------------------------------------------------------------------
// 1. The causes of a next process.

enum class Conv { same, fresh, fresh_after_refusal };

// The turn is given to exactly one process, whichever.
constexpr int kOnceInAll = -1;

struct NextCase {
    std::string name{};
    Limits limits{};
    std::string issue{};  // "" or the key: an issue session started by hand
    // Brings the key to its next process, given the first process's record.
    std::function<void(Rig&, const Proc& first)> drive{};
    std::string task = "[T1 answer]";
    Conv conv = Conv::same;
    std::vector<std::string> first_has{};    // what the taking process reads first holds these
    std::vector<std::string> first_lacks{};  // and never these
    std::vector<std::pair<std::string, std::string>> args{};  // argv pairs it must carry
    std::string cut{};         // the marker of the turn that was cut or waiting
    int handed_again = 0;      // later processes given that turn (0 or 1; kOnceInAll)
    bool old_read_cut = true;  // the first process had been given that turn
    std::string mark{};        // its one mark's reason, "" for none
};

// The process that went on after the first (the last one that holds a conversation).
std::optional<Proc> taker(const std::vector<Proc>& ps) {
    for (size_t i = ps.size(); i-- > 1;) {
        if (!ps[i].conv.empty() && !ps[i].turns.empty()) return ps[i];
    }
    return std::nullopt;
}

void run_next_case(const NextCase& c) {
    SCOPED_TRACE(c.name);
    Rig rig(c.limits);
    const std::string key = c.issue.empty() ? "k" : c.issue;
    rig.spawn(key, c.task, c.issue);
    const Proc first = rig.first_conv(key);
    ASSERT_FALSE(first.conv.empty());
    c.drive(rig, first);

    std::optional<Proc> next;
    const bool took = eventually([&] { return (next = taker(rig.procs_of(key))).has_value(); });
    ASSERT_TRUE(took) << "no next process read anything:\n" << rig.story(key);
    // The turn settles: the session is at rest with nothing queued.
    (void)eventually([&] {
        const json s = rig.session(key);
        const std::string st = s.is_null() ? "" : s.value("state", "");
        return (st == "idle" && s["queued_inputs"].empty()) || st == "done" || st == "failed";
    });
    next = taker(rig.procs_of(key));

    switch (c.conv) {
        case Conv::same:
            EXPECT_EQ(next->resume_arg().value_or("<none>"), first.conv);
            EXPECT_EQ(next->conv, first.conv);
            break;
        case Conv::fresh:
            EXPECT_FALSE(next->resume_arg()) << next->resume_arg().value_or("");
            EXPECT_NE(next->conv, first.conv);
            break;
        case Conv::fresh_after_refusal: {
            const auto ps = rig.procs_of(key);
            std::ifstream tries(fs::path(rig.d.home.path()) / "resume-tries");
            const std::string tried((std::istreambuf_iterator<char>(tries)), {});
            EXPECT_TRUE(tried.find(first.conv) != std::string::npos ||
                        std::ranges::any_of(
                            ps, [&](const Proc& p) { return p.resume_arg() == first.conv; }))
                << "the conversation was never asked for";
            EXPECT_FALSE(next->resume_arg()) << next->resume_arg().value_or("");
            EXPECT_NE(next->conv, first.conv);
            break;
        }
    }
    for (const auto& [a, b] : c.args) EXPECT_TRUE(next->has_arg(a, b)) << a << " " << b;
    ASSERT_FALSE(next->turns.empty());
    const std::string& read = next->turns.front();
    for (const auto& s : c.first_has)
        EXPECT_NE(read.find(s), std::string::npos) << "lacks «" << s << "»: " << read;
    for (const auto& s : c.first_lacks)
        EXPECT_EQ(read.find(s), std::string::npos) << "holds «" << s << "»: " << read;

    if (!c.cut.empty()) {
        const auto ps = rig.procs_of(key);
        const auto again = std::ranges::count_if(
            ps.begin() + 1, ps.end(), [&](const Proc& p) { return p.read_marker(c.cut); });
        if (c.handed_again == kOnceInAll) {
            EXPECT_EQ(again + (ps.front().read_marker(c.cut) ? 1 : 0), 1) << rig.story(key);
        } else {
            EXPECT_EQ(again, c.handed_again) << c.cut << " given again to that many processes\n"
                                             << rig.story(key);
            EXPECT_EQ(ps.front().read_marker(c.cut), c.old_read_cut)
                << c.cut << " and the first process";
        }
        const auto reasons = rig.marks(key, c.cut);
        if (c.mark.empty()) {
            EXPECT_TRUE(reasons.empty()) << c.cut << " marked: " << reasons.front();
        } else {
            ASSERT_EQ(reasons.size(), 1u) << c.cut << " marks";
            EXPECT_EQ(reasons.front(), c.mark);
        }
    }
}

// The turn "[T2 silent]" taken over the idle first task: the process is in a later turn.
void later_silent_turn(Rig& rig, const std::string& key = "k") {
    rig.wait_drained(key);
    rig.input(key, "[T2 silent]");
    rig.wait_played(key, "T2");
}

const std::vector<NextCase>& next_cases() {
    static const std::vector<NextCase> cases = [] {
        std::vector<NextCase> v;
        v.push_back({.name = "setting changed on an idle session",
                     .drive =
                         [](Rig& rig, const Proc&) {
                             rig.wait_drained("k");
                             rig.simple("set_model", "k", {{"model", "opus"}});
                             // Nothing to go on with: it waits for input.
                             ASSERT_TRUE(eventually([&] { return rig.procs_of("k").size() >= 2; }));
                             rig.wait_drained("k");
                             rig.input("k", "[T3 answer]");
                         },
                     .first_has = {"[T3 answer]"},
                     .first_lacks = {"[T1"},
                     .args = {{"--model", "opus"}}});
        v.push_back({.name = "setting changed during a turn, taken at its end",
                     .drive =
                         [](Rig& rig, const Proc&) {
                             later_silent_turn(rig);
                             rig.simple("set_model", "k", {{"model", "opus"}});
                             rig.simple("interrupt", "k");
                             ASSERT_TRUE(eventually([&] { return rig.procs_of("k").size() >= 2; }));
                             rig.wait_drained("k");
                             rig.input("k", "[T3 answer]");
                         },
                     .first_has = {"[T3 answer]"},
                     .args = {{"--model", "opus"}},
                     .cut = "[T2",
                     .handed_again = 0});
        v.push_back(
            {.name = "setting changed during a turn, daemon killed before it was taken",
             .drive =
                 [](Rig& rig, const Proc&) {
                     later_silent_turn(rig);
                     rig.simple("set_model", "k", {{"model", "opus"}});
                     rig.kill9();
                     rig.start();
                 },
             .first_has = {"оборвал перезапуск демона", std::string(kCutLead), "[T2 silent]"},
             .args = {{"--model", "opus"}},
             .cut = "[T2",
             .handed_again = 1});
        v.push_back(
            {.name = "stall watchdog",
             .limits = {.stall = 3},
             .drive = [](Rig& rig, const Proc&) { later_silent_turn(rig); },
             .first_has = {"перезапуск агента демоном kivo", std::string(kCutLead), "[T2 silent]"},
             .cut = "[T2",
             .handed_again = 1});
        v.push_back({.name = "wall clock",
                     // The silent turn is still open when the process comes of age.
                     .limits = {.wall_clock = 8},
                     .drive = [](Rig& rig, const Proc&) { later_silent_turn(rig); },
                     .first_has = {"wall-clock", std::string(kCutLead), "[T2 silent]"},
                     .cut = "[T2",
                     .handed_again = 1});
        v.push_back(
            {.name = "boot resume taken, cut in a later turn",
             .drive =
                 [](Rig& rig, const Proc&) {
                     later_silent_turn(rig);
                     rig.kill9();
                     rig.start();
                 },
             .first_has = {"оборвал перезапуск демона", std::string(kCutLead), "[T2 silent]"},
             .cut = "[T2",
             .handed_again = 1});
        v.push_back({.name = "boot resume refused, cut in the first turn",
                     .drive =
                         [](Rig& rig, const Proc& first) {
                             rig.kill9();
                             rig.forget(first.conv);
                             rig.start();
                         },
                     .task = "[T1 silent]",
                     .conv = Conv::fresh_after_refusal,
                     .first_has = {"[T1 silent]"},
                     .cut = "[T1",
                     .handed_again = 1});
        v.push_back({.name = "boot resume refused, cut in a later turn",
                     .drive =
                         [](Rig& rig, const Proc& first) {
                             later_silent_turn(rig);
                             rig.kill9();
                             rig.forget(first.conv);
                             rig.start();
                         },
                     .conv = Conv::fresh_after_refusal,
                     .first_has = {std::string(kLostContext), "[T1 answer]", std::string(kCutLead),
                                   "[T2 silent]"},
                     .cut = "[T2",
                     .handed_again = 1});
        v.push_back({.name = "boot resume whose agent exits 0 before init",
                     .drive =
                         [](Rig& rig, const Proc&) {
                             later_silent_turn(rig);
                             rig.kill9();
                             rig.set_env("KIVO_CLAUDE_BIN",
                                         resume_wrapper(rig.d.home.path(), "exit 0").string());
                             rig.start();
                         },
                     .conv = Conv::fresh_after_refusal,
                     .first_has = {"[T1 answer]", std::string(kCutLead), "[T2 silent]"},
                     .cut = "[T2",
                     .handed_again = 1});
        v.push_back({.name = "boot resume whose agent hangs past the start limit",
                     .limits = {.resume_init = 3},
                     .drive =
                         [](Rig& rig, const Proc&) {
                             later_silent_turn(rig);
                             rig.kill9();
                             rig.set_env(
                                 "KIVO_CLAUDE_BIN",
                                 resume_wrapper(rig.d.home.path(), "exec sleep 600").string());
                             rig.start();
                         },
                     .conv = Conv::fresh_after_refusal,
                     .first_has = {"[T1 answer]", std::string(kCutLead), "[T2 silent]"},
                     .cut = "[T2",
                     .handed_again = 1});
        v.push_back({.name = "hibernation wake by an answer",
                     .issue = "k",
                     .drive =
                         [](Rig& rig, const Proc&) {
                             rig.wait_state("k", "hibernated");
                             rig.input("k", "доступ выдан, продолжай");
                         },
                     .task = "[T1 block]",
                     .first_has = {"доступ выдан, продолжай"}});
        v.push_back({.name = "setting changed while asleep, then answered",
                     .issue = "k",
                     .drive =
                         [](Rig& rig, const Proc&) {
                             rig.wait_state("k", "hibernated");
                             rig.simple("set_model", "k", {{"model", "opus"}});
                             rig.input("k", "доступ выдан");
                         },
                     .task = "[T1 block]",
                     .first_has = {"доступ выдан"},
                     .args = {{"--model", "opus"}}});
        v.push_back(
            {.name = "input right after a boot that resumes a cut turn",
             .drive =
                 [](Rig& rig, const Proc&) {
                     later_silent_turn(rig);
                     rig.kill9();
                     rig.start();
                     ASSERT_TRUE(eventually([&] { return !rig.session("k").is_null(); }));
                     rig.input("k", "[T3 answer]");
                 },
             .first_has = {"оборвал перезапуск демона", std::string(kCutLead), "[T2 silent]"},
             .first_lacks = {"[T3"},
             .cut = "[T3",
             .handed_again = 1,
             .old_read_cut = false});
        v.push_back({.name = "hand-off with a turn waiting",
                     .limits = {.handoff_commit = 20},
                     .issue = "k",
                     .drive =
                         [](Rig& rig, const Proc&) {
                             rig.wait_drained("k");
                             rig.input("k", "[T2 bigctx]");
                             // The hand-off has begun: the old process was asked for its note.
                             ASSERT_TRUE(eventually([&] {
                                 return rig.procs_of("k").at(0).read_marker("/linear:handoff");
                             })) << rig.story("k");
                             rig.input("k", "[T3 answer]");
                         },
                     .conv = Conv::fresh,
                     .first_lacks = {"[T3"},
                     .cut = "[T3",
                     // Answered once, by the old process before it is ended or by the new one
                     // after its resume command.
                     .handed_again = kOnceInAll});
        v.push_back({.name = "hand-off, daemon killed before the new agent's start",
                     .issue = "k",
                     .drive =
                         [](Rig& rig, const Proc&) {
                             const fs::path home(rig.d.home.path());
                             rig.wait_drained("k");
                             rig.kill9();
                             rig.set_env("KIVO_CLAUDE_BIN", hang_wrapper(home).string());
                             rig.start();
                             ASSERT_TRUE(rig.wait_next_conv("k"));
                             // The hand-off's fresh process hangs before its agent's start.
                             std::ofstream(home / "hang-next") << "";
                             rig.input("k", "[T2 bigctx]");
                             ASSERT_TRUE(eventually([&] { return fs::exists(home / "hung"); }))
                                 << rig.story("k");
                             rig.kill9();
                             rig.start();
                         },
                     // The boot starts the new conversation the hand-off began, with its command,
                     // not the old one it left.
                     .conv = Conv::fresh,
                     .first_has = {"/linear:resume k"},
                     .first_lacks = {"[T1", "[T2"}});
        v.push_back({.name = "setting changed during a turn with a turn waiting",
                     .drive =
                         [](Rig& rig, const Proc&) {
                             later_silent_turn(rig);
                             rig.input("k", "[T3 answer]");
                             ASSERT_TRUE(eventually(
                                 [&] { return !rig.session("k")["queued_inputs"].empty(); }));
                             rig.simple("set_model", "k", {{"model", "opus"}});
                             rig.simple("interrupt", "k");
                         },
                     .first_has = {"[T3 answer]"},
                     .args = {{"--model", "opus"}},
                     .cut = "[T3",
                     .handed_again = 1,
                     .old_read_cut = false});
        v.push_back({.name = "stall watchdog with a turn waiting",
                     .limits = {.stall = 3},
                     .drive =
                         [](Rig& rig, const Proc&) {
                             later_silent_turn(rig);
                             rig.input("k", "[T3 answer]");
                         },
                     .first_has = {"перезапуск агента демоном kivo", "[T2 silent]"},
                     .first_lacks = {"[T3"},
                     .cut = "[T3",
                     .handed_again = 1,
                     .old_read_cut = false});
        v.push_back({.name = "effort set on an idle session, daemon killed before the next turn",
                     .drive =
                         [](Rig& rig, const Proc&) {
                             rig.wait_drained("k");
                             rig.simple("set_effort", "k", {{"level", "max"}});
                             rig.kill9();
                             rig.start();
                             ASSERT_TRUE(rig.wait_next_conv("k"));
                             rig.input("k", "[T3 answer]");
                         },
                     .first_has = {"[T3 answer]"},
                     .args = {{"--effort", "max"}}});
        v.push_back({.name = "boot resume of a hibernated session, then answered",
                     .issue = "k",
                     .drive =
                         [](Rig& rig, const Proc&) {
                             rig.wait_state("k", "hibernated");
                             rig.kill9();
                             rig.start();
                             rig.wait_state("k", "hibernated");
                             rig.input("k", "доступ выдан после перезапуска");
                         },
                     .task = "[T1 block]",
                     .first_has = {"доступ выдан после перезапуска"}});
        v.push_back(
            {.name = "stall watchdog on a session the boot resumed",
             .limits = {.stall = 3},
             .drive =
                 [](Rig& rig, const Proc&) {
                     rig.wait_drained("k");
                     rig.kill9();
                     rig.start();
                     ASSERT_TRUE(rig.wait_next_conv("k"));
                     rig.input("k", "[T3 silent]");
                     // Waits for the watchdog's process, not the resumed one's own turn.
                     ASSERT_TRUE(eventually([&] { return rig.procs_of("k").size() >= 3; }))
                         << rig.story("k");
                 },
             .first_has = {"перезапуск агента демоном kivo", std::string(kCutLead), "[T3 silent]"},
             .cut = "[T3",
             .handed_again = 2,
             .old_read_cut = false});
        v.push_back({.name = "new task over a busy key with a turn waiting",
                     .drive =
                         [](Rig& rig, const Proc&) {
                             later_silent_turn(rig);
                             rig.input("k", "[T3 answer]");
                             ASSERT_TRUE(eventually(
                                 [&] { return !rig.session("k")["queued_inputs"].empty(); }));
                             rig.spawn("k", "[T4 answer] another task");
                         },
                     .conv = Conv::fresh,
                     .first_has = {"[T4 answer] another task"},
                     .first_lacks = {"[T1", "[T2", "[T3"},
                     .cut = "[T3",
                     .handed_again = 0,
                     .old_read_cut = false,
                     .mark = std::string(kNewTask)});
        return v;
    }();
    return cases;
}

class NextProcess : public ::testing::TestWithParam<size_t> {};

TEST_P(NextProcess, GoesOnWithTheRightConversationAndTheCutTurnLivesOnce) {
    run_next_case(next_cases()[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(Causes, NextProcess, ::testing::Range<size_t>(0, next_cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string n = next_cases()[info.param].name;
                             for (char& ch : n) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return n;
                         });

// ---------------------------------------------------------------------------------------------
// 2. An issue session started by hand, asleep on its question for a person and answered, is the
// daemon's own: it is not released after its turn, and the same conversation answers the next.

TEST(AnsweredSleeper, AnIssueSessionStartedByHandGoesOnAfterItsTurn) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restored at a start" : "the same daemon");
        Rig rig;
        rig.spawn("iss", "[T1 block]", "iss");
        const Proc first = rig.first_conv("iss");
        rig.wait_state("iss", "hibernated");
        if (restart) {
            rig.kill9();
            rig.start();
            rig.wait_state("iss", "hibernated");
        }
        rig.input("iss", "доступ выдан");
        std::optional<Proc> woke;
        ASSERT_TRUE(eventually([&] {
            return (woke = taker(rig.procs_of("iss"))).has_value() && !woke->results.empty();
        }));
        EXPECT_EQ(woke->conv, first.conv);
        ASSERT_TRUE(rig.wait_drained("iss"));
        rig.input("iss", "[T2 answer]");
        ASSERT_TRUE(eventually([&] {
            const auto ps = rig.procs_of("iss");
            return std::ranges::any_of(ps, [](const Proc& p) {
                return std::ranges::find(p.results, "done T2") != p.results.end();
            });
        })) << "the next input was never answered; logs:\n"
            << rig.logs;
        const auto ps = rig.procs_of("iss");
        EXPECT_EQ(ps.size(), 2u) << "a process started after the wake";
        EXPECT_EQ(ps.back().pid, woke->pid) << "the woken process was ended";
        EXPECT_TRUE(ps.back().read_marker("[T2"));
        EXPECT_TRUE(rig.wait_drained("iss"));
        EXPECT_TRUE(rig.marks("iss", "[T2").empty());
    }
}

// ---------------------------------------------------------------------------------------------
// 3. A stalled turn in the operator's own linked worktree leaves the operator's edit alone.

int sh(const std::string& cmd) {
    return std::system(cmd.c_str());
}

TEST(StallInOperatorWorktree, LeavesTheOperatorsUncommittedEditAsItWas) {
    Rig rig({.stall = 3});
    const fs::path repo = fs::path(rig.d.home.path()) / "repo";
    const fs::path wt = fs::path(rig.d.home.path()) / "opwt";
    fs::create_directories(repo);
    ASSERT_EQ(sh("cd '" + repo.string() +
                 "' && git init -q -b main && git config user.email t@t && "
                 "git config user.name t && echo base > notes.txt && git add notes.txt && "
                 "git commit -qm base && git worktree add -q -b mine '" +
                 wt.string() + "'"),
              0);
    std::ofstream(wt / "notes.txt") << "the operator's edit\n";
    rig.spawn("op", "[T1 answer]", "", wt);
    ASSERT_TRUE(
        eventually([&] { return !rig.procs(wt).empty() && !rig.procs(wt)[0].conv.empty(); }));
    ASSERT_TRUE(rig.wait_drained("op"));
    rig.input("op", "[T2 silent]");
    // The watchdog restarts it: a second process goes on with the cut turn.
    std::optional<Proc> next;
    ASSERT_TRUE(eventually([&] { return (next = taker(rig.procs(wt))).has_value(); }))
        << "the stalled turn was never restarted; logs:\n"
        << rig.logs;
    ASSERT_TRUE(rig.wait_drained("op"));
    std::ifstream in(wt / "notes.txt");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "the operator's edit\n");
}

// ---------------------------------------------------------------------------------------------
// 4. Many fresh sessions whose first turn asks a permission a rule answers at once: each ends
// its turn idle, its request and decision stored before the turn's result, never taken for
// stalled.

TEST(RuleAnsweredRequest, ManyFreshSessionsEndIdleWithTheDecisionBeforeTheResult) {
    constexpr int kSessions = 12;
    constexpr int kAtOnce = 4;
    // Past the start of four agents at once on a loaded machine (a sanitizer's build beside other
    // work): the limit is to catch an idle agent taken for stalled, not a slow start.
    constexpr int kStall = 6;
    kivo_test::Daemon d;
    d.extra_env = {{"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                   {"FAKE_AGENT_SCRIPT", "agent.script"},
                   {"FAKE_AGENT_RECORD", "agent.jsonl"},
                   {"KIVO_TEST_STALL_SECS", std::to_string(kStall)}};
    kivo_test::Running running(d);
    ASSERT_TRUE(running.up);
    const std::string script =
        "init s\nread\npermission-input p1 Bash {\"command\":\"ls -la\"}\nread\n"
        "assistant listed after the answer\nresult listed\nread-eof\n";
    for (int batch = 0; batch < kSessions / kAtOnce; ++batch) {
        std::vector<std::string> keys;
        for (int i = 0; i < kAtOnce; ++i) {
            keys.push_back("r" + std::to_string(batch * kAtOnce + i));
            ASSERT_FALSE(d.spawn_scripted(keys.back(), script, "app", "").empty());
        }
        for (const std::string& k : keys) {
            ASSERT_TRUE(eventually([&] {
                const json s = d.session(k);
                return !s.is_null() && s.value("state", "") == "idle";
            })) << k
                << ": " << d.session(k);
        }
        // Past the stall limit, then still idle, with the one process it started with.
        std::this_thread::sleep_for(std::chrono::seconds(kStall + 2));
        for (const std::string& k : keys) {
            SCOPED_TRACE(k);
            EXPECT_EQ(d.session(k).value("state", ""), "idle");
            const auto runs = kivo_test::read_fake_agent_runs(
                (fs::path(d.home.path()) / k / "agent.jsonl").string());
            EXPECT_EQ(runs.size(), 1u) << "taken for stalled and restarted";
            auto conn = kivo_core::store::Connection::open((d.data / "core.db").string(),
                                                           kivo_core::store::OpenMode::read_only);
            ASSERT_TRUE(conn);
            auto stmt = kivo_core::store::prepare_bound(
                *conn, "SELECT seq, event FROM stream_events WHERE session_key = ?1 ORDER BY seq",
                k);
            std::optional<int64_t> gate, resolved, result;
            std::string seen;
            while (stmt && stmt->step().value_or(false)) {
                const json e = json::parse(stmt->column_text(1).value_or("null"), nullptr, false);
                const int64_t seq = stmt->column_int64(0).value_or(0);
                seen += std::to_string(seq) + " " + e.dump().substr(0, 160) + "\n";
                if (e.value("kind", "") == "gate") gate = seq;
                if (e.value("kind", "") == "gate-resolved") resolved = seq;
                if (e.value("kind", "") == "result") result = seq;
            }
            ASSERT_TRUE(gate && resolved && result) << seen;
            EXPECT_LT(*gate, *result);
            EXPECT_LT(*resolved, *result);
        }
        for (const std::string& k : keys) {
            auto r = d.post("/ops", json{{"type", "stop_session"}, {"key", k}}.dump());
            ASSERT_TRUE(r && r->status == 202);
        }
        for (const std::string& k : keys) {
            ASSERT_TRUE(eventually([&] { return d.session(k).value("state", "") == "done"; }))
                << d.session(k);
        }
    }
    const auto out = running.stop();
    EXPECT_EQ(out.err.find("нет прогресса"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// 5. The turn table: what each end does to the turns that waited, once.

// A session whose agent holds its first turn on a request for a person, with "[T2 answer]"
// queued behind it.
void busy_with_a_waiting_turn(Rig& rig, const std::string& key) {
    rig.spawn(key, "[T1 ask]");
    rig.wait_played(key, "T1");
    ASSERT_TRUE(eventually([&] { return rig.state(key) == "waiting_gate"; })) << rig.session(key);
    rig.input(key, "[T2 answer]");
    ASSERT_TRUE(eventually([&] { return !rig.session(key)["queued_inputs"].empty(); }));
}

TEST(TurnTable, StopWithATurnQueuedAndOneAfterIsAStopEachTurnMarkedOnce) {
    Rig rig;
    busy_with_a_waiting_turn(rig, "s");
    rig.simple("stop_session", "s");
    rig.input("s", "[T3 answer]");
    ASSERT_TRUE(eventually([&] {
        const auto st = rig.state("s");
        return st == "done" || st == "failed";
    }));
    EXPECT_EQ(rig.state("s"), "done") << rig.session("s");
    ASSERT_TRUE(eventually([&] { return rig.marks("s", "[T3").size() >= 1; }));
    EXPECT_EQ(rig.marks("s", "[T2"), std::vector<std::string>{std::string(kStopped)});
    EXPECT_EQ(rig.marks("s", "[T3"), std::vector<std::string>{std::string(kStopped)});
    const auto ps = rig.procs_of("s");
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_FALSE(ps[0].read_marker("[T2"));
    // The agent ended on its own at the end of its input, not by a kill.
    std::ifstream in(fs::path(rig.d.home.path()) / "agents.jsonl");
    std::string line;
    bool own_exit = false;
    while (std::getline(in, line)) {
        const json r = json::parse(line, nullptr, false);
        if (r.value("kind", "") == "own-exit" && r.value("pid", 0) == ps[0].pid) own_exit = true;
    }
    EXPECT_TRUE(own_exit) << "the stopped agent was killed; logs:\n" << rig.logs;
}

TEST(TurnTable, KillAndDeleteMarkTheWaitingTurnOnceWithTheirReason) {
    for (const auto& [op, reason] : std::vector<std::pair<std::string, std::string_view>>{
             {"kill_session", kKilled}, {"delete_session", kDeleted}}) {
        SCOPED_TRACE(op);
        Rig rig;
        busy_with_a_waiting_turn(rig, "s");
        rig.simple(op, "s");
        ASSERT_TRUE(eventually([&] { return !rig.marks("s", "[T2").empty(); })) << rig.session("s");
        // Whatever else it does, it never hands the turn over, and marks it once.
        ASSERT_TRUE(eventually([&] {
            const json s = rig.session("s");
            return s.is_null() || s.value("state", "") == "done" ||
                   s.value("state", "") == "failed";
        }));
        EXPECT_EQ(rig.marks("s", "[T2"), std::vector<std::string>{std::string(reason)});
        EXPECT_FALSE(rig.procs_of("s").at(0).read_marker("[T2"));
    }
}

TEST(TurnTable, AKilledSessionWaitingForASlotLeavesNothingToTheNextTaskOfItsKey) {
    Rig rig;
    for (int i = 0; i < 5; ++i)
        rig.spawn("f" + std::to_string(i), "[T" + std::to_string(10 + i) + " answer]");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.wait_drained("f" + std::to_string(i)));
    rig.spawn("w", "[T1 answer] the first task");
    ASSERT_TRUE(eventually([&] { return rig.state("w") == "queued"; })) << rig.session("w");
    rig.input("w", "[T2 answer] for the first task");
    rig.simple("kill_session", "w");
    rig.simple("stop_session", "f0");
    rig.spawn("w", "[T3 answer] another task");
    ASSERT_TRUE(eventually([&] {
        const auto ps = rig.procs_of("w");
        return !ps.empty() && !ps.back().results.empty();
    })) << rig.session("w");
    ASSERT_TRUE(rig.wait_drained("w"));
    const auto ps = rig.procs_of("w");
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].turns.front(), "[T3 answer] another task");
    EXPECT_FALSE(ps[0].read_marker("[T2"));
    EXPECT_FALSE(ps[0].read_marker("[T1"));
    EXPECT_EQ(rig.marks("w", "[T2"), std::vector<std::string>{std::string(kKilled)});
}

// The end of a process the operator kills or deletes is in its session's transcript once, and a
// spawn of the key right after (which may replace the record before the process's own exit is
// read) does not give it as the cause: a deletion's end names the deletion, a kill's end names
// the kill or is the process's own exit by its signal.
TEST(TurnTable, AProcessKilledOrDeletedEndsInTheTranscriptOnceWithItsCause) {
    struct Case {
        std::string op;
        bool respawn;
        std::string_view cause;  // the note holds it; empty: any note but the new task's
    };
    for (const Case& c : {Case{"kill_session", true, ""}, Case{"delete_session", false, kDeleted},
                          Case{"delete_session", true, kDeleted}}) {
        SCOPED_TRACE(c.op + (c.respawn ? " then spawn" : ""));
        Rig rig;
        rig.spawn("x", "[T1 answer]");
        const Proc first = rig.first_conv("x");
        ASSERT_TRUE(rig.wait_drained("x"));
        rig.simple(c.op, "x");
        if (c.respawn) rig.spawn("x", "[T2 answer]");
        ASSERT_TRUE(eventually([&] { return ::kill(first.pid, 0) != 0; }));
        if (c.respawn) {
            ASSERT_TRUE(rig.wait_drained("x"));
        } else {
            ASSERT_TRUE(eventually([&] { return rig.session("x").is_null(); }));
        }
        std::vector<std::string> exits;
        const bool stored = eventually([&] {
            exits.clear();
            for (const auto& [seq, e] : rig.rows("x")) {
                if (e.value("kind", "") == "exit") exits.push_back(e.value("note", ""));
            }
            return !exits.empty();
        });
        ASSERT_TRUE(stored) << "no exit row\n" << rig.story("x");
        ASSERT_EQ(exits.size(), 1u) << rig.story("x");
        EXPECT_NE(exits[0].find(c.cause), std::string::npos) << exits[0];
        EXPECT_EQ(exits[0].find(kNewTask), std::string::npos) << exits[0];
    }
}

// An input sent right after the operator's deletion of its session finds no session, whatever
// the snapshot its route read still showed: 404, and nothing is stored or told for it.
TEST(TurnTable, AnInputRightAfterADeletionFindsNoSession) {
    Rig rig;
    constexpr int kRounds = 6;
    for (int i = 0; i < kRounds; ++i) {
        rig.spawn("d", "[T" + std::to_string(10 + i) + " answer]");
        ASSERT_TRUE(rig.wait_drained("d"));
        rig.simple("delete_session", "d");
        auto [status, body] = rig.op(
            {{"type", "input"}, {"key", "d"}, {"text", "[T" + std::to_string(20 + i) + " answer]"}});
        EXPECT_EQ(status, 404) << "round " << i << ": " << body;
        EXPECT_EQ(body.value("code", ""), "no_such_session") << body;
    }
    for (int i = 0; i < kRounds; ++i) {
        const std::string marker = "[T" + std::to_string(20 + i);
        EXPECT_EQ(rig.user_rows("d", marker), 0) << marker;
        EXPECT_TRUE(rig.marks("d", marker).empty()) << marker;
        for (const Proc& p : rig.procs_of("d")) EXPECT_FALSE(p.read_marker(marker)) << marker;
    }
}

TEST(TurnTable, ATurnSentToAnEndedSessionIsAnsweredByTheNextSpawnOnceWithNoMark) {
    Rig rig;
    rig.spawn("e", "[T1 exit]");
    ASSERT_TRUE(eventually([&] { return rig.state("e") == "done"; })) << rig.session("e");
    rig.input("e", "[T2 answer]");
    ASSERT_TRUE(eventually([&] { return !rig.session("e")["queued_inputs"].empty(); }));
    EXPECT_EQ(rig.user_rows("e", "[T2"), 0) << "stored before an agent got it";
    EXPECT_TRUE(rig.marks("e", "[T2").empty());
    rig.spawn("e", "[T3 answer]");
    ASSERT_TRUE(eventually([&] {
        const auto ps = rig.procs_of("e");
        return ps.size() == 2 && std::ranges::find(ps[1].results, "done T2") != ps[1].results.end();
    })) << rig.session("e");
    ASSERT_TRUE(rig.wait_drained("e"));
    const auto ps = rig.procs_of("e");
    EXPECT_EQ(ps[1].turns.front(), "[T3 answer]");
    EXPECT_EQ(std::ranges::count(ps[1].results, "done T2"), 1);
    EXPECT_EQ(rig.user_rows("e", "[T2"), 1);
    EXPECT_TRUE(rig.marks("e", "[T2").empty());
}

TEST(TurnTable, DequeueAnswersWhetherItTookTheTurnBack) {
    Rig rig;
    busy_with_a_waiting_turn(rig, "q");
    rig.input("q", "[T3 answer]");
    uint64_t id2 = 0, id3 = 0;
    ASSERT_TRUE(eventually([&] {
        const json s = rig.session("q");
        if (s.is_null() || s["queued_inputs"].size() < 2) return false;
        for (const json& t : s["queued_inputs"]) {
            const std::string text = t.value("text", "");
            if (text.starts_with("[T2")) id2 = t["id"].get<uint64_t>();
            if (text.starts_with("[T3")) id3 = t["id"].get<uint64_t>();
        }
        return id2 != 0 && id3 != 0;
    }));
    {
        auto [status, body] = rig.op({{"type", "dequeue_input"}, {"key", "q"}, {"id", id3}});
        EXPECT_EQ(status, 202) << body;
        EXPECT_EQ(body.value("accepted", false), true);
    }
    // The request answered, the first turn ends and the second is handed over.
    const json pending = rig.d.snapshot()["pending"];
    std::string request;
    for (const json& p : pending) {
        if (p.value("session_key", "") == "q") request = p.value("request_id", "");
    }
    ASSERT_FALSE(request.empty()) << pending;
    {
        auto [status, body] = rig.op({{"type", "resolve_gate"},
                                      {"tool_use_id", request},
                                      {"decision", {{"kind", "allow"}}}});
        ASSERT_EQ(status, 202) << body;
    }
    ASSERT_TRUE(eventually([&] { return rig.procs_of("q").at(0).read_marker("[T2"); }));
    {
        auto [status, body] = rig.op({{"type", "dequeue_input"}, {"key", "q"}, {"id", id2}});
        EXPECT_EQ(status, 409) << body;
        EXPECT_EQ(body.value("code", ""), "not_queued");
        ASSERT_TRUE(body.contains("row")) << body;
        const int64_t row = body["row"].get<int64_t>();
        EXPECT_NE(body.value("note", "").find("row " + std::to_string(row)), std::string::npos)
            << body;
        bool names_t2 = false;
        for (const auto& [seq, e] : rig.rows("q")) {
            if (seq == row) {
                auto t = user_text(json{{"type", "user"}, {"message", e["message"]}});
                names_t2 = t && t->find("[T2") != std::string::npos;
            }
        }
        EXPECT_TRUE(names_t2) << "row " << row << " is not the turn's";
    }
    {
        auto [status, body] = rig.op({{"type", "dequeue_input"}, {"key", "q"}, {"id", 987654}});
        EXPECT_EQ(status, 409) << body;
        EXPECT_EQ(body.value("code", ""), "not_queued");
        EXPECT_FALSE(body.contains("row")) << body;
    }
    ASSERT_TRUE(rig.wait_drained("q"));
    EXPECT_EQ(rig.marks("q", "[T3"), std::vector<std::string>{"убран оператором из очереди"});
    EXPECT_FALSE(rig.procs_of("q").at(0).read_marker("[T3"));
    EXPECT_TRUE(rig.marks("q", "[T2").empty());
}

// ---------------------------------------------------------------------------------------------
// 6. Trying to break "one life per turn" and "the conversation goes on".

TEST(ConversationGoesOn, TwoRestartsInARowWithARefusedResumeBetween) {
    Rig rig;
    rig.spawn("k", "[T1 answer]");
    const Proc first = rig.first_conv("k");
    later_silent_turn(rig);
    rig.kill9();
    rig.forget(first.conv);
    rig.start();
    std::optional<Proc> fresh;
    ASSERT_TRUE(eventually(
        [&] { return (fresh = taker(rig.procs_of("k"))).has_value() && !fresh->results.empty(); }));
    ASSERT_TRUE(rig.wait_drained("k"));
    rig.kill9();
    rig.start();
    // The second restart resumes the fresh conversation and gives it nothing again.
    std::optional<Proc> third;
    ASSERT_TRUE(eventually([&] {
        const auto ps = rig.procs_of("k");
        if (ps.empty() || ps.back().pid == fresh->pid || ps.back().conv.empty()) return false;
        third = ps.back();
        return true;
    })) << rig.logs;
    EXPECT_EQ(third->resume_arg().value_or("<none>"), fresh->conv);
    ASSERT_TRUE(rig.wait_drained("k"));
    rig.input("k", "[T5 answer]");
    ASSERT_TRUE(eventually([&] { return !rig.procs_of("k").back().results.empty(); }));
    const auto ps = rig.procs_of("k");
    EXPECT_EQ(ps.back().pid, third->pid);
    EXPECT_EQ(ps.back().turns.front(), "[T5 answer]");
    const auto given = std::ranges::count_if(ps.begin() + 1, ps.end(),
                                             [](const Proc& p) { return p.read_marker("[T2"); });
    EXPECT_EQ(given, 1) << "the cut turn given again that many times";
    EXPECT_TRUE(rig.marks("k", "[T2").empty());
}

// An agent started without a conversation that hangs before it says anything (a slow login, a
// cold cache) is taken by the watchdog for stalled before it started. It did nothing of its first
// turn: the next process is given that turn again, as it was, whatever the session's issue. The
// wrapper hangs the first start without --resume once the file "hang-next" exists.
TEST(ConversationGoesOn, AnAgentThatHangsBeforeItsStartIsGivenItsFirstTurnAgainOnce) {
    const struct {
        std::string name;
        std::string issue;
        bool after_lost_resume;  // the hanging start is the fresh one after a refused resume
    } cases[] = {
        {"an operator session's first start", "", false},
        {"an issue session's first start", "A-1", false},
        // The task was answered in the lost conversation: the start after it gives the task as
        // context and the cut turn to go on with, never the bare task to do again.
        {"the fresh start after a refused resume, cut in a later turn", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({.stall = 3});
        const fs::path home(rig.d.home.path());
        rig.stop();
        rig.set_env("KIVO_CLAUDE_BIN", hang_wrapper(home).string());
        if (!c.after_lost_resume) std::ofstream(home / "hang-next") << "";
        rig.start();
        const std::string key = c.issue.empty() ? "k" : c.issue;
        rig.spawn(key, "[T1 answer]", c.issue);
        size_t before = 0;
        if (c.after_lost_resume) {
            const Proc first = rig.first_conv(key);
            later_silent_turn(rig, key);
            rig.kill9();
            rig.forget(first.conv);
            std::ofstream(home / "hang-next") << "";
            rig.start();
            before = 1;
        }
        ASSERT_TRUE(eventually([&] {
            const auto ps = rig.procs_of(key);
            return ps.size() > before && !ps.back().conv.empty() && !ps.back().results.empty();
        })) << rig.story(key);
        ASSERT_TRUE(rig.wait_drained(key)) << rig.story(key);
        ASSERT_TRUE(fs::exists(home / "hung")) << "no start hung";
        const auto ps = rig.procs_of(key);
        // Past the refused resume, one process took the turn; it read it whole, once.
        std::vector<Proc> later;
        for (size_t i = before; i < ps.size(); ++i) {
            if (!ps[i].conv.empty()) later.push_back(ps[i]);
        }
        ASSERT_EQ(later.size(), 1u) << rig.story(key);
        ASSERT_EQ(later.front().turns.size(), 1u) << rig.story(key);
        const std::string& read = later.front().turns.front();
        EXPECT_NE(read.find("[T1 answer]"), std::string::npos) << read;
        EXPECT_EQ(later.front().results.front(), "done T1");
        if (c.after_lost_resume) {
            EXPECT_NE(read.find(kLostContext), std::string::npos) << read;
            EXPECT_NE(read.find("[T2 silent]"), std::string::npos) << read;
            EXPECT_TRUE(rig.marks(key, "[T2").empty()) << rig.story(key);
        }
        EXPECT_TRUE(rig.marks(key, "[T1").empty()) << rig.story(key);
    }
}

TEST(ConversationGoesOn, AnIdleResumedSessionChangedInModelKeepsItsConversation) {
    Rig rig;
    rig.spawn("k", "[T1 answer]");
    const Proc first = rig.first_conv("k");
    ASSERT_TRUE(rig.wait_drained("k"));
    rig.kill9();
    rig.start();
    ASSERT_TRUE(eventually(
        [&] { return rig.procs_of("k").size() == 2 && !rig.procs_of("k")[1].conv.empty(); }));
    ASSERT_TRUE(rig.wait_drained("k"));
    rig.simple("set_model", "k", {{"model", "haiku"}});
    ASSERT_TRUE(eventually(
        [&] { return rig.procs_of("k").size() == 3 && !rig.procs_of("k")[2].conv.empty(); }));
    ASSERT_TRUE(rig.wait_drained("k"));
    rig.input("k", "[T2 answer]");
    ASSERT_TRUE(eventually([&] { return !rig.procs_of("k")[2].results.empty(); }))
        << rig.session("k");
    const auto ps = rig.procs_of("k");
    ASSERT_EQ(ps.size(), 3u);
    for (size_t i = 1; i < ps.size(); ++i)
        EXPECT_EQ(ps[i].resume_arg().value_or("<none>"), first.conv) << i;
    EXPECT_TRUE(ps[2].has_arg("--model", "haiku"));
    EXPECT_EQ(ps[2].turns.front(), "[T2 answer]");
    EXPECT_TRUE(ps[1].turns.empty()) << "the idle resume was given " << ps[1].turns.front();
}

TEST(ConversationGoesOn, KillNineWithATurnInFlightAndOneQueued) {
    Rig rig;
    rig.spawn("k", "[T1 answer]");
    const Proc first = rig.first_conv("k");
    later_silent_turn(rig);
    rig.input("k", "[T3 answer]");
    ASSERT_TRUE(eventually([&] { return !rig.session("k")["queued_inputs"].empty(); }));
    rig.kill9();
    rig.start();
    std::optional<Proc> next;
    ASSERT_TRUE(eventually(
        [&] { return (next = taker(rig.procs_of("k"))).has_value() && !next->results.empty(); }));
    ASSERT_TRUE(rig.wait_drained("k"));
    EXPECT_EQ(next->conv, first.conv);
    EXPECT_NE(next->turns.front().find("[T2 silent]"), std::string::npos) << next->turns.front();
    const auto ps = rig.procs_of("k");
    EXPECT_FALSE(std::ranges::any_of(ps, [](const Proc& p) { return p.read_marker("[T3"); }));
    EXPECT_EQ(rig.marks("k", "[T3"), std::vector<std::string>{"демон перезапущен"});
    EXPECT_TRUE(rig.marks("k", "[T2").empty());
}

TEST(ConversationGoesOn, AnIdleSessionWhoseResumeIsRefusedStartsNothingAndSaysSo) {
    Rig rig;
    rig.spawn("k", "[T1 answer]");
    const Proc first = rig.first_conv("k");
    ASSERT_TRUE(rig.wait_drained("k"));
    rig.kill9();
    rig.forget(first.conv);
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.state("k") == "failed"; })) << rig.story("k");
    const json s = rig.session("k");
    EXPECT_FALSE(s.value("watchdog", "").empty() && s.value("note", "").empty()) << s;
    // Its finished task is never run again.
    const auto ps = rig.procs_of("k");
    EXPECT_EQ(std::ranges::count_if(ps, [](const Proc& p) { return !p.conv.empty(); }), 1)
        << rig.story("k");
}

// The daemon killed right after an input was taken, at whatever point its hand-over had
// reached, several times over: each turn is answered or marked, never both, never neither.
TEST(ConversationGoesOn, KillNineRightAfterAnInputLeavesEachTurnOneLife) {
    Rig rig;
    rig.spawn("k", "[T1 answer]");
    (void)rig.first_conv("k");
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(rig.wait_drained("k")) << rig.story("k");
        const std::string marker = "[T" + std::to_string(20 + round);
        rig.input("k", marker + " answer]");
        rig.kill9();
        rig.start();
        // At rest again: answered by the resumed conversation, or told as not delivered.
        ASSERT_TRUE(eventually([&] {
            const json s = rig.session("k");
            if (s.is_null() || s.value("state", "") != "idle" || !s["queued_inputs"].empty())
                return false;
            const auto ps = rig.procs_of("k");
            const bool answered = std::ranges::any_of(ps, [&](const Proc& p) {
                return std::ranges::find(p.results, "done T" + std::to_string(20 + round)) !=
                       p.results.end();
            });
            return answered || !rig.marks("k", marker).empty();
        })) << marker
            << "\n"
            << rig.story("k");
    }
    const auto ps = rig.procs_of("k");
    for (int round = 0; round < kRounds; ++round) {
        const std::string marker = "[T" + std::to_string(20 + round);
        const std::string done = "done T" + std::to_string(20 + round);
        SCOPED_TRACE(marker);
        const auto answers = std::ranges::count_if(ps, [&](const Proc& p) {
            return std::ranges::find(p.results, done) != p.results.end();
        });
        const auto marks = rig.marks("k", marker);
        EXPECT_LE(marks.size(), 1u);
        EXPECT_NE(answers > 0, !marks.empty()) << rig.story("k");
    }
}

// A turn waiting on an ended session for the key's next spawn is lost when the daemon stops or
// is killed: it is marked once then, and the next task of the key never gets it.
TEST(TurnTable, ATurnWaitingOnAnEndedSessionIsMarkedOnceWhenTheDaemonEnds) {
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "kill -9" : "stop");
        Rig rig;
        rig.spawn("e", "[T1 exit]");
        ASSERT_TRUE(eventually([&] { return rig.state("e") == "done"; })) << rig.story("e");
        rig.input("e", "[T2 answer]");
        ASSERT_TRUE(eventually([&] { return !rig.session("e")["queued_inputs"].empty(); }));
        if (kill) {
            rig.kill9();
        } else {
            rig.stop();
        }
        rig.start();
        ASSERT_TRUE(eventually([&] { return !rig.marks("e", "[T2").empty(); })) << rig.story("e");
        rig.spawn("e", "[T3 answer]");
        ASSERT_TRUE(eventually([&] {
            const auto ps = rig.procs_of("e");
            return ps.size() == 2 && !ps[1].results.empty();
        })) << rig.story("e");
        ASSERT_TRUE(rig.wait_drained("e"));
        EXPECT_FALSE(rig.procs_of("e")[1].read_marker("[T2")) << rig.story("e");
        EXPECT_EQ(rig.marks("e", "[T2"),
                  std::vector<std::string>{kill ? "демон перезапущен" : "демон остановлен"});
    }
}

// A kill of a session whose boot resume has not started yet: the resume that never comes is
// not taken for a lost conversation, and no fresh start runs the task again.
TEST(ConversationGoesOn, AKillDuringAHangingBootResumeStartsNoFreshTask) {
    Rig rig({.resume_init = 3});
    rig.spawn("k", "[T1 answer]");
    (void)rig.first_conv("k");
    later_silent_turn(rig);
    rig.kill9();
    rig.set_env("KIVO_CLAUDE_BIN", resume_wrapper(rig.d.home.path(), "exec sleep 600").string());
    rig.start();
    const fs::path tries = fs::path(rig.d.home.path()) / "resume-tries";
    ASSERT_TRUE(eventually([&] { return fs::exists(tries); })) << rig.story("k");
    rig.simple("kill_session", "k");
    ASSERT_TRUE(eventually([&] {
        const std::string st = rig.state("k");
        return st == "done" || st == "failed";
    })) << rig.story("k");
    // Past the start limit, when a lost resume would start the task afresh.
    std::this_thread::sleep_for(5s);
    const auto ps = rig.procs_of("k");
    EXPECT_EQ(ps.size(), 1u) << "a process started after the kill\n" << rig.story("k");
    EXPECT_TRUE(rig.state("k") == "done" || rig.state("k") == "failed") << rig.story("k");
    EXPECT_LE(rig.marks("k", "[T2").size(), 1u);
}

// dequeue_input while the watchdog restarts the session that holds the turn: it either takes
// the turn back (and no process gets it) or says it was handed over (and it is answered once).
TEST(TurnTable, DequeueDuringAWatchdogRestartTakesTheTurnBackOrItIsAnsweredOnce) {
    Rig rig({.stall = 3});
    rig.spawn("k", "[T1 answer]");
    (void)rig.first_conv("k");
    later_silent_turn(rig);
    rig.input("k", "[T3 answer]");
    uint64_t id = 0;
    ASSERT_TRUE(eventually([&] {
        const json s = rig.session("k");
        if (s.is_null() || s["queued_inputs"].empty()) return false;
        id = s["queued_inputs"][0]["id"].get<uint64_t>();
        return true;
    }));
    // The watchdog's restart has begun: a second process is there.
    ASSERT_TRUE(eventually([&] { return rig.procs_of("k").size() >= 2; })) << rig.story("k");
    auto [status, body] = rig.op({{"type", "dequeue_input"}, {"key", "k"}, {"id", id}});
    ASSERT_TRUE(status == 202 || status == 409) << status << " " << body;
    ASSERT_TRUE(rig.wait_drained("k")) << rig.story("k");
    const auto ps = rig.procs_of("k");
    const auto readers =
        std::ranges::count_if(ps, [](const Proc& p) { return p.read_marker("[T3"); });
    const auto marks = rig.marks("k", "[T3");
    if (status == 202) {
        EXPECT_EQ(readers, 0) << rig.story("k");
        EXPECT_EQ(marks, std::vector<std::string>{"убран оператором из очереди"});
    } else {
        EXPECT_EQ(body.value("code", ""), "not_queued");
        EXPECT_EQ(readers, 1) << rig.story("k");
        EXPECT_TRUE(marks.empty());
    }
}

// The answer to a sleeper and a turn sent right after it: both go to the woken conversation,
// each once, in order.
TEST(AnsweredSleeper, ATurnSentRightAfterTheAnswerGoesToTheWokenConversation) {
    Rig rig;
    rig.spawn("iss", "[T1 block]", "iss");
    const Proc first = rig.first_conv("iss");
    rig.wait_state("iss", "hibernated");
    rig.input("iss", "доступ выдан");
    rig.input("iss", "[T2 answer]");
    ASSERT_TRUE(eventually([&] {
        const auto ps = rig.procs_of("iss");
        return std::ranges::any_of(ps, [](const Proc& p) {
            return std::ranges::find(p.results, "done T2") != p.results.end();
        });
    })) << rig.story("iss");
    ASSERT_TRUE(rig.wait_drained("iss"));
    const auto ps = rig.procs_of("iss");
    ASSERT_EQ(ps.size(), 2u) << rig.story("iss");
    EXPECT_EQ(ps[1].conv, first.conv);
    EXPECT_EQ(
        std::ranges::count_if(
            ps[1].turns, [](const std::string& t) { return t.find("[T2") != std::string::npos; }),
        1)
        << rig.story("iss");
    EXPECT_TRUE(rig.marks("iss", "[T2").empty());
    EXPECT_TRUE(rig.marks("iss", "доступ выдан").empty());
}

// A boot resume whose start fails in the transport (the agent program gone) keeps the work
// open and says how to go on: the turn it cut is marked once as not delivered, and once the
// cause is mended the next start resumes the conversation, which answers the next turn.
TEST(ConversationGoesOn, ABootResumeWhoseStartFailsIsResumedOnceTheCauseIsMended) {
    Rig rig;
    rig.spawn("k", "[T1 answer]");
    const Proc first = rig.first_conv("k");
    later_silent_turn(rig);
    rig.kill9();
    rig.set_env("KIVO_CLAUDE_BIN", (fs::path(rig.d.home.path()) / "no-such-agent").string());
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.state("k") == "failed"; })) << rig.story("k");
    EXPECT_NE(rig.session("k").value("watchdog", "").find("перезапустите демон"), std::string::npos)
        << rig.session("k");
    rig.stop();
    rig.set_env("KIVO_CLAUDE_BIN", converse_path());
    rig.start();
    ASSERT_TRUE(eventually([&] {
        const auto ps = rig.procs_of("k");
        return ps.size() >= 2 && !ps.back().conv.empty();
    })) << "not resumed once mended\n"
        << rig.story("k");
    EXPECT_EQ(rig.procs_of("k").back().resume_arg().value_or("<none>"), first.conv);
    ASSERT_TRUE(rig.wait_drained("k"));
    rig.input("k", "[T5 answer]");
    ASSERT_TRUE(eventually([&] { return !rig.procs_of("k").back().results.empty(); }))
        << rig.story("k");
    const auto ps = rig.procs_of("k");
    EXPECT_EQ(ps.back().turns.front(), "[T5 answer]") << rig.story("k");
    EXPECT_EQ(std::ranges::count_if(ps, [](const Proc& p) { return p.read_marker("[T2"); }), 1)
        << rig.story("k");
    EXPECT_EQ(rig.marks("k", "[T2"), std::vector<std::string>{"процесс агента не стартовал"});
}

// A stop right after an input to an idle session: whichever comes first, the turn is answered
// (the stop finishes the turn it has) or marked as stopped, never both, never neither.
TEST(TurnTable, AStopRightAfterAnInputAnswersTheTurnOrMarksItOnce) {
    Rig rig;
    constexpr int kRounds = 4;
    for (int i = 0; i < kRounds; ++i) rig.spawn("s" + std::to_string(i), "[T1 answer]");
    for (int i = 0; i < kRounds; ++i) {
        const std::string key = "s" + std::to_string(i);
        ASSERT_TRUE(rig.wait_drained(key));
        rig.input(key, "[T2 answer]");
        rig.simple("stop_session", key);
    }
    for (int i = 0; i < kRounds; ++i) {
        const std::string key = "s" + std::to_string(i);
        SCOPED_TRACE(key);
        ASSERT_TRUE(eventually([&] {
            const std::string st = rig.state(key);
            return st == "done" || st == "failed";
        })) << rig.story(key);
        EXPECT_EQ(rig.state(key), "done") << rig.story(key);
        const auto ps = rig.procs_of(key);
        ASSERT_EQ(ps.size(), 1u);
        const bool answered = std::ranges::find(ps[0].results, "done T2") != ps[0].results.end();
        const auto marks = rig.marks(key, "[T2");
        if (answered) {
            EXPECT_TRUE(marks.empty()) << rig.story(key);
        } else {
            EXPECT_EQ(marks, std::vector<std::string>{std::string(kStopped)}) << rig.story(key);
            EXPECT_FALSE(ps[0].read_marker("[T2")) << rig.story(key);
        }
    }
}

// A stop during a turn whose setting change waits for the turn's end: the stop is the end, and
// no process is started with the new setting after it.
TEST(TurnTable, AStopDuringATurnWithADeferredSettingStartsNothingAfter) {
    for (const std::string turn : {"[T2 silent]", "[T2 slow]"}) {
        SCOPED_TRACE(turn);
        Rig rig;
        rig.spawn("k", "[T1 answer]");
        (void)rig.first_conv("k");
        ASSERT_TRUE(rig.wait_drained("k"));
        rig.input("k", turn);
        rig.wait_played("k", "T2");
        rig.simple("set_model", "k", {{"model", "opus"}});
        rig.simple("stop_session", "k");
        ASSERT_TRUE(eventually([&] {
            const std::string st = rig.state("k");
            return st == "done" || st == "failed";
        })) << rig.story("k");
        // The respawn a turn's end asks for is sent at once: a second process would show up by
        // the time the stop's end has been told and the session read again.
        ASSERT_TRUE(eventually([&] {
            return !rig.procs_of("k").empty() && rig.procs_of("k").front().results.size() >= 1;
        }));
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(rig.procs_of("k").size(), 1u) << "a process started after the stop\n"
                                                << rig.story("k");
        EXPECT_TRUE(rig.state("k") == "done" || rig.state("k") == "failed") << rig.story("k");
    }
}

// A stopped session whose agent never finishes its turn (it goes on past the end of its input)
// stalls: the watchdog may end that process, but the stop stays a stop, and no process is
// started to go on with the conversation.
TEST(TurnTable, AStoppedSessionWhoseTurnStallsIsNotStartedAgain) {
    Rig rig({.stall = 3});
    rig.spawn("k", "[T1 ignoreeof]");
    const Proc first = rig.first_conv("k");
    ASSERT_TRUE(rig.wait_drained("k"));
    rig.input("k", "[T2 silent]");
    rig.wait_played("k", "T2");
    rig.simple("stop_session", "k");
    ASSERT_TRUE(eventually([&] {
        const std::string st = rig.state("k");
        return !kivo_test::alive(first.pid) &&
               (st == "done" || st == "failed" || rig.procs_of("k").size() >= 2);
    })) << rig.story("k");
    EXPECT_EQ(rig.procs_of("k").size(), 1u) << "a process started after the stop\n"
                                            << rig.story("k");
    const std::string st = rig.state("k");
    EXPECT_TRUE(st == "done" || st == "failed") << rig.story("k");
}

// The process the watchdog ends is told in the transcript like any other end: an exit row
// stands between its lines and the next process's start.
TEST(ConversationGoesOn, AWatchdogRestartLeavesTheOldProcessesEndInTheTranscript) {
    Rig rig({.stall = 3});
    rig.spawn("k", "[T1 answer]");
    (void)rig.first_conv("k");
    later_silent_turn(rig);
    std::optional<Proc> next;
    ASSERT_TRUE(eventually([&] { return (next = taker(rig.procs_of("k"))).has_value(); }))
        << rig.story("k");
    ASSERT_TRUE(rig.wait_drained("k")) << rig.story("k");
    int inits = 0;
    bool exit_between = false;
    for (const auto& [seq, e] : rig.rows("k")) {
        const std::string kind = e.value("kind", "");
        if (kind == "init") ++inits;
        if (kind == "exit" && inits == 1) exit_between = true;
    }
    EXPECT_EQ(inits, 2) << rig.story("k");
    EXPECT_TRUE(exit_between) << rig.story("k");
}


// ---------------------------------------------------------------------------------------------
// 7. The turn in flight in a process the daemon ends: the session's task is such a turn while an
// agent works on it, in whichever process goes on with it.

// An agent program that, started with --resume, notes the start in `resumes` and then either
// names the conversation it was asked for and never answers, until it is ended, or (`takes`
// false) ends at once, the resume not taken; otherwise the conversational agent.
fs::path resuming_agent(const fs::path& home, bool takes) {
    const fs::path p = home / "resuming-agent.sh";
    std::ofstream(p) << "#!/bin/sh\nprev=\nfor a in \"$@\"; do\n  if [ \"$prev\" = --resume ]; then\n"
                     << "    echo \"$a\" >> '" << (home / "resumes").string() << "'\n"
                     << (takes ? "    printf '{\"type\":\"system\",\"subtype\":\"init\","
                                 "\"session_id\":\"%s\"}\\n' \"$a\"\n    exec sleep 600\n"
                               : "    exit 0\n")
                     << "  fi\n  prev=$a\ndone\nexec " << converse_path() << " \"$@\"\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

struct GoesOnCase {
    std::string name{};
    Limits limits{};
    std::string issue{};
    std::string task{};
    // Brings the key, its task cut, to a next process that goes on with its conversation.
    std::function<void(Rig&)> drive{};
    // The next process takes the conversation (else it ends before it names it).
    bool taken = true;
    // That process is there (started, or waiting for its start slot), or ended.
    std::function<bool(Rig&)> ready = [](Rig& rig) {
        return fs::exists(fs::path(rig.d.home.path()) / "resumes") && rig.state("k") == "running";
    };
};

// A next process that goes on with the conversation the task was cut in is in the task: killed
// before it answers, the task is marked once as cut, as it would have been in the process
// before it.
TEST(CutTask, ATaskANextProcessGoesOnWithIsMarkedOnceWhenTheSessionIsKilled) {
    const std::vector<GoesOnCase> cases = {
        {.name = "boot resume after a kill -9",
         .task = "[T1 silent]",
         .drive =
             [](Rig& rig) {
                 rig.wait_played("k", "T1");
                 rig.kill9();
                 rig.start();
             }},
        {.name = "boot resume after the daemon's stop",
         .task = "[T1 silent]",
         .drive =
             [](Rig& rig) {
                 rig.wait_played("k", "T1");
                 rig.stop();
                 rig.start();
             }},
        {.name = "wake by the answer to its question",
         .issue = "k",
         .task = "[T1 block]",
         .drive =
             [](Rig& rig) {
                 rig.wait_state("k", "hibernated");
                 rig.input("k", "доступ выдан");
             }},
        {.name = "wake by the answer to its question, waiting for a start slot",
         .issue = "k",
         .task = "[T1 block]",
         .drive =
             [](Rig& rig) {
                 rig.wait_state("k", "hibernated");
                 // Every start slot taken by a session waiting for input.
                 for (int i = 0; i < 5; ++i) {
                     rig.spawn("f" + std::to_string(i), "[T" + std::to_string(10 + i) + " answer]");
                 }
                 for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.wait_drained("f" + std::to_string(i)));
                 rig.input("k", "доступ выдан");
             },
         .ready = [](Rig& rig) { return rig.state("k") == "queued"; }},
        {.name = "wake by the answer to its question, not taken: asleep again",
         .issue = "k",
         .task = "[T1 block]",
         .drive =
             [](Rig& rig) {
                 rig.wait_state("k", "hibernated");
                 rig.input("k", "доступ выдан");
             },
         .taken = false,
         .ready =
             [](Rig& rig) {
                 return fs::exists(fs::path(rig.d.home.path()) / "resumes") &&
                        rig.state("k") == "hibernated";
             }},
        {.name = "setting change at its request",
         .task = "[T1 ask]",
         .drive =
             [](Rig& rig) {
                 rig.wait_state("k", "waiting_gate");
                 rig.simple("set_model", "k", {{"model", "opus"}});
             }},
        {.name = "stall watchdog",
         .limits = {.stall = 3},
         .task = "[T1 silent]",
         .drive = [](Rig& rig) { rig.wait_played("k", "T1"); }},
    };
    for (const GoesOnCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.limits);
        rig.stop();
        rig.set_env("KIVO_CLAUDE_BIN", resuming_agent(rig.d.home.path(), c.taken).string());
        rig.start();
        rig.spawn("k", c.task, c.issue);
        (void)rig.first_conv("k");
        c.drive(rig);
        ASSERT_TRUE(eventually([&] { return c.ready(rig); })) << rig.story("k");
        rig.simple("kill_session", "k");
        ASSERT_TRUE(eventually([&] {
            const std::string st = rig.state("k");
            return (st == "done" || st == "failed") && !rig.marks("k", "[T1").empty();
        })) << rig.story("k");
        EXPECT_EQ(rig.marks("k", "[T1"), std::vector<std::string>{std::string(kKilled)})
            << rig.story("k");
    }
}

// A session asleep on its question across restarts of the daemon is still in the turn it asked
// in (its task, or an operator's turn): ended asleep, or woken and ended before its answer, that
// turn is marked once, as it is without a restart.
TEST(CutTask, TheTurnASleeperAskedInIsMarkedOnceWhenItIsKilledAfterARestart) {
    for (const bool in_task : {true, false}) {
        for (const bool woken : {false, true}) {
            SCOPED_TRACE(std::string("asked in ") + (in_task ? "its task" : "an operator's turn") +
                         (woken ? ", woken then killed" : ", killed asleep"));
            Rig rig;
            rig.stop();
            rig.set_env("KIVO_CLAUDE_BIN", resuming_agent(rig.d.home.path(), true).string());
            rig.start();
            const std::string asked = in_task ? "[T1" : "[T2";
            rig.spawn("k", in_task ? "[T1 block]" : "[T1 answer]", "k");
            (void)rig.first_conv("k");
            if (!in_task) {
                ASSERT_TRUE(rig.wait_drained("k"));
                rig.input("k", "[T2 block]");
            }
            ASSERT_TRUE(rig.wait_state("k", "hibernated")) << rig.story("k");
            // Twice: the second stop finds it restored by a start in which no process of it ran.
            for (int restart = 0; restart < 2; ++restart) {
                rig.stop();
                rig.start();
                ASSERT_TRUE(rig.wait_state("k", "hibernated")) << rig.story("k");
            }
            if (woken) {
                rig.input("k", "доступ выдан");
                ASSERT_TRUE(eventually([&] {
                    return fs::exists(fs::path(rig.d.home.path()) / "resumes") && rig.state("k") == "running";
                })) << rig.story("k");
            }
            rig.simple("kill_session", "k");
            ASSERT_TRUE(eventually([&] {
                const std::string st = rig.state("k");
                return (st == "done" || st == "failed") && !rig.marks("k", asked).empty();
            })) << rig.story("k");
            EXPECT_EQ(rig.marks("k", asked), std::vector<std::string>{std::string(kKilled)})
                << rig.story("k");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// 8. The stall watchdog counts an agent's silence from when it was last given something to work
// on: a wait for the operator (an idle session, a question for a person) is no stall of the
// turn that follows it.

TEST(StallWatchdog, AWaitForTheOperatorIsNoStallOfTheTurnThatFollows) {
    for (const bool question : {false, true}) {
        SCOPED_TRACE(question ? "a question answered after longer than the limit"
                              : "a turn after an idle longer than the limit");
        Rig rig({.stall = 8, .human_wait = 600});
        // Each agent works a second on what it is given, quietly: well within the limit.
        rig.stop();
        rig.set_env("CONVERSE_SLOW_MS", "1000");
        rig.start();
        const std::string key = question ? "q" : "w";
        rig.spawn(key, question ? "[T1 block]" : "[T1 answer]", question ? key : "");
        const Proc first = rig.first_conv(key);
        if (question) {
            ASSERT_TRUE(rig.wait_state(key, "waiting_gate"));
        } else {
            ASSERT_TRUE(rig.wait_drained(key));
        }
        // The operator's pace, not a wait for a state: back only after the stall limit.
        std::this_thread::sleep_for(9s);
        if (question) {
            std::string request;
            for (const json& p : rig.d.snapshot()["pending"]) {
                if (p.value("session_key", "") == key) request = p.value("request_id", "");
            }
            ASSERT_FALSE(request.empty()) << rig.d.snapshot().dump();
            auto [status, body] = rig.op({{"type", "resolve_gate"},
                                          {"tool_use_id", request},
                                          {"decision", {{"kind", "allow"}}}});
            ASSERT_EQ(status, 202) << body;
        } else {
            rig.input(key, "[T2 slow]");
        }
        const std::string done = question ? "done T1 allow" : "done T2";
        ASSERT_TRUE(eventually([&] {
            const auto ps = rig.procs_of(key);
            return std::ranges::any_of(ps, [&](const Proc& p) {
                return std::ranges::find(p.results, done) != p.results.end();
            });
        })) << rig.story(key);
        const auto ps = rig.procs_of(key);
        EXPECT_EQ(ps.size(), 1u) << "the watchdog restarted the agent\n" << rig.story(key);
        EXPECT_EQ(ps.back().pid, first.pid);
        rig.stop();
        EXPECT_EQ(rig.logs.find("нет прогресса"), std::string::npos);
    }
}

}  // namespace
