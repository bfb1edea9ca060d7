#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// SipHash-1-3 (one compression round per block, three finalisation rounds) with a 64-bit
// result: a fast keyed hash for telling byte strings apart, not for resisting an attacker.
namespace kivo_core::scheduler {

// An incremental SipHash-1-3: the bytes of every write, in order, hashed as one message.
class SipHasher13 {
  public:
    // The 128-bit key as two 64-bit halves (the key's bytes 0..7 and 8..15, little-endian).
    SipHasher13(std::uint64_t k0, std::uint64_t k1);

    // Appends `bytes` to the message.
    void write(std::string_view bytes);
    // The hash of everything written so far; the hasher itself is left unchanged.
    std::uint64_t finish() const;

  private:
    void compress(std::uint64_t m);

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;    // the bytes of an incomplete block, little-endian
    std::size_t tail_len_ = 0;  // how many of them (0..7)
    std::uint64_t length_ = 0;  // message length in bytes (only its low byte is hashed)
};

// SipHash-1-3 of `bytes` under the key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace kivo_core::scheduler
