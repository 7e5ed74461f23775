// Process-wide tables and patterns built at load time, and the session record.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quendralsql/QuendralConnection.h"
#include "quendralsql/StartupState.h"
#include "quendralsql/Util.h"

using namespace quendralsql;

// Pins the sizes and sample entries of the process-wide lookup tables, runs the SQL text patterns
// against accepted and refused input, then checks the ids and defaults of a new session. Tables
// and patterns are reached through accessor functions and only read here. The session tests do
// change shared state, because constructing a quendralConnection advances the process-wide
// connection count. Ids are therefore expected relative to a count read at the start of the test,
// not as fixed numbers.
TEST(StartupTables, Counts) {
    EXPECT_EQ(g_aCiphers().size(), 25u);
    EXPECT_EQ(g_mapCipherNameToID().size(), 25u);
    EXPECT_EQ(g_mapTLSVersionNameToID().size(), 4u);
    EXPECT_EQ(g_mapTLSVersionIDToName().size(), 5u);
    EXPECT_EQ(g_auTLSVersions().size(), 4u);
    EXPECT_EQ(g_mapOIDs().size(), 59u);
    EXPECT_EQ(scalarFunctionNames().size(), 38u);
    EXPECT_EQ(escapeFunctionNames().size(), 51u);
    std::size_t nInsecure = 0;
    for (const CipherSuite& c : g_aCiphers())
        nInsecure += c.bInsecure;
    EXPECT_EQ(nInsecure, 8u);
    // These two probes fix where the flag changes. If the flagged suites are the tail of the
    // table, indexes 17 to 24 are exactly the eight counted above.
    EXPECT_FALSE(g_aCiphers()[16].bInsecure);
    EXPECT_TRUE(g_aCiphers()[17].bInsecure);
}

TEST(StartupTables, Entries) {
    EXPECT_EQ(g_mapCipherNameToID().at("TLS_AES_128_GCM_SHA256"), 0x1301);
    EXPECT_EQ(g_mapCipherNameToID().at("TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"), 0xC027);
    EXPECT_EQ(g_aCiphers().front().uID, 0x002F);
    // SSLv3 has a name for display under 0x0300 but cannot be looked up by name, which is why the
    // id-to-name table has one entry more than its counterpart.
    EXPECT_EQ(g_mapTLSVersionNameToID().count("SSLv3"), 0u);
    EXPECT_EQ(g_mapTLSVersionNameToID().at("TLSv1.3"), 0x0304);
    EXPECT_EQ(g_mapTLSVersionIDToName().at(0x0300), "SSLv3");
    EXPECT_EQ(g_mapOIDs().at("2.5.29.32.0"), "CertificateExtension-AnyCertificatePolicy");
    EXPECT_EQ(g_mapOIDs().at("1.3.6.1.5.5.7.48.1.5"), "AccessDescriptor-OCSPNoCheck");
    EXPECT_EQ(g_mapOIDs().at("1.3.6.1.5.5.7.3.9"), "KeyPurpose-OCSPSigning");
    EXPECT_EQ(s_atFakeColumnScanTypes.size(), 9u);
    // Equality holds although the name given here differs, so scan types compare by kind.
    EXPECT_EQ(T_int16, (ScanType{ScanKind::Int16, "other name"}));
    EXPECT_NE(T_int16, T_int32);
    EXPECT_EQ(mpz_cmp_si(BIG_ONE(), 1), 0);
    EXPECT_EQ(mpz_cmp_si(BIG_TEN(), 10), 0);
    EXPECT_NE(runtimeDescription().find(" linux amd64"), std::string::npos) << runtimeDescription();
}

TEST(StartupPatterns, CompileAndMatch) {
    for (const RE2* p :
         {&regexNonAlphaNumeric(), &regexBackslashAsterisk(), &regexBulkFillInsertValuesStatement(),
          &regexErrorCode(), &reNonDigits(), &reWhiteSpace(), &reD(), &reT(), &reTS(), &reFN(),
          &reOJ(), &reCALL(), &reESCAPE()})
        EXPECT_TRUE(p->ok()) << p->pattern() << ": " << p->error();
    for (std::string_view s : scalarFunctionNames())
        ASSERT_NE(functionNamePattern(s), nullptr) << s;
    for (std::string_view s : escapeFunctionNames())
        ASSERT_NE(functionNamePattern(s), nullptr) << s;
    // An unlisted name gives a null pointer, so a caller must check the result before
    // dereferencing it.
    EXPECT_EQ(functionNamePattern("NOPE"), nullptr);

    EXPECT_TRUE(RE2::PartialMatch("log10 (x)", *functionNamePattern("LOG")));
    EXPECT_TRUE(
        RE2::PartialMatch("quendral_rows_handle(5)", *functionNamePattern("QUENDRAL_ROWS_HANDLE")));
    EXPECT_FALSE(RE2::PartialMatch(" LOG", *functionNamePattern("LOG")));
    EXPECT_TRUE(RE2::PartialMatch("{TS '2020-01-01'}", reTS()));
    // PartialMatch searches the whole text, so refusing an escape that follows other characters
    // has to come from the pattern itself.
    EXPECT_FALSE(RE2::PartialMatch("x{d '2020-01-01'}", reD()));

    int nCode = 0;
    // The bracketed numbers 1 and 2 come first but are passed over; only the number in the Error
    // bracket is captured.
    EXPECT_TRUE(RE2::PartialMatch("[Version 1] [Session 2] [Quendral SQL Driver] [Error 1234] x",
                                  regexErrorCode(), &nCode));
    EXPECT_EQ(nCode, 1234);
    EXPECT_FALSE(RE2::PartialMatch("[Error ] [Error x1]", regexErrorCode()));

    std::string sDb, sTable, sCols;
    // Lower case, a line break and a closing semicolon are all accepted. The quoted database name
    // keeps its quotes, while the column list comes back without its parentheses.
    EXPECT_TRUE(RE2::FullMatch("insert into \"my db\".t1 (a, b)\nvalues (?, ?);",
                               regexBulkFillInsertValuesStatement(), &sDb, &sTable, &sCols));
    EXPECT_EQ(sDb, "\"my db\"");
    EXPECT_EQ(sTable, "t1");
    EXPECT_EQ(sCols, "a, b");
    // One literal among the values is enough to refuse the statement; the accepted one above has
    // only parameter markers.
    EXPECT_FALSE(
        RE2::FullMatch("INSERT INTO t VALUES (1, ?)", regexBulkFillInsertValuesStatement()));
}

TEST(SessionRecord, ConnectionIdsAreHexAndDistinct) {
    // Must be read before the threads start: they use up ids uBefore + 1 to uBefore + 32, leaving
    // + 33 and + 34 for the two sessions built afterwards.
    const std::uint64_t uBefore = g_uConnectionCount.load();
    std::vector<std::string> aIDs(32);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&aIDs, i] {
            // Thread i writes only slots i * 8 to i * 8 + 7, so the vector needs no lock.
            for (int j = 0; j < 8; ++j)
                aIDs[i * 8 + j] = quendralConnection(nullptr).m_sConnectionID;
        });
    }
    for (auto& t : threads)
        t.join();
    std::set<std::string> setIDs(aIDs.begin(), aIDs.end());
    EXPECT_EQ(setIDs.size(), 32u);
    // Parsing and formatting again gives the same text only if the id has no prefix, leading zeros
    // or upper-case digits.
    for (const std::string& s : aIDs)
        EXPECT_EQ(s, formatUint64(std::stoull(s, nullptr, 16), 16));
    // The n-th session of the process has the id n in lower-case hex.
    for (std::uint64_t u : {uBefore + 33, uBefore + 34}) {
        quendralConnection con(nullptr);
        EXPECT_EQ(con.m_sConnectionID, formatUint64(u, 16));
    }
    EXPECT_EQ(formatUint64(16, 16), "10");
    EXPECT_EQ(formatUint64(255, 16), "ff");
}

namespace {
struct fakeConfig {
    std::string M_sDefaultTransactionSemantics;
};
}  // namespace

TEST(SessionRecord, DefaultsAndAnsiMode) {
    quendralConnection con(std::make_shared<ConParams>());
    EXPECT_TRUE(con.m_bAutoCommit);
    EXPECT_EQ(con.m_uSessionNumber, 0u);
    EXPECT_FALSE(con.m_socket);
    EXPECT_EQ(con.m_pSecurity, nullptr);
    EXPECT_NE(con.String().find(" sess=0"), std::string::npos);

    struct Case {
        const char* sTMode;
        const char* sSemantics;
        bool bAnsi;
    } cases[] = {{"ANSI", "T", true},    {"DEFAULT", "A", true},   {"DEFAULT", "T", false},
                 {"DEFAULT", "", false}, {"DEFAULT", "AA", false}, {"QUEN", "A", false}};
    // ANSI decides the mode whatever the semantics are. DEFAULT defers to the semantics, which
    // must be exactly "A", so "AA" fails, and QUEN ignores them.
    for (const auto& c : cases)
        EXPECT_EQ(quendralConnection::isAnsiTransactionMode(c.sTMode, c.sSemantics), c.bAnsi)
            << c.sTMode << "/" << c.sSemantics;
}
