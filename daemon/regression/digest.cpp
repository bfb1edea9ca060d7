/*
 * Reads its flags through the shared regression argument reader, asks the core library for a
 * manifest's digest and prints the answer. One command table feeds both the reader and the help
 * text, so a flag added there reaches the two together. The digest goes to one stream and the
 * readable summary to the other, so a caller can capture the digest alone.
 */
#include "daemon/regression/digest.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "core/regression/receipt.h"
#include "daemon/cli/common.h"
#include "daemon/regression/args.h"

namespace kivo_daemon::regression {

namespace {

const FlagSpec kFlags[] = {
    {.name = "--scenario",
     .value = "FILE",
     .help = "the scenario manifest whose digest is printed",
     .required = true},
    {.name = "--receipt", .value = "FILE", .help = "a receipt checked against that manifest"},
};

const RegressionCommand kCommand{
    .usage = "usage: kivo-daemon regression-digest --scenario FILE [--receipt FILE]",
    .about = "Prints the digest of a regression scenario manifest, and checks a receipt "
             "against it.",
    .flags = kFlags};

}  // namespace

const CommandHelp& regression_digest_help() {
    static const CommandHelp help = regression_help(kCommand);
    return help;
}

int run_regression_digest(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    auto read = read_regression_args(args, kCommand);
    if (!read) return fail_subcommand(err, read.error());
    // A successful read that holds no value means help is to be shown, so no flag is looked up on
    // this path.
    if (!*read) return print_help(out, regression_digest_help());
    const RegressionArgs& parsed = **read;
    // Stays empty without --receipt; the suffix printed below depends on the project in the
    // answer, not on this flag.
    std::optional<std::filesystem::path> receipt;
    if (auto it = parsed.find("--receipt"); it != parsed.end()) receipt = it->second;
    auto digest = kivo_core::regression::regression_digest(parsed.at("--scenario"), receipt);
    if (!digest) return fail_subcommand(err, digest.error());
    // Flushed first, so that the digest line leads even when both streams share one file.
    out << digest->digest << '\n' << std::flush;
    std::string suffix;
    if (digest->project) suffix = fmt::format(", receipt валиден: Project {}", *digest->project);
    err << fmt::format("scenario {}{}\n", digest->scenario, suffix);
    return 0;
}

}  // namespace kivo_daemon::regression
