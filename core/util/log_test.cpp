#include "core/util/log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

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

// The lines written after the time stamps, in order.
std::vector<std::string> lines_of(const std::ostringstream& out) {
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
        line = line.substr(line.find(' ') + 1);
        lines.push_back(line.substr(line.find_first_not_of(' ')));
    }
    return lines;
}

// A subject that repeats a warning at any rate writes its first line, then one count per
// interval; another subject, or another warning, counts on its own; after a quiet interval the
// next one is written in full; a subject done with has its count written at once.
TEST(RepeatedWarnings, TheFirstIsWrittenThenACountPerInterval) {
    using namespace std::chrono_literals;
    std::ostringstream out;
    init({.filter = "info", .color = false, .out = &out});
    util::ManualClock clock;
    RepeatedWarnings warnings(clock, 60s);
    auto refused = [&](const char* key, int n) {
        warnings.warn("t", "refused", {"key", key}, {{"request_id", n}});
    };

    refused("a", 0);
    for (int n = 1; n < 100; ++n) refused("a", n);
    refused("b", 0);
    warnings.warn("t", "other", {"key", "a"});
    clock.advance(59s);
    refused("a", 100);
    warnings.flush_due();
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{"WARN t: refused key=a request_id=0",
                                                        "WARN t: refused key=b request_id=0",
                                                        "WARN t: other key=a"}));

    // The interval is over: its count goes out at the tick, the flood counts on.
    clock.advance(1s);
    warnings.flush_due();
    refused("a", 101);
    // At the next warning after the next interval, which counts again.
    clock.advance(60s);
    refused("a", 102);
    // A quiet interval for b and for a's other warning: gone, so the next is a first again.
    refused("b", 1);
    warnings.warn("t", "other", {"key", "a"});
    clock.advance(30s);
    refused("a", 103);
    // a is done with: what it counted goes out now.
    warnings.flush("a");
    refused("a", 104);
    EXPECT_EQ(lines_of(out),
              (std::vector<std::string>{"WARN t: refused key=a request_id=0",
                                        "WARN t: refused key=b request_id=0",
                                        "WARN t: other key=a",
                                        "WARN t: refused key=a repeated=100 within_s=60",
                                        "WARN t: refused key=a repeated=1 within_s=60",
                                        "WARN t: refused key=b request_id=1",
                                        "WARN t: other key=a",
                                        "WARN t: refused key=a repeated=2 within_s=30",
                                        "WARN t: refused key=a request_id=104"}));
    init({.filter = "info", .color = false});
}

}  // namespace
}  // namespace kivo_core::log
