#include "daemon/regression/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo_daemon::regression {
namespace {

constexpr std::string_view kUsage = "usage: tool --in FILE --out FILE [--mode a|b]";

// What the reader made of `words`: the flags as "name=value" lines, "<help>", or the error.
std::string read(std::vector<std::string> words) {
    const FlagSpec flags[] = {
        {.name = "--in", .required = true},
        {.name = "--out", .required = true},
        {.name = "--mode",
         .check = [](std::string_view v) -> std::expected<void, std::string> {
             if (v == "a" || v == "b") return {};
             return std::unexpected("bad mode " + std::string(v));
         }},
    };
    const RegressionCommand command{.usage = kUsage, .about = "", .flags = flags};
    auto r = read_regression_args(words, command);
    if (!r) return r.error();
    if (!*r) return "<help>";
    std::string out;
    for (const auto& [k, v] : **r) out += k + "=" + v + "\n";
    return out;
}

TEST(RegressionArgsTest, FlagsTakeTheNextWordAndErrorsStopTheReading) {
    struct Case {
        std::vector<std::string> words;
        std::string want;
    };
    const Case cases[] = {
        {{}, std::string(kUsage)},
        {{"--in", "i", "--out", "o"}, "--in=i\n--out=o\n"},
        {{"--out", "o", "--in", "i", "--mode", "b"}, "--in=i\n--mode=b\n--out=o\n"},
        // A later occurrence wins; a value is taken whatever it looks like.
        {{"--in", "1", "--out", "o", "--in", "2"}, "--in=2\n--out=o\n"},
        {{"--in", "--out", "--out", "--in"}, "--in=--out\n--out=--in\n"},
        {{"--in", "", "--out", "-"}, "--in=\n--out=-\n"},
        // A required flag missing after the last word is the usage text.
        {{"--in", "i"}, std::string(kUsage)},
        {{"--mode", "a"}, std::string(kUsage)},
        {{"--in"}, "--in needs a value"},
        {{"--in", "i", "--out"}, "--out needs a value"},
        // Any other word is named quoted, and stops the reading there.
        {{"x"}, R"(unknown arg "x")"},
        {{"--in", "i", "--out", "o", "-x"}, R"(unknown arg "-x")"},
        {{"--IN", "i"}, R"(unknown arg "--IN")"},
        {{"--in=i"}, R"(unknown arg "--in=i")"},
        {{""}, R"(unknown arg "")"},
        {{"a\t\"b\"\x01"}, R"(unknown arg "a\t\"b\"\u{1}")"},
        {{"x", "--in"}, R"(unknown arg "x")"},
        {{"--in", "i", "x", "--out"}, R"(unknown arg "x")"},
        // A refused value is reported when it is read, before flags found missing at the end.
        {{"--mode", "c"}, "bad mode c"},
        {{"--mode", "c", "x"}, "bad mode c"},
        {{"x", "--mode", "c"}, R"(unknown arg "x")"},
        // A help word where a flag is expected asks for the help; as a value it is a value.
        {{"--help"}, "<help>"},
        {{"--in", "i", "-h", "x"}, "<help>"},
        {{"--in", "help", "--out", "--help"}, "--in=help\n--out=--help\n"},
        {{"--mode", "c", "help"}, "bad mode c"},
        {{"x", "help"}, R"(unknown arg "x")"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& w : c.words) shown += "[" + w + "] ";
        EXPECT_EQ(read(c.words), c.want) << shown;
    }
}

}  // namespace
}  // namespace kivo_daemon::regression
