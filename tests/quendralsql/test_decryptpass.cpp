// Encrypted password references: the reference syntax, the property files,
// the checks in their order, and round trips for every cipher and mode.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quendralsql/ConParams.h"
#include "quendralsql/DecryptPass.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/support/EncryptedPasswordFiles.h"

namespace quendralsql {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using namespace encryptedpw;

// Runs DecryptPass, and the readers and decoders it builds on, against real files in a temporary
// directory made afresh for each fixture test. A fileSpec describes a key file and a password
// file; a test changes one part of it, makeFiles writes the pair and returns the reference text,
// and DecryptPass must give back the plain text or one exact message. errorMessage and messageOf
// cut a driver error down to that message, so expectations don't depend on the version head or on
// the causes. The tests at the end go through decryptPassword, which hands the text to the
// installed decryptor.
class DecryptPassTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/decryptpass-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // Removing entries needs write and search rights on the directory, so the rights are
        // restored before remove_all. Both calls take the error code, which keeps a failed cleanup
        // from throwing out of TearDown.
        fs::permissions(m_dir, fs::perms::owner_all, ec);
        fs::remove_all(m_dir, ec);
    }

    std::string path(const std::string& sName) const { return (m_dir / sName).string(); }

    void writeFile(const std::string& sName, const std::string& sText) const {
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // whole text is on disk before a test reads the file.
        std::ofstream(path(sName), std::ios::binary) << sText;
    }

    // Writes k.properties and p.properties; returns the reference text.
    std::string makeFiles(const fileSpec& spec, const std::string& sKey = "k.properties",
                          const std::string& sValue = "p.properties") const {
        return writeEncryptedPasswordFiles(m_dir, spec, sKey, sValue);
    }

    // The message part of a code-less driver error (the head up to the first
    // line feed), after checking the head.
    static std::string messageOf(const Error& err) {
        const std::string& s = err.text();
        const std::string sHead = "[Quendral SQL Driver] ";
        const auto pos = s.find(sHead);
        // Searching backwards from position 0 can match only at the start, which makes this a test
        // for a prefix.
        EXPECT_EQ(0u, s.rfind("[Version ", 0)) << s;
        EXPECT_NE(std::string::npos, pos) << s;
        // Without the head there is no position to cut from. The whole text is returned, so the
        // caller's comparison fails and shows what arrived.
        if (pos == std::string::npos)
            return s;
        const std::string sRest = s.substr(pos + sHead.size());
        // An error with a code would carry "[Error " straight after the driver head; the errors
        // compared here must have none.
        EXPECT_NE(0u, sRest.rfind("[Error ", 0)) << s;
        // Causes follow on lines of their own and are dropped here. A test that looks for a cause
        // has to search the full error text instead. With no line feed, find gives npos and substr
        // keeps everything.
        return sRest.substr(0, sRest.find('\n'));
    }

    std::string errorMessage(const std::string& sText, bool bWhole) {
        auto r = DecryptPass(m_con, sText, bWhole);
        if (r) {
            // A fatal ASSERT needs a function returning void, so the failure is recorded and an
            // empty string returned, which equals none of the expected messages.
            ADD_FAILURE() << "no error for " << sText;
            return {};
        }
        return messageOf(r.error());
    }

    fs::path m_dir;
    quendralConnection m_con{std::make_shared<ConParams>()};
};

// ---- the reference ----------------------------------------------------------------------

TEST_F(DecryptPassTest, TextWithoutReferenceIsReturnedUnchanged) {
    // Each text misses the exact marker by a little: lower case, no opening parenthesis, or a
    // lower-case last letter. With no marker the whole-text rule doesn't apply either, so "plain"
    // passes with bWhole true.
    for (const std::string s :
         {"", "plain", "file:a,file:b", "encrypted_password(file:a,file:b)",
          "ENCRYPTED_PASSWORD file:a,file:b)", "x ENCRYPTED_PASSWORd(file:a,file:b) y"}) {
        for (bool bWhole : {false, true}) {
            auto r = DecryptPass(m_con, s, bWhole);
            ASSERT_TRUE(r) << s << ": " << r.error().text();
            EXPECT_EQ(s, *r);
        }
    }
}

TEST_F(DecryptPassTest, MalformedReferencesAreRefused) {
    const std::string kMissing = path("missing");
    // The offset is where the marker starts in the full text, counted from 0:
    // "x=ENCRYPTED_PASSWORD(" gives 2. It lets a message point into logon data without quoting it.
    const auto kTwoFiles = [](int nOffset) {
        return "Encrypted Password is not valid: the reference at offset " +
               std::to_string(nOffset) +
               " must name two files as file:<key file>,file:<password file>";
    };
    // Trailing and leading characters are counted outside the marker and its closing parenthesis:
    // "ab " before and "xyz" after give 3 and 3, and a lone line feed at the end counts as 1. The
    // last case has correct syntax and names two files that aren't there; the message names the
    // first, so the key file is opened before the password file.
    struct Case {
        std::string sText;
        bool bWhole;
        std::string sMessage;
    } cases[] = {
        {"ENCRYPTED_PASSWORD(file:a,file:b", true,
         "Encrypted Password is not valid: the reference at offset 0 has no closing parenthesis"},
        {"pre ENCRYPTED_PASSWORD(file:a", false,
         "Encrypted Password is not valid: the reference at offset 4 has no closing parenthesis"},
        {"ENCRYPTED_PASSWORD(file:a,file:b,file:c)", true, kTwoFiles(0)},
        {"ENCRYPTED_PASSWORD(file:a)", true, kTwoFiles(0)},
        {"x=ENCRYPTED_PASSWORD(file:a,b)y", false, kTwoFiles(2)},
        {"ENCRYPTED_PASSWORD(a,file:b)", true, kTwoFiles(0)},
        // The whole-text rule is checked before the inside of the reference.
        {" ENCRYPTED_PASSWORD(file:a,file:b)", true,
         "The password must consist solely of an encrypted password string,but it contains 1 "
         "leading character(s) and 0 trailing character(s) outside  the encrypted password string"},
        {"ab ENCRYPTED_PASSWORD(x)xyz", true,
         "The password must consist solely of an encrypted password string,but it contains 3 "
         "leading character(s) and 3 trailing character(s) outside  the encrypted password string"},
        {"ENCRYPTED_PASSWORD(file:a,file:b)\n", true,
         "The password must consist solely of an encrypted password string,but it contains 0 "
         "leading character(s) and 1 trailing character(s) outside  the encrypted password string"},
        {"ENCRYPTED_PASSWORD(file:" + kMissing + ",file:b)", true,
         "Could not open file " + kMissing},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.sMessage, errorMessage(c.sText, c.bWhole)) << c.sText;
}

TEST_F(DecryptPassTest, FileNamesAreTakenAfterFileColonUntrimmed) {
    // Text before "file:" is dropped, so "key=file:" and "xfile:" both work, while the blank at
    // the end of "/a b " belongs to the name. The comma separates the parts, so a name containing
    // one would make a third part, and three parts are refused.
    auto f = splitEncryptedPasswordFiles("key=file:/a b ,xfile:c");
    ASSERT_TRUE(f);
    EXPECT_EQ("/a b ", f->sKeyFile);
    EXPECT_EQ("c", f->sPasswordFile);
    // Only the first "file:" of a part starts the name.
    f = splitEncryptedPasswordFiles("file:file:k,file:p");
    ASSERT_TRUE(f);
    EXPECT_EQ("file:k", f->sKeyFile);
    // The reference ends at the first closing parenthesis after the marker. The earlier "(" is
    // plain prefix text, and the second ")" falls into the suffix, so parentheses are not paired
    // up.
    auto ref = findEncryptedPasswordReference("a(ENCRYPTED_PASSWORD(x)y)z");
    ASSERT_TRUE(ref);
    EXPECT_EQ("a(", ref->sPrefix);
    EXPECT_EQ("x", ref->sInner);
    EXPECT_EQ("y)z", ref->sSuffix);
}

// ---- round trips ------------------------------------------------------------------------

TEST_F(DecryptPassTest, RoundTripForEveryCipherModeAndMac) {
    struct Alg {
        std::string sName;
        std::size_t uKeyBytes;
    };
    // For AES the key length alone picks the variant, so 16, 24 and 32 bytes are separate rows
    // under the same name.
    const Alg algs[] = {{"AES", 16}, {"AES", 24}, {"AES", 32}, {"DES", 8}, {"DESede", 24}};
    // Five keys, three modes and two MACs make 30 rounds. The counter goes into both the key
    // pattern and the password, so a result left over from another round would not match. Each
    // round writes the same two file names again, so a reference has to be decrypted before the
    // next makeFiles call.
    int n = 0;
    for (const auto& alg : algs) {
        for (const std::string sMode : {"CBC", "CFB", "OFB"}) {
            for (const std::string sMac : {"HmacSHA1", "HmacSHA256"}) {
                fileSpec spec;
                spec.sAlgorithm = alg.sName;
                spec.key = patternBytes(alg.uKeyBytes, static_cast<std::uint8_t>(++n));
                spec.sMac = sMac;
                // Blanks around the mode are allowed; the other parts are not read.
                spec.sTransformation = alg.sName + "/ " + sMode + " /NoPadding";
                // The equals sign and the comma have a meaning in property lines and references.
                // The password is stored as hexadecimal text, so neither can upset the parsing.
                spec.sPlain = "pw-" + std::to_string(n) + " with = and ,";
                const std::string sRef = makeFiles(spec);
                const std::string sWhat = alg.sName + std::to_string(alg.uKeyBytes) + sMode + sMac;

                auto r = DecryptPass(m_con, sRef, true);
                ASSERT_TRUE(r) << sWhat << ": " << r.error().text();
                EXPECT_EQ(spec.sPlain, *r) << sWhat;
                // In logon data the text around the first reference stays,
                // a second reference included.
                const std::string sTail = " and ENCRYPTED_PASSWORD(file:x,file:y)";
                // The files x and y don't exist, so an attempt to resolve the second reference
                // would fail. Passing false lifts the whole-text rule, and the text around the
                // first reference must come back byte for byte, the leading blank included.
                r = DecryptPass(m_con, " user=u password=" + sRef + sTail, false);
                ASSERT_TRUE(r) << sWhat << ": " << r.error().text();
                EXPECT_EQ(" user=u password=" + spec.sPlain + sTail, *r) << sWhat;
            }
        }
    }
}

TEST_F(DecryptPassTest, PasswordEndsAtFirstNulOrRunsToTheEnd) {
    fileSpec spec;
    // The explicit length of 7 keeps the embedded NUL and "def"; built from the bare literal, the
    // string would stop after "abc". Decryption cuts at that first NUL, so "def" never comes back.
    spec.sPlain = std::string("abc\0def", 7);  // padded with more NULs
    EXPECT_EQ("abc", DecryptPass(m_con, makeFiles(spec), true).value());

    // A stream mode needs no padding: without any NUL the whole text counts.
    spec.sPlain = "no-nul-here";
    // The 11 bytes are no multiple of the 16-byte AES block. OFB encrypts any length, where CBC
    // would be refused, so this is the way to get a decrypted text without a NUL in it.
    spec.bPadWithNul = false;
    spec.sTransformation = "AES/OFB/NoPadding";
    EXPECT_EQ("no-nul-here", DecryptPass(m_con, makeFiles(spec), true).value());
}

// Files made by an independent implementation (Python's cryptography package)
// catch a wrong segment size or key layout that a round trip through the same
// library would not.
TEST_F(DecryptPassTest, DecryptsFilesMadeElsewhere) {
    const std::string sScript = path("make.py");
    // The script feeds single DES keys to TripleDES, which repeats an 8-byte key three times;
    // encrypting, decrypting and encrypting with one key equals plain DES. The 12 letters and 4
    // NULs make 16 bytes, whole blocks for both ciphers. The hash covers ciphertext,
    // transformation text and encoded params in that order, and DecryptPass must use the same
    // order. CRLF line ends, blanks around "=", mixed hexadecimal case and a match of M against m
    // are covered along the way.
    writeFile("make.py", R"PY(
import sys, hmac, hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
out = sys.argv[1]
for alg, keylen in (("AES", 16), ("AES", 32), ("DES", 8), ("DESede", 24)):
    for mode, mac in (("CBC", "HmacSHA1"), ("CFB", "HmacSHA256"), ("OFB", "HmacSHA1")):
        base = "%s/%s%d%s" % (out, alg, keylen, mode)
        key = bytes(range(1, keylen + 1))
        iv = bytes(range(40, 40 + (16 if alg == "AES" else 8)))
        algo = algorithms.AES(key) if alg == "AES" else algorithms.TripleDES(key)
        m = {"CBC": modes.CBC, "CFB": modes.CFB, "OFB": modes.OFB}[mode](iv)
        plain = b"elsewhere-pw\0\0\0\0"
        enc = Cipher(algo, m).encryptor()
        ct = enc.update(plain) + enc.finalize()
        tr = alg + "/" + mode + "/NoPadding"
        params = bytes([4, len(iv)]) + iv
        mk = b"mac-key-bytes"
        h = hmac.new(mk, ct + tr.encode() + params, hashlib.sha1 if mac == "HmacSHA1" else hashlib.sha256)
        open(base + ".k", "w").write("version=1\r\nalgorithm=%s\r\nmatch=M\r\nkey=%s\r\nmackey=%s\r\nmac=%s\r\ntransformation=%s\r\n" % (alg, key.hex().upper(), mk.hex(), mac, tr))
        open(base + ".p", "w").write("version = 1\nmatch = m\npassword = %s\nparams = %s\nhash = %s" % (ct.hex(), params.hex(), h.hexdigest().upper()))
)PY");
    const std::string sErrors = path("make.stderr");
    // std::system returns just a status, so the error output goes to a file that can be read
    // afterwards to tell a missing package from a broken script.
    const std::string sCommand = "python3 " + sScript + " " + m_dir.string() + " 2>" + sErrors;
    if (std::system(sCommand.c_str()) != 0) {
        std::ifstream in(sErrors);
        const std::string sStderr((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        // Only the missing package is a fact of the machine; any other failure
        // is a fault of the script.
        if (sStderr.find("No module named 'cryptography'") != std::string::npos)
            GTEST_SKIP() << "the Python package cryptography is not installed";
        FAIL() << "the file generator failed:\n" << sStderr;
    }
    int nChecked = 0;
    for (const std::string sAlg : {"AES16", "AES32", "DES8", "DESede24"}) {
        for (const std::string sMode : {"CBC", "CFB", "OFB"}) {
            const std::string sBase = path(sAlg + sMode);
            auto r = DecryptPass(
                m_con, "ENCRYPTED_PASSWORD(file:" + sBase + ".k,file:" + sBase + ".p)", true);
            ASSERT_TRUE(r) << sAlg << sMode << ": " << r.error().text();
            EXPECT_EQ("elsewhere-pw", *r) << sAlg << sMode;
            ++nChecked;
        }
    }
    // Four ciphers with three modes give 12, which shows that each pair of files was really
    // decrypted.
    EXPECT_EQ(12, nChecked);
}

// ---- the checks, in their order ---------------------------------------------------------

TEST_F(DecryptPassTest, FaultyFilesGiveTheirMessages) {
    // These are the default names of makeFiles. The expected messages quote the full paths, so the
    // names here and there have to stay the same.
    const std::string K = path("k.properties"), P = path("p.properties");
    const std::string kHash =
        "Hash mismatch indicates possible tampering with file " + K + " and/or " + P;
    struct Case {
        std::string sWhat;
        fileSpec spec;
        std::string sMessage;
    };
    // Changing a field of the spec and overriding a property test different things. The field
    // shapes the files while they are built, so the hash still fits: GCM gets past the hash check
    // and fails on the mode. An override replaces the written value afterwards, so an overridden
    // params value fails on the hash.
    auto with = [](auto f) {
        fileSpec s;
        f(s);
        return s;
    };
    // The hash covers ciphertext, transformation and params only, which is why an overridden
    // algorithm or AES key gets through to the later cipher checks. Even "PKCS5Padding" in the
    // third part, which is otherwise not read, counts as a mismatch. The params cases are short
    // DER: 0202abcd has the tag of an INTEGER, and 0410abcd announces 16 bytes but holds two.
    const Case cases[] = {
        {"transformation with two parts",
         with([](fileSpec& s) { s.keyOverrides["transformation"] = "AES/CBC"; }),
         "Illegal Transformation value: AES/CBC"},
        {"password not hex", with([](fileSpec& s) { s.valueOverrides["password"] = "0g"; }),
         "DecryptPass: could not decode password"},
        {"key odd length", with([](fileSpec& s) { s.keyOverrides["key"] = "abc"; }),
         "DecryptPass: could not decode key"},
        {"mackey not hex", with([](fileSpec& s) { s.keyOverrides["mackey"] = "zz"; }),
         "DecryptPass: could not decode MAC key"},
        {"params not hex", with([](fileSpec& s) { s.valueOverrides["params"] = "04-1"; }),
         "DecryptPass: could not decode params"},
        {"params not an OCTET STRING",
         with([](fileSpec& s) { s.valueOverrides["params"] = "0202abcd"; }),
         "DecryptPass: ASN1 decoding failed for params"},
        {"params truncated", with([](fileSpec& s) { s.valueOverrides["params"] = "0410abcd"; }),
         "DecryptPass: ASN1 decoding failed for params"},
        {"key file version 2, password file without version", with([](fileSpec& s) {
             // Both files are faulty on purpose: the message must name the key file, which shows
             // that its version is checked first.
             s.keyOverrides["version"] = "2";
             s.valueOverrides["version"] = std::nullopt;
         }),
         "Properties file " + K + " has unexpected or nonexistent version 2"},
        {"password file without version",
         with([](fileSpec& s) { s.valueOverrides["version"] = std::nullopt; }),
         "Properties file " + P + " has unexpected or nonexistent version "},
        {"key file without match", with([](fileSpec& s) { s.keyOverrides["match"] = ""; }),
         "Properties file " + K + " is missing a match value"},
        {"password file without match",
         with([](fileSpec& s) { s.valueOverrides["match"] = std::nullopt; }),
         "Properties file " + P + " is missing a match value"},
        {"match values differ", with([](fileSpec& s) {
             s.keyOverrides["match"] = "abc";
             s.valueOverrides["match"] = "abd";
         }),
         "Properties file " + K + " match value abc differs from properties file " + P +
             " match value abd"},
        {"mac in lower case", with([](fileSpec& s) { s.keyOverrides["mac"] = "hmacsha256"; }),
         "Mac name must be HmacSHA1 or HmacSHA256 value: hmacsha256 is illegal"},
        {"ciphertext edited",
         with([](fileSpec& s) { s.valueOverrides["password"] = std::string(32, '0'); }), kHash},
        {"params edited",
         with([](fileSpec& s) { s.valueOverrides["params"] = "0410" + std::string(32, 'f'); }),
         kHash},
        {"transformation edited",
         with([](fileSpec& s) { s.keyOverrides["transformation"] = "AES/CBC/PKCS5Padding"; }),
         kHash},
        {"hash edited", with([](fileSpec& s) { s.valueOverrides["hash"] = std::string(64, 'a'); }),
         kHash},
        {"hash shortened", with([](fileSpec& s) { s.valueOverrides["hash"] = "ab"; }), kHash},
        {"mac key edited", with([](fileSpec& s) { s.keyOverrides["mackey"] = "00"; }), kHash},
        {"unknown algorithm", with([](fileSpec& s) { s.keyOverrides["algorithm"] = "Blowfish"; }),
         "Invalid algorithm value:Blowfish valid values are: AES, DES and DESede"},
        {"algorithm in lower case", with([](fileSpec& s) { s.keyOverrides["algorithm"] = "aes"; }),
         "Invalid algorithm value:aes valid values are: AES, DES and DESede"},
        {"AES with a 20-byte key",
         with([](fileSpec& s) { s.keyOverrides["key"] = std::string(40, '1'); }),
         "error creating a NewCiper"},
        {"DES with a 16-byte key", with([](fileSpec& s) {
             // DES takes 8 key bytes. The transformation is changed together with the algorithm so
             // that the key length is the only thing wrong.
             s.sAlgorithm = "DES";
             s.key = patternBytes(16, 3);
             s.sTransformation = "DES/CBC/NoPadding";
         }),
         "error creating a NewCiper"},
        {"GCM mode", with([](fileSpec& s) { s.sTransformation = "AES/GCM/NoPadding"; }),
         "Invalid mode value:GCM valid values are: CBS, CFB and OFB"},
        {"initialisation vector of 8 bytes for AES",
         with([](fileSpec& s) { s.iv = patternBytes(8, 9); }),
         "DecryptPass: initialization vector length 8 does not match the cipher block size 16"},
        {"CBC ciphertext not whole blocks", with([](fileSpec& s) {
             // "short" without padding stays at 5 bytes, which CBC cannot process in 16-byte
             // blocks. The length check has to answer with both numbers.
             s.key = patternBytes(16, 1);
             s.bPadWithNul = false;
             s.sPlain = "short";
         }),
         "DecryptPass: encrypted password length 5 is not a multiple of the cipher block size 16"},
    };
    for (const auto& c : cases) {
        const std::string sRef = makeFiles(c.spec);
        EXPECT_EQ(c.sMessage, errorMessage(sRef, true)) << c.sWhat;
    }
}

TEST_F(DecryptPassTest, MatchValuesCompareWithoutRegardToCase) {
    // Only the case of letters is ignored: "abc" and "abd" are still refused in the table above.
    fileSpec spec;
    spec.keyOverrides["match"] = "Abc";
    spec.valueOverrides["match"] = "aBC";
    EXPECT_EQ(spec.sPlain, DecryptPass(m_con, makeFiles(spec), true).value());
}

TEST_F(DecryptPassTest, DecodeErrorsCarryTheirCause) {
    fileSpec spec;
    // Eleven valid digits, so the odd length is the only reason for the failure and must appear as
    // the cause.
    spec.keyOverrides["key"] = "abcdefabcde";
    auto r = DecryptPass(m_con, makeFiles(spec), true);
    ASSERT_FALSE(r);
    EXPECT_NE(std::string::npos, r.error().text().find("\nCaused by odd length hexadecimal string"))
        << r.error().text();
    // The reference text is what failed; nothing of the key is shown.
    EXPECT_EQ(std::string::npos, r.error().text().find("abcdefabcde")) << r.error().text();
}

// ---- property files -----------------------------------------------------------------------

TEST_F(DecryptPassTest, PropertyLinesAreParsed) {
    // A property line needs exactly one "=". Only a "#" in the first column makes a comment, and
    // only a line with nothing in it is skipped, so blanks alone are invalid. Blanks and tabs
    // around name and value are trimmed, and either of the two may be empty.
    struct Case {
        std::string sLine;
        propertyLineKind kind;
        std::string sName, sValue;
    } cases[] = {
        {"", propertyLineKind::Skip, "", ""},
        {"# a=b=c", propertyLineKind::Skip, "", ""},
        {" # a", propertyLineKind::Invalid, "", ""},
        {"   ", propertyLineKind::Invalid, "", ""},
        {"a=b=c", propertyLineKind::Invalid, "", ""},
        {"novalue", propertyLineKind::Invalid, "", ""},
        {" key \t=\t 0a0B ", propertyLineKind::Property, "key", "0a0B"},
        {"empty=", propertyLineKind::Property, "empty", ""},
        {"=v", propertyLineKind::Property, "", "v"},
    };
    for (const auto& c : cases) {
        propertyLine p;
        EXPECT_EQ(c.kind, parsePropertyLine(c.sLine, p)) << c.sLine;
        // The name and value are compared for property lines only; for the other kinds nothing is
        // required of p.
        if (c.kind == propertyLineKind::Property) {
            EXPECT_EQ(c.sName, p.sName) << c.sLine;
            EXPECT_EQ(c.sValue, p.sValue) << c.sLine;
        }
    }
}

TEST_F(DecryptPassTest, PropertyFilesReadCommentsCrLfRepeatsAndUnknownNames) {
    writeFile("k",
              "# comment\n\nversion=0\r\nother=x\r\nversion = 1\r\nalgorithm=AES\nmac=HmacSHA1");
    auto k = readKeyFile(m_con, path("k"));
    ASSERT_TRUE(k) << k.error().text();
    // The file sets version to 0 and later to 1, so the last line with a name wins, and the
    // carriage return is not part of the value.
    EXPECT_EQ("1", k->Version);
    EXPECT_EQ("AES", k->Algorithm);
    EXPECT_EQ("HmacSHA1", k->Mac);  // the last line needs no line feed
    // A property that is absent reads as an empty string and not as an error. Refusing it is left
    // to DecryptPass, which reports an empty version or match value.
    EXPECT_EQ("", k->Key);

    // A line over 64 KiB ends the reading; what came before it counts.
    writeFile("p", "match=m\nparams=" + std::string(70000, 'a') + "\nversion=1\n");
    auto p = readValueFile(m_con, path("p"));
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ("m", p->Match);
    EXPECT_EQ("", p->Params);
    EXPECT_EQ("", p->Version);

    // Reading stops at the file size limit; the line cut there is dropped
    // rather than read as a shortened value.
    std::string sBig = "version=1\n";
    // Each filler line is 1000 bytes, so the loop ends between 1000 bytes and 1 byte below the
    // limit. The match line of 2006 bytes that follows then starts before the limit and ends after
    // it, whatever the limit is.
    while (sBig.size() < kMaxPropertyFileBytes - 1000)
        sBig += "#" + std::string(998, 'c') + "\n";
    sBig += "match=" + std::string(2000, 'm') + "\nhash=ab\n";
    writeFile("big", sBig);
    p = readValueFile(m_con, path("big"));
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ("1", p->Version);
    EXPECT_EQ("", p->Match);
    EXPECT_EQ("", p->Hash);
}

TEST_F(DecryptPassTest, InvalidPropertyLinesAndUnreadableFiles) {
    writeFile("k", "version=1\nalgorithm=A=ES\n");
    writeFile("k2", "version=1\nkey = 00=11\n");
    writeFile("p", "version=1\n  \n");
    fs::create_directory(m_dir / "dir");
    writeFile("locked", "version=1\n");
    fs::permissions(path("locked"), fs::perms::none);

    auto k = readKeyFile(m_con, path("k"));
    ASSERT_FALSE(k);
    EXPECT_EQ("Invalid data in Key file:" + path("k") + " line:2", messageOf(k.error()));
    // A malformed key line is named by its place, without any of its text.
    k = readKeyFile(m_con, path("k2"));
    ASSERT_FALSE(k);
    EXPECT_EQ("Invalid data in Key file:" + path("k2") + " line:2", messageOf(k.error()));
    EXPECT_EQ(std::string::npos, k.error().text().find("00=11"));
    auto p = readValueFile(m_con, path("p"));
    ASSERT_FALSE(p);
    EXPECT_EQ("Invalid data in Password file:" + path("p") + " line:2", messageOf(p.error()));

    // A missing file, a directory and a file without read rights all give the same message; what
    // sets them apart is the cause on the next line, so the full text is searched for it.
    for (const std::string sName : {"absent", "dir", "locked"}) {
        if (sName == "locked" && geteuid() == 0)
            continue;  // root reads the file anyway
        auto r = readValueFile(m_con, path(sName));
        ASSERT_FALSE(r) << sName;
        EXPECT_EQ("Could not open file " + path(sName), messageOf(r.error())) << sName;
        EXPECT_NE(std::string::npos, r.error().text().find("\nCaused by ")) << sName;
    }

    // The password file is read after the key file.
    const std::string sRef =
        "ENCRYPTED_PASSWORD(file:" + path("k") + ",file:" + path("absent") + ")";
    EXPECT_EQ("Invalid data in Key file:" + path("k") + " line:2", errorMessage(sRef, true));
}

TEST_F(DecryptPassTest, ErrorsNameThePlaceNeverTheSecret) {
    // A key line that lost its "key=": the whole line is key material.
    writeFile("k", "version=1\n# the keys\n00112233445566778899aabbccddeeff\n");
    auto k = readKeyFile(m_con, path("k"));
    ASSERT_FALSE(k);
    EXPECT_EQ("Invalid data in Key file:" + path("k") + " line:3", messageOf(k.error()));
    EXPECT_EQ(std::string::npos, k.error().text().find("00112233")) << k.error().text();

    // Logon data with a plain password beside a reference that is cut short or malformed.
    for (const std::string sLogon :
         {"authcid=u password=Plain-Secret-7 x=ENCRYPTED_PASSWORD(file:a,file:b",
          "authcid=u password=Plain-Secret-7 x=ENCRYPTED_PASSWORD(file:a) tail"}) {
        auto r = DecryptPass(m_con, sLogon, false);
        ASSERT_FALSE(r) << sLogon;
        EXPECT_EQ(std::string::npos, r.error().text().find("Plain-Secret-7")) << r.error().text();
        // "authcid=u " has 10 characters, "password=" 9, the password 14 and " x=" 3, so the
        // marker starts at 36. Both faults report this offset in place of the logon text.
        EXPECT_NE(std::string::npos, r.error().text().find("at offset 36")) << r.error().text();
    }
}

TEST_F(DecryptPassTest, FifoIsRefusedWithoutBlocking) {
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
    // would hang the test run. Mode 0600 grants the owner access, so the refusal must come from
    // the file type.
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
    auto r = readKeyFile(m_con, path("fifo"));
    ASSERT_FALSE(r);
    EXPECT_EQ("Could not open file " + path("fifo"), messageOf(r.error()));
}

// ---- codecs ------------------------------------------------------------------------------

TEST(DecryptPassCodec, HexText) {
    EXPECT_EQ((Bytes{0x00, 0xAB, 0xcd}), decodeHexText("00aBCd").value());
    // Empty text is valid and decodes to no bytes, so callers must tell an empty value from an
    // error.
    EXPECT_TRUE(decodeHexText("").value().empty());
    // Nothing is trimmed at this level: " 00" fails on its blank, and removing blanks is the work
    // of the property line parser.
    for (const char* s : {"0", "0g", "g0", "abc", " 00"})
        EXPECT_FALSE(decodeHexText(s)) << s;
}

TEST(DecryptPassCodec, DerOctetString) {
    // An empty content and no content are different results: 04 00 is a valid string of length 0.
    // Lengths must take the shortest form, so 81 01 is refused because 1 fits in a single byte,
    // and 82 00 81 because of its leading zero. The length FF FF FF FF announces almost 4 GiB with
    // no bytes behind it and must be refused by comparing it with what is left.
    struct Case {
        Bytes der;
        std::optional<Bytes> content;
    } cases[] = {
        {{0x04, 0x02, 0xAA, 0xBB}, Bytes{0xAA, 0xBB}},
        {{0x04, 0x00}, Bytes{}},
        {{0x04, 0x01, 0xAA, 0x05, 0x00}, Bytes{0xAA}},  // trailing bytes ignored
        {{0x04}, std::nullopt},
        {{}, std::nullopt},
        {{0x03, 0x01, 0xAA}, std::nullopt},
        {{0x04, 0x03, 0xAA}, std::nullopt},
        {{0x04, 0x80, 0xAA, 0x00, 0x00}, std::nullopt},  // indefinite
        {{0x04, 0x81, 0x01, 0xAA}, std::nullopt},        // not minimal
        {{0x04, 0x82, 0x00, 0x81}, std::nullopt},        // not minimal
        {{0x04, 0x85, 1, 0, 0, 0, 0}, std::nullopt},     // too long
        {{0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = decodeDerOctetString(c.der);
        EXPECT_EQ(c.content.has_value(), r.has_value()) << toHex(c.der);
        // The contents are compared only when both sides have one; the line above has already
        // reported a disagreement.
        if (c.content && r) {
            EXPECT_EQ(*c.content, *r) << toHex(c.der);
        }
    }
    // 128 is the smallest length that needs the long form, as a single length byte reaches 127. 81
    // announces one length byte and 80 is that length, so the content starts at the fourth byte.
    Bytes longForm{0x04, 0x81, 0x80};
    longForm.resize(3 + 0x80, 0x11);
    EXPECT_EQ(0x80u, decodeDerOctetString(longForm).value().size());
}

// ---- installation -------------------------------------------------------------------------

// The session core's slot must keep what loading the library put there. Its
// slot is a std::function whose own dynamic initialisation may run after this
// file's registration and wipe it; enable once the slot is constant-initialised.
TEST(DecryptPassInstall, InstalledWhenTheLibraryLoads) {
    quendralConnection con{std::make_shared<ConParams>()};
    // The missing parenthesis is found before any file is opened, so this needs no directory, and
    // the exact message shows that DecryptPass itself answered.
    auto r = decryptPassword(con, "ENCRYPTED_PASSWORD(file:,file:", true);
    ASSERT_FALSE(r);
    EXPECT_NE(
        std::string::npos,
        r.error().text().find("Encrypted Password is not valid: the reference at offset 0 has no "
                              "closing parenthesis"))
        << r.error().text();
}

TEST_F(DecryptPassTest, SessionOpenUsesTheDecryptor) {
    // Installing here makes the test independent of what loading the library did to the slot.
    installDecryptPass();
    fileSpec spec;
    const std::string sRef = makeFiles(spec);
    auto r = decryptPassword(m_con, sRef, true);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(spec.sPlain, *r);
    // One extra character in front must be refused, which shows that the whole-text flag is passed
    // on through decryptPassword.
    r = decryptPassword(m_con, "x" + sRef, true);
    ASSERT_FALSE(r);
    EXPECT_NE(std::string::npos, r.error().text().find("1 leading character(s)"));
}

}  // namespace
}  // namespace quendralsql
