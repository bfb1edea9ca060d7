#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kivo_core::util {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits, each byte high half first.
std::string sha256_hex(std::string_view bytes);

// SHA-256 over bytes given piece by piece, for input too large to hold at once: the digest
// of all the pieces in order, as sha256_hex gives it for their concatenation.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view bytes);
    // The digest as 64 lower-case hexadecimal digits; the hasher is spent afterwards.
    std::string finish_hex();

  private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// HMAC (RFC 2104) over SHA-256 of `message` under `key` as 64 lower-case hexadecimal digits;
// a key longer than the 64-byte block is hashed first, as the construction says.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace kivo_core::util
