#pragma once

// Texts that are stored or shown to the operator (session summaries, verification reasons)
// may quote a credential the agent saw. Rather than trying to cut the secret out, a text that
// looks like it holds one is replaced as a whole by a fixed notice chosen by the caller.

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo_core::util {

// The notice that stands for a check's details (a verification reason, an outside program's
// error output) that may hold a credential.
inline constexpr std::string_view kCheckDetailsHiddenNotice =
    "Подробности проверки скрыты: строка может содержать секрет";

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

}  // namespace kivo_core::util
