// The goal path of the real kivo-daemon: one goal over N tracker issues, each done by agents
// that answer at once and proved by a suite that does nothing, so that what remains of the
// run's time is the daemon's own work (git, the database, its stages and the tracker calls).
//   BM_GoalPath/issues:N/chained:1  N issues, each blocked by the one before (N waves of one)
//   BM_GoalPath/issues:N/chained:0  N issues side by side (one wave of N)
// One iteration = one goal run, from the plan's approval to the run's end; every issue must
// end "pass" (merged into main). Counters:
//   total_s                  approval → the run's end
//   outside_s                time in which an agent or the suite ran (the union of their spans,
//                            each taken by a wrapper from just after its start to its end)
//   daemon_s_per_issue       (total_s - outside_s) / N: the daemon's own time per issue
//   git_per_issue            git processes whose parent is the daemon, per issue (a logging
//                            `git` first on PATH; the agents' own git calls are not counted)
// The instruments are one small statically linked program (bench/instrument.cpp), not shell
// scripts: the logging `git` appends its line with one write and execs the real git, so each
// git the daemon runs costs one more exec (a fraction of a millisecond, counted as the
// daemon's); a span wrapper takes its start time before anything else, so only the exec that
// starts it falls outside its span.
// KIVO_BENCH_DAEMON names another kivo-daemon executable to measure instead of this build's;
// KIVO_BENCH_BEFORE names one to measure right before it in each case, reported as before_*.
// KIVO_BENCH_LOG=FILE writes the daemon's debug log of the last run to FILE.
// KIVO_BENCH_GIT_DETAIL=1 prints the daemon's git commands by count on standard error.
// KIVO_BENCH_TRACE=FILE appends a timeline to FILE: each git the daemon starts ("T PID git
// ARGS", T taken by the logging git), each span ("S E span ARGS") and each answer ("S E
// answer"), and the approval and the end ("T approve", "T end"); times are seconds of the epoch.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/instrument_place.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fake_tracker.h"
#include "tests/support/git_repos.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kProject = "Goal path";
constexpr auto kWaitLimit = std::chrono::seconds(900);
constexpr auto kPoll = std::chrono::milliseconds(10);

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Roles for every issue: the executor commits a file of its own and answers; the coverage
// judge covers; the reviewer finds nothing; the reporter and the summariser answer at once.
// Each role records its span (from its wrapper's start) right before it answers: a session
// the daemon ends after its answer never reaches its wrapper's own record, and what follows
// the answer is the daemon's time.
std::string roles(int n, const fs::path& spans) {
    std::string record = "echo \"$KIVO_SPAN_START $(date +%s.%N)\" >> '" + spans.string() + "'";
    if (const char* trace = std::getenv("KIVO_BENCH_TRACE")) {
        record += "; tail -n 1 '" + spans.string() + "' | sed 's/$/ answer/' >> '" + trace + "'";
    }
    const std::string answered = "shell-wait " + record + "\n";
    std::string out =
        "[when /linear:work ]\ninit executor\n"
        "shell-wait f=$(mktemp ./work.XXXXXXXX) && echo done > $f && git add $f && git -c "
        "user.name=executor -c user.email=executor@kivo.invalid commit -q -m work\n" +
        answered + "result готово\nexit 0\n";
    // Longest identifiers first: the judge of ENG-1 must not answer for ENG-10.
    for (int i = n; i >= 1; --i) {
        out += fmt::format(
            "[when coverage-судья автономного лупа kivo для задачи ENG-{0}]\ninit judge\n{1}result "
            "{{\"schema_version\":\"1\",\"issue\":\"ENG-{0}\",\"status\":\"covered\","
            "\"findings\":[],\"nominated_tests\":[]}}\nexit 0\n",
            i, answered);
    }
    out += "[when Ты независимый код-ревьюер задачи]\n" + answered + "out NO ISSUES FOUND\n";
    out += "[when Ты итоговый reporter автономного LOOP]\n" + answered +
           "out {\"summary\":\"Готово.\",\"delivered\":[],\"reworked\":[],\"attention\":[]}\n";
    out += "[when Ниже лог сессии между оператором и AI-агентом]\n" + answered +
           "out Сессия сделала задачу.\n";
    return out;
}

struct Figures {
    double total_s = 0;
    double outside_s = 0;
    double git = 0;
    std::map<std::string, int> git_commands;
};

// A git command line with its commit ids, temporary paths and issue numbers blanked, so that
// the same step of every issue counts as one command.
std::string shape(const std::string& line) {
    std::string out;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        if (!out.empty()) out += ' ';
        if (word.starts_with("/tmp/")) {
            out += "<path>";
            continue;
        }
        for (std::size_t i = 0; i < word.size();) {
            std::size_t hex = i;
            while (hex < word.size() && std::isxdigit(static_cast<unsigned char>(word[hex])) &&
                   !std::isupper(static_cast<unsigned char>(word[hex]))) {
                ++hex;
            }
            if (hex - i == 40) {
                out += "<commit>";
                i = hex;
            } else if (word.compare(i, 4, "ENG-") == 0) {
                out += "ENG-n";
                for (i += 4; i < word.size() && std::isdigit(static_cast<unsigned char>(word[i]));) ++i;
            } else if (word.compare(i, 5, "goal-") == 0) {
                out += "goal-<id>";
                for (i += 5; i < word.size() && word[i] != '/';) ++i;
            } else {
                out += word[i++];
            }
        }
    }
    return out;
}

// One goal of `n` issues on a fresh repository, tracker and daemon `program`.
struct GoalPath {
    GoalPath(int n, bool chained, const std::string& program)
        : n(n), tracker(std::string(kProject), issues(n, chained)) {
        const fs::path trace = trace_file();
        const auto git = repos.isolated().put_git_program(KIVO_BENCH_INSTRUMENT);
        kivo_bench::write_instrument_role(git.path, "git", git_log, trace, {git.real_git});
        kivo_bench::place_span_wrapper(span_wrapper, spans, trace);
        kivo_bench::place_span_wrapper(agent, spans, trace, {kivo_test::fake_agent_path()});
        const std::string timed_true =
            fmt::format(R"([["{}", "/bin/sh", "-c", "true"]])", span_wrapper.string());
        repos.write(repos.repo(), ".kivo/verify.toml",
                    "version = 1\nprepare = " + timed_true + "\nsuite = " + timed_true + "\n");
        repos.commit(repos.repo(), "verify manifest");
        std::ofstream(roles_file) << roles(n, spans);
        d.program = program;
        d.run_limit = std::chrono::duration_cast<std::chrono::seconds>(kWaitLimit);
        d.extra_env = {
            {"KIVO_LINEAR_API_KEY", "lin_api_test"},
            {"LINEAR_BASE_URL", tracker.url()},
            {"KIVO_REPO_BASE", repos.dir().path()},
            {"KIVO_PRODUCT_REPOS", "web=repo"},
            {"KIVO_CLAUDE_BIN", agent.string()},
            {"KIVO_CODEX_BIN", agent.string()},
            {"FAKE_AGENT_STEPS", "roles " + roles_file.string()},
            {"KIVO_PROOF_HOST_ID_FILE", d.home / "proof-host-id"},
            {"EVIDENCE_KEY_FILE", d.home / "evidence.key"},
            {"SPDLOG_LEVEL", std::getenv("KIVO_BENCH_LOG") != nullptr ? "debug" : "warn"},
        };
    }

    static fs::path trace_file() {
        const char* file = std::getenv("KIVO_BENCH_TRACE");
        return file != nullptr ? fs::path(file) : fs::path();
    }

    static std::vector<kivo_test::TrackerIssue> issues(int n, bool chained) {
        std::vector<kivo_test::TrackerIssue> out;
        for (int i = 1; i <= n; ++i) {
            kivo_test::TrackerIssue issue{.identifier = fmt::format("ENG-{}", i),
                                          .title = fmt::format("Задача {}", i),
                                          .labels = {"web"}};
            if (chained && i > 1) issue.blocked_by = {fmt::format("ENG-{}", i - 1)};
            out.push_back(std::move(issue));
        }
        return out;
    }

    json goal() const {
        auto r = kivo_test::raw_request(d.port, kivo_test::http_request(d.port, "GET", "/goal"));
        if (!r || r->status != 200) return nullptr;
        return json::parse(r->body, nullptr, false);
    }

    template <class Pred>
    json goal_when(Pred pred) const {
        json g;
        const auto end = std::chrono::steady_clock::now() + kWaitLimit;
        while (std::chrono::steady_clock::now() < end) {
            g = goal();
            if (g.is_object() && pred(g)) break;
            std::this_thread::sleep_for(kPoll);
        }
        return g;
    }

    // Runs the goal to its end: its figures, or what went wrong.
    std::expected<Figures, std::string> run() {
        kivo_test::Running daemon(d);
        if (!daemon.up) return std::unexpected("the daemon did not come up");
        const auto started = d.post("/goal", json{{"target", kProject}}.dump());
        if (!started || started->status != 202) return std::unexpected("POST /goal refused");
        const std::string id = json::parse(started->body, nullptr, false).value("goal_id", "");
        const json waiting = goal_when([](const json& g) {
            return g.value("stage", "") == "awaiting_approval" || g.value("phase", "") != "running";
        });
        if (waiting.value("stage", "") != "awaiting_approval") {
            return std::unexpected("no plan to approve: " + waiting.dump());
        }
        const std::size_t gits_before = lines(git_log).size();
        const double t0 = wall_now();
        const auto approved = d.post("/goals/" + id + "/approve");
        if (!approved || approved->status != 200) return std::unexpected("approve refused");
        const json end = goal_when([](const json& g) { return g.value("phase", "") != "running"; });
        const double t1 = wall_now();
        if (const char* trace = std::getenv("KIVO_BENCH_TRACE")) {
            std::ofstream(trace, std::ios::app)
                << fmt::format("{:.6f} approve\n{:.6f} end\n", t0, t1);
        }
        const int pid = daemon.pid();
        const kivo_core::util::RunOutput out = daemon.stop();
        if (const char* log = std::getenv("KIVO_BENCH_LOG")) std::ofstream(log) << out.out << out.err;

        json all_pass = json::object();
        for (int i = 1; i <= n; ++i) all_pass[fmt::format("ENG-{}", i)] = "pass";
        if (end.value("end", "") != "converged" || end["outcomes"] != all_pass) {
            return std::unexpected("the run did not converge: " + end.value("end", "") + " " +
                                   end["outcomes"].dump());
        }

        Figures f;
        f.total_s = t1 - t0;
        f.outside_s = covered(t0, t1);
        const std::vector<std::string> gits = lines(git_log);
        const std::string mine = std::to_string(pid) + " ";
        for (std::size_t i = gits_before; i < gits.size(); ++i) {
            if (!gits[i].starts_with(mine)) continue;
            ++f.git;
            ++f.git_commands[shape(gits[i].substr(mine.size()))];
        }
        return f;
    }

    // The time within [t0, t1] in which at least one timed span ran.
    double covered(double t0, double t1) const {
        std::vector<std::pair<double, double>> spans_in;
        for (const std::string& line : lines(spans)) {
            std::istringstream in(line);
            double s = 0, e = 0;
            if (!(in >> s >> e)) continue;
            s = std::max(s, t0);
            e = std::min(e, t1);
            if (e > s) spans_in.emplace_back(s, e);
        }
        std::sort(spans_in.begin(), spans_in.end());
        double sum = 0, reach = t0;
        for (const auto& [s, e] : spans_in) {
            const double from = std::max(s, reach);
            if (e > from) sum += e - from;
            reach = std::max(reach, e);
        }
        return sum;
    }

    static std::vector<std::string> lines(const fs::path& path) {
        std::vector<std::string> out;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    int n;
    kivo_test::GitRepos repos;
    kivo_test::FakeTracker tracker;
    kivo_test::Daemon d;
    fs::path git_log = d.home / "git.log";
    fs::path spans = d.home / "spans.log";
    fs::path span_wrapper = d.home / "span";
    fs::path agent = d.home / "agent";
    fs::path roles_file = d.home / "roles.txt";
};

std::string this_daemon() {
    const char* other = std::getenv("KIVO_BENCH_DAEMON");
    return other != nullptr ? other : KIVO_DAEMON_BIN;
}

void report(benchmark::State& state, const Figures& f, int n, const std::string& prefix) {
    state.counters[prefix + "total_s"] = f.total_s;
    state.counters[prefix + "outside_s"] = f.outside_s;
    state.counters[prefix + "daemon_s_per_issue"] = (f.total_s - f.outside_s) / n;
    state.counters[prefix + "git_per_issue"] = f.git / n;
    if (std::getenv("KIVO_BENCH_GIT_DETAIL") == nullptr) return;
    std::vector<std::pair<int, std::string>> by_count;
    for (const auto& [args, count] : f.git_commands) by_count.emplace_back(count, args);
    std::sort(by_count.rbegin(), by_count.rend());
    std::cerr << fmt::format("issues:{} chained:{} {}git commands of the daemon:\n", n,
                             state.range(1), prefix);
    for (const auto& [count, args] : by_count) {
        std::cerr << fmt::format("  {:6.2f}/issue  git {}\n", double(count) / n, args);
    }
}

void BM_GoalPath(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool chained = state.range(1) != 0;
    for (auto _ : state) {
        if (const char* before = std::getenv("KIVO_BENCH_BEFORE")) {
            auto figures = GoalPath(n, chained, before).run();
            if (!figures) {
                state.SkipWithError(("before: " + figures.error()).c_str());
                return;
            }
            report(state, *figures, n, "before_");
        }
        auto figures = GoalPath(n, chained, this_daemon()).run();
        if (!figures) {
            state.SkipWithError(figures.error().c_str());
            return;
        }
        report(state, *figures, n, "");
    }
}

BENCHMARK(BM_GoalPath)
    ->ArgNames({"issues", "chained"})
    ->Args({10, 1})
    ->Args({50, 1})
    ->Args({10, 0})
    ->Args({50, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
