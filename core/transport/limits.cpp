#include "core/transport/limits.h"

#include <string>

#include "core/util/log.h"
#include "core/util/regex.h"
#include "core/util/text.h"

namespace kivo_core::transport {
namespace {

constexpr std::string_view kTarget = "kivo_core::transport";

const util::LazyRegex rate_limit_re{
    "rate-limit regex",
    R"re((?i)(\b429\b|too many requests|rate[_ ]?limit_error|"type"\s*:\s*"rate_limit_error"|rate[ _-]?limit(?:ed| exceeded| reached)|usage limit reached|reached your (?:usage )?(?:limit|cap)|usage cap exceeded|превышен лимит запросов|лимит запросов (?:превышен|исчерпан|достигнут)))re"};

const util::LazyRegex overload_re{
    "overload regex",
    R"re((?i)(\b529\b|overloaded_error|"type"\s*:\s*"overloaded_error"|\b503\b|service[ _]unavailable))re"};

bool search(const util::LazyRegex& re, std::string_view text) {
    // Agent output is not guaranteed to be UTF-8; a stray byte must not hide the words
    // around it.
    std::string repaired;
    if (!util::is_valid_utf8(text)) {
        repaired = util::from_utf8_lossy(text);
        text = repaired;
    }
    auto found = re->is_match(text);
    if (!found) {
        // These patterns cannot backtrack badly, so this is only a guard: an unreadable
        // text counts as no report of trouble.
        // One per line an agent writes: summarised, since an agent may write such lines
        // without end.
        log::process_repeated_warnings().warn(kTarget, "не удалось проверить текст агента",
                                              {"pattern", re.name()}, {{"e", found.error().text}});
        return false;
    }
    return *found;
}

}  // namespace

bool is_rate_limited(std::string_view text) { return search(rate_limit_re, text); }

bool is_overloaded(std::string_view text) { return search(overload_re, text); }

}  // namespace kivo_core::transport
