#pragma once

#include <string>

namespace kivo_core::transport {

// The error of every transport operation. The variants are numbered in this order.
struct TransportError {
    enum class Kind {
        Unavailable = 0,    // no detail
        ForbiddenArg = 1,   // detail: the argument
        NoSuchSession = 2,  // detail: the session key
        Spawn = 3,          // detail: the system's text of the failed start
        Stdin = 4,          // detail: the write error
        InvalidModel = 5,   // detail: the model as given
        InvalidEffort = 6,  // detail: the effort, trimmed
    };
    Kind kind = Kind::Unavailable;
    std::string detail{};

    // The display text, e.g. "transport: no such session {}".
    std::string text() const;
    bool operator==(const TransportError&) const = default;
};

}  // namespace kivo_core::transport
