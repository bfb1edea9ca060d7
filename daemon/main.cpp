#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "core/agent_env/proxy.h"
#include "core/linear/config.h"
#include "core/platform/process_privacy.h"
#include "core/util/log.h"
#include "daemon/cli/common.h"
#include "daemon/cli/hooks_feed.h"
#include "daemon/cli/sessionlog.h"
#include "daemon/dto/version.h"
#include "daemon/goalstatus/viewer.h"
#include "daemon/regression/consolidate.h"
#include "daemon/regression/digest.h"
#include "daemon/regression/export.h"
#include "daemon/serve.h"

namespace {

using kivo_daemon::CommandHelp;

using Runner = int (*)(std::span<const std::string>, std::ostream&, std::ostream&);

// A subcommand: the words that name it, where its usage text is kept, and what runs it.
struct Subcommand {
    std::vector<std::string_view> words;
    const CommandHelp& (*help)();
    Runner run;
};

const std::vector<Subcommand>& subcommands() {
    static const std::vector<Subcommand> table = {
        {{"goal-status"}, kivo_daemon::goal_status_help, kivo_daemon::run_goal_status},
        {{"session-log"}, kivo_daemon::session_log_help, kivo_daemon::run_session_log},
        {{"hooks", "feed"}, kivo_daemon::hooks_feed_help, kivo_daemon::run_hooks_feed},
        {{"regression-digest"}, kivo_daemon::regression::regression_digest_help,
         kivo_daemon::regression::run_regression_digest},
        {{"regression-export"}, kivo_daemon::regression::regression_export_help,
         kivo_daemon::regression::run_regression_export},
        {{"regression-consolidate"}, kivo_daemon::regression::regression_consolidate_help,
         kivo_daemon::regression::run_regression_consolidate},
    };
    return table;
}

// The program's own usage: the daemon's flags, then every subcommand's usage line.
CommandHelp daemon_help() {
    CommandHelp help{
        .usage = "usage: kivo-daemon [--addr ADDR] [--data-dir DIR]\n"
                 "       kivo-daemon <command> [flags]",
        .about = "Runs the daemon: agent sessions and goal runs, operated over a loopback JSON "
                 "HTTP API. A command instead runs once and exits.",
        .flags = {
            {"--addr", "ADDR",
             "listen address, loopback only (default $KIVO_DAEMON_ADDR, else 127.0.0.1:7700)"},
            {"--data-dir", "DIR",
             "data directory (default $KIVO_DAEMON_DATA_DIR, else $HOME/.kivo-daemon)"},
            {"--help, -h, help", "", "this text; a command's own: kivo-daemon <command> --help"},
            {"--version", "", "the version"},
        },
        .commands = "commands:\n"};
    constexpr std::string_view kUsagePrefix = "usage: ";
    for (const Subcommand& c : subcommands()) {
        std::string_view usage = c.help().usage;
        if (usage.starts_with(kUsagePrefix)) usage.remove_prefix(kUsagePrefix.size());
        help.commands += fmt::format("  {}\n", usage);
    }
    return help;
}

int run_daemon(std::span<const std::string> args) {
    // First, before any thread or child: what the daemon starts (agents, the tools they run,
    // verification suites, git's filter drivers) runs as its user and must read neither its
    // memory nor the tracker key it was started with.
    const auto closed = kivo_core::platform::close_to_inspection();
    const auto key_taken = kivo_core::linear::take_api_key_variables();
    // The environment may change only while this is the only thread.
    kivo_core::proxy::apply_keychain_proxy();
    // Signals are taken by the shutdown watcher; every later thread inherits the block.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    kivo_core::log::init_from_env();
    if (!closed) {
        kivo_core::log::warn("kivo_daemon",
                             "процесс демона открыт процессам того же пользователя: они могут "
                             "читать его память и окружение",
                             {{"e", closed.error()}});
    }
    if (!key_taken) {
        kivo_core::log::warn("kivo_daemon",
                             "ключ трекера не стёрт из начального окружения процесса",
                             {{"e", key_taken.error()}});
    }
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
    for (const Subcommand& c : subcommands()) {
        if (args.size() >= c.words.size() && std::ranges::equal(all.first(c.words.size()), c.words)) {
            return c.run(all.subspan(c.words.size()), std::cout, std::cerr);
        }
    }
    if (!args.empty() && kivo_daemon::is_help_word(args[0])) {
        return kivo_daemon::print_help(std::cout, daemon_help());
    }
    if (!args.empty() && args[0] == "--version") {
        std::cout << "kivo-daemon " << kivo_daemon::kDaemonVersion << '\n';
        return 0;
    }
    // Checked before the daemon starts to set itself up, which logs: a mistyped command is told
    // what there is, not handed a start-up error.
    if (auto wrong = kivo_daemon::serve_usage_error(all)) {
        return kivo_daemon::fail_usage(std::cerr, *wrong, daemon_help());
    }
    return run_daemon(all);
}
