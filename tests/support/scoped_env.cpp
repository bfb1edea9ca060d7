/*
 * Changes environment variables and records each earlier value, or its absence, so that the
 * destructor can undo the changes.
 */
#include "tests/support/scoped_env.h"

#include <cstdlib>

namespace kivo_test {
namespace {

void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace

ScopedEnv::~ScopedEnv() {
    // Undoing in reverse matters when a name was set twice: the oldest saved value is applied last
    // and wins.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
}

ScopedEnv& ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
    return *this;
}

}  // namespace kivo_test
