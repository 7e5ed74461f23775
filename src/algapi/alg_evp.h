// Fetched libcrypto algorithm objects shared by every routine of the crypto
// layer. Fetching is costly (a provider lookup under a lock), so each object
// is fetched once per process and reused by all calls.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

namespace algapi {

// The AES cipher for a mode number (1-9) and key size in bits (128, 192,
// 256); nullptr for any other combination or when the provider lacks it.
const EVP_CIPHER* AesCipher(std::uint32_t mode, std::uint32_t keyBits);

// "SHA1", "SHA256" or "SHA512".
const EVP_MD* Sha1();
const EVP_MD* Sha256();
const EVP_MD* Sha512();

// The HMAC MAC implementation.
EVP_MAC* Hmac();

// HMAC (RFC 2104) with the named digest ("SHA1", "SHA256", "SHA512") over
// data under the whole key; writes at most outCapacity bytes and their count.
// False on any libcrypto failure.
bool HmacCompute(const char* digestName, const unsigned char* key, std::size_t keyLength,
                 const unsigned char* data, std::size_t dataLength, unsigned char* out,
                 std::size_t outCapacity, std::size_t* outLength);

}  // namespace algapi
