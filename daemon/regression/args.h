#pragma once

// The command line of the regression subcommands: flags that each take a value.
//
//   static const FlagSpec kFlags[] = {
//       {.name = "--scenario", .value = "FILE", .help = "...", .required = true},
//       {.name = "--receipt", .value = "FILE", .help = "..."}};
//   static const RegressionCommand kCommand{.usage = "usage: ...", .about = "...", .flags = kFlags};
//   auto args = read_regression_args(words, kCommand);
//   if (args && *args) use((*args)->at("--scenario"));

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon/cli/common.h"

namespace kivo_daemon::regression {

// One flag of a subcommand.
struct FlagSpec {
    std::string_view name;   // compared exactly, "--scenario"
    std::string_view value{};  // what it takes, as the help shows it: "FILE"
    std::string_view help{};   // what it does, one line of the help
    bool required = false;   // missing after the last argument: the usage error
    // Refuses a value the moment it is read, before any later argument is looked at; its
    // error is the command's. Empty: every value is taken.
    std::function<std::expected<void, std::string>(std::string_view)> check = {};
};

// The flags given, by name; each holds its last value.
using RegressionArgs = std::map<std::string, std::string, std::less<>>;

// One regression subcommand's command line.
struct RegressionCommand {
    std::string_view usage;  // the usage error, also the first line of the help
    std::string_view about;  // what the command does
    std::span<const FlagSpec> flags;
};

// Reads `args` (the words after the subcommand) left to right. Each flag takes the next word
// as its value whatever it looks like, and a later occurrence replaces an earlier one. A help
// word where a flag is expected stops the reading with none: the caller prints the help.
// Errors: "{flag} needs a value" for a flag that is the last word, "unknown arg {word}"
// (quoted, with escapes) for any word that is not a flag, and the usage text when there are no
// words at all or a required flag is missing at the end. Parsing stops at the first error;
// nothing is opened.
std::expected<std::optional<RegressionArgs>, std::string> read_regression_args(
    std::span<const std::string> args, const RegressionCommand& command);

// The help of a regression subcommand, its flag lines taken from its flags.
CommandHelp regression_help(const RegressionCommand& command);

}  // namespace kivo_daemon::regression
