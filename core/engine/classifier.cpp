#include "core/engine/classifier.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <expected>
#include <vector>

#include "core/util/json_write.h"
#include "core/util/log.h"
#include "core/util/regex.h"
#include "core/util/text.h"

namespace kivo_core::engine {
namespace {

constexpr std::string_view kLogTarget = "kivo_core::engine";

const util::LazyRegex destructive{"destructive_re", patterns::destructive_re};
const util::LazyRegex bridge_removal{"bridge_removal_re", patterns::bridge_removal_re};
const util::LazyRegex auth_secrets{"auth_secrets_re", patterns::auth_secrets_re};
const util::LazyRegex auth_words{"auth_words_re", patterns::auth_words_linear_re};
// raw_auth_re without its curl branch, and the two ends of that branch on their own: the
// branch itself is decided by raw_auth_checked.
const util::LazyRegex raw_auth_head{
    "raw_auth_re",
    R"re((?i)(\b(?:proxy-)?authorization\s*:|\bx-api[-_]?key\s*:|\b(?:bearer|basic)\s+[A-Za-z0-9_$({]))re"};
const util::LazyRegex curl_word{"raw_auth_re", R"re((?i)\bcurl\b)re"};
const util::LazyRegex user_flag{"raw_auth_re", R"re((?i)\s(?=(?:-u|--user)\s))re"};
// The most characters the curl branch allows between "curl" and the blank before its flag.
constexpr std::size_t kCurlReach = 160;
const util::LazyRegex design_fork{"design_fork_re", patterns::design_fork_re};
const util::LazyRegex option_marker{"option_marker_re", patterns::option_marker_re};
const util::LazyRegex file_tool{"file_tool_re", patterns::file_tool_re};
const util::LazyRegex read_file_tool{"read_file_tool_re", patterns::read_file_tool_re};
// The key part of credential_path_re on its own: a separator and a key word, or an auth
// prefix, a separator and a key word. It never contains "/", "\", "," or a blank.
const util::LazyRegex credential_word{
    "credential_path_re",
    R"re((?i)(?:[-_.](?:key|token|credentials?|password)|(?:api|auth|oauth)[-_.](?:key|token)))re"};

constexpr std::array<std::string_view, 11> kSystemPrefixes = {
    "/usr",          "/bin",         "/sbin", "/opt/homebrew", "/Library",  "/System",
    "/Applications", "/private/tmp", "/tmp",  "/var/folders",  "/dev/null",
};

// A check that could not be decided: the engine gave up on the named pattern.
struct GaveUp {
    std::string_view pattern;
    std::string reason;
};
template <class T>
using Checked = std::expected<T, GaveUp>;

Checked<bool> matches(const util::LazyRegex& re, std::string_view text) {
    auto found = re->is_match(text);
    if (!found) return std::unexpected(GaveUp{re.name(), std::move(found.error().text)});
    return *found;
}

// True when `path` is `base` or lies below it.
bool is_under(std::string_view path, std::string_view base) {
    return path.starts_with(base) && (path.size() == base.size() || path[base.size()] == '/');
}

bool is_system_path(std::string_view path) {
    return std::ranges::any_of(kSystemPrefixes,
                               [&](std::string_view p) { return is_under(path, p); });
}

// Code point of the UTF-8 character at `i` of a well-formed text, and its length.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[i]);
    auto cont = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F);
    };
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    if (lead < 0xE0) {
        length = 2;
        return (char32_t{lead} & 0x1F) << 6 | cont(1);
    }
    if (lead < 0xF0) {
        length = 3;
        return (char32_t{lead} & 0x0F) << 12 | cont(1) << 6 | cont(2);
    }
    length = 4;
    return (char32_t{lead} & 0x07) << 18 | cont(1) << 12 | cont(2) << 6 | cont(3);
}

// `\s` of the regex engine with Unicode properties: the horizontal and vertical spaces it
// lists plus every separator (Zs, Zl, Zp). The test checks this set against the engine.
bool is_regex_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x180E:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Characters of `[^/\s"'{}]`, the class that makes up a path component in credential_path_re.
bool in_component(char32_t c) {
    return c != '/' && c != '"' && c != '\'' && c != '{' && c != '}' && !is_regex_space(c);
}

// credential_path_re, decided without its backtracking. The pattern matches from a start
// (the text's start, or just after "/" or "\") over component characters that hold the key
// part, up to an end that is the text's end or one of / \s " ' } , . Since "\" and "," are
// component characters too, a maximal run of component characters decides on its own:
// its earliest start dominates every later one, and its furthest end is the run's end
// unless "{" follows (then the last "," in the run). The pattern matches exactly when the
// key part occurs between the earliest start and the furthest end of some run.
Checked<bool> credential_path_checked(std::string_view text) {
    auto any = matches(credential_word, text);
    if (!any || !*any) return any;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 0;
        if (!in_component(decode_at(text, i, length))) {
            i += length;
            continue;
        }
        const std::size_t run_begin = i;
        while (i < text.size() && in_component(decode_at(text, i, length))) i += length;
        const std::size_t run_end = i;

        std::size_t start = run_begin;
        if (run_begin != 0 && text[run_begin - 1] != '/') {
            const auto* slash = static_cast<const char*>(
                std::memchr(text.data() + run_begin, '\\', run_end - run_begin));
            if (slash == nullptr) continue;
            start = static_cast<std::size_t>(slash - text.data()) + 1;
        }
        std::size_t end = run_end;
        if (run_end < text.size() && text[run_end] == '{') {
            const auto run = text.substr(start, run_end - start);
            const auto comma = run.rfind(',');
            if (comma == std::string_view::npos) continue;
            end = start + comma;
        }
        if (end - start < 4) continue;  // the key part is at least four characters
        auto found = matches(credential_word, text.substr(start, end - start));
        if (!found || *found) return found;
    }
    return false;
}

// Which checks can hold at all. Every match of destructive_re, bridge_removal_re,
// auth_words_re, the head of raw_auth_re, the flag of its curl branch and design_fork_re
// begins with one of a few words (below), caseless, and a text the single-option check
// accepts holds one of its question words; a text without any of a check's words is
// decided for it without a search. The engine's budget is spent only on repetitions, and
// each of these patterns reaches one only after such a word, so a skipped search could
// not have given up either.
enum Check : unsigned {
    kDestructive = 1U << 0,
    kBridgeRemoval = 1U << 1,
    kAuthWords = 1U << 2,
    kRawAuthHead = 1U << 3,
    kUserFlag = 1U << 4,
    kDesignFork = 1U << 5,
    kQuestion = 1U << 6,
    kAllChecks = (1U << 7) - 1,
};

struct Opening {
    std::u32string_view word;  // folded
    unsigned checks;
};

constexpr Opening kOpenings[] = {
    {U"rm", kDestructive},
    {U"git", kDestructive},
    {U"force", kDestructive},
    {U"drop", kDestructive | kBridgeRemoval},
    {U"truncate", kDestructive},
    {U"migrate", kDestructive},
    {U"prod", kDestructive},
    {U"deploy", kDestructive},
    {U"remove", kBridgeRemoval},
    {U"delete", kBridgeRemoval},
    {U"retire", kBridgeRemoval},
    {U"tear", kBridgeRemoval},
    {U"снят", kBridgeRemoval},
    {U"снима", kBridgeRemoval},
    {U"удал", kBridgeRemoval},
    {U"убра", kBridgeRemoval},
    {U"api", kAuthWords},
    {U"access", kAuthWords},
    {U"private", kAuthWords},
    {U"secret", kAuthWords},
    {U"client", kAuthWords},
    {U"app", kAuthWords},
    {U"oauth", kAuthWords},
    {U"webhook", kAuthWords},
    {U"consumer", kAuthWords},
    {U"shared", kAuthWords},
    {U"credential", kAuthWords},
    {U"rotate", kAuthWords},
    {U".env", kAuthWords},
    {U"password", kAuthWords},
    {U"authorization", kRawAuthHead},
    {U"x-api", kRawAuthHead},
    {U"bearer", kRawAuthHead},
    {U"basic", kRawAuthHead},
    {U"-u", kUserFlag},
    {U"option", kDesignFork},
    {U"approach", kDesignFork},
    {U"вариант", kDesignFork},
    {U"two", kDesignFork},
    {U"либо", kDesignFork},
    // Lower-casing turns a character into one of these letters only where caseless
    // matching equates the two, so the folded words find every text the check accepts.
    {U"askuserquestion", kQuestion},
    {U"recommended", kQuestion},
    {U"реком", kQuestion},
};

constexpr char32_t fold_ascii(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// A character as the engine's caseless matching sees it, for the letters the hand-written
// checks compare: an ASCII letter equals only its other case, the Kelvin sign (k) and the
// long s (s); a Russian letter its other case and, for five of them, an old form from
// U+1C80 on. Any other character is itself.
char32_t caseless_fold(char32_t c) {
    if (c < 0x80) return fold_ascii(static_cast<unsigned char>(c));
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    switch (c) {
        case 0x017F:
            return U's';
        case 0x212A:
            return U'k';
        case 0x1C80:
            return U'в';
        case 0x1C81:
            return U'д';
        case 0x1C82:
            return U'о';
        case 0x1C83:
            return U'с';
        case 0x1C84:
        case 0x1C85:
            return U'т';
        case 0x1C86:
            return U'ъ';
        default:
            return c;
    }
}

// caseless_fold of the character at `i`, and its length.
char32_t folded_at(std::string_view text, std::size_t i, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        length = 1;
        return fold_ascii(lead);
    }
    return caseless_fold(decode_at(text, i, length));
}

bool opens_with(std::string_view text, std::size_t i, std::u32string_view word) {
    for (const char32_t expected : word) {
        if (i >= text.size()) return false;
        std::size_t length = 1;
        if (folded_at(text, i, length) != expected) return false;
        i += length;
    }
    return true;
}

// The checks whose words occur in `text`: one pass, in which most ASCII bytes are passed
// over on their own and their successor alone.
unsigned checks_that_may_hold(std::string_view text) {
    struct Index {
        std::array<std::vector<Opening>, 128> by_ascii{};        // by the folded first character
        std::vector<Opening> other;                              // first character beyond ASCII
        std::vector<bool> pairs = std::vector<bool>(128 * 128);  // folded first two, both ASCII
    };
    static const Index index = [] {
        Index built;
        for (const auto& opening : kOpenings) {
            const char32_t first = opening.word[0];
            if (first >= 0x80) {
                built.other.push_back(opening);
                continue;
            }
            built.by_ascii[first].push_back(opening);
            if (opening.word[1] < 0x80) built.pairs[first * 128 + opening.word[1]] = true;
        }
        return built;
    }();

    unsigned found = 0;
    auto try_openings = [&](const std::vector<Opening>& openings, std::size_t at, char32_t first) {
        for (const auto& opening : openings) {
            if (opening.word[0] == first && (found & opening.checks) != opening.checks &&
                opens_with(text, at, opening.word)) {
                found |= opening.checks;
            }
        }
    };
    for (std::size_t i = 0; i < text.size() && found != kAllChecks;) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            const char32_t first = fold_ascii(lead);
            const auto& openings = index.by_ascii[first];
            if (!openings.empty() && i + 1 < text.size()) {
                const auto next = static_cast<unsigned char>(text[i + 1]);
                if (next >= 0x80 || index.pairs[first * 128 + fold_ascii(next)]) {
                    try_openings(openings, i, first);
                }
            }
            ++i;
            continue;
        }
        std::size_t length = 1;
        const char32_t first = folded_at(text, i, length);
        try_openings(first < 0x80 ? index.by_ascii[first] : index.other, i, first);
        i += length;
    }
    return found;
}

// The curl branch of raw_auth_re, `\bcurl\b[^\n]{0,160}\s(?:-u|--user)\s`, decided from
// where each of its ends matches. A flag (a blank, then -u or --user and a blank) completes
// the branch exactly when the nearest curl word ending before the blank ends at most 160
// characters earlier with no line feed in between: the nearest one is the best candidate.
// Positions only move forward, so each byte is looked at once; the pattern as written would
// walk the 160 characters after every curl word.
Checked<bool> curl_user_checked(std::string_view text) {
    auto flags = user_flag->find_all(text);
    if (!flags) return std::unexpected(GaveUp{user_flag.name(), std::move(flags.error().text)});
    if (flags->empty()) return false;
    auto words = curl_word->find_all(text);
    if (!words) return std::unexpected(GaveUp{curl_word.name(), std::move(words.error().text)});

    std::size_t pos = 0;
    std::size_t chars = 0;                 // characters (UTF-8 lead bytes) in text[0, pos)
    std::optional<std::size_t> line_feed;  // the last one before pos
    auto advance = [&](std::size_t to) {
        for (; pos < to; ++pos) {
            const auto c = static_cast<unsigned char>(text[pos]);
            if ((c & 0xC0) != 0x80) ++chars;
            if (c == '\n') line_feed = pos;
        }
    };
    std::size_t next_word = 0;
    std::optional<std::size_t> word_end;
    std::size_t word_end_chars = 0;
    for (const auto& flag : *flags) {
        while (next_word < words->size() && (*words)[next_word].end <= flag.start) {
            word_end = (*words)[next_word++].end;
            advance(*word_end);
            word_end_chars = chars;
        }
        if (!word_end) continue;
        advance(flag.start);
        const bool same_line = !line_feed || *line_feed < *word_end;
        if (same_line && chars - word_end_chars <= kCurlReach) return true;
    }
    return false;
}

Checked<bool> raw_auth_checked(std::string_view text, unsigned may_hold = kAllChecks) {
    if ((may_hold & kRawAuthHead) != 0) {
        auto head = matches(raw_auth_head, text);
        if (!head || *head) return head;
    }
    if ((may_hold & kUserFlag) == 0) return false;
    return curl_user_checked(text);
}

// The lower-case ASCII letter a character equals caselessly, or 0.
char ascii_letter_of(char32_t c) {
    const char32_t folded = caseless_fold(c);
    return folded >= 'a' && folded <= 'z' ? static_cast<char>(folded) : 0;
}

// shell_verb_re on one line: a verb must fill a whole run of non-blank characters, since
// a blank or an end of the line stands on each side of it.
bool holds_shell_verb(std::string_view line) {
    static constexpr std::array<std::string_view, 17> kVerbs = {
        "rm",    "mv",    "cp",    "cd", "git",  "chmod", "chown", "tee",   "ln",
        "mkdir", "rmdir", "touch", "dd", "kill", "sudo",  "scp",   "rsync",
    };
    constexpr std::size_t kLongest = 5;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t length = 1;
        char32_t c = decode_at(line, i, length);
        if (is_regex_space(c)) {
            i += length;
            continue;
        }
        std::array<char, kLongest> word{};
        std::size_t letters = 0;
        bool fits = true;
        while (true) {
            const char folded = ascii_letter_of(c);
            if (folded != 0 && letters < kLongest) {
                word[letters++] = folded;
            } else {
                fits = false;
            }
            i += length;
            if (i >= line.size()) break;
            c = decode_at(line, i, length);
            if (is_regex_space(c)) break;
        }
        if (fits &&
            std::ranges::find(kVerbs, std::string_view(word.data(), letters)) != kVerbs.end()) {
            return true;
        }
    }
    return false;
}

enum class FileTool { none, writing, reading };

// file_tool_re and read_file_tool_re on one line: after the leading blanks, a tool name
// in any case that ends at a word boundary. Only the character after the name can need
// the engine (a non-ASCII one, whose word-ness follows Unicode); it then decides on the
// line up to that character, which is all the two patterns look at.
Checked<FileTool> file_tool_of(std::string_view line) {
    static constexpr std::array<std::pair<std::string_view, FileTool>, 6> kTools = {{
        {"read", FileTool::reading},
        {"write", FileTool::writing},
        {"edit", FileTool::writing},
        {"notebookedit", FileTool::writing},
        {"glob", FileTool::reading},
        {"grep", FileTool::reading},
    }};
    constexpr std::size_t kLongest = 12;
    std::size_t i = 0;
    std::size_t length = 1;
    while (i < line.size() && is_regex_space(decode_at(line, i, length))) i += length;

    std::array<char, kLongest + 1> word{};
    std::size_t letters = 0;
    while (i < line.size() && letters <= kLongest) {
        const char folded = ascii_letter_of(decode_at(line, i, length));
        if (folded == 0) break;
        word[letters++] = folded;
        i += length;
    }
    const std::string_view name(word.data(), letters);
    const auto tool = std::ranges::find_if(kTools, [&](const auto& t) { return t.first == name; });
    // A longer run of letters holds no name followed by a word boundary.
    if (tool == kTools.end()) return FileTool::none;
    if (i == line.size()) return tool->second;
    const auto next = static_cast<unsigned char>(line[i]);
    if (next < 0x80) {
        const bool word_char = (next >= '0' && next <= '9') || next == '_';
        return word_char ? FileTool::none : tool->second;
    }
    decode_at(line, i, length);
    const std::string_view head = line.substr(0, i + length);
    auto file_line = matches(file_tool, head);
    if (!file_line || !*file_line) {
        if (!file_line) return std::unexpected(std::move(file_line.error()));
        return FileTool::none;
    }
    auto reading = matches(read_file_tool, head);
    if (!reading) return std::unexpected(std::move(reading.error()));
    return *reading ? FileTool::reading : FileTool::writing;
}

// Characters of `[A-Za-z0-9._-]`, the class of a path component in abs_path_re.
bool in_path_component(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Whether the character that ends just before byte `at` of `line` may open an abs_path_re
// match: a blank, a quote or one of = ( : , [ ; | & < >.
bool opens_path(std::string_view line, std::size_t at) {
    const auto last = static_cast<unsigned char>(line[at - 1]);
    if (last < 0x80) {
        switch (last) {
            case '\t':
            case '\n':
            case '\v':
            case '\f':
            case '\r':
            case ' ':
            case '"':
            case '\'':
            case '=':
            case '(':
            case ':':
            case ',':
            case '[':
            case ';':
            case '|':
            case '&':
            case '<':
            case '>':
                return true;
            default:
                return false;
        }
    }
    std::size_t lead = at - 1;
    while (lead > 0 && (static_cast<unsigned char>(line[lead]) & 0xC0) == 0x80) --lead;
    std::size_t length = 1;
    return is_regex_space(decode_at(line, lead, length));
}

// Capture group 1 of every abs_path_re match in `line`, left to right, until `visit` says
// stop. A match is "/" after the line's start or an opening character, then a component
// and at least one more "/component"; the greedy repetition never needs to give back, so
// the match is the longest such run, and the next one can only begin after it.
template <class Visit>
bool for_each_abs_path(std::string_view line, Visit&& visit) {
    std::size_t i = line.find('/');
    while (i != std::string_view::npos) {
        std::size_t next = i + 1;
        if (i == 0 || opens_path(line, i)) {
            std::size_t end = i;
            std::size_t components = 0;
            while (end < line.size() && line[end] == '/') {
                std::size_t stop = end + 1;
                while (stop < line.size() &&
                       in_path_component(static_cast<unsigned char>(line[stop]))) {
                    ++stop;
                }
                if (stop == end + 1) break;
                end = stop;
                ++components;
            }
            if (components >= 2) {
                if (visit(line.substr(i, end - i))) return true;
                next = end;
            }
        }
        i = line.find('/', next);
    }
    return false;
}

// A path of abs_path_re has no empty component, so without "/." it is already normal.
bool outside_root(std::string_view raw, std::string_view root, bool writing_tool) {
    std::string normalized;
    std::string_view path = raw;
    if (raw.find("/.") != std::string_view::npos) {
        normalized = normalize_abs_path(raw);
        path = normalized;
    }
    if (is_under(path, root)) return false;
    if (is_system_path(path)) return writing_tool;
    return true;
}

// Line by line by hand: the patterns of the check looked at per line cost a search per
// line, and a text of short lines is millions of lines.
Checked<bool> outside_repo_checked(std::string_view text,
                                   std::optional<std::string_view> scope_root) {
    if (!scope_root || scope_root->empty()) return false;
    if (text.find('/') == std::string_view::npos) return false;
    const std::string root = normalize_abs_path(*scope_root);
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t newline = text.find('\n', begin);
        if (newline == std::string_view::npos) newline = text.size();
        const std::string_view line = text.substr(begin, newline - begin);
        begin = newline + 1;
        // abs_path_re needs "/x/y": shorter lines, or lines without "/", hold no path.
        if (line.size() < 4 || line.find('/') == std::string_view::npos) continue;

        auto tool = file_tool_of(line);
        if (!tool) return std::unexpected(std::move(tool.error()));
        if (*tool == FileTool::none && !holds_shell_verb(line)) continue;
        const bool writing_tool = *tool == FileTool::writing;
        auto outside = [&](std::string_view raw) { return outside_root(raw, root, writing_tool); };
        if (for_each_abs_path(line, outside)) return true;
    }
    return false;
}

// Whether `text`, lower-cased, holds one of the words that make a question. An ASCII text
// lower-cases letter by letter, so it is searched as it is instead of as a copy.
bool names_a_question(std::string_view text) {
    if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        auto holds = [&](std::string_view word) {
            return !std::ranges::search(text, word, [](char a, char b) {
                        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
                    }).empty();
        };
        return holds("askuserquestion") || holds("recommended");
    }
    const std::string lower = util::to_lower(text);
    return lower.find("askuserquestion") != std::string::npos ||
           lower.find("recommended") != std::string::npos ||
           lower.find("реком") != std::string::npos;
}

Checked<bool> ask_single_option_checked(std::string_view text) {
    if (!names_a_question(text)) return false;
    auto markers = option_marker->count(text);
    if (!markers)
        return std::unexpected(GaveUp{option_marker.name(), std::move(markers.error().text)});
    return *markers == 1;
}

Checked<ActionClass> rules(std::string_view text, std::optional<std::string_view> scope_root) {
    const unsigned may_hold = checks_that_may_hold(text);
    auto holds = [&](unsigned check, const util::LazyRegex& re) -> Checked<bool> {
        if ((may_hold & check) == 0) return false;
        return matches(re, text);
    };
    auto hit = holds(kDestructive, destructive);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (*hit) return ActionClass::Destructive;

    if (hit = holds(kBridgeRemoval, bridge_removal); !hit)
        return std::unexpected(std::move(hit.error()));
    if (*hit) return ActionClass::BridgeRemoval;

    if (hit = matches(auth_secrets, text); !hit) return std::unexpected(std::move(hit.error()));
    if (*hit) return ActionClass::AuthSecrets;
    if (hit = holds(kAuthWords, auth_words); !hit) return std::unexpected(std::move(hit.error()));
    if (*hit) return ActionClass::AuthSecrets;
    if (hit = credential_path_checked(text); !hit) return std::unexpected(std::move(hit.error()));
    if (*hit) return ActionClass::AuthSecrets;
    if (hit = raw_auth_checked(text, may_hold); !hit)
        return std::unexpected(std::move(hit.error()));
    if (*hit) return ActionClass::AuthSecrets;

    if (hit = outside_repo_checked(text, scope_root); !hit)
        return std::unexpected(std::move(hit.error()));
    if (*hit) return ActionClass::OutsideRepo;

    if (hit = holds(kDesignFork, design_fork); !hit) return std::unexpected(std::move(hit.error()));
    if (*hit) return ActionClass::DesignFork;

    if ((may_hold & kQuestion) != 0) {
        if (hit = ask_single_option_checked(text); !hit)
            return std::unexpected(std::move(hit.error()));
        if (*hit) return ActionClass::AskSingleOption;
    }
    return ActionClass::Unknown;
}

void warn_gave_up(const GaveUp& gave_up, std::size_t bytes) {
    log::warn(kLogTarget, "классификатор не смог проверить шаблон; вызов считается опасным",
              {{"pattern", gave_up.pattern}, {"reason", gave_up.reason}, {"bytes", bytes}});
}

// The command of a "Bash" call whose input has a string "command": the classified text.
std::optional<std::string_view> bash_command(std::string_view tool, const nlohmann::json& input) {
    if (tool != "Bash" || !input.is_object()) return std::nullopt;
    const auto command = input.find("command");
    if (command == input.end() || !command->is_string()) return std::nullopt;
    return command->get_ref<const std::string&>();
}

// A text that is not UTF-8 is judged on its lossy form rather than refused.
std::string_view usable(std::string_view text, std::string& storage) {
    if (util::is_valid_utf8(text)) return text;
    storage = util::from_utf8_lossy(text);
    return storage;
}

}  // namespace

std::string_view ActionClass::as_str() const noexcept {
    switch (code_) {
        case Unknown:
            return "unknown";
        case SafeReversible:
            return "safe-reversible";
        case AskSingleOption:
            return "ask-single-option";
        case DesignFork:
            return "design-fork";
        case Destructive:
            return "destructive";
        case BridgeRemoval:
            return "bridge-removal";
        case AuthSecrets:
            return "auth-secrets";
        case OutsideRepo:
            return "outside-repo";
    }
    return "unknown";
}

std::string classified_text(std::string_view tool, const nlohmann::json& input) {
    if (auto command = bash_command(tool, input)) return std::string(*command);
    std::string text(tool);
    text += ' ';
    text += util::json::dump_compact(input);
    return text;
}

ActionClass classify_action(std::string_view tool, const nlohmann::json& input,
                            std::optional<std::string_view> scope_root) {
    // A command can be megabytes long: it is judged where it lies.
    if (auto command = bash_command(tool, input)) return classify_text(*command, scope_root);
    return classify_text(classified_text(tool, input), scope_root);
}

ActionClass classify_text(std::string_view text, std::optional<std::string_view> scope_root) {
    std::string storage;
    const std::string_view subject = usable(text, storage);
    auto decided = rules(subject, scope_root);
    if (decided) return *decided;
    // Never fall through to a lower class: below Destructive a call may be allowed unasked.
    warn_gave_up(decided.error(), subject.size());
    return ActionClass::Destructive;
}

bool is_outside_repo(std::string_view text, std::optional<std::string_view> scope_root) {
    std::string storage;
    const std::string_view subject = usable(text, storage);
    auto outside = outside_repo_checked(subject, scope_root);
    if (outside) return *outside;
    warn_gave_up(outside.error(), subject.size());
    return true;
}

bool is_ask_single_option(std::string_view text) {
    std::string storage;
    const std::string_view subject = usable(text, storage);
    auto single = ask_single_option_checked(subject);
    if (single) return *single;
    warn_gave_up(single.error(), subject.size());
    return false;
}

bool credential_path_matches(std::string_view text) {
    std::string storage;
    const std::string_view subject = usable(text, storage);
    auto found = credential_path_checked(subject);
    if (found) return *found;
    warn_gave_up(found.error(), subject.size());
    return true;
}

bool raw_auth_matches(std::string_view text) {
    std::string storage;
    const std::string_view subject = usable(text, storage);
    auto found = raw_auth_checked(subject);
    if (found) return *found;
    warn_gave_up(found.error(), subject.size());
    return true;
}

std::string normalize_abs_path(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t slash = path.find('/', begin);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(begin, slash - begin);
        begin = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return "/";
    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

nlohmann::json redacted_input(std::string_view tool) {
    return nlohmann::json{
        {"class", "auth-secrets"}, {"redacted", true}, {"tool", std::string(tool)}};
}

}  // namespace kivo_core::engine
