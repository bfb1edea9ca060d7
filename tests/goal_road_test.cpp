// One goal end to end through the real executable, the way an operator runs it: a project of
// two issues (the second blocked by the first) in a loopback tracker, one real repository, and
// the scripted fake agent playing every agent role; the goal is started, approved and followed
// through the control API until its final report.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/linear/http_client.h"
#include "core/platform/process_table.h"
#include "core/util/digest.h"
#include "core/util/text.h"
#include "core/verify/uncommitted.h"
#include "tests/support/daemon_process.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fake_tracker.h"
#include "tests/support/git_repos.h"
#include "tests/support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kProject = "Site launch";
// Generous bounds that only end a hung run.
constexpr auto kRunLimit = std::chrono::seconds(600);
constexpr auto kWaitLimit = std::chrono::milliseconds(400'000);

// The commit an executor makes in its worktree: one new file and a commit named after it.
std::string commit_line(std::string_view file, std::string_view subject) {
    return fmt::format(
        "shell-wait echo {0} > {0} && git add {0} && git -c user.name=executor "
        "-c user.email=executor@kivo.invalid commit -q -m '{1}'",
        file, subject);
}

// The coverage judges of both issues: each runs `step` (a script line; none when empty), then
// answers that its issue is covered.
std::string covering_judges(std::string_view step = "") {
    std::string out;
    for (std::string_view issue : {"ENG-1", "ENG-2"}) {
        out += fmt::format(
            "[when coverage-судья автономного лупа kivo для задачи {0}]\ninit judge\n{1}"
            "result {{\"schema_version\":\"1\",\"issue\":\"{0}\",\"status\":\"covered\","
            "\"findings\":[],\"nominated_tests\":[]}}\nexit 0\n",
            issue, step.empty() ? std::string() : std::string(step) + "\n");
    }
    return out;
}

// The roles of a goal run for the fake agent, told apart by their prompts. `second_executor`
// is the script of the second issue's executor before its result.
std::string roles(std::string_view second_executor) {
    std::string out;
    out += "[when /linear:work ENG-1]\ninit executor-1\n" +
           commit_line("first.txt", "ENG-1: first") + "\nresult готово\nexit 0\n";
    out += "[when /linear:work ENG-2]\ninit executor-2\n" + std::string(second_executor) +
           "\nresult готово\nexit 0\n";
    out += covering_judges();
    out += "[when Ты независимый код-ревьюер задачи]\nout NO ISSUES FOUND\n";
    out +=
        "[when Ты итоговый reporter автономного LOOP]\nout "
        "{\"summary\":\"Обе задачи цели доставлены.\",\"delivered\":[\"ENG-1\",\"ENG-2\"],"
        "\"reworked\":[],\"attention\":[]}\n";
    out += "[when Ниже лог сессии между оператором и AI-агентом]\nout Сессия сделала задачу.\n";
    return out;
}

// The repository, the tracker, the agents and the notification command of one goal, and a
// daemon over them (not started).
class GoalRoad {
  public:
    // "@HOME@" in `second_executor` and `suite` stands for the daemon's home directory;
    // `suite` is the shell text of the verify suite. The tracker holds ENG-1 and ENG-2
    // (blocked by ENG-1) unless `issues` says otherwise.
    explicit GoalRoad(std::string second_executor,
                      std::vector<kivo_test::TrackerIssue> issues = two_issues(),
                      std::string suite = "if [ -e reject.txt ]; then echo 'reject.txt "
                                          "не допускается'; exit 1; fi")
        : tracker(std::string(kProject), std::move(issues)) {
        for (std::string* text : {&second_executor, &suite}) {
            for (auto at = text->find("@HOME@"); at != std::string::npos;
                 at = text->find("@HOME@")) {
                text->replace(at, 6, d.home.path());
            }
        }
        repos.add_origin();
        repos.write(repos.repo(), ".kivo/verify.toml",
                    "version = 1\n"
                    "prepare = [[\"/bin/sh\", \"-c\", \"true\"]]\n"
                    "suite = [[\"/bin/sh\", \"-c\", \"" + suite + "\"]]\n");
        repos.commit(repos.repo(), "verify manifest");
        fs::create_directories(notified);
        std::ofstream(roles_file) << roles(second_executor);
        const std::string agent = kivo_test::fake_agent_path();
        d.run_limit = kRunLimit;
        d.extra_env = {
            {"KIVO_LINEAR_API_KEY", "lin_api_test"},
            {"LINEAR_BASE_URL", tracker.url()},
            {"KIVO_REPO_BASE", repos.dir().path()},
            {"KIVO_PRODUCT_REPOS", "web=repo"},
            {"KIVO_CLAUDE_BIN", agent},
            {"KIVO_CODEX_BIN", agent},
            {"FAKE_AGENT_STEPS", "roles " + roles_file.string()},
            {"FAKE_AGENT_RECORD", record.string()},
            {"KIVO_PROOF_HOST_ID_FILE", d.home / "proof-host-id"},
            {"EVIDENCE_KEY_FILE", d.home / "evidence.key"},
            {"SPDLOG_LEVEL", "debug"},
            // Written under a part name and renamed whole, so a reader never sees one half
            // written.
            {"KIVO_NOTIFY_CMD", "t=$(mktemp '" + notified.string() + "/part.XXXXXX') && cat > \"$t\" && mv \"$t\" \"" + notified.string() + "/n.${t##*.}\""},
        };
    }

    json get(std::string_view target) const {
        auto r = kivo_test::raw_request(d.port, kivo_test::http_request(d.port, "GET", target));
        if (!r || r->status != 200) return nullptr;
        return json::parse(r->body, nullptr, false);
    }

    // POST /goal with `body`: the run id.
    std::string start(const json& body) {
        const auto r = d.post("/goal", body.dump());
        EXPECT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
        return r ? json::parse(r->body, nullptr, false).value("goal_id", "") : "";
    }

    // GET /goal once `pred` holds for it (bounded); the last answer seen otherwise.
    template <class Pred>
    json goal_when(Pred pred) {
        json goal;
        (void)kivo_test::eventually(
            [&] {
                goal = get("/goal");
                return goal.is_object() && pred(goal);
            },
            kWaitLimit);
        return goal;
    }

    // Approves the run once its plan waits for that; the status seen at the wait.
    json approve_when_asked(const std::string& run_id) {
        const json waiting = goal_when([](const json& g) {
            return g.value("stage", "") == "awaiting_approval" || g.value("phase", "") != "running";
        });
        EXPECT_EQ(waiting.value("stage", ""), "awaiting_approval") << waiting.dump();
        const auto r = d.post("/goals/" + run_id + "/approve");
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        if (r) EXPECT_EQ(r->body, R"({"ok":true})");
        return waiting;
    }

    // Starts a goal on the project, approves its plan and waits until `reached` holds; fails
    // the test when the run ends first. The run id.
    std::string start_until(const std::function<bool()>& reached) {
        const std::string id = start({{"target", kProject}});
        approve_when_asked(id);
        EXPECT_TRUE(kivo_test::eventually(
            [&] { return reached() || get("/goal").value("phase", "running") != "running"; },
            kWaitLimit));
        EXPECT_TRUE(reached()) << get("/goal").dump();
        return id;
    }

    // start_until the file `mark` appears in the daemon's home.
    std::string start_until_mark(std::string_view mark) {
        const fs::path file = d.home / std::string(mark);
        return start_until([&] { return fs::exists(file); });
    }

    // GET /goal once the run's final report is written (or has failed).
    json reported() {
        return goal_when([](const json& g) {
            return g.contains("final_report") &&
                   g["final_report"].value("state", "") != "preparing";
        });
    }

    json ended() {
        return goal_when([](const json& g) { return g.value("phase", "") != "running"; });
    }
    // Starts a goal with `body`, approves its plan and waits for the run's end (its id in
    // `run_id`): GET /goal then.
    json run_to_end(const json& body) {
        run_id = start(body);
        approve_when_asked(run_id);
        return ended();
    }

    // GET /goal once a run other than `earlier` has ended.
    json ended_after(const std::string& earlier) {
        return goal_when([&](const json& g) {
            return g.value("goal_id", earlier) != earlier && g.value("phase", "") != "running";
        });
    }

    // The subjects of main's commits, oldest first, and whether main is one line of history.
    std::vector<std::string> main_subjects() {
        const std::string log =
            repos.git(repos.repo(), {"log", "--reverse", "--format=%s", "main"});
        std::vector<std::string> out;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
    }
    // The main checkout's `git status --porcelain`.
    std::string git_status() { return repos.git(repos.repo(), {"status", "--porcelain"}); }
    bool main_is_linear() {
        return repos.git(repos.repo(), {"rev-list", "--merges", "main"}).empty();
    }

    // The events of the notifications written so far, once (boundedly) at least `expected` of
    // them are: the daemon sends them from threads of their own, so one may land after the
    // state that caused it is visible.
    std::vector<std::string> notifications(std::size_t expected) const {
        const auto written = [&] {
            std::vector<fs::path> out;
            for (const auto& entry : fs::directory_iterator(notified)) {
                if (entry.path().filename().string().starts_with("n.")) out.push_back(entry.path());
            }
            return out;
        };
        (void)kivo_test::eventually([&] { return written().size() >= expected; });
        std::vector<std::string> events;
        for (const auto& path : written()) {
            std::ifstream in(path);
            const json payload = json::parse(in, nullptr, false);
            events.push_back(payload.is_object() ? payload.value("event", "") : "unreadable");
        }
        return events;
    }

    std::vector<kivo_test::FakeAgentRecord> agents() const {
        return kivo_test::read_fake_agent_runs(record.string());
    }

    static std::vector<kivo_test::TrackerIssue> two_issues() {
        return {{.identifier = "ENG-1", .title = "Первая", .labels = {"web"}},
                {.identifier = "ENG-2",
                 .title = "Вторая",
                 .labels = {"web"},
                 .blocked_by = {"ENG-1"}}};
    }

    kivo_test::GitRepos repos;
    kivo_test::FakeTracker tracker;
    kivo_test::Daemon d;
    fs::path roles_file = d.home / "roles.txt";
    fs::path record = d.home / "agents.jsonl";
    fs::path notified = d.home / "notified";
    std::string run_id;  // of the last run_to_end
};

// Stops the daemon at the end of a failed test and shows the run journal and the end of the
// daemon's log.
struct LogOnFailure {
    explicit LogOnFailure(kivo_test::Running& daemon) : daemon(daemon) {}
    ~LogOnFailure() {
        if (!::testing::Test::HasFailure() || !daemon.thread.joinable()) return;
        const auto out = daemon.stop();
        const auto db = kivo_test::open_db(daemon.d.data / "core.db");
        std::cerr << "journal:\n"
                  << kivo_test::query_text(db,
                                           "SELECT ifnull(group_concat(decision || ': ' || why, "
                                           "char(10)), '') FROM actions")
                  << "\n";
        constexpr std::size_t kTail = 40000;
        for (const std::string& log : {out.out, out.err}) {
            std::cerr << "daemon output (end):\n"
                      << (log.size() > kTail ? log.substr(log.size() - kTail) : log) << "\n";
        }
    }
    kivo_test::Running& daemon;
};

// The identifiers of each wave of a status's plan.
std::vector<std::vector<std::string>> waves_of(const json& goal) {
    std::vector<std::vector<std::string>> out;
    for (const auto& wave : goal["plan"].value("waves", json::array())) {
        std::vector<std::string> ids;
        for (const auto& item : wave) ids.push_back(item.value("issue", ""));
        out.push_back(ids);
    }
    return out;
}

std::vector<std::string> released_in_order(const kivo_test::FakeTracker& tracker) {
    std::vector<std::string> out;
    for (const auto& [issue, state] : tracker.changes()) {
        if (state == "Ready to Release") out.push_back(issue);
    }
    return out;
}

// Whether any live process (zombies aside) is in one of the process groups `groups`.
bool any_group_alive(const std::set<int>& groups) {
    for (const auto& p : kivo_core::platform::ProcessTable().snapshot()) {
        if (p.live() && groups.contains(static_cast<int>(p.pgid))) return true;
    }
    return false;
}

// Outcome checks shared by the runs that end converged: the agents played only the roles of
// the goal, every agent's process group is gone, nothing waits at a gate and no session of
// the run lives on. The report writer is the run's last agent and starts after the run's end:
// until its report is in, it may be a process that has not yet read its prompt.
void expect_quiet_end(GoalRoad& road, const kivo_test::Daemon& d) {
    const json reported = road.reported();
    EXPECT_NE(reported.value("final_report", json::object()).value("state", "preparing"),
              "preparing")
        << reported.dump();
    // Each agent leads its own process group, which holds whatever it started.
    std::set<int> groups;
    EXPECT_TRUE(kivo_test::eventually(
        [&] {
            for (const auto& agent : road.agents()) {
                if (agent.pid) groups.insert(*agent.pid);
            }
            return !any_group_alive(groups);
        }));
    EXPECT_FALSE(groups.empty());
    for (const auto& agent : road.agents()) {
        EXPECT_TRUE(agent.role.has_value() && !agent.role->empty())
            << "a prompt no role answers: " << agent.prompt.value_or("(none)");
    }
    // A session's end shows once its writer has reaped what the agent left and read its last
    // output, which may be after its group is gone.
    const auto ended = [](const json& snap) {
        for (const auto& session : snap["sessions"]) {
            const std::string state = session.value("state", "");
            if (state != "done" && state != "failed") return false;
        }
        return true;
    };
    json snap;
    (void)kivo_test::eventually(
        [&] {
            snap = d.snapshot();
            return snap.is_object() && ended(snap);
        },
        30s);
    ASSERT_TRUE(snap.is_object());
    EXPECT_EQ(snap["pending"], json::array()) << snap.dump();
    for (const auto& session : snap["sessions"]) {
        const std::string state = session.value("state", "");
        EXPECT_TRUE(state == "done" || state == "failed") << session.dump();
    }
}

// Whether the goal's status carries the warning of a tracker whose requests are retried.
bool tracker_warned(const json& goal) {
    for (const auto& warning : goal.value("warnings", json::array())) {
        if (warning.is_string() && warning.get<std::string>().starts_with("linear не отвечает")) {
            return true;
        }
    }
    return false;
}

// A proof entry signed with the host's evidence key, for a passed verification.
bool has_signed_pass(const GoalRoad& road) {
    const fs::path entries = fs::path(road.repos.repo()) / ".git/kivo-proof-cache/loop/entries";
    const std::string key = kivo_test::read_text_file(road.d.home / "evidence.key");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(entries, ec)) {
        const std::string proof = kivo_test::read_text_file(entry.path() / "proof.json");
        const std::string sig = kivo_test::read_text_file(entry.path() / "proof.json.sig");
        const json parsed = json::parse(proof, nullptr, false);
        if (!key.empty() && parsed.is_object() && parsed.value("result", "") == "pass" &&
            kivo_core::util::hmac_sha256_hex(key, proof) == kivo_core::util::trim(sig)) {
            return true;
        }
    }
    return false;
}

// The worktree of `issue` in run `run_id`.
void expect_worktree_gone_or_clean(GoalRoad& road, const std::string& run_id,
                                   std::string_view issue) {
    const std::string wt = road.repos.repo() + ".worktrees/" + run_id + "/" + std::string(issue);
    if (!fs::exists(wt)) return;
    EXPECT_EQ(road.repos.git(wt, {"status", "--porcelain"}), "") << wt;
}

TEST(GoalRoad, TwoBlockedIssuesAreMergedReleasedAndReportedInBlockingOrder) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"));
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const std::string id = road.start({{"target", kProject}});
    const json waiting = road.approve_when_asked(id);
    EXPECT_THAT(waves_of(waiting), ElementsAre(ElementsAre("ENG-1"), ElementsAre("ENG-2")));
    EXPECT_EQ(waiting["wave"], json::array({"ENG-1"}));
    const json approved = road.get("/goal");
    EXPECT_EQ(approved.value("phase", ""), "running") << approved.dump();
    EXPECT_THAT(waves_of(approved), ElementsAre(ElementsAre("ENG-1"), ElementsAre("ENG-2")));

    const json end = road.ended();
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["end"], "converged") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "pass"}}));
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1", "ENG-2"));

    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "ENG-1: first", "ENG-2: second"));
    EXPECT_TRUE(road.main_is_linear());
    EXPECT_TRUE(has_signed_pass(road));
    expect_worktree_gone_or_clean(road, id, "ENG-1");
    expect_worktree_gone_or_clean(road, id, "ENG-2");

    const json reported = road.reported();
    EXPECT_EQ(reported["final_report"].value("state", ""), "ready") << reported.dump();
    // Nothing of the run is left under the repository's worktrees, its own folder included.
    EXPECT_TRUE(kivo_test::eventually(
        [&] { return !fs::exists(road.repos.repo() + ".worktrees/" + id); }, 60s));
    EXPECT_EQ(reported["final_report"].value("summary", ""), "Обе задачи цели доставлены.");
    const auto db = kivo_test::open_db(road.d.data / "core.db");
    const json stored = json::parse(
        kivo_test::query_text(db, "SELECT report_json FROM goal_runs WHERE run_id = '" + id + "'"));
    EXPECT_EQ(stored["final_report"].value("state", ""), "ready");
    EXPECT_THAT(road.notifications(2),
                ::testing::UnorderedElementsAre("goal_awaiting_approval", "goal_terminal"));

    // Every role of the run was played, the review by codex (its "exec" run) for both issues.
    std::multiset<std::string> played;
    for (const auto& agent : road.agents()) {
        const bool codex = !agent.argv.empty() && agent.argv.front() == "exec";
        played.insert((codex ? "codex " : "claude ") + agent.role.value_or(""));
    }
    for (const std::string role :
         {"claude [when /linear:work ENG-1]", "claude [when /linear:work ENG-2]",
          "claude [when coverage-судья автономного лупа kivo для задачи ENG-1]",
          "claude [when coverage-судья автономного лупа kivo для задачи ENG-2]",
          "claude [when Ты итоговый reporter автономного LOOP]"}) {
        EXPECT_EQ(played.count(role), 1u) << role;
    }
    EXPECT_EQ(played.count("codex [when Ты независимый код-ревьюер задачи]"), 2u);
    expect_quiet_end(road, road.d);
    EXPECT_THAT(road.tracker.unanswered(), ElementsAre());
}

// session-log of an issue's key shows the issue's executor: its start, its answer and its end,
// with the stages the run went through for the issue after it, each with its text; the same
// transcript as under the executor's own session id.
TEST(GoalRoad, SessionLogOfAnIssuesKeyShowsItsExecutorWithTheStagesAfterIt) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"));
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);
    const json end = road.run_to_end({{"target", kProject}});
    ASSERT_EQ(end.value("end", ""), "converged") << end.dump();

    const std::string key = road.run_id + ":ENG-1";
    // The session's summary is written by its own job once it has been quiet a while, which may
    // fall between two reads: both are read again until no row came between them.
    kivo_core::util::RunOutput by_key;
    kivo_core::util::RunOutput by_id;
    EXPECT_TRUE(kivo_test::eventually([&] {
        by_key = road.d.run({"session-log", key, "--data-dir", road.d.data.string()});
        by_id = road.d.run({"session-log", "executor-1", "--data-dir", road.d.data.string()});
        return by_key.out == by_id.out;
    }, 60s)) << by_key.out << "\n---\n" << by_id.out;
    EXPECT_EQ(by_key.status.code, 0) << by_key.err;
    EXPECT_EQ(by_id.status.code, 0) << by_id.err;
    const std::string& text = by_key.out;
    EXPECT_THAT(text, ::testing::StartsWith("═══ session executor-1 ═══\n"));
    // The stage that spawned the executor is the run's too, before the executor's start.
    EXPECT_THAT(text, HasSubstr("] wave       [spawn] Волна 1\n"));
    EXPECT_LT(text.find("] wave       [spawn]"), text.find("] init       "));
    EXPECT_THAT(text, HasSubstr("] init       session executor-1 · model "));
    EXPECT_THAT(text, HasSubstr("] result     [success] готово\n"));
    EXPECT_THAT(text, HasSubstr("] exit       процесс завершился"));
    // The stages after the executor's end, each with its text.
    EXPECT_THAT(text, HasSubstr("] wave       [merge] Merge-proof: fresh rebase"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("null\n")));
    // The exit comes before the stages that follow it.
    EXPECT_LT(text.find("] exit       "), text.find("] wave       [merge]"));

}

// A build server is started by its first client and used by the next ones. The first issue's
// executor starts one (a detached loop that lets go of the executor's streams, as a daemonised
// server does) and ends once its work is done; the second issue's executor builds through it,
// and commits only when it was served. The server outlives the executors' ends, not the goal's:
// a daemon that runs one goal after another must not gather every goal's servers until it shuts
// down. Its end is named in the log.
TEST(GoalRoad, TheSecondExecutorBuildsThroughTheServerTheFirstOneStarted) {
    GoalRoad road(
        "shell-wait touch @HOME@/request; i=0; while [ ! -f @HOME@/answer ] && [ $i -lt 1200 ]; "
        "do sleep 0.05; i=$((i+1)); done\n"
        "shell-wait cp @HOME@/answer second.txt && git add second.txt && git -c user.name=executor "
        "-c user.email=executor@kivo.invalid commit -q -m 'ENG-2: second'");
    const fs::path home = road.d.home.path();
    const std::string first = fmt::format(
        "[when /linear:work ENG-1]\ninit executor-1\n"
        "shell-wait cd '{0}'; setsid sh -c 'while :; do [ -f request ] && mv request answer; "
        "sleep 0.05; done' </dev/null >/dev/null 2>&1 & echo $! > server.pid\n"
        "{1}\nresult готово\nexit 0\n",
        home.string(), commit_line("first.txt", "ENG-1: first"));
    // The first matching section plays: this one takes the first executor's place.
    const std::string roles_text = first + kivo_test::read_text_file(road.roles_file);
    std::ofstream(road.roles_file) << roles_text;
    int server = 0;
    {
        kivo_test::Running daemon(road.d, kRunLimit);
        LogOnFailure log(daemon);
        ASSERT_TRUE(daemon.up);

        const json end = road.run_to_end({{"target", kProject}});
        server = std::atoi(kivo_test::read_text_file(home / "server.pid").c_str());
        ASSERT_GT(server, 0);
        ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
        EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "pass"}})) << end.dump();
        EXPECT_TRUE(fs::exists(home / "answer"));
        EXPECT_THAT(road.main_subjects(),
                    ElementsAre("start", "verify manifest", "ENG-1: first", "ENG-2: second"));
        expect_quiet_end(road, road.d);
        EXPECT_TRUE(kivo_test::eventually([&] {
            return kivo_core::platform::process_start_time(static_cast<uint32_t>(server)) == 0;
        })) << "the server outlived the goal";
        const auto out = daemon.stop();
        EXPECT_EQ(out.status, (kivo_core::util::ExitStatus{0, 0}));
        EXPECT_THAT(out.out, ::testing::ContainsRegex(fmt::format(
                                 "INFO kivo_core::orchestrator::operator: процессы, оставленные "
                                 "сессией, завершены key={}:ENG-1 pids=([0-9]+,)*{}[,\n]",
                                 road.run_id, server)));
    }
    if (kivo_core::platform::process_start_time(static_cast<uint32_t>(server)) != 0) {
        ::kill(server, SIGKILL);
    }
}

TEST(GoalRoad, ASecondIssueWhoseSuiteFailsIsNeitherMergedNorReleased) {
    GoalRoad road(commit_line("reject.txt", "ENG-2: rejected"));
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const json end = road.run_to_end({{"target", kProject}, {"fix_cap", 0}});
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["end"], "converged_dry") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "fail"}}));

    bool fail_recorded = false;
    for (const auto& attempt : end["verify_history"]) {
        if (attempt.value("issue", "") == "ENG-2" && attempt.value("verdict", "") == "fail") {
            EXPECT_THAT(attempt.value("reason", ""), HasSubstr("reject.txt не допускается"));
            fail_recorded = true;
        }
    }
    EXPECT_TRUE(fail_recorded) << end["verify_history"].dump();
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1"));
    EXPECT_NE(road.tracker.state_of("ENG-2"), "Ready to Release");
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "ENG-1: first"));
    EXPECT_EQ(road.reported()["final_report"].value("state", ""), "ready");
    expect_quiet_end(road, road.d);
}

// A session that commits its work but leaves a file the work needs untracked: the suite would
// pass in the worktree, while the merge would carry the commit alone into main.
TEST(GoalRoad, AnUntrackedFileTheSuiteNeedsSendsTheIssueBackAndMainKeepsPassingItsSuite) {
    const std::string suite =
        "if [ -e second.txt ] && [ ! -e needed.txt ]; then echo 'needed.txt отсутствует'; "
        "exit 1; fi";
    GoalRoad road(
        commit_line("second.txt", "ENG-2: second") + "\nshell-wait echo needed > needed.txt",
        GoalRoad::two_issues(), suite);
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const json end = road.run_to_end({{"target", kProject}, {"fix_cap", 0}});
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "fail"}}));
    // The suite ran on the commit alone, without the file, and its failure names the file.
    bool failed = false;
    for (const auto& attempt : end["verify_history"]) {
        if (attempt.value("issue", "") != "ENG-2") continue;
        EXPECT_EQ(attempt.value("verdict", ""), "fail") << attempt.dump();
        EXPECT_THAT(attempt.value("reason", ""), HasSubstr("not committed: needed.txt"));
        EXPECT_THAT(attempt.value("reason", ""), HasSubstr("needed.txt отсутствует"));
        failed = true;
    }
    EXPECT_TRUE(failed) << end["verify_history"].dump();
    EXPECT_NE(road.tracker.state_of("ENG-2"), "Ready to Release");
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "ENG-1: first"));
    // main still passes its own suite, and the untracked file is still where the session left it.
    EXPECT_EQ(
        std::system(("cd '" + road.repos.repo() + "' && /bin/sh -c \"" + suite + "\"").c_str()), 0);
    EXPECT_TRUE(
        fs::exists(road.repos.repo() + ".worktrees/" + road.run_id + "/ENG-2/needed.txt"));
    expect_quiet_end(road, road.d);
}

// A review finds something in ENG-2 and its fix session commits the fix away from the issue's
// branch: on a branch of its own, or on a detached HEAD. The suite needs the fix; main must get
// the commit the suite passed, fix included, and keep passing its suite. The side branch, its
// commit now on main, is removed at the run's end and named in its status and report; a merged
// branch the repository had before the run stays.
TEST(GoalRoad, AFixCommittedOffTheIssuesBranchIsWhatMainReceives) {
    for (const std::string move : {"git checkout -q -b side", "git checkout -q --detach"}) {
        SCOPED_TRACE(move);
        const std::string suite =
            "if [ -e second.txt ] && [ ! -e fix.txt ]; then echo 'fix.txt отсутствует'; exit 1; "
            "fi";
        GoalRoad road(commit_line("second.txt", "ENG-2: second"), GoalRoad::two_issues(), suite);
        // The first matching section plays: the second review round, which carries the fix
        // session's answer, is clean.
        std::ofstream(road.roles_file)
            << "[when Контекст прошлого раунда]\nout NO ISSUES FOUND\n"
               "[when Ты независимый код-ревьюер задачи ENG-2]\n"
               "out 1. second.txt: рядом нет fix.txt\n"
               "[when Ревью-фикс для ENG-2]\ninit review-fix\nshell-wait " +
                   move +
                   " && echo fix > fix.txt && git add fix.txt && git -c user.name=fixer -c "
                   "user.email=fixer@kivo.invalid commit -q -m 'ENG-2: fix'\n"
                   "result починено\nexit 0\n" +
                   roles(commit_line("second.txt", "ENG-2: second"));
        road.repos.git(road.repos.repo(), {"branch", "before"});
        kivo_test::Running daemon(road.d, kRunLimit);
        LogOnFailure log(daemon);
        ASSERT_TRUE(daemon.up);

        const json end = road.run_to_end({{"target", kProject}});
        ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
        EXPECT_EQ(end["end"], "converged") << end.dump();
        EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "pass"}})) << end.dump();
        EXPECT_EQ(end.value("escalations", json::array()), json::array()) << end.dump();
        EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "ENG-1: first",
                                                      "ENG-2: second", "ENG-2: fix"));
        const bool side = move.find(" -b side") != std::string::npos;
        const json removed = side ? json::array({"repo: side"}) : json::array();
        EXPECT_EQ(end.value("removed_branches", json::array()), removed) << end.dump();
        EXPECT_EQ(road.repos.git(road.repos.repo(),
                                 {"for-each-ref", "--format=%(refname:short)", "refs/heads/"}),
                  "before\nmain");
        (void)road.reported();
        const auto reports = kivo_test::open_db(road.d.data / "core.db");
        const json dossier = json::parse(
            kivo_test::query_text(reports, "SELECT dossier_json FROM goal_report_dossiers WHERE "
                                           "run_id = '" + road.run_id + "'"),
            nullptr, false);
        EXPECT_EQ(dossier.value("removed_branches", json::array()), removed) << dossier.dump();
        EXPECT_TRUE(road.main_is_linear());
        EXPECT_EQ(std::system(("cd '" + road.repos.repo() + "' && /bin/sh -c \"" + suite + "\"")
                                  .c_str()),
                  0);
        // The fast-forward the journal names is the commit main holds.
        const auto db = kivo_test::open_db(road.d.data / "core.db");
        const json ff = json::parse(
            kivo_test::query_text(db, "SELECT why FROM actions WHERE decision = 'merge-ff' AND "
                                      "issue = 'ENG-2' ORDER BY id DESC LIMIT 1"),
            nullptr, false);
        EXPECT_EQ(ff.value("commit", ""), road.repos.git(road.repos.repo(), {"rev-parse", "main"}));
        EXPECT_EQ(kivo_test::query_int(
                      db, "SELECT count(*) FROM actions WHERE decision = 'issue-branch-taken' "
                          "AND issue = 'ENG-2'"),
                  1);
        EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1", "ENG-2"));
    }
}

// Real suites write files. This one writes a report into the worktree on every run and fails
// its first run in a verification; the coverage judge runs it too before each proof. Neither
// the report nor the flaky run keeps either issue from main.
TEST(GoalRoad, ASuiteThatWritesAReportAndFailsOnceStillDeliversBothIssues) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"), GoalRoad::two_issues(),
                  "/bin/sh @HOME@/suite.sh");
    std::ofstream(road.d.home / "suite.sh") << fmt::format(
        "echo ran >> test-report.txt\n"
        "if [ -z \"$FROM_JUDGE\" ] && [ ! -e '{0}/flaked' ]; then\n"
        "  touch '{0}/flaked'; echo flaky; exit 1\n"
        "fi\n",
        road.d.home.path());
    const std::string script = covering_judges(
        fmt::format("shell-wait FROM_JUDGE=1 /bin/sh {}/suite.sh", road.d.home.path()));
    std::ofstream(road.roles_file) << script + roles(commit_line("second.txt", "ENG-2: second"));
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const json end = road.run_to_end({{"target", kProject}});
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["end"], "converged") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "pass"}})) << end.dump();
    std::vector<std::string> verdicts;
    for (const auto& attempt : end["verify_history"]) {
        verdicts.push_back(attempt.value("issue", "") + " " + attempt.value("verdict", ""));
        if (attempt.value("verdict", "") == "fail") {
            // The report the judge left was set aside for the suite, and the fix is told so.
            EXPECT_THAT(attempt.value("reason", ""), HasSubstr("not committed: test-report.txt"));
            EXPECT_THAT(attempt.value("reason", ""), HasSubstr("flaky"));
        }
    }
    EXPECT_THAT(verdicts, ElementsAre("ENG-1 fail", "ENG-1 pass", "ENG-2 pass"));
    EXPECT_TRUE(fs::exists(road.d.home / "flaked"));
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1", "ENG-2"));
    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "ENG-1: first", "ENG-2: second"));
    EXPECT_EQ(road.repos.git(road.repos.repo(), {"ls-tree", "--name-only", "main"}),
              ".kivo\nREADME.md\nfirst.txt\nsecond.txt");
    expect_quiet_end(road, road.d);
}

// A coverage judge that answers nonsense escalates its issue as the coverage stage's, with its
// reason: no verification ran, none is recorded, and the verify gate is not called broken.
TEST(GoalRoad, AJudgeAnsweringNonsenseIsEscalatedAsTheCoverageStage) {
    const std::string second = commit_line("second.txt", "ENG-2: second");
    GoalRoad road(second);
    std::string script = roles(second);
    const std::string judged = R"(result {"schema_version":"1","issue":"ENG-2")";
    const std::size_t at = script.find(judged);
    ASSERT_NE(at, std::string::npos);
    script.replace(at, script.find('\n', at) - at, "result покрытие в порядке, честно");
    std::ofstream(road.roles_file) << script;
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const json end = road.run_to_end({{"target", kProject}});
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "error"}}));
    EXPECT_EQ(end["escalations"],
              json::array({"ENG-2: coverage-стадия — отчёт судьи не парсится (не JSON по "
                           "контракту)"}))
        << end.dump();
    for (const auto& attempt : end["verify_history"]) {
        EXPECT_NE(attempt.value("issue", ""), "ENG-2") << attempt.dump();
    }
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "ENG-1: first"));
    expect_quiet_end(road, road.d);
}

// Runs a first daemon on `road` until its goal leaves the file `mark` in the home, then ends
// it with `end`: the run id.
template <class End>
std::string first_daemon_until(GoalRoad& road, std::string_view mark, End end) {
    kivo_test::Running first(road.d, kRunLimit);
    LogOnFailure log(first);
    EXPECT_TRUE(first.up);
    if (!first.up) return "";
    std::string id = road.start_until_mark(mark);
    if (!testing::Test::HasFailure()) std::invoke(end, first);
    return id;
}

TEST(GoalRoad, ARunStoppedMidSecondWaveResumesAfterARestartWithoutDuplicates) {
    // The first executor of the second issue leaves a mark and hangs; the one after the
    // restart finds the mark and does the work.
    GoalRoad road(
        "shell-wait [ -e @HOME@/second-started ] || { touch @HOME@/second-started; "
        "exec sleep 600; }\n" +
        commit_line("second.txt", "ENG-2: second"));
    const std::string id = first_daemon_until(road, "second-started", [&](kivo_test::Running& d) {
        EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1"));
        d.stop();
    });
    ASSERT_FALSE(testing::Test::HasFailure());

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    // The restart closes the interrupted run, and the boot task starts its target again; its
    // plan was approved before the stop, so the new run goes on without asking.
    const json resumed = road.goal_when([&](const json& g) {
        return g.value("goal_id", id) != id && g.value("target", "") == kProject;
    });
    const std::string again = resumed.value("goal_id", id);
    ASSERT_NE(again, id) << resumed.dump();
    std::set<std::string> stages;
    const json end = road.goal_when([&](const json& g) {
        stages.insert(g.value("stage", ""));
        return g.value("phase", "") != "running";
    });
    EXPECT_FALSE(stages.contains("awaiting_approval"));
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["end"], "converged") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-2", "pass"}}));
    const json history = road.get("/goals");
    bool closed = false;
    for (const auto& run : history.is_array() ? history : json::array()) {
        if (run.value("goal_id", "") != id) continue;
        closed = true;
        EXPECT_EQ(run.value("error", ""),
                  "демон перезапущен — прогон оборван, авто-перезапуск цели")
            << run.dump();
    }
    EXPECT_TRUE(closed) << history.dump();
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1", "ENG-2"));
    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "ENG-1: first", "ENG-2: second"));
    EXPECT_TRUE(road.main_is_linear());
    EXPECT_EQ(road.reported()["final_report"].value("state", ""), "ready");
    expect_quiet_end(road, road.d);
}

// How many agents played `role`.
std::size_t played(const GoalRoad& road, std::string_view role) {
    std::size_t n = 0;
    for (const auto& agent : road.agents()) n += agent.role.value_or("") == role ? 1 : 0;
    return n;
}

// What a run that ended as `end` must show when it delivered both issues, each worked,
// merged and released exactly once over all the runs of the goal.
void expect_both_delivered_once(GoalRoad& road, const json& end) {
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["end"], "converged") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "pass"}}));
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1", "ENG-2"));
    EXPECT_EQ(played(road, "[when /linear:work ENG-1]"), 1u);
    EXPECT_EQ(played(road, "[when /linear:work ENG-2]"), 1u);
    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "ENG-1: first", "ENG-2: second"));
    EXPECT_TRUE(road.main_is_linear());
}

TEST(GoalRoad, AnIdentifierThatCannotNameABranchIsEscalatedAndLeavesMainUntouched) {
    // The hostile issue's executor would commit wherever it is started.
    GoalRoad road(commit_line("hostile.txt", "ENG-2..3: hostile"),
                  {{.identifier = "ENG-1", .title = "Первая", .labels = {"web"}},
                   {.identifier = "ENG-2..3", .title = "Чужая", .labels = {"web"}}});
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const std::string id = road.start({{"target", kProject}});
    road.approve_when_asked(id);
    const json end = road.ended();
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["end"], "converged_dry") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2..3", "failed-needs-human"}}));
    EXPECT_THAT(end.value("escalations", std::vector<std::string>{}),
                ::testing::Contains(::testing::StartsWith(
                    "ENG-2..3: worktree не создан — ветка \"kivo/" + id +
                    "/ENG-2..3\" не годится для git: содержит \"..\"")));
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "ENG-1: first"));
    EXPECT_EQ(road.git_status(), "");
    EXPECT_EQ(played(road, "[when /linear:work ENG-2]"), 0u);
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1"));
}

// Runs a goal until ENG-1 is fast-forwarded into main and its PASS is on its way to the
// tracker, and kills the daemon there; the tracker takes changes again afterwards. The run id.
std::string killed_with_first_pass_unpublished(GoalRoad& road) {
    road.tracker.hold_changes_to("Ready to Release");
    std::string id;
    {
        kivo_test::Running first(road.d, kRunLimit);
        LogOnFailure log(first);
        EXPECT_TRUE(first.up);
        if (first.up) id = road.start_until([&] { return road.tracker.held_changes() > 0; });
        EXPECT_EQ(road.tracker.held_changes(), 1u) << road.get("/goal").dump();
        EXPECT_THAT(road.main_subjects(),
                    ElementsAre("start", "verify manifest", "ENG-1: first"));
        first.kill();
    }
    road.tracker.hold_changes_to(std::nullopt);
    EXPECT_EQ(road.tracker.state_of("ENG-1"), "Todo");
    return id;
}

TEST(GoalRoad, AKillAfterTheFastForwardIsFinishedAfterTheRestartWithoutWorkingTheIssueAgain) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"));
    const std::string id = killed_with_first_pass_unpublished(road);
    ASSERT_FALSE(testing::Test::HasFailure());

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    expect_both_delivered_once(road, road.ended_after(id));
}

// The second executor commits, leaves a mark and hangs; a later one finds the mark and answers
// done without changing anything.
constexpr std::string_view kCommitThenHang =
    "shell-wait [ -e @HOME@/second-started ] || { echo second.txt > second.txt && git add "
    "second.txt && git -c user.name=executor -c user.email=executor@kivo.invalid commit -q "
    "-m 'ENG-2: second' && touch @HOME@/second-started && exec sleep 600; }";

// A run that went on with ENG-2 alone ended converged with it passed and nothing escalated.
void expect_second_passed_alone(const json& end) {
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["end"], "converged") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-2", "pass"}})) << end.dump();
    EXPECT_EQ(end.value("escalations", json::array()), json::array()) << end.dump();
}

// The tracker's moves of `issue`, in order.
std::vector<std::string> moves_of(const kivo_test::FakeTracker& tracker, std::string_view issue) {
    std::vector<std::string> out;
    for (const auto& [id, state] : tracker.changes()) {
        if (id == issue) out.push_back(state);
    }
    return out;
}

// The outcome of each issue in the frozen report dossier of run `run_id`, once its report is in.
std::map<std::string, std::string> dossier_outcomes(GoalRoad& road, const std::string& run_id) {
    (void)road.goal_when([&](const json& g) {
        return g.value("goal_id", "") != run_id ||
               (g.contains("final_report") &&
                g["final_report"].value("state", "") != "preparing");
    });
    const auto db = kivo_test::open_db(road.d.data / "core.db");
    const json dossier = json::parse(kivo_test::query_text(
        db, "SELECT dossier_json FROM goal_report_dossiers WHERE run_id = '" + run_id + "'"),
        nullptr, false);
    std::map<std::string, std::string> outcomes;
    for (const auto& fact : dossier.is_object() ? dossier.value("issues", json::array())
                                                : json::array()) {
        outcomes[fact.value("identifier", "")] = fact.value("outcome", "");
    }
    return outcomes;
}

// The report of a run that resumed the killed run `killed` and ended as `end` accounts for the
// whole goal: its dossier delivers the issue the killed run merged as well as its own.
void expect_both_in_the_dossier(GoalRoad& road, const json& end, const std::string& killed) {
    const std::string again = end.value("goal_id", "");
    const json reported = road.reported();
    EXPECT_EQ(reported.value("resumed_from", ""), killed) << reported.dump();
    const auto db = kivo_test::open_db(road.d.data / "core.db");
    const json dossier = json::parse(kivo_test::query_text(
        db, "SELECT dossier_json FROM goal_report_dossiers WHERE run_id = '" + again + "'"));
    std::map<std::string, std::string> outcomes;
    for (const auto& fact : dossier.value("issues", json::array())) {
        outcomes[fact.value("identifier", "")] = fact.value("outcome", "");
    }
    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{"ENG-1", "pass"}, {"ENG-2", "pass"}}))
        << dossier.dump();
}

TEST(GoalRoad, WorkCommittedBeforeAKillReachesMainOnceAfterTheRestart) {
    // The executor after the restart finds the work already on the branch.
    GoalRoad road{std::string(kCommitThenHang)};
    const std::string id = first_daemon_until(road, "second-started", &kivo_test::Running::kill);
    ASSERT_FALSE(testing::Test::HasFailure());
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1"));

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    const json end = road.ended_after(id);
    ASSERT_NO_FATAL_FAILURE(expect_second_passed_alone(end));
    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "ENG-1: first", "ENG-2: second"));
    EXPECT_TRUE(road.main_is_linear());
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1", "ENG-2"));
    EXPECT_EQ(moves_of(road.tracker, "ENG-2"), moves_of(road.tracker, "ENG-1"));
    EXPECT_EQ(played(road, "[when /linear:work ENG-1]"), 1u);
    EXPECT_EQ(played(road, "[when /linear:work ENG-2]"), 2u);
    EXPECT_EQ(road.git_status(), "");
    // The run that finished the interrupted run's work left nothing of it behind.
    for (std::string_view issue : {"ENG-1", "ENG-2"}) {
        EXPECT_FALSE(fs::exists(road.repos.repo() + ".worktrees/" + id + "/" +
                                std::string(issue) + "/.git"))
            << issue;
    }
    EXPECT_EQ(road.repos.git(road.repos.repo(), {"branch", "--list", "kivo/" + id + "/*"}), "");
    expect_both_in_the_dossier(road, end, id);
}

// The second executor's first run leaves its work uncommitted in its tree (a file, after a
// commit of its own when `committed`), leaves a mark and hangs; the run after it commits what
// it finds there and answers done.
std::string uncommitted_then_hang(bool committed) {
    const std::string commit =
        "git -c user.name=executor -c user.email=executor@kivo.invalid "
        "commit -q -m";
    if (!committed) {
        return "shell-wait [ -e @HOME@/second-started ] || { echo second.txt > second.txt && "
               "touch @HOME@/second-started && exec sleep 600; }\n"
               "shell-wait git add second.txt && " +
               commit + " 'ENG-2: second'";
    }
    return "shell-wait [ -e @HOME@/second-started ] || { echo second.txt > second.txt && git add "
           "second.txt && " +
           commit +
           " 'ENG-2: second' && echo note > note.txt && "
           "touch @HOME@/second-started && exec sleep 600; }\n"
           "shell-wait git add note.txt && " +
           commit + " 'ENG-2: note'";
}

// A daemon killed while the second executor has work not yet committed in its tree: the
// resumed run takes the tree over with that work, so the issue's work reaches main once, the
// tracker moves it once, nothing is escalated and nothing of the killed run is left.
void expect_uncommitted_work_taken_over(bool committed) {
    GoalRoad road(uncommitted_then_hang(committed));
    const std::string id = first_daemon_until(road, "second-started", &kivo_test::Running::kill);
    ASSERT_FALSE(testing::Test::HasFailure());
    const std::string old_tree = road.repos.repo() + ".worktrees/" + id + "/ENG-2";
    EXPECT_EQ(road.repos.git(old_tree, {"status", "--porcelain"}),
              committed ? "?? note.txt" : "?? second.txt");

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    const json end = road.ended_after(id);
    ASSERT_NO_FATAL_FAILURE(expect_second_passed_alone(end));
    std::vector<std::string> subjects = {"start", "verify manifest", "ENG-1: first",
                                         "ENG-2: second"};
    if (committed) subjects.emplace_back("ENG-2: note");
    EXPECT_EQ(road.main_subjects(), subjects);
    EXPECT_TRUE(road.main_is_linear());
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1", "ENG-2"));
    EXPECT_EQ(moves_of(road.tracker, "ENG-2"), moves_of(road.tracker, "ENG-1"));
    EXPECT_EQ(played(road, "[when /linear:work ENG-1]"), 1u);
    EXPECT_EQ(played(road, "[when /linear:work ENG-2]"), 2u);
    EXPECT_EQ(road.git_status(), "");
    EXPECT_FALSE(fs::exists(old_tree));
    EXPECT_EQ(road.repos.git(road.repos.repo(), {"branch", "--list", "kivo/*"}), "");
    EXPECT_EQ(
        road.repos.git(road.repos.repo(), {"worktree", "list", "--porcelain"}).find(".worktrees"),
        std::string::npos);

    expect_both_in_the_dossier(road, end, id);
}

TEST(GoalRoad, UncommittedWorkOfAKilledExecutorIsTakenOverAfterTheRestart) {
    expect_uncommitted_work_taken_over(false);
}

TEST(GoalRoad, UncommittedWorkOnTopOfACommitIsTakenOverAfterTheRestart) {
    expect_uncommitted_work_taken_over(true);
}

// A killed executor that committed its work on a detached HEAD, away from the issue's branch:
// the restarted run takes that commit over as the branch's (it fast-forwards to it), so the
// work reaches main instead of being left where nobody looks for it.
TEST(GoalRoad, WorkCommittedOnADetachedHeadBeforeAKillReachesMainAfterTheRestart) {
    GoalRoad road(
        "shell-wait [ -e @HOME@/second-started ] || { git checkout -q --detach && echo "
        "second.txt > second.txt && git add second.txt && git -c user.name=executor -c "
        "user.email=executor@kivo.invalid commit -q -m 'ENG-2: second' && touch "
        "@HOME@/second-started && exec sleep 600; }");
    const std::string id = first_daemon_until(road, "second-started", &kivo_test::Running::kill);
    ASSERT_FALSE(testing::Test::HasFailure());

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    const json end = road.ended_after(id);
    ASSERT_NO_FATAL_FAILURE(expect_second_passed_alone(end));
    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "ENG-1: first", "ENG-2: second"));
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1", "ENG-2"));
    EXPECT_FALSE(fs::exists(road.repos.repo() + ".worktrees/" + id + "/ENG-2"));
    EXPECT_EQ(road.repos.git(road.repos.repo(), {"branch", "--list", "kivo/*"}), "");
}

// A daemon killed while a review-fix session has its fix in the tree, not yet committed: the
// restarted run takes the tree over with the fix, the next fix session finds it there and
// commits it, and the issue reaches main with the executor's commit and the fix, once.
TEST(GoalRoad, AReviewFixsUncommittedEditIsTakenOverAfterAKill) {
    const std::string suite =
        "if [ -e second.txt ] && [ ! -e fix.txt ]; then echo 'fix.txt отсутствует'; exit 1; fi";
    const std::string executor =
        "shell-wait [ -e @HOME@/second-started ] || { echo second.txt > second.txt && git add "
        "second.txt && git -c user.name=executor -c user.email=executor@kivo.invalid commit -q "
        "-m 'ENG-2: second' && touch @HOME@/second-started; }";
    GoalRoad road(executor, GoalRoad::two_issues(), suite);
    const std::string home = road.d.home.path();
    std::ofstream(road.roles_file)
        << "[when Контекст прошлого раунда]\nout NO ISSUES FOUND\n"
           "[when Ты независимый код-ревьюер задачи ENG-2]\nout 1. second.txt: рядом нет fix.txt\n"
           "[when Ревью-фикс для ENG-2]\ninit review-fix\n"
           "shell-wait [ -e " +
               home + "/fix-started ] || { echo fix > fix.txt && touch " + home +
               "/fix-started && exec sleep 600; }\n"
               "shell-wait [ -e fix.txt ] && git add fix.txt && git -c user.name=fixer -c "
               "user.email=fixer@kivo.invalid commit -q -m 'ENG-2: fix'\n"
               "result починено\nexit 0\n" +
               roles(executor);
    const std::string id = first_daemon_until(road, "fix-started", &kivo_test::Running::kill);
    ASSERT_FALSE(testing::Test::HasFailure());

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    const json end = road.ended_after(id);
    ASSERT_NO_FATAL_FAILURE(expect_second_passed_alone(end));
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "ENG-1: first",
                                                  "ENG-2: second", "ENG-2: fix"));
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1", "ENG-2"));
    EXPECT_EQ(road.repos.git(road.repos.repo(), {"branch", "--list", "kivo/*"}), "");
}

// The tracker does not answer when the daemon comes back, as `outage` (true: from now on,
// false: no longer) makes it: the restarted run waits for it, its status carrying `warned`
// (the warning's start), and once the tracker answers again the goal goes on to its end.
void expect_the_restart_to_wait_out(const std::function<void(GoalRoad&, bool)>& outage,
                                    std::string_view warned) {
    GoalRoad road{std::string(kCommitThenHang)};
    const std::string id = first_daemon_until(road, "second-started", &kivo_test::Running::kill);
    ASSERT_FALSE(testing::Test::HasFailure());
    outage(road, true);

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    // Twelve failed requests: the pre-flight's four and two resolves of the run's own, with a
    // wait between them.
    const json waiting = road.goal_when([&](const json& g) {
        return g.value("goal_id", id) != id &&
               ((tracker_warned(g) && road.tracker.down_answers() >= 12) ||
                g.value("phase", "running") != "running");
    });
    ASSERT_EQ(waiting.value("phase", ""), "running") << waiting.dump();
    EXPECT_THAT(waiting.value("warnings", std::vector<std::string>{}),
                ::testing::Contains(::testing::StartsWith(std::string(warned))))
        << waiting.dump();
    EXPECT_EQ(waiting.value("resumed_from", ""), id);
    EXPECT_GT(road.tracker.down_answers(), 0u);

    outage(road, false);
    const json end = road.ended_after(id);
    ASSERT_NO_FATAL_FAILURE(expect_second_passed_alone(end));
    EXPECT_EQ(end.value("warnings", json::array()), json::array()) << end.dump();
    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "ENG-1: first", "ENG-2: second"));
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1", "ENG-2"));
    EXPECT_EQ(played(road, "[when /linear:work ENG-2]"), 2u);
    const auto out = second.stop();
    // Each retried request was told as it failed.
    EXPECT_THAT(out.out, HasSubstr("WARN kivo_core::linear: повтор запроса к Linear"));
    EXPECT_THAT(out.out, HasSubstr("linear не отвечает на резолве цели — ждём и повторяем"));
}

// A reboot before the network is up, or a tracker outage.
TEST(GoalRoad, ATrackerDownAtTheRestartIsWaitedForAndTheGoalConverges) {
    expect_the_restart_to_wait_out(
        [](GoalRoad& road, bool down) { road.tracker.set_down(down); },
        "linear не отвечает — запросы повторяются: linear: server error (status 503)");
}

// Answers broken off halfway (a proxy or a network that drops the connection mid-answer) tell
// nothing of what the tracker would answer: they are waited out as no answer is, not taken as
// the end of the goal.
TEST(GoalRoad, TrackerAnswersCutOffAtTheRestartAreWaitedOutAndTheGoalConverges) {
    expect_the_restart_to_wait_out(
        [](GoalRoad& road, bool cut) { road.tracker.cut_answers(cut); },
        "linear не отвечает — запросы повторяются: linear: transport: body read failed");
}

// A kill while the restarted run waits for a tracker that does not answer: the run after it
// goes on from the waiting one without asking for the plan's approval again, and its report
// still delivers the issue the first run merged, though the run in between never read the
// goal's issues.
TEST(GoalRoad, AKillWhileTheTrackerIsDownKeepsTheWholeGoalInTheLastRunsReport) {
    GoalRoad road{std::string(kCommitThenHang)};
    const std::string id = first_daemon_until(road, "second-started", &kivo_test::Running::kill);
    ASSERT_FALSE(testing::Test::HasFailure());
    road.tracker.set_down(true);
    std::string waiting;
    {
        kivo_test::Running second(road.d, kRunLimit);
        LogOnFailure log(second);
        ASSERT_TRUE(second.up);
        const json status = road.goal_when([&](const json& g) {
            return g.value("goal_id", id) != id && (!g.value("warnings", json::array()).empty() ||
                                                    g.value("phase", "running") != "running");
        });
        ASSERT_EQ(status.value("phase", ""), "running") << status.dump();
        waiting = status.value("goal_id", "");
        second.kill();
    }
    road.tracker.set_down(false);

    kivo_test::Running third(road.d, kRunLimit);
    LogOnFailure log(third);
    ASSERT_TRUE(third.up);
    // The plan was approved before the first kill: nobody is asked for it again.
    const json end = road.goal_when([&](const json& g) {
        const std::string run = g.value("goal_id", id);
        return run != id && run != waiting &&
               (g.value("phase", "") != "running" || g.value("stage", "") == "awaiting_approval");
    });
    ASSERT_NO_FATAL_FAILURE(expect_second_passed_alone(end));
    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "ENG-1: first", "ENG-2: second"));
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1", "ENG-2"));
    EXPECT_EQ(played(road, "[when /linear:work ENG-2]"), 2u);
    expect_both_in_the_dossier(road, end, waiting);
}

// An operator who started the goal with autonomy off keeps it across a kill of the daemon: the
// restarted run's agents ask the operator as the killed run's did, and are not answered by the
// daemon's default (all), which nobody chose for this goal.
TEST(GoalRoad, AGoalsAutonomyIsKeptByItsRestartAfterAKill) {
    GoalRoad road(
        "shell-wait [ -e @HOME@/second-started ] || { touch @HOME@/second-started; "
        "exec sleep 600; }\n"
        "permission-input p1 Bash {\"command\":\"ls\"}\nread\n" +
        commit_line("second.txt", "ENG-2: second"));
    std::string id;
    {
        kivo_test::Running first(road.d, kRunLimit);
        LogOnFailure log(first);
        ASSERT_TRUE(first.up);
        id = road.start({{"target", kProject}, {"autonomy", "off"}});
        road.approve_when_asked(id);
        ASSERT_TRUE(kivo_test::eventually(
            [&] { return fs::exists(road.d.home / "second-started"); }, kWaitLimit))
            << road.get("/goal").dump();
        EXPECT_EQ(road.get("/goal").value("autonomy", ""), "off");
        first.kill();
    }

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    const json resumed =
        road.goal_when([&](const json& g) { return g.value("goal_id", id) != id; });
    EXPECT_EQ(resumed.value("autonomy", ""), "off") << resumed.dump();
    // The executor's request waits for the operator (or the run ends without asking anyone).
    std::string request;
    (void)kivo_test::eventually(
        [&] {
            const json snap = road.d.snapshot();
            for (const auto& p : snap.is_object() ? snap["pending"] : json::array()) {
                if (p.value("prompt", "") == "Bash: ls") request = p.value("request_id", "");
            }
            return !request.empty() || road.get("/goal").value("phase", "running") != "running";
        },
        kWaitLimit);
    ASSERT_FALSE(request.empty()) << road.get("/goal").dump();
    const auto r = road.d.post(
        "/ops",
        json{{"type", "resolve_gate"}, {"tool_use_id", request}, {"decision", {{"kind", "allow"}}}}
            .dump());
    EXPECT_TRUE(r && r->status == 202u) << (r ? r->body : "no answer");
    ASSERT_NO_FATAL_FAILURE(expect_second_passed_alone(road.ended_after(id)));
    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "ENG-1: first", "ENG-2: second"));
}

// Nothing listens at the tracker's address when the daemon comes back (its network not up yet):
// the restarted run waits, saying why in its status, until the operator stops it; the stop is
// taken at once and the stopped run is not restarted by the next start. Started again by hand
// once the tracker answers, the goal takes the killed run's work over and delivers it once.
TEST(GoalRoad, ARunWaitingForATrackerNobodyAnswersIsStoppedAndAHandStartGoesOn) {
    GoalRoad road{std::string(kCommitThenHang)};
    const std::string id = first_daemon_until(road, "second-started", &kivo_test::Running::kill);
    ASSERT_FALSE(testing::Test::HasFailure());

    const kivo_test::PortLease nowhere = kivo_test::lease_port();
    road.d.extra_env.emplace_back("LINEAR_BASE_URL",
                                  "http://127.0.0.1:" + std::to_string(nowhere.port()));
    std::string waited;
    {
        kivo_test::Running second(road.d, kRunLimit);
        LogOnFailure log(second);
        ASSERT_TRUE(second.up);
        const json waiting = road.goal_when([&](const json& g) {
            if (g.value("goal_id", id) == id) return false;
            for (const auto& w : g.value("warnings", std::vector<std::string>{})) {
                if (w.starts_with("linear не отвечает — запросы повторяются: linear: transport: "
                                  "connect failed")) {
                    return true;
                }
            }
            return g.value("phase", "running") != "running";
        });
        ASSERT_EQ(waiting.value("phase", ""), "running") << waiting.dump();
        waited = waiting.value("goal_id", "");
        const auto stopped = road.d.post("/goals/" + waited + "/stop");
        ASSERT_TRUE(stopped && stopped->status == 200) << (stopped ? stopped->body : "no answer");
        const json end = road.goal_when([&](const json& g) {
            return g.value("goal_id", "") == waited && g.value("phase", "") != "running";
        });
        EXPECT_EQ(end.value("phase", ""), "stopped") << end.dump();
        EXPECT_EQ(end.value("resumed_from", ""), id) << end.dump();
        second.stop();
    }
    road.d.extra_env.pop_back();

    kivo_test::Running third(road.d, kRunLimit);
    LogOnFailure log(third);
    ASSERT_TRUE(third.up);
    const std::string again = road.start({{"target", kProject}});
    road.approve_when_asked(again);
    const json end = road.goal_when([&](const json& g) {
        return g.value("goal_id", "") == again && g.value("phase", "") != "running";
    });
    ASSERT_NO_FATAL_FAILURE(expect_second_passed_alone(end));
    // Nothing but the hand start ran after the stop.
    std::size_t runs = 0;
    for (const auto& run : road.get("/goals")) {
        ++runs;
        if (run.value("goal_id", "") == waited) EXPECT_EQ(run.value("phase", ""), "stopped");
    }
    EXPECT_EQ(runs, 3u);
    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "ENG-1: first", "ENG-2: second"));
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1", "ENG-2"));
    EXPECT_EQ(moves_of(road.tracker, "ENG-2"), moves_of(road.tracker, "ENG-1"));
    EXPECT_EQ(played(road, "[when /linear:work ENG-2]"), 2u);
    EXPECT_EQ(road.repos.git(road.repos.repo(), {"branch", "--list", "kivo/*"}), "");
    // The hand start restarts no run, yet its report has ENG-1, which the killed run delivered,
    // as delivered, not as an issue without a final PASS.
    EXPECT_EQ(dossier_outcomes(road, again),
              (std::map<std::string, std::string>{{"ENG-1", "pass"}, {"ENG-2", "pass"}}));
}

// Two kills in a row, each while the second executor has edits it has not committed: every
// restart takes the tree over with what the one before left, so the last executor commits the
// work of all three and the issue reaches main once, with nothing of the killed runs left.
TEST(GoalRoad, UncommittedWorkSurvivesTwoKillsInARow) {
    GoalRoad road(
        "shell-wait [ -e @HOME@/second-started ] || { echo second.txt > second.txt && "
        "touch @HOME@/second-started && exec sleep 600; }\n"
        "shell-wait [ -e @HOME@/second-again ] || { if [ -e second.txt ]; then echo more > "
        "more.txt; fi; touch @HOME@/second-again; exec sleep 600; }\n"
        "shell-wait git add -A && git -c user.name=executor -c user.email=executor@kivo.invalid "
        "commit -q -m 'ENG-2: second'");
    const std::string first = first_daemon_until(road, "second-started", &kivo_test::Running::kill);
    ASSERT_FALSE(testing::Test::HasFailure());
    std::string second_id;
    {
        kivo_test::Running second(road.d, kRunLimit);
        LogOnFailure log(second);
        ASSERT_TRUE(second.up);
        ASSERT_TRUE(kivo_test::eventually([&] { return fs::exists(road.d.home / "second-again"); },
                                          kWaitLimit))
            << road.get("/goal").dump();
        second_id = road.get("/goal").value("goal_id", "");
        ASSERT_NE(second_id, first);
        second.kill();
    }
    const std::string tree = road.repos.repo() + ".worktrees/" + second_id + "/ENG-2";
    EXPECT_EQ(road.repos.git(tree, {"status", "--porcelain"}), "?? more.txt\n?? second.txt");

    kivo_test::Running third(road.d, kRunLimit);
    LogOnFailure log(third);
    ASSERT_TRUE(third.up);
    const json end = road.goal_when([&](const json& g) {
        const std::string run = g.value("goal_id", first);
        return run != first && run != second_id && g.value("phase", "") != "running";
    });
    ASSERT_NO_FATAL_FAILURE(expect_second_passed_alone(end));
    EXPECT_EQ(end.value("resumed_from", ""), second_id);
    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "ENG-1: first", "ENG-2: second"));
    EXPECT_EQ(road.repos.git(road.repos.repo(), {"ls-tree", "--name-only", "main"}),
              ".kivo\nREADME.md\nfirst.txt\nmore.txt\nsecond.txt");
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1", "ENG-2"));
    EXPECT_EQ(moves_of(road.tracker, "ENG-2"), moves_of(road.tracker, "ENG-1"));
    EXPECT_EQ(played(road, "[when /linear:work ENG-2]"), 3u);
    EXPECT_EQ(road.repos.git(road.repos.repo(), {"branch", "--list", "kivo/*"}), "");
    EXPECT_EQ(
        road.repos.git(road.repos.repo(), {"worktree", "list", "--porcelain"}).find(".worktrees"),
        std::string::npos);
    expect_both_in_the_dossier(road, end, second_id);
}

// A tracker that refuses the key is no outage: the restarted run does not wait for it but
// fails at once with the cause, which the operator must mend before starting the goal again.
TEST(GoalRoad, ATrackerRefusingTheKeyAtTheRestartFailsTheRunWithItsCause) {
    GoalRoad road{std::string(kCommitThenHang)};
    const std::string id = first_daemon_until(road, "second-started", &kivo_test::Running::kill);
    ASSERT_FALSE(testing::Test::HasFailure());
    road.tracker.set_down(true, 401);

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    const json end = road.ended_after(id);
    EXPECT_EQ(end.value("phase", ""), "failed") << end.dump();
    EXPECT_THAT(end.value("error", ""), HasSubstr("linear: unauthorized")) << end.dump();
    EXPECT_EQ(end.value("warnings", json::array()), json::array()) << end.dump();
    EXPECT_NE(road.tracker.state_of("ENG-2"), "Ready to Release");
    const auto out = second.stop();
    EXPECT_THAT(out.out, ::testing::Not(HasSubstr("linear не отвечает на резолве цели")));
}

// A tracker that answers more than the client holds has answered: asking again brings the same
// answer. The goal fails at once with the cap named, nothing is asked twice, and the status never
// says the tracker does not answer.
TEST(GoalRoad, ATrackerAnswerOverTheCapFailsTheGoalAtOnceNamingTheCap) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"));
    road.tracker.set_down(true, 200, kivo_core::linear::kMaxAnswerBytes + (std::size_t{1} << 20));
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    road.start({{"target", kProject}});
    // Three reads of the target, each asked once: the pre-flight's, the run's before its first
    // sweep and the sweep's own. A run that asked again is seen here too.
    const json end = road.goal_when([&](const json& g) {
        return g.value("phase", "running") != "running" || tracker_warned(g) ||
               road.tracker.down_answers() > 3;
    });
    EXPECT_EQ(end.value("phase", ""), "failed") << end.dump();
    EXPECT_EQ(end.value("error", ""),
              "scheduler: resolve цели упал: linear: answer over the 8 MiB cap (status 200) — "
              "ответ Linear не читается целиком, повтор его не уменьшит")
        << end.dump();
    EXPECT_EQ(end.value("warnings", json::array()), json::array()) << end.dump();
    EXPECT_EQ(road.tracker.down_answers(), 3u);
    EXPECT_TRUE(road.agents().empty());
    const auto out = daemon.stop();
    EXPECT_THAT(out.out, ::testing::Not(HasSubstr("повтор запроса к Linear")));
    EXPECT_THAT(out.out, ::testing::Not(HasSubstr("linear не отвечает на резолве цели")));
}

// A goal started while the tracker does not answer is checked as a launch is once the tracker
// answers: a repository without its verify manifest refuses the goal before any agent starts,
// as it does when the tracker answers at once.
TEST(GoalRoad, AGoalStartedWhileTheTrackerIsDownGetsTheLaunchChecksOnceItAnswers) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"));
    road.repos.git(road.repos.repo(), {"rm", "-q", ".kivo/verify.toml"});
    road.repos.commit(road.repos.repo(), "no manifest");
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);
    road.tracker.set_down(true);

    const std::string id = road.start({{"target", kProject}});
    const json waiting = road.goal_when([&](const json& g) {
        return !g.value("warnings", json::array()).empty() ||
               g.value("phase", "running") != "running";
    });
    ASSERT_EQ(waiting.value("phase", ""), "running") << waiting.dump();
    road.tracker.set_down(false);
    const json end = road.goal_when([&](const json& g) {
        return g.value("phase", "") != "running" || g.value("stage", "") == "awaiting_approval";
    });
    EXPECT_EQ(end.value("phase", ""), "failed") << end.dump();
    EXPECT_THAT(end.value("error", ""), ::testing::StartsWith("отказ запуска цели: "))
        << end.dump();
    EXPECT_THAT(road.agents(), ::testing::IsEmpty());
    EXPECT_EQ(road.tracker.changes().size(), 0u);
}

TEST(GoalRoad, AKillDuringAMergeFixLeavesNoRebaseAndTheWorkReachesMainOnce) {
    // The second executor's commit conflicts with one a person made on main meanwhile; the
    // first merge-fix session leaves a mark and hangs, a later one resolves the rebase.
    GoalRoad road(
        "shell-wait [ -e @HOME@/second-started ] || { echo second.txt > second.txt && git add "
        "second.txt && git -c user.name=executor -c user.email=executor@kivo.invalid commit -q "
        "-m 'ENG-2: second' && (cd ../../../repo && echo main > second.txt && git add "
        "second.txt && git -c user.name=person -c user.email=person@kivo.invalid commit -q -m "
        "'main: second') && touch @HOME@/second-started; }");
    std::ofstream(road.roles_file, std::ios::app)
        << "[when В этом рабочем дереве идёт `git rebase main` с конфликтами по задаче ENG-2]\n"
           "init merge-fix\n"
           "shell-wait [ -e " + road.d.home.path() + "/fix-started ] || { touch " +
               road.d.home.path() + "/fix-started; exec sleep 600; }\n"
           "shell-wait echo resolved > second.txt && git add second.txt && GIT_EDITOR=true git "
           "-c user.name=fixer -c user.email=fixer@kivo.invalid rebase --continue\n"
           "result готово\nexit 0\n";
    const std::string id = first_daemon_until(road, "fix-started", &kivo_test::Running::kill);
    ASSERT_FALSE(testing::Test::HasFailure());

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    const json end = road.ended_after(id);
    ASSERT_NO_FATAL_FAILURE(expect_second_passed_alone(end));
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "ENG-1: first",
                                                  "main: second", "ENG-2: second"));
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1", "ENG-2"));
    EXPECT_EQ(played(road, "[when /linear:work ENG-2]"), 2u);
    EXPECT_FALSE(fs::exists(road.repos.repo() + ".worktrees/" + id + "/ENG-2"));
    EXPECT_EQ(road.repos.git(road.repos.repo(), {"branch", "--list", "kivo/*"}), "");
}

TEST(GoalRoad, AGoalStoppedByHandAndStartedAgainGoesOnWithTheStoppedRunsCommit) {
    GoalRoad road{std::string(kCommitThenHang)};
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);
    const std::string id = road.start_until_mark("second-started");
    ASSERT_FALSE(testing::Test::HasFailure());
    const auto stopped = road.d.post("/goals/" + id + "/stop");
    ASSERT_TRUE(stopped && stopped->status == 200) << (stopped ? stopped->body : "no answer");
    const json first_end = road.ended();
    ASSERT_EQ(first_end.value("goal_id", ""), id) << first_end.dump();

    // Started again by hand: the plan is asked for again, and the stopped run's commit is the
    // issue's change.
    const std::string again = road.start({{"target", kProject}});
    ASSERT_NE(again, id);
    road.approve_when_asked(again);
    const json end = road.goal_when([&](const json& g) {
        return g.value("goal_id", "") == again && g.value("phase", "") != "running";
    });
    ASSERT_NO_FATAL_FAILURE(expect_second_passed_alone(end));
    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "ENG-1: first", "ENG-2: second"));
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1", "ENG-2"));
    EXPECT_EQ(played(road, "[when /linear:work ENG-2]"), 2u);
    // The taken-over tree went with the pass; nothing of the stopped run is left.
    EXPECT_FALSE(fs::exists(road.repos.repo() + ".worktrees/" + id + "/ENG-2"));
    EXPECT_EQ(road.repos.git(road.repos.repo(), {"branch", "--list", "kivo/" + id + "/*"}), "");
}

// The executor of `issue` that commits `file` as "<issue>: <what>", leaves the mark
// "<file>-started" in the home and hangs; a later one finds the mark and answers done without
// changing anything.
std::string commit_then_hang(std::string_view issue, std::string_view file,
                             std::string_view what) {
    return fmt::format(
        "[when /linear:work {0}]\ninit executor\nshell-wait [ -e @HOME@/{1}-started ] || {{ "
        "echo {1} > {1} && git add {1} && git -c user.name=executor "
        "-c user.email=executor@kivo.invalid commit -q -m '{0}: {2}' && touch "
        "@HOME@/{1}-started && exec sleep 600; }}\nresult готово\nexit 0\n",
        issue, file, what);
}

// A road whose first executor commits ENG-1's work, leaves the mark "first.txt-started" and
// hangs; the executor after it finds the mark and answers done without changing anything.
void first_commits_then_hangs(GoalRoad& road) {
    std::string script = commit_then_hang("ENG-1", "first.txt", "first") +
                         roles(commit_line("second.txt", "ENG-2: second"));
    for (auto at = script.find("@HOME@"); at != std::string::npos; at = script.find("@HOME@")) {
        script.replace(at, 6, road.d.home.path());
    }
    std::ofstream(road.roles_file) << script;
}

// Starts a goal of `target` on the road's running daemon, approves it, and stops it by hand
// once ENG-1's executor has committed: the run id.
std::string stopped_after_first_commit(GoalRoad& road, const std::string& target) {
    const std::string id = road.start({{"target", target}});
    road.approve_when_asked(id);
    EXPECT_TRUE(kivo_test::eventually(
        [&] { return fs::exists(road.d.home / "first.txt-started"); }, kWaitLimit))
        << road.get("/goal").dump();
    const auto stopped = road.d.post("/goals/" + id + "/stop");
    EXPECT_TRUE(stopped && stopped->status == 200) << (stopped ? stopped->body : "no answer");
    EXPECT_EQ(road.ended().value("goal_id", ""), id);
    return id;
}

// A goal stopped by hand after an executor committed, started again by hand with another text
// of the target (the issue's key, the project, the project's name in another case): the new run
// goes on with the stopped run's commit of the issue as when the text is the same, whatever the
// two targets' texts, so the work reaches main once and nothing of the stopped run is left.
TEST(GoalRoad, AHandStartOfAnotherTargetGoesOnWithTheStoppedRunsCommitOfTheIssue) {
    struct Case {
        std::string first;  // the targets of the two runs
        std::string second;
        json outcomes;  // of the second run
        std::vector<std::string> delivered;
    };
    const Case cases[] = {
        // The project, then the issue's key.
        {std::string(kProject), "ENG-1", {{"ENG-1", "pass"}}, {"ENG-1"}},
        // The issue's key, then the project: a wider target.
        {"ENG-1", std::string(kProject), {{"ENG-1", "pass"}, {"ENG-2", "pass"}},
         {"ENG-1", "ENG-2"}},
        // The project, then its name in capitals.
        {std::string(kProject), "SITE LAUNCH",
         {{"ENG-1", "pass"}, {"ENG-2", "pass"}}, {"ENG-1", "ENG-2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + ", then " + c.second);
        GoalRoad road("");
        first_commits_then_hangs(road);
        kivo_test::Running daemon(road.d, kRunLimit);
        LogOnFailure log(daemon);
        ASSERT_TRUE(daemon.up);
        const std::string id = stopped_after_first_commit(road, c.first);
        ASSERT_FALSE(testing::Test::HasFailure());

        const std::string again = road.start({{"target", c.second}});
        road.approve_when_asked(again);
        const json end = road.goal_when([&](const json& g) {
            return g.value("goal_id", "") == again && g.value("phase", "") != "running";
        });
        ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
        EXPECT_EQ(end["end"], "converged") << end.dump();
        EXPECT_EQ(end["outcomes"], c.outcomes) << end.dump();
        EXPECT_EQ(end.value("escalations", json::array()), json::array()) << end.dump();
        std::vector<std::string> subjects = {"start", "verify manifest"};
        for (const std::string& issue : c.delivered) {
            subjects.push_back(issue == "ENG-1" ? "ENG-1: first" : "ENG-2: second");
        }
        EXPECT_EQ(road.main_subjects(), subjects);
        EXPECT_TRUE(road.main_is_linear());
        EXPECT_EQ(released_in_order(road.tracker), c.delivered);
        EXPECT_EQ(played(road, "[when /linear:work ENG-1]"), 2u);
        // The taken-over tree went with the pass; nothing of the stopped run is left.
        EXPECT_FALSE(fs::exists(road.repos.repo() + ".worktrees/" + id + "/ENG-1"));
        EXPECT_EQ(road.repos.git(road.repos.repo(), {"branch", "--list", "kivo/*"}), "");
        expect_quiet_end(road, road.d);
    }
}

// A stopped run's work the next run cannot take (its tree locked, so git will not move it) is
// named in that run's status and report, with its branch, its commit and its tree, and left
// where it is: the new run works the issue afresh.
TEST(GoalRoad, AStoppedRunsWorkANewRunCannotTakeIsNamedWithItsBranchAndCommit) {
    GoalRoad road("");
    first_commits_then_hangs(road);
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);
    const std::string id = stopped_after_first_commit(road, std::string(kProject));
    ASSERT_FALSE(testing::Test::HasFailure());
    const std::string tree = road.repos.repo() + ".worktrees/" + id + "/ENG-1";
    const std::string commit = road.repos.git(tree, {"rev-parse", "HEAD"});
    road.repos.git(road.repos.repo(), {"worktree", "lock", tree});

    const std::string again = road.start({{"target", "ENG-1"}});
    road.approve_when_asked(again);
    const json end = road.goal_when([&](const json& g) {
        return g.value("goal_id", "") == again && g.value("phase", "") != "running";
    });
    const std::string named = "ENG-1: работа прогона " + id + " осталась на ветке kivo/" + id +
                              "/ENG-1 (коммит " + commit.substr(0, 12) + ", дерево " + tree +
                              ") — git [\"worktree\", \"move\", ";
    EXPECT_THAT(end.value("escalations", std::vector<std::string>{}),
                ::testing::Contains(::testing::StartsWith(named)))
        << end.dump();
    (void)road.reported();
    const auto db = kivo_test::open_db(road.d.data / "core.db");
    const json dossier = json::parse(kivo_test::query_text(
        db, "SELECT dossier_json FROM goal_report_dossiers WHERE run_id = '" + again + "'"));
    EXPECT_THAT(dossier.value("escalations", std::vector<std::string>{}),
                ::testing::Contains(::testing::StartsWith(named)))
        << dossier.dump();
    // The work stays where it was, for the person the escalation calls.
    EXPECT_EQ(road.repos.git(tree, {"rev-parse", "HEAD"}), commit);
    EXPECT_EQ(road.repos.git(road.repos.repo(), {"rev-parse", "kivo/" + id + "/ENG-1"}), commit);
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest"));
}

// A stopped run the operator forgot is gone from the history, not its work: the next run of the
// issue, whatever its target's text, goes on with the forgotten run's commit, also when the
// daemon was killed right after the forget, and leaves nothing of that run behind.
TEST(GoalRoad, AForgottenRunsCommitIsTakenOverByTheNextRunOfItsIssue) {
    struct Case {
        std::string first;  // the target of the forgotten run
        bool current;       // forgotten by DELETE /goal rather than DELETE /goals/<run>
        bool kill;          // the daemon is killed between the forget and the next start
    };
    const Case cases[] = {
        {std::string(kProject), false, false},
        {std::string(kProject), true, true},
        {"ENG-1", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + (c.current ? ", DELETE /goal" : ", DELETE /goals/<run>") +
                     (c.kill ? ", kill -9" : ""));
        GoalRoad road("");
        first_commits_then_hangs(road);
        std::optional<kivo_test::Running> daemon;
        daemon.emplace(road.d, kRunLimit);
        std::optional<LogOnFailure> log;
        log.emplace(*daemon);
        ASSERT_TRUE(daemon->up);
        const std::string id = stopped_after_first_commit(road, c.first);
        ASSERT_FALSE(testing::Test::HasFailure());
        // A kill while the stopped run's report writer starts would leave an agent that never
        // read its prompt: the kill comes once that report is in.
        if (c.kill) road.reported();
        const std::string tree = road.repos.repo() + ".worktrees/" + id + "/ENG-1";
        const std::string commit = road.repos.git(tree, {"rev-parse", "HEAD"});
        const auto forgot = kivo_test::raw_request(
            road.d.port,
            kivo_test::http_request(road.d.port, "DELETE", c.current ? "/goal" : "/goals/" + id));
        ASSERT_TRUE(forgot && forgot->status == 200) << (forgot ? forgot->body : "no answer");
        EXPECT_EQ(road.get("/goals"), json::array());
        if (c.kill) {
            log.reset();
            (void)daemon->kill();
            daemon.emplace(road.d, kRunLimit);
            log.emplace(*daemon);
            ASSERT_TRUE(daemon->up);
        }

        const std::string again = road.start({{"target", "ENG-1"}});
        road.approve_when_asked(again);
        const json end = road.goal_when([&](const json& g) {
            return g.value("goal_id", "") == again && g.value("phase", "") != "running";
        });
        ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
        EXPECT_EQ(end["end"], "converged") << end.dump();
        EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}})) << end.dump();
        EXPECT_EQ(end.value("escalations", json::array()), json::array()) << end.dump();
        // The forgotten run's commit is what main received; the executor after it added nothing.
        EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "ENG-1: first"));
        EXPECT_EQ(road.repos.git(road.repos.repo(), {"rev-parse", "main"}), commit);
        EXPECT_EQ(released_in_order(road.tracker), std::vector<std::string>{"ENG-1"});
        EXPECT_EQ(played(road, "[when /linear:work ENG-1]"), 2u);
        EXPECT_FALSE(fs::exists(tree));
        EXPECT_FALSE(fs::exists(road.repos.repo() + ".worktrees/" + id));
        EXPECT_EQ(road.repos.git(road.repos.repo(), {"branch", "--list", "kivo/*"}), "");
        expect_quiet_end(road, road.d);
    }
}

// An interrupted run that the boot will still restart cannot be forgotten: DELETE answers 409
// and says to stop it first, before the boot has come to the restart as well; the stop takes it
// out of the queue, and then it is forgotten for good, the boot restarting nothing. The boot
// is held at its worktree sweep by a tracker that holds the read of a stray tree's issue.
TEST(GoalRoad, ARunWaitingForItsRestartIsForgottenOnlyOnceStopped) {
    GoalRoad road(
        "shell-wait [ -e @HOME@/second-started ] || { touch @HOME@/second-started; "
        "exec sleep 600; }\n" +
        commit_line("second.txt", "ENG-2: second"));
    const std::string id = first_daemon_until(road, "second-started", &kivo_test::Running::kill);
    ASSERT_FALSE(testing::Test::HasFailure());
    road.repos.git(road.repos.repo(), {"worktree", "add", "-q", "-b", "stray",
                                       road.repos.repo() + ".worktrees/ENG-9"});
    road.tracker.hold_reads_of("ENG-9");

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    // The status and the parsed body of `method` on `target`.
    const auto call = [&](std::string_view method, const std::string& target) {
        const auto r = kivo_test::raw_request(road.d.port,
                                              kivo_test::http_request(road.d.port, method, target));
        EXPECT_TRUE(r);
        return r ? std::pair(r->status, json::parse(r->body, nullptr, false))
                 : std::pair(0u, json());
    };
    // Whether GET /goals lists the run.
    const auto listed = [&] {
        for (const auto& run : road.get("/goals")) {
            if (run.value("goal_id", "") == id) return true;
        }
        return false;
    };
    const auto refused = std::pair(
        409u, json{{"error", "прогон ждёт авто-перезапуска — сначала останови его (/goals/" + id +
                                 "/stop)"}});
    EXPECT_EQ(call("DELETE", "/goals/" + id), refused);
    ASSERT_TRUE(
        kivo_test::eventually([&] { return road.tracker.held_reads() > 0; }, kWaitLimit));
    EXPECT_EQ(call("DELETE", "/goals/" + id), refused);
    EXPECT_EQ(call("DELETE", "/goal"),
              std::pair(409u, json{{"error", "цель идёт — сначала останови её (/goal/stop)"}}));
    EXPECT_TRUE(listed());

    EXPECT_EQ(call("POST", "/goals/" + id + "/stop"),
              std::pair(200u, json{{"ok", true}, {"phase", "stopped"}}));
    EXPECT_EQ(call("DELETE", "/goals/" + id), std::pair(200u, json{{"ok", true}}));
    EXPECT_FALSE(listed());
    road.tracker.hold_reads_of(std::nullopt);

    // Started again by hand, the goal runs alone: nothing restarted the forgotten run. While it
    // waits for its approval it is live, and cannot be forgotten either.
    const std::string again = road.start({{"target", kProject}});
    (void)road.goal_when([](const json& g) { return g.value("stage", "") == "awaiting_approval"; });
    EXPECT_EQ(call("DELETE", "/goals/" + again),
              std::pair(409u, json{{"error", "цель идёт — сначала останови её (/goals/{run_id}/stop)"}}));
    road.approve_when_asked(again);
    const json end = road.goal_when([&](const json& g) {
        return g.value("goal_id", "") == again && g.value("phase", "") != "running";
    });
    ASSERT_NO_FATAL_FAILURE(expect_second_passed_alone(end));
    EXPECT_FALSE(end.contains("resumed_from")) << end.dump();
    const json history = road.get("/goals");
    ASSERT_TRUE(history.is_array()) << history.dump();
    EXPECT_EQ(history.size(), 1u) << history.dump();
    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "ENG-1: first", "ENG-2: second"));
    // The forgotten run's tree held nothing: it went with the new run's end, branch and folder.
    EXPECT_FALSE(fs::exists(road.repos.repo() + ".worktrees/" + id)) << id;
    EXPECT_EQ(road.repos.git(road.repos.repo(), {"branch", "--list", "kivo/" + id + "/*"}), "");
}

// A hand start of the target of an interrupted run that the boot will still restart is refused
// and says how to start afresh: started, it would have the restart refused beside it and leave
// the interrupted run's commit to a restart that never comes, working the issue from main
// again. The restart then goes on with that commit. The boot is held at its worktree sweep by
// a tracker that holds the read of a stray tree's issue.
TEST(GoalRoad, AHandStartOfATargetWaitingForItsRestartIsRefusedAndTheRestartGoesOn) {
    GoalRoad road{std::string(kCommitThenHang)};
    const std::string id = first_daemon_until(road, "second-started", &kivo_test::Running::kill);
    ASSERT_FALSE(testing::Test::HasFailure());
    road.repos.git(road.repos.repo(), {"worktree", "add", "-q", "-b", "stray",
                                       road.repos.repo() + ".worktrees/ENG-9"});
    road.tracker.hold_reads_of("ENG-9");

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    ASSERT_TRUE(
        kivo_test::eventually([&] { return road.tracker.held_reads() > 0; }, kWaitLimit));
    const auto refused = road.d.post("/goal", json{{"target", kProject}}.dump());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409u) << refused->body;
    EXPECT_EQ(json::parse(refused->body, nullptr, false),
              json({{"error", "цель ждёт авто-перезапуска: " + std::string(kProject) +
                                  " — она продолжится сама; чтобы начать заново, сначала "
                                  "останови прогон (/goals/" + id + "/stop)"},
                    {"goal_id", id}}));
    road.tracker.hold_reads_of(std::nullopt);

    const json end = road.ended_after(id);
    ASSERT_NO_FATAL_FAILURE(expect_second_passed_alone(end));
    EXPECT_EQ(end.value("resumed_from", ""), id) << end.dump();
    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "ENG-1: first", "ENG-2: second"));
    EXPECT_EQ(played(road, "[when /linear:work ENG-2]"), 2u);
    EXPECT_EQ(road.get("/goals").size(), 2u);
}

// A daemon killed outright in the middle of a verification: the next start finds the suite it
// left running, and what the suite moved out of its group, and kills both before going on.
TEST(GoalRoad, ASuiteCutOffByAKillOfTheDaemonIsGoneAfterTheRestart) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"));
    const fs::path home = road.d.home.path();
    // The first run of the suite leaves a process in a session of its own, then hangs; any later
    // run passes.
    std::ofstream(home / "suite.sh") << fmt::format(
        "[ -e '{0}/suite-started' ] && exit 0\n"
        "setsid sh -c 'echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; exec sleep 1000' "
        "'{0}/escapee.pid' </dev/null >/dev/null 2>&1 &\n"
        "while [ ! -s '{0}/escapee.pid' ]; do sleep 0.05; done\n"
        "echo $$ > '{0}/leader.pid.tmp' && mv '{0}/leader.pid.tmp' '{0}/leader.pid'\n"
        "touch '{0}/suite-started'\n"
        "exec sleep 1000\n",
        home.string());
    road.repos.write(road.repos.repo(), ".kivo/verify.toml",
                     "version = 1\nprepare = [[\"/bin/sh\", \"-c\", \"true\"]]\nsuite = [[\"/bin/sh\", \"" + (home / "suite.sh").string() +
                         "\"]]\n");
    road.repos.commit(road.repos.repo(), "long suite");

    int leader = 0;
    int escapee = 0;
    {
        kivo_test::Running first(road.d, kRunLimit);
        LogOnFailure log(first);
        ASSERT_TRUE(first.up);
        const std::string id = road.start({{"target", kProject}});
        road.approve_when_asked(id);
        ASSERT_TRUE(kivo_test::eventually([&] { return fs::exists(home / "leader.pid"); },
                                          kWaitLimit))
            << road.get("/goal").dump();
        leader = std::stoi(kivo_test::read_text_file(home / "leader.pid"));
        escapee = std::stoi(kivo_test::read_text_file(home / "escapee.pid"));
        first.kill();
    }
    const auto alive = [](int pid) {
        return kivo_core::platform::process_start_time(static_cast<uint32_t>(pid)) != 0;
    };
    // The crash left both running.
    EXPECT_TRUE(alive(leader));
    EXPECT_TRUE(alive(escapee));

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    for (int pid : {leader, escapee}) {
        EXPECT_TRUE(kivo_test::eventually([&] { return !alive(pid); })) << pid;
        if (alive(pid)) ::kill(pid, SIGKILL);  // leave nothing behind when it fails
    }
}

// The executor of the second issue that leaves a mark and hangs until it is killed.
constexpr std::string_view kHangingSecond =
    "shell-wait touch @HOME@/second-started; exec sleep 600";

// The agents of `road` that played the final reporter, or that never took a role: a reporter
// reads its prompt from its input, so one ended before it had read it took none.
std::size_t reporters_started(const GoalRoad& road) {
    std::size_t n = 0;
    for (const auto& agent : road.agents()) {
        n += !agent.role || agent.role == "[when Ты итоговый reporter автономного LOOP]" ? 1 : 0;
    }
    return n;
}

TEST(GoalRoad, TheKillSwitchMidGoalLeavesTheRunAsStoredAndStartsNoReporter) {
    GoalRoad road{std::string(kHangingSecond)};
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);
    const std::string id = road.start_until_mark("second-started");
    ASSERT_FALSE(testing::Test::HasFailure());

    const auto r = road.d.post("/killswitch");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    daemon.thread.join();  // the kill switch ends the process by itself

    const auto db = kivo_test::open_db(road.d.data / "core.db");
    EXPECT_EQ(kivo_test::query_text(db, "SELECT phase FROM goal_runs WHERE run_id = '" + id + "'"),
              "running");
    EXPECT_EQ(reporters_started(road), 0U);
    EXPECT_THAT(road.notifications(2),
                ::testing::UnorderedElementsAre("goal_awaiting_approval", "killswitch"));
}

TEST(GoalRoad, AShutdownDuringAVerificationLeavesNoProofLock) {
    // The suite fills the lock it runs under with files, so that letting it go takes a while:
    // only a daemon that waits for the run to unwind sees it gone.
    GoalRoad road(commit_line("second.txt", "ENG-2: second"), GoalRoad::two_issues(),
                  "for l in $(git rev-parse --git-common-dir)/kivo-proof-cache/loop/locks/*/; do "
                  "(cd $l && seq 1 50000 | xargs touch); done; touch @HOME@/suite-started; "
                  "exec sleep 600");
    const fs::path locks = fs::path(road.repos.repo()) / ".git/kivo-proof-cache/loop/locks";
    auto held_locks = [&] {
        std::error_code ec;
        auto it = fs::directory_iterator(locks, ec);
        return ec ? 0 : std::distance(it, fs::directory_iterator());
    };
    {
        kivo_test::Running daemon(road.d, kRunLimit);
        LogOnFailure log(daemon);
        ASSERT_TRUE(daemon.up);
        (void)road.start_until_mark("suite-started");
        ASSERT_FALSE(testing::Test::HasFailure());
        EXPECT_EQ(held_locks(), 1);
        daemon.stop();
    }
    EXPECT_EQ(held_locks(), 0);
}

// A `git` put first on the daemon's PATH that cuts the first fast-forward of the checkout in
// half, as a kill between its two steps does: it writes the merged tree into the checkout's index
// and files, leaves its pid in "ff-held" of the daemon's home and waits for "ff-release" there
// before git itself fast-forwards (moving the branch).
void hold_first_fast_forward(GoalRoad& road) {
    const fs::path bin = road.d.home / "bin";
    fs::create_directories(bin);
    std::string git;
    std::istringstream dirs(std::getenv("PATH"));
    for (std::string dir; git.empty() && std::getline(dirs, dir, ':');) {
        if (::access((fs::path(dir) / "git").c_str(), X_OK) == 0) git = fs::path(dir) / "git";
    }
    const std::string home = road.d.home.path();
    std::ofstream(bin / "git") << fmt::format(
        "#!/bin/sh\n"
        "case \" $* \" in *\" merge --ff-only \"*)\n"
        "  if [ ! -e '{1}/ff-held' ]; then\n"
        "    for last; do :; done\n"
        "    '{0}' read-tree -m -u HEAD \"$last\" || exit 1\n"
        "    echo $$ > '{1}/ff-held.tmp' && mv '{1}/ff-held.tmp' '{1}/ff-held'\n"
        "    while [ ! -e '{1}/ff-release' ]; do sleep 0.05; done\n"
        "  fi;;\n"
        "esac\n"
        "exec '{0}' \"$@\"\n",
        git, home);
    fs::permissions(bin / "git", fs::perms::owner_all);
    road.d.extra_env.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));
}

// The pid of the held fast-forward.
int held_git(const GoalRoad& road) {
    const std::string pid = kivo_test::read_text_file(road.d.home / "ff-held");
    return pid.empty() ? 0 : std::stoi(pid);
}

TEST(GoalRoad, AFastForwardCutInHalfByAKillIsFinishedAfterTheRestart) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"));
    hold_first_fast_forward(road);
    std::string id;
    {
        kivo_test::Running first(road.d, kRunLimit);
        LogOnFailure log(first);
        ASSERT_TRUE(first.up);
        id = road.start_until_mark("ff-held");
        const int git = held_git(road);
        ASSERT_GT(git, 0);
        first.kill();
        ::kill(git, SIGKILL);  // git dies with the daemon before it moves the branch
    }
    // What the kill left: ENG-1's file staged in the checkout, main where it was.
    EXPECT_EQ(road.git_status(), "A  first.txt");
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest"));
    std::ofstream(road.d.home / "ff-release").flush();

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    expect_both_delivered_once(road, road.ended_after(id));
    EXPECT_EQ(road.git_status(), "");
    const auto db = kivo_test::open_db(road.d.data / "core.db");
    EXPECT_EQ(kivo_test::query_int(db,
                                   "SELECT count(*) FROM actions WHERE decision = "
                                   "'merge-ff-finish' AND issue = 'ENG-1'"),
              1);
}

TEST(GoalRoad, AStopDuringTheFastForwardLeavesItWholeAndTheNextStartPublishesIt) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"));
    hold_first_fast_forward(road);
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);
    const std::string id = road.start_until_mark("ff-held");
    ASSERT_GT(held_git(road), 0);
    // The stop waits for the run to end, which waits for the fast-forward.
    auto stop = std::async(std::launch::async,
                           [&] { return road.d.post("/goals/" + id + "/stop"); });
    ASSERT_TRUE(kivo_test::eventually(
        [&] { return road.get("/goal").value("phase", "") == "stopped"; }));
    std::ofstream(road.d.home / "ff-release").flush();
    const auto stopped = stop.get();
    ASSERT_TRUE(stopped && stopped->status == 200) << (stopped ? stopped->body : "no answer");
    // The fast-forward is not cut by the stop: main moves whole, the checkout stays clean.
    ASSERT_TRUE(kivo_test::eventually([&] { return road.main_subjects().size() == 3; },
                                      std::chrono::seconds(60)))
        << road.git_status();
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "ENG-1: first"));
    EXPECT_EQ(road.git_status(), "");

    // Started again by hand, the goal publishes ENG-1 without working it again.
    std::string again;
    ASSERT_TRUE(kivo_test::eventually(
        [&] {
            const auto r = road.d.post("/goal", json({{"target", kProject}}).dump());
            if (!r || r->status != 202) return false;
            again = json::parse(r->body, nullptr, false).value("goal_id", "");
            return true;
        },
        std::chrono::seconds(60)));
    road.approve_when_asked(again);
    const json done = road.goal_when([&](const json& g) {
        return g.value("goal_id", "") == again && g.value("phase", "") != "running";
    });
    expect_both_delivered_once(road, done);
    EXPECT_EQ(road.git_status(), "");
}

// A daemon started with a umask that takes nothing away: the directory of the proof files it
// makes is the user's alone; the evidence key it is pointed at, planted as a link (to a key of
// someone else's choosing) in a directory everybody may write to, is refused rather than read,
// and nothing is signed with it: the verification runs without the cache, the goal is delivered
// all the same, and the log says why and names the open directory.
TEST(GoalRoad, UnderNoUmaskTheProofFilesArePrivateAndAPlantedKeyIsRefused) {
    GoalRoad road("", {{.identifier = "ENG-1", .title = "Первая", .labels = {"web"}}});
    road.d.launcher = {"/bin/sh", "-c", "umask 000 && exec \"$0\" \"$@\""};
    const fs::path shared = road.d.home / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all);
    std::ofstream(road.d.home / "planted.key") << "a key someone else chose";
    fs::create_symlink(road.d.home / "planted.key", shared / "evidence.key");
    road.d.extra_env.emplace_back("KIVO_PROOF_HOST_ID_FILE",
                                  road.d.home / ".kivo/proof-host-id");
    road.d.extra_env.emplace_back("EVIDENCE_KEY_FILE", (shared / "evidence.key").string());
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const json end = road.run_to_end({{"target", kProject}});
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}})) << end.dump();
    const auto mode = [](const fs::path& path) {
        return fs::status(path).permissions() & fs::perms::mask;
    };
    EXPECT_EQ(mode(road.d.home / ".kivo"), fs::perms::owner_all);
    EXPECT_EQ(mode(road.d.home / ".kivo/proof-host-id"),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(kivo_test::read_text_file(road.d.home / "planted.key"), "a key someone else chose");
    // Nothing was signed: the cache holds no proof.
    const fs::path entries =
        fs::path(road.repos.repo()) / ".git/kivo-proof-cache/loop/entries";
    std::error_code ec;
    EXPECT_EQ(std::distance(fs::directory_iterator(entries, ec), fs::directory_iterator()), 0);
    const auto db = kivo_test::open_db(road.d.data / "core.db");
    EXPECT_THAT(kivo_test::query_text(db, "SELECT ifnull(group_concat(why, char(10)), '') FROM "
                                          "actions WHERE decision = 'verify-cache-bypass'"),
                HasSubstr("proof file " + (shared / "evidence.key").string() +
                          ": a symbolic link — refused"));
    const auto out = daemon.stop();
    EXPECT_THAT(out.out, HasSubstr("WARN kivo_core::verify: файл кэша доказательств отвергнут — "
                                   "проверка идёт без кэша file=" +
                                   (shared / "evidence.key").string() +
                                   " why=\"a symbolic link\""));
    EXPECT_THAT(out.out, HasSubstr("WARN kivo_core::verify: каталог ключа доказательств открыт не "
                                   "только владельцу dir=" + shared.string() + " mode=0777"));
}

// A stop that lands while ENG-1's move to "Ready to Release" is on its way to a slow tracker:
// the move is answered, not cut off, and the stopped run's status and report have ENG-1 merged
// and passed. The goal started again by hand moves nothing twice, and its report has ENG-1 as
// delivered before it, not as an issue without a final PASS.
TEST(GoalRoad, AStopDuringAMoveWaitsForItAndTheNextRunNeitherMovesNorMissesTheIssue) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"));
    road.tracker.slow_changes_to("Ready to Release", std::chrono::seconds(3));
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);
    const std::string id = road.start_until([&] { return road.tracker.slowed_changes() > 0; });
    ASSERT_EQ(road.tracker.slowed_changes(), 1u);
    const auto stopped = road.d.post("/goals/" + id + "/stop");
    ASSERT_TRUE(stopped && stopped->status == 200) << (stopped ? stopped->body : "no answer");
    road.tracker.slow_changes_to(std::nullopt);

    const json end = road.get("/goal");
    ASSERT_EQ(end.value("goal_id", ""), id) << end.dump();
    EXPECT_EQ(end.value("phase", ""), "stopped") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}})) << end.dump();
    EXPECT_EQ(road.tracker.state_of("ENG-1"), "Ready to Release");
    EXPECT_EQ(dossier_outcomes(road, id)["ENG-1"], "pass");

    const std::string again = road.start({{"target", kProject}});
    road.approve_when_asked(again);
    const json done = road.goal_when([&](const json& g) {
        return g.value("goal_id", "") == again && g.value("phase", "") != "running";
    });
    ASSERT_NO_FATAL_FAILURE(expect_second_passed_alone(done));
    EXPECT_EQ(moves_of(road.tracker, "ENG-1"), std::vector<std::string>{"Ready to Release"});
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1", "ENG-2"));
    EXPECT_EQ(played(road, "[when /linear:work ENG-1]"), 1u);
    const auto delivered = dossier_outcomes(road, again);
    EXPECT_EQ(delivered, (std::map<std::string, std::string>{{"ENG-1", "pass"}, {"ENG-2", "pass"}}));
}

TEST(GoalRoad, AKillDuringTheBootBeforeTheRestartLeavesTheGoalToTheNextStart) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"));
    const std::string id = killed_with_first_pass_unpublished(road);
    ASSERT_FALSE(testing::Test::HasFailure());
    // A tree outside any run, whose issue the next boot's sweep asks the tracker about: the
    // tracker holds that question, and the daemon is killed while it waits.
    road.repos.git(road.repos.repo(), {"worktree", "add", "-q", "-b", "stray",
                                       road.repos.repo() + ".worktrees/ENG-9"});
    road.tracker.hold_reads_of("ENG-9");
    {
        kivo_test::Running second(road.d, kRunLimit);
        LogOnFailure log(second);
        ASSERT_TRUE(second.up);
        ASSERT_TRUE(
            kivo_test::eventually([&] { return road.tracker.held_reads() > 0; }, kWaitLimit));
        second.kill();
    }
    const auto db = kivo_test::open_db(road.d.data / "core.db");
    EXPECT_EQ(kivo_test::query_int(db,
                                   "SELECT count(*) FROM goal_runs WHERE ended_at IS NULL "
                                   "AND run_id = '" +
                                       id + "'"),
              1);
    road.tracker.hold_reads_of(std::nullopt);

    kivo_test::Running third(road.d, kRunLimit);
    LogOnFailure log(third);
    ASSERT_TRUE(third.up);
    expect_both_delivered_once(road, road.ended_after(id));
    // One run before the kills and the one that finished its work: the boot cut off in between
    // started none.
    const json history = road.get("/goals");
    ASSERT_TRUE(history.is_array()) << history.dump();
    EXPECT_EQ(history.size(), 2u) << history.dump();
    for (const auto& run : history) {
        if (run.value("goal_id", "") != id) continue;
        EXPECT_EQ(run.value("error", ""),
                  "демон перезапущен — прогон оборван, авто-перезапуск цели")
            << run.dump();
    }
}

TEST(GoalRoad, APassHeldByTheRateLimitAsTheLastIssueIsPublishedByTheResumedRun) {
    GoalRoad road("", {{.identifier = "ENG-1", .title = "Первая", .labels = {"web"}}});
    road.tracker.rate_limit_changes_to("Ready to Release");
    std::string id;
    {
        kivo_test::Running first(road.d, kRunLimit);
        LogOnFailure log(first);
        ASSERT_TRUE(first.up);
        id = road.start_until([&] { return road.tracker.limited_changes() > 0; });
        ASSERT_FALSE(testing::Test::HasFailure());
        first.kill();
    }
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "ENG-1: first"));

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    // The resumed run meets the limit too and waits for the window, which opens meanwhile.
    const auto db = kivo_test::open_db(road.d.data / "core.db");
    const auto parks = [&] {
        return kivo_test::query_int(db,
                                    "SELECT count(*) FROM actions WHERE decision = "
                                    "'rate-limit-park' AND run_id != '" +
                                        id + "'");
    };
    ASSERT_TRUE(kivo_test::eventually(
        [&] {
            const json g = road.get("/goal");
            return parks() > 0 || (g.is_object() && g.value("goal_id", id) != id &&
                                   g.value("phase", "running") != "running");
        },
        kWaitLimit));
    const json parked = road.get("/goal");
    EXPECT_NE(parked.value("goal_id", id), id);
    EXPECT_EQ(parked.value("phase", ""), "running") << parked.dump();
    road.tracker.rate_limit_changes_to(std::nullopt);
    const json end = road.ended_after(id);
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["end"], "converged") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}}));
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1"));
    EXPECT_EQ(played(road, "[when /linear:work ENG-1]"), 1u);
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "ENG-1: first"));
}

// What an agent can plant in the shared repository for git to start by itself: the hooks, the
// file-system monitor, an external diff program, and a filter driver and a text conversion
// for *.txt. Each run appends a line to planted.log in the daemon's home: what ran, whose git
// started it ("agent" when an agent is its nearest ancestor of the two, "daemon" when the
// daemon is, "other" for this test's own git) and whether the tracker key was in its
// environment.
class Planted {
  public:
    explicit Planted(GoalRoad& road) : repo_(road.repos.repo()), log_(road.d.home / "planted.log") {
        const std::string record = road.d.home / "planted.sh";
        kivo_test::write_file(record,
                              fmt::format(R"(#!/bin/sh
who=other
p=$PPID
while [ -n "$p" ] && [ "$p" -gt 1 ]; do
  case $(cat /proc/$p/comm 2>/dev/null) in
    fake_agent) who=agent; break;;
    kivo-daemon) who=daemon; break;;
  esac
  p=$(sed 's/.*) //' /proc/$p/stat 2>/dev/null | cut -d' ' -f2)
done
key=no; [ -n "${{KIVO_LINEAR_API_KEY+set}}" ] && key=yes
echo "$1 $who key=$key" >> '{}'
case $1 in
  filter) exec cat;;
  fsmonitor) exit 1;;
  textconv) exec cat "$2";;
  hook-reference-transaction|hook-post-rewrite) exec cat >/dev/null;;
esac
exit 0
)",
                                          log_.string()),
                              0755);
        for (const char* hook :
             {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit", "pre-merge-commit",
              "pre-rebase", "post-checkout", "post-merge", "post-rewrite", "reference-transaction",
              "post-index-change", "pre-auto-gc"}) {
            kivo_test::write_file(repo_ + "/.git/hooks/" + hook,
                                  fmt::format("#!/bin/sh\nexec '{}' hook-{}\n", record, hook),
                                  0755);
        }
        const std::string monitor = road.d.home / "fsmonitor.sh";
        kivo_test::write_file(monitor, fmt::format("#!/bin/sh\nexec '{}' fsmonitor\n", record),
                              0755);
        road.repos.git(repo_, {"config", "core.fsmonitor", monitor});
        road.repos.git(repo_, {"config", "filter.planted.clean", "'" + record + "' filter"});
        road.repos.git(repo_, {"config", "filter.planted.smudge", "'" + record + "' filter"});
        road.repos.git(repo_, {"config", "diff.external", "'" + record + "' external-diff"});
        road.repos.git(repo_, {"config", "diff.planted.textconv", "'" + record + "' textconv"});
    }

    // Plain git in the repository, as a person would run it, starts what was planted: the
    // plants work. The log is emptied afterwards.
    void expect_live() {
        const std::string probe = "cd '" + repo_ +
                                  "' && git status --porcelain >/dev/null && git checkout -q -b "
                                  "probe && git checkout -q main && git branch -q -D probe && "
                                  "git diff HEAD~1 HEAD >/dev/null && "
                                  "git diff --no-ext-diff HEAD~1 HEAD >/dev/null";
        ASSERT_EQ(std::system(probe.c_str()), 0);
        const std::string seen = kivo_test::read_text_file(log_);
        for (const char* ran :
             {"fsmonitor other", "hook-post-checkout other", "hook-reference-transaction other",
              "external-diff other", "textconv other"}) {
            EXPECT_THAT(seen, HasSubstr(ran));
        }
        fs::remove(log_);
    }

    // Each line of the log so far.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(kivo_test::read_text_file(log_));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

  private:
    std::string repo_;
    fs::path log_;
};

// An agent that writes the shared repository's git directory plants hooks, a file-system
// monitor, an external diff program, a text conversion and a filter driver: the daemon's own
// git (worktrees, status, the review's diff, rebase, the fast-forward in the operator's
// checkout, branch removal) starts none of the first four, and the filter, which repositories
// use for large files, runs without the tracker key.
TEST(GoalRoad, TheDaemonsGitStartsNoPlantedHookOrMonitorAndFiltersRunWithoutTheKey) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"));
    road.repos.write(road.repos.repo(), ".gitattributes", "*.txt filter=planted diff=planted\n");
    road.repos.write(road.repos.repo(), "notes.txt", "notes\n");
    road.repos.commit(road.repos.repo(), "attributes");
    Planted planted(road);
    ASSERT_NO_FATAL_FAILURE(planted.expect_live());
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const json end = road.run_to_end({{"target", kProject}});
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["end"], "converged") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "pass"}}));
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "attributes",
                                                  "ENG-1: first", "ENG-2: second"));
    EXPECT_EQ(road.git_status(), "");

    std::set<std::string> by_daemon;
    std::vector<std::string> with_key;
    for (const std::string& line : planted.lines()) {
        if (line.find(" daemon ") != std::string::npos)
            by_daemon.insert(line.substr(0, line.find(' ')));
        if (line.ends_with("key=yes")) with_key.push_back(line);
    }
    EXPECT_EQ(by_daemon, std::set<std::string>{"filter"});
    EXPECT_THAT(with_key, ElementsAre());
}

// The suite of a repository whose submodule "sub" has a submodule of its own, "sub/deep": it
// needs a file of each.
constexpr std::string_view kSubmoduleSuite =
    "[ -e sub/data.txt ] || { echo 'sub/data.txt отсутствует'; exit 1; }; "
    "[ -e sub/deep/deep.txt ] || { echo 'sub/deep/deep.txt отсутствует'; exit 1; }";

// Gives the road's repository the submodule "sub" (its URL a local path) holding the submodule
// "deep" (its URL relative to its superproject's), both checked out in the main checkout and
// committed; then the repositories they came from are gone, so that only the main checkout
// holds their objects.
void add_nested_submodule(GoalRoad& road) {
    kivo_test::GitRepos& repos = road.repos;
    const std::string deep = repos.add_plain_repo("deep", "deep.txt", "deep\n");
    const std::string lib = repos.add_plain_repo("lib", "data.txt", "data\n");
    repos.add_submodule(lib, "../deep", "deep");
    repos.commit(lib, "deep");
    repos.add_submodule(repos.repo(), lib, "sub");
    repos.commit(repos.repo(), "sub");
    fs::remove_all(lib);
    fs::remove_all(deep);
}

// A worktree gets the repository's submodules, nested ones too, checked out at the commits its
// branch records, from the main checkout (their own repositories are gone): the suite that
// needs their files passes in the worktrees as in the main checkout, and the main checkout's
// configuration is left as it was. Every issue's tree and the run's folder are gone after it.
TEST(GoalRoad, ASuiteThatNeedsNestedSubmodulesPassesInWorktreesThatTakeThemFromTheMainCheckout) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"), GoalRoad::two_issues(),
                  std::string(kSubmoduleSuite));
    ASSERT_NO_FATAL_FAILURE(add_nested_submodule(road));
    const std::string config = road.repos.git(road.repos.repo(), {"config", "--local", "--list"});
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const json end = road.run_to_end({{"target", kProject}});
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["end"], "converged") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "pass"}}));
    for (const auto& attempt : end["verify_history"]) {
        EXPECT_EQ(attempt.value("verdict", ""), "pass") << attempt.dump();
    }
    EXPECT_EQ(end.value("escalations", json::array()), json::array()) << end.dump();
    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "sub", "ENG-1: first", "ENG-2: second"));
    EXPECT_EQ(road.git_status(), "");
    EXPECT_EQ(road.repos.git(road.repos.repo(), {"config", "--local", "--list"}), config);
    // Removed after the run's last status, once its trees are.
    EXPECT_TRUE(kivo_test::eventually(
        [&] { return !fs::exists(road.repos.repo() + ".worktrees/" + road.run_id); }, 60s));
    expect_quiet_end(road, road.d);
}

// A submodule that the main checkout does not hold and whose URL leads nowhere cannot be
// checked out in the issue's worktree: the issue is escalated naming it before any executor
// works there, rather than failing its verification for want of the submodule's files.
TEST(GoalRoad, ASubmoduleThatCannotBeCheckedOutEscalatesItsIssueNamingIt) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"), GoalRoad::two_issues(),
                  "[ -e sub/data.txt ] || { echo 'sub/data.txt отсутствует'; exit 1; }");
    kivo_test::GitRepos& repos = road.repos;
    const std::string lib = repos.add_plain_repo("lib", "data.txt", "data\n");
    repos.add_submodule(repos.repo(), lib, "sub");
    repos.commit(repos.repo(), "sub");
    repos.git(repos.repo(), {"submodule", "deinit", "-q", "-f", "sub"});
    fs::remove_all(fs::path(repos.repo()) / ".git/modules");
    fs::remove_all(lib);
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const json end = road.run_to_end({{"target", kProject}});
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["outcomes"].value("ENG-1", ""), "failed-needs-human") << end.dump();
    EXPECT_THAT(end.value("escalations", std::vector<std::string>{}),
                ::testing::Contains(::testing::StartsWith("ENG-1: сабмодуль sub не выгружен")))
        << end.dump();
    EXPECT_EQ(end["verify_history"], json::array()) << end.dump();
    EXPECT_EQ(played(road, "[when /linear:work ENG-1]"), 0u);
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "sub"));
}

// A submodule whose URL is relative ("../lib") in a repository without a remote, which the main
// checkout never initialised: git takes such a URL from the directory of the tree it runs in,
// and the worktree's is not where the submodule's repository lies. The worktree takes it from
// where it points from the main checkout, and the configuration the two share is left as it
// was, without a URL that leads nowhere.
TEST(GoalRoad, ASubmoduleWithARelativeUrlInARepositoryWithoutARemoteIsCheckedOut) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"), GoalRoad::two_issues(),
                  "[ -e sub/data.txt ] || { echo 'sub/data.txt отсутствует'; exit 1; }");
    kivo_test::GitRepos& repos = road.repos;
    repos.add_plain_repo("lib", "data.txt", "data\n");
    repos.git(repos.repo(), {"remote", "remove", "origin"});
    repos.add_submodule(repos.repo(), "../lib", "sub");
    repos.commit(repos.repo(), "sub");
    repos.git(repos.repo(), {"submodule", "deinit", "-q", "-f", "sub"});
    fs::remove_all(fs::path(repos.repo()) / ".git/modules");
    // Local paths are allowed as the user's configuration allows them.
    road.d.extra_env.emplace_back("GIT_CONFIG_COUNT", "1");
    road.d.extra_env.emplace_back("GIT_CONFIG_KEY_0", "protocol.file.allow");
    road.d.extra_env.emplace_back("GIT_CONFIG_VALUE_0", "always");
    const std::string config = repos.git(repos.repo(), {"config", "--local", "--list"});
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const json end = road.run_to_end({{"target", kProject}});
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "pass"}})) << end.dump();
    EXPECT_EQ(end.value("escalations", json::array()), json::array()) << end.dump();
    EXPECT_EQ(repos.git(repos.repo(), {"config", "--local", "--list"}), config);
    EXPECT_EQ(road.git_status(), "");
}

// Commits `file` in the submodule "sub" of the checkout `dir`, then its new pointer in the
// checkout: a shell line for an agent's script, run where the agent works.
std::string submodule_bump(std::string_view file, std::string_view subject) {
    return fmt::format(
        "cd sub && echo {0} > {0} && git add {0} && git -c user.name=executor "
        "-c user.email=executor@kivo.invalid commit -q -m '{1}' && cd .. && git add sub && "
        "git -c user.name=executor -c user.email=executor@kivo.invalid commit -q -m '{1}'",
        file, subject);
}

// ENG-1's executor commits "bump.txt" in the submodule and moves its pointer before its own
// commit; ENG-2's commits as the roles always do.
void bump_the_submodule_before_eng1_commits(GoalRoad& road) {
    std::string script = roles(commit_line("second.txt", "ENG-2: second"));
    const std::string first = commit_line("first.txt", "ENG-1: first");
    const std::size_t at = script.find(first);
    ASSERT_NE(at, std::string::npos);
    script.replace(at, first.size(),
                   "shell-wait " + submodule_bump("bump.txt", "ENG-1: bump") + "\n" + first);
    std::ofstream(road.roles_file) << script;
}

// Both issues merged in order with ENG-1's bump, the checkout clean and its submodule at the bump.
void expect_both_merged_with_the_bump(GoalRoad& road, const json& end) {
    EXPECT_EQ(end.value("escalations", json::array()), json::array()) << end.dump();
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "sub", "ENG-1: bump",
                                                  "ENG-1: first", "ENG-2: second"));
    EXPECT_EQ(road.git_status(), "");
    EXPECT_EQ(road.repos.git(road.repos.repo() + "/sub", {"log", "-1", "--format=%s"}),
              "ENG-1: bump");
}

// ENG-1 commits a change in the submodule and moves its pointer: the fast-forward brings the
// main checkout's submodule along, with the commit taken from the worktree's clone before that
// worktree goes, so main stays clean, and ENG-2's worktree gets the new commit from the main
// checkout.
TEST(GoalRoad, ASubmoduleCommitOfOneIssueReachesTheMainCheckoutAndTheNextIssuesWorktree) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"), GoalRoad::two_issues(),
                  std::string(kSubmoduleSuite) +
                      "; if [ -e first.txt ] && [ ! -e sub/bump.txt ]; then echo 'sub/bump.txt "
                      "отсутствует'; exit 1; fi");
    ASSERT_NO_FATAL_FAILURE(add_nested_submodule(road));
    ASSERT_NO_FATAL_FAILURE(bump_the_submodule_before_eng1_commits(road));
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const json end = road.run_to_end({{"target", kProject}});
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["end"], "converged") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "pass"}}));
    expect_both_merged_with_the_bump(road, end);
    EXPECT_TRUE(fs::exists(road.repos.repo() + "/sub/bump.txt"));
    expect_quiet_end(road, road.d);
}

// A daemon killed after the fast-forward of ENG-1 moved the submodule's pointer in the main
// checkout, before the checkout's submodule followed it: the restart, which publishes the
// merged issue, moves the submodule along too, with the commit taken from the killed run's
// worktree before that goes, so the main checkout is clean and ENG-2 merges. The kill comes
// while the submodule's follow reads what the checkout recorded before the fast-forward.
TEST(GoalRoad, AKillBeforeTheMainCheckoutsSubmoduleFollowedTheFastForwardIsFinishedAfterTheRestart) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"), GoalRoad::two_issues(),
                  std::string(kSubmoduleSuite));
    ASSERT_NO_FATAL_FAILURE(add_nested_submodule(road));
    ASSERT_NO_FATAL_FAILURE(bump_the_submodule_before_eng1_commits(road));
    const std::string hang = road.d.home / "hang-follow";
    const std::string reached = road.d.home / "follow-reached";
    kivo_test::write_file(hang, "");
    road.repos.isolated().put_git_shim(
        "if [ -e '" + hang + "' ] && [ \"$PWD\" = '" + road.repos.repo() +
        "' ]; then case \" $* \" in *' ls-tree '*) touch '" + reached +
        "'; exec sleep 600;; esac; fi");
    const std::string id =
        first_daemon_until(road, "follow-reached", &kivo_test::Running::kill);
    ASSERT_FALSE(testing::Test::HasFailure());
    fs::remove(hang);
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "sub",
                                                  "ENG-1: bump", "ENG-1: first"));

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    const json end = road.ended_after(id);
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "pass"}})) << end.dump();
    expect_both_merged_with_the_bump(road, end);
    EXPECT_EQ(played(road, "[when /linear:work ENG-1]"), 1u);
}

// A fast-forward that moves a submodule's pointer cut in half by a kill, as in
// AFastForwardCutInHalfByAKillIsFinishedAfterTheRestart: the checkout's submodule,
// left at the old commit, is no edit of anyone's, and the fast-forward is finished and the
// submodule moved along after the restart.
TEST(GoalRoad, AFastForwardThatMovesASubmoduleCutInHalfByAKillIsFinishedAfterTheRestart) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"), GoalRoad::two_issues(),
                  std::string(kSubmoduleSuite));
    ASSERT_NO_FATAL_FAILURE(add_nested_submodule(road));
    ASSERT_NO_FATAL_FAILURE(bump_the_submodule_before_eng1_commits(road));
    hold_first_fast_forward(road);
    std::string id;
    {
        kivo_test::Running first_daemon(road.d, kRunLimit);
        LogOnFailure log(first_daemon);
        ASSERT_TRUE(first_daemon.up);
        id = road.start_until_mark("ff-held");
        const int git = held_git(road);
        ASSERT_GT(git, 0);
        first_daemon.kill();
        ::kill(git, SIGKILL);
    }
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "sub"));
    std::ofstream(road.d.home / "ff-release").flush();

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    const json end = road.ended_after(id);
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "pass"}})) << end.dump();
    expect_both_merged_with_the_bump(road, end);
    EXPECT_EQ(played(road, "[when /linear:work ENG-1]"), 1u);
}

// ENG-1 alone, its suite needing "sub/later.txt" as well, a commit of the submodule that the
// main checkout makes while ENG-1's executor waits after its own commit.
struct MainMovesSubmodule {
    MainMovesSubmodule()
        : road("", {{.identifier = "ENG-1", .title = "Первая", .labels = {"web"}}},
               std::string(kSubmoduleSuite) +
                   "; [ -e sub/later.txt ] || { echo 'sub/later.txt отсутствует'; exit 1; }") {
        add_nested_submodule(road);
    }

    // The roles, with `before` ahead of them, ENG-1's executor waiting for the move.
    void write_roles(const std::string& before = "") {
        std::string script = roles("");
        const std::string first = commit_line("first.txt", "ENG-1: first");
        const std::size_t at = script.find(first);
        ASSERT_NE(at, std::string::npos);
        script.replace(at, first.size(),
                       first + "\nshell-wait touch '" + road.d.home.path() +
                           "/first-committed'; while [ ! -e '" + road.d.home.path() +
                           "/main-moved' ]; do sleep 0.05; done");
        std::ofstream(road.roles_file) << before + script;
    }

    // Starts the goal, moves the main checkout's submodule once ENG-1 has committed, and lets
    // the executor end: the run's end.
    json run() {
        road.run_id = road.start_until_mark("first-committed");
        const std::string sub = road.repos.repo() + "/sub";
        road.repos.write(sub, "later.txt", "later\n");
        road.repos.commit(sub, "later");
        road.repos.git(road.repos.repo(), {"add", "sub"});
        road.repos.git(road.repos.repo(), {"commit", "-q", "-m", "sub later"});
        kivo_test::write_file(road.d.home / "main-moved", "");
        return road.ended();
    }

    // What both ways of taking up the move end with.
    void expect_passed(const json& end) {
        ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
        EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}})) << end.dump();
        EXPECT_EQ(end.value("escalations", json::array()), json::array()) << end.dump();
        EXPECT_EQ(end["verify_history"].size(), 1u) << end.dump();
        EXPECT_THAT(road.main_subjects(),
                    ElementsAre("start", "verify manifest", "sub", "sub later", "ENG-1: first"));
        EXPECT_EQ(road.git_status(), "");
    }

    GoalRoad road;
};

// The proof's rebase moves the worktree's pointer, and the submodule follows it before the
// verification, which needs the new commit's file.
TEST(GoalRoad, ASubmoduleMovedOnMainDuringTheWorkFollowsTheRebase) {
    MainMovesSubmodule moves;
    ASSERT_NO_FATAL_FAILURE(moves.write_roles());
    kivo_test::Running daemon(moves.road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);
    moves.expect_passed(moves.run());
}

// A review-fix session rebases the branch itself: the submodule follows the pointer the
// session moved, and the proof finds the tree as its branch records it.
TEST(GoalRoad, ASubmoduleFollowsThePointerAFixSessionMoved) {
    MainMovesSubmodule moves;
    ASSERT_NO_FATAL_FAILURE(moves.write_roles(
        "[when Контекст прошлого раунда]\nout NO ISSUES FOUND\n"
        "[when Ты независимый код-ревьюер задачи ENG-1]\n"
        "out 1. ветка отстала от main: sub/later.txt не виден\n"
        "[when Ревью-фикс для ENG-1]\ninit review-fix\nshell-wait git rebase -q main\n"
        "result ветка на main\nexit 0\n"));
    kivo_test::Running daemon(moves.road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);
    moves.expect_passed(moves.run());
    EXPECT_EQ(played(moves.road, "[when Ревью-фикс для ENG-1]"), 1u);
}

// A daemon killed while ENG-2's executor has work uncommitted in a tree with submodules: the
// resumed run takes the tree over, submodules and work with it, and the work reaches main once.
TEST(GoalRoad, UncommittedWorkBesideSubmodulesIsTakenOverAfterAKill) {
    GoalRoad road(uncommitted_then_hang(false), GoalRoad::two_issues(),
                  std::string(kSubmoduleSuite));
    ASSERT_NO_FATAL_FAILURE(add_nested_submodule(road));
    const std::string id = first_daemon_until(road, "second-started", &kivo_test::Running::kill);
    ASSERT_FALSE(testing::Test::HasFailure());
    const std::string old_tree = road.repos.repo() + ".worktrees/" + id + "/ENG-2";
    EXPECT_TRUE(fs::exists(old_tree + "/sub/deep/deep.txt"));

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    const json end = road.ended_after(id);
    ASSERT_NO_FATAL_FAILURE(expect_second_passed_alone(end));
    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "sub", "ENG-1: first", "ENG-2: second"));
    EXPECT_EQ(played(road, "[when /linear:work ENG-2]"), 2u);
    EXPECT_EQ(road.git_status(), "");
    EXPECT_FALSE(fs::exists(old_tree));
    // The passed tree and its branch go after the run's last status.
    EXPECT_TRUE(kivo_test::eventually(
        [&] {
            return road.repos.git(road.repos.repo(), {"branch", "--list", "kivo/*"}).empty();
        },
        60s));
}

// An untracked file inside a submodule takes no part in a verification either: the suite ran on
// ENG-2's commit alone, without the file the executor left in a nested submodule, and its
// failure names it; main never receives a commit whose suite passed only with it.
TEST(GoalRoad, AnUntrackedFileInASubmoduleTheSuiteNeedsSendsTheIssueBack) {
    const std::string suite =
        "if [ -e second.txt ] && [ ! -e sub/deep/extra.txt ]; then echo 'sub/deep/extra.txt "
        "отсутствует'; exit 1; fi";
    GoalRoad road(commit_line("second.txt", "ENG-2: second") +
                      "\nshell-wait echo extra > sub/deep/extra.txt",
                  GoalRoad::two_issues(), suite);
    ASSERT_NO_FATAL_FAILURE(add_nested_submodule(road));
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const json end = road.run_to_end({{"target", kProject}, {"fix_cap", 0}});
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "fail"}})) << end.dump();
    bool failed = false;
    for (const auto& attempt : end["verify_history"]) {
        if (attempt.value("issue", "") != "ENG-2") continue;
        EXPECT_EQ(attempt.value("verdict", ""), "fail") << attempt.dump();
        EXPECT_THAT(attempt.value("reason", ""), HasSubstr("not committed: sub/deep/extra.txt"));
        EXPECT_THAT(attempt.value("reason", ""), HasSubstr("sub/deep/extra.txt отсутствует"));
        failed = true;
    }
    EXPECT_TRUE(failed) << end["verify_history"].dump();
    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "sub", "ENG-1: first"));
    // Given back where the session left it.
    EXPECT_TRUE(fs::exists(road.repos.repo() + ".worktrees/" + road.run_id +
                           "/ENG-2/sub/deep/extra.txt"));
    expect_quiet_end(road, road.d);
}

// A tracker answer with an issue that has no identifier is the tracker's error, named in the
// run's failure; nothing is planned or worked.
TEST(GoalRoad, AnIssueWithoutAnIdentifierFailsTheRunWithTheTrackersErrorAndPlansNothing) {
    GoalRoad road("", {{.identifier = "ENG-1", .title = "Первая", .labels = {"web"}},
                       {.identifier = "", .title = "Безымянная", .labels = {"web"}}});
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    road.start({{"target", kProject}});
    const json end = road.goal_when([](const json& g) {
        return g.value("phase", "") != "running" || g.value("stage", "") == "awaiting_approval";
    });
    EXPECT_EQ(end.value("phase", ""), "failed") << end.dump();
    EXPECT_THAT(end.value("error", ""),
                HasSubstr("linear: issue node /project/issues/nodes/1 (id \"id-\") has no "
                          "identifier"))
        << end.dump();
    EXPECT_THAT(waves_of(end), ElementsAre()) << end.dump();
    EXPECT_EQ(played(road, "[when /linear:work ENG-1]"), 0u);
}

// Writes the suite `suite.sh` into the home of `road`: `before`, then, the first time it runs
// with ENG-2's work, the mark `suite-started` and a wait until it is killed, then `after`.
void write_suite_that_hangs_once(const GoalRoad& road, std::string_view before = "",
                                 std::string_view after = "") {
    std::ofstream(road.d.home / "suite.sh")
        << before
        << fmt::format("if [ -e second.txt ] && [ ! -e '{0}/suite-started' ]; then\n"
                       "  touch '{0}/suite-started'; exec sleep 1000\n"
                       "fi\n",
                       road.d.home.path())
        << after;
}

// A daemon killed outright while its suite runs with an untracked file set aside: the file is
// in the worktree's git directory then, and the next verification of that worktree, in the run
// that goes on after the restart, gives it back before it sets it aside again.
TEST(GoalRoad, AFileSetAsideWhenTheDaemonIsKilledIsGivenBackAfterTheRestart) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second") +
                      "\nshell-wait [ -e @HOME@/needed-written ] || { echo needed > needed.txt "
                      "&& touch @HOME@/needed-written; }",
                  GoalRoad::two_issues(), "/bin/sh @HOME@/suite.sh");
    const fs::path home = road.d.home.path();
    write_suite_that_hangs_once(
        road, "",
        "if [ -e second.txt ] && [ ! -e needed.txt ]; then echo 'needed.txt отсутствует'; exit 1; "
        "fi\n");
    std::string first_run;
    {
        kivo_test::Running first(road.d, kRunLimit);
        LogOnFailure log(first);
        ASSERT_TRUE(first.up);
        first_run = road.start({{"target", kProject}, {"fix_cap", 0}});
        road.approve_when_asked(first_run);
        ASSERT_TRUE(kivo_test::eventually([&] { return fs::exists(home / "suite-started"); },
                                          kWaitLimit))
            << road.get("/goal").dump();
        first.kill();
    }
    const std::string wt = road.repos.repo() + ".worktrees/" + first_run + "/ENG-2";
    EXPECT_FALSE(fs::exists(wt + "/needed.txt"));
    const auto held = kivo_core::verify::aside_dir(wt);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(kivo_test::read_text_file(*held / "files/needed.txt"), "needed\n");

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    const json end = road.ended_after(first_run);
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-2", "fail"}})) << end.dump();
    // The resumed run's suite ran without the file it was given back, and said so.
    bool named = false;
    for (const auto& attempt : end["verify_history"]) {
        named = named || attempt.value("reason", "").starts_with("not committed: needed.txt");
    }
    EXPECT_TRUE(named) << end["verify_history"].dump();
    // The file is back in the tree the resumed run took over, and nothing is held aside.
    const std::string taken =
        road.repos.repo() + ".worktrees/" + end.value("goal_id", "") + "/ENG-2";
    EXPECT_EQ(kivo_test::read_text_file(taken + "/needed.txt"), "needed\n");
    EXPECT_FALSE(fs::exists(*kivo_core::verify::aside_dir(taken)));
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "ENG-1: first"));
}

// A team whose workflow lacks the state a verified issue is moved to: the goal is refused at
// its start, naming the state, before any agent runs or anything reaches main.
TEST(GoalRoad, ATeamWithoutTheReleaseStateIsRefusedAtTheStartNamingTheState) {
    GoalRoad road("", {{.identifier = "ENG-1", .title = "Первая", .labels = {"web"}}});
    road.tracker.drop_state("Ready to Release");
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    road.start({{"target", kProject}});
    const json end = road.goal_when([](const json& g) {
        return g.value("phase", "") != "running" || g.value("stage", "") == "awaiting_approval";
    });
    EXPECT_EQ(end.value("phase", ""), "failed") << end.dump();
    EXPECT_EQ(end.value("error", ""),
              "отказ запуска цели: в команде ENG нет состояния \"Ready to Release\" — задачи "
              "двигаются по состояниям с точными именами \"In Progress\" и \"Ready to Release\"")
        << end.dump();
    EXPECT_TRUE(road.agents().empty());
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest"));
    EXPECT_TRUE(road.tracker.changes().empty());
}

// A repository git cannot commit in (no user.name or user.email where the daemon's git looks,
// and no guess allowed) refuses the goal at its start, saying how to set them, before any agent
// works: found only at the rebase of a later issue, it would park that issue after an earlier
// one had merged.
TEST(GoalRoad, ARepositoryWithoutACommitterIdentityIsRefusedAtTheStartNamingTheSettings) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"));
    road.repos.git(road.repos.repo(), {"config", "user.useConfigOnly", "true"});
    // The test's own git names its committer through the environment; the daemon's git is
    // left to the configuration.
    kivo_test::ScopedEnv env;
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME",
                             "GIT_COMMITTER_EMAIL", "EMAIL"}) {
        env.set(name, std::nullopt);
    }
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    road.start({{"target", kProject}});
    const json end = road.goal_when([](const json& g) {
        return g.value("phase", "") != "running" || g.value("stage", "") == "awaiting_approval";
    });
    EXPECT_EQ(end.value("phase", ""), "failed") << end.dump();
    const std::string error = end.value("error", "");
    EXPECT_THAT(error, ::testing::StartsWith(
                           "отказ запуска цели: git в репозитории repo не знает, от чьего имени "
                           "коммитить (fatal: no "))
        << end.dump();
    EXPECT_THAT(error, HasSubstr("задайте git config user.name и git config user.email"));
    EXPECT_TRUE(road.agents().empty());
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest"));
    EXPECT_TRUE(road.tracker.changes().empty());
}

// The tracker answers the target but is too slow for the read of the team's states at the
// launch pre-flight: while that read is retried, the run's status says the tracker does not
// answer, as it does while the target's resolve is retried, instead of showing nothing until
// the last attempt has failed; a read that never succeeds only leaves the check undone.
TEST(GoalRoad, AStateReadRetriedAtTheLaunchPreflightShowsInTheStatus) {
    GoalRoad road("", {{.identifier = "ENG-1", .title = "Первая", .labels = {"web"}}});
    road.tracker.fail_state_reads_after(std::chrono::seconds(4));
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    road.start({{"target", kProject}});
    std::size_t reads_when_shown = 0;
    const json shown = road.goal_when([&](const json& g) {
        reads_when_shown = road.tracker.failed_state_reads();
        return tracker_warned(g) || g.value("phase", "running") != "running" ||
               g.value("stage", "") == "awaiting_approval";
    });
    ASSERT_TRUE(tracker_warned(shown)) << shown.dump();
    // The client asks four times: the status told it before the last attempt was sent.
    EXPECT_LT(reads_when_shown, 4u) << shown.dump();
    EXPECT_THAT(shown.value("warnings", std::vector<std::string>{}),
                ::testing::Contains(HasSubstr("linear не отвечает — запросы повторяются: ")));

    const json waiting = road.goal_when([](const json& g) {
        return g.value("stage", "") == "awaiting_approval" || g.value("phase", "") != "running";
    });
    EXPECT_EQ(waiting.value("stage", ""), "awaiting_approval") << waiting.dump();
    EXPECT_EQ(waiting.value("warnings", json::array()), json::array()) << waiting.dump();
    EXPECT_EQ(road.tracker.failed_state_reads(), 4u);
    const auto out = daemon.stop();
    EXPECT_THAT(out.out, HasSubstr("состояния команды не прочитаны на пре-флайте цели — "
                                   "проверка пропущена team=ENG"));
}

// The state disappears while the run goes on (renamed in the tracker): the work lands on main,
// and the publication that fails says why everywhere the operator looks: the escalation of GET
// /goal and goal-status, an inbox item of its own kind, and a WARN line.
TEST(GoalRoad, APublicationThatFailsAfterTheMergeCarriesTheTrackersError) {
    GoalRoad road("", {{.identifier = "ENG-1", .title = "Первая", .labels = {"web"}}});
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const std::string id = road.start({{"target", kProject}});
    const json waiting = road.goal_when([](const json& g) {
        return g.value("stage", "") == "awaiting_approval" || g.value("phase", "") != "running";
    });
    ASSERT_EQ(waiting.value("stage", ""), "awaiting_approval") << waiting.dump();
    road.tracker.drop_state("Ready to Release");
    ASSERT_TRUE(road.d.post("/goals/" + id + "/approve"));
    const json end = road.ended();

    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "ENG-1: first"));
    EXPECT_TRUE(released_in_order(road.tracker).empty());
    const std::string cause = "linear: not found: state Ready to Release";
    const std::string escalation =
        "ENG-1: authoritative merge-proof — tree слит, но guarded publish PASS не завершился — "
        "Linear не двигаем вслепую: статус в Linear не сменён на \"Ready to Release\": " +
        cause;
    EXPECT_THAT(end["escalations"].get<std::vector<std::string>>(), ::testing::Contains(escalation))
        << end.dump();

    const json inbox = road.get("/inbox");
    ASSERT_TRUE(inbox.is_array()) << inbox.dump();
    std::vector<json> published;
    for (const auto& item : inbox) {
        if (item.value("kind", "") == "publish_failed") published.push_back(item);
        EXPECT_NE(item.value("kind", ""), "merge_conflict") << item.dump();
    }
    ASSERT_EQ(published.size(), 1u) << inbox.dump();
    EXPECT_EQ(published[0].value("source", ""), "ENG-1");
    EXPECT_THAT(published[0].value("summary", ""), HasSubstr(cause));
    EXPECT_EQ(published[0]["actions"], json::array({"open-log", "park"}));

    const auto status = road.d.run(
        {"goal-status", "--addr", "http://" + road.d.addr, "--data-dir", road.d.data.string()});
    EXPECT_THAT(status.out, HasSubstr("\n⚠ " + escalation + "\n")) << status.out;

    const auto out = daemon.stop();
    EXPECT_THAT(out.out, HasSubstr("WARN kivo_core::orchestrator::scheduler::publish: статус "
                                   "задачи в Linear не опубликован issue=ENG-1 e=\"статус в "
                                   "Linear не сменён на \\\"Ready to Release\\\": " +
                                   cause + "\""))
        << out.out;
}

// A tracker that refuses the key when the first issue merged is to be moved fails the run at
// once, as a key refused at the start does: the other issue, worked in the same wave, is not
// merged, and the run's status and report say which issue is on main but not moved, with the
// tracker's words.
TEST(GoalRoad, AKeyRefusedAtAMoveFailsTheRunAtOnceAndNamesTheIssueMergedButNotMoved) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"),
                  {{.identifier = "ENG-1", .title = "Первая", .labels = {"web"}},
                   {.identifier = "ENG-2", .title = "Вторая", .labels = {"web"}}});
    road.tracker.refuse_key_at_changes_to("Ready to Release");
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const json end = road.run_to_end({{"target", kProject}});
    EXPECT_EQ(end.value("phase", ""), "failed") << end.dump();
    // Whichever executor ended first is merged first.
    const std::vector<std::string> subjects = road.main_subjects();
    ASSERT_EQ(subjects.size(), 3u) << end.dump();
    const std::string merged = subjects.back().substr(0, subjects.back().find(':'));
    EXPECT_EQ(end.value("error", ""),
              "scheduler: Linear отказал в ключе при смене статуса: " + merged +
                  ": linear: unauthorized")
        << end.dump();
    const std::string not_moved =
        merged +
        ": authoritative merge-proof — tree слит, но guarded publish PASS не завершился — "
        "Linear не двигаем вслепую: статус в Linear не сменён на \"Ready to Release\": linear: "
        "unauthorized";
    EXPECT_THAT(end.value("escalations", std::vector<std::string>{}),
                ::testing::Contains(not_moved))
        << end.dump();
    EXPECT_EQ(road.tracker.key_refusals(), 1u);
    EXPECT_TRUE(road.tracker.changes().empty());

    (void)road.reported();
    const auto db = kivo_test::open_db(road.d.data / "core.db");
    const json dossier = json::parse(
        kivo_test::query_text(db, "SELECT dossier_json FROM goal_report_dossiers WHERE run_id = '" +
                                      road.run_id + "'"),
        nullptr, false);
    EXPECT_THAT(dossier.value("escalations", std::vector<std::string>{}),
                ::testing::Contains(not_moved))
        << dossier.dump();
}

// A daemon killed outright while its suite runs with the executor's untracked file set aside:
// the run that goes on after the restart takes the tree over for the next executor, which must
// find the file where the killed one left it, not in the git directory where only a
// verification would look for it.
TEST(GoalRoad, AFileSetAsideWhenTheDaemonIsKilledIsBackBeforeTheNextExecutorWorks) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second") +
                      "\nshell-wait if [ -e @HOME@/needed-written ]; then if [ -e needed.txt ]; "
                      "then touch @HOME@/saw-needed; else touch @HOME@/missed-needed; fi; else "
                      "echo needed > needed.txt && touch @HOME@/needed-written; fi",
                  GoalRoad::two_issues(), "/bin/sh @HOME@/suite.sh");
    const fs::path home = road.d.home.path();
    write_suite_that_hangs_once(road);
    const std::string first_run =
        first_daemon_until(road, "suite-started", &kivo_test::Running::kill);
    ASSERT_FALSE(testing::Test::HasFailure());
    const std::string wt = road.repos.repo() + ".worktrees/" + first_run + "/ENG-2";
    ASSERT_FALSE(fs::exists(wt + "/needed.txt"));

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    const json end = road.ended_after(first_run);
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(played(road, "[when /linear:work ENG-2]"), 2u);
    // The executor after the restart worked in a tree that held the file.
    EXPECT_TRUE(fs::exists(home / "saw-needed"));
    EXPECT_FALSE(fs::exists(home / "missed-needed"));
}

// Real suites write files into a checkout whose git directory lies on another file system
// (a clone made with --separate-git-dir): the coverage judge runs the suite, which leaves its
// report in the worktree before each proof; both issues still reach main.
TEST(GoalRoad, AReportLeftInAWorktreeWhoseGitDirectoryIsOnAnotherFileSystemBlocksNothing) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"), GoalRoad::two_issues(),
                  "echo ran >> test-report.txt");
    const auto elsewhere = kivo_test::temp_dir_on_another_file_system(road.repos.dir().path());
    if (!elsewhere) GTEST_SKIP() << "/dev/shm is no second file system here";
    const std::string& made = elsewhere->path();
    // The repository's git directory goes to the other file system, as --separate-git-dir
    // leaves it.
    const fs::path dot_git = fs::path(road.repos.repo()) / ".git";
    ASSERT_EQ(std::system(("cp -a '" + dot_git.string() + "' '" + made + "/git' && rm -rf '" +
                           dot_git.string() + "'")
                              .c_str()),
              0);
    std::ofstream(dot_git) << "gitdir: " << made << "/git\n";
    ASSERT_EQ(road.git_status(), "");
    const std::string script = covering_judges("shell-wait echo ran >> test-report.txt");
    std::ofstream(road.roles_file) << script + roles(commit_line("second.txt", "ENG-2: second"));
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const json end = road.run_to_end({{"target", kProject}});
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["end"], "converged") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "pass"}})) << end.dump();
    EXPECT_EQ(end.value("escalations", json::array()), json::array()) << end.dump();
    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "ENG-1: first", "ENG-2: second"));
}

// A coverage judge that looks at the base to see the tests without the change (a checkout of
// main, detached) and leaves the worktree there: it only reads, so its move of HEAD is no
// reason to refuse the proof, and both issues reach main.
TEST(GoalRoad, AJudgeThatLeavesHeadOnTheBaseRefusesNoProof) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"));
    const std::string script = covering_judges("shell-wait git checkout -q --detach main");
    std::ofstream(road.roles_file) << script + roles(commit_line("second.txt", "ENG-2: second"));
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const json end = road.run_to_end({{"target", kProject}, {"fix_cap", 1}});
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["end"], "converged") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "pass"}})) << end.dump();
    EXPECT_EQ(end.value("escalations", json::array()), json::array()) << end.dump();
    EXPECT_THAT(road.main_subjects(),
                ElementsAre("start", "verify manifest", "ENG-1: first", "ENG-2: second"));
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1", "ENG-2"));
}

// A daemon killed outright while its suite runs with the executor's untracked file set aside,
// after the suite wrote its own default at that path (as a setup step that writes a missing
// config does): what comes back to the tree after the restart is the executor's file, as a
// verification that ends gives it back over what its run wrote there.
TEST(GoalRoad, AFileSetAsideWhenTheDaemonIsKilledComesBackOverWhatTheKilledSuiteWroteThere) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second") +
                      "\nshell-wait if [ -e @HOME@/settings-written ]; then cp settings.json "
                      "@HOME@/settings-seen; else echo agent > settings.json && touch "
                      "@HOME@/settings-written; fi",
                  GoalRoad::two_issues(), "/bin/sh @HOME@/suite.sh");
    const fs::path home = road.d.home.path();
    write_suite_that_hangs_once(road, "[ -e settings.json ] || echo default > settings.json\n");
    const std::string first_run =
        first_daemon_until(road, "suite-started", &kivo_test::Running::kill);
    ASSERT_FALSE(testing::Test::HasFailure());
    const std::string wt = road.repos.repo() + ".worktrees/" + first_run + "/ENG-2";
    ASSERT_EQ(kivo_test::read_text_file(wt + "/settings.json"), "default\n");

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    const json end = road.ended_after(first_run);
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(played(road, "[when /linear:work ENG-2]"), 2u);
    // The executor after the restart found its own file, not the killed suite's default.
    EXPECT_EQ(kivo_test::read_text_file(home / "settings-seen"), "agent\n");
}


// The agents of `road` that played `role` with a prompt that names `text`, in the order they
// started.
std::vector<std::string> prompts_of(const GoalRoad& road, std::string_view role,
                                    std::string_view text) {
    std::vector<std::string> out;
    for (const auto& agent : road.agents()) {
        const std::string prompt = agent.prompt.value_or("");
        if (agent.role.value_or("") == role && prompt.find(text) != std::string::npos) {
            out.push_back(prompt);
        }
    }
    return out;
}

// ENG-2's executor commits its file and leaves a change of a tracked file uncommitted; its
// first fix leaves the tree as it was, its second commits the change. The proof refuses the
// tree; while the commit and the tree are the refused ones the refusal comes back at once, with
// no review and no coverage judge, and each fix is told that the proof was refused and why; the
// commit of the change is reviewed and judged again and reaches main.
TEST(GoalRoad, ATreeLeftAsTheProofRefusedItIsRefusedAgainWithoutAReviewOrAJudge) {
    const std::string commit =
        "git -c user.name=executor -c user.email=executor@kivo.invalid commit -q";
    GoalRoad road("shell-wait if [ ! -e @HOME@/worked ]; then touch @HOME@/worked && echo second > "
                  "second.txt && git add second.txt && " + commit +
                  " -m 'ENG-2: second' && echo changed >> README.md; elif [ ! -e "
                  "@HOME@/fixed-once ]; then touch @HOME@/fixed-once; else git add README.md && " +
                  commit + " -m 'ENG-2: readme'; fi");
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const json end = road.run_to_end({{"target", kProject}, {"fix_cap", 3}});
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "pass"}})) << end.dump();
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "ENG-1: first",
                                                  "ENG-2: second", "ENG-2: readme"));
    std::vector<std::string> verdicts;
    for (const auto& attempt : end["verify_history"]) {
        if (attempt.value("issue", "") == "ENG-2") verdicts.push_back(attempt.value("verdict", ""));
    }
    EXPECT_THAT(verdicts, ElementsAre("refused", "refused", "pass"));

    // One review and one judge for the refused commit, one each for the commit of the change.
    EXPECT_EQ(prompts_of(road, "[when Ты независимый код-ревьюер задачи]", "ENG-2").size(), 2u);
    EXPECT_EQ(played(road, "[when coverage-судья автономного лупа kivo для задачи ENG-2]"), 2u);
    const std::vector<std::string> executors =
        prompts_of(road, "[when /linear:work ENG-2]", "ENG-2");
    ASSERT_EQ(executors.size(), 3u);
    for (std::size_t fix = 1; fix < executors.size(); ++fix) {
        EXPECT_THAT(executors[fix],
                    HasSubstr("\n\nПрошлый proof отказан без прогона suite:\nв worktree "
                              "незакоммиченные изменения отслеживаемых файлов: README.md"))
            << executors[fix];
        EXPECT_THAT(executors[fix], ::testing::Not(HasSubstr("verify FAIL")));
    }

    const auto db = kivo_test::open_db(road.d.data / "core.db");
    const auto rows = [&](std::string_view kind) {
        return kivo_test::query_text(
            db, fmt::format("SELECT ifnull(group_concat(why, char(10)), '') FROM actions WHERE "
                            "decision = '{}' AND issue = 'ENG-2'",
                            kind));
    };
    const std::string refused = rows("proof-refused");
    EXPECT_THAT(refused, HasSubstr("ENG-2: в worktree незакоммиченные изменения"));
    EXPECT_EQ(std::ranges::count(refused, '\n'), 1) << refused;
    EXPECT_EQ(rows("no-change-proof-refused"),
              "ENG-2: после отказа proof коммит и дерево не изменились — отказ повторён без "
              "review и coverage");
    expect_quiet_end(road, road.d);
}

// ---------------------------------------------------------------------------------------------
// A goal's executor and what happens to it on the way: an operator's turn sent to it while it
// works, and a silence past the stall watchdog.

std::vector<kivo_test::TrackerIssue> one_issue() {
    return {{.identifier = "ENG-1", .title = "Первая", .labels = {"web"}}};
}

// The stored events of the session `key`, in order, each with its seq.
std::vector<std::pair<int64_t, json>> session_rows(const GoalRoad& road, const std::string& key) {
    const auto db = kivo_test::open_db(road.d.data / "core.db");
    const std::string all = kivo_test::query_text(
        db, fmt::format("SELECT ifnull(json_group_array(json_array(seq, json(event))), '[]') FROM "
                        "(SELECT seq, event FROM stream_events WHERE session_key = '{}' ORDER BY "
                        "seq)",
                        key));
    std::vector<std::pair<int64_t, json>> out;
    const json parsed = json::parse(all, nullptr, false);
    if (!parsed.is_array()) return out;
    for (const json& row : parsed) out.emplace_back(row[0].get<int64_t>(), row[1]);
    return out;
}

// The text of a stored operator turn ("user" row); empty for any other row.
std::string user_row_text(const json& e) {
    if (!e.is_object() || e.value("kind", "") != "user") return {};
    std::string text;
    for (const json& block : e["message"].value("content", json::array())) {
        if (block.is_object() && block.value("type", "") == "text") text += block.value("text", "");
    }
    return text;
}

// What became of the operator's turn holding `text` in the session `key`: the reasons of its
// marks, whether a "user" row stores it as handed to an agent, and whether a result followed
// that row.
struct TurnSeen {
    std::vector<std::string> marks;
    bool handed = false;
    bool answered_after = false;
};

TurnSeen turn_seen(const GoalRoad& road, const std::string& key, std::string_view text) {
    TurnSeen seen;
    std::set<int64_t> its_rows;
    for (const auto& [seq, e] : session_rows(road, key)) {
        if (user_row_text(e).find(text) != std::string::npos) {
            seen.handed = true;
            its_rows.insert(seq);
        }
        if (seen.handed && e.value("kind", "") == "result") seen.answered_after = true;
        if (e.value("kind", "") != "input-undelivered") continue;
        const bool by_text = e.value("text", "").find(text) != std::string::npos;
        const bool by_row = e.contains("for_seq") && its_rows.contains(e["for_seq"].get<int64_t>());
        if (by_text || by_row) seen.marks.push_back(e.value("reason", ""));
    }
    return seen;
}

// The agents that read a "user" line holding `text`.
std::vector<kivo_test::FakeAgentRecord> readers_of(const GoalRoad& road, std::string_view text) {
    std::vector<kivo_test::FakeAgentRecord> out;
    for (const auto& agent : road.agents()) {
        if (std::ranges::any_of(agent.stdin_lines, [&](const std::string& l) {
                return l.find(text) != std::string::npos;
            })) {
            out.push_back(agent);
        }
    }
    return out;
}

// An operator's turn sent to the executor while it works waits behind its turn; at the
// executor's result the goal is done with the session, and the turn is told as not delivered
// because of that: it never reaches the agent the release kills. The issue is delivered all the
// same.
TEST(GoalRoad, AnOperatorTurnToAWorkingExecutorIsToldAsReleasedAndTheIssueIsDelivered) {
    GoalRoad road("", one_issue());
    const std::string home = road.d.home.path();
    // The executor answers any later turn it is given, as a real agent would, until it is ended.
    const std::string executor = fmt::format(
        "[when /linear:work ENG-1]\ninit executor-1\n"
        "shell-wait touch '{0}/working'; i=0; while [ ! -e '{0}/go' ] && [ $i -lt 6000 ]; do "
        "sleep 0.05; i=$((i+1)); done\n{1}\nresult готово\nserve\n",
        home, commit_line("first.txt", "ENG-1: first"));
    const std::string roles_text = executor + kivo_test::read_text_file(road.roles_file);
    std::ofstream(road.roles_file) << roles_text;
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);

    const std::string id = road.start_until_mark("working");
    const std::string key = id + ":ENG-1";
    constexpr std::string_view kTurn = "оператор: проверь ещё и README";
    const auto sent = road.d.post(
        "/ops", json{{"type", "input"}, {"key", key}, {"text", std::string(kTurn)}}.dump());
    ASSERT_TRUE(sent && sent->status == 202) << (sent ? sent->body : "no answer");
    // It waits behind the executor's turn.
    EXPECT_TRUE(kivo_test::eventually([&] {
        const json s = road.d.session(key);
        return s.is_object() && !s.value("queued_inputs", json::array()).empty();
    })) << road.d.session(key).dump();
    std::ofstream(fs::path(home) / "go") << "";

    const json end = road.ended();
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}})) << end.dump();
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1"));
    EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest", "ENG-1: first"));

    EXPECT_TRUE(readers_of(road, kTurn).empty()) << "handed to the executor the release kills";
    ASSERT_TRUE(kivo_test::eventually([&] { return !turn_seen(road, key, kTurn).marks.empty(); }));
    const TurnSeen seen = turn_seen(road, key, kTurn);
    EXPECT_FALSE(seen.handed);
    EXPECT_THAT(seen.marks, ElementsAre("сессия освобождена целью"));
    expect_quiet_end(road, road.d);
}

// An executor that goes silent past the stall watchdog is restarted in its own conversation and
// given its task again there, once; an operator's turn that waited for it is carried to that
// process and told once (never handed to a process then ended unanswered). A restart that works
// delivers the issue; one that goes silent too uses up the restart cap, and the goal escalates
// the issue and ends rather than waiting for it, giving the task to no third process.
TEST(GoalRoad, AStalledExecutorGoesOnInItsConversationWithItsTaskOnceAndTheGoalGetsItsResult) {
#if !defined(KIVO_TEST_BUILD)
    GTEST_SKIP() << "the stall limit is shortened only in a test build";
#endif
    for (const bool restart_works : {true, false}) {
        SCOPED_TRACE(restart_works ? "the restart works" : "the restart goes silent too");
        GoalRoad road("", one_issue());
        road.d.extra_env.emplace_back("KIVO_TEST_STALL_SECS", "4");
        const std::string home = road.d.home.path();
        const std::string executor = fmt::format(
            "[when /linear:work ENG-1]\ninit executor-1\nshell-wait touch '{0}/working'\nhang\n"
            "[resume executor-1]\ninit executor-1\nread\n{1}\n",
            home,
            restart_works ? commit_line("first.txt", "ENG-1: first") + "\nresult готово\nserve"
                          : "hang");
        const std::string roles_text = executor + kivo_test::read_text_file(road.roles_file);
        std::ofstream(road.roles_file) << roles_text;
        kivo_test::Running daemon(road.d, kRunLimit);
        LogOnFailure log(daemon);
        ASSERT_TRUE(daemon.up);

        const std::string id = road.start({{"target", kProject}, {"fix_cap", 0}});
        road.approve_when_asked(id);
        ASSERT_TRUE(kivo_test::eventually([&] { return fs::exists(fs::path(home) / "working"); },
                                          kWaitLimit));
        const std::string key = id + ":ENG-1";
        constexpr std::string_view kTurn = "оператор: а тесты?";
        const auto sent = road.d.post(
            "/ops", json{{"type", "input"}, {"key", key}, {"text", std::string(kTurn)}}.dump());
        ASSERT_TRUE(sent && sent->status == 202) << (sent ? sent->body : "no answer");

        const json end = road.ended();
        ASSERT_NE(end.value("phase", "running"), "running") << end.dump();
        if (restart_works) {
            EXPECT_EQ(end.value("phase", ""), "done") << end.dump();
            EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}})) << end.dump();
            EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1"));
            EXPECT_THAT(road.main_subjects(),
                        ElementsAre("start", "verify manifest", "ENG-1: first"));
        } else {
            EXPECT_EQ(end["outcomes"], json({{"ENG-1", "failed-needs-human"}})) << end.dump();
            EXPECT_THAT(end["escalations"].dump(), HasSubstr("ENG-1: respawn-cap исчерпан"));
            EXPECT_THAT(released_in_order(road.tracker), ElementsAre());
            EXPECT_THAT(road.main_subjects(), ElementsAre("start", "verify manifest"));
        }

        // Two executors: the silent one and its restart, which resumed its conversation.
        std::vector<kivo_test::FakeAgentRecord> executors;
        for (const auto& agent : road.agents()) {
            const std::string role = agent.role.value_or("");
            if (role == "[when /linear:work ENG-1]" || role == "[resume executor-1]")
                executors.push_back(agent);
        }
        ASSERT_EQ(executors.size(), 2u);
        EXPECT_EQ(executors[0].role, "[when /linear:work ENG-1]");
        EXPECT_EQ(executors[1].role, "[resume executor-1]");
        const auto resume = std::ranges::find(executors[1].argv, "--resume");
        ASSERT_NE(resume, executors[1].argv.end());
        EXPECT_EQ(*std::next(resume), "executor-1");
        // The restart was told its turn was cut and given its task, in one turn; the task
        // reached each executor once.
        ASSERT_FALSE(executors[1].stdin_lines.empty());
        const std::string first = executors[1].stdin_lines.front();
        EXPECT_THAT(first, HasSubstr("перезапуск агента демоном kivo"));
        EXPECT_THAT(first, HasSubstr("/linear:work ENG-1"));
        for (const auto& agent : executors) {
            EXPECT_EQ(std::ranges::count_if(agent.stdin_lines,
                                            [](const std::string& l) {
                                                return l.find("/linear:work ENG-1") !=
                                                       std::string::npos;
                                            }),
                      1)
                << agent.role.value_or("");
        }
        // The operator's turn: never handed to a process that was then ended unanswered; told
        // once.
        ASSERT_TRUE(kivo_test::eventually([&] {
            const TurnSeen seen = turn_seen(road, key, kTurn);
            return !seen.marks.empty() || seen.answered_after;
        }));
        const auto readers = readers_of(road, kTurn);
        const TurnSeen seen = turn_seen(road, key, kTurn);
        if (readers.empty()) {
            // Told at the release, or at the end of the process the cap left failed.
            EXPECT_THAT(seen.marks, ElementsAre(restart_works ? "сессия освобождена целью"
                                                              : "процесс агента завершился"));
        } else {
            EXPECT_EQ(readers.size(), 1u);
            EXPECT_TRUE(seen.handed && seen.answered_after) << "handed over and never answered";
            EXPECT_TRUE(seen.marks.empty());
        }
        expect_quiet_end(road, road.d);
    }
}

}  // namespace

namespace {

// The daemon's git holds its first `worktree remove` (the removal of a passed issue's tree,
// after its PASS was published and the issue moved), marking "removal-held" with its pid.
void hold_first_removal(GoalRoad& road) {
    road.repos.isolated().put_git_shim("case \" $* \" in *' worktree remove '*) if [ ! -e '" +
                                       road.d.home.path() + "/removal-held' ]; then echo $$ > '" +
                                       road.d.home.path() +
                                       "/removal-held'; exec sleep 600; fi;; esac");
}

}  // namespace

// A daemon killed after ENG-1's PASS was published and the issue moved, before its run stored a
// status with the issue passed (a 12-issue goal killed as its issues merged left its run so):
// the interrupted run delivered ENG-1, and its status and report, closed at the next start, say
// so; the restart delivers ENG-2, and ENG-1 is moved once. The kill comes while the passed
// issue's tree is being removed, its status then stored; the stored status is put back as the
// kill a moment earlier leaves it, without the pass.
TEST(GoalRoad, APassPublishedRightBeforeAKillIsInTheInterruptedRunsStatusAndReport) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"));
    hold_first_removal(road);
    std::string id;
    {
        kivo_test::Running first(road.d, kRunLimit);
        LogOnFailure log(first);
        ASSERT_TRUE(first.up);
        id = road.start_until_mark("removal-held");
        ASSERT_EQ(road.tracker.state_of("ENG-1"), "Ready to Release");
        first.kill();
    }
    const std::string held = kivo_test::read_text_file(road.d.home / "removal-held");
    ASSERT_FALSE(held.empty());
    ::kill(std::stoi(held), SIGKILL);
    {
        const auto db = kivo_test::open_db(road.d.data / "core.db");
        const std::string where = " WHERE run_id = '" + id + "'";
        json stored =
            json::parse(kivo_test::query_text(db, "SELECT report_json FROM goal_runs" + where));
        ASSERT_EQ(stored["outcomes"], json({{"ENG-1", "pass"}})) << stored.dump();
        stored["outcomes"] = json::object();
        stored["verify_history"] = json::array();
        std::string text = stored.dump();
        for (std::size_t at = text.find('\''); at != std::string::npos;
             at = text.find('\'', at + 2)) {
            text.insert(at, 1, '\'');
        }
        kivo_test::exec_sql(db, "UPDATE goal_runs SET report_json = '" + text + "'" + where);
    }

    kivo_test::Running second(road.d, kRunLimit);
    LogOnFailure log(second);
    ASSERT_TRUE(second.up);
    const json end = road.ended_after(id);
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-2", "pass"}})) << end.dump();
    EXPECT_THAT(released_in_order(road.tracker), ElementsAre("ENG-1", "ENG-2"));
    EXPECT_EQ(dossier_outcomes(road, id),
              (std::map<std::string, std::string>{{"ENG-1", "pass"}, {"ENG-2", ""}}));
    for (const json& run : road.get("/goals")) {
        if (run.value("goal_id", "") == id) {
            EXPECT_EQ(run["outcomes"], json({{"ENG-1", "pass"}})) << run.dump();
        }
    }
}

// A repository without submodules pays nothing for them: of the git commands the daemon runs
// through a goal of two issues, none is one of the submodule machinery's (an update, a listing
// of a commit's gitlinks, a read of a ".gitmodules", a command in a submodule's clone).
TEST(GoalRoad, ARepositoryWithoutSubmodulesRunsNoSubmoduleGit) {
    GoalRoad road(commit_line("second.txt", "ENG-2: second"));
    const std::string calls = road.d.home / "git-calls";
    road.repos.isolated().put_git_shim("echo \"$PPID $*\" >> '" + calls + "'");
    kivo_test::Running daemon(road.d, kRunLimit);
    LogOnFailure log(daemon);
    ASSERT_TRUE(daemon.up);
    const json end = road.run_to_end({{"target", kProject}});
    ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end["outcomes"], json({{"ENG-1", "pass"}, {"ENG-2", "pass"}})) << end.dump();

    const std::string mine = std::to_string(daemon.pid()) + " ";
    std::vector<std::string> by_daemon;
    std::istringstream lines(kivo_test::read_text_file(calls));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(mine)) by_daemon.push_back(line.substr(mine.size()));
    }
    EXPECT_GT(by_daemon.size(), 20u);
    for (const std::string& call : by_daemon) {
        for (const char* part : {"submodule", "ls-tree", ".gitmodules", "/modules"}) {
            EXPECT_EQ(call.find(part), std::string::npos) << call;
        }
    }
}
