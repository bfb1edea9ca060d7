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

}  // namespace
}  // namespace kivo_core::util
