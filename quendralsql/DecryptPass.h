// Encrypted password files.
//
// Instead of a password the connection parameters may hold a reference
//
//     ENCRYPTED_PASSWORD(file:<key file>,file:<password file>)
//
// The key file holds the cipher and integrity keys, the password file the
// encrypted password, its initialisation vector and an HMAC over them. Both
// are property files of "name=value" lines ("#" starts a comment line):
//
//     key file:       version=1  algorithm=AES|DES|DESede  match=<pairing text>
//                     key=<hex>  mackey=<hex>  mac=HmacSHA1|HmacSHA256
//                     transformation=<algorithm>/<CBC|CFB|OFB>/<padding>
//     password file:  version=1  match=<pairing text>  password=<hex ciphertext>
//                     params=<hex DER OCTET STRING holding the IV>  hash=<hex HMAC>
//
// The HMAC (keyed with mackey) runs over the ciphertext bytes, the
// transformation text and the DER params bytes; it is checked before anything
// is decrypted. The decrypted bytes up to the first NUL are the password.
//
// Nothing is cached: both files are read at every call. Key material and
// decrypted bytes are wiped from memory as soon as they are no longer needed,
// and neither is ever logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

class quendralConnection;

inline constexpr std::string_view kEncryptedPasswordPrefix = "ENCRYPTED_PASSWORD(";

// A property line longer than this ends the reading of the file (the lines
// before it count); so does reaching kMaxPropertyFileBytes.
inline constexpr std::size_t kMaxPropertyLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxPropertyFileBytes = 1024 * 1024;

// A byte buffer that is wiped when it goes away (keys, decrypted text).
class secretBytes {
public:
    secretBytes() = default;
    explicit secretBytes(std::size_t n) : m_aby(n) {}
    secretBytes(const secretBytes&) = delete;
    secretBytes& operator=(const secretBytes&) = delete;
    secretBytes(secretBytes&& o) noexcept : m_aby(std::move(o.m_aby)) {}
    secretBytes& operator=(secretBytes&& o) noexcept;
    ~secretBytes();

    std::vector<std::uint8_t>& bytes() { return m_aby; }
    const std::vector<std::uint8_t>& bytes() const { return m_aby; }
    std::span<const std::uint8_t> view() const { return m_aby; }
    std::size_t size() const { return m_aby.size(); }

private:
    std::vector<std::uint8_t> m_aby;
};

// Wipes a text's characters (the text keeps its length).
void wipeText(std::string& s);

// The key file's properties; the two key texts are wiped on destruction.
struct passwordKeys {
    std::string Version;
    std::string Algorithm;
    std::string Match;
    std::string Key;
    std::string MacKey;
    std::string Mac;
    std::string Transformation;

    passwordKeys() = default;
    passwordKeys(const passwordKeys&) = delete;
    passwordKeys& operator=(const passwordKeys&) = delete;
    passwordKeys(passwordKeys&&) = default;
    passwordKeys& operator=(passwordKeys&&) = default;
    ~passwordKeys();
};

// The password file's properties.
struct passwordValue {
    std::string Version;
    std::string Match;
    std::string Password;
    std::string Params;
    std::string Hash;
};

// ---- pure codecs (no files, no session) -------------------------------------------------

// One "name=value" line of a property file, both parts trimmed.
struct propertyLine {
    std::string sName;
    std::string sValue;
};
enum class propertyLineKind { Skip, Property, Invalid };
// Empty lines and lines starting with "#" are skipped; a line that does not
// split at "=" into exactly two parts is invalid.
propertyLineKind parsePropertyLine(std::string_view sLine, propertyLine& out);

// Hexadecimal text (either case) to bytes; odd length or a non-hex character
// is refused with a plain error naming the fault.
Result<std::vector<std::uint8_t>> decodeHexText(std::string_view sHex);

// The content of a DER OCTET STRING at the start of the bytes (definite,
// minimal length); bytes after it are ignored.
Result<std::vector<std::uint8_t>> decodeDerOctetString(std::span<const std::uint8_t> der);

// Where the reference sits in a text: everything before "ENCRYPTED_PASSWORD("
// and after the first ")" that follows it, and the text between them.
struct encryptedPasswordReference {
    std::string_view sPrefix;
    std::string_view sInner;
    std::string_view sSuffix;
};
// Nothing when the text holds no "ENCRYPTED_PASSWORD(" with a ")" after it.
std::optional<encryptedPasswordReference> findEncryptedPasswordReference(std::string_view sText);

// The key-file and password-file names of the text between the parentheses:
// exactly two comma-separated parts, each holding "file:"; the name is what
// follows the first "file:" of its part, untrimmed.
struct encryptedPasswordFiles {
    std::string sKeyFile;
    std::string sPasswordFile;
};
std::optional<encryptedPasswordFiles> splitEncryptedPasswordFiles(std::string_view sInner);

// ---- the operations --------------------------------------------------------------------

// Reads a key or a password file. Errors are the session's driver errors.
Result<passwordKeys> readKeyFile(const quendralConnection& con, const std::string& sFileName);
Result<passwordValue> readValueFile(const quendralConnection& con, const std::string& sFileName);

// sPassword without "ENCRYPTED_PASSWORD(" comes back unchanged. Otherwise the
// first reference is replaced by the decrypted password and the text around it
// kept; with bMatchEntireString the reference must be the whole text.
Result<std::string> DecryptPass(const quendralConnection& con, std::string_view sPassword,
                                bool bMatchEntireString);

// Puts DecryptPass into the session core's decryptor slot;
// installDriverServices() does this when the library loads. Calling it again
// is harmless.
void installDecryptPass();

}  // namespace quendralsql
