#include "core/util/uuid.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/util/fatal.h"
#include "core/util/fd.h"

namespace kivo_core::util {

std::string uuid_v4_simple() {
    std::array<unsigned char, 16> bytes{};
    // getentropy never returns short and only fails when the kernel has no random source at
    // all; a host without one cannot make the secrets these identifiers stand beside.
    if (::getentropy(bytes.data(), bytes.size()) != 0) {
        fatal("uuid: getentropy failed: " + os_error_text(errno));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
    }
    return out;
}

}  // namespace kivo_core::util
