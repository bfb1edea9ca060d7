/*
 * Reads a subcommand's words left to right against its flag table, collecting each value under its
 * flag's name. A value's own check runs as it is read, and required flags are looked for after the
 * last word. The help is built from the same table, so a new entry there is both accepted and
 * shown.
 */
#include "daemon/regression/args.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/util/debug_text.h"

namespace kivo_daemon::regression {

std::expected<std::optional<RegressionArgs>, std::string> read_regression_args(
    std::span<const std::string> args, const RegressionCommand& command) {
    const std::span<const FlagSpec> flags = command.flags;
    if (args.empty()) return std::unexpected(std::string(command.usage));
    RegressionArgs out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        auto flag = std::ranges::find(flags, std::string_view(word), &FlagSpec::name);
        if (flag == flags.end()) {
            if (is_help_word(word)) return std::nullopt;
            return std::unexpected(
                fmt::format("unknown arg {}", kivo_core::util::debug_quote(word)));
        }
        if (i + 1 == args.size()) return std::unexpected(fmt::format("{} needs a value", word));
        // Moving i here uses up the value, so the loop never tests it as a flag: in "--in --out",
        // "--out" becomes the value of "--in".
        const std::string& value = args[++i];
        if (flag->check) {
            if (auto ok = flag->check(value); !ok) return std::unexpected(std::move(ok.error()));
        }
        out.insert_or_assign(word, value);
    }
    for (const FlagSpec& f : flags) {
        if (f.required && !out.contains(f.name)) return std::unexpected(std::string(command.usage));
    }
    return out;
}

CommandHelp regression_help(const RegressionCommand& command) {
    CommandHelp help{.usage = command.usage, .about = command.about, .flags = {}};
    for (const FlagSpec& f : command.flags) help.flags.push_back({f.name, f.value, f.help});
    return help;
}

}  // namespace kivo_daemon::regression
