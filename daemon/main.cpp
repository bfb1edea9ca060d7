#include <signal.h>

#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "core/agent_env/proxy.h"
#include "core/util/log.h"
#include "daemon/goalstatus/viewer.h"
#include "daemon/hooks_feed.h"
#include "daemon/regression/consolidate.h"
#include "daemon/regression/digest.h"
#include "daemon/regression/export.h"
#include "daemon/serve.h"
#include "daemon/sessionlog.h"

namespace {

int run_daemon(std::span<const std::string> args) {
    // The environment may change only while this is the only thread.
    kivo_core::proxy::apply_keychain_proxy();
    // Signals are taken by the shutdown watcher; every later thread inherits the block.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    kivo_core::log::init_from_env();
    auto served = kivo_daemon::serve_daemon(args);
    if (!served) {
        kivo_core::log::error("kivo_daemon", served.error());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A client that goes away mid-answer must not end the daemon.
    signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::span<const std::string> all(args);
    if (args.size() >= 2 && args[0] == "hooks" && args[1] == "feed") {
        kivo_daemon::run_hooks_feed(all.subspan(2), std::cout, std::cerr);
        return 0;
    }
    if (!args.empty() && args[0] == "goal-status") {
        return kivo_daemon::run_goal_status(all.subspan(1), std::cout, std::cerr);
    }
    if (!args.empty() && args[0] == "session-log") {
        return kivo_daemon::run_session_log(all.subspan(1), std::cout, std::cerr);
    }
    if (!args.empty() && args[0] == "regression-digest") {
        return kivo_daemon::regression::run_regression_digest(all.subspan(1), std::cout, std::cerr);
    }
    if (!args.empty() && args[0] == "regression-export") {
        return kivo_daemon::regression::run_regression_export(all.subspan(1), std::cout, std::cerr);
    }
    if (!args.empty() && args[0] == "regression-consolidate") {
        return kivo_daemon::regression::run_regression_consolidate(all.subspan(1), std::cout,
                                                                   std::cerr);
    }
    return run_daemon(all);
}
