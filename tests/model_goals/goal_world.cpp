/*
 * Drives a daemon through a sequence of operations, with git repositories, a fake tracker and
 * scripted agents around it, and returns which invariants the end state breaks. The constructor
 * lays out repositories, agent script and environment; run() then starts the daemon, applies the
 * operations over HTTP, closes out and checks. Agents leave their traces in files under the home
 * directory and in commit subjects, and the checks compare these with the daemon's /goals list and
 * the tracker's changes. The sets of started, forgotten and before-kill runs tell the waits which
 * runs must still show up in that list. Closing out has to come before the checks, because they
 * judge a settled world in which faults are lifted and runs have ended.
 */
#include "tests/model_goals/goal_world.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include <cctype>
#include <cstdlib>
#include "core/verify/run_git.h"
#include "tests/model_goals/faulty_tracker.h"
#include "tests/support/daemon_process.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fake_tracker.h"
#include "tests/support/git_repos.h"

namespace kivo_model {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kProject = "Site launch";
// Compared as exact text with the tracker's state and its recorded changes, so it must match the
// state name the daemon moves issues to.
constexpr std::string_view kReleased = "Ready to Release";
// The product label of each repository, as KIVO_PRODUCT_REPOS maps it.
constexpr std::string_view kLabels[] = {"web", "api", "ops"};
// Bounds that only end a sequence that hangs; none is a measure of time.
constexpr auto kDaemonLimit = std::chrono::seconds(1200);
// Running out of this is no violation: the trace says "not reached" and the sequence goes on.
constexpr auto kSettleLimit = std::chrono::seconds(90);
// Applies to one wait, and close_out() can make several: before the closing start, after each
// refused start and after an accepted one.
constexpr auto kEndLimit = std::chrono::seconds(400);
constexpr auto kReportLimit = std::chrono::seconds(120);
// The identity is on the command line, so the commit works where git has no user configured. Users
// of this text append -m and the subject.
constexpr std::string_view kCommitter =
    "git -c user.name=executor -c user.email=executor@kivo.invalid commit -q";

// Indexes count from 0 and names from 1, so index 0 is ENG-1. World's work and repo_of take the
// index, while an operation's issue number is already the one in the name.
std::string issue_name(std::size_t index) { return fmt::format("ENG-{}", index + 1); }

// Stages everything in the current directory and commits it as `subject` when anything is
// staged; the file is made first unless it is there (work taken over from an earlier run).
std::string commit_here(std::string_view file, std::string_view subject) {
    // Doubled braces come out as single shell braces, which group the steps so that the text can
    // be joined to others. `git diff --cached --quiet` succeeds when nothing is staged, which
    // skips the commit and still lets the group succeed. The subject stands in single quotes, so
    // it must not contain one.
    return fmt::format(
        "{{ [ -e {0} ] || echo {0} > {0}; git add -A . && {{ git diff --cached --quiet || {1} -m "
        "'{2}'; }}; }}",
        file, kCommitter, subject);
}

// The shell text of an executor's work of `issue` (`file` its file).
std::string work_script(Work work, const std::string& issue, const std::string& file) {
    // The checks count commits on main whose subject is exactly this, such as "ENG-1: work". The
    // suffix has to stay the same here, in the fix role, in merged() and in the checks.
    const std::string top = commit_here(file, issue + ": work");
    switch (work) {
        case Work::repo:
            return top;
        case Work::uncommitted:
            return fmt::format("{{ [ -e {0} ] || echo {0} > {0}; git add {0}; }}", file);
        case Work::untracked:
            return fmt::format("{{ [ -e {0} ] || echo {0} > {0}; }}", file);
        // The submodule commits first, so that the add in the top tree stages its new commit id
        // together with the file. When sub is not checked out the first group fails, and the `;`
        // after it still lets the top commit run.
        case Work::sub:
            return fmt::format("{{ [ -e sub/.git ] && ( cd sub && {} ); }}; {}",
                               commit_here(file, issue + ": sub"), top);
        // Goes from the innermost tree outwards, since each outer commit records the commit id of
        // the one inside it. The other order would leave main recording the old ids.
        case Work::nested:
            return fmt::format(
                "{{ [ -e sub/deep/.git ] && ( cd sub/deep && {} ); }}; {{ [ -e sub/.git ] && ( cd "
                "sub && {} ); }}; {}",
                commit_here(file, issue + ": deep"), commit_here(file, issue + ": sub"), top);
    }
    // Reached only by a value that has no case above.
    return top;
}

// The roles of every agent of the world's goals, told apart by their prompts. Each executor
// marks itself live for its issue while it works, and notes any other run's executor of the
// same issue it finds live then.
std::string roles(const World& world, const fs::path& home, const Extras& extras) {
    // Holds one directory for each issue, and in it one file for each working executor, named by
    // process id and containing that executor's working directory.
    const std::string live = (home / "live").string();
    const std::string overlaps = (home / "overlaps").string();
    // Gains one line each time an executor finishes, which worked() counts.
    const std::string worked = (home / "worked").string();
    // The caller's roles go first, so where a prompt fits one of them and also a section below,
    // the caller's answers.
    std::string out = extras.roles;
    // The sections of an issue are matched by its key in the prompt: the longest keys come
    // first, so that ENG-1's section never answers ENG-10's prompt.
    for (std::size_t i = world.issues(); i-- > 0;) {
        const std::string issue = issue_name(i);
        // Each issue writes a file of its own, so the scripted work of two issues does not collide
        // when both are merged.
        const std::string file = fmt::format("eng-{}.txt", i + 1);
        // The step below looks for other marks before it leaves its own. It names the mark by
        // $PPID, the parent of the step's shell, because that process outlives the single step. A
        // mark that holds the same directory is not an overlap, as it belongs to work in the same
        // tree.
        const std::string dir = live + "/" + issue;
        out += fmt::format("[when /linear:work {}]\ninit executor-{}\n", issue, i + 1);
        // A live process of that pid (not a zombie) that works in another tree.
        out += fmt::format(
            "shell-wait mkdir -p {0}; for f in {0}/*; do [ -e \"$f\" ] || continue; p=${{f##*/}}; "
            "[ \"$p\" = \"$PPID\" ] && continue; if [ -r /proc/$p/stat ] && ! grep -q "
            "'^[0-9]* (.*) Z' /proc/$p/stat && [ \"$(cat \"$f\")\" != \"$PWD\" ]; then echo "
            "\"{1} $PWD $(cat \"$f\")\" >> {2}; fi; done; echo \"$PWD\" > {0}/$PPID\n",
            dir, issue, overlaps);
        // Keeps the mark in place for at least a second, so that another executor of the issue
        // starting meanwhile can find it.
        out += "shell-wait sleep 1\n";
        // Keyed by the index from 0. The caller's text replaces the work alone: the live mark
        // before it and the lines after it stay, so overlaps and finished work are still recorded.
        const auto own = extras.executor_work.find(i);
        out += "shell-wait " +
               (own != extras.executor_work.end() ? own->second
                                                  : work_script(world.work[i], issue, file)) +
               "\n";
        // The mark is removed before the line is added, so once worked() has risen this executor
        // no longer counts as live.
        out += fmt::format("shell-wait rm -f {0}/$PPID; echo {1} >> {2}\n", dir, issue, worked);
        out += "result готово\nexit 0\n";
    }
    // The key ends in the issue's name, so the judge sections need the same order, longest keys
    // first. The answer is covered with no findings, whatever the executor did.
    for (std::size_t i = world.issues(); i-- > 0;) {
        out += fmt::format(
            "[when coverage-судья автономного лупа kivo для задачи {0}]\ninit judge\n"
            "result {{\"schema_version\":\"1\",\"issue\":\"{0}\",\"status\":\"covered\","
            "\"findings\":[],\"nominated_tests\":[]}}\nexit 0\n",
            issue_name(i));
    }
    out += "[when Ты независимый код-ревьюер задачи]\nout NO ISSUES FOUND\n";
    // The report is rebuilt from the run's stored facts, which the checks compare.
    out += "[when Ты итоговый reporter автономного LOOP]\nexit 1\n";
    out += "[when Ниже лог сессии между оператором и AI-агентом]\nout Сессия сделала задачу.\n";
    // Any other session of an issue (a fix after a refused proof, say) commits what is there.
    for (std::size_t i = world.issues(); i-- > 0;) {
        const std::string issue = issue_name(i);
        // The commit has the executor's own subject, so work that was left staged or untracked
        // counts as the issue's work once this session commits it. With nothing to stage the step
        // still succeeds.
        out += fmt::format("[when {}]\ninit fix-{}\nshell-wait git add -A . && {{ git diff "
                           "--cached --quiet || {} -m '{}: work'; }}\nresult готово\nexit 0\n",
                           issue, i + 1, kCommitter, issue);
    }
    return out;
}

// Puts a list of subjects on one trace line: "a\nb\n" becomes "a/b/".
std::string one_line(std::string text) {
    std::ranges::replace(text, '\n', '/');
    return text;
}

// Searches from the end to pass over the colon after the scheme. std::stoi stops at the first
// character that is no digit, so a path after the port does no harm, but a URL without a port
// makes it throw.
std::uint16_t port_of(const std::string& url) {
    const std::size_t colon = url.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// A failed command becomes an empty optional and its error is dropped. The checks ask things that
// may well fail, such as whether a branch exists, and read failure as the answer no.
std::optional<std::string> try_git(const std::string& dir, const std::vector<std::string>& args) {
    auto out = kivo_core::scheduler::run_git(dir, args);
    if (!out) return std::nullopt;
    return *out;
}

// Empty lines are dropped, so text with no lines gives an empty vector and "a\n\nb\n" gives two
// entries.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// The world's repositories, tracker, agents and daemon.
class GoalWorld {
  public:
    GoalWorld(const World& world, const Extras& extras)
        : world_(world), extras_(extras), tracker_(std::string(kProject), issues(world)),
          proxy_(port_of(tracker_.url())) {
        repos_.add_origin();
        // Position is meaning here: repo_of indexes this vector and kLabels alike, so the order
        // must agree with the label map given to the daemon below, web first, then api, then ops.
        checkouts_.push_back(repos_.repo());
        // Starts at 2 because the first checkout is already there. There are three labels, so
        // issues can be spread over three repositories at most.
        for (int r = 2; r <= world.repos; ++r) {
            checkouts_.push_back(
                repos_.add_plain_repo(fmt::format("repo{}", r), "README.md", "start\n"));
        }
        for (const std::string& checkout : checkouts_) {
            // Both commands are `true`, so running them cannot fail an issue. The manifest is
            // committed because a worktree made from main contains just what main has committed.
            repos_.write(checkout, ".kivo/verify.toml",
                         "version = 1\nprepare = [[\"/bin/sh\", \"-c\", \"true\"]]\n"
                         "suite = [[\"/bin/sh\", \"-c\", \"true\"]]\n");
            repos_.commit(checkout, "verify manifest");
        }
        if (world.submodule != SubmoduleSetup::none) {
            const std::string lib = repos_.add_plain_repo("lib", "data.txt", "data\n");
            // deep goes into lib before lib goes into the main repository, so that the commit
            // recorded for sub already contains the inner submodule.
            if (world.submodule == SubmoduleSetup::nested) {
                const std::string deep = repos_.add_plain_repo("deep", "deep.txt", "deep\n");
                // Remembered because no executor made it: check_held() passes over the commits the
                // world began with.
                setup_commits_.insert(repos_.git(deep, {"rev-parse", "HEAD"}));
                repos_.add_submodule(lib, deep, "deep");
                repos_.commit(lib, "deep");
            }
            // Read after the nested commit above, which moves lib's HEAD. This is the id the main
            // repository records for sub.
            setup_commits_.insert(repos_.git(lib, {"rev-parse", "HEAD"}));
            repos_.add_submodule(repos_.repo(), lib, "sub");
            repos_.commit(repos_.repo(), "sub");
            // Deinit empties the submodule's directory but keeps its clone, so the clones are
            // deleted too. What is left looks like a clone made without its submodules.
            if (!world.initialised) {
                repos_.git(repos_.repo(), {"submodule", "deinit", "-q", "-f", "--all"});
                fs::remove_all(fs::path(repos_.repo()) / ".git/modules");
            }
        }
        fs::create_directories(d_.home / "live");
        // The temporary stream closes at the end of the statement, so the whole script is on disk
        // before the daemon starts an agent.
        std::ofstream(roles_file_) << roles(world, d_.home.path(), extras);
        // Runs when the repositories are complete and the daemon is not yet started, so the caller
        // can still change what the daemon will find.
        if (extras.after_setup) extras.after_setup(view());
        const std::string agent = kivo_test::fake_agent_path();
        d_.run_limit = kDaemonLimit;
        // Another build of the daemon, to run the same sequences against it.
        if (const char* program = std::getenv("KIVO_MODEL_DAEMON"); program != nullptr && *program != '\0') {
            // An empty variable counts as unset and leaves the default program in place.
            d_.program = program;
        }
        // The tracker's address given here is the proxy's, which is what lets scheduled faults
        // reach the daemon. Both agent programs are the same fake, which picks its role by the
        // prompt.
        d_.extra_env = {
            {"KIVO_LINEAR_API_KEY", "lin_api_test"},
            {"LINEAR_BASE_URL", proxy_.url()},
            {"KIVO_REPO_BASE", repos_.dir().path()},
            {"KIVO_PRODUCT_REPOS", "web=repo,api=repo2,ops=repo3"},
            {"KIVO_CLAUDE_BIN", agent},
            {"KIVO_CODEX_BIN", agent},
            {"FAKE_AGENT_STEPS", "roles " + roles_file_.string()},
            {"KIVO_PROOF_HOST_ID_FILE", d_.home / "proof-host-id"},
            {"EVIDENCE_KEY_FILE", d_.home / "evidence.key"},
            {"SPDLOG_LEVEL", "info"},
            // Submodules come from local directories, as the user's configuration allows.
            {"GIT_CONFIG_COUNT", "1"},
            {"GIT_CONFIG_KEY_0", "protocol.file.allow"},
            {"GIT_CONFIG_VALUE_0", "always"},
        };
    }

    // Call it once, since finish() moves the outcome out of the object. The daemon has to stay up
    // through check(), which asks it for its runs.
    Outcome run(const std::vector<Op>& ops) {
        daemon_.emplace(d_, kDaemonLimit);
        if (!daemon_->up) {
            out_.violations.push_back({std::string(kRunsEnd), "the daemon did not come up"});
            return finish();
        }
        for (const Op& op : ops) apply(op);
        close_out();
        // Runs even if close_out() gave up, so a sequence that hangs is reported together with the
        // state it left.
        check();
        // Stopped before the database is opened, so the daemon is not writing to it during the
        // query. finish() does the same for the path that returns early.
        if (daemon_->thread.joinable()) last_log_ = tail(daemon_->stop());
        {
            const auto db = kivo_test::open_db((d_.data / "core.db").string());
            // group_concat over no rows is NULL, which ifnull turns into an empty string.
            // Otherwise the reasons come one to a line.
            out_.left_issues = kivo_test::query_text(
                db, "SELECT ifnull(group_concat(why, char(10)), '') FROM actions WHERE decision = "
                    "'issue-held'");
        }
        // Has to come before finish(), which moves the outcome away. At this point it holds the
        // runs and the held issues, but not yet the log tail or the faults dealt.
        if (extras_.check) extras_.check(view(), out_);
        return finish();
    }

    WorldView view() const {
        return WorldView{.checkouts = checkouts_, .home = d_.home.path(), .base = repos_.dir().path()};
    }

  private:
    // Static, because the constructor calls it while it is still initialising members.
    static std::vector<kivo_test::TrackerIssue> issues(const World& world) {
        std::vector<kivo_test::TrackerIssue> out;
        for (std::size_t i = 0; i < world.issues(); ++i) {
            kivo_test::TrackerIssue issue{
                .identifier = issue_name(i),
                .title = fmt::format("Задача {}", i + 1),
                .labels = {std::string(kLabels[static_cast<std::size_t>(world.repo_of[i])])}};
            // Makes a single line of dependencies: ENG-2 waits for ENG-1, ENG-3 for ENG-2, and the
            // first is free.
            if (world.chain && i > 0) issue.blocked_by = {issue_name(i - 1)};
            out.push_back(std::move(issue));
        }
        return out;
    }

    void trace(std::string line) { out_.trace.push_back(std::move(line)); }

    // An empty result means that no answer came. Operations trace it and goals() turns it into an
    // empty list, so an unreachable daemon does not end the sequence by itself.
    std::optional<kivo_test::RawResponse> call(std::string_view method, const std::string& target,
                                               std::string_view body = {}) {
        std::vector<std::pair<std::string, std::string>> fields;
        if (!body.empty()) fields.emplace_back("Content-Type", "application/json");
        return kivo_test::raw_request(
            d_.port, kivo_test::http_request(d_.port, method, target, body, fields));
    }

    // No answer, another status and a malformed body all give an empty list. Empty is therefore no
    // proof that nothing runs, which is why the waits also ask for the runs they know were
    // started.
    json goals() {
        auto r = call("GET", "/goals");
        if (!r || r->status != 200) return json::array();
        // The last argument turns exceptions off: bad text gives a discarded value, which is not
        // an array.
        json parsed = json::parse(r->body, nullptr, false);
        return parsed.is_array() ? parsed : json::array();
    }

    std::string target_text(const Op& op) const {
        switch (op.target) {
            case Target::issue:
                // Any number names an issue that exists: in a world of three, 0 gives ENG-1 and 7
                // gives ENG-3. The clamp needs at least one issue, or its bounds would be
                // reversed.
                return fmt::format("ENG-{}", std::clamp<int>(op.issue, 1, static_cast<int>(world_.issues())));
            case Target::project:
                return std::string(kProject);
            case Target::other_case:
                {
                std::string upper(kProject);
                // std::toupper is undefined for negative values, hence the step through unsigned
                // char.
                for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                return upper;
            }
        }
        return std::string(kProject);
    }

    // The run an operation names: the n-th started, or the latest; none before any start.
    std::optional<std::string> run_of(int n) const {
        if (started_.empty()) return std::nullopt;
        // With two runs started, 0 and 1 name them, while -1 and 2 both give the second.
        if (n < 0 || static_cast<std::size_t>(n) >= started_.size()) return started_.back();
        return started_[static_cast<std::size_t>(n)];
    }

    static std::string answer_text(const std::optional<kivo_test::RawResponse>& r) {
        if (!r) return "no answer";
        return fmt::format("{} {}", r->status, r->body.substr(0, 200));
    }

    // A refused operation is traced and is no violation. The sequence may ask for things the
    // daemon rightly turns down, and the checks judge the end state.
    void apply(const Op& op) {
        switch (op.kind) {
            case Op::Kind::start: {
                const std::string target = target_text(op);
                const auto r = call("POST", "/goal", json{{"target", target}}.dump());
                // Other answers leave no run behind, so they add nothing that later waits would
                // expect in the list.
                if (r && r->status == 202) {
                    started_.push_back(json::parse(r->body, nullptr, false).value("goal_id", ""));
                }
                trace(fmt::format("start {} → {}", target, answer_text(r)));
                break;
            }
            case Op::Kind::approve:
            case Op::Kind::stop: {
                const auto id = run_of(op.run);
                // Without a started run the operation does nothing and leaves no trace line.
                if (!id) break;
                const std::string verb = op.kind == Op::Kind::approve ? "approve" : "stop";
                const auto r = call("POST", "/goals/" + *id + "/" + verb);
                trace(fmt::format("{} {} → {}", verb, *id, answer_text(r)));
                break;
            }
            case Op::Kind::forget: {
                const auto id = run_of(op.run);
                if (!id) break;
                const auto r = call("DELETE", "/goals/" + *id);
                // Noted only when the daemon agreed. A forgotten run leaves the list, and the
                // waits would otherwise look for it until their limit.
                if (r && r->status == 200) forgotten_.insert(*id);
                trace(fmt::format("forget {} → {}", *id, answer_text(r)));
                break;
            }
            case Op::Kind::kill: {
                // Lifts the hold of an earlier slow boot, so that the new daemon is held only if
                // this operation asks for it.
                release_boot();
                // From here on these runs may be missing from the list without holding up a wait,
                // because the kill can fall between a start's answer and its storing.
                before_kill_.insert(started_.begin(), started_.end());
                last_log_ = tail(daemon_->kill());
                // The hold must be in place before the next line starts the daemon, or its boot
                // could read the issue first.
                if (op.slow_boot) hold_boot();
                daemon_.emplace(d_, kDaemonLimit);
                trace(fmt::format("kill -9{} → {}", op.slow_boot ? ", boot held" : "",
                                  daemon_->up ? "up again" : "NOT UP"));
                break;
            }
            case Op::Kind::fault:
                // A negative count becomes 0. Cast directly to an unsigned type it would turn into
                // a huge number and the fault would not come.
                proxy_.schedule(static_cast<std::size_t>(std::max(op.after, 0)), op.fault);
                trace(fmt::format("fault {} after {}", fault_name(op.fault), op.after));
                break;
            case Op::Kind::settle:
                // A held boot could keep the awaited state from being reached, so it is let go
                // first.
                release_boot();
                settle(op.settle);
                break;
        }
    }

    // The boot of the next start waits at its worktree sweep, which reads a stray tree's issue
    // that the tracker holds.
    void hold_boot() {
        const std::string stray = repos_.repo() + ".worktrees/ENG-9";
        // The stray tree survives a kill. A second slow boot finds it and must not add it again,
        // since git refuses a branch or path that is already there.
        if (!fs::exists(stray)) {
            repos_.git(repos_.repo(), {"worktree", "add", "-q", "-b", "stray", stray});
        }
        tracker_.hold_reads_of("ENG-9");
        boot_held_ = true;
    }
    // Does nothing when no boot is held, so callers need not know whether one is.
    void release_boot() {
        if (!boot_held_) return;
        tracker_.hold_reads_of(std::nullopt);
        boot_held_ = false;
    }

    // Counts finished executors, not issues: one that is worked on twice counts twice. Before the
    // first one finishes the file is missing, which reads as 0.
    std::size_t worked() const {
        std::ifstream in(d_.home / "worked");
        return lines_of(std::string(std::istreambuf_iterator<char>(in), {})).size();
    }

    // How many issues' work the mains hold.
    std::size_t merged() const {
        // Commits are counted by subject over all checkouts. A checkout whose log cannot be read
        // adds nothing.
        std::size_t count = 0;
        for (const std::string& checkout : checkouts_) {
            for (const std::string& subject :
                 lines_of(try_git(checkout, {"log", "--format=%s", "main"}).value_or(""))) {
                if (subject.starts_with("ENG-") && subject.ends_with(": work")) ++count;
            }
        }
        return count;
    }

    void settle(Settle what) {
        // The two counting waits want more than there is now. With 2 merged at this point, merged
        // is reached at 3, and work merged before the call does not count.
        const std::size_t before = what == Settle::merged ? merged() : worked();
        bool reached = kivo_test::eventually(
            [&] {
                switch (what) {
                    case Settle::awaiting:
                        // Only looks. Giving the approval is left to an approve operation or to
                        // close_out().
                        return std::ranges::any_of(goals(), [](const json& g) {
                            return g.value("phase", "") == "running" &&
                                   g.value("stage", "") == "awaiting_approval";
                        });
                    case Settle::worked:
                        return worked() > before;
                    case Settle::merged:
                        return merged() > before;
                    // A list with nothing running is not enough, as a started run may not be
                    // stored yet. Each one must be listed, unless it was forgotten or may have
                    // been lost in a kill. Nothing is approved here, so a run that waits for
                    // approval uses up the limit.
                    case Settle::ended: {
                        const json runs = goals();
                        return std::ranges::none_of(runs, [](const json& g) {
                                   return g.value("phase", "") == "running";
                               }) &&
                               std::ranges::all_of(started_, [&](const std::string& id) {
                                   return forgotten_.contains(id) || before_kill_.contains(id) ||
                                          std::ranges::any_of(runs, [&](const json& g) {
                                              return g.value("goal_id", "") == id;
                                          });
                               });
                    }
                }
                return true;
            },
            kSettleLimit);
        trace(fmt::format("settle {} → {}", static_cast<int>(what), reached ? "reached" : "not reached"));
    }

    // Approves every run that waits for it; whether any run is still running, or a run this
    // sequence started (and did not forget) is not listed yet: a start answers before its run
    // is stored.
    bool approve_waiting() {
        bool running = false;
        std::set<std::string> listed;
        for (const json& g : goals()) {
            listed.insert(g.value("goal_id", ""));
            if (g.value("phase", "") != "running") continue;
            running = true;
            // The answer is not looked at: if the approval fails, the run still shows as waiting
            // and the next poll sends it again.
            if (g.value("stage", "") == "awaiting_approval") {
                (void)call("POST", "/goals/" + g.value("goal_id", "") + "/approve");
            }
        }
        // A run the daemon accepted just before a kill may never have been stored: the
        // daemon that restarts knows nothing of it, and nothing is left to wait for.
        for (const std::string& id : started_) {
            if (!listed.contains(id) && !forgotten_.contains(id) && !before_kill_.contains(id)) {
                running = true;
            }
        }
        return running;
    }

    bool wait_all_ended() {
        // Each poll also approves, so a run that reaches its approval stage during the wait goes
        // on.
        return kivo_test::eventually([&] { return !approve_waiting(); }, kEndLimit);
    }

    // Faults lifted, what waits approved, then a last run of the project over what is left.
    void close_out() {
        // Faults and the boot hold go first, because either could keep the runs below from ending.
        proxy_.clear();
        release_boot();
        // The restart after the last kill may have failed, which that operation only traced. One
        // more try is made, and this failure is a violation.
        if (!daemon_->up) {
            daemon_.emplace(d_, kDaemonLimit);
            if (!daemon_->up) {
                out_.violations.push_back({std::string(kRunsEnd), "the daemon did not come up"});
                return;
            }
        }
        if (!wait_all_ended()) {
            out_.violations.push_back(
                {std::string(kRunsEnd), "runs still running after the faults were lifted: " +
                                            goals().dump().substr(0, 2000)});
            return;
        }
        std::string last;
        // A refused start waits until the running runs have ended and then tries again, three
        // times at most. If that wait times out, further tries are pointless.
        for (int attempt = 0; attempt < 3 && last.empty(); ++attempt) {
            const auto r = call("POST", "/goal", json{{"target", kProject}}.dump());
            trace(fmt::format("closing start → {}", answer_text(r)));
            if (r && r->status == 202) {
                last = json::parse(r->body, nullptr, false).value("goal_id", "");
                // Added to the started runs so that the wait below cannot pass before this run is
                // listed.
                started_.push_back(last);
            } else if (!wait_all_ended()) {
                break;
            }
        }
        if (last.empty() || !wait_all_ended()) {
            out_.violations.push_back({std::string(kRunsEnd),
                                       "the closing run did not start or end: " +
                                           goals().dump().substr(0, 2000)});
            return;
        }
        closing_ = last;
        // Every run's report, rebuilt from its facts, is in before the checks read them.
        (void)kivo_test::eventually(
            [&] {
                // A run without a report object has an empty state here and counts as not ready.
                // Running out of time is accepted, because check_reports() compares only the
                // reports in state "fallback".
                return std::ranges::all_of(goals(), [](const json& g) {
                    const json report = g.value("final_report", json::object());
                    const std::string state = report.is_object() ? report.value("state", "") : "";
                    return !state.empty() && state != "preparing";
                });
            },
            kReportLimit);
    }

    static std::string tail(const kivo_core::util::RunOutput& out) {
        // Keeps the end of the log, where the last events before a failure stand.
        constexpr std::size_t kTail = 30000;
        const std::string& log = out.out;
        return log.size() > kTail ? log.substr(log.size() - kTail) : log;
    }

    Outcome finish() {
        if (daemon_ && daemon_->thread.joinable()) last_log_ = tail(daemon_->stop());
        out_.log_tail = last_log_;
        // Listed after the daemon has stopped, when it can cause no further faults to be dealt.
        for (const std::string& dealt : proxy_.dealt()) trace("dealt " + dealt);
        // A member is not moved by a plain return, so the move is spelled out. The outcome is
        // unusable afterwards.
        return std::move(out_);
    }

    void violate(std::string_view invariant, std::string detail) {
        out_.violations.push_back({std::string(invariant), std::move(detail)});
    }

    // Every commit the tree of `commit` records for a submodule, nested ones included, is in
    // the clone of that submodule under `git_dir`'s modules, except those the world began with.
    void check_held(const std::string& git_dir, const std::string& commit, const std::string& shown,
                    int depth) {
        // Bounds the recursion. The nested world reaches depth 2: the main checkout is 0, sub is 1
        // and deep is 2.
        if (depth > 4) return;
        const auto tree = try_git(git_dir, {"--git-dir", git_dir, "ls-tree", "-r", commit});
        if (!tree) return;
        // Reads .gitmodules as it was in this commit, without a checkout. If the commit has none
        // the map stays empty and paths serve as names.
        const auto config = try_git(git_dir, {"--git-dir", git_dir, "config", "--blob",
                                              commit + ":.gitmodules", "--list"});
        std::map<std::string, std::string> name_of;  // path → name
        for (const std::string& line : lines_of(config.value_or(""))) {
            const std::size_t eq = line.find('=');
            const std::string key = line.substr(0, eq);
            if (eq == std::string::npos || !key.starts_with("submodule.") || !key.ends_with(".path")) {
                continue;
            }
            // Cuts the 10 characters of "submodule." and the 5 of ".path": "submodule.sub.path"
            // has 18, which leaves 3, "sub".
            name_of[line.substr(eq + 1)] =
                key.substr(10, key.size() - 10 - std::string_view(".path").size());
        }
        // Mode 160000 marks the entry by which git records a submodule's commit. Other entries are
        // passed over.
        for (const std::string& line : lines_of(*tree)) {
            // "<mode> <type> <id>\t<path>"
            if (!line.starts_with("160000 ")) continue;
            const std::size_t tab = line.find('\t');
            // The id lies between the last space before the tab and the tab itself. In "160000
            // commit abc\tsub" these are at 13 and 17, so 3 characters from 14 are taken.
            const std::string id = line.substr(line.rfind(' ', tab) + 1, tab - line.rfind(' ', tab) - 1);
            const std::string path = line.substr(tab + 1);
            // In a world that is not initialised the clones were deleted, so these commits are
            // rightly absent. What lies below them was there from the start too, so there is no
            // descent.
            if (setup_commits_.contains(id)) continue;
            const auto name = name_of.find(path);
            // Git files a submodule's clone by its name, which can differ from its path. The path
            // is the fallback because it is the default name.
            const std::string clone =
                git_dir + "/modules/" + (name == name_of.end() ? path : name->second);
            // The suffix ^{commit} makes the command fail for an object that is no commit. Success
            // prints nothing, so what counts is that the optional has a value, not its text.
            const bool held = fs::exists(clone) &&
                              try_git(git_dir, {"--git-dir", clone, "cat-file", "-e", id + "^{commit}"});
            if (!held) {
                violate(kSubmoduleCommitsHeld,
                        fmt::format("main records {}{} at {}, which the main checkout's {} does not hold",
                                    shown, path, id.substr(0, 12), clone));
                continue;
            }
            // The clone takes the place of the git directory, since a nested submodule's clone
            // lies under the modules of its parent's clone. The prefix grows along, so that a
            // message can say "sub/deep".
            check_held(clone, id, shown + path + "/", depth + 1);
        }
    }

    // One snapshot of the runs serves all the checks, so they agree on what the daemon reported.
    void check() {
        const json runs = goals();
        out_.runs = runs.dump();
        trace("runs: " + out_.runs.substr(0, 6000));
        const auto changes = tracker_.changes();
        std::vector<std::string> escalations;
        // Escalations of all runs go into one list: it does not matter which run reported an
        // issue.
        for (const json& g : runs) {
            for (const json& e : g.value("escalations", json::array())) {
                if (e.is_string()) escalations.push_back(e.get<std::string>());
            }
        }
        std::string overlaps;
        {
            // The file exists only if an executor found another one live, so a missing file reads
            // as empty and passes.
            std::ifstream in(d_.home / "overlaps");
            overlaps.assign(std::istreambuf_iterator<char>(in), {});
        }
        if (!overlaps.empty()) violate(kOneRunAtATime, overlaps);

        for (std::size_t r = 0; r < checkouts_.size(); ++r) {
            const std::string& checkout = checkouts_[r];
            const auto log = try_git(checkout, {"log", "--format=%s", "main"});
            trace(fmt::format("main of {}: {}", fs::path(checkout).filename().string(),
                              one_line(log.value_or(""))));
            // Submodules are added to the first checkout alone.
            if (r == 0 && world_.submodule != SubmoduleSetup::none) {
                if (auto head = try_git(checkout, {"rev-parse", "main"})) {
                    check_held(checkout + "/.git", *head, "", 0);
                }
            }
        }

        for (std::size_t i = 0; i < world_.issues(); ++i) {
            const std::string issue = issue_name(i);
            const std::string& checkout = checkouts_[static_cast<std::size_t>(world_.repo_of[i])];
            const auto log = try_git(checkout, {"log", "--format=%s", "main"});
            const auto subjects = lines_of(log.value_or(""));
            // Whole subjects are compared, so the work of ENG-10 is not counted for ENG-1.
            const auto on_main = static_cast<std::size_t>(
                std::ranges::count(subjects, issue + ": work"));
            // Counts how often the issue was moved to the release state, not where it stands now,
            // so a second move shows up.
            const auto moves = static_cast<std::size_t>(std::ranges::count(
                changes, std::pair<std::string, std::string>(issue, std::string(kReleased))));
            bool passed = false;
            bool verified = false;
            for (const json& g : runs) {
                const json outcomes = g.value("outcomes", json::object());
                if (outcomes.is_object() && outcomes.value(issue, "") == "pass") passed = true;
                for (const json& attempt : g.value("verify_history", json::array())) {
                    if (attempt.value("issue", "") == issue && attempt.value("verdict", "") == "pass") {
                        verified = true;
                    }
                }
            }
            const auto named = [&](std::string_view part) {
                // The colon is part of the prefix, or ENG-1 would also match the escalations of
                // ENG-10.
                return std::ranges::any_of(escalations, [&](const std::string& e) {
                    return e.starts_with(issue + ":") && e.find(part) != std::string::npos;
                });
            };
            if (on_main > 1) {
                violate(kOnMainOnce, fmt::format("{}: main holds its work {} times", issue, on_main));
            }
            // A pass or a move claims delivery, and either claim needs the work on main.
            if ((passed || moves > 0) && on_main == 0) {
                violate(kOnMainOnce,
                        fmt::format("{}: delivered (pass: {}, moves: {}) but its work is not on main",
                                    issue, passed, moves));
            }
            if (verified && on_main == 0) {
                // Its branch must be named, and still be there.
                bool kept = false;
                for (const std::string& e : escalations) {
                    if (!e.starts_with(issue + ":")) continue;
                    const std::size_t at = e.find("kivo/");
                    if (at == std::string::npos) continue;
                    // The name ends at a space, a closing bracket or a comma: "(kivo/x), then"
                    // gives "kivo/x". With none of them the rest of the text is taken.
                    const std::string branch = e.substr(at, e.find_first_of(" ),", at) - at);
                    // The full ref path keeps a tag or another ref of that name from passing as
                    // the branch.
                    if (try_git(checkout, {"rev-parse", "--verify", "-q", "refs/heads/" + branch})) {
                        kept = true;
                    }
                }
                if (!kept) {
                    violate(kVerifiedWorkKept,
                            fmt::format("{}: verified, not on main, and no escalation names a "
                                        "branch that holds it",
                                        issue));
                }
            }
            const bool unpublished = named("Linear не двигаем");
            // Work on main needs exactly one move. No move is accepted when an escalation of the
            // issue says that the tracker is not being moved; two moves are not accepted in any
            // case.
            if (on_main > 0 && moves != 1 && !(moves == 0 && unpublished)) {
                violate(kOneMovePerDelivery,
                        fmt::format("{}: on main, moved to {} {} times", issue, kReleased, moves));
            }
            // The same state also breaks the first rule above, so it appears under two invariants.
            if (on_main == 0 && moves > 0) {
                violate(kOneMovePerDelivery,
                        fmt::format("{}: not on main, moved to {} {} times", issue, kReleased, moves));
            }
        }
        check_reports(runs);
    }

    // A run's reported pass is on main and in the release state, its report lists its passes
    // as delivered (and beside them only what other runs passed), and a resumed run's report
    // delivers the passes of the run it continues.
    void check_reports(const json& runs) {
        // On main and in the release state: delivered, whichever run did it.
        const auto delivered_in_world = [&](const std::string& issue) {
            // The number starts at position 4, after "ENG-". Text that is too short or has no
            // digit there is no issue of this world, and std::stoi is not reached.
            if (issue.size() < 5 || !std::isdigit(static_cast<unsigned char>(issue[4]))) {
                return false;
            }
            // ENG-3 gives index 2. ENG-0 gives -1, which the cast turns into a huge value that the
            // range test rejects.
            const auto index = static_cast<std::size_t>(std::stoi(issue.substr(4)) - 1);
            if (index >= world_.issues()) return false;
            const std::string& checkout =
                checkouts_[static_cast<std::size_t>(world_.repo_of[index])];
            const auto subjects =
                lines_of(try_git(checkout, {"log", "--format=%s", "main"}).value_or(""));
            // Asks where the issue stands in the tracker now, while check() counts the moves.
            return std::ranges::count(subjects, issue + ": work") > 0 &&
                   tracker_.state_of(issue) == kReleased;
        };
        // Filled for all runs before any report is compared, as a report may list what a run
        // further on in the list passed.
        std::map<std::string, std::set<std::string>> passes;
        for (const json& g : runs) {
            const std::string id = g.value("goal_id", "");
            // Makes an entry even for a run without passes, so that having an entry means that the
            // run is listed.
            std::set<std::string>& mine = passes[id];
            for (const auto& [issue, outcome] : g.value("outcomes", json::object()).items()) {
                if (outcome == "pass") mine.insert(issue);
            }
        }
        for (const json& g : runs) {
            const std::string id = g.value("goal_id", "");
            // A run still going has not settled its outcomes. This happens when close_out() gave
            // up.
            if (g.value("phase", "") == "running") continue;
            for (const std::string& issue : passes[id]) {
                const auto index = static_cast<std::size_t>(std::stoi(issue.substr(4)) - 1);
                if (index >= world_.issues()) continue;
                if (!delivered_in_world(issue)) {
                    violate(kReportMatches,
                            fmt::format("{} reports {} pass; on main and {}: no (tracker: {})",
                                        id, issue, kReleased, tracker_.state_of(issue)));
                }
            }
            const json report = g.value("final_report", json::object());
            // What the report rebuilt from the run's facts delivers; none for another report.
            if (!report.is_object() || report.value("state", "") != "fallback") continue;
            std::set<std::string> delivered;
            for (const json& line : report.value("delivered", json::array())) {
                const std::string text = line.is_string() ? line.get<std::string>() : "";
                // The issue is the first word of the line. Without a space, find gives npos and
                // the whole text is taken.
                delivered.insert(text.substr(0, text.find(' ')));
            }
            // A run that continues a goal also lists what earlier runs delivered: every
            // issue delivered beyond its own passes must be another run's pass, or, once a run
            // was forgotten (its outcomes are gone from the list, its deliveries are not), on
            // main and in the release state.
            const bool own_passes_listed = std::ranges::includes(delivered, passes[id]);
            const bool extras_passed_elsewhere =
                std::ranges::all_of(delivered, [&](const std::string& issue) {
                    if (passes[id].contains(issue)) return true;
                    if (!forgotten_.empty() && delivered_in_world(issue)) return true;
                    return std::ranges::any_of(passes, [&](const auto& run) {
                        return run.first != id && run.second.contains(issue);
                    });
                });
            if (!own_passes_listed || !extras_passed_elsewhere) {
                violate(kReportMatches,
                        fmt::format("{}'s report delivers {} but its outcomes pass {}", id,
                                    json(delivered).dump(), json(passes[id]).dump()));
            }
            // A restart's outcomes are what it settled itself; its report delivers what the
            // run it continues passed as well.
            const std::string from = g.value("resumed_from", "");
            // A run that was forgotten is no longer listed and has no entry, so there is nothing
            // to compare with.
            if (!from.empty() && passes.contains(from)) {
                for (const std::string& issue : passes[from]) {
                    if (!delivered.contains(issue)) {
                        violate(
                            kReportMatches,
                            fmt::format("{} resumes {} but its report drops that run's pass of {}",
                                        id, from, issue));
                    }
                }
            }
        }
    }

    // The world and the extras are copies, so the caller's need not outlive this object.
    World world_;
    Extras extras_;
    // Members are built in the order declared: proxy_ needs the port of tracker_, and roles_file_
    // the home of d_, so each stays below what it reads. They are destroyed in reverse, which ends
    // daemon_ before the repositories, tracker and proxy it uses.
    kivo_test::GitRepos repos_;
    kivo_test::FakeTracker tracker_;
    FaultyTracker proxy_;
    kivo_test::Daemon d_;
    fs::path roles_file_ = d_.home / "roles.txt";
    std::vector<std::string> checkouts_;
    std::set<std::string> setup_commits_;
    // Replaced at each restart, while d_ keeps the settings and directories that all of them
    // share.
    std::optional<kivo_test::Running> daemon_;
    // Goal ids in the order the daemon accepted them, which run_of() indexes.
    std::vector<std::string> started_;
    std::set<std::string> forgotten_;
    std::set<std::string> before_kill_;  // runs started before a kill of the daemon
    std::string closing_;
    bool boot_held_ = false;
    // Overwritten at each kill and stop, so the outcome carries the log of the last daemon that
    // was ended.
    std::string last_log_;
    Outcome out_;
};

}  // namespace

// Compares the whole name. An outcome without violations gives false.
bool Outcome::broke(const std::string& invariant) const {
    return std::ranges::any_of(violations,
                               [&](const Violation& v) { return v.invariant == invariant; });
}

// Each call builds a world of its own, so sequences share no repositories, tracker or daemon.
Outcome run_sequence(const Sequence& sequence, const Extras& extras) {
    GoalWorld world(sequence.world, extras);
    return world.run(sequence.ops);
}

}  // namespace kivo_model
