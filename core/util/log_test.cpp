#include "core/util/log.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kivo_core::log {
namespace {

TEST(LogFilter, DirectivesMatchByLongestTargetPrefix) {
    struct Case {
        const char* spec;
        Level level;
        const char* target;
        bool enabled;
    };
    const Case cases[] = {
        {"", Level::info, "kivo_core::spawn", true},
        {"", Level::debug, "kivo_core::spawn", false},
        {"warn", Level::info, "kivo_core::spawn", false},
        {"warn", Level::error, "kivo_core::spawn", true},
        {"warn,kivo_core::orchestrator=debug", Level::debug, "kivo_core::orchestrator::watchdog", true},
        {"warn,kivo_core::orchestrator=debug", Level::info, "kivo_core::spawn", false},
        {"kivo_core=error,kivo_core::orchestrator=trace", Level::trace, "kivo_core::orchestrator", true},
        {"kivo_core::orchestrator=trace,kivo_core=error", Level::info, "kivo_core::spawn", false},
        {"kivo_core::orchestrator=trace,kivo_core=error", Level::trace, "kivo_core::orchestrator::x", true},
        {"kivo_daemon=off", Level::error, "kivo_daemon::routes", false},
        {"DEBUG", Level::debug, "x", true},
        // Unparsable specs fall back to info everywhere.
        {"loud", Level::debug, "x", false},
        {"loud", Level::info, "x", true},
        {"kivo_core=loud", Level::info, "kivo_core", true},
        {"=debug", Level::debug, "x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Filter::parse(c.spec).enabled(c.level, c.target), c.enabled)
            << "spec=" << c.spec << " target=" << c.target;
    }
}

TEST(Log, WritesOneLineWithFieldsAndHidesFilteredEvents) {
    std::ostringstream out;
    init({.filter = "info,kivo_core::noisy=error", .color = false, .out = &out});
    info("kivo_core::spawn", "agent started", {{"key", "a-1"}, {"pid", 42}, {"e", "no such file"}});
    warn("kivo_core::noisy", "hidden");
    error("kivo_core::noisy", "shown");
    std::string text = out.str();
    EXPECT_NE(text.find(" INFO kivo_core::spawn: agent started key=a-1 pid=42 e=\"no such file\"\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR kivo_core::noisy: shown\n"), std::string::npos) << text;
    // One line per event, each starting with a UTC time stamp.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text.find('Z'), 26u);
}

TEST(Log, FieldValuesAreQuotedAndEscapedWhenNeeded) {
    EXPECT_EQ(format_event(Level::warn, "t", "m", {{"a", ""}, {"b", "x\ny"}, {"c", "q\"=1"}}),
              " WARN t: m a=\"\" b=\"x\\ny\" c=\"q\\\"=1\"");
}

}  // namespace
}  // namespace kivo_core::log
