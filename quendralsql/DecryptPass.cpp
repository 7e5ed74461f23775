/*
 * Turns a text holding an encrypted password reference into the same text with the decrypted
 * password in its place. DecryptPass finds the reference, and decryptReference reads the key file
 * and password file it names, decodes their hexadecimal fields, checks that the files belong
 * together, verifies an HMAC and only then decrypts. Both files pass through fileScanner and
 * parsePropertyLine, which enforce size limits and a strict line form. Buffers that hold keys or
 * plain text are wiped before release and sized in advance where growth would leave copies behind.
 * installDecryptPass registers the whole as the connection's password decryptor.
 */
#include "quendralsql/DecryptPass.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

#include "quendralsql/ClientFile.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/Util.h"

namespace quendralsql {

// ---- wiping -------------------------------------------------------------------------------

secretBytes& secretBytes::operator=(secretBytes&& o) noexcept {
    // The old bytes must be wiped before the move, which would otherwise release or hand over
    // their buffer with the contents intact. The self test keeps an object assigned to itself from
    // wiping its own data.
    if (this != &o) {
        if (!m_aby.empty())
            OPENSSL_cleanse(m_aby.data(), m_aby.size());
        m_aby = std::move(o.m_aby);
    }
    return *this;
}

secretBytes::~secretBytes() {
    if (!m_aby.empty())
        OPENSSL_cleanse(m_aby.data(), m_aby.size());
}

// Zeroes the characters but keeps the length, so the string then holds that many NUL bytes. A
// caller that needs it empty must clear it as well.
void wipeText(std::string& s) {
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
}

// Only these two fields hold key material; the other fields of the key file are names and labels
// that error messages may quote.
passwordKeys::~passwordKeys() {
    wipeText(Key);
    wipeText(MacKey);
}

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// The result is a view into the argument. A text made only of white space gives an empty view.
std::string_view trimSpace(std::string_view s) {
    const auto first = s.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(kWhiteSpace);
    return s.substr(first, last - first + 1);
}

// Strips spaces only, not tabs, and is used for the mode inside a transformation: " CBC " becomes
// "CBC".
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// Splits at every separator, like a split with no limit.
std::vector<std::string_view> splitAll(std::string_view s, char cSep) {
    // There is always at least one part: an empty text gives one empty part, and "a,,b" gives
    // three. The parts are views, so the text must outlive them and stay unchanged.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto pos = s.find(cSep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string opensslErrorText(std::string_view sWhat) {
    std::string s(sWhat);
    // ERR_get_error takes the oldest entry of the thread's error queue, normally the one closest
    // to the cause. The rest is cleared below so that a later failure does not report leftovers of
    // this one.
    const unsigned long uCode = ERR_get_error();
    if (uCode != 0) {
        std::array<char, 256> buf{};
        ERR_error_string_n(uCode, buf.data(), buf.size());
        s += ": ";
        s += buf.data();
    }
    ERR_clear_error();
    return s;
}

}  // namespace

// ---- codecs --------------------------------------------------------------------------------

propertyLineKind parsePropertyLine(std::string_view sLine, propertyLine& out) {
    // The tests look at the very first character, so a '#' after a blank does not start a comment,
    // and a line of blanks alone is Invalid. In the Skip and Invalid cases the output is left
    // untouched.
    if (sLine.empty() || sLine.front() == '#')
        return propertyLineKind::Skip;
    const auto pos = sLine.find('=');
    // Exactly one '=' is accepted. "key = 0a1b" gives the name "key" and the value "0a1b", while
    // "a=b=c" is Invalid.
    if (pos == std::string_view::npos || sLine.find('=', pos + 1) != std::string_view::npos)
        return propertyLineKind::Invalid;
    out.sName = std::string(trimSpace(sLine.substr(0, pos)));
    out.sValue = std::string(trimSpace(sLine.substr(pos + 1)));
    return propertyLineKind::Property;
}

Result<std::vector<std::uint8_t>> decodeHexText(std::string_view sHex) {
    std::vector<std::uint8_t> out;
    // Reserving the final size up front keeps push_back from reallocating, which would leave
    // unwiped copies of key bytes on the heap.
    out.reserve(sHex.size() / 2);
    // The text may be key material: a half-decoded result is wiped too.
    const auto wipe = [&out] {
        if (!out.empty())
            OPENSSL_cleanse(out.data(), out.size());
    };
    // A bad character is reported before an odd length, whichever comes first
    // in the text.
    for (std::size_t i = 0; i < sHex.size(); i += 2) {
        // The first digit of a pair is checked before the test for a missing second one, so "abz"
        // is reported as a bad character at offset 2 and "abc" as an odd length.
        const int hi = hexDigitValue(sHex[i]);
        if (hi < 0)
            return wipe(), fail(Error(formatText("invalid hexadecimal byte %q at offset %v",
                                                 std::string(1, sHex[i]), i)));
        if (i + 1 >= sHex.size())
            return wipe(), fail(Error("odd length hexadecimal string"));
        const int lo = hexDigitValue(sHex[i + 1]);
        if (lo < 0)
            return wipe(), fail(Error(formatText("invalid hexadecimal byte %q at offset %v",
                                                 std::string(1, sHex[i + 1]), i + 1)));
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Reads a single OCTET STRING: the tag 0x04, a length, then the contents. For example 04 08
// followed by 8 bytes gives those 8 bytes; anything after the declared length is not part of the
// result.
Result<std::vector<std::uint8_t>> decodeDerOctetString(std::span<const std::uint8_t> der) {
    if (der.size() < 2)
        return fail(Error("DER data truncated"));
    if (der[0] != 0x04)
        return fail(Error(formatText("DER tag 0x%02X is not an OCTET STRING", der[0])));
    std::size_t uLength = der[1];
    std::size_t uOffset = 2;
    // A set top bit marks the long form, where the low seven bits count the length bytes that
    // follow. 81 80 therefore means one length byte and a length of 128.
    if (uLength & 0x80) {
        const std::size_t uLengthBytes = uLength & 0x7F;
        if (uLengthBytes == 0)
            return fail(Error("DER indefinite length is not allowed"));
        // At most four length bytes keep the value within 32 bits, so the shifts below cannot
        // overflow a 64-bit size.
        if (uLengthBytes > 4)
            return fail(Error("DER length too large"));
        // Has to precede the look at der[2], which exists only once at least one length byte is
        // known to be present.
        if (der.size() < 2 + uLengthBytes)
            return fail(Error("DER data truncated"));
        if (der[2] == 0)
            return fail(Error("DER length is not minimal"));
        uLength = 0;
        for (std::size_t i = 0; i < uLengthBytes; ++i)
            uLength = (uLength << 8) | der[2 + i];
        // DER demands the shortest encoding, so a length below 128 written in the long form, such
        // as 81 10, is refused.
        if (uLength < 0x80)
            return fail(Error("DER length is not minimal"));
        uOffset += uLengthBytes;
    }
    // Compared as a subtraction so that a huge length cannot wrap a sum around. The offset never
    // exceeds the size here, thanks to the truncation checks above.
    if (der.size() - uOffset < uLength)
        return fail(Error("DER data truncated"));
    return std::vector<std::uint8_t>(der.begin() + static_cast<std::ptrdiff_t>(uOffset),
                                     der.begin() + static_cast<std::ptrdiff_t>(uOffset + uLength));
}

// Takes the first prefix in the text and the first ')' after it, so a file name containing ')'
// would end the reference early. The three parts are views into the text and together with the
// prefix and the parenthesis make it up completely.
std::optional<encryptedPasswordReference> findEncryptedPasswordReference(std::string_view sText) {
    const auto start = sText.find(kEncryptedPasswordPrefix);
    if (start == std::string_view::npos)
        return std::nullopt;
    const auto innerStart = start + kEncryptedPasswordPrefix.size();
    const auto close = sText.find(')', innerStart);
    if (close == std::string_view::npos)
        return std::nullopt;
    return encryptedPasswordReference{sText.substr(0, start),
                                      sText.substr(innerStart, close - innerStart),
                                      sText.substr(close + 1)};
}

// "file:/k,file:/p" gives "/k" and "/p". A comma within a file name makes three parts and is
// refused. Anything in front of "file:" in a part is dropped, but blanks after it stay in the
// name.
std::optional<encryptedPasswordFiles> splitEncryptedPasswordFiles(std::string_view sInner) {
    constexpr std::string_view kFile = "file:";
    const auto parts = splitAll(sInner, ',');
    if (parts.size() != 2)
        return std::nullopt;
    const auto keyPos = parts[0].find(kFile);
    const auto passwordPos = parts[1].find(kFile);
    if (keyPos == std::string_view::npos || passwordPos == std::string_view::npos)
        return std::nullopt;
    return encryptedPasswordFiles{std::string(parts[0].substr(keyPos + kFile.size())),
                                  std::string(parts[1].substr(passwordPos + kFile.size()))};
}

// ---- property files --------------------------------------------------------------------------

namespace {

// The lines of a property file, read through a bounded buffer that is wiped
// afterwards (the key file's lines hold key material).
class fileScanner {
public:
    // The scanner owns its descriptor and closes it in the destructor; a copy would close the same
    // number a second time.
    fileScanner(const fileScanner&) = delete;
    fileScanner& operator=(const fileScanner&) = delete;
    ~fileScanner() {
        if (m_fd >= 0)
            ::close(m_fd);
        wipeText(m_sLine);
        consume(m_pending.size());
    }

    // Opens the file for reading. Only regular files are read: a FIFO or a
    // device would block or never end.
    static Result<std::unique_ptr<fileScanner>> open(const std::string& sFileName) {
        auto file = ClientFile::open(sFileName, FileAccess::Read);
        if (!file)
            return fail(file.error().error(sFileName));
        // Ownership of the descriptor passes from ClientFile to the scanner as a plain number. The
        // constructor is private, hence new rather than make_unique.
        return std::unique_ptr<fileScanner>(new fileScanner(file->releaseFd().release()));
    }

    // The next line without its LF (and a CR before it). False at the end of
    // the file, on a read error, on a line longer than the line limit or once
    // the file limit is reached.
    bool next() {
        // The previous line is wiped first, so what line() refers to is valid only until the next
        // call. The line number advances on every call, including the one that returns false.
        wipeText(m_sLine);
        m_sLine.clear();
        ++m_uLineNumber;
        for (;;) {
            const auto it = std::find(m_pending.begin(), m_pending.end(), '\n');
            if (it != m_pending.end()) {
                const auto uLength = static_cast<std::size_t>(it - m_pending.begin());
                // The pending buffer can hold a line limit plus a chunk, so a complete line may
                // still be too long and needs this check of its own.
                if (uLength > kMaxPropertyLineBytes)
                    return stop();
                m_sLine.assign(m_pending.data(), uLength);
                consume(uLength + 1);
                dropCR();
                return true;
            }
            // Without a line end and already over the limit there is no point in reading on.
            // Stopping here also keeps the buffer within the capacity the constructor reserved.
            if (m_pending.size() > kMaxPropertyLineBytes)
                return stop();
            if (m_bEnd || !fill()) {
                // A file cut at the size limit: its unfinished last line is
                // not a line.
                if (m_bCapped)
                    return stop();
                // At the end of the file an empty buffer means no more lines; leftover bytes are a
                // last line without LF and are returned like any other.
                if (m_pending.empty())
                    return false;
                m_sLine.assign(m_pending.data(), m_pending.size());
                consume(m_pending.size());
                dropCR();
                return true;
            }
        }
    }

    const std::string& line() const { return m_sLine; }
    // The number of the line next() returned last, from 1.
    std::size_t lineNumber() const { return m_uLineNumber; }

private:
    explicit fileScanner(int fd) : m_fd(fd) {
        // Sized once, so that no reallocation leaves copies of the lines behind.
        m_pending.reserve(kMaxPropertyLineBytes + kChunk + 1);
        m_sLine.reserve(kMaxPropertyLineBytes + kChunk + 1);
    }

    // Drops the first n pending bytes, wiping the bytes the move leaves behind.
    void consume(std::size_t n) {
        // Callers must not ask for more than is pending. With 10 bytes pending and n = 4, the last
        // 6 move to the front and positions 6 to 9 are wiped before the size drops to 6; resize
        // alone would leave them in memory.
        if (n == 0)
            return;
        const std::size_t uOld = m_pending.size();
        if (n < uOld)
            std::memmove(m_pending.data(), m_pending.data() + n, uOld - n);
        OPENSSL_cleanse(m_pending.data() + (uOld - n), n);
        m_pending.resize(uOld - n);
    }

    // Removes a single CR, so files with CR LF line ends read the same as files with LF alone.
    void dropCR() {
        if (!m_sLine.empty() && m_sLine.back() == '\r')
            m_sLine.pop_back();
    }

    // Ends the scan for good: with nothing pending and the end flag set, each later next() returns
    // false too.
    bool stop() {
        consume(m_pending.size());
        m_bEnd = true;
        return false;
    }

    // Appends the next chunk of the file; false at its end.
    bool fill() {
        // Reaching the size limit sets a flag apart from the ordinary end, so that next() can tell
        // an unfinished line at the cut from a genuine last line without LF.
        if (m_uTotal >= kMaxPropertyFileBytes) {
            m_bEnd = true;
            m_bCapped = true;
            return false;
        }
        std::array<char, kChunk> buf{};
        ssize_t n = 0;
        do {
            // The request is trimmed to what remains under the file limit, so the total never
            // passes it. A read interrupted by a signal is simply repeated.
            n = ::read(m_fd, buf.data(), std::min(buf.size(), kMaxPropertyFileBytes - m_uTotal));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            m_bEnd = true;
            return false;
        }
        m_uTotal += static_cast<std::size_t>(n);
        m_pending.insert(m_pending.end(), buf.data(), buf.data() + n);
        // The stack buffer has seen the same key material as the pending bytes and is wiped once
        // they are copied.
        OPENSSL_cleanse(buf.data(), buf.size());
        return true;
    }

    static constexpr std::size_t kChunk = 4096;
    int m_fd = -1;
    bool m_bEnd = false;
    bool m_bCapped = false;  // stopped at kMaxPropertyFileBytes
    std::size_t m_uTotal = 0;
    std::size_t m_uLineNumber = 0;
    std::vector<char> m_pending;  // read, not yet returned
    std::string m_sLine;
};

// Shared loop for both property files; the callback decides which field a name belongs to. next()
// returns the same false at the end of the file and at a limit, so in either case the fields
// collected so far are returned and it is for decryptReference to judge them.
template <class Fields, class Assign>
Result<Fields> readPropertyFile(const quendralConnection& con, const std::string& sFileName,
                                bool bKeyFile, Assign assign) {
    auto scanner = fileScanner::open(sFileName);
    if (!scanner)
        return fail(con.makeDriverError(scanner.error(), "Could not open file %v", sFileName));
    Fields fields;
    propertyLine prop;
    while ((*scanner)->next()) {
        const std::string& sLine = (*scanner)->line();
        switch (parsePropertyLine(sLine, prop)) {
            case propertyLineKind::Skip:
                break;
            case propertyLineKind::Invalid:
                // Named by its place: any part of the line may be key material.
                return fail(con.makeDriverError(std::nullopt, "Invalid data in %v file:%v line:%v",
                                                bKeyFile ? "Key" : "Password", sFileName,
                                                (*scanner)->lineNumber()));
            case propertyLineKind::Property:
                assign(fields, prop);
                break;
        }
        // After a known name this holds the field's earlier, already wiped contents, swapped in by
        // setField; after an unknown name it still holds the value read. Wiping it here covers
        // both before the next line overwrites it.
        wipeText(prop.sValue);
    }
    wipeText(prop.sValue);
    return fields;
}

// Swapping hands the value over without leaving a second copy in the property. If a name occurs
// twice the last value wins, and the earlier one is wiped first.
void setField(std::string& field, propertyLine& prop) {
    wipeText(field);
    field.swap(prop.sValue);
}

}  // namespace

// Names are compared exactly, so "Key" is not "key", and unknown names are ignored. A name that
// never occurs leaves its field empty, which the checks in decryptReference have to catch.
Result<passwordKeys> readKeyFile(const quendralConnection& con, const std::string& sFileName) {
    return readPropertyFile<passwordKeys>(con, sFileName, true,
                                          [](passwordKeys& k, propertyLine& p) {
                                              if (p.sName == "version")
                                                  setField(k.Version, p);
                                              else if (p.sName == "algorithm")
                                                  setField(k.Algorithm, p);
                                              else if (p.sName == "match")
                                                  setField(k.Match, p);
                                              else if (p.sName == "key")
                                                  setField(k.Key, p);
                                              else if (p.sName == "mackey")
                                                  setField(k.MacKey, p);
                                              else if (p.sName == "mac")
                                                  setField(k.Mac, p);
                                              else if (p.sName == "transformation")
                                                  setField(k.Transformation, p);
                                          });
}

// Follows the same rules as readKeyFile. The password is still encrypted at this point, as
// hexadecimal text, and so are the params that carry the initialization vector's encoding.
Result<passwordValue> readValueFile(const quendralConnection& con, const std::string& sFileName) {
    return readPropertyFile<passwordValue>(con, sFileName, false,
                                           [](passwordValue& v, propertyLine& p) {
                                               if (p.sName == "version")
                                                   setField(v.Version, p);
                                               else if (p.sName == "match")
                                                   setField(v.Match, p);
                                               else if (p.sName == "password")
                                                   setField(v.Password, p);
                                               else if (p.sName == "params")
                                                   setField(v.Params, p);
                                               else if (p.sName == "hash")
                                                   setField(v.Hash, p);
                                           });
}

// ---- decryption ------------------------------------------------------------------------------

namespace {

// These deleters let each early error return in hmacHex and decryptBlocks release its OpenSSL
// objects.
struct cipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct macDeleter {
    void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct macCtxDeleter {
    void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

// HMAC over the parts, in order, as lower-case hexadecimal.
Result<std::string> hmacHex(std::string_view sDigest, std::span<const std::uint8_t> key,
                            std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::unique_ptr<EVP_MAC, macDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac)
        return fail(Error(opensslErrorText("HMAC is not available")));
    std::unique_ptr<EVP_MAC_CTX, macCtxDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx)
        return fail(Error(opensslErrorText("HMAC context")));
    // OSSL_PARAM wants a writable, NUL-terminated name, which a string_view does not promise; the
    // size 0 passed with it tells OpenSSL to measure the text itself. The copy must live until the
    // init call has read it.
    std::string sDigestName(sDigest);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sDigestName.data(), 0),
        OSSL_PARAM_construct_end()};
    // An empty key is a legal HMAC key; OpenSSL wants a non-null pointer.
    static const std::uint8_t kNoKey = 0;
    if (EVP_MAC_init(ctx.get(), key.empty() ? &kNoKey : key.data(), key.size(), params) != 1)
        return fail(Error(opensslErrorText("HMAC init")));
    // Feeding the parts one by one gives the same result as a single joined buffer, with no
    // separators between them. An empty part is skipped because its data pointer may be null.
    for (const auto& part : parts) {
        if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1)
            return fail(Error(opensslErrorText("HMAC update")));
    }
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> out{};
    std::size_t uLength = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &uLength, out.size()) != 1)
        return fail(Error(opensslErrorText("HMAC final")));
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string sHex;
    sHex.reserve(uLength * 2);
    for (std::size_t i = 0; i < uLength; ++i) {
        // Writes the high half of the byte first: 0xA7 becomes "a7". SHA-1 thus gives 40
        // characters and SHA-256 gives 64.
        sHex += kDigits[out[i] >> 4];
        sHex += kDigits[out[i] & 0x0F];
    }
    return sHex;
}

// Case-insensitive comparison of two hexadecimal texts in constant time for
// texts of equal length.
bool sameHexNoCase(std::string_view a, std::string_view b) {
    // A hash line that is absent from the password file arrives as an empty text and fails here,
    // before any comparison. The length itself is no secret, as it follows from the digest name.
    if (a.size() != b.size())
        return false;
    std::string la(a), lb(b);
    for (auto& c : la)
        c = asciiLower(c);
    for (auto& c : lb)
        c = asciiLower(c);
    return CRYPTO_memcmp(la.data(), lb.data(), la.size()) == 0;
}

enum class blockCipher { AES, DES, DESede };

// The cipher of the algorithm, key size and mode. Single DES runs as triple
// DES with the key repeated three times (EDE with K1=K2=K3 is DES), which the
// default provider offers.
const EVP_CIPHER* cipherFor(blockCipher alg, std::size_t uKeyBytes, std::string_view sMode) {
    // Whatever is not CBC or CFB ends up as OFB, and an AES key that is neither 16 nor 24 bytes as
    // AES-256. The caller must therefore have checked mode and key size beforehand, as
    // decryptReference does.
    const bool bCBC = sMode == "CBC", bCFB = sMode == "CFB";
    switch (alg) {
        case blockCipher::AES:
            if (uKeyBytes == 16)
                return bCBC ? EVP_aes_128_cbc() : bCFB ? EVP_aes_128_cfb128() : EVP_aes_128_ofb();
            if (uKeyBytes == 24)
                return bCBC ? EVP_aes_192_cbc() : bCFB ? EVP_aes_192_cfb128() : EVP_aes_192_ofb();
            return bCBC ? EVP_aes_256_cbc() : bCFB ? EVP_aes_256_cfb128() : EVP_aes_256_ofb();
        case blockCipher::DES:
        case blockCipher::DESede:
            return bCBC ? EVP_des_ede3_cbc() : bCFB ? EVP_des_ede3_cfb64() : EVP_des_ede3_ofb();
    }
    return nullptr;
}

// Also the length the initialization vector must have, in all three modes.
std::size_t blockSizeOf(blockCipher alg) {
    return alg == blockCipher::AES ? 16 : 8;
}

bool keySizeFits(blockCipher alg, std::size_t n) {
    switch (alg) {
        case blockCipher::AES:
            return n == 16 || n == 24 || n == 32;
        case blockCipher::DES:
            return n == 8;
        case blockCipher::DESede:
            return n == 24;
    }
    return false;
}

Result<secretBytes> decryptBlocks(blockCipher alg, std::string_view sMode, const secretBytes& key,
                                  std::span<const std::uint8_t> iv,
                                  std::span<const std::uint8_t> ciphertext) {
    secretBytes cipherKey;
    if (alg == blockCipher::DES) {
        // Reserving all 24 bytes keeps the three inserts of 8 from reallocating and leaving parts
        // of the key behind.
        cipherKey.bytes().reserve(24);
        for (int i = 0; i < 3; ++i)
            cipherKey.bytes().insert(cipherKey.bytes().end(), key.bytes().begin(),
                                     key.bytes().end());
    } else {
        cipherKey.bytes() = key.bytes();
    }
    // The size given is that of the key as read, not of the tripled copy; it only matters for AES,
    // where it selects between 128, 192 and 256 bits.
    const EVP_CIPHER* cipher = cipherFor(alg, key.size(), sMode);
    std::unique_ptr<EVP_CIPHER_CTX, cipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx ||
        EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, cipherKey.bytes().data(), iv.data()) != 1)
        return fail(Error(opensslErrorText("cipher init")));
    // With padding off, OpenSSL neither checks nor strips any, and the caller finds the end of the
    // password by its NUL instead. In return, CBC input must consist of whole blocks or the final
    // step fails.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // One block more than the input is the most an update may write. 32 bytes of AES ciphertext
    // get a buffer of 48, of which 32 are filled.
    secretBytes plain(ciphertext.size() + blockSizeOf(alg));
    int nOut = 0, nFinal = 0;
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(ctx.get(), plain.bytes().data(), &nOut, ciphertext.data(),
                          static_cast<int>(ciphertext.size())) != 1)
        return fail(Error(opensslErrorText("decrypt")));
    if (EVP_DecryptFinal_ex(ctx.get(), plain.bytes().data() + nOut, &nFinal) != 1)
        return fail(Error(opensslErrorText("decrypt final")));
    const std::size_t uPlain = static_cast<std::size_t>(nOut + nFinal);
    // Shrinking does not clear the bytes cut off, so the unused tail is wiped while it is still
    // within the size.
    OPENSSL_cleanse(plain.bytes().data() + uPlain, plain.size() - uPlain);
    plain.bytes().resize(uPlain);
    return plain;
}

// Decodes one hexadecimal property into wiped storage.
Result<secretBytes> decodeHexField(const quendralConnection& con, std::string_view sHex,
                                   std::string_view sWhat) {
    auto decoded = decodeHexText(sHex);
    if (!decoded)
        return fail(
            con.makeDriverError(decoded.error(), "DecryptPass: could not decode %v", sWhat));
    secretBytes out;
    // Moving the vector takes over its buffer instead of copying it, so the destructor of
    // secretBytes wipes the only copy.
    out.bytes() = std::move(*decoded);
    return out;
}

Result<std::string> decryptReference(const quendralConnection& con,
                                     const encryptedPasswordReference& ref,
                                     bool bMatchEntireString) {
    // The order of the steps matters: syntax and decoding first, then whether the two files belong
    // together, then the HMAC, and only after it the choice of cipher and the decryption. Each
    // failure returns at once, and the secretBytes built so far wipe themselves.
    const auto files = splitEncryptedPasswordFiles(ref.sInner);
    if (!files)
        return fail(con.makeDriverError(
            std::nullopt,
            "Encrypted Password is not valid: the reference at offset %v must name two files as "
            "file:<key file>,file:<password file>",
            ref.sPrefix.size()));
    const std::string& sKeyFile = files->sKeyFile;
    const std::string& sPasswordFile = files->sPasswordFile;
    QSQL_DEBUG(con, "DecryptPass: key file %v password file %v", sKeyFile, sPasswordFile);

    auto keys = readKeyFile(con, sKeyFile);
    if (!keys)
        return fail(keys.error());
    auto value = readValueFile(con, sPasswordFile);
    if (!value)
        return fail(value.error());

    // "AES/CBC/NoPadding" gives three parts, of which only the middle one, the mode, is used; the
    // cipher comes from the algorithm property. The parts are views into keys->Transformation,
    // which must not change while they are in use.
    const auto aTransformation = splitAll(keys->Transformation, '/');
    if (aTransformation.size() != 3)
        return fail(con.makeDriverError(std::nullopt, "Illegal Transformation value: %v",
                                        keys->Transformation));
    const std::string sMode(trimBlanks(aTransformation[1]));

    auto ciphertext = decodeHexField(con, value->Password, "password");
    if (!ciphertext)
        return fail(ciphertext.error());
    auto key = decodeHexField(con, keys->Key, "key");
    if (!key)
        return fail(key.error());
    auto macKey = decodeHexField(con, keys->MacKey, "MAC key");
    if (!macKey)
        return fail(macKey.error());
    auto params = decodeHexField(con, value->Params, "params");
    if (!params)
        return fail(params.error());
    // The params property holds the initialization vector wrapped as a DER OCTET STRING. The
    // decoded params are kept too, because the HMAC covers them with their DER header.
    auto iv = decodeDerOctetString(params->view());
    if (!iv)
        return fail(
            con.makeDriverError(iv.error(), "DecryptPass: ASN1 decoding failed for params"));

    // Compared as text, so "01" is refused, and so is a file with no version line, whose field is
    // empty.
    if (keys->Version != "1")
        return fail(con.makeDriverError(std::nullopt, "%v",
                                        "Properties file " + sKeyFile +
                                            " has unexpected or nonexistent version " +
                                            keys->Version));
    if (value->Version != "1")
        return fail(con.makeDriverError(std::nullopt, "%v",
                                        "Properties file " + sPasswordFile +
                                            " has unexpected or nonexistent version " +
                                            value->Version));
    // Two empty values would compare as equal below, so a file without a match line has to be
    // refused before that.
    if (keys->Match.empty())
        return fail(con.makeDriverError(
            std::nullopt, "%v", "Properties file " + sKeyFile + " is missing a match value"));
    if (value->Match.empty())
        return fail(con.makeDriverError(
            std::nullopt, "%v", "Properties file " + sPasswordFile + " is missing a match value"));
    // The match value ties a password file to the key file it was made with. A wrong pairing is
    // reported here by name, rather than later as a hash mismatch.
    if (!equalFoldASCII(keys->Match, value->Match))
        return fail(con.makeDriverError(std::nullopt, "%v",
                                        "Properties file " + sKeyFile + " match value " +
                                            keys->Match + " differs from properties file " +
                                            sPasswordFile + " match value " + value->Match));

    // Translates the names used in the key file, spelled exactly like this, into those OpenSSL
    // knows its digests by.
    std::string_view sDigest;
    if (keys->Mac == "HmacSHA1")
        sDigest = "SHA1";
    else if (keys->Mac == "HmacSHA256")
        sDigest = "SHA256";
    else
        return fail(con.makeDriverError(
            std::nullopt, "%v",
            "Mac name must be HmacSHA1 or HmacSHA256 value: " + keys->Mac + " is illegal"));

    // The integrity check comes before any decryption.
    const std::string& sTransformation = keys->Transformation;
    // The order ciphertext, transformation, params is part of the file format; any change makes
    // existing password files fail. The ciphertext and params go in as decoded bytes, the
    // transformation as the full text from the file, blanks around the mode included.
    auto sHash = hmacHex(
        sDigest, macKey->view(),
        {ciphertext->view(),
         std::span<const std::uint8_t>(
             reinterpret_cast<const std::uint8_t*>(sTransformation.data()), sTransformation.size()),
         params->view()});
    if (!sHash)
        return fail(
            con.makeDriverError(sHash.error(), "DecryptPass: could not compute %v", keys->Mac));
    if (!sameHexNoCase(*sHash, value->Hash))
        return fail(con.makeDriverError(std::nullopt, "%v",
                                        "Hash mismatch indicates possible tampering with file " +
                                            sKeyFile + " and/or " + sPasswordFile));

    blockCipher alg{};
    if (keys->Algorithm == "AES")
        alg = blockCipher::AES;
    else if (keys->Algorithm == "DES")
        alg = blockCipher::DES;
    else if (keys->Algorithm == "DESede")
        alg = blockCipher::DESede;
    else
        return fail(con.makeDriverError(
            std::nullopt, "Invalid algorithm value:%s valid values are: AES, DES and DESede",
            keys->Algorithm));
    // Must come before decryptBlocks, since cipherFor accepts any size and OpenSSL reads as many
    // key bytes as the cipher needs, whatever the buffer holds.
    if (!keySizeFits(alg, key->size()))
        return fail(con.makeDriverError(
            Error(formatText("invalid key size %v for %v", key->size(), keys->Algorithm)),
            "error creating a NewCiper"));
    if (sMode != "CBC" && sMode != "CFB" && sMode != "OFB")
        return fail(con.makeDriverError(
            std::nullopt, "Invalid mode value:%s valid values are: CBS, CFB and OFB", sMode));

    const std::size_t uBlock = blockSizeOf(alg);
    // OpenSSL receives the vector as a bare pointer and reads a full block from it, so a shorter
    // one would be read past its end. This applies to CFB and OFB as much as to CBC.
    if (iv->size() != uBlock)
        return fail(con.makeDriverError(
            std::nullopt,
            "DecryptPass: initialization vector length %v does not match the cipher block size %v",
            iv->size(), uBlock));
    // Only CBC works in whole blocks. With AES, 20 bytes of ciphertext are refused in CBC but
    // accepted in CFB and OFB.
    if (sMode == "CBC" && ciphertext->size() % uBlock != 0)
        return fail(con.makeDriverError(
            std::nullopt,
            "DecryptPass: encrypted password length %v is not a multiple of the cipher block "
            "size %v",
            ciphertext->size(), uBlock));

    auto plain = decryptBlocks(alg, sMode, *key, *iv, ciphertext->view());
    if (!plain)
        return fail(con.makeDriverError(plain.error(), "DecryptPass: decryption failed"));

    // The password ends at the first NUL; a text without one is taken whole.
    const auto& aby = plain->bytes();
    // Bytes from the first NUL on are dropped, so filler behind the password does not become part
    // of it. A plaintext that starts with NUL gives an empty password.
    std::size_t uLength = 0;
    while (uLength < aby.size() && aby[uLength] != 0)
        ++uLength;
    const std::string_view sPlain(reinterpret_cast<const char*>(aby.data()), uLength);

    std::string sResult;
    if (bMatchEntireString) {
        sResult.assign(sPlain);
    } else {
        // The exact size is reserved so that appending never moves the password to a new buffer
        // and leaves the old one behind. The result has to be a copy, as the decrypted bytes are
        // wiped on return.
        sResult.reserve(ref.sPrefix.size() + sPlain.size() + ref.sSuffix.size());
        sResult.append(ref.sPrefix).append(sPlain).append(ref.sSuffix);
    }
    return sResult;
}

}  // namespace

// A text without the prefix comes back unchanged, so callers can pass each password through here.
// With bMatchEntireString the reference must be the whole text and the result is the password
// alone; otherwise the text around it is kept.
Result<std::string> DecryptPass(const quendralConnection& con, std::string_view sPassword,
                                bool bMatchEntireString) {
    if (sPassword.empty() || sPassword.find(kEncryptedPasswordPrefix) == std::string_view::npos)
        return std::string(sPassword);
    // The text may hold a plain password or the whole logon data around the reference: an
    // error names the reference's place, never the text.
    const auto ref = findEncryptedPasswordReference(sPassword);
    // The prefix is known to be present by now, so the only way for the search to fail is the
    // absent ')' named in the message.
    if (!ref)
        return fail(con.makeDriverError(
            std::nullopt,
            "Encrypted Password is not valid: the reference at offset %v has no closing "
            "parenthesis",
            sPassword.find(kEncryptedPasswordPrefix)));
    if (bMatchEntireString && (!ref->sPrefix.empty() || !ref->sSuffix.empty()))
        return fail(con.makeDriverError(
            std::nullopt,
            "The password must consist solely of an encrypted password string,but it contains %v "
            "leading character(s) and %v trailing character(s) outside  the encrypted password "
            "string",
            ref->sPrefix.size(), ref->sSuffix.size()));
    // Standard exceptions, such as a failed allocation, become an error result here, so callers
    // have one kind of failure to handle.
    try {
        return decryptReference(con, *ref, bMatchEntireString);
    } catch (const std::exception& e) {
        return fail(con.makeDriverError(Error(e.what()), "Encrypted Password is not valid"));
    }
}

// Hands DecryptPass to setPasswordDecryptor through a lambda that only adapts the signature: the
// hook passes a non-const connection, while decryption needs no more than a const one.
void installDecryptPass() {
    setPasswordDecryptor([](quendralConnection& con, std::string_view sText, bool bWholeText) {
        return DecryptPass(con, sText, bWholeText);
    });
}

}  // namespace quendralsql
