/*
 * Turns `.kivo/verify.toml` into a VerifyManifest in stages, each of which can stop the load with
 * a message. The bytes are read under a size cap and checked for UTF-8, NestingScan bounds the
 * nesting, toml++ parses, the read_* functions copy the tree into typed fields, and validate
 * applies the gate's own rules. The scan must come before the parser, whose recursion it limits.
 * The matchers at the end decide whether a profile recipe takes a path, using the patterns that
 * validate checked. No state is kept between calls.
 */
#include "core/verify/manifest.h"

#include <limits>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/util/debug_text.h"
#include "core/util/fd.h"
#include "core/util/read_file.h"
#include "core/util/text.h"

namespace kivo_core::verify {

namespace {

// A manifest is a few hundred bytes. The file lies in a checkout an agent writes to, so a
// runaway file (or a link to /dev/zero) must not be read into the daemon whole.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// toml++ builds and walks its tables recursively: a key path some ten thousand levels deep
// (a 100 KB table header) overflows the stack inside the reader. No real manifest nests
// deeper than a handful of levels; values alone may nest 256 deep in toml++.
constexpr int kMaxNesting = 1024;

// The value read, or the message telling why it could not be. Each reader below passes the first
// failure straight up, so one load reports one problem.
template <class T>
using Read = std::expected<T, std::string>;

// ---- nesting bound --------------------------------------------------------------------

// Scans TOML text without parsing it and returns the line of the first point where the
// nesting depth could exceed kMaxNesting. The depth counted there is an upper bound of what
// the reader builds: the current table header's key pieces, the dotted pieces of the key
// being defined, one level per open array or inline table, and the dotted pieces of keys
// inside each open inline table. Dots inside strings, comments and values do not count.
class NestingScan {
public:
    // Keeps only a view, so the text must outlive the scan. One object serves one scan, as its
    // position and counters are never reset.
    explicit NestingScan(std::string_view text) : t_(text) {}

    // One pass over the text, with the depth recomputed after each character that may change it.
    // For `[a.b]` followed by `c.d = [[1]]` the header gives 2, the dot 1, the key itself 1 and
    // the two open arrays 2: depth 6.
    std::optional<int> first_too_deep() {
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (c == '\n') {
                ++line_;
                ++i_;
                // A line break inside an open array or inline table belongs to the value: the dots
                // of the key that owns it must go on counting until the value closes.
                if (levels_.empty()) {
                    top_dots_ = 0;
                    top_key_ = true;
                }
                continue;
            }
            switch (c) {
                case '#':
                    while (i_ < t_.size() && t_[i_] != '\n') ++i_;
                    // Stops before the line break, so that the branch above counts the line and
                    // resets the key state.
                    continue;
                case '"':
                case '\'':
                    skip_string();
                    continue;
                case '[':
                    // Outside any value, where a key could begin, a bracket opens a header.
                    if (levels_.empty() && top_key_) {
                        header();
                    } else {
                        // After `=`, or inside another value, a bracket opens an array.
                        levels_.push_back({.inline_table = false});
                        ++i_;
                    }
                    break;
                case '{':
                    // A key may follow the brace at once, so dots count from here.
                    levels_.push_back({.inline_table = true, .key = true});
                    ++i_;
                    break;
                case ']':
                case '}':
                    // A stray closer is ignored and the bracket kinds are not matched up:
                    // malformed text is left for toml++ to report.
                    if (!levels_.empty()) levels_.pop_back();
                    ++i_;
                    break;
                case ',':
                    // Only in an inline table does a comma lead to a new key. The dots of earlier
                    // keys stay in the count, so `{a.b = 1, c.d = 2}` holds 2: the bound may be
                    // too high but not too low.
                    if (!levels_.empty() && levels_.back().inline_table) levels_.back().key = true;
                    ++i_;
                    break;
                case '=':
                    if (levels_.empty()) {
                        // From here to the end of the line comes a value: the dot in 1.5 adds no
                        // level, and a bracket opens an array instead of a header.
                        top_key_ = false;
                    } else {
                        levels_.back().key = false;
                    }
                    ++i_;
                    break;
                case '.':
                    if (levels_.empty()) {
                        if (top_key_) ++top_dots_;
                    } else if (levels_.back().inline_table && levels_.back().key) {
                        // Array levels never have `key` set, so the dot in `[1.5]` adds nothing.
                        ++levels_.back().dots;
                    }
                    ++i_;
                    break;
                default:
                    ++i_;
                    break;
            }
            // With no header and a plain key, 1023 open arrays give depth 1024 and pass; the next
            // one gives 1025 and ends the scan. This also keeps levels_ short, and with it the
            // loop in depth().
            if (depth() > kMaxNesting) return line_;
        }
        return std::nullopt;
    }

private:
    // One open array or inline table; `dots` stays 0 for an array.
    struct Level {
        bool inline_table = false;
        bool key = false;  // between "{" or "," and "=" of an inline table
        int dots = 0;
    };

    // The 1 stands for the first piece of the current key, which has no dot before it; likewise
    // each open level counts 1 besides its dots.
    long depth() const {
        long d = header_depth_ + top_dots_ + 1;
        for (const Level& l : levels_) d += l.dots + 1;
        return d;
    }

    // A table header on its own line: its dotted pieces set the depth of the lines below.
    void header() {
        // `[a.b]` gives 2 and `[[a.b]]` gives 3.
        int depth = 1;
        ++i_;
        if (i_ < t_.size() && t_[i_] == '[') {
            ++depth;  // an array of tables adds the array level
            ++i_;
        }
        // Stopping at a line break too keeps an unclosed header from swallowing the lines below
        // it.
        while (i_ < t_.size() && t_[i_] != ']' && t_[i_] != '\n') {
            if (t_[i_] == '"' || t_[i_] == '\'') {
                // A quoted piece may itself hold dots and brackets: `[a."b.c]d"]` has two pieces.
                skip_string();
                continue;
            }
            if (t_[i_] == '.') ++depth;
            ++i_;
        }
        // Replaces the former depth and does not add to it, since a TOML header names its path
        // from the root.
        header_depth_ = depth;
        top_dots_ = 0;
        top_key_ = false;
        // The rest of the header line (closing brackets, a comment) holds no key.
        while (i_ < t_.size() && t_[i_] != '\n') {
            // The comment and the line break are left to the main loop, which counts the line and
            // allows keys again.
            if (t_[i_] == '#') break;
            ++i_;
        }
    }

    // Skips a basic, literal or multi-line string starting at i_; counts its line breaks.
    void skip_string() {
        const char q = t_[i_];
        // An empty string `""` is not taken for a multi-line one, because that needs three quotes
        // in a row.
        const bool multi = t_.substr(i_, 3) == std::string(3, q);
        i_ += multi ? 3 : 1;
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (c == '\\' && q == '"') {
                if (i_ + 1 < t_.size() && t_[i_ + 1] == '\n') ++line_;
                // Steps over the escaped character, so `\"` does not end the string; literal
                // strings have no escapes. At the end of the text this may leave i_ one past the
                // size, which is why the loops test with `<`.
                i_ += 2;
                continue;
            }
            if (c == '\n') {
                if (!multi) return;  // an unterminated string: the reader reports it
                ++line_;
            }
            if (c == q && (!multi || t_.substr(i_, 3) == std::string(3, q))) {
                i_ += multi ? 3 : 1;
                // Up to two more quotes may close a multi-line string ("""a"""" is a + ").
                while (multi && i_ < t_.size() && t_[i_] == q) ++i_;
                return;
            }
            ++i_;
        }
    }

    std::string_view t_;
    std::size_t i_ = 0;
    int line_ = 1;
    // Stays 0 until the first header: keys above it belong to the root table.
    int header_depth_ = 0;
    int top_dots_ = 0;
    // True from the start of a line until its `=` or header: dots then count and a bracket opens a
    // header.
    bool top_key_ = true;
    std::vector<Level> levels_;
};

// ---- typed reading --------------------------------------------------------------------

std::string position(const toml::node& node) {
    const auto& begin = node.source().begin;
    return fmt::format("line {}, column {}", begin.line, begin.column);
}

// Returns views of literals, so the result may be kept freely.
std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table: return "table";
        case toml::node_type::array: return "array";
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        case toml::node_type::none: break;
    }
    return "value";
}

// For `version = "1"` the message starts "invalid type string for `version`, expected an integer
// in 0..=4294967295".
std::string wrong_type(const toml::node& node, std::string_view key, std::string_view expected) {
    return fmt::format("invalid type {} for `{}`, expected {}, at {}", type_name(node), key,
                       expected, position(node));
}

// Converts nothing: a number or boolean where a string belongs is an error.
Read<std::string> read_string(const toml::node& node, const std::string& key) {
    if (const auto* s = node.as_string()) return s->get();
    return std::unexpected(wrong_type(node, key, "a string"));
}

// TOML arrays may mix types, so each element is checked. Its index joins the key: in `suite =
// [["make", 1]]` the error names `suite[0][1]`. An empty array is accepted here.
Read<std::vector<std::string>> read_strings(const toml::node& node, const std::string& key,
                                            std::string_view expected) {
    const auto* array = node.as_array();
    if (array == nullptr) return std::unexpected(wrong_type(node, key, expected));
    std::vector<std::string> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        auto s = read_string((*array)[i], fmt::format("{}[{}]", key, i));
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

Read<Command> read_command(const toml::node& node, const std::string& key) {
    return read_strings(node, key, "a command (an array of strings)");
}

// Checks the shape only; empty lists and blank programs are left to validate.
Read<std::vector<Command>> read_commands(const toml::node& node, const std::string& key) {
    const auto* array = node.as_array();
    if (array == nullptr) {
        return std::unexpected(wrong_type(node, key, "an array of commands"));
    }
    std::vector<Command> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        auto command = read_command((*array)[i], fmt::format("{}[{}]", key, i));
        if (!command) return std::unexpected(command.error());
        out.push_back(std::move(*command));
    }
    return out;
}

// All four keys are optional, and an absent one leaves the member at its default. Other keys in
// the table are passed over without an error.
Read<ProfileRecipe> read_recipe(const toml::node& node, const std::string& key) {
    const toml::table* table = node.as_table();
    if (table == nullptr) return std::unexpected(wrong_type(node, key, "a table"));
    ProfileRecipe recipe;
    if (const toml::node* n = table->get("include")) {
        auto v = read_strings(*n, key + ".include", "an array of path patterns");
        if (!v) return std::unexpected(v.error());
        recipe.include = std::move(*v);
    }
    if (const toml::node* n = table->get("exclude")) {
        auto v = read_strings(*n, key + ".exclude", "an array of path patterns");
        if (!v) return std::unexpected(v.error());
        recipe.exclude = std::move(*v);
    }
    if (const toml::node* n = table->get("suite")) {
        auto v = read_commands(*n, key + ".suite");
        if (!v) return std::unexpected(v.error());
        recipe.suite = std::move(*v);
    }
    if (const toml::node* n = table->get("executor_model")) {
        auto v = read_string(*n, key + ".executor_model");
        if (!v) return std::unexpected(v.error());
        recipe.executor_model = std::move(*v);
    }
    return recipe;
}

// A profile that is absent stays unset, which validate tells apart from one present but empty.
Read<ProfileRecipes> read_profiles(const toml::node& node) {
    const toml::table* table = node.as_table();
    if (table == nullptr) return std::unexpected(wrong_type(node, "profiles", "a table"));
    ProfileRecipes profiles;
    if (const toml::node* n = table->get("docs_content")) {
        auto v = read_recipe(*n, "profiles.docs_content");
        if (!v) return std::unexpected(v.error());
        profiles.docs_content = std::move(*v);
    }
    if (const toml::node* n = table->get("contract")) {
        auto v = read_recipe(*n, "profiles.contract");
        if (!v) return std::unexpected(v.error());
        profiles.contract = std::move(*v);
    }
    return profiles;
}

Read<std::uint32_t> read_version(const toml::node& node) {
    const auto* integer = node.as_integer();
    if (integer == nullptr) {
        return std::unexpected(wrong_type(node, "version", "an integer in 0..=4294967295"));
    }
    const std::int64_t v = integer->get();
    // Checked before the cast, which would wrap: 4294967297 would become 1 and pass as the known
    // version.
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(fmt::format(
            "invalid value {} for `version`, expected an integer in 0..=4294967295, at {}", v,
            position(node)));
    }
    return static_cast<std::uint32_t>(v);
}

// Only `version` and `suite` are required. The order of reads decides which problem is reported
// first, and the version's number is judged later, in validate: a wrong type elsewhere is told
// before an unknown version.
Read<VerifyManifest> read_manifest(const toml::table& top) {
    VerifyManifest m;
    const toml::node* version = top.get("version");
    if (version == nullptr) return std::unexpected("missing field `version`");
    auto v = read_version(*version);
    if (!v) return std::unexpected(v.error());
    m.version = *v;
    if (const toml::node* n = top.get("prepare")) {
        auto prepare = read_commands(*n, "prepare");
        if (!prepare) return std::unexpected(prepare.error());
        m.prepare = std::move(*prepare);
    }
    const toml::node* suite = top.get("suite");
    if (suite == nullptr) return std::unexpected("missing field `suite`");
    auto commands = read_commands(*suite, "suite");
    if (!commands) return std::unexpected(commands.error());
    m.suite = std::move(*commands);
    if (const toml::node* n = top.get("single_test")) {
        auto single = read_command(*n, "single_test");
        if (!single) return std::unexpected(single.error());
        m.single_test = std::move(*single);
    }
    if (const toml::node* n = top.get("profiles")) {
        auto profiles = read_profiles(*n);
        if (!profiles) return std::unexpected(profiles.error());
        m.profiles = std::move(*profiles);
    }
    return m;
}

// ---- validation -----------------------------------------------------------------------

bool is_blank(std::string_view text) { return util::trim(text).empty(); }

// Only the program is tested: later arguments may be empty strings.
bool is_empty_command(const Command& command) {
    // The emptiness test must come first, as front() on an empty command is undefined.
    return command.empty() || is_blank(command.front());
}

// Gives `message` if some command is empty; an empty list has none and passes.
std::optional<std::string> first_empty(const std::vector<Command>& commands,
                                       std::string_view message) {
    for (const Command& c : commands) {
        if (is_empty_command(c)) return std::string(message);
    }
    return std::nullopt;
}

// Empty lists pass: a recipe without include patterns simply admits no path, as recipe_admits
// shows.
std::optional<std::string> check_recipe(const ProfileRecipe& recipe) {
    for (const auto* patterns : {&recipe.include, &recipe.exclude}) {
        for (const std::string& p : *patterns) {
            if (!is_safe_profile_pattern(p)) {
                return fmt::format("небезопасный profile path-pattern {}", util::debug_quote(p));
            }
        }
    }
    return first_empty(recipe.suite, "пустая команда в profile suite");
}

// Returns the first broken rule, or nothing when the manifest holds. The version goes first, so
// that an unknown one is named before any rule of version 1 is applied.
std::optional<std::string> validate(const VerifyManifest& m) {
    if (m.version != 1) return fmt::format("незнакомая version {} (гейт понимает {})", m.version, 1);
    if (m.suite.empty()) return "suite пуст — гейту нечего гонять";
    if (auto e = first_empty(m.suite, "пустая команда в suite")) return e;
    if (auto e = first_empty(m.prepare, "пустая команда в prepare")) return e;
    for (const auto* recipe : {&m.profiles.docs_content, &m.profiles.contract}) {
        if (!*recipe) continue;
        if (auto e = check_recipe(**recipe)) return e;
    }
    if (m.single_test) {
        if (is_empty_command(*m.single_test)) return "single_test пуст (убери ключ или задай argv)";
        bool placeholder = false;
        for (const std::string& word : *m.single_test) {
            // The placeholder may be part of a word, as in `--filter={name}`, and one word with it
            // is enough.
            placeholder = placeholder || word.find("{name}") != std::string::npos;
        }
        if (!placeholder) return "single_test без {name}-плейсхолдера";
    }
    return std::nullopt;
}

// ---- file -----------------------------------------------------------------------------

}  // namespace

// For reading only: arguments are not quoted, so {"sh", "-c", "a b"} becomes `sh -c a b` and
// cannot be split back.
std::string display_command(const Command& command) {
    std::string out;
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (i > 0) out += ' ';
        out += command[i];
    }
    return out;
}

std::expected<VerifyManifest, std::string> parse_verify_manifest(std::string_view text) {
    auto invalid = [](std::string_view cause) {
        return std::unexpected(fmt::format("невалидный TOML: {}", cause));
    };
    // Must precede the parse: a stack overflow inside the reader ends the process and cannot be
    // caught as an exception.
    if (auto line = NestingScan(text).first_too_deep()) {
        return invalid(fmt::format("keys and values nested deeper than {} levels, at line {}",
                                   kMaxNesting, *line));
    }
    toml::table top;
    // parse_error is itself a std::exception, so its handler has to stand first or the position
    // would be lost.
    try {
        top = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        return invalid(fmt::format("{} at line {}, column {}", e.description(), begin.line,
                                   begin.column));
    } catch (const std::exception& e) {
        return invalid(e.what());
    }
    auto manifest = read_manifest(top);
    if (!manifest) return invalid(manifest.error());
    // No "невалидный TOML" prefix here: the text was read well, but its content breaks a rule of
    // the gate.
    if (auto problem = validate(*manifest)) return std::unexpected(std::move(*problem));
    return manifest;
}

std::filesystem::path manifest_path(const std::filesystem::path& dir) {
    return dir / ".kivo/verify.toml";
}

// The raw bytes, neither checked for UTF-8 nor parsed; the error is a system error number.
std::expected<std::string, int> read_verify_manifest_bytes(const std::filesystem::path& dir) {
    return util::read_file_bytes(manifest_path(dir), kMaxManifestBytes);
}

std::expected<VerifyManifest, std::string> load_verify_manifest(const std::filesystem::path& dir) {
    // A path may hold any bytes, so it is made valid UTF-8 for the messages; the file is opened by
    // the real path.
    const std::string shown = util::from_utf8_lossy(manifest_path(dir).native());
    auto unreadable = [&](std::string_view why) {
        return std::unexpected(fmt::format(
            "{} не читается: {} — цикл без verify-гейта запрещён (ADR-0008)", shown, why));
    };
    auto bytes = read_verify_manifest_bytes(dir);
    if (!bytes) return unreadable(util::os_error_text(bytes.error()));
    // Tested before parsing, so bad bytes are reported as an unreadable file and not as a TOML
    // error.
    if (!util::is_valid_utf8(*bytes)) return unreadable("stream did not contain valid UTF-8");
    auto manifest = parse_verify_manifest(*bytes);
    if (!manifest) return std::unexpected(fmt::format("{}: {}", shown, manifest.error()));
    return manifest;
}

// Refuses blank patterns, absolute ones and those with a `..` segment. Segments are compared
// whole: `src/../x` fails at its second one, while `a..b/c` passes.
bool is_safe_profile_pattern(std::string_view pattern) {
    if (is_blank(pattern) || pattern.starts_with('/')) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = pattern.find('/', start);
        // The last segment has no slash after it and runs to the end; after a trailing slash it is
        // empty and passes.
        if (pattern.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..") {
            return false;
        }
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool scope_matches(std::string_view pattern, std::string_view path) {
    if (pattern.size() >= 3 && pattern.ends_with("/**")) {
        const std::string_view prefix = pattern.substr(0, pattern.size() - 3);
        return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) &&
                                  path[prefix.size()] == '/');
    }
    return path == pattern;
}

bool recipe_admits(const ProfileRecipe& recipe, std::string_view path) {
    auto any = [&](const std::vector<std::string>& patterns) {
        for (const std::string& p : patterns) {
            if (scope_matches(p, path)) return true;
        }
        return false;
    };
    return any(recipe.include) && !any(recipe.exclude);
}

}  // namespace kivo_core::verify
