/*
 * Delivers a notification by running the operator's shell command with a JSON payload on its
 * input. notify reads the setting and builds the payload on the caller's thread, then hands both
 * to a task in a process-wide roster. That task calls run_notify_hook, which spawns the shell,
 * writes, closes the input and waits, all under one deadline. At teardown wait_for_notifications
 * waits on the same roster, whose stop token reaches the hook through the task.
 */
#include "daemon/goal/notify.h"

#include <cerrno>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/util/env.h"
#include "core/util/json_write.h"
#include "core/util/log.h"
#include "core/util/subprocess.h"
#include "core/util/text.h"
#include "core/util/wait.h"
#include "daemon/tasks/task_roster.h"

namespace kivo_daemon {

namespace log = kivo_core::log;
namespace util = kivo_core::util;

namespace {

constexpr std::string_view kTarget = "kivo_daemon::notify";

// Also used when a stop ended the hook; the logged number is the configured limit, not the time
// that passed, so 300ms appears as 0.3.
void warn_timeout(std::chrono::nanoseconds limit) {
    log::warn(kTarget, "KIVO_NOTIFY_CMD: хук не уложился в таймаут — убит",
              {{"timeout_sec", std::chrono::duration<double>(limit).count()}});
}

// The notifications in flight. The daemon shuts down right after the kill switch notifies,
// so the teardown must be able to wait for them or they would die undelivered. Never
// destroyed: a notification thread may still run while the process exits.
TaskRoster& notify_tasks() {
    static TaskRoster* tasks = new TaskRoster("notify tasks lock");
    return *tasks;
}

}  // namespace

std::string notify_payload(std::string_view event, std::optional<std::string_view> reason,
                           const dto::GoalStatusDto* report) {
    // An absent reason or report is written as null, not left out, so a hook finds the same three
    // keys in each payload.
    nlohmann::json payload = nlohmann::json::object();
    payload["event"] = std::string(event);
    payload["reason"] = reason ? nlohmann::json(std::string(*reason)) : nlohmann::json(nullptr);
    payload["report"] = report != nullptr ? report->to_value() : nlohmann::json(nullptr);
    return util::json::dump_compact(payload);
}

void notify(std::string_view event, std::optional<std::string_view> reason,
            const dto::GoalStatusDto* report) {
    auto command = util::env_text("KIVO_NOTIFY_CMD");
    // Trimming serves this test alone; the command is run exactly as configured.
    if (!command || util::trim(*command).empty()) return;
    // Built before the task starts, because report and the views belong to the caller and may be
    // gone once notify has returned.
    std::string payload = notify_payload(event, reason, report);
    try {
        (void)notify_tasks().start(kTarget, [command = std::move(*command),
                                             payload = std::move(payload)](std::stop_token stop) {
            run_notify_hook(command, payload, kNotifyTimeout, stop);
        });
    } catch (const std::exception& e) {
        log::warn(kTarget, "KIVO_NOTIFY_CMD: нет потока для задачи уведомления — уведомление пропущено",
                  {{"e", e.what()}});
    }
}

void run_notify_hook(const std::string& command, std::string_view payload,
                     std::chrono::nanoseconds limit, std::stop_token stop) {
    util::SpawnOptions options{.program = "/bin/sh",
                               .args = {"-c", command},
                               .env = util::process_environment(),
                               .in = util::Stdio::pipe};
    auto child = util::Subprocess::spawn(options);
    if (!child) {
        log::warn(kTarget, "KIVO_NOTIFY_CMD: спавн хука провалился", {{"e", child.error().text()}});
        return;
    }
    // One deadline for both the write and the exit: with 10 seconds, a write that takes 4 leaves 6
    // for the command to finish.
    const util::Deadline deadline = util::deadline_in(limit);

    int written = util::write_to_child(child->stdin_pipe().get(), payload, deadline, stop);
    if (written == ETIMEDOUT || written == ECANCELED) {
        child->kill_and_reap();
        warn_timeout(limit);
        return;
    }
    // Other write errors do not end the call: a command may close its input and still finish its
    // work, so its exit is examined too. One hook can thus log two warnings.
    if (written != 0) {
        log::warn(kTarget, "KIVO_NOTIFY_CMD: запись payload в stdin хука провалилась",
                  {{"e", util::errno_text(written)}});
    }
    // Closing the pipe is what gives the command its end of input; without it a hook such as cat
    // would read until the deadline and be killed.
    child->stdin_pipe().reset();

    // The pidfd wait has no failure of its own: it ends with the exit, the deadline or the stop.
    auto status = child->wait(deadline, stop);
    if (!status) {
        child->kill_and_reap();
        warn_timeout(limit);
        return;
    }
    if (!status->success()) {
        log::warn(kTarget, "KIVO_NOTIFY_CMD: хук завершился с ошибкой", {{"status", status->text()}});
    }
}

bool wait_for_notifications(std::chrono::nanoseconds bound) {
    return notify_tasks().wait_all(util::deadline_in(bound));
}

}  // namespace kivo_daemon
