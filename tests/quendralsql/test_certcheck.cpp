// The server certificate check: trust pools, per-certificate chain
// verification, validity periods, host-name matching, the status text and the
// sslmode decisions.
#include <gtest/gtest.h>

// Certificate specs name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quendralsql/CertChecker.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/ConcurrentConnect.h"
#include "quendralsql/QuendralConnection.h"
#include "support/Certificates.h"
#include "support/TestParams.h"

using namespace quendralsql;
using namespace std::chrono_literals;
using certtest::CertSpec;
using certtest::issue;
using certtest::Issued;

namespace {

// The map is taken by value and moved into the builder, so callers can pass a braced list. "host"
// is supplied here, so a case names just the parameters it is about; makeSession({}) is enough for
// tests that need a session and nothing else.
std::unique_ptr<quendralConnection> makeSession(std::map<std::string, std::string> mapParams) {
    return std::make_unique<quendralConnection>(
        testsupport::TestParams(std::move(mapParams)).otherwise("host", "db.example.test").build());
}

// Plain substring search without any pattern syntax. An empty sPart counts as contained, so an
// expected part must never be left empty by accident.
bool contains(const std::string& s, const std::string& sPart) {
    return s.find(sPart) != std::string::npos;
}

// A CA, an intermediate under it, leaves under either, an unrelated CA, and
// their PEM files in a private directory.
class CertCheck : public ::testing::Test {
protected:
    // Runs once for the suite, so the tests share these certificates and must not modify them. The
    // order matters: s_root has to exist before s_inter and s_leaf are issued under it, and
    // s_inter before s_interLeaf. A null issuer gives a self-signed certificate.
    static void SetUpTestSuite() {
        s_root = std::make_unique<Issued>(issue({.sCN = "Test Root CA", .bCA = true}, nullptr));
        s_inter = std::make_unique<Issued>(
            issue({.sCN = "Test Intermediate CA", .bCA = true, .nSerial = 2}, s_root.get()));
        // Signed by nobody else here and signing nothing, so a pool holding just this CA makes the
        // other certificates fail with an unknown authority.
        s_other = std::make_unique<Issued>(issue({.sCN = "Other CA", .bCA = true}, nullptr));
        s_leaf = std::make_unique<Issued>(issue({.sCN = "db.example.test",
                                                 .asDNS = {"db.example.test", "localhost"},
                                                 .asIP = {"127.0.0.1", "::1"},
                                                 .nSerial = 3},
                                                s_root.get()));
        // Has no address among its names, so with the default peer address its status shows IN,
        // while the host name still matches.
        s_interLeaf = std::make_unique<Issued>(issue(
            {.sCN = "db.example.test", .asDNS = {"db.example.test"}, .nSerial = 4}, s_inter.get()));
        // mkdtemp writes the generated name over the XXXXXX in place, so this must be a writable
        // array and not a pointer to a literal.
        char sTemplate[] = "/tmp/certcheck.XXXXXX";
        s_sDir = ::mkdtemp(sTemplate);
        certtest::writeFile(s_sDir + "/root.pem", certtest::toPEM(s_root->cert.get()));
        certtest::writeFile(s_sDir + "/other.pem", certtest::toPEM(s_other->cert.get()));
        // Two certificates in one file: it tests that a file is read to its end, and it supplies
        // the intermediate that s_interLeaf needs to reach the root.
        certtest::writeFile(s_sDir + "/rootinter.pem", certtest::toPEM(s_root->cert.get()) +
                                                           certtest::toPEM(s_inter->cert.get()));
        certtest::writeFile(s_sDir + "/nocert.pem", "just some text\n");
    }
    static void TearDownTestSuite() {
        // The overload with an error code does not throw, so a failed clean-up of the temporary
        // directory cannot fail the suite.
        std::error_code ec;
        std::filesystem::remove_all(s_sDir, ec);
    }

    // The check of one attempt with the given presented certificates.
    struct Outcome {
        // Stays empty when the check gives up before it has a status, as it does for unreadable
        // trust files.
        std::string sStatus;
        // Without a value when the connection was accepted; otherwise it holds the reason for the
        // refusal.
        MaybeError err;
    };
    // Runs checkPresentedCertificates on a hand-built TLS state, so no server or handshake is
    // needed. aCerts is in presentation order with the peer's own certificate first, and may be
    // empty. sResolved feeds the host-name check and sPeer the address check; an empty sResolved
    // stands for a name that is not known. Session and thread are new for each call, so nothing
    // carries over between two checks in one test.
    Outcome check(std::map<std::string, std::string> mapParams, std::vector<const Issued*> aCerts,
                  std::string sResolved = "db.example.test", std::string sPeer = "127.0.0.1") {
        auto con = makeSession(std::move(mapParams));
        ConnectThread thread;
        thread.m_sockAddr.m_sResolvedHostName = sResolved;
        PeerTlsState state;
        // The wire number of TLS 1.3, which the debug log test expects to see spelled out. The
        // cipher suite is left at its default and is logged as 0x0000.
        state.m_uVersion = 0x0304;
        for (const Issued* p : aCerts)
            state.m_aCerts.push_back(certtest::ref(*p));
        state.m_sPeerHost = sPeer;
        checkPresentedCertificates(*con, thread, state);
        return {thread.m_sCertStatus, thread.m_err};
    }

    // Held by pointer so that the certificates are made in SetUpTestSuite and not during static
    // initialisation.
    static inline std::unique_ptr<Issued> s_root, s_inter, s_other, s_leaf, s_interLeaf;
    static inline std::string s_sDir;
};

// ---- name patterns -----------------------------------------------------------------------

TEST(CertNamePattern, ConversionAndMatching) {
    // The star turns into "any run of characters except a dot", and punctuation is escaped.
    // Without the escape, the dot in "db-1.alpha.beta" would also match the x in
    // "db-1xalpha.beta", which the table below rules out.
    EXPECT_EQ(convertHostNamePatternToRegexPattern("*.alpha.beta"), R"([^.]*\.alpha\.beta)");
    EXPECT_EQ(convertHostNamePatternToRegexPattern("db-1"), R"(db\-1)");
    struct Case {
        const char* sName;
        const char* sCertName;
        bool bMatch;
    } aCases[] = {
        {"db.alpha.beta", "*.alpha.beta", true},
        {"a.b.alpha.beta", "*.alpha.beta", false},  // never across a dot
        {"DB.Alpha.BETA", "*.alpha.beta", true},
        {".alpha.beta", "*.alpha.beta", true},  // the wildcard may stand for nothing
        {"db-1.alpha.beta", "db-1.alpha.beta", true},
        {"DB-1.ALPHA.BETA", "db-1.alpha.beta", true},
        {"dbx1.alpha.beta", "db-1.alpha.beta", false},
        {"db-1xalpha.beta", "db-1.alpha.beta", false},
        {"localhost", "*", true},
        {"db.alpha.beta.evil", "db.alpha.beta", false},  // whole name only
        {"d\xc3\xa9.alpha", "d\xc3\xa9.alpha", false},   // outside ASCII: matches nothing
        {"127.0.0.1", "127.0.0.1", true},
        {"::1", "::1", true},
    };
    // Only the certificate's name goes through the conversion; the host name is matched as it
    // stands. Swapping the two would let a host name act as a pattern.
    for (const Case& c : aCases)
        EXPECT_EQ(
            matchesPatternIgnoreCase(c.sName, convertHostNamePatternToRegexPattern(c.sCertName)),
            c.bMatch)
            << c.sName << " against " << c.sCertName;
    // Passed without conversion to get an invalid expression: it must count as no match and must
    // not throw out of the check.
    EXPECT_FALSE(matchesPatternIgnoreCase("a", "(unclosed"));
}

TEST_F(CertCheck, SANsInCertificateOrderDNSFirst) {
    auto sans = extractSANsFromCert(s_leaf->cert.get());
    ASSERT_TRUE(sans);
    EXPECT_EQ(*sans,
              (std::vector<std::string>{"db.example.test", "localhost", "127.0.0.1", "::1"}));
    // A certificate without the extension gives no value at all, not an empty list, and so does a
    // null certificate. Callers have to test the result before using it.
    EXPECT_FALSE(extractSANsFromCert(s_root->cert.get()));
    EXPECT_FALSE(extractSANsFromCert(nullptr));
    // Addresses come back in their shortest form, so the written-out zeros collapse to "::". A
    // host given in the long form would not equal this text.
    Issued v6 = issue({.sCN = "x", .asIP = {"2001:db8:0:0:0:0:0:1"}}, nullptr);
    EXPECT_EQ(extractSANsFromCert(v6.cert.get()), (std::vector<std::string>{"2001:db8::1"}));
}

// One match is enough: "localhost" differs from the Subject CN of s_leaf but is among its SANs, so
// the list of problems stays empty. When nothing matches, the CN problem and the SAN problem are
// both reported, in that order.
TEST_F(CertCheck, HostNameProblems) {
    auto con = makeSession({});
    Issued wild = issue({.sCN = "*.0.0.1", .asDNS = {"*.example.test", "*.0.1"}}, nullptr);
    Issued bare = issue({}, nullptr);
    struct Case {
        const X509* cert;
        const char* sName;
        std::vector<std::string> asProblems;  // empty: matches
    } aCases[] = {
        {s_leaf->cert.get(), "DB.example.test", {}},
        {s_leaf->cert.get(), "localhost", {}},
        {s_leaf->cert.get(), "127.0.0.1", {}},
        {s_leaf->cert.get(), "::1", {}},
        {wild.cert.get(), "db.example.test", {}},
        // A wildcard never stands for part of an address.
        {wild.cert.get(),
         "127.0.0.1",
         {"Hostname 127.0.0.1 does not match Subject CN *.0.0.1",
          "Hostname 127.0.0.1 does not match any SANs from certificate: [*.example.test *.0.1]"}},
        {s_leaf->cert.get(),
         "other.test",
         {"Hostname other.test does not match Subject CN db.example.test",
          "Hostname other.test does not match any SANs from certificate: [db.example.test "
          "localhost 127.0.0.1 ::1]"}},
        {bare.cert.get(),
         "db",
         {"Hostname db cannnot match missing Subject CN",
          "Hostname db does not match any SANs from certificate: []"}},
        {nullptr,
         "",
         {"Peer certificate is not available to match Subject CN or SANs",
          "Hostname is not available to match Subject CN or SANs"}},
    };
    for (const Case& c : aCases) {
        // Whole lists are compared, so a missing, extra or reordered problem fails the case as
        // surely as a changed text.
        std::vector<std::string> as;
        for (const Error& e : getCertHostNameProblems(*con, c.cert, "Hostname", c.sName))
            as.push_back(e.text());
        EXPECT_EQ(as, c.asProblems) << c.sName;
    }
}

// ---- validity ------------------------------------------------------------------------------

TEST_F(CertCheck, ValidityBoundsAndTexts) {
    const X509* cert = s_leaf->cert.get();
    const auto from = *certNotBefore(cert);
    const auto to = *certNotAfter(cert);
    EXPECT_FALSE(checkValidity(cert, from));  // both bounds inclusive
    EXPECT_FALSE(checkValidity(cert, to));
    // Called without a time, the check uses the current one, so this also shows that the fixture's
    // certificates are valid while the tests run.
    EXPECT_FALSE(checkValidity(cert));

    const std::string sRange = formatDateRange(cert);
    // The bounds are written with the flag set to true, which gives UTC, whereas the messages
    // below write the current time with false. Both forms therefore appear in one expected text.
    EXPECT_EQ(sRange, formatCertTime(from, true) + " to " + formatCertTime(to, true));
    EXPECT_EQ(formatDateRange(nullptr), "not available");

    // One millisecond is the finest step the printed times can show. Together with the inclusive
    // bounds above, it pins the exact edge: valid at the bound and refused right after it.
    const auto late = to + 1ms;
    MaybeError err = checkValidity(cert, late);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(),
              "x509: certificate has expired or is not yet valid: Certificate is expired because "
              "the current time " +
                  formatCertTime(late, false) + " is after the certificate date range " + sRange);
    // The same edge at the other end, with its own wording: "not valid yet" and "before" in place
    // of "expired" and "after".
    const auto early = from - 1ms;
    err = checkValidity(cert, early);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(),
              "x509: certificate has expired or is not yet valid: Certificate is not valid yet "
              "because the current time " +
                  formatCertTime(early, false) + " is before the certificate date range " + sRange);
}

TEST(CertTimeFormat, MillisecondsInUTC) {
    // 2024-03-05 14:07:09.042 UTC
    const auto t = SystemClock::from_time_t(1709647629) + 42ms;
    // The milliseconds are padded to three digits, 42 becoming 042, and a dot rather than a space
    // separates date and time.
    EXPECT_EQ(formatCertTime(t, true), "2024-03-05.14:07:09.042");
}

// ---- pools -----------------------------------------------------------------------------------

TEST_F(CertCheck, PoolBuilding) {
    auto con = makeSession({});
    {
        ConnectThread thread;
        // No files and no directory mean the source is not configured: there is no pool, but no
        // error either. A failed load also returns no pool, so m_err is what tells the two apart.
        EXPECT_FALSE(createCertPoolFromPEMFiles(*con, thread, {}));
        EXPECT_FALSE(createCertPoolFromPEMDirectory(*con, thread, ""));
        EXPECT_FALSE(thread.m_err);
    }
    {
        ConnectThread thread;
        auto pool = createCertPoolFromPEMFiles(*con, thread, {s_sDir + "/rootinter.pem"});
        ASSERT_TRUE(pool);
        EXPECT_EQ(pool->m_aCerts.size(), 2u);
    }
    {
        // A file without certificates would only make every verification fail
        // without saying why: it is refused, naming the parameter and the file.
        ConnectThread thread;
        auto pool = createCertPoolFromPEMFiles(*con, thread, {s_sDir + "/nocert.pem"});
        EXPECT_FALSE(pool);
        ASSERT_TRUE(thread.m_err);
        // The leading bracket and the line break pin the message from the end of its prefix to the
        // end of its line. The cause follows on a line of its own.
        for (const std::string& sPart :
             {"] Unable to read PEM file " + s_sDir + "/nocert.pem\n",
              "\nCaused by sslca: " + s_sDir + "/nocert.pem holds no certificate"})
            EXPECT_TRUE(contains(thread.m_err->text(), sPart)) << thread.m_err->text();
    }

    // The suffix is compared with case: root.PEM does not count as a .pem file, so this directory
    // is reported as having none, although it holds a good certificate.
    const std::string sUpper = s_sDir + "/upper";
    ::mkdir(sUpper.c_str(), 0700);
    certtest::writeFile(sUpper + "/root.PEM", certtest::toPEM(s_root->cert.get()));
    const std::string sGood = s_sDir + "/good";
    ::mkdir(sGood.c_str(), 0700);
    // A leading dot does not hide a file from the search. Of the three files written here,
    // .hidden.pem and b.pem are loaded and c.txt is passed over because of its suffix.
    certtest::writeFile(sGood + "/.hidden.pem", certtest::toPEM(s_root->cert.get()));
    certtest::writeFile(sGood + "/b.pem", certtest::toPEM(s_other->cert.get()));
    certtest::writeFile(sGood + "/c.txt", certtest::toPEM(s_inter->cert.get()));
    // A directory whose own name ends in .pem is picked up by name and then cannot be read. This
    // is an error for the whole load and not an entry to skip.
    const std::string sSubdir = s_sDir + "/withdir";
    ::mkdir(sSubdir.c_str(), 0700);
    ::mkdir((sSubdir + "/d.pem").c_str(), 0700);

    // The "%v" in the missing path has to reach the error text unchanged, which shows that paths
    // are not interpreted as format text.
    struct Case {
        std::string sDir;
        std::string sError;  // empty: a pool
    } aCases[] = {
        {sGood, ""},
        {sUpper, "No .pem files found in directory " + sUpper},
        {s_sDir + "/root.pem", s_sDir + "/root.pem is not a directory"},
        {s_sDir + "/missing%v", "Unable to access directory " + s_sDir + "/missing%v"},
        {sSubdir, "Unable to read PEM file " + sSubdir + "/d.pem"},
    };
    for (const Case& c : aCases) {
        // A new thread object for each case, because an error left in m_err by an earlier case
        // would break the check that a good directory sets none.
        ConnectThread thread;
        auto pool = createCertPoolFromPEMDirectory(*con, thread, c.sDir);
        if (c.sError.empty()) {
            ASSERT_TRUE(pool) << c.sDir;
            EXPECT_EQ(pool->m_aCerts.size(), 2u);  // .hidden.pem and b.pem, not c.txt
            EXPECT_FALSE(thread.m_err);
        } else {
            EXPECT_FALSE(pool) << c.sDir;
            ASSERT_TRUE(thread.m_err) << c.sDir;
            // Joining the prefix to the expected text also requires the message to follow it
            // directly, with nothing in between.
            EXPECT_TRUE(contains(thread.m_err->text(), "[Quendral SQL Driver] " + c.sError))
                << thread.m_err->text();
        }
    }

    // root.pem is readable, yet the missing second file leaves no pool at all. A partly loaded set
    // of trusted certificates is never returned.
    ConnectThread thread;
    EXPECT_FALSE(
        createCertPoolFromPEMFiles(*con, thread, {s_sDir + "/root.pem", s_sDir + "/nope"}));
    ASSERT_TRUE(thread.m_err);
    EXPECT_TRUE(contains(thread.m_err->text(), "Unable to read PEM file " + s_sDir + "/nope"));
    EXPECT_TRUE(contains(thread.m_err->text(), "\nCaused by "));
}

TEST(CertPEMParsing, SkipsOtherBlocksAndDamage) {
    Issued a = issue({.sCN = "a"}, nullptr);
    Issued b = issue({.sCN = "b"}, nullptr);
    const std::string sA = certtest::toPEM(a.cert.get());
    std::string sHeaders = sA;
    // Inserts a header and the blank line that ends it directly after the BEGIN line. The body is
    // still that of a valid certificate, so only the header can be the reason for skipping the
    // block.
    sHeaders.insert(sHeaders.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
    const std::string sText = "intro\n" + sA + "-----BEGIN CERTIFICATE-----\n@@@@\n" +
                              "-----END CERTIFICATE-----\n" + certtest::keyToPEM(a.key.get()) +
                              sHeaders + certtest::toPEM(b.cert.get()) + "trailer";
    // The text holds four certificate blocks and a key: a, a damaged one, a with a header, and b.
    // Just the first and the last are returned, in their order. The b at the end proves that
    // parsing goes on after each skipped block, and the stray text around the blocks does no harm.
    auto certs = parsePEMCertificates(sText);
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(certCommonName(certs[0].get()), "a");
    EXPECT_EQ(certCommonName(certs[1].get()), "b");
    EXPECT_TRUE(parsePEMCertificates("").empty());
}

// ---- chain verification ------------------------------------------------------------------------

TEST_F(CertCheck, EveryPresentedCertificateVerifiesOnItsOwn) {
    // The leaf comes first and its issuer second, as a server would send them. The presented
    // intermediate is not used to complete the leaf's chain; it has to be in the pool.
    std::vector<platform::X509Ptr> certs;
    certs.push_back(certtest::ref(*s_interLeaf));
    certs.push_back(certtest::ref(*s_inter));

    CertPool rootOnly;
    rootOnly.m_aCerts.push_back(certtest::ref(*s_root));
    ServerCertProblems p = getServerCertProblems(&rootOnly, certs);
    ASSERT_EQ(p.errs.size(), 1u);  // the leaf: its intermediate is not offered
    EXPECT_EQ(p.errs[0].text(), "x509: certificate signed by unknown authority");
    // The intermediate is signed by the root, so it verifies even though the leaf before it
    // failed. One bad certificate does not stop the others from being checked.
    ASSERT_EQ(p.verifiedChains.size(), 1u);
    EXPECT_EQ(p.verifiedChains[0].size(), 2u);  // intermediate -> root

    // From here on the pool holds the intermediate as well, whatever its name says. The leaf now
    // reaches the root through it, and each of the two certificates has a chain.
    rootOnly.m_aCerts.push_back(certtest::ref(*s_inter));
    p = getServerCertProblems(&rootOnly, certs);
    EXPECT_TRUE(p.errs.empty());
    EXPECT_EQ(p.verifiedChains.size(), 2u);

    // A null pool is a source that is not configured, and it yields neither errors nor chains. An
    // empty error list alone therefore does not mean that anything was verified; the caller has to
    // know that the pool exists.
    p = getServerCertProblems(nullptr, certs);
    EXPECT_TRUE(p.errs.empty() && p.verifiedChains.empty());
    // Nothing presented is never a clean source.
    EXPECT_EQ(getServerCertProblems(&rootOnly, {}).errs.size(), 1u);
    // Private certificates do not chain to the system roots.
    EXPECT_EQ(getServerCertProblems(&certpoolSystem(), certs).errs.size(), 2u);
}

// ---- the whole check ---------------------------------------------------------------------------

TEST_F(CertCheck, StatusTextAndDecisions) {
    const std::string sCA = s_sDir + "/root.pem";
    const std::string sOther = s_sDir + "/other.pem";
    // The offsets are relative to now: valid from two hours ago until one hour ago. Being expired
    // also fails the chain check, so its row shows PR and CN although the root is trusted.
    Issued expired =
        issue({.sCN = "db.example.test", .notBefore = -7200s, .notAfter = -3600s}, s_root.get());
    // Carries neither the resolved name nor the peer address. VERIFY-CA accepts it, since the
    // chain alone decides there, and VERIFY-FULL refuses the same certificate.
    Issued wrongHost = issue({.sCN = "elsewhere.test", .asDNS = {"elsewhere.test"}}, s_root.get());
    // Has a Subject CN but no SANs. The CN alone satisfies the host-name check, and with an
    // unmatched address that is still enough for VERIFY-FULL.
    Issued hostOnly = issue({.sCN = "db.example.test"}, s_root.get());
    // With no sslca given the first source reads PU, unavailable, as opposed to PR, rejected. The
    // system roots do not know this certificate either, hence SR and CN.
    Issued selfSigned = issue({.sCN = "db.example.test", .asIP = {"127.0.0.1"}}, nullptr);

    struct Case {
        const char* sName;
        std::string sMode;
        std::string sCAFile;
        std::vector<const Issued*> aCerts;
        // Empty when no resolved name is known. The name fields then read U rather than N, and the
        // address alone decides under VERIFY-FULL.
        std::string sResolved;
        std::string sStatus;
        // Follows from the mode as well as the status: the same text
        // "V,PR,DU,SR,CN,HY,RY,IY,FN,SA" is accepted under REQUIRE and refused under VERIFY-CA.
        bool bRejected;
    } aCases[] = {
        {"trusted CA",
         "PREFER",
         sCA,
         {s_leaf.get()},
         "db.example.test",
         "V,PA,DU,SR,CY,HY,RY,IY,FY,SA",
         false},
        {"trusted CA verify-ca",
         "VERIFY-CA",
         sCA,
         {s_leaf.get()},
         "db.example.test",
         "V,PA,DU,SR,CY,HY,RY,IY,FY,SA",
         false},
        {"trusted CA verify-full",
         "verify-full",
         sCA,
         {s_leaf.get()},
         "db.example.test",
         "V,PA,DU,SR,CY,HY,RY,IY,FY,SU",
         false},
        {"unknown CA require",
         "REQUIRE",
         sOther,
         {s_leaf.get()},
         "db.example.test",
         "V,PR,DU,SR,CN,HY,RY,IY,FN,SA",
         false},
        {"unknown CA verify-ca",
         "VERIFY-CA",
         sOther,
         {s_leaf.get()},
         "db.example.test",
         "V,PR,DU,SR,CN,HY,RY,IY,FN,SA",
         true},
        {"expired verify-ca",
         "VERIFY-CA",
         sCA,
         {&expired},
         "db.example.test",
         "I,PR,DU,SR,CN,HY,RY,IN,FN,SA",
         true},
        {"wrong host verify-ca",
         "VERIFY-CA",
         sCA,
         {&wrongHost},
         "db.example.test",
         "V,PA,DU,SR,CY,HN,RN,IN,FN,SA",
         false},
        {"wrong host verify-full",
         "VERIFY-FULL",
         sCA,
         {&wrongHost},
         "db.example.test",
         "V,PA,DU,SR,CY,HN,RN,IN,FN,SU",
         true},
        {"host but not address",
         "VERIFY-FULL",
         sCA,
         {&hostOnly},
         "db.example.test",
         "V,PA,DU,SR,CY,HY,RY,IN,FY,SU",
         false},
        {"no resolved name, address matches",
         "VERIFY-FULL",
         sCA,
         {s_leaf.get()},
         "",
         "V,PA,DU,SR,CY,HU,RU,IY,FY,SU",
         false},
        {"no resolved name, address differs",
         "VERIFY-FULL",
         sCA,
         {&hostOnly},
         "",
         "V,PA,DU,SR,CY,HU,RU,IN,FN,SU",
         true},
        {"self-signed require",
         "REQUIRE",
         "",
         {&selfSigned},
         "db.example.test",
         "V,PU,DU,SR,CN,HY,RY,IY,FN,SA",
         false},
        {"self-signed allow",
         "ALLOW",
         "",
         {&selfSigned},
         "db.example.test",
         "V,PU,DU,SR,CN,HY,RY,IY,FN,SA",
         false},
        {"nothing presented",
         "VERIFY-CA",
         sCA,
         {},
         "db.example.test",
         "V,PR,DU,SR,CN,HN,RN,IN,FN,SA",
         true},
        {"intermediate presented, root trusted",
         "VERIFY-CA",
         sCA,
         {s_interLeaf.get(), s_inter.get()},
         "db.example.test",
         "V,PR,DU,SR,CN,HY,RY,IN,FN,SA",
         true},
        {"intermediate in the CA file",
         "VERIFY-CA",
         s_sDir + "/rootinter.pem",
         {s_interLeaf.get(), s_inter.get()},
         "db.example.test",
         "V,PA,DU,SR,CY,HY,RY,IN,FY,SA",
         false},
    };
    for (const Case& c : aCases) {
        // sslca is left out altogether for an empty file name, so such a row tests the parameter
        // as absent and not as set to nothing.
        std::map<std::string, std::string> m{{"sslmode", c.sMode}};
        if (!c.sCAFile.empty())
            m["sslca"] = c.sCAFile;
        Outcome o = check(m, c.aCerts, c.sResolved);
        EXPECT_EQ(o.sStatus, c.sStatus) << c.sName;
        // The layout has a fixed width: one letter, nine fields of two letters and nine commas, 1
        // + 18 + 9 = 28. A new or longer field changes this number.
        EXPECT_EQ(o.sStatus.size(), 28u) << c.sName;
        EXPECT_EQ(o.err.has_value(), c.bRejected) << c.sName << (o.err ? o.err->text() : "");
        if (o.err) {
            EXPECT_TRUE(contains(o.err->text(),
                                 "[Quendral SQL Driver] TLS certificate verification failed for "
                                 "sslmode=" +
                                     c.sMode))
                << o.err->text();
        }
    }
}

TEST_F(CertCheck, RejectionCauseListsProblemsInOrder) {
    // No clean source at VERIFY-CA: the sslca problems, then the system roots'.
    Outcome o = check({{"sslmode", "VERIFY-CA"}, {"sslca", s_sDir + "/other.pem"}}, {s_leaf.get()});
    ASSERT_TRUE(o.err);
    EXPECT_TRUE(contains(o.err->text(),
                         "\nCaused by Error 1 of 2: x509: certificate signed by unknown authority\n"
                         "Error 2 of 2: x509: certificate signed by unknown authority"))
        << o.err->text();

    // A clean source at VERIFY-FULL: no chain part; the Hostname, IP and revocation problems.
    Issued hostOnly = issue({.sCN = "elsewhere.test"}, s_root.get());
    // With no resolved name and an address the certificate does not carry, both name checks fail.
    // That gives one Hostname problem and two IP Address problems, and the two revocation problems
    // bring the total to five.
    o = check({{"sslmode", "VERIFY-FULL"}, {"sslca", s_sDir + "/root.pem"}}, {&hostOnly}, "");
    ASSERT_TRUE(o.err);
    EXPECT_TRUE(
        contains(o.err->text(),
                 "\nCaused by Error 1 of 5: Hostname is not available to match Subject CN or SANs\n"
                 "Error 2 of 5: IP Address 127.0.0.1 does not match Subject CN elsewhere.test\n"
                 "Error 3 of 5: IP Address 127.0.0.1 does not match any SANs from certificate: []\n"
                 "Error 4 of 5: [Version "))
        << o.err->text();
    // Then the tolerated revocation problems.
    EXPECT_TRUE(contains(o.err->text(), "Certificate does not specify CRL Distribution Point"));
    // Only the start of a revocation message is compared along with its number; the rest of the
    // bracketed prefix is left open.
    EXPECT_TRUE(contains(o.err->text(), "Error 5 of 5: [Version "));
    EXPECT_TRUE(contains(o.err->text(), "Certificate does not specify OCSP responder"));

    // Refused for its revocation alone, under REQUIRE, while the address
    // matches: no name problem is given as a cause, only the real one.
    Issued ipOnly = issue({.sCN = "127.0.0.1", .asIP = {"127.0.0.1"}}, s_root.get());
    // The first name is unavailable and the second is not in the certificate, so either would be a
    // problem by itself. The matching address settles the identity in both cases, and the Hostname
    // problem must then be dropped.
    for (const char* sResolved : {"", "db.example.test"}) {
        SCOPED_TRACE(sResolved);
        // Switching OCSP off leaves the CRL as the single revocation check, hence "1 of 1".
        // REQUIRE turns the missing distribution point, tolerated in the check above, into a
        // reason to refuse.
        o = check({{"sslmode", "VERIFY-FULL"},
                   {"sslca", s_sDir + "/root.pem"},
                   {"sslocsp", "false"},
                   {"sslcrc", "REQUIRE"}},
                  {&ipOnly}, sResolved);
        ASSERT_TRUE(o.err);
        EXPECT_TRUE(contains(o.err->text(),
                             "\nCaused by Error 1 of 1: [Version ")) << o.err->text();
        EXPECT_TRUE(contains(o.err->text(), "Certificate does not specify CRL Distribution Point"))
            << o.err->text();
        EXPECT_FALSE(contains(o.err->text(), "Hostname")) << o.err->text();
        EXPECT_FALSE(contains(o.err->text(), "does not match")) << o.err->text();
    }
}

// A trust source that was named but cannot be loaded is an error in every mode tried, even
// DISABLE, and it is raised before a status exists. Otherwise a mistyped path would quietly weaken
// the check.
TEST_F(CertCheck, UnreadableTrustFilesFailEveryMode) {
    for (const char* sMode : {"DISABLE", "PREFER", "VERIFY-FULL"}) {
        Outcome o = check({{"sslmode", sMode}, {"sslca", s_sDir + "/absent.pem"}}, {s_leaf.get()});
        EXPECT_EQ(o.sStatus, "") << sMode;
        ASSERT_TRUE(o.err) << sMode;
        EXPECT_TRUE(contains(o.err->text(), "Unable to read PEM file " + s_sDir + "/absent.pem"));
        // root.pem itself is readable, but sslcapath wants a directory, so a file in its place
        // fails just as a missing one does.
        o = check({{"sslmode", sMode}, {"sslcapath", s_sDir + "/root.pem"}}, {s_leaf.get()});
        EXPECT_EQ(o.sStatus, "") << sMode;
        ASSERT_TRUE(o.err) << sMode;
        EXPECT_TRUE(contains(o.err->text(), "root.pem is not a directory"));
    }
    // A good directory counts as its own source.
    Outcome o = check({{"sslmode", "VERIFY-CA"}, {"sslcapath", s_sDir}}, {s_leaf.get()});
    // The directory also contains nocert.pem. That file is an error when named in sslca, but among
    // others in a directory it does not spoil the pool. Keep unreadable or odd .pem entries out of
    // s_sDir itself and in subdirectories, as PoolBuilding does, or this case may fail.
    EXPECT_EQ(o.sStatus, "V,PU,DA,SR,CY,HY,RY,IY,FY,SA");
    EXPECT_FALSE(o.err);
}

// REQUIRE accepts the connection, yet the log has to say that the stricter modes would refuse it,
// so that a user can see the effect before switching.
TEST_F(CertCheck, DebugLinesTellWhatVerifyModesWouldDo) {
    Issued selfSigned =
        issue({.sCN = "db.example.test", .sKeyUsage = "digitalSignature,keyEncipherment"}, nullptr);
    // Captures cannot be nested: each one has to be collected before the next begins. The log goes
    // to standard output, so a stray print in the checked code would show up here too.
    testing::internal::CaptureStdout();
    Outcome o = check({{"sslmode", "REQUIRE"}, {"log", "2"}}, {&selfSigned});
    const std::string sLog = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(o.err);
    // Each part is searched for separately, so the order of the log lines is not tested. The
    // numbers after the key usages are their bit positions in the X.509 extension. This
    // certificate has no SANs, which is why the address fails here and the status says IN.
    for (const char* sLine :
         {"ConnectionState.Version=0x0304 TLSv1.3 CipherSuite=0x0000 ",
          "state.PeerCertificates 1 of 1 which is the peer certificate\n  Certificate date range "
          "is ",
          "\n  Certificate is valid\n  Certificate purpose is DigitalSignature(0), "
          "KeyEncipherment(2)\n",
          "\n  Subject Common Name (CN) is db.example.test\n  Subject Alternative Names (SANs) are "
          "not present",
          "getValidityProblems accepted certificate",
          "createCertPoolFromPEMFiles([]) is not available",
          "createCertPoolFromPEMDirectory() is not available",
          "System verifier found 1 certificate problem(s): [x509: certificate signed by unknown "
          "authority]",
          "sslmode=VERIFY-CA would reject this connection",
          "Hostname db.example.test matches Subject CN db.example.test",
          "IP Address 127.0.0.1 does not match any SANs",
          "sslmode=VERIFY_FULL would reject this connection",
          "thread.m_sCertStatus=V,PU,DU,SR,CN,HY,RY,IN,FN,SA"})
        EXPECT_TRUE(contains(sLog, sLine)) << sLine << "\n---\n" << sLog;

    // Without the DEBUG bit nothing is written.
    testing::internal::CaptureStdout();
    check({{"sslmode", "REQUIRE"}}, {&selfSigned});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(CertCheckInstall, ReplacesTheFailClosedStandIn) {
    installCertificateCheck();
    // Setting a check returns the one it replaces, so installing null for a moment is how the test
    // gets to see what installCertificateCheck put in place.
    CertificateCheck previous = setCertificateCheck(nullptr);
    ASSERT_TRUE(previous);
    using Fn = void (*)(quendralConnection&, ConnectThread&);
    // target() returns null unless the stored callable has exactly this type. Wrapping checkCert
    // in a lambda or changing its signature would therefore fail the assertion below.
    const Fn* pTarget = previous.target<Fn>();
    ASSERT_TRUE(pTarget);
    EXPECT_EQ(*pTarget, &checkCert);
    // The installed check is shared by the whole process, so it is put back for the tests that run
    // after this one.
    setCertificateCheck(previous);
}

}  // namespace

namespace {

// A self-signed RSA CA with a critical extension nobody understands.
Issued rsaCA() {
    // Built by hand because the dump test needs an RSA key and an unknown extension. The two smart
    // pointers own the certificate and the key from here on, and c below is just a borrowed
    // pointer.
    Issued out{platform::X509Ptr(X509_new()), certtest::KeyPtr(EVP_RSA_gen(2048))};
    X509* c = out.cert.get();
    // The stored version counts from zero, so 2 means version 3, the one that allows extensions.
    // The dump shows it as V3.
    X509_set_version(c, 2);
    // The dump prints serial numbers in hexadecimal, so this appears as 1234 and not as the
    // decimal 4660.
    ASN1_INTEGER_set(X509_get_serialNumber(c), 0x1234);
    X509_gmtime_adj(X509_getm_notBefore(c), 0);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("RSA CA"), -1, -1, 0);
    // Subject and issuer are the same name, as a self-signed certificate requires. It has to
    // follow the entry added above, since the name is copied as it is at this moment.
    X509_set_issuer_name(c, X509_get_subject_name(c));
    X509_set_pubkey(c, out.key.get());
    certtest::addExt(c, c, NID_basic_constraints, "critical,CA:TRUE");
    // The flag 1 accepts the dotted number form only, with no lookup of names.
    ASN1_OBJECT* pObj = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
    ASN1_OCTET_STRING* pData = ASN1_OCTET_STRING_new();
    // The length is given explicitly because the data contains a zero byte, at which a string
    // length would stop.
    ASN1_OCTET_STRING_set(pData, reinterpret_cast<const unsigned char*>("\x05\x00"), 2);
    // The third argument marks the extension critical. The extension gets its own copies of the
    // identifier and data, and X509_add_ext copies the extension in turn, so all three objects are
    // still ours to free below.
    X509_EXTENSION* pExt = X509_EXTENSION_create_by_OBJ(nullptr, pObj, 1, pData);
    X509_add_ext(c, pExt, -1);
    X509_EXTENSION_free(pExt);
    ASN1_OCTET_STRING_free(pData);
    ASN1_OBJECT_free(pObj);
    // Signing comes last, since the signature covers every field set above; a later change would
    // leave it invalid.
    X509_sign(c, out.key.get(), EVP_sha256());
    return out;
}

TEST(CertDump, FieldsBlocksAndPrefixes) {
    Issued ca = rsaCA();
    const std::string s = formatCert(ca.cert.get());
    const std::string sRule = "  ----------------------------------------------";
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix without scanning the text.
    ASSERT_EQ(s.rfind(sRule + "\n", 0), 0u);
    ASSERT_EQ(s.substr(s.size() - sRule.size()), sRule);
    // Every line between the rules carries the prefix.
    const std::string sInner = s.substr(sRule.size() + 1, s.size() - 2 * sRule.size() - 2);
    // sInner is the text without both rules and the line break beside each, hence the 2 taken off
    // its length. The last line has no break of its own, so its end is set to the end of the text,
    // and stepping past it finishes the loop.
    std::size_t nStart = 0;
    while (nStart < sInner.size()) {
        std::size_t nEnd = sInner.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = sInner.size();
        EXPECT_EQ(sInner.substr(nStart, 5), "  |  ") << sInner.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
    }
    // The parts span line breaks, so they also pin which lines follow each other and how deep they
    // are indented. No path length was set, which reads as -1 with MaxPathLenZero false. Dates,
    // modulus and signature differ on each run, so they are cut off after their fixed beginning.
    for (const char* sPart : {
             "  |  Version: V3\n",
             "  |  Subject: CN=RSA CA\n",
             "  |  PublicKeyAlgorithm: RSA\n",
             "  |  PublicKey: [\n  |    size: 2048 bits\n  |    modulus: ",
             "  |    public exponent: 65537\n  |  ]\n",
             "  |  Validity: [\n  |    From: ",
             " UTC 20",
             "  |  SerialNumber: 1234\n",
             "  |  SubjectKeyId:   not present\n",
             "  |  BasicConstraints: [\n  |    IsCA: true\n  |    MaxPathLen: -1\n"
             "  |    MaxPathLenZero: false\n  |  ]\n",
             "  |  DNSNames: not present\n  |  EmailAddresses: not present\n"
             "  |  IPAddresses: not present\n  |  URIs: not present\n",
             "  |  PermittedDNSDomainsCritical: false\n",
             "  |  Extensions: [\n  |    ",
             "2.5.29.19 Critical [\n  |      00000000  30 03 01 01 ff",
             "  |    1.3.6.1.4.1.99999.1 Critical Unhandled [\n  |      00000000  05 00",
             "  |  SignatureAlgorithm: SHA256-RSA\n  |  Signature: [\n  |    00000000  ",
         })
        EXPECT_TRUE(contains(s, sPart)) << sPart << "\n---\n" << s;
    // Two kinds of absence have their own words: "not available" for no certificate, "not present"
    // for an empty list. In a filled list the items are indented by two spaces after the prefix,
    // but the closing bracket is not.
    EXPECT_EQ(formatCert(nullptr), "not available");
    EXPECT_EQ(formatIndentedList("P", {}), "not present");
    EXPECT_EQ(formatIndentedList("P", {"a", "b"}), "[\nP  a\nP  b\nP]");
}

TEST_F(CertCheck, DumpOfAnExpiredLeafWithNames) {
    Issued expired = issue({.sCN = "old.test",
                            .asDNS = {"old.test"},
                            .asIP = {"10.1.2.3"},
                            .notBefore = -7200s,
                            .notAfter = -3600s},
                           s_root.get());
    const std::string s = formatPeerCertificateSummary(expired.cert.get(), 2, 2);
    // The line break right after "2 of 2" shows that the remark about the peer certificate, which
    // the log test sees for "1 of 1", is not added here.
    EXPECT_EQ(s.rfind("state.PeerCertificates 2 of 2\n  Certificate date range is ", 0), 0u);
    MaybeError err = checkValidity(expired.cert.get());
    ASSERT_TRUE(err);
    // The validity line names the same problem, up to the clock's milliseconds.
    EXPECT_TRUE(contains(s,
                         "\n  Certificate is invalid due to x509: certificate has expired or "
                         "is not yet valid: Certificate is expired because the current time "));
    EXPECT_TRUE(contains(s, "\n  Subject Alternative Names (SANs) are old.test, 10.1.2.3\n"));
    EXPECT_TRUE(contains(s, "  |  DNSNames: [\n  |    old.test\n  |  ]\n"));
    EXPECT_TRUE(contains(s, "  |  IPAddresses: [\n  |    10.1.2.3\n  |  ]\n"));
    // The key is on the P-256 curve, and 04 is the leading byte of an uncompressed point. The
    // digits after it vary, because the key is generated.
    EXPECT_TRUE(contains(
        s, "  |  PublicKeyAlgorithm: ECDSA\n  |  PublicKey: ECDSA curve=prime256v1 pub=04"));
    // The identifier depends on the generated root key, so its value cannot be compared. The pair
    // of checks asks that the line exists and that it carries something other than "not present".
    EXPECT_TRUE(contains(s, "  |  AuthorityKeyId: "));
    EXPECT_FALSE(contains(s, "  |  AuthorityKeyId: not present"));
}

}  // namespace
