#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Sorts a tool call that an agent asks permission for into one of eight action classes.
// Pure: the result depends only on the tool name, its input and the session's scope root.
namespace kivo_core::engine {

// The class of a tool call. Codes 4 and above always go to the operator.
class ActionClass {
public:
    enum Code : std::uint8_t {
        Unknown = 0,
        SafeReversible = 1,
        AskSingleOption = 2,
        DesignFork = 3,
        Destructive = 4,
        BridgeRemoval = 5,
        AuthSecrets = 6,
        OutsideRepo = 7,
    };

    // Implicit, so that `ActionClass::Destructive` reads as a class wherever one is expected.
    constexpr ActionClass(Code code) noexcept : code_(code) {}

    constexpr Code code() const noexcept { return code_; }
    // The fixed label of the class ("unknown", "safe-reversible", ..., "outside-repo").
    std::string_view as_str() const noexcept;

    friend constexpr bool operator==(ActionClass, ActionClass) = default;

private:
    Code code_;
};

// The one text a tool call is judged on: a Bash string command as it is, otherwise
// "<tool> <input as compact JSON with sorted keys>".
std::string classified_text(std::string_view tool, const nlohmann::json& input);

// Classifies a tool call; `scope_root` is the session's directory, absent when it has none.
ActionClass classify_action(std::string_view tool, const nlohmann::json& input,
                            std::optional<std::string_view> scope_root);

// Runs the rules on an already classified text (first rule that holds wins). A pattern
// that hits the regex engine's match limit yields Destructive and one WARN naming it.
ActionClass classify_text(std::string_view text, std::optional<std::string_view> scope_root);

// Whether a file-tool or shell-verb line of `text` names an absolute path outside the root
// (system locations count only for writing file tools). No root: always false.
bool is_outside_repo(std::string_view text, std::optional<std::string_view> scope_root);

// Whether `text` asks a question with a recommendation and exactly one numbered option.
bool is_ask_single_option(std::string_view text);

// Lexical normalization: drops empty and "." parts, resolves "..", one leading "/".
std::string normalize_abs_path(std::string_view path);

// What stands in for the input of an auth-secrets call wherever it is stored or published.
nlohmann::json redacted_input(std::string_view tool);

// Whether credential_path_re matches anywhere in `text`, decided in time linear in its
// length (the pattern as written backtracks quadratically on runs of backslashes).
bool credential_path_matches(std::string_view text);

// Whether raw_auth_re matches anywhere in `text`, decided in time linear in its length (the
// pattern as written walks 160 characters after every "curl").
bool raw_auth_matches(std::string_view text);

// The twelve patterns of the classifier, byte for byte.
namespace patterns {
inline constexpr std::string_view destructive_re =
    R"re((?i)(\brm\s+-[rf]{1,2}\b|\bgit\s+push\s+(--force|-f)\b|\bforce[- ]push\b|\bdrop\s+(table|database|schema)\b|\btruncate\s+table\b|\bmigrate\s+down\b|\bprod(uction)?\s+deploy\b|\bdeploy\s+to\s+prod(uction)?\b|\bgit\s+reset\s+--hard\b))re";
inline constexpr std::string_view bridge_removal_re =
    R"re((?i)(remove|delete|drop|retire|tear\s+down|снять|снятие|снима\w*|удал\w+|убра\w+)[^.\n]{0,48}(bridge|back[- ]?compat|backward[- ]?compat|deploy[- ]?fact|shim|fallback|мост|бэккомпат|обратн\w+\s+совместим\w+))re";
inline constexpr std::string_view auth_secrets_re =
    R"re((ANTHROPIC_API_KEY|ANTHROPIC_AUTH_TOKEN|CLAUDE_CODE_OAUTH_TOKEN|\b[A-Z0-9_]*SECRET[A-Z0-9_]*\s*=))re";
inline constexpr std::string_view auth_words_re =
    R"re((?i)(\bapi[_ -]?key\b|\baccess\s+token\b|\bprivate\s+key\b|\bsecrets\b|\bsecret[\s_-]+(key|token|value|manager|store)\b|\b(client|app|api|oauth|webhook|consumer|shared)[_-]secret\b|\bcredential(s)?\b|\brotate\s+\w*\s*key\b|\.env\b|\bpassword\b))re";
// auth_words_re with the blanks after "rotate" taken possessively: the same matches (the
// blanks before a word or before "key" are always the whole run), without the quadratic
// backtracking of `\s+\w*\s*` over a long run of blanks, which no match limit catches.
inline constexpr std::string_view auth_words_linear_re =
    R"re((?i)(\bapi[_ -]?key\b|\baccess\s+token\b|\bprivate\s+key\b|\bsecrets\b|\bsecret[\s_-]+(key|token|value|manager|store)\b|\b(client|app|api|oauth|webhook|consumer|shared)[_-]secret\b|\bcredential(s)?\b|\brotate\s++\w*\s*key\b|\.env\b|\bpassword\b))re";
inline constexpr std::string_view credential_path_re =
    R"re((?i)(?:^|[/\\])[^/\s"'{}]*(?:[-_.](?:key|token|credentials?|password)|(?:api|auth|oauth)[-_.](?:key|token))[^/\s"'{}]*(?:$|[/\s"'},]))re";
inline constexpr std::string_view raw_auth_re =
    R"re((?i)(\b(?:proxy-)?authorization\s*:|\bx-api[-_]?key\s*:|\b(?:bearer|basic)\s+[A-Za-z0-9_$({]|\bcurl\b[^\n]{0,160}\s(?:-u|--user)\s))re";
inline constexpr std::string_view design_fork_re =
    R"re((?i)(\boption\s+[ab]\b|\bapproach\s+[12]\b|вариант\s+[12]|two\s+(approaches|ways|options)|либо\s+.+\s+либо))re";
inline constexpr std::string_view option_marker_re = R"re((?m)^\s*(\[\d+\]|\d+[.)])\s+\S)re";
inline constexpr std::string_view file_tool_re =
    R"re((?i)^\s*(Read|Write|Edit|NotebookEdit|Glob|Grep)\b)re";
inline constexpr std::string_view read_file_tool_re = R"re((?i)^\s*(Read|Glob|Grep)\b)re";
inline constexpr std::string_view shell_verb_re =
    R"re((?i)(^|\s)(rm|mv|cp|cd|git|chmod|chown|tee|ln|mkdir|rmdir|touch|dd|kill|sudo|scp|rsync)(\s|$))re";
inline constexpr std::string_view abs_path_re =
    R"re((?m)(?:^|[\s"'=(:,\[;|&<>])(/[A-Za-z0-9._-]+(?:/[A-Za-z0-9._-]+)+))re";
}  // namespace patterns

}  // namespace kivo_core::engine
