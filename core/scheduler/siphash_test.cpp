#include "core/scheduler/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kivo_core::scheduler {
namespace {

// The published reference key: bytes 00..0f.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// Bytes 00, 01, ..., n-1: the messages of the published vectors.
std::string counting_bytes(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i);
    return s;
}

// The Linux kernel's self-test vectors for its 64-bit hsiphash, which is SipHash-1-3 under
// the reference key with the result cut to its low 32 bits: message i is counting_bytes(i).
constexpr std::uint32_t kLow32[64] = {
    0x050fc4dcU, 0x7d57ca93U, 0x4dc7d44dU, 0xe7ddf7fbU, 0x88d38328U, 0x49533b67U, 0xc59f22a7U,
    0x9bb11140U, 0x8d299a8eU, 0x6c063de4U, 0x92ff097fU, 0xf94dc352U, 0x57b4d9a2U, 0x1229ffa7U,
    0xc0f95d34U, 0x2a519956U, 0x7d908b66U, 0x63dbd80cU, 0xb473e63eU, 0x8d297d1cU, 0xa6cce040U,
    0x2b45f844U, 0xa320872eU, 0xdae6c123U, 0x67349c8cU, 0x705b0979U, 0xca9913a5U, 0x4ade3b35U,
    0xef6cd00dU, 0x4ab1e1f4U, 0x43c5e663U, 0x8c21d1bcU, 0x16a7b60dU, 0x7a8ff9bfU, 0x1f2a753eU,
    0xbf186b91U, 0xada26206U, 0xa3c33057U, 0xae3a36a1U, 0x7b108392U, 0x99e41531U, 0x3f1ad944U,
    0xc8138825U, 0xc28949a6U, 0xfaf8876bU, 0x9f042196U, 0x68b1d623U, 0x8b5114fdU, 0xdf074c46U,
    0x12cc86b3U, 0x0a52098fU, 0x9d292f9aU, 0xa2f41f12U, 0x43a71ed0U, 0x73f0bce6U, 0x70a7e980U,
    0x243c6d75U, 0xfdb71513U, 0xa67d8a08U, 0xb7e8f148U, 0xf7a644eeU, 0x0f1837f2U, 0x4b6694e0U,
    0xb7bbb3a8U,
};

TEST(SipHash13, MatchesThePublishedVectorsForEveryLengthUpToEightBlocks) {
    for (std::size_t n = 0; n < 64; ++n) {
        EXPECT_EQ(static_cast<std::uint32_t>(siphash13(kK0, kK1, counting_bytes(n))), kLow32[n])
            << "length " << n;
    }
}

// Full 64-bit values published with other SipHash-1-3 implementations' tests, the zero key
// (the one the committed-diff fingerprint uses) among them.
TEST(SipHash13, MatchesPublishedFullWidthValues) {
    struct Case {
        std::uint64_t k0, k1;
        std::string message;
        std::uint64_t want;
    };
    const Case cases[] = {
        {kK0, kK1, "", 0xabac0158050fc4dcULL},
        {0, 0, "", 0xd1fba762150c532cULL},
        {0, 0, "siphash", 0x8264ceeccb16bcbeULL},
        {0, 0, "digest-sip_hash", 0xce31007e34130c0aULL},
        {0, 0, "bulldozer", 0x8421ff50252ef54cULL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(siphash13(c.k0, c.k1, c.message), c.want) << c.message;
    }
}

TEST(SipHash13, AMessageSplitIntoWritesHashesLikeOneWrite) {
    const std::string message = counting_bytes(61) + "\xff";
    const std::uint64_t whole = siphash13(0, 0, message);
    for (std::size_t cut : {0UL, 1UL, 7UL, 8UL, 9UL, 31UL, 62UL}) {
        SipHasher13 h(0, 0);
        h.write(message.substr(0, cut));
        h.write("");
        h.write(message.substr(cut));
        EXPECT_EQ(h.finish(), whole) << "cut at " << cut;
        EXPECT_EQ(h.finish(), whole) << "finish is repeatable";
    }
}

}  // namespace
}  // namespace kivo_core::scheduler
