/*
 * Turns events into single text lines, filters them by target and level, and writes them through
 * an spdlog logger. The filter and the logger in force live together in one immutable State behind
 * a mutex: init swaps the whole State, and an event that finds none has it set up from the
 * environment first. An event takes the State, asks its filter, formats the line and hands it to
 * the logger. RepeatedWarnings counts repeats under its own lock and writes through the same event
 * path once that lock is released.
 */
#include "core/util/log.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/util/mutex.h"

namespace kivo_core::log {
namespace {

std::optional<Level> parse_level(std::string_view s) {
    std::string lower;
    // Lowercases ASCII letters only, so the result does not depend on the locale.
    for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (lower == "trace") return Level::trace;
    if (lower == "debug") return Level::debug;
    if (lower == "info") return Level::info;
    if (lower == "warn" || lower == "warning") return Level::warn;
    if (lower == "error" || lower == "err") return Level::error;
    if (lower == "off") return Level::off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
        case Level::off: break;
    }
    return "OFF";
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::off: break;
    }
    return spdlog::level::off;
}

// An empty value is quoted so that it shows as key="". Spaces, "=", quotes, backslashes and
// control characters would blur where a value ends or split the line.
bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    return std::any_of(v.begin(), v.end(), [](char c) {
        return c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

void append_value(std::string& out, std::string_view v) {
    if (!needs_quotes(v)) {
        out.append(v);
        return;
    }
    out.push_back('"');
    for (char c : v) {
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be
                // negative there and be taken for control characters.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out.append(fmt::format("\\u{:04x}", static_cast<unsigned>(c)));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

struct State {
    Filter filter;
    std::shared_ptr<spdlog::logger> logger;
};

util::Mutex g_mu{"log lock"};
// Replaced as a whole and not changed in place, so a reader needs the lock only to copy the
// pointer and can then use its State without it.
std::shared_ptr<const State> g_state GUARDED_BY(g_mu);

std::shared_ptr<spdlog::logger> make_logger(const Options& options) {
    spdlog::sink_ptr sink;
    if (options.out != nullptr) {
        // The true makes the sink flush the stream after each message.
        sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*options.out, true);
    } else {
        auto color = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
            options.color ? spdlog::color_mode::automatic : spdlog::color_mode::never);
        sink = color;
    }
    auto logger = std::make_shared<spdlog::logger>("kivo", sink);
    // Lets every level through and flushes each line: Filter alone decides what is written, and a
    // second threshold here would hide events it had passed.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    // The pattern is set after creation: constructing a logger resets it.
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%v%$", spdlog::pattern_time_type::utc));
    return logger;
}

// The logger in force; installs the environment's one on first use.
std::shared_ptr<const State> current() {
    {
        util::MutexLock lock(g_mu);
        if (g_state != nullptr) return g_state;
    }
    // Runs with the lock released, because init takes g_mu itself and the mutex is not recursive.
    init_from_env();
    util::MutexLock lock(g_mu);
    return g_state;
}

}  // namespace

Filter Filter::parse(std::string_view spec) {
    Filter f;
    // Built apart from f, so that a bad part late in the list discards the good ones before it:
    // "kivo_core=debug,loud" gives the plain default.
    Filter parsed;
    spec = trim(spec);
    if (spec.empty()) return f;
    size_t start = 0;
    while (start <= spec.size()) {
        size_t comma = spec.find(',', start);
        std::string_view part =
            trim(spec.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                     : comma - start));
        // After the last part, start goes past the end and stops the loop. A trailing comma leaves
        // start equal to the size, which gives one more empty part that is skipped.
        start = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
        if (part.empty()) continue;
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level(part);
            if (!level) return f;
            // With several bare levels, the last one wins.
            parsed.default_level_ = *level;
            continue;
        }
        std::string_view target = trim(part.substr(0, eq));
        // Only the first "=" splits the part, so "a=b=debug" asks for a level "b=debug" and fails
        // the whole spec.
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (target.empty() || !level) return f;
        parsed.directives_.emplace_back(std::string(target), *level);
    }
    return parsed;
}

bool Filter::enabled(Level level, std::string_view target) const {
    if (level == Level::off) return false;
    Level threshold = default_level_;
    size_t best = 0;
    bool matched = false;
    for (const auto& [prefix, lvl] : directives_) {
        // Prefixes are compared as plain text. With
        // "kivo_core::orchestrator=trace,kivo_core=error", target "kivo_core::orchestrator::x"
        // matches both, and the shorter second one does not replace the first. Between equal
        // prefixes the later directive wins, because of >=.
        if (target.starts_with(prefix) && (!matched || prefix.size() >= best)) {
            threshold = lvl;
            best = prefix.size();
            matched = true;
        }
    }
    return level >= threshold && threshold != Level::off;
}

void init_from_env() {
    Options options;
    const char* spec = std::getenv("SPDLOG_LEVEL");
    options.filter = spec != nullptr ? spec : "info";
    const char* no_color = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset.
    options.color = no_color == nullptr || *no_color == '\0';
    init(options);
}

void init(const Options& options) {
    // The filter is parsed and the logger built before the lock is taken, so other threads wait
    // only for the pointer swap.
    auto state = std::make_shared<const State>(State{Filter::parse(options.filter), make_logger(options)});
    util::MutexLock lock(g_mu);
    g_state = std::move(state);
}

bool enabled(Level level, std::string_view target) { return current()->filter.enabled(level, target); }

std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields) {
    return format_event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::span<const Field> fields) {
    // Levels are right-aligned to five characters, so INFO is written as " INFO" and targets line
    // up.
    std::string line = fmt::format("{:>5} {}: {}", level_name(level), target, message);
    for (const Field& f : fields) {
        line.push_back(' ');
        line.append(f.key);
        line.push_back('=');
        append_value(line, f.value);
    }
    return line;
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) {
    // Holding the shared pointer keeps this State and its logger alive even if init installs
    // another one meanwhile.
    auto state = current();
    if (!state->filter.enabled(level, target)) return;
    // The line goes in as an argument to "{}", so braces in a message or value are not read as
    // format directives.
    state->logger->log(to_spdlog(level), "{}", format_event(level, target, message, fields));
}

RepeatedWarnings::RepeatedWarnings(const util::Clock& clock, std::chrono::nanoseconds interval)
    : clock_(clock), interval_(interval) {}

// Caps the time at one interval, since the count may be written late: with 60 s, a flush after 30
// s reports 30 and a pass after 75 s reports 60. Part seconds are cut off.
RepeatedWarnings::Summary RepeatedWarnings::summary_of(const Kind& kind, const Counted& counted,
                                                       util::MonoTime now) const {
    const auto span = std::min<std::chrono::nanoseconds>(now - counted.since, interval_);
    return {.kind = kind,
            .repeats = counted.repeats,
            .within_s = std::chrono::duration_cast<std::chrono::seconds>(span).count()};
}

void RepeatedWarnings::write(const Summary& s) {
    // Field keeps only a view of its key, so s must outlive the event call.
    const Field fields[] = {{s.kind.subject_key, s.kind.subject},
                            {"repeated", s.repeats},
                            {"within_s", s.within_s}};
    event(Level::warn, s.kind.target, s.kind.message, fields);
}

void RepeatedWarnings::warn(std::string_view target, std::string_view message,
                            const Field& subject, std::initializer_list<Field> fields) {
    const util::MonoTime now = clock_.mono_now();
    // The extra fields are left out of the kind, so warnings that differ only in, say, a request
    // id count as repeats of one another.
    Kind kind{.target = std::string(target),
              .message = std::string(message),
              .subject_key = std::string(subject.key),
              .subject = subject.value};
    std::optional<Summary> ended;
    bool first = false;
    {
        util::MutexLock lock(mu_);
        auto it = counted_.find(kind);
        if (it == counted_.end()) {
            // The first warning is written in full and not counted: repeats starts at 0.
            counted_.emplace(kind, Counted{.since = now});
            first = true;
        } else if (now - it->second.since < interval_) {
            ++it->second.repeats;
        } else if (it->second.repeats > 0) {
            // The flood goes on: the interval's count is written, and this one is the first
            // of the next count.
            ended = summary_of(kind, it->second, now);
            it->second = Counted{.since = now, .repeats = 1};
        } else {
            // Quiet for a whole interval: a new beginning, written in full.
            it->second = Counted{.since = now};
            first = true;
        }
    }
    // Written after mu_ is released, so that other threads can go on counting during the output.
    if (ended) write(*ended);
    if (!first) return;
    std::vector<Field> all;
    all.reserve(fields.size() + 1);
    all.push_back(subject);
    all.insert(all.end(), fields.begin(), fields.end());
    event(Level::warn, target, message, all);
}

void RepeatedWarnings::flush_due() {
    const util::MonoTime now = clock_.mono_now();
    std::vector<Summary> due;
    {
        util::MutexLock lock(mu_);
        for (auto it = counted_.begin(); it != counted_.end();) {
            if (now - it->second.since < interval_) {
                ++it;
            } else if (it->second.repeats == 0) {
                // Dropping kinds that stayed quiet keeps the map from growing with every subject
                // ever seen; the next such warning is a first again.
                it = counted_.erase(it);
            } else {
                due.push_back(summary_of(it->first, it->second, now));
                // A new interval starts at zero repeats, so a warning within it is counted rather
                // than written. If none comes, a pass after that interval removes the entry.
                it->second = Counted{.since = now};
                ++it;
            }
        }
    }
    for (const Summary& s : due) write(s);
}

void RepeatedWarnings::flush(std::string_view value) {
    const util::MonoTime now = clock_.mono_now();
    std::vector<Summary> left;
    {
        util::MutexLock lock(mu_);
        for (auto it = counted_.begin(); it != counted_.end();) {
            // Compares the subject's value only, not its key, so entries with the same value under
            // different keys are all flushed.
            if (it->first.subject != value) {
                ++it;
                continue;
            }
            // Without repeats there is nothing to add, as the first warning has already been
            // written.
            if (it->second.repeats > 0) left.push_back(summary_of(it->first, it->second, now));
            it = counted_.erase(it);
        }
    }
    for (const Summary& s : left) write(s);
}

void RepeatedWarnings::flush_all() {
    const util::MonoTime now = clock_.mono_now();
    std::vector<Summary> left;
    {
        util::MutexLock lock(mu_);
        for (const auto& [kind, counted] : counted_) {
            if (counted.repeats > 0) left.push_back(summary_of(kind, counted, now));
        }
        // Cleared under the same lock as the counts were read, so no repeat counted in between is
        // lost.
        counted_.clear();
    }
    for (const Summary& s : left) write(s);
}

RepeatedWarnings& process_repeated_warnings() {
    // Never destroyed: readers of agent output may warn until the very end of the process.
    static auto* const warnings = new RepeatedWarnings(util::system_clock());
    return *warnings;
}

}  // namespace kivo_core::log
