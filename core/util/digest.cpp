/*
 * Computes SHA-256 and HMAC-SHA-256 through OpenSSL's EVP interface and returns the result as
 * lower-case hex. sha256_hex does it in one call, Sha256 keeps a context alive from its
 * constructor through the update calls to finish_hex, and hmac_sha256_hex sets up a MAC context
 * for a single message. A failed library call ends the process through fatal, so callers have no
 * error to check.
 */
#include "core/util/digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <memory>

#include "core/util/fatal.h"

namespace kivo_core::util {

namespace {

std::string lower_hex(const unsigned char* bytes, std::size_t len) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (std::size_t i = 0; i < len; ++i) {
        // The shift and the mask each leave a value from 0 to 15, so both stay inside kHex: 0x1f
        // becomes "1f".
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0f];
    }
    return out;
}

struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    // Sized for the largest digest the library produces; len comes back as 32 for SHA-256, and
    // only those bytes are turned into hex.
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    // SHA-256 over memory only fails when the library cannot allocate its context: nothing a
    // caller could handle better than the allocator failing anywhere else.
    if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) {
        fatal("sha256: EVP_Digest failed");
    }
    return lower_hex(md.data(), len);
}

// Defined here so that the header needs no OpenSSL include and holds only a pointer to an
// incomplete type.
struct Sha256::Ctx {
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> md;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    ctx_->md.reset(EVP_MD_CTX_new());
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1) {
        fatal("sha256: EVP_DigestInit_ex failed");
    }
}

// The destructor and the moves are defaulted at this point because unique_ptr can delete a Ctx
// only where the type is complete.
Sha256::~Sha256() = default;
// Moving leaves the source with a null ctx_, which update and finish_hex dereference: a moved-from
// hasher may only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()) != 1) {
        fatal("sha256: EVP_DigestUpdate failed");
    }
}

std::string Sha256::finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_->md.get(), md.data(), &len) != 1) {
        fatal("sha256: EVP_DigestFinal_ex failed");
    }
    return lower_hex(md.data(), len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    // As with the digest, only a library that cannot allocate (or lacks its default provider)
    // fails here.
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) fatal("hmac-sha256: EVP_MAC_fetch failed");
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) fatal("hmac-sha256: EVP_MAC_CTX_new failed");
    // A writable array, since the parameter constructor takes a non-const char pointer. The
    // parameter refers to this buffer rather than copying it, so it must live until EVP_MAC_init
    // has read it; the length 0 below makes the library measure the string itself.
    char digest_name[] = "SHA256";
    const std::array<OSSL_PARAM, 2> params{
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end()};
    // An empty key is a valid HMAC key; the library wants a non-null pointer for it.
    static constexpr unsigned char kNoKey[1] = {0};
    const auto* key_bytes =
        key.empty() ? kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_MAC_init(ctx.get(), key_bytes, key.size(), params.data()) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        fatal("hmac-sha256: EVP_MAC_init/update failed");
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    std::size_t len = 0;
    if (EVP_MAC_final(ctx.get(), md.data(), &len, md.size()) != 1) {
        fatal("hmac-sha256: EVP_MAC_final failed");
    }
    return lower_hex(md.data(), len);
}

}  // namespace kivo_core::util
