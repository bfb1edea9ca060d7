#pragma once

#include <ostream>
#include <span>
#include <string>

#include "daemon/cli/common.h"

namespace kivo_daemon::regression {

// The usage text of regression-digest.
const CommandHelp& regression_digest_help();

// The regression-digest subcommand; `args` are the words after it. On success the manifest's
// digest and a newline on `out`, then "scenario {id}" (with ", receipt валиден: Project {p}"
// when a receipt was checked) and a newline on `err`, status 0; otherwise the error and a
// newline on `err`, status 1.
int run_regression_digest(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace kivo_daemon::regression
