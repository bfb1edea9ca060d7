#pragma once

#include <fmt/format.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/util/clock.h"
#include "core/util/mutex.h"
#include "core/util/thread_annotations.h"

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
std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::span<const Field> fields);
// event() with the fields of a list built at run time.
void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields);

// How long the repeats of one warning are counted before their count is written.
inline constexpr std::chrono::seconds kRepeatInterval{60};

// Warnings that one subject (a session, most often) may repeat at any rate, summarised: the first
// of a kind (target and message) for a subject is written as it is; those that follow within the
// interval are only counted, and the count goes out as one WARN line per interval, the message
// with the subject and the fields `repeated` (how many) and `within_s` (over how many seconds),
// once the interval is over: with the next such warning, at flush_due, or at flush of the
// subject. A warning after an interval without any is written in full again. Thread-safe.
class RepeatedWarnings {
  public:
    explicit RepeatedWarnings(const util::Clock& clock,
                              std::chrono::nanoseconds interval = kRepeatInterval);
    RepeatedWarnings(const RepeatedWarnings&) = delete;
    RepeatedWarnings& operator=(const RepeatedWarnings&) = delete;

    // WARN `message` under `target` for `subject` (written first among the fields), with
    // `fields`, or counted as a repeat.
    void warn(std::string_view target, std::string_view message, const Field& subject,
              std::initializer_list<Field> fields = {}) EXCLUDES(mu_);
    // Writes the counts whose interval is over and forgets the kinds that were quiet for one.
    void flush_due() EXCLUDES(mu_);
    // Writes what is counted for the subject whose value is `value` and forgets it (the
    // session is done with).
    void flush(std::string_view value) EXCLUDES(mu_);
    // Writes every count and forgets everything.
    void flush_all() EXCLUDES(mu_);

  private:
    struct Kind {
        std::string target;
        std::string message;
        std::string subject_key;
        std::string subject;
        auto operator<=>(const Kind&) const = default;
    };
    struct Counted {
        util::MonoTime since;
        uint64_t repeats = 0;
    };
    struct Summary {
        Kind kind;
        uint64_t repeats = 0;
        int64_t within_s = 0;
    };

    Summary summary_of(const Kind& kind, const Counted& counted, util::MonoTime now) const;
    static void write(const Summary& s);

    const util::Clock& clock_;
    const std::chrono::nanoseconds interval_;
    util::Mutex mu_{"repeated warnings lock"};
    std::map<Kind, Counted> counted_ GUARDED_BY(mu_);
};

// The process's own summaries, for code that has no owner to keep them (the readers of agent
// output); the orchestrator's tick writes their counts when due.
RepeatedWarnings& process_repeated_warnings();

}  // namespace kivo_core::log
