#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Structured logging: one line per event on standard output with time, level, target,
// message and `key=value` fields. The filter comes from SPDLOG_LEVEL.
namespace kivo_core::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// A named field of an event; any value {fmt} can format.
struct Field {
    template <class T>
    Field(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}
    Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
    Field(std::string_view k, const char* v) : key(k), value(v) {}
    std::string_view key;
    std::string value;
};

// Which events pass: a default level plus `target=level` directives matched by target
// prefix, the longest matching prefix winning.
class Filter {
public:
    // Parses "info", "warn,kivo_core::orchestrator=debug", ...; anything unparsable gives
    // the default filter (everything at info and above).
    static Filter parse(std::string_view spec);
    bool enabled(Level level, std::string_view target) const;

private:
    Level default_level_ = Level::info;
    std::vector<std::pair<std::string, Level>> directives_;
};

struct Options {
    std::string filter = "info";
    bool color = true;
    // Where lines go; standard output when null. Tests pass a stream of their own.
    std::ostream* out = nullptr;
};

// Installs the logger from the environment: SPDLOG_LEVEL for the filter, NO_COLOR for colours.
void init_from_env();
// Installs the logger with explicit options (replaces any earlier one).
void init(const Options& options);

bool enabled(Level level, std::string_view target);
// Writes one event if the filter lets it through.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    event(Level::trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    event(Level::debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    event(Level::info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    event(Level::warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    event(Level::error, t, m, f);
}

// The text of one event after the time stamp: "LEVEL target: message key=value ...".
std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields);

}  // namespace kivo_core::log
