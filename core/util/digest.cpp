#include "core/util/digest.h"

#include <openssl/evp.h>

#include <array>

#include "core/util/fatal.h"

namespace kivo_core::util {

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    // SHA-256 over memory only fails when the library cannot allocate its context: nothing a
    // caller could handle better than the allocator failing anywhere else.
    if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) {
        fatal("sha256: EVP_Digest failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 0x0f];
    }
    return out;
}

}  // namespace kivo_core::util
