/*
 * Wraps PCRE2 for searching UTF-8 text. Regex::compile puts the compiled pattern and a match
 * context with the limits into one shared RegexCode. The search methods all go through scan, which
 * runs the match loop and hands the offsets of each match to a callback that builds the result.
 * Captures keep the RegexCode too, since looking up a group by name needs it. Pattern and match
 * errors come back as RegexError, while failed allocations of contexts and match data go to fatal.
 */
#include "core/util/regex.h"

#include <fmt/format.h>
#include <pcre2.h>

#include "core/util/fatal.h"
#include "core/util/log.h"

namespace kivo_core::util {
namespace detail {

// Owns both PCRE2 objects, so copying is disabled to keep them from being freed twice. The free
// functions accept null, which lets a half-built object be destroyed when compilation fails.
struct RegexCode {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    // "(a)(b)" gives 3.
    std::size_t group_count = 0;  // including group 0

    RegexCode() = default;
    RegexCode(const RegexCode&) = delete;
    RegexCode& operator=(const RegexCode&) = delete;
    ~RegexCode() {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

}  // namespace detail

namespace {

constexpr std::string_view kLogTarget = "kivo_core::util::regex";

std::string engine_message(int code) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    // A negative length means that the code is unknown or the message did not fit, so the number
    // is shown instead.
    if (n < 0) return fmt::format("error {}", code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

RegexError match_error(int rc) {
    switch (rc) {
        case PCRE2_ERROR_MATCHLIMIT:
            return {RegexError::Kind::match_limit, "regex: match limit exceeded"};
        case PCRE2_ERROR_DEPTHLIMIT:
            return {RegexError::Kind::depth_limit, "regex: depth limit exceeded"};
        case PCRE2_ERROR_HEAPLIMIT:
            return {RegexError::Kind::heap_limit, "regex: heap limit exceeded"};
        case PCRE2_ERROR_JIT_STACKLIMIT:
            return {RegexError::Kind::jit_stack, "regex: JIT stack exhausted"};
        default:
            break;
    }
    // PCRE2 error codes are negative and count downwards: ERR1 is the upper end of the range and
    // ERR21 the lower.
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
        return {RegexError::Kind::invalid_utf8,
                fmt::format("regex: subject is not valid UTF-8: {}", engine_message(rc))};
    }
    return {RegexError::Kind::other, fmt::format("regex: {}", engine_message(rc))};
}

// The compiled matcher runs on a stack of its own; each thread gets one, grown on demand
// up to 1 MiB, so deep backtracking fails with `jit_stack` instead of the default 32 KiB.
struct ThreadJitStack {
    pcre2_jit_stack* stack = nullptr;
    ~ThreadJitStack() { pcre2_jit_stack_free(stack); }
};

// PCRE2 calls this when a match starts, on the thread that runs it. The match context is shared by
// all users of a pattern, so a single stack assigned to it could be used by two threads at once.
pcre2_jit_stack* thread_jit_stack(void*) {
    thread_local ThreadJitStack mine;
    // A failed creation leaves null behind, so the next match on this thread tries again.
    if (mine.stack == nullptr) mine.stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    return mine.stack;  // null falls back to the machine stack
}

// Length of the UTF-8 character whose lead byte is `lead` (the subject is known valid).
std::size_t char_length(unsigned char lead) {
    // The tests run upwards, so each needs only an upper bound: 0xD1 is not below 0x80 but is
    // below 0xE0, which gives 2.
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// Holds the offsets that one search writes. It is sized from the pattern, so there is a pair for
// each group, and each scan makes its own, so concurrent scans of one pattern do not overwrite
// each other's results.
struct MatchData {
    explicit MatchData(const pcre2_code* code)
        : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
        if (data == nullptr) fatal("regex match data allocates");
    }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
    ~MatchData() { pcre2_match_data_free(data); }
    pcre2_match_data* data;
};

}  // namespace

std::expected<Regex, RegexError> Regex::compile(std::string_view pattern, RegexLimits limits) {
    // Owned from the start, so the early return below frees whatever was built.
    auto compiled = std::make_shared<detail::RegexCode>();

    pcre2_compile_context* ccontext = pcre2_compile_context_create(nullptr);
    if (ccontext == nullptr) fatal("regex compile context allocates");
    // Only a line feed ends a line for `.`, `^` and `$`; a carriage return is an ordinary
    // character.
    pcre2_set_newline(ccontext, PCRE2_NEWLINE_LF);

    // UCP: \w \d \s \b by Unicode properties. DOLLAR_ENDONLY: without (?m), `$` matches only
    // at the very end. ALT_CIRCUMFLEX: under (?m), `^` also matches after a final line feed.
    // NEVER_BACKSLASH_C: \C could split a character and break the UTF-8 invariants.
    const uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_CIRCUMFLEX |
                             PCRE2_NEVER_BACKSLASH_C;
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error_code, &error_offset, ccontext);
    // Needed for compiling only, and freed before the result is checked so that both outcomes
    // release it.
    pcre2_compile_context_free(ccontext);
    if (compiled->code == nullptr) {
        return std::unexpected(RegexError{
            RegexError::Kind::compile,
            fmt::format("regex: {} at offset {}", engine_message(error_code), error_offset)});
    }

    // Without JIT support (or when it fails for this pattern) the interpreter runs instead.
    uint32_t jit_available = 0;
    pcre2_config(PCRE2_CONFIG_JIT, &jit_available);
    if (jit_available != 0) pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);

    uint32_t capture_count = 0;
    pcre2_pattern_info(compiled->code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
    // The engine counts only the parenthesised groups; the extra one is group 0, the whole match.
    compiled->group_count = capture_count + 1;

    compiled->context = pcre2_match_context_create(nullptr);
    if (compiled->context == nullptr) fatal("regex match context allocates");
    pcre2_set_match_limit(compiled->context, limits.match_limit);
    // The depth and heap limits act on the interpreter. JIT matching is bounded by the match limit
    // and the size of its stack.
    pcre2_set_depth_limit(compiled->context, limits.depth_limit);
    pcre2_set_heap_limit(compiled->context, limits.heap_limit_kib);
    pcre2_jit_stack_assign(compiled->context, thread_jit_stack, nullptr);

    return Regex(std::move(compiled));
}

// Runs the search from the start of `subject` and calls `visit(ovector)` for the first match
// or, when `all`, for every non-overlapping match. The subject is checked for UTF-8 validity
// once, by the first search; later searches skip the check.
template <class Visit>
std::expected<void, RegexError> Regex::scan(std::string_view subject, bool all, Visit&& visit) const {
    MatchData match(code_->code);
    // A default string_view has a null pointer; the empty literal gives the engine a real address
    // to go with length 0.
    const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data() != nullptr ? subject.data() : "");
    const std::size_t length = subject.size();
    std::size_t pos = 0;
    std::optional<std::size_t> last_end;
    uint32_t options = 0;
    // The end position is searched too, because an empty match can lie there: "x*" matches an
    // empty subject once.
    while (pos <= length) {
        int rc = pcre2_match(code_->code, bytes, length, pos, options, match.data, code_->context);
        // Skipping the check is allowed only while `pos` stays on a character boundary, so it
        // moves to the end of a match or by a whole character. The first search starts at 0 and
        // checks the whole subject, so a bad byte anywhere fails before any visit.
        options = PCRE2_NO_UTF_CHECK;
        if (rc == PCRE2_ERROR_NOMATCH) break;
        // Matches visited before the error are lost: the callers return the error in place of what
        // they collected.
        if (rc < 0) return std::unexpected(match_error(rc));
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
        const std::size_t start = ovector[0];
        const std::size_t end = ovector[1];
        // With "a*" on "baac", the empty match at 0 is visited, then found again and skipped. Next
        // comes 1 to 3, then an empty match at 3 that touches it and is skipped, and last the
        // empty match at 4, which makes three in all.
        if (start == end && last_end == start) {
            // An empty match touching the previous one would repeat it: step one character on.
            if (start >= length) break;
            pos = start + char_length(static_cast<unsigned char>(subject[start]));
            continue;
        }
        visit(ovector);
        if (!all) break;
        last_end = end;
        pos = end;
    }
    return {};
}

std::expected<bool, RegexError> Regex::is_match(std::string_view subject) const {
    bool found = false;
    auto scanned = scan(subject, false, [&](const PCRE2_SIZE*) { found = true; });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return found;
}

namespace {

RegexMatch span_of(std::string_view subject, const PCRE2_SIZE* ovector, std::size_t group) {
    // Offsets come in pairs of start and end, in bytes. The group must have taken part in the
    // match, otherwise both hold PCRE2_UNSET; group 0 is set in every match.
    const std::size_t start = ovector[2 * group];
    const std::size_t end = ovector[2 * group + 1];
    return {start, end, subject.substr(start, end - start)};
}

}  // namespace

std::expected<std::optional<RegexMatch>, RegexError> Regex::find(std::string_view subject) const {
    std::optional<RegexMatch> found;
    auto scanned = scan(subject, false, [&](const PCRE2_SIZE* ov) { found = span_of(subject, ov, 0); });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return found;
}

std::expected<std::vector<RegexMatch>, RegexError> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> found;
    auto scanned =
        scan(subject, true, [&](const PCRE2_SIZE* ov) { found.push_back(span_of(subject, ov, 0)); });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return found;
}

std::expected<std::size_t, RegexError> Regex::count(std::string_view subject) const {
    std::size_t found = 0;
    auto scanned = scan(subject, true, [&](const PCRE2_SIZE*) { ++found; });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return found;
}

std::expected<std::optional<RegexCaptures>, RegexError> Regex::captures(
    std::string_view subject) const {
    auto all = captures_impl(subject, false);
    if (!all) return std::unexpected(std::move(all.error()));
    // No match is a successful, empty result and not an error.
    if (all->empty()) return std::optional<RegexCaptures>{};
    return std::optional<RegexCaptures>{std::move(all->front())};
}

std::expected<std::vector<RegexCaptures>, RegexError> Regex::captures_all(
    std::string_view subject) const {
    return captures_impl(subject, true);
}

std::expected<std::vector<RegexCaptures>, RegexError> Regex::captures_impl(std::string_view subject,
                                                                           bool all) const {
    std::vector<RegexCaptures> found;
    auto scanned = scan(subject, all, [&](const PCRE2_SIZE* ov) {
        RegexCaptures groups;
        // Shares ownership, so names can still be looked up after the Regex itself is gone.
        groups.code_ = code_;
        groups.groups_.reserve(code_->group_count);
        for (std::size_t i = 0; i < code_->group_count; ++i) {
            if (ov[2 * i] == PCRE2_UNSET) {
                // An empty entry keeps the later groups at their own index: "(a)|(b)" on "b" gives
                // group 0, an empty group 1, and group 2.
                groups.groups_.emplace_back();
            } else {
                groups.groups_.emplace_back(span_of(subject, ov, i));
            }
        }
        found.push_back(std::move(groups));
    });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return found;
}

std::optional<RegexMatch> RegexCaptures::group(std::size_t index) const {
    // An index past the last group and a group that took no part both give an empty result.
    if (index >= groups_.size()) return std::nullopt;
    return groups_[index];
}

std::optional<RegexMatch> RegexCaptures::named(std::string_view name) const {
    // PCRE2 expects a zero-terminated name, which a string_view does not promise.
    const std::string terminated(name);
    int number =
        pcre2_substring_number_from_name(code_->code, reinterpret_cast<PCRE2_SPTR>(terminated.c_str()));
    // A name that the pattern does not have looks the same to the caller as a group that took no
    // part.
    if (number < 0) return std::nullopt;
    return group(static_cast<std::size_t>(number));
}

const Regex& LazyRegex::get() const {
    // The first call compiles the pattern; threads that arrive meanwhile wait here, and once
    // call_once returns they see the finished compiled_.
    std::call_once(once_, [this] {
        auto compiled = Regex::compile(pattern_, limits_);
        if (!compiled) {
            log::error(kLogTarget, "pattern does not compile",
                       {{"name", name_}, {"e", compiled.error().text}});
            fatal(fmt::format("{} compiles", name_));
        }
        compiled_ = new Regex(std::move(*compiled));
    });
    return *compiled_;
}

}  // namespace kivo_core::util
