// Uploads the database asks for, against the quendral-testdb program: client
// files a request names (and one it does not name, or names only as a value,
// or that cannot be read, or that shrinks or grows while it goes), deferred
// LOB values under the database's misbehaviours (no acknowledgement, a token
// the request did not register, a token asked for twice, chunks over the
// using-data limit, a cancel in the middle), file uploads stopped by a cancel
// or a deadline, two files asked for by one procedure text, a file asked for
// after a LOB value, and a CSV import of 100,000 rows. The program's journal
// shows the chunks and a digest of what arrived. An upload the driver cannot
// make ends the request on the database (574): nothing of it is stored.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "logon_support.h"
#include "quendralsql/ErrorUtil.h"
#include "requests_program.h"

using namespace std::chrono_literals;
using platform::sql::Value;

namespace {

using namespace e2e;

std::string sha256Hex(std::string_view s) {
    unsigned char abyDigest[EVP_MAX_MD_SIZE];
    unsigned int uLength = 0;
    EVP_Digest(s.data(), s.size(), abyDigest, &uLength, EVP_sha256(), nullptr);
    return logon_test::toHex(quendralsql::ByteView(abyDigest, uLength), true);
}

std::string letters(std::size_t uSize) {
    std::string s(uSize, 'a');
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

class Uploads : public RequestsProgram {
protected:
    void SetUp() override {
        RequestsProgram::SetUp();
        m_sDir = m_sConfig + ".files";
        std::filesystem::create_directories(m_sDir);
    }
    void TearDown() override {
        RequestsProgram::TearDown();
        std::filesystem::remove_all(m_sDir);
    }

    std::string writeFile(const std::string& sName, const std::string& sContent) const {
        const std::string sPath = m_sDir + "/" + sName;
        std::ofstream(sPath, std::ios::binary) << sContent;
        return sPath;
    }

    // The connection still serves requests: its protocol is in step.
    void expectUsable() { EXPECT_EQ(text(queryOne("SELECT 'still in step'")), "still in step"); }

    std::vector<nlohmann::json> uploads() const { return journal("Upload"); }

    std::string m_sDir;
};

// A file the request names goes in chunks of the request limit less 100; its
// bytes arrive whole and the statement stores them. An empty file is one
// empty chunk with the end parcel.
TEST_F(Uploads, NamedClientFileUploadsInChunks) {
    restart({{"config", {{"MaxRequestSizeInBytes", 100000}}}});
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE tf (k INTEGER, c BLOB)");
    struct Case {
        std::size_t uSize;
        std::uint64_t uChunks;
    };
    int k = 0;
    for (const Case& c : {Case{250000, 3}, Case{99900, 1}, Case{0, 1}}) {
        SCOPED_TRACE(c.uSize);
        ++k;
        const std::string sContent = patternBytes(c.uSize, static_cast<unsigned>(k));
        const std::string sPath = writeFile("in" + std::to_string(k) + ".bin", sContent);
        const std::size_t uElicitsBefore = journal("Elicit").size();
        exec(*m_conn,
             "INSERT INTO tf VALUES (" + std::to_string(k) + ", client_file('" + sPath + "'))");
        const auto aUploads = uploads();
        ASSERT_FALSE(aUploads.empty());
        const auto& up = aUploads.back();
        EXPECT_EQ(up.value("file", ""), sPath);
        EXPECT_EQ(up["chunks"], c.uChunks);
        EXPECT_EQ(up["bytes"], c.uSize);
        EXPECT_EQ(up["sha256"], sha256Hex(sContent));
        EXPECT_TRUE(up["complete"]);
        const auto aElicits = journal("Elicit");
        ASSERT_EQ(aElicits.size() - uElicitsBefore, c.uChunks);
        for (std::size_t i = uElicitsBefore; i < aElicits.size(); ++i) {
            const bool bLast = i + 1 == aElicits.size();
            EXPECT_EQ(aElicits[i]["flavors"],
                      bLast ? nlohmann::json({140, 141}) : nlohmann::json({140}));
        }
        EXPECT_EQ(bytesOf(queryOne("SELECT c FROM tf WHERE k = " + std::to_string(k))), sContent);
    }
}

// A chunk above the limit the database checks is refused: the request ends
// with the database's error, the remaining chunks are not sent, and the
// connection goes on.
TEST_F(Uploads, FileChunkOverTheLimitEndsTheRequestWithTheDatabaseError) {
    restart({{"config", {{"MaxRequestSizeInBytes", 100000}}},
             {"rules", {{{"action", "elicit_file"}, {"kind", "Start"}, {"bytes", 50000}}}}});
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    const std::string sPath = writeFile("big.bin", patternBytes(250000, 9));
    auto r = m_conn->ExecContext(platform::Context::background(),
                                 "SELECT length(client_file('" + sPath + "'))");
    ASSERT_FALSE(r);
    EXPECT_EQ(quendralsql::getErrorCode(r.error().text()), 8015) << r.error().text();
    EXPECT_NE(r.error().text().find(
                  "The elicited chunk of 99900 bytes exceeds the request size limit of 50000 "
                  "bytes."),
              std::string::npos)
        << r.error().text();
    EXPECT_EQ(journal("Elicit").size(), 1u);
    expectUsable();
}

// An upload the driver refused: the request failed with 574, the database got an
// unconditional Abort in place of the upload (none of its chunks), and nothing of the
// request is stored.
void expectUploadRefused(const std::string& sError, const std::vector<nlohmann::json>& aUploads,
                         const std::vector<nlohmann::json>& aAborts) {
    EXPECT_EQ(quendralsql::getErrorCode(sError), quendralsql::kErrUploadRefused) << sError;
    EXPECT_NE(sError.find("nothing of it is stored"), std::string::npos) << sError;
    ASSERT_FALSE(aUploads.empty());
    EXPECT_FALSE(aUploads.back()["complete"]);
    EXPECT_EQ(aUploads.back()["chunks"], 0);
    ASSERT_FALSE(aAborts.empty());
    EXPECT_EQ(aAborts.back()["abort"], "UCABORT");
}

// The database asks for a file the request text does not name (as the argument of
// client_file): the driver does not open it, and ends the request on the database, so
// that its INSERT stores nothing. The connection goes on.
TEST_F(Uploads, UnnamedClientFileIsRefusedWithTheProtocolInStep) {
    // a file that exists and is readable, asked for by a request that does not name it,
    // or names it only as a piece of a longer name, as a value, in a string, or in a
    // request marked QUENDRAL_UNTRUSTED
    const std::string sAsked = m_sConfig;
    restart({{"rules",
              {{{"action", "elicit_file"},
                {"kind", "Start"},
                {"text_contains", "refused"},
                {"file", sAsked}}}}});
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE tr (k INTEGER, v VARCHAR(1000))");
    struct Case {
        std::string sText;
        const char* pcCause;
    };
    const Case aCases[] = {
        {"INSERT INTO tr VALUES (1, 'refused')", "not named by the request"},
        {"INSERT INTO tr VALUES (2, 'refused'), (3, client_file('" + sAsked + ".bak'))",
         "not named by the request"},
        {"INSERT INTO tr VALUES (4, '" + sAsked + "') /* refused */", "not named by the request"},
        {"INSERT INTO tr VALUES (5, 'client_file(''" + sAsked + "'') refused')",
         "not named by the request"},
        {"{fn quendral_untrusted}INSERT INTO tr VALUES (6, length(client_file('" + sAsked +
             "'))) /* refused */",
         "QUENDRAL_UNTRUSTED"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sText);
        auto r = m_conn->ExecContext(platform::Context::background(), c.sText);
        ASSERT_FALSE(r);
        const std::string sError = r.error().text();
        EXPECT_NE(sError.find("File " + sAsked +
                              " was requested by the Quendral Database and could not be opened"),
                  std::string::npos)
            << sError;
        EXPECT_NE(sError.find(c.pcCause), std::string::npos) << sError;
        expectUploadRefused(sError, uploads(), journal("Abort"));
        EXPECT_EQ(uploads().back()["file"], sAsked);
        EXPECT_EQ(text(queryOne("SELECT COUNT(*) FROM tr")), "0");
        expectUsable();
    }
}

// A file is named by the path in client_file(...), compared with the one the database asks
// for after both are made absolute and normal; the request's own spelling is opened.
TEST_F(Uploads, ClientFileNamedInAnotherSpellingIsUploaded) {
    std::filesystem::create_directories(m_sDir + "/sub");
    const std::string sContent = patternBytes(3000, 61);
    const std::string sPath = writeFile("spelled.bin", sContent);
    restart({{"rules",
              {{{"action", "elicit_file"},
                {"kind", "Start"},
                {"text_contains", "INSERT INTO ts"},
                {"file", sPath}}}}});
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE ts (k INTEGER, c BLOB)");
    const std::string sSpelled = m_sDir + "/sub/.././spelled.bin";
    // named in a comment, as a procedure text names its sources (the test database's
    // client_file() looks the file up by the name it asked for)
    auto r = m_conn->ExecContext(
        platform::Context::background(),
        "INSERT INTO ts VALUES (1, NULL) /* client_file('" + sSpelled + "') */");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(uploads()[0]["file"], sPath);
    EXPECT_EQ(uploads()[0]["sha256"], sha256Hex(sContent));
    EXPECT_TRUE(uploads()[0]["complete"]);
}

// A named file that is missing, a directory, a FIFO or a device (opened
// without blocking) is not read: the request is ended on the database, so
// that nothing of it is stored, and fails with the reason.
TEST_F(Uploads, FilesThatCannotBeReadFailTheRequest) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE tf (k INTEGER, c BLOB)");
    const std::string sFifo = m_sDir + "/fifo";
    ASSERT_EQ(::mkfifo(sFifo.c_str(), 0600), 0);
    std::filesystem::create_directories(m_sDir + "/dir");
    struct Case {
        std::string sPath;
        std::string sCause;
    };
    int k = 0;
    for (const Case& c :
         {Case{m_sDir + "/missing.bin", "No such file or directory"},
          Case{m_sDir + "/dir", "not a regular file"}, Case{sFifo, "not a regular file"},
          Case{"/dev/zero", "not a regular file"}}) {
        SCOPED_TRACE(c.sPath);
        ++k;
        const auto tStart = std::chrono::steady_clock::now();
        auto r = m_conn->ExecContext(
            platform::Context::background(),
            "INSERT INTO tf VALUES (" + std::to_string(k) + ", client_file('" + c.sPath + "'))");
        EXPECT_LT(std::chrono::steady_clock::now() - tStart, 60s);  // a guard against a hang
        ASSERT_FALSE(r);
        const std::string sError = r.error().text();
        EXPECT_NE(sError.find("File " + c.sPath +
                              " was requested by the Quendral Database and could not be opened"),
                  std::string::npos)
            << sError;
        EXPECT_NE(sError.find(c.sCause), std::string::npos) << sError;
        expectUploadRefused(sError, uploads(), journal("Abort"));
        EXPECT_EQ(text(queryOne("SELECT COUNT(*) FROM tf")), "0");
        expectUsable();
    }
}

// A file that another process cuts short while it is uploaded ends the request on the
// database (nothing stored, 574 saying how far the file went); one that grows meanwhile
// goes as it was when it was opened.
TEST_F(Uploads, FileChangedDuringTheUploadGoesAsOpenedOrNotAtAll) {
    restart({{"config", {{"MaxRequestSizeInBytes", 100000}}},
             {"rules",
              {{{"action", "elicit_file"},
                {"kind", "Start"},
                {"text_contains", "INSERT INTO tf"},
                {"ack_delay_ms", 1500}}}}});
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE tf (k INTEGER, c BLOB)");
    struct Case {
        const char* pcName;
        bool bShrink;
    };
    int k = 0;
    for (const Case& c : {Case{"shrinks", true}, Case{"grows", false}}) {
        SCOPED_TRACE(c.pcName);
        ++k;
        const std::string sContent = patternBytes(250000, 70 + static_cast<unsigned>(k));
        const std::string sPath = writeFile(std::string(c.pcName) + ".bin", sContent);
        const std::size_t uElicitsBefore = journal("Elicit").size();
        std::thread changer([&] {
            // once the first chunk is on its way (read whole), while its acknowledgement waits
            const auto tEnd = std::chrono::steady_clock::now() + 60s;
            while (journal("Elicit").size() == uElicitsBefore &&
                   std::chrono::steady_clock::now() < tEnd)
                std::this_thread::sleep_for(5ms);
            if (c.bShrink)
                std::filesystem::resize_file(sPath, 50000);
            else
                std::ofstream(sPath, std::ios::binary | std::ios::app) << patternBytes(100000, 99);
        });
        auto r = m_conn->ExecContext(
            platform::Context::background(),
            "INSERT INTO tf VALUES (" + std::to_string(k) + ", client_file('" + sPath + "'))");
        changer.join();
        const std::string sCount =
            text(queryOne("SELECT COUNT(*) FROM tf WHERE k = " + std::to_string(k)));
        if (c.bShrink) {
            ASSERT_FALSE(r);
            const std::string sError = r.error().text();
            EXPECT_EQ(quendralsql::getErrorCode(sError), quendralsql::kErrUploadRefused) << sError;
            EXPECT_NE(sError.find("Failure reading from resource " + sPath), std::string::npos)
                << sError;
            EXPECT_NE(sError.find("the file ended after 99900 of the 250000 bytes it had when it "
                                  "was opened"),
                      std::string::npos)
                << sError;
            EXPECT_FALSE(uploads().back()["complete"]);
            EXPECT_EQ(sCount, "0");
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(uploads().back()["sha256"], sha256Hex(sContent));
            EXPECT_EQ(sCount, "1");
            EXPECT_EQ(bytesOf(queryOne("SELECT c FROM tf WHERE k = " + std::to_string(k))),
                      sContent);
        }
        expectUsable();
    }
}

// A deferred LOB under each misbehaviour of the database ends in a clear
// error or a correct upload, never a hang, and the same connection then
// uploads the value correctly. A token the request did not register (or a
// token asked for again) ends the request on the database: nothing of it is
// stored.
TEST_F(Uploads, DeferredLobVariants) {
    const std::string sBig = letters(150000);
    struct Case {
        std::string sName;
        nlohmann::json jRule;     // applies to the first INSERT only
        std::string sError;       // empty: the upload is correct
        std::int64_t nErrorCode;  // 0: not checked
        std::vector<std::pair<std::int64_t, std::int64_t>> aUploads;  // chunks, bytes
        const char* sRowsAfter;                                       // rows the statement stored
    };
    const std::vector<Case> aCases = {
        {"no acknowledgement",
         {{"action", "elicit_data"}, {"no_ack", true}},
         "The Quendral Database did not provide expected Received Elicit Data parcel",
         0,
         {{1, 64000}},
         "0"},
        // the ask for a value the application never bound is answered with an Abort
        {"unregistered token",
         {{"action", "elicit_data"}, {"token", 77777}},
         "asked for deferred LOB value 77777, which the request did not register or had sent "
         "already",
         quendralsql::kErrUploadRefused,
         {{0, 0}},
         "0"},
        {"negative token",
         {{"action", "elicit_data"}, {"token", -1}},
         "asked for deferred LOB value -1, which the request did not register or had sent "
         "already",
         quendralsql::kErrUploadRefused,
         {{0, 0}},
         "0"},
        {"repeated token",
         {{"action", "elicit_data"}, {"repeat", true}},
         "asked for deferred LOB value 1, which the request did not register or had sent already",
         quendralsql::kErrUploadRefused,
         {{3, 150000}, {0, 0}},
         "0"},
        // the value goes to the early ask; its turn finds it sent
        {"the request's own token before its turn",
         {{"action", "elicit_data"}, {"token", 1}},
         "asked for deferred LOB value 1, which the request did not register or had sent already",
         quendralsql::kErrUploadRefused,
         {{3, 150000}, {0, 0}},
         "0"},
        {"chunk over the using-data limit",
         {{"action", "elicit_data"}, {"bytes", 30000}},
         "The elicited chunk of 64008 bytes exceeds the using-data limit of 30000 bytes.",
         8015,
         {{0, 0}},
         "0"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        nlohmann::json jRule = c.jRule;
        jRule["kind"] = "Start";
        jRule["text_contains"] = "INSERT INTO tl";
        jRule["times"] = 1;
        restart({{"config", {{"MaxUsingDataSizeInBytes", 64100}}}, {"rules", {jRule}}});
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        exec(*m_conn, "CREATE TABLE tl (k INTEGER, c CLOB)");
        auto r = m_conn->ExecContext(platform::Context::background(),
                                     "INSERT INTO tl VALUES (1, ?)", {Value(sBig)});
        if (c.sError.empty()) {
            ASSERT_TRUE(r) << r.error().text();
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().text().find(c.sError), std::string::npos) << r.error().text();
            if (c.nErrorCode != 0) {
                EXPECT_EQ(quendralsql::getErrorCode(r.error().text()), c.nErrorCode)
                    << r.error().text();
            }
            if (c.nErrorCode == quendralsql::kErrUploadRefused)
                expectUploadRefused(r.error().text(), uploads(), journal("Abort"));
        }
        std::vector<std::pair<std::int64_t, std::int64_t>> aGot;
        for (const auto& up : uploads())
            aGot.emplace_back(up["chunks"], up["bytes"]);
        EXPECT_EQ(aGot, c.aUploads);
        EXPECT_EQ(text(queryOne("SELECT COUNT(*) FROM tl")), c.sRowsAfter);
        if (std::string(c.sRowsAfter) == "0")
            exec(*m_conn, "INSERT INTO tl VALUES (1, ?)", {Value(sBig)});
        EXPECT_EQ(text(queryOne("SELECT c FROM tl")), sBig);
        const auto aUploads = uploads();
        EXPECT_TRUE(std::any_of(aUploads.begin(), aUploads.end(), [&](const nlohmann::json& j) {
            return j["complete"] && j["sha256"] == sha256Hex(sBig);
        }));
    }
}

// A limit the database did not report (0), or one of 100 bytes or less,
// still gives chunks that make progress: the message limit is used.
TEST_F(Uploads, UnreportedUsingDataLimitFallsBackToTheMessageLimit) {
    for (int nLimit : {0, 100}) {
        SCOPED_TRACE(nLimit);
        restart({{"config", {{"MaxUsingDataSizeInBytes", nLimit}}},
                 {"rules", {{{"action", "elicit_data"}, {"bytes", 10000000}}}}});
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        exec(*m_conn, "CREATE TABLE tl (k INTEGER, c CLOB)");
        const std::string sBig = letters(150000);
        exec(*m_conn, "INSERT INTO tl VALUES (1, ?)", {Value(sBig)});
        ASSERT_EQ(uploads().size(), 1u);
        EXPECT_EQ(uploads()[0]["bytes"], 150000);
        EXPECT_EQ(text(queryOne("SELECT c FROM tl")), sBig);
    }
}

// A cancel while the second of five chunks waits for its acknowledgement
// takes effect before the third (on a slow machine it may come while the
// first one waits): an unconditional abort goes out, the request ends with
// 530, nothing is stored and the connection goes on.
TEST_F(Uploads, CancelInTheMiddleOfAnUploadSendsUcAbort) {
    restart({{"config", {{"MaxUsingDataSizeInBytes", 64100}}},
             {"rules",
              {{{"action", "delay"},
                {"kind", "Start"},
                {"text_contains", "INSERT INTO tl"},
                {"times", 1},
                {"delay_ms", 200}}}}});
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE tl (k INTEGER, c CLOB)");
    const std::string sBig = letters(320000);  // five chunks
    auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
    std::thread canceller([cancel = cancel] {
        // the ask comes at 200 ms, the first acknowledgement at 400, the second at 600
        std::this_thread::sleep_for(500ms);
        cancel();
    });
    auto r = m_conn->ExecContext(ctx, "INSERT INTO tl VALUES (1, ?)", {Value(sBig)});
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(quendralsql::getErrorCode(r.error().text()), 530) << r.error().text();
    const std::size_t uElicits = journal("Elicit").size();
    EXPECT_GE(uElicits, 1u);
    EXPECT_LE(uElicits, 2u);
    const auto aAborts = journal("Abort");
    ASSERT_EQ(aAborts.size(), 1u);
    EXPECT_EQ(aAborts[0]["abort"], "UCABORT");
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_FALSE(uploads()[0]["complete"]);
    EXPECT_EQ(text(queryOne("SELECT COUNT(*) FROM tl")), "0");
    exec(*m_conn, "INSERT INTO tl VALUES (1, ?)", {Value(sBig)});
    EXPECT_EQ(text(queryOne("SELECT c FROM tl")), sBig);
}

// A request binding a deferred LOB value (a CLOB and a VARBYTE past the inline limit), held
// by an abortable delay before the database asks for the value, and stopped there by a cancel
// or by its deadline: the database ends the request with the Abort, its upload with it, so
// nothing is uploaded or stored and the next request on the connection runs. Many times in
// a row, so that the connection is never out of step after one.
TEST_F(Uploads, AnAbortedRequestsUploadsEndWithIt) {
    struct Case {
        const char* sName;
        const char* sType;
        bool bDeadline;  // else a cancel
        std::int64_t nCode;
    };
    const Case aCases[] = {
        {"CLOB, cancel", "CLOB", false, 530},
        {"CLOB, deadline", "CLOB", true, 531},
        {"VARBYTE, cancel", "VARBYTE(100000)", false, 530},
    };
    constexpr int kTimes = 8;
    const std::string sBig = letters(70000);
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        // every held INSERT waits a minute before its ask, unless an Abort comes
        restart({{"rules",
                  {{{"action", "delay"},
                    {"kind", "Start"},
                    {"text_contains", "/*held*/"},
                    {"delay_ms", 60000},
                    {"abortable", true}}}}});
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        exec(*m_conn, std::string("CREATE TABLE tl (k INTEGER, c ") + c.sType + ")");
        const bool bBytes = std::string(c.sType).starts_with("VARBYTE");
        const Value value =
            bBytes
                ? Value(platform::sql::Bytes(std::vector<std::uint8_t>(sBig.begin(), sBig.end())))
                : Value(sBig);
        for (int n = 1; n <= kTimes; ++n) {
            SCOPED_TRACE(n);
            // the deadline, or the cancel once the database has the request, comes in the delay
            auto [ctx, cancel] =
                c.bDeadline ? platform::Context::withTimeout(platform::Context::background(), 2s)
                            : platform::Context::withCancel(platform::Context::background());
            std::thread canceller([&, n, cancel = cancel] {
                if (!c.bDeadline) {
                    EXPECT_TRUE(awaitStarts("/*held*/", static_cast<std::size_t>(n)));
                    std::this_thread::sleep_for(200ms);
                    cancel();
                }
            });
            auto r = m_conn->ExecContext(ctx, "/*held*/INSERT INTO tl VALUES (?, ?)",
                                         {Value(std::int32_t{n}), value});
            canceller.join();
            cancel();
            ASSERT_FALSE(r);
            EXPECT_EQ(quendralsql::getErrorCode(r.error().text()), c.nCode) << r.error().text();
            // the next request runs: an INSERT whose value is uploaded, and a query
            exec(*m_conn, "INSERT INTO tl VALUES (?, ?)", {Value(std::int32_t{-n}), value});
            expectUsable();
        }
        EXPECT_EQ(text(queryOne("SELECT COUNT(*) FROM tl WHERE k > 0")), "0");
        EXPECT_EQ(text(queryOne("SELECT COUNT(*) FROM tl WHERE k < 0")), std::to_string(kTimes));
        EXPECT_EQ(journal("Abort").size(), static_cast<std::size_t>(kTimes));
        // the values asked for were those of the requests that ran, each whole
        const auto aUploads = uploads();
        EXPECT_EQ(aUploads.size(), static_cast<std::size_t>(kTimes));
        for (const auto& up : aUploads) {
            EXPECT_TRUE(up["complete"]) << up.dump();
            EXPECT_EQ(up["sha256"], sha256Hex(sBig)) << up.dump();
        }
    }
}

// A client-file upload stopped by a cancel or by the request's deadline,
// between chunks or while a chunk's acknowledgement is awaited (one that
// comes late, after the abort went out, is not taken for the abort's
// answer): an unconditional abort goes out, the request ends with 530 / 531
// well before the database would have finished, nothing is stored, and the
// connection uploads the same file whole afterwards.
TEST_F(Uploads, ClientFileUploadStoppedByCancelOrDeadline) {
    struct Case {
        std::string sName;
        nlohmann::json jRule;  // applies to the first INSERT only
        bool bDeadline;        // else a cancel
        std::chrono::milliseconds stop;
        std::int64_t nCode;
        // chunks that went before the abort: at most this many (a slow machine may
        // stop the upload a chunk earlier), at least one
        std::size_t uElicits;
    };
    // Every chunk's acknowledgement comes 3 s after the chunk, and each stop a second or more
    // away from one, so that a busy machine does not move a stop past an acknowledgement.
    // After a deadline the abort's answer, which comes after the pending acknowledgement, is
    // awaited as long as that acknowledgement had been (at least a second).
    const nlohmann::json jLateAck = {{"action", "elicit_file"}, {"ack_delay_ms", 3000}};
    const std::vector<Case> aCases = {
        // the ask comes at once, the first acknowledgement at 3 s, the second at 6 s; the
        // deadline's abort answer is awaited until 7 s
        {"cancel while the second acknowledgement is awaited", jLateAck, false, 5000ms, 530, 2},
        {"deadline while the second acknowledgement is awaited", jLateAck, true, 5000ms, 531, 2},
        // the abort's answer comes after the first acknowledgement, at 3 s; the deadline's is
        // awaited until 4 s
        {"acknowledgement later than the deadline", jLateAck, true, 2000ms, 531, 1},
        {"cancel before a late acknowledgement", jLateAck, false, 1000ms, 530, 1},
    };
    const std::string sContent = patternBytes(450000, 31);  // five chunks
    const std::string sPath = writeFile("stopped.bin", sContent);
    const std::string sInsert = "INSERT INTO tf VALUES (1, client_file('" + sPath + "'))";
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        nlohmann::json jRule = c.jRule;
        jRule["kind"] = "Start";
        jRule["text_contains"] = "INSERT INTO tf";
        jRule["times"] = 1;
        restart({{"config", {{"MaxRequestSizeInBytes", 100000}}}, {"rules", {jRule}}});
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        exec(*m_conn, "CREATE TABLE tf (k INTEGER, c BLOB)");
        platform::ContextPtr ctx;
        platform::CancelFunc cancel;
        if (c.bDeadline) {
            std::tie(ctx, cancel) =
                platform::Context::withTimeout(platform::Context::background(), c.stop);
        } else {
            std::tie(ctx, cancel) = platform::Context::withCancel(platform::Context::background());
        }
        std::thread canceller([&] {
            if (!c.bDeadline) {
                std::this_thread::sleep_for(c.stop);
                cancel();
            }
        });
        const auto tStart = std::chrono::steady_clock::now();
        auto r = m_conn->ExecContext(ctx, sInsert);
        const auto elapsed = std::chrono::steady_clock::now() - tStart;
        canceller.join();
        cancel();
        ASSERT_FALSE(r);
        EXPECT_EQ(quendralsql::getErrorCode(r.error().text()), c.nCode) << r.error().text();
        // a guard against a hang, not a speed test: the code, the abort and the unfinished
        // upload below show that the request ended at its stop
        EXPECT_LT(elapsed, 60s);
        const std::size_t uElicits = journal("Elicit").size();
        EXPECT_GE(uElicits, 1u);
        EXPECT_LE(uElicits, c.uElicits);
        const auto aAborts = journal("Abort");
        ASSERT_EQ(aAborts.size(), 1u);
        EXPECT_EQ(aAborts[0]["abort"], "UCABORT");
        ASSERT_EQ(uploads().size(), 1u);
        EXPECT_FALSE(uploads()[0]["complete"]);
        EXPECT_EQ(text(queryOne("SELECT COUNT(*) FROM tf")), "0");
        exec(*m_conn, sInsert);
        EXPECT_EQ(bytesOf(queryOne("SELECT c FROM tf")), sContent);
    }
}

// A database that leaves a chunk unacknowledged and the abort unanswered
// cannot hold the request past its deadline for long: the request fails
// within about a second of it, and the session, whose stream is lost, is
// closed, so the next request fails at once with a clear error. The bounds
// are loose (a busy machine) and far below the five minutes the database waits.
TEST_F(Uploads, UnansweredUploadIsClosedAfterTheDeadline) {
    restart({{"config", {{"MaxRequestSizeInBytes", 100000}}},
             {"rules",
              {{{"action", "elicit_file"},
                {"kind", "Start"},
                {"text_contains", "INSERT INTO tf"},
                {"ack_delay_ms", 300000}}}}});
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE tf (k INTEGER, c BLOB)");
    const std::string sPath = writeFile("stalled.bin", patternBytes(250000, 5));
    auto [ctx, cancel] = platform::Context::withTimeout(platform::Context::background(), 300ms);
    const auto tStart = std::chrono::steady_clock::now();
    auto r = m_conn->ExecContext(ctx, "INSERT INTO tf VALUES (1, client_file('" + sPath + "'))");
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, 60s);
    cancel();
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text().empty());
    const auto tNext = std::chrono::steady_clock::now();
    auto next = m_conn->QueryContext(platform::Context::background(), "SELECT 1");
    EXPECT_LT(std::chrono::steady_clock::now() - tNext, 60s);
    ASSERT_FALSE(next);
    EXPECT_FALSE(next.error().text().empty());
}

// The request time-out passes while the response to the last chunk of an upload is on its
// way: the unconditional Abort finds the request finished and brings its response, of which
// the database still holds the rest. The rows come; closing them after one row cancels
// that response, so that the next request runs where one open response is allowed.
TEST_F(Uploads, AbortThatFoundTheUploadFinishedLeavesItsResponseToCancel) {
    // the response comes at 4.5 s, between the time-out at 3 s and the end of the wait for
    // the Abort's answer at 6 s
    restart({{"max_open_responses", 1},
             {"rules",
              {{{"action", "delay"},
                {"kind", "Start"},
                {"text_contains", "client_file"},
                {"delay_ms", 4500},
                {"skip_uploads", true},
                {"times", 1}}}}});
    m_conn = connect({{"max_message_body", "65000"}});
    ASSERT_TRUE(m_conn);
    const std::string sPath = writeFile("small.bin", "abc");
    auto rows = m_conn->QueryContext(
        platform::Context::background(),
        "{fn quendral_request_timeout(3)}WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 "
        "FROM c WHERE n < 30000) SELECT n, length(client_file('" +
            sPath + "')) FROM c");
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_TRUE((*rows)->Next());
    EXPECT_TRUE((*rows)->Close());
    const auto aAborts = journal("Abort");
    ASSERT_EQ(aAborts.size(), 1u);
    EXPECT_EQ(aAborts[0]["abort"], "UCABORT");
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_TRUE(uploads()[0]["complete"]);
    std::size_t uCancels = 0;
    for (const auto& j : journal("Continue"))
        uCancels += j.value("continue", "") == "CANCEL" ? 1 : 0;
    EXPECT_EQ(uCancels, 1u);
    expectUsable();
}

// A procedure text that names two client files (an external procedure's
// sources): its last segment is answered with two ELICITFILE asks in turn,
// each file goes whole (the second in several chunks), and the procedure is
// stored. When the second file cannot be read, the request is ended on the
// database in place of its upload: it fails naming the file, and the procedure
// is not stored.
TEST_F(Uploads, ProcedureTextElicitsTwoFiles) {
    restart({{"config", {{"MaxRequestSizeInBytes", 100000}}}});
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    const std::string sSource = patternBytes(1500, 41);
    const std::string sHeader = patternBytes(250000, 42);
    const std::string sSourcePath = writeFile("ext.c", sSource);
    const std::string sHeaderPath = writeFile("ext.h", sHeader);
    const auto procedureText = [&](const std::string& sName, const std::string& sSecond) {
        return "REPLACE PROCEDURE " + sName + " () BEGIN /* client_file('" + sSourcePath +
               "') client_file('" + sSecond + "') */ END;";
    };

    const std::string sText = procedureText("ext_proc", sHeaderPath);
    exec(*m_conn, sText);
    auto aUploads = uploads();
    ASSERT_EQ(aUploads.size(), 2u);
    EXPECT_EQ(aUploads[0]["file"], sSourcePath);
    EXPECT_EQ(aUploads[0]["chunks"], 1);
    EXPECT_EQ(aUploads[0]["sha256"], sha256Hex(sSource));
    EXPECT_EQ(aUploads[1]["file"], sHeaderPath);
    EXPECT_EQ(aUploads[1]["chunks"], 3);
    EXPECT_EQ(aUploads[1]["sha256"], sha256Hex(sHeader));
    for (const auto& up : aUploads)
        EXPECT_TRUE(up["complete"]);
    EXPECT_EQ(text(queryOne("SHOW PROCEDURE ext_proc")), sText);

    const std::string sMissing = m_sDir + "/missing.h";
    auto r = m_conn->ExecContext(platform::Context::background(),
                                 procedureText("broken_proc", sMissing));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("File " + sMissing +
                                    " was requested by the Quendral Database and could not be "
                                    "opened"),
              std::string::npos)
        << r.error().text();
    aUploads = uploads();
    ASSERT_EQ(aUploads.size(), 4u);
    EXPECT_EQ(aUploads[2]["sha256"], sha256Hex(sSource));
    EXPECT_EQ(aUploads[3]["file"], sMissing);
    expectUploadRefused(r.error().text(), aUploads, journal("Abort"));
    auto shown =
        m_conn->QueryContext(platform::Context::background(), "SHOW PROCEDURE broken_proc");
    EXPECT_FALSE(shown && !readAll(**shown).empty()) << "the procedure was stored";
    expectUsable();
}

// The database asks for a client file after it took a deferred LOB value of
// the same request: both are answered in the order asked, and the row holds
// both values.
TEST_F(Uploads, FileElicitedAfterALobUpload) {
    restart({{"config", {{"MaxUsingDataSizeInBytes", 64100}, {"MaxRequestSizeInBytes", 100000}}},
             {"rules",
              {{{"action", "elicit_file"},
                {"kind", "Start"},
                {"text_contains", "INSERT INTO tm"},
                {"after_data", true}}}}});
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE tm (k INTEGER, c CLOB, b BLOB)");
    const std::string sBig = letters(150000);
    const std::string sContent = patternBytes(120000, 51);
    const std::string sPath = writeFile("after.bin", sContent);
    exec(*m_conn, "INSERT INTO tm VALUES (1, ?, client_file('" + sPath + "'))", {Value(sBig)});
    const auto aUploads = uploads();
    ASSERT_EQ(aUploads.size(), 2u);
    EXPECT_TRUE(aUploads[0].contains("token"));
    EXPECT_EQ(aUploads[0]["chunks"], 3);
    EXPECT_EQ(aUploads[0]["sha256"], sha256Hex(sBig));
    EXPECT_EQ(aUploads[1]["file"], sPath);
    EXPECT_EQ(aUploads[1]["chunks"], 2);
    EXPECT_EQ(aUploads[1]["sha256"], sha256Hex(sContent));
    EXPECT_EQ(text(queryOne("SELECT c FROM tm")), sBig);
    EXPECT_EQ(bytesOf(queryOne("SELECT b FROM tm")), sContent);
}

// 100,000 CSV records imported in segments land whole.
TEST_F(Uploads, CsvImportOf100000Rows) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    const std::string sPath = m_sDir + "/rows.csv";
    std::int64_t nSum = 0;
    std::int64_t nLengths = 0;
    {
        std::ofstream out(sPath);
        out << "k,v\n";
        for (std::int64_t k = 1; k <= 100000; ++k) {
            const std::string v =
                k % 7 == 0 ? "r" + std::to_string(k) + ",x" : "r" + std::to_string(k);
            out << k << ',' << (k % 7 == 0 ? "\"" + v + "\"" : v) << '\n';
            nSum += k;
            nLengths += static_cast<std::int64_t>(v.size());
        }
    }
    exec(*m_conn, "CREATE TABLE ti (k INTEGER, v VARCHAR(20))");
    auto imported = m_conn->ExecContext(
        platform::Context::background(),
        "{fn quendral_read_csv(" + sPath + ")}INSERT INTO ti VALUES (?, ?)", {});
    ASSERT_TRUE(imported) << imported.error().text();
    // The rows affected are those of every segment, not of the last one.
    EXPECT_GT(journal("Start").size(), 3u);
    auto nAffected = imported->RowsAffected();
    ASSERT_TRUE(nAffected) << nAffected.error().text();
    EXPECT_EQ(*nAffected, 100000);
    auto rows = m_conn->QueryContext(platform::Context::background(),
                                     "SELECT COUNT(*), SUM(k), SUM(LENGTH(v)), COUNT(DISTINCT k) "
                                     "FROM ti");
    ASSERT_TRUE(rows) << rows.error().text();
    const auto got = readAll(**rows);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(text(got[0][0]), "100000");
    EXPECT_EQ(text(got[0][1]), std::to_string(nSum));
    EXPECT_EQ(text(got[0][2]), std::to_string(nLengths));
    EXPECT_EQ(text(got[0][3]), "100000");
    for (const auto& [k, v] : {std::pair{1, "r1"}, std::pair{7, "r7,x"}, std::pair{65536, "r65536"},
                               std::pair{99999, "r99999"}, std::pair{100000, "r100000"}}) {
        EXPECT_EQ(text(queryOne("SELECT v FROM ti WHERE k = " + std::to_string(k))), v) << k;
    }
}

// A CSV record the database refuses on its own (statement independence)
// fails the import with 528 naming it, although its segment succeeded; the
// other records are in the table.
TEST_F(Uploads, CsvRecordsRefusedOnTheirOwnFailTheImport) {
    restart({{"config", {{"StatementIndependenceSupport", 1}}},
             {"rules",
              {{{"action", "fail_rows"},
                {"kind", "Start"},
                {"text_contains", "INSERT INTO tf"},
                {"rows", {3, 6}},
                {"code", 2801},
                {"message", "Duplicate row refused"}}}}});
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    const std::string sPath = m_sDir + "/few.csv";
    {
        std::ofstream out(sPath);
        out << "k,v\n";
        for (int k = 1; k <= 8; ++k)
            out << k << ",r" << k << '\n';
    }
    exec(*m_conn, "CREATE TABLE tf (k INTEGER, v VARCHAR(20))");
    auto r = m_conn->ExecContext(
        platform::Context::background(),
        "{fn quendral_read_csv(" + sPath + ")}INSERT INTO tf VALUES (?, ?)", {});
    ASSERT_FALSE(r);
    const std::string sErr = r.error().text();
    EXPECT_NE(sErr.find("[Error 528] A failure occurred while executing rows 3 through 6 of a "
                        "batch request."),
              std::string::npos)
        << sErr;
    EXPECT_NE(sErr.find("Duplicate row refused"), std::string::npos) << sErr;
    EXPECT_EQ(text(queryOne("SELECT COUNT(*) FROM tf")), "6");
}

}  // namespace
