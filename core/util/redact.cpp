/*
 * Keeps credentials out of stored or shown texts in two ways. A known secret is replaced where it
 * occurs; a text that merely contains a credential marker is replaced whole by the caller's
 * notice. The functions that take a notice check the text with its white space collapsed, and do
 * so before any cut.
 */
#include "core/util/redact.h"

#include <array>

#include "core/util/text.h"

namespace kivo_core::util {

namespace {

constexpr std::array<std::string_view, 5> kCredentialMarkers = {
    "authorization:", "bearer ", "token=", "password=", "secret="};

// The one check every stored text passes, on the whole text: a line break after "bearer"
// counts as the blank.
bool collapsed_may_hold_credential(std::string_view text) {
    return may_hold_credential(collapse_white_space(text));
}

}  // namespace

bool may_hold_credential(std::string_view text) {
    // The markers are lower case themselves, so lowering the text is enough to ignore case.
    const std::string lower = to_ascii_lower(text);
    for (std::string_view marker : kCredentialMarkers) {
        if (lower.find(marker) != std::string::npos) return true;
    }
    return false;
}

std::string mask_secret(std::string_view text, std::string_view secret) {
    // An empty secret would be found at every position without moving `from`, and the loop would
    // never end.
    if (secret.empty()) return std::string(text);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(secret); at != std::string_view::npos;
         at = text.find(secret, from)) {
        out.append(text.substr(from, at - from));
        out.append(kSecretValueNotice);
        // The search resumes in the source text after the secret, so an inserted notice is never
        // searched.
        from = at + secret.size();
    }
    out.append(text.substr(from));
    return out;
}

std::string text_or_notice(std::string_view text, std::string_view notice) {
    return std::string(collapsed_may_hold_credential(text) ? notice : text);
}

std::string collapse_redact_cut(std::string_view text, std::string_view notice,
                                std::size_t max_chars) {
    std::string collapsed = collapse_white_space(text);
    // A marker beyond max_chars still hides the text.
    if (may_hold_credential(collapsed)) return std::string(notice);
    return cut_chars(collapsed, max_chars);
}

std::string redact_keep_tail(std::string_view text, std::string_view notice,
                             std::size_t max_bytes) {
    if (collapsed_may_hold_credential(text)) return std::string(notice);
    return truncate_with_ellipsis(text, max_bytes);
}

}  // namespace kivo_core::util
