#include "daemon/goal/start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/store/gate_store.h"
#include "core/util/channel.h"
#include "core/util/oneshot.h"
#include "core/util/read_file.h"
#include "daemon/api/routes.h"
#include "daemon/goal/notify.h"
#include "daemon/goal/settings.h"
#include "daemon/goal/task.h"
#include "daemon/goalstatus/build.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_report_generator.h"
#include "tests/support/process_group.h"
#include "tests/support/raw_http.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace kivo_daemon {
namespace {

namespace util = kivo_core::util;
namespace scheduler = kivo_core::scheduler;
using namespace std::chrono_literals;
using kivo_test::query_int;
using kivo_test::query_text;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;

// What the test tells a driven run to do next.
struct Publish {
    scheduler::GoalProgress progress;
};
struct EndOk {};
struct EndWith {
    std::string error;
};
struct Throw {
    std::string what;
};
using Step = std::variant<Publish, EndOk, EndWith, Throw>;

// A launcher that hands out runs the test drives, one per start, by run id. It can be held
// inside its call until the test lets it go, and can refuse.
class DrivenLauncher {
  public:
    GoalLauncher launcher() {
        return [this](const dto::GoalRequestDto& request,
                      GoalLaunchContext context) -> std::expected<GoalRunTask, std::string> {
            ++calls;
            if (hold) hold->wait();
            if (refusal) return std::unexpected(*refusal);
            auto [tx, rx] = util::channel<Step>(16);
            {
                std::lock_guard lock(mu);
                drivers[context.run_id] = std::move(tx);
                requests[context.run_id] = request;
                earlier[context.run_id] = {context.earlier_runs, context.queued_runs};
            }
            return GoalRunTask(
                util::spawn("kivo_daemon::goal_run",
                            [rx = std::move(rx), status = std::move(context.status)](
                                std::stop_token stop) mutable -> GoalRunResult {
                                auto out = std::move(status);  // dropped when the body returns
                                for (;;) {
                                    auto step = rx.recv(stop);
                                    if (!step) return std::unexpected("stopped");
                                    if (auto* p = std::get_if<Publish>(&*step)) {
                                        out.send(p->progress);
                                    } else if (std::holds_alternative<EndOk>(*step)) {
                                        return {};
                                    } else if (auto* e = std::get_if<EndWith>(&*step)) {
                                        return std::unexpected(e->error);
                                    } else {
                                        throw std::runtime_error(std::get<Throw>(*step).what);
                                    }
                                }
                            }));
        };
    }

    void drive(const std::string& run_id, Step step) {
        util::Sender<Step>* tx = nullptr;
        {
            std::lock_guard lock(mu);
            tx = &drivers.at(run_id);
        }
        ASSERT_TRUE(tx->send(std::move(step), {}));
    }

    // Holds each call until `release` runs.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false, entered = false;
        void wait() {
            std::unique_lock lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
        }
        void wait_entered() {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return entered; });
        }
        void release() {
            std::lock_guard lock(m);
            open = true;
            cv.notify_all();
        }
    };

    std::atomic<int> calls{0};
    std::shared_ptr<Gate> hold;
    std::optional<std::string> refusal;
    std::mutex mu;
    std::map<std::string, util::Sender<Step>> drivers;
    std::map<std::string, dto::GoalRequestDto> requests;
    // The earlier runs each launch was given: those to take over, those queued.
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> earlier;
};

// The daemon over a real database file with a driven launcher, served on a loopback port;
// each notification is written to a file of its own.
class GoalStartTest : public testing::Test {
  protected:
    void SetUp() override {
        env_.set("KIVO_LINEAR_API_KEY", std::nullopt)
            .set("LINEAR_API_KEY", std::nullopt)
            .set("KIVO_GOAL_AUTONOMY", std::nullopt)
            .set("KIVO_NOTIFY_CMD", "cat > \"$(mktemp '" + dir_ / "notes/n.XXXXXX" + "')\"");
        std::filesystem::create_directories(dir_ / "notes");
        auto db = kivo_core::store::SqliteGateStore::open(dir_ / "core.db");
        ASSERT_TRUE(db) << db.error().text();
        db_.emplace(*db);
        auto runs = kivo_core::store::RunStore::create(*db_);
        ASSERT_TRUE(runs) << runs.error().text();
        auto control = DaemonControl::create(
            *db_, *runs, [](const char*) { return std::optional<std::string>(); });
        ASSERT_TRUE(control) << control.error().text();
        control_.emplace(std::move(*control));
        control_->set_goal_launcher(launcher_.launcher());
        server_.emplace(routes::build_router(*control_));
    }

    // Every run ends, and its goal task has told its end, before the next test sets its own
    // notification command.
    void TearDown() override {
        for (auto& [id, tx] : launcher_.drivers) (void)tx.send(Step{EndOk{}}, {}, util::no_wait);
        std::size_t ended = 0;
        EXPECT_TRUE(eventually([&] {
            return slot().with_lock([&](GoalSlotState& s) {
                ended = s.runs.size();
                if (!s.handles.empty()) return false;
                for (const auto& [id, run] : s.runs) {
                    if (run.phase == "running") return false;
                    if (run.phase == "stopped") --ended;
                }
                return true;
            });
        }));
        EXPECT_TRUE(eventually([&] {
            auto all = notes();
            return static_cast<std::size_t>(
                       std::count_if(all.begin(), all.end(), [](const std::string& n) {
                           return n.starts_with("goal_terminal");
                       })) >= ended;
        }));
    }

    kivo_test::RawResponse post_goal(std::string_view body) {
        auto r = kivo_test::raw_request(
            server_->port(), kivo_test::http_request(server_->port(), "POST", "/goal", body,
                                                     {{"Content-Type", "application/json"}}));
        EXPECT_TRUE(r);
        return r ? *r : kivo_test::RawResponse{};
    }

    // The id out of a 202 answer.
    static std::string goal_id(const kivo_test::RawResponse& r) {
        EXPECT_EQ(r.status, 202) << r.body;
        return nlohmann::json::parse(r.body).value("goal_id", "");
    }

    GoalSlot& slot() { return control_->goal_slot(); }

    // Waits (bounded) until `done` holds; false when it never did.
    static bool eventually(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // The run's status once its goal task has settled it (no handle left, not running).
    dto::GoalStatusDto settled(const std::string& run_id) {
        EXPECT_TRUE(eventually([&] {
            return slot().with_lock([&](GoalSlotState& s) {
                auto it = s.runs.find(run_id);
                return !s.handles.contains(run_id) && it != s.runs.end() &&
                       it->second.phase != "running";
            });
        })) << run_id;
        return slot().get_run(run_id).value_or(dto::GoalStatusDto{});
    }

    // The notifications sent so far as "event|reason|phase of the report", sorted (each
    // runs on its own thread, so their order is not theirs to keep).
    std::vector<std::string> notes() {
        wait_for_notifications();
        std::vector<std::string> out;
        for (const auto& file : std::filesystem::directory_iterator(dir_ / "notes")) {
            auto text = util::read_file_bytes(file.path(), 1 << 20);
            if (!text || text->empty()) continue;
            auto j = nlohmann::json::parse(*text);
            out.push_back(j.at("event").get<std::string>() + "|" +
                          (j.at("reason").is_null() ? "null" : j.at("reason").get<std::string>()) +
                          "|" + j.at("report").value("phase", ""));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Starts run `id` of `target` as the goal start does, its goal task on a thread the test
    // joins, so that everything the task does is over once joined.
    std::thread start_direct(const std::string& id, const std::string& target) {
        auto [status_tx, status_rx] = util::watch(scheduler::GoalProgress{});
        auto [approval_tx, approval_rx] = util::watch(false);
        auto task = launcher_.launcher()(
            dto::GoalRequestDto{.target = target},
            {.run_id = id, .status = std::move(status_tx), .approval = std::move(approval_rx)});
        EXPECT_TRUE(task);
        GoalTaskStart start{
            .run_id = id, .target = target, .status = status_rx, .run = task->share()};
        slot().with_lock([&](GoalSlotState& s) {
            s.runs[id] = build_goal_status(id, target, {}, {});
            s.handles[id] = GoalHandle{.run_id = id,
                                       .target = target,
                                       .status = status_rx,
                                       .approval = std::move(approval_tx),
                                       .task = std::move(*task)};
        });
        return std::thread(
            [this, start = std::move(start)]() mutable { goal_task(*control_, std::move(start)); });
    }

    std::string stored_phase(const std::string& run_id) {
        return query_text(*db_, "SELECT phase FROM goal_runs WHERE run_id = '" + run_id + "'");
    }

    kivo_test::ScopedEnv env_;
    kivo_test::TempDir dir_;
    std::optional<kivo_core::store::DbHandle> db_;
    std::optional<DaemonControl> control_;
    DrivenLauncher launcher_;
    std::optional<kivo_test::TestServer> server_;
};

scheduler::GoalProgress progress_at(scheduler::Stage stage, std::vector<std::string> wave = {},
                                    std::optional<scheduler::RunEnd> end = std::nullopt) {
    scheduler::GoalProgress p;
    p.stage = stage;
    p.wave = std::move(wave);
    p.end = end;
    return p;
}

TEST_F(GoalStartTest, OneLiveOrStartingRunPerExactTarget) {
    launcher_.hold = std::make_shared<DrivenLauncher::Gate>();
    std::optional<kivo_test::RawResponse> first;
    std::thread starter([&] { first = post_goal(R"({"target":"ENG-1"})"); });
    launcher_.hold->wait_entered();

    auto during = post_goal(R"({"target":"ENG-1"})");
    EXPECT_EQ(during.status, 409);
    EXPECT_EQ(during.body, R"({"error":"цель уже запускается: ENG-1"})");

    launcher_.hold->release();
    starter.join();
    const std::string id = goal_id(*first);

    auto after = post_goal(R"({"target":"ENG-1","fix_cap":2})");
    EXPECT_EQ(after.status, 409);
    EXPECT_EQ(after.body, R"({"error":"цель уже идёт: ENG-1","goal_id":")" + id + R"("})");

    // Another spelling is another target.
    const std::string other = goal_id(post_goal(R"({"target":"eng-1"})"));
    EXPECT_NE(other, id);
    EXPECT_EQ(launcher_.calls.load(), 2);
    EXPECT_EQ(slot().with_lock([](GoalSlotState& s) { return s.handles.size(); }), 2u);

    // Once the runner has published its end, the old handle is purged and the target starts.
    launcher_.drive(
        id, Publish{progress_at(scheduler::Stage::Waves, {}, scheduler::RunEnd::Converged)});
    ASSERT_TRUE(eventually([&] { return post_goal(R"({"target":"ENG-1"})").status == 202; }));
    launcher_.drive(id, EndOk{});
}

// Whose work of an issue a new run may take over: every ended run the daemon knows, whatever
// its target, and every run the operator forgot, newest report first; not the live runs nor the
// runs a live run restarted; and the runs waiting for their restart only to be named, unless
// this start is that restart.
TEST_F(GoalStartTest, ARunIsGivenTheEndedRunsOfEveryTargetAndTheQueuedOnesApart) {
    using Earlier = std::pair<std::vector<std::string>, std::vector<std::string>>;
    const std::string live = goal_id(post_goal(R"({"target":"Beta"})"));
    const std::vector<std::string> made = {"stopped", "failed", "done", "cut", "waiting", "asleep"};
    slot().with_lock([&](GoalSlotState& s) {
        s.handles.at(live).resumed_from = "cut";
        const auto put = [&](const std::string& id, const std::string& target,
                             std::int64_t reported_at) {
            dto::GoalStatusDto status = build_goal_status(id, target, {}, {});
            status.phase = "failed";
            status.reported_at = reported_at;
            s.runs[id] = std::move(status);
        };
        put("stopped", "Alpha", 100);
        put("failed", "ENG-1", 300);
        put("done", "Other", 200);
        put("cut", "Beta", 400);
        put("waiting", "Gamma", 500);
        put("asleep", "Delta", 600);
        s.resume_queue = {{.target = "Gamma", .resumed_from = "waiting"},
                          {.run_id = "asleep", .target = "Delta"}};
        // Forgotten: one between two known runs, one a live run restarted (its work is that
        // run's), one known again (given once).
        s.forgotten = {{"gone", 250}, {"cut", 50}, {"failed", 0}};
    });
    const auto given = [&](const std::string& id) {
        std::lock_guard lock(launcher_.mu);
        return launcher_.earlier.at(id);
    };

    const std::string id = goal_id(post_goal(R"({"target":"ENG-1"})"));
    EXPECT_EQ(given(id), (Earlier{{"failed", "gone", "done", "stopped"}, {"waiting", "asleep"}}));

    const dto::ResumeTarget entry = {.target = "Gamma", .resumed_from = "waiting"};
    auto restarted = start_goal(*control_, {.target = "Gamma", .resumed_from = "waiting"},
                                std::nullopt, &entry);
    ASSERT_TRUE(restarted) << restarted.error().error;
    EXPECT_EQ(given(*restarted),
              (Earlier{{"waiting", "failed", "gone", "done", "stopped"}, {"asleep"}}));

    for (const std::string& run : {live, id, *restarted}) launcher_.drive(run, EndOk{});
    for (const std::string& run : {live, id, *restarted}) (void)settled(run);
    slot().with_lock([&](GoalSlotState& s) {
        for (const std::string& run : made) s.runs.erase(run);
        s.resume_queue.clear();
        s.forgotten.clear();
    });
}

TEST_F(GoalStartTest, ARunLaunchedWhileTheDaemonBeganToStopIsCutOffAndWaitedFor) {
    launcher_.hold = std::make_shared<DrivenLauncher::Gate>();
    std::optional<kivo_test::RawResponse> answer;
    std::thread starter([&] { answer = post_goal(R"({"target":"ENG-1"})"); });
    launcher_.hold->wait_entered();
    slot().close_for_shutdown();  // finds no live run to take
    launcher_.hold->release();
    starter.join();

    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, R"({"error":"orchestrator stopped"})");
    EXPECT_EQ(launcher_.calls.load(), 1);
    const std::size_t kept = slot().with_lock([](GoalSlotState& s) {
        EXPECT_TRUE(s.handles.empty());
        EXPECT_TRUE(s.runs.empty());
        EXPECT_TRUE(s.starting.empty());
        return s.unwinding.size();
    });
    EXPECT_EQ(kept, 1u);
    // Its run was stopped, not left to go on: the shutdown's wait sees it end.
    EXPECT_TRUE(slot().wait_unwound(util::deadline_in(kivo_test::kReadyLimit)));
}

// The boot task's resume may ask for a run while the daemon stops: nothing is launched then,
// so no run can start after the shutdown's wait for the runs.
TEST_F(GoalStartTest, AStartWhileTheSlotIsClosingLaunchesNothing) {
    slot().close_for_shutdown();
    auto r = post_goal(R"({"target":"ENG-1"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"orchestrator stopped"})");
    EXPECT_EQ(launcher_.calls.load(), 0);
    slot().with_lock([](GoalSlotState& s) {
        EXPECT_TRUE(s.starting.empty());
        EXPECT_TRUE(s.unwinding.empty());
        EXPECT_TRUE(s.runs.empty());
    });
}

TEST_F(GoalStartTest, ALauncherRefusalLeavesNothingBehind) {
    launcher_.refusal = "слот review: провайдер 'claude' не поддерживается (ревью ведёт codex)";
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = post_goal(R"({"target":"ENG-1"})");
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(
            r.body,
            R"x({"error":"слот review: провайдер 'claude' не поддерживается (ревью ведёт codex)"})x");
    }
    EXPECT_EQ(launcher_.calls.load(), 2);  // the retry was not taken for a start under way
    slot().with_lock([](GoalSlotState& s) {
        EXPECT_TRUE(s.starting.empty());
        EXPECT_TRUE(s.handles.empty());
        EXPECT_TRUE(s.runs.empty());
        EXPECT_EQ(s.current_run_id, std::nullopt);
    });
}

TEST_F(GoalStartTest, DisarmedRefusesAndChangesNothing) {
    ASSERT_TRUE(control_->tables().meta_set("last_goal_models", R"({"judge":{"model":"opus"}})"));
    ASSERT_TRUE(control_->tables().set_armed(false));
    auto r = post_goal(R"({"target":"ENG-1","models":{"executor":{"model":"opus"}}})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"daemon disarmed — re-arm: POST /arm"})");
    EXPECT_EQ(launcher_.calls.load(), 0);
    EXPECT_EQ(control_->tables().meta_get("last_goal_models"), R"({"judge":{"model":"opus"}})");
    EXPECT_EQ(slot().current_run(), std::nullopt);
}

TEST_F(GoalStartTest, RunIdsAreGeneratedInOrderOrTakenAsGiven) {
    auto first = start_goal(*control_, {.target = "A"});
    auto given = start_goal(*control_, {.target = "B", .approved = true}, "goal-1700000000000-41");
    auto second = start_goal(*control_, {.target = "C"});
    ASSERT_TRUE(first && given && second);
    EXPECT_EQ(*given, "goal-1700000000000-41");
    EXPECT_THAT(*first, MatchesRegex("goal-[0-9]{13}-[0-9]+"));
    const auto counter = [](const std::string& id) {
        return std::stoull(id.substr(id.rfind('-') + 1));
    };
    EXPECT_EQ(counter(*second), counter(*first) + 1);

    // A given id that a live run holds is that run's conflict, whatever the target.
    auto clash = start_goal(*control_, {.target = "D"}, "goal-1700000000000-41");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error(), (GoalStartRefusal{409, "цель уже идёт: D", "goal-1700000000000-41"}));
    EXPECT_EQ(launcher_.requests.at(*given).approved, true);
    EXPECT_EQ(launcher_.requests.at(*first).approved, false);
    for (const auto& id : {*first, *given, *second}) launcher_.drive(id, EndOk{});
}

TEST_F(GoalStartTest, TheFirstStatusAndTheRememberedModels) {
    const std::string models = R"({"executor":{"provider":"claude","model":"opus"}})";
    const std::string id =
        goal_id(post_goal(R"({"target":"ENG-1","autonomy":"safe","models":)" + models + "}"));
    auto first = slot().get_run(id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->phase, "running");
    EXPECT_EQ(first->autonomy, "safe");
    EXPECT_TRUE(first->reported_at.has_value());
    EXPECT_EQ(first->models->serialize(), models);
    EXPECT_EQ(slot().with_lock([](GoalSlotState& s) { return s.current_run_id; }), id);
    EXPECT_EQ(control_->tables().meta_get("last_goal_models"), models);

    // Without models, or with every slot absent, the remembered models stay.
    const std::string plain = goal_id(post_goal(R"({"target":"ENG-2"})"));
    const std::string empty = goal_id(post_goal(R"({"target":"ENG-3","models":{}})"));
    EXPECT_EQ(control_->tables().meta_get("last_goal_models"), models);
    // A request without autonomy runs with the variable's, here its default: the launcher is
    // handed it and the status shows it.
    EXPECT_EQ(slot().get_run(plain)->autonomy, "all");
    EXPECT_EQ(launcher_.requests.at(plain).autonomy, dto::Autonomy::all);
    EXPECT_EQ(launcher_.requests.at(id).autonomy, dto::Autonomy::safe);
    for (const auto& run : {id, plain, empty}) launcher_.drive(run, EndOk{});
}

// A word the variable may not hold refuses the start before anything is launched, and leaves
// nothing in the slot; a request that names its autonomy still starts.
TEST_F(GoalStartTest, AnAutonomyWordTheVariableMayNotHoldRefusesTheStart) {
    // Set before any goal thread runs: the environment is not to be changed beside its readers.
    env_.set("KIVO_GOAL_AUTONOMY", " OFFF ");
    const auto refused = post_goal(R"({"target":"ENG-4"})");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, (nlohmann::json{{"error", autonomy_refusal_text("OFFF")}}.dump()));
    EXPECT_EQ(launcher_.calls.load(), 0);
    EXPECT_EQ(slot().with_lock([](GoalSlotState& s) { return s.current_run_id; }), std::nullopt);
    EXPECT_EQ(slot().with_lock([](GoalSlotState& s) { return s.starting.size(); }), 0u);

    const std::string named = goal_id(post_goal(R"({"target":"ENG-4","autonomy":"off"})"));
    EXPECT_EQ(slot().get_run(named)->autonomy, "off");
    launcher_.drive(named, EndOk{});
}

TEST_F(GoalStartTest, AStartedRunIsFollowedBySettledAndAnnouncedOnce) {
    const std::string id = goal_id(post_goal(R"({"target":"ENG-1"})"));
    launcher_.drive(id, EndOk{});
    EXPECT_EQ(settled(id).phase, "done");
    ASSERT_TRUE(eventually([&] { return !notes().empty(); }));
    EXPECT_THAT(notes(), ElementsAre("goal_terminal|null|done"));
}

TEST_F(GoalStartTest, TheGoalTaskStoresEachStatusAndSettlesARunnerThatEndedWithoutAnEnd) {
    std::thread goal = start_direct("goal-1", "ENG-1");
    launcher_.drive("goal-1", Publish{progress_at(scheduler::Stage::AwaitingApproval)});
    ASSERT_TRUE(eventually([&] { return slot().get_run("goal-1")->stage == "awaiting_approval"; }));
    EXPECT_EQ(stored_phase("goal-1"), "running");  // stored before it reached the slot
    launcher_.drive("goal-1", Publish{progress_at(scheduler::Stage::Planning)});
    launcher_.drive("goal-1", Publish{progress_at(scheduler::Stage::AwaitingApproval, {"ENG-2"})});
    launcher_.drive("goal-1", Publish{progress_at(scheduler::Stage::Waves, {"ENG-2"})});
    launcher_.drive("goal-1", EndOk{});
    goal.join();

    const dto::GoalStatusDto end = slot().get_run("goal-1").value();
    EXPECT_EQ(end.phase, "done");
    EXPECT_TRUE(end.wave.empty());
    ASSERT_TRUE(end.final_report);
    EXPECT_EQ(end.final_report->state, "preparing");
    EXPECT_EQ(stored_phase("goal-1"), "done");
    EXPECT_EQ(query_int(*db_, "SELECT count(*) FROM goal_report_dossiers WHERE run_id = 'goal-1'"),
              1);
    EXPECT_FALSE(slot().with_lock([](GoalSlotState& s) { return s.handles.contains("goal-1"); }));
    EXPECT_THAT(notes(), ElementsAre("goal_awaiting_approval|план посчитан — ждёт POST "
                                     "/goals/{run_id}/approve|running",
                                     "goal_terminal|null|done"));
}

TEST_F(GoalStartTest, HowTheRunTaskEndedDecidesAStatusLeftRunning) {
    struct Row {
        std::function<void(const std::string&)> end;
        std::string error;
    };
    const Row rows[] = {
        {[&](const std::string& id) {
             launcher_.drive(id, EndWith{"отказ запуска цели: нет манифеста"});
         },
         "отказ запуска цели: нет манифеста"},
        {[&](const std::string& id) { launcher_.drive(id, Throw{"boom \"x\""}); },
         R"(прогон цели паниковал: task goal-run goal-1 panicked with message "boom \"x\"")"},
        {[&](const std::string& id) {
             slot()
                 .with_lock([&](GoalSlotState& s) { return s.handles.at(id).task.share(); })
                 .abort();
         },
         "прогон цели прерван"},
    };
    for (const auto& row : rows) {
        std::thread goal = start_direct("goal-1", "ENG-1");
        row.end("goal-1");
        goal.join();
        const dto::GoalStatusDto end = slot().get_run("goal-1").value();
        EXPECT_EQ(end.phase, "failed") << row.error;
        EXPECT_EQ(end.error, row.error);
        EXPECT_EQ(end.end, "interrupted") << row.error;
        EXPECT_EQ(stored_phase("goal-1"), "failed") << row.error;
    }
    EXPECT_EQ(notes(), std::vector<std::string>(3, "goal_terminal|null|failed"));
}

TEST_F(GoalStartTest, TheLastValueBeforeTheCloseIsStoredAndItsEndKept) {
    auto generator = std::make_shared<kivo_test::FakeReportGenerator>();
    generator->push(kivo_test::FakeReportGenerator::report("Готово"));
    control_->set_report_generator(generator);
    std::thread goal = start_direct("goal-1", "ENG-1");
    auto last = progress_at(scheduler::Stage::Waves, {}, scheduler::RunEnd::NoProgress);
    last.sweep = 7;
    launcher_.drive("goal-1", Publish{last});
    launcher_.drive("goal-1", EndWith{"late error"});  // the status already carries its end
    goal.join();

    const dto::GoalStatusDto end = slot().get_run("goal-1").value();
    EXPECT_EQ(end.phase, "done");
    EXPECT_EQ(end.sweep, 7u);
    EXPECT_EQ(end.end, "no_progress");
    EXPECT_EQ(end.error, std::nullopt);
    EXPECT_EQ(stored_phase("goal-1"), "done");
    EXPECT_THAT(notes(), ElementsAre("goal_terminal|null|done"));

    // The pass that stored the end started the report; the end's second start found it
    // written or being written.
    ASSERT_TRUE(eventually([&] {
        auto run = slot().get_run("goal-1");
        return run && run->final_report && run->final_report->state == "ready";
    }));
    EXPECT_EQ(slot().get_run("goal-1")->final_report->summary, "Готово");
    EXPECT_EQ(generator->slots().size(), 1u);
}

TEST_F(GoalStartTest, AStoppedRunKeepsItsStatusAndGetsNoSecondTerminal) {
    std::thread goal = start_direct("goal-1", "ENG-1");
    launcher_.drive("goal-1", Publish{progress_at(scheduler::Stage::Waves, {"ENG-2"})});
    ASSERT_TRUE(eventually([&] { return slot().get_run("goal-1")->stage == "waves"; }));
    // What a stop does: take the handle, mark the run stopped, abort its task.
    slot().with_lock([&](GoalSlotState& s) {
        s.handles.at("goal-1").task.abort();
        s.handles.erase("goal-1");
        s.runs.at("goal-1").phase = "stopped";
    });
    goal.join();
    EXPECT_EQ(slot().get_run("goal-1")->phase, "stopped");
    EXPECT_THAT(notes(), testing::IsEmpty());
}

TEST_F(GoalStartTest, ADaemonShutdownLeavesItsLiveRunOpenForTheNextStart) {
    std::thread goal = start_direct("goal-1", "ENG-1");
    launcher_.drive("goal-1", Publish{progress_at(scheduler::Stage::Waves, {"ENG-2"})});
    ASSERT_TRUE(eventually([&] { return slot().get_run("goal-1")->stage == "waves"; }));
    // The shutdown ends the run's task, which ends its runner at whatever it waited on (the
    // orchestrator going away would have ended it with "snapshot channel closed").
    slot().close_for_shutdown();
    goal.join();
    // Nothing of that end is recorded: the row stays open and running as the last pass stored
    // it, so that the next daemon finds the run interrupted and resumes it.
    EXPECT_EQ(stored_phase("goal-1"), "running");
    EXPECT_EQ(query_int(*db_,
                        "SELECT count(*) FROM goal_runs WHERE run_id = 'goal-1' AND "
                        "ended_at IS NULL"),
              1);
    EXPECT_THAT(notes(), testing::IsEmpty());
    EXPECT_FALSE(slot().with_lock([](GoalSlotState& s) { return s.handles.contains("goal-1"); }));
    slot().remove_run("goal-1");  // this process's slot ends here, the run stays open
}

TEST_F(GoalStartTest, ARunWhoseHandleWasTakenFirstIsStillSettledAndAnnounced) {
    // The settle window: the run's task ends and someone (a stop refused as too late, a new
    // start's purge) takes its handle first, leaving its status as it was: still running, or
    // already carrying the end the runner published.
    for (const bool end_published : {false, true}) {
        const std::string id = end_published ? "goal-2" : "goal-1";
        std::thread goal = start_direct(id, "ENG-1");
        if (end_published) {
            launcher_.drive(id, Publish{progress_at(scheduler::Stage::Waves, {},
                                                    scheduler::RunEnd::Converged)});
            ASSERT_TRUE(eventually([&] { return slot().get_run(id)->phase == "done"; }));
        }
        slot().with_lock([&](GoalSlotState& s) { s.handles.erase(id); });
        launcher_.drive(id, EndOk{});
        goal.join();
        EXPECT_EQ(slot().get_run(id)->phase, "done");
        EXPECT_EQ(stored_phase(id), "done");
    }
    EXPECT_THAT(notes(), ElementsAre("goal_terminal|null|done", "goal_terminal|null|done"));
}

}  // namespace
}  // namespace kivo_daemon
