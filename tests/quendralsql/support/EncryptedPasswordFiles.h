// Key and password files for encrypted password references, made by tests
// with OpenSSL: the cipher, mode and keys are chosen per file pair, and
// single property lines can be replaced or dropped after the hash is
// computed (a file edited after encryption).
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace encryptedpw {

using Bytes = std::vector<std::uint8_t>;

// Turns a fileSpec into a key file, a password file and the reference text that names both. The
// plain text is padded and encrypted first, then a keyed hash is taken over the ciphertext, the
// transformation and the IV parameters, and propertyText renders each file last. Overrides act
// only in that last step, so they never change the ciphertext or the hash. Default keys and IV
// come from a fixed pattern, so the same spec gives the same file contents on each run.
inline std::string toHex(const Bytes& b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += kDigits[c >> 4];
        s += kDigits[c & 0x0F];
    }
    return s;
}

// Byte i is uStart + 7 * i modulo 256, which makes keys repeatable: (16, 1) gives 1, 8, 15 up to
// 106, while (32, 100) wraps from 254 to 5 at index 23.
inline Bytes patternBytes(std::size_t n, std::uint8_t uStart) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(uStart + i * 7);
    return b;
}

// What a pair of key and password files is made from. The overrides replace
// (or, with nullopt, drop) property lines after the hash is computed, which is
// how a file edited after encryption looks.
struct fileSpec {
    std::string sAlgorithm = "AES";
    // The length picks the AES variant in encrypt: 16, 24 or 32 bytes. DES needs 8 and DESede 24.
    Bytes key = patternBytes(16, 1);
    Bytes macKey = patternBytes(32, 100);
    std::string sMac = "HmacSHA256";
    std::string sTransformation = "AES/CBC/NoPadding";
    std::string sPlain = "s3cret pass";
    // When false, the plain text keeps its own length, and CBC encrypts it only if that is a
    // multiple of the block size.
    bool bPadWithNul = true;
    // A length other than the cipher's IV length makes encrypt return the plain bytes.
    std::optional<Bytes> iv;  // default: one block of the cipher
    std::string sMatch = "pair-1";
    std::map<std::string, std::optional<std::string>> keyOverrides;
    std::map<std::string, std::optional<std::string>> valueOverrides;
};

// Takes the text between the first two slashes, without surrounding blanks: "AES/CBC/NoPadding"
// has slashes at 3 and 7 and gives "CBC". With one slash the rest of the text is taken, with none
// the whole text.
inline std::string modeOf(const std::string& sTransformation) {
    const auto a = sTransformation.find('/');
    const auto b = sTransformation.find('/', a + 1);
    std::string s = sTransformation.substr(a + 1, b - a - 1);
    while (!s.empty() && s.front() == ' ')
        s.erase(0, 1);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// Encrypts with OpenSSL; single DES as triple DES with the key three times.
// Combinations the decryptor refuses leave the plain bytes as they are.
inline Bytes encrypt(const std::string& sAlgorithm, const Bytes& key, const std::string& sMode,
                     const Bytes& iv, const Bytes& plain) {
    // Stays null for an algorithm, key length or mode not matched below, which leads to the plain
    // return.
    const EVP_CIPHER* c = nullptr;
    Bytes k = key;
    if (sAlgorithm == "AES") {
        const bool cbc = sMode == "CBC", cfb = sMode == "CFB", ofb = sMode == "OFB";
        if (key.size() == 16)
            c = cbc   ? EVP_aes_128_cbc()
                : cfb ? EVP_aes_128_cfb128()
                : ofb ? EVP_aes_128_ofb()
                      : nullptr;
        else if (key.size() == 24)
            c = cbc   ? EVP_aes_192_cbc()
                : cfb ? EVP_aes_192_cfb128()
                : ofb ? EVP_aes_192_ofb()
                      : nullptr;
        else if (key.size() == 32)
            c = cbc   ? EVP_aes_256_cbc()
                : cfb ? EVP_aes_256_cfb128()
                : ofb ? EVP_aes_256_ofb()
                      : nullptr;
    } else if ((sAlgorithm == "DES" && key.size() == 8) ||
               (sAlgorithm == "DESede" && key.size() == 24)) {
        // With three equal keys, the encrypt-decrypt-encrypt sequence of triple DES reduces to one
        // DES encryption, so the 8-byte key becomes 24 bytes.
        if (sAlgorithm == "DES")
            k = Bytes{key.begin(), key.end()}, k.insert(k.end(), key.begin(), key.end()),
            k.insert(k.end(), key.begin(), key.end());
        c = sMode == "CBC"   ? EVP_des_ede3_cbc()
            : sMode == "CFB" ? EVP_des_ede3_cfb64()
            : sMode == "OFB" ? EVP_des_ede3_ofb()
                             : nullptr;
    }
    // CBC without padding cannot finish a partial block, so such input is turned away here; CFB
    // and OFB accept any length.
    if (!c || static_cast<int>(iv.size()) != EVP_CIPHER_get_iv_length(c) ||
        (sMode == "CBC" &&
         plain.size() % static_cast<std::size_t>(EVP_CIPHER_get_block_size(c)) != 0))
        return plain;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, c, nullptr, k.data(), iv.data());
    // The caller has already padded. Left on, OpenSSL's own padding would lengthen a 16-byte AES
    // CBC text to 32 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(plain.size() + 32);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(
        1, EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size())));
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

inline std::string hmacHex(const std::string& sMac, const Bytes& key, const Bytes& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Every name other than "HmacSHA1" selects SHA-256. HMAC sets n to the digest length, 20 or
    // 32, and only those bytes of md are used.
    HMAC(sMac == "HmacSHA1" ? EVP_sha1() : EVP_sha256(), key.data(), static_cast<int>(key.size()),
         data.data(), data.size(), md, &n);
    return toHex(Bytes(md, md + n));
}

inline std::string propertyText(
    const std::vector<std::pair<std::string, std::string>>& props,
    const std::map<std::string, std::optional<std::string>>& overrides) {
    std::string s = "# written by the test\n\n";
    // Each pair is copied, so replacing the value leaves the caller's list untouched.
    for (auto [name, value] : props) {
        if (auto it = overrides.find(name); it != overrides.end()) {
            if (!it->second)
                continue;
            value = *it->second;
        }
        s += name + "=" + value + "\n";
    }
    // Overrides naming a property the list lacks are appended as extra lines, in name order; with
    // nullopt they add nothing.
    for (const auto& [name, value] : overrides) {
        bool bKnown = false;
        for (const auto& p : props)
            bKnown = bKnown || p.first == name;
        if (!bKnown && value)
            s += name + "=" + *value + "\n";
    }
    return s;
}

// Writes the key and password files into the directory; returns the
// reference text.
inline std::string writeEncryptedPasswordFiles(const std::filesystem::path& dir,
                                               const fileSpec& spec,
                                               const std::string& sKey = "k.properties",
                                               const std::string& sValue = "p.properties") {
    auto path = [&](const std::string& sName) { return (dir / sName).string(); };
    auto writeFile = [&](const std::string& sName, const std::string& sText) {
        // The temporary stream closes at the end of the statement, so the text is flushed before
        // the next step. Binary mode keeps line ends as written.
        std::ofstream(path(sName), std::ios::binary) << sText;
    };
    // Serves as both the padding unit and the default IV length.
    const std::size_t uBlock = spec.sAlgorithm == "AES" ? 16 : 8;
    const Bytes iv = spec.iv.value_or(patternBytes(uBlock, 50));
    Bytes plain(spec.sPlain.begin(), spec.sPlain.end());
    // At least one NUL is always added: for AES, 11 bytes grow to 16, and exactly 16 grow to 32.
    if (spec.bPadWithNul)
        plain.resize((plain.size() / uBlock + 1) * uBlock, 0);
    const Bytes ct = encrypt(spec.sAlgorithm, spec.key, modeOf(spec.sTransformation), iv, plain);
    // The parameters are 0x04, one length byte and the IV, so a 16-byte IV gives 18 bytes.
    Bytes params{0x04, static_cast<std::uint8_t>(iv.size())};
    params.insert(params.end(), iv.begin(), iv.end());
    // The order is ciphertext, transformation text, parameters. The transformation goes in exactly
    // as spelled in the spec, blanks included, so overriding that line in the key file leaves a
    // hash made from the old text.
    Bytes hashed = ct;
    hashed.insert(hashed.end(), spec.sTransformation.begin(), spec.sTransformation.end());
    hashed.insert(hashed.end(), params.begin(), params.end());
    writeFile(sKey, propertyText({{"version", "1"},
                                  {"algorithm", spec.sAlgorithm},
                                  {"match", spec.sMatch},
                                  {"key", toHex(spec.key)},
                                  {"mackey", toHex(spec.macKey)},
                                  {"mac", spec.sMac},
                                  {"transformation", spec.sTransformation}},
                                 spec.keyOverrides));
    // Both files carry the same match value unless an override changes one of them.
    writeFile(sValue, propertyText({{"version", "1"},
                                    {"match", spec.sMatch},
                                    {"password", toHex(ct)},
                                    {"params", toHex(params)},
                                    {"hash", hmacHex(spec.sMac, spec.macKey, hashed)}},
                                   spec.valueOverrides));
    return "ENCRYPTED_PASSWORD(file:" + path(sKey) + ",file:" + path(sValue) + ")";
}

}  // namespace encryptedpw
