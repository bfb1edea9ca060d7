#pragma once

#include <string_view>

// Recognising provider trouble in the agent's own words (an error result, an error message or
// a standard-error line). Both tests search anywhere in the text, ignoring letter case in
// every script; a text may pass both, and the caller decides which one wins.
namespace kivo_core::transport {

// True when the text reports a rate limit: usage limits of the subscription or 429 answers.
bool is_rate_limited(std::string_view text);

// True when the text reports provider overload: 529 and 503 answers.
bool is_overloaded(std::string_view text);

}  // namespace kivo_core::transport
