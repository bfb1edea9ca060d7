/*
 * Computes a keyed 64-bit hash of a byte stream that may arrive in pieces. The constructor mixes
 * the key into four state words, write packs bytes into 8-byte blocks and passes each full one to
 * compress, and finish folds in the leftover bytes and the length before the final rounds.
 */
#include "core/scheduler/siphash.h"

#include <bit>

namespace kivo_core::scheduler {

namespace {

// Holds references, so a round changes the caller's four words in place.
struct State {
    std::uint64_t& v0;
    std::uint64_t& v1;
    std::uint64_t& v2;
    std::uint64_t& v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t m) {
    v3_ ^= m;
    State{v0_, v1_, v2_, v3_}.round();
    v0_ ^= m;
}

void SipHasher13::write(std::string_view bytes) {
    length_ += bytes.size();
    // Blocks are read byte by byte as little-endian words, so the result does not depend on
    // the machine's byte order or on how the message was split into writes.
    for (unsigned char c : bytes) {
        tail_ |= static_cast<std::uint64_t>(c) << (8 * tail_len_);
        if (++tail_len_ == 8) {
            compress(tail_);
            tail_ = 0;
            tail_len_ = 0;
        }
    }
}

std::uint64_t SipHasher13::finish() const {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    State s{v0, v1, v2, v3};
    // The tail fills at most bits 0 to 55, which leaves the top byte for the length modulo 256: a
    // 9-byte message gives 0x09 on top and its ninth byte at the bottom.
    const std::uint64_t last = (length_ << 56) | tail_;
    v3 ^= last;
    s.round();
    v0 ^= last;
    v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    SipHasher13 h(k0, k1);
    h.write(bytes);
    return h.finish();
}

}  // namespace kivo_core::scheduler
