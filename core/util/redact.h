#pragma once

// Texts that are stored or shown to the operator (session summaries, verification reasons,
// an outside program's error output, a judge's findings) may quote a credential the agent saw.
// Rather than trying to cut the secret out, a text that looks like it holds one is replaced as
// a whole by a fixed notice chosen by the caller. The check always looks at the whole text
// before any cut: a cut may keep a token and leave behind the marker that announced it.

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo_core::util {

// The notice that stands for a check's details (a verification reason, an outside program's
// error output) that may hold a credential.
inline constexpr std::string_view kCheckDetailsHiddenNotice =
    "Подробности проверки скрыты: строка может содержать секрет";

// What stands in a text where a secret whose value the daemon knows would be shown.
inline constexpr std::string_view kSecretValueNotice = "(значение скрыто)";

// `text` with every occurrence of `secret` replaced by kSecretValueNotice; unchanged when
// `secret` is empty.
std::string mask_secret(std::string_view text, std::string_view secret);

// Whether `text`, lower-cased in ASCII, contains "authorization:", "bearer ", "token=",
// "password=" or "secret=".
bool may_hold_credential(std::string_view text);

// `text` unchanged, or `notice` when its collapsed form may hold a credential (a line break
// after "bearer" counts as the blank): for texts stored whole, such as a command's output.
std::string text_or_notice(std::string_view text, std::string_view notice);

// `text` with its white space collapsed; `notice` when that may hold a credential; otherwise
// its first `max_chars` characters, followed by "…" when it had more.
std::string collapse_redact_cut(std::string_view text, std::string_view notice,
                                std::size_t max_chars);

// `notice` when `text` may hold a credential (as for text_or_notice); otherwise its last
// `max_bytes` bytes as truncate_with_ellipsis keeps them, white space untouched.
std::string redact_keep_tail(std::string_view text, std::string_view notice,
                             std::size_t max_bytes);

}  // namespace kivo_core::util
