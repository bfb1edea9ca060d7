#include "core/util/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo_core::util {
namespace {

TEST(DigestTest, Sha256HexMatchesKnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Bytes are hashed as given: an embedded NUL does not end the input, and bytes past
    // ASCII need not be text.
    EXPECT_EQ(sha256_hex(std::string("a\0b", 3)),
              "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
    EXPECT_EQ(sha256_hex("\xff\xfe"),
              "b3d510ef04275ca8e698e5b3cbb0ece3949ef9252f0cdc839e9ee347409a2209");
}

TEST(DigestTest, Sha256InPiecesEqualsTheDigestOfTheWhole) {
    const std::string whole = std::string("a\0b", 3) + std::string(200, 'x') + "\xff";
    for (std::size_t cut : {std::size_t{0}, std::size_t{2}, std::size_t{64}, whole.size()}) {
        Sha256 hasher;
        hasher.update(std::string_view(whole).substr(0, cut));
        hasher.update(std::string_view(whole).substr(cut));
        EXPECT_EQ(hasher.finish_hex(), sha256_hex(whole)) << cut;
    }
    EXPECT_EQ(Sha256().finish_hex(), sha256_hex(""));
}

TEST(DigestTest, HmacSha256HexMatchesKnownVectors) {
    struct Case {
        std::string key;
        std::string message;
        std::string hex;
    };
    const Case cases[] = {
        // RFC 4231 cases 1 and 6: a short key, and one longer than the block, hashed first.
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        // An evidence key: 64 hex characters fill the block exactly and are used as they are.
        {std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"), "{}",
         "414ca0b5952f6fcc95b648a37612e7b69ecf80f1a71204cefe6c953c1d50a0db"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const Case& c : cases) EXPECT_EQ(hmac_sha256_hex(c.key, c.message), c.hex) << c.message;
}

}  // namespace
}  // namespace kivo_core::util
