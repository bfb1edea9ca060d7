#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Regular expressions over UTF-8 text with Perl-style syntax and Unicode semantics:
// `\w \d \s \b` follow Unicode, `(?i)` folds case in every script, `.` does not match a
// line feed, `^`/`$` match at line boundaries only under `(?m)` (`$` never matches before
// a final line feed otherwise), and alternation is leftmost-first.
//
// A compiled pattern is immutable and shared freely between threads; every match call
// uses its own match state.
namespace kivo_core::util {

// Why a compile or a match failed. A match that gives up is never reported as "no match".
struct RegexError {
    enum class Kind {
        compile,       // the pattern is invalid
        match_limit,   // the backtracking budget ran out
        depth_limit,   // the nesting budget ran out
        heap_limit,    // the backtracking memory budget ran out
        jit_stack,     // the compiled matcher's stack ran out
        invalid_utf8,  // the subject is not valid UTF-8
        other,         // any other failure reported by the engine
    };
    Kind kind;
    std::string text;  // starts with "regex: "
};

// A matched range of the subject, as byte offsets [start, end).
struct RegexMatch {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string_view text;
};

namespace detail {
struct RegexCode;
}

// The groups of one match. Views point into the subject: keep it alive while using them.
class RegexCaptures {
public:
    // The whole match.
    RegexMatch whole() const { return *groups_[0]; }
    // Group `index` (0 is the whole match); absent when it did not take part or does not exist.
    std::optional<RegexMatch> group(std::size_t index) const;
    // The group named `name`; absent when it did not take part or no group has that name.
    std::optional<RegexMatch> named(std::string_view name) const;
    // Number of groups including group 0.
    std::size_t size() const { return groups_.size(); }

private:
    friend class Regex;
    std::vector<std::optional<RegexMatch>> groups_;
    std::shared_ptr<const detail::RegexCode> code_;  // for the pattern's group names
};

// Budgets that bound a single match, so no subject can make a match run away.
struct RegexLimits {
    uint32_t match_limit = 10'000'000;
    uint32_t depth_limit = 100'000;
    uint32_t heap_limit_kib = 256 * 1024;
};

class Regex {
public:
    // Compiles `pattern`; an invalid pattern gives a `compile` error with the engine's reason.
    static std::expected<Regex, RegexError> compile(std::string_view pattern,
                                                    RegexLimits limits = {});

    // True when the pattern matches somewhere in `subject`.
    std::expected<bool, RegexError> is_match(std::string_view subject) const;
    // The leftmost match in `subject`, or nothing.
    std::expected<std::optional<RegexMatch>, RegexError> find(std::string_view subject) const;
    // The groups of the leftmost match in `subject`, or nothing.
    std::expected<std::optional<RegexCaptures>, RegexError> captures(std::string_view subject) const;
    // Every non-overlapping match, left to right. An empty match right where the previous
    // match ended is skipped; the search then resumes one character further.
    std::expected<std::vector<RegexMatch>, RegexError> find_all(std::string_view subject) const;
    // The groups of every non-overlapping match, left to right (same rule as find_all).
    std::expected<std::vector<RegexCaptures>, RegexError> captures_all(std::string_view subject) const;
    // Number of non-overlapping matches (same rule as find_all).
    std::expected<std::size_t, RegexError> count(std::string_view subject) const;

private:
    explicit Regex(std::shared_ptr<const detail::RegexCode> code) : code_(std::move(code)) {}
    template <class Visit>
    std::expected<void, RegexError> scan(std::string_view subject, bool all, Visit&& visit) const;
    std::expected<std::vector<RegexCaptures>, RegexError> captures_impl(std::string_view subject,
                                                                        bool all) const;

    std::shared_ptr<const detail::RegexCode> code_;
};

// A pattern compiled once per process, on first use, by whichever thread needs it first
// (others wait); later uses share it without locking. A pattern that fails to compile is a
// broken invariant: the process ends with "<name> compiles".
//
//     static const LazyRegex abs_path_re{"abs_path_re", R"((?m)(?:^|\s)(/\w+))"};
//     auto found = abs_path_re->find(line);
class LazyRegex {
public:
    constexpr LazyRegex(std::string_view name, std::string_view pattern, RegexLimits limits = {})
        : name_(name), pattern_(pattern), limits_(limits) {}
    LazyRegex(const LazyRegex&) = delete;
    LazyRegex& operator=(const LazyRegex&) = delete;

    // The compiled pattern (compiling it on the first call).
    const Regex& get() const;
    const Regex* operator->() const { return &get(); }
    std::string_view name() const { return name_; }

private:
    std::string_view name_;
    std::string_view pattern_;
    RegexLimits limits_;
    mutable std::once_flag once_;
    // Set once under `once_`, never freed: matches may still run on other threads while
    // the process's statics are destroyed.
    mutable const Regex* compiled_ = nullptr;
};

}  // namespace kivo_core::util
