#pragma once

#include <unistd.h>

#include <chrono>
#include <ostream>
#include <span>
#include <string>

#include "daemon/cli/common.h"

// The hook forwarder: hands an agent hook's payload, with the session token from the
// environment, to the hook socket's listener as one JSON line and waits briefly for its
// one-byte acknowledgement. It never prints, never fails and never stalls the agent.
namespace kivo_daemon {

struct HookFeedOptions {
    int stdin_fd = STDIN_FILENO;
    // An agent hook that keeps our standard input open must not hold the agent up: after
    // this long, what was read so far is the payload text.
    std::chrono::milliseconds stdin_limit{3000};
};

// The acknowledgement and send time limits on the socket.
inline constexpr std::chrono::milliseconds kHookSocketTimeout{250};

// Forwards one hook call; `args` are the words after "hooks feed". Every outcome is silent.
void hooks_feed(std::span<const std::string> args, const HookFeedOptions& options = {});

// The usage text of `hooks feed`.
const CommandHelp& hooks_feed_help();

// The `hooks feed` subcommand: runs hooks_feed and answers exit status 0, writing nothing
// unless a help word asks for the usage text.
int run_hooks_feed(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace kivo_daemon
