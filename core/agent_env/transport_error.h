#pragma once

#include <string>

#include "core/util/debug_text.h"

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
    // The debug form: the variant name, then the detail's debug text in parentheses for every
    // variant but Unavailable, e.g. ForbiddenArg("--bare").
    std::string debug() const;
    bool operator==(const TransportError&) const = default;
};

}  // namespace kivo_core::transport

template <>
struct kivo_core::util::DebugText<kivo_core::transport::TransportError> {
    static void append(std::string& out, const kivo_core::transport::TransportError& e) {
        out += e.debug();
    }
};
