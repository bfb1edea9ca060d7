#pragma once

// The command line of the regression subcommands: flags that each take a value.
//
//   static const FlagSpec kFlags[] = {{.name = "--scenario", .required = true},
//                                      {.name = "--receipt"}};
//   auto args = read_regression_args(words, kFlags, "usage: ...");
//   if (args) use(args->at("--scenario"));

#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace kivo_daemon::regression {

// One flag of a subcommand.
struct FlagSpec {
    std::string_view name;  // compared exactly, "--scenario"
    bool required = false;  // missing after the last argument: the usage error
    // Refuses a value the moment it is read, before any later argument is looked at; its
    // error is the command's. Empty: every value is taken.
    std::function<std::expected<void, std::string>(std::string_view)> check = {};
};

// The flags given, by name; each holds its last value.
using RegressionArgs = std::map<std::string, std::string, std::less<>>;

// Reads `args` (the words after the subcommand) left to right. Each flag takes the next word
// as its value whatever it looks like, and a later occurrence replaces an earlier one. Errors:
// "{flag} needs a value" for a flag that is the last word, "unknown arg {word}" (quoted, with
// escapes) for any word that is not a flag, and `usage` when there are no words at all or a
// required flag is missing at the end. Parsing stops at the first error; nothing is opened.
std::expected<RegressionArgs, std::string> read_regression_args(std::span<const std::string> args,
                                                                std::span<const FlagSpec> flags,
                                                                std::string_view usage);

}  // namespace kivo_daemon::regression
