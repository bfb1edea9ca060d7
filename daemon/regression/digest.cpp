#include "daemon/regression/digest.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "core/regression/receipt.h"
#include "daemon/cli_common.h"
#include "daemon/regression/args.h"

namespace kivo_daemon::regression {

int run_regression_digest(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    static const FlagSpec kFlags[] = {{.name = "--scenario", .required = true},
                                      {.name = "--receipt"}};
    auto parsed = read_regression_args(
        args, kFlags, "usage: kivo-daemon regression-digest --scenario FILE [--receipt FILE]");
    if (!parsed) return fail_subcommand(err, parsed.error());
    std::optional<std::filesystem::path> receipt;
    if (auto it = parsed->find("--receipt"); it != parsed->end()) receipt = it->second;
    auto digest = kivo_core::regression::regression_digest(parsed->at("--scenario"), receipt);
    if (!digest) return fail_subcommand(err, digest.error());
    // Flushed first, so that the digest line leads even when both streams share one file.
    out << digest->digest << '\n' << std::flush;
    std::string suffix;
    if (digest->project) suffix = fmt::format(", receipt валиден: Project {}", *digest->project);
    err << fmt::format("scenario {}{}\n", digest->scenario, suffix);
    return 0;
}

}  // namespace kivo_daemon::regression
