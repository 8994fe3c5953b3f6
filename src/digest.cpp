/*
 * Hashes a UTF-16 password with OpenSSL's SHA-512 and spells the 64 bytes as hexadecimal text.
 * PasswordDigestHex does the work, and MakePasswordDigest wraps it for null-terminated input and a
 * caller's UTF-16 buffer. A failure in OpenSSL leaves both as a std::runtime_error.
 */
#include "digest.h"

#include <openssl/evp.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// SHA-512 of the code units as bytes, low byte first, built by hand so the host's byte order
// cannot change the digest.
void Sha512Utf16Le(std::u16string_view text, unsigned char out[64]) {
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t u : text) {
        bytes.push_back(static_cast<unsigned char>(u & 0xFF));
        bytes.push_back(static_cast<unsigned char>(u >> 8));
    }
    // Owned by a unique_ptr so that the throw below frees the context too.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 ||
        len != 64)
        throw std::runtime_error("SHA-512 is not available");
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string PasswordDigestHex(std::u16string_view password) {
    unsigned char md[64];
    Sha512Utf16Le(password, md);
    std::string hex(kDigestChars, '0');
    for (int i = 0; i < 64; ++i) {
        // High nibble first: the byte 0xA7 becomes "a7".
        hex[2 * i] = kHex[md[i] >> 4];
        hex[2 * i + 1] = kHex[md[i] & 0x0F];
    }
    return hex;
}

std::int32_t MakePasswordDigest(const char16_t* strPassword, char16_t* pOut) {
    if (!strPassword) return -1;
    const std::string hex = PasswordDigestHex(std::u16string_view(strPassword));
    // The digest is complete before the first write, so an exception leaves pOut untouched.
    for (int i = 0; i < kDigestChars; ++i) pOut[i] = static_cast<char16_t>(hex[i]);
    pOut[kDigestChars] = u'\0';
    return 0;
}
