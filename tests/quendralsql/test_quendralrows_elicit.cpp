// Uploads the database asks for, against a scripted database: the chunks of
// a deferred LOB, a token the request does not hold, a missing
// ELICITDATARECEIVED, client files (named by the request, not named, missing,
// empty, a directory), a cancel between chunks and what the Abort it sends
// leaves to cancel; the paths a request text names as client files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "quendralsql/Config.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuendralRowsElicit.h"
#include "quendralsql/QuendralStatement.h"
#include "quendralsql/WireProtocol.h"
#include "support/ScriptedDatabase.h"
#include "support/ShimDouble.h"

using namespace quendralsql;
using namespace testsupport;

namespace {

Bytes u32Body(std::uint32_t u) {
    Bytes b;
    appendU32(b, u);
    return b;
}

Bytes elicitFileParcel(const std::string& sName) {
    Bytes b{0, 1, 1, 0};
    appendU16(b, static_cast<std::uint16_t>(sName.size()));
    b.insert(b.end(), sName.begin(), sName.end());
    return parcel(PCLELICITFILE, b);
}

// The Start is answered with the elicit parcel; every chunk but the last
// with ELICITDATARECEIVED (unless bSkipReceived), the last with a completed
// request.
struct UploadDatabase {
    Bytes elicit;
    bool bSkipReceived = false;
    std::function<void()> onChunk;  // runs before a chunk is answered
    // The answer to an Abort (default: the request aborted).
    std::optional<Bytes> abortAnswer;
    ScriptServer server{[this](const Bytes& m, int) -> std::optional<Bytes> {
        if (kindOf(m) == kKindElicit && onChunk)
            onChunk();
        if (kindOf(m) == kKindStart)
            return response(kKindStart, 1234, {elicit});
        if (kindOf(m) == kKindAbort)
            return abortAnswer.value_or(
                response(kKindAbort, 1234, {failureParcel(3110, "aborted")}));
        if (kindOf(m) == kKindContinue)
            return response(kKindContinue, 1234, completedRequest());
        const auto parcels = parcelsOf(m);
        if (parcels.size() > 1 && parcels.back().first == PCLENDMULTIPARTDATA)
            return response(kKindStart, 1234, completedRequest());
        if (bSkipReceived)
            return response(kKindStart, 1234, {successParcel()});
        return response(kKindStart, 1234, {parcel(PCLELICITDATARECEIVED)});
    }};

    // The MULTIPARTDATA body sizes of the Elicit messages, and whether the
    // last held the end parcel.
    std::vector<std::size_t> chunkSizes(bool* pEnded = nullptr) const {
        std::vector<std::size_t> a;
        for (const Bytes& m : receivedOfKind(server, kKindElicit)) {
            const auto parcels = parcelsOf(m);
            if (!parcels.empty() && parcels.front().first == PCLMULTIPARTDATA)
                a.push_back(parcels.front().second.size());
            if (pEnded)
                *pEnded = parcels.back().first == PCLENDMULTIPARTDATA;
        }
        return a;
    }
};

std::shared_ptr<quendralConnection> session(const UploadDatabase& db) {
    auto con = openSession(db.server.port(), true);
    auto c = std::make_shared<config>();
    c->M_uMaxUsingDataSizeInBytes = 64100;
    c->M_uMaxRequestSizeInBytes = 1100;
    c->M_uMaxResponseSizeInBytes = 1000000;
    c->M_uMultipartParcelAndLOBSupport = 1;  // values past 64 KB described
    con->m_config = c;
    return con;
}

Status run(quendralConnection& con, const std::string& sSQL,
           const platform::ContextPtr& ctx = nullptr) {
    return toStatus(connectionExecContext(con, ctx, sSQL, {}).err);
}

// The request with one bound text value: a value past 32,000 bytes is the
// request's deferred LOB, token 1 on a fresh session.
Status runWithValue(quendralConnection& con, const std::string& sSQL, std::string sValue,
                    const platform::ContextPtr& ctx = nullptr) {
    platform::sql::driver::NamedValues aArgs(1);
    aArgs[0].m_nOrdinal = 1;
    aArgs[0].m_value = platform::sql::Value(std::move(sValue));
    RowsOutcome out = connectionQueryContext(con, ctx, sSQL, aArgs);
    if (out.rows)
        (void)out.rows->closeRows();
    return toStatus(out.err);
}

// The driver ended the request on the database: an unconditional Abort went out, and the
// request failed with 574 naming why.
void expectEndedByAbort(const UploadDatabase& db, const Status& st, const char* pcWhy) {
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), kErrUploadRefused) << st.error().text();
    EXPECT_NE(st.error().text().find(pcWhy), std::string::npos) << st.error().text();
    const auto aAborts = receivedOfKind(db.server, kKindAbort);
    ASSERT_EQ(aAborts.size(), 1u);
    EXPECT_EQ(flavorsOf(aAborts[0]), std::vector<std::uint16_t>{PCLUCABORT});
}

}  // namespace

TEST(ElicitedUploads, DeferredLobGoesInChunksOfTheUsingDataLimit) {
    ScopedShim shim;
    UploadDatabase db;
    auto con = session(db);
    db.elicit = parcel(PCLELICITDATA, u32Body(1));
    const Status st = runWithValue(*con, "INSERT INTO t VALUES (?)", std::string(150000, 'x'));
    ASSERT_TRUE(st) << st.error().text();
    bool bEnded = false;
    EXPECT_EQ(db.chunkSizes(&bEnded), (std::vector<std::size_t>{64008, 64000, 22000}));
    EXPECT_TRUE(bEnded);
    EXPECT_TRUE(receivedOfKind(db.server, kKindAbort).empty());
    EXPECT_TRUE(con->m_mapDeferredLobs.empty());  // uploaded once, nothing kept
}

// A token the request does not hold - never registered, registered by the session
// for no request, the request's own sent already - is not answered with any
// value: the request is ended on the database, and nothing is kept.
TEST(ElicitedUploads, TokenTheRequestDoesNotHoldEndsTheRequest) {
    for (const std::uint32_t uToken : {999u, 1u}) {
        SCOPED_TRACE(uToken);
        ScopedShim shim;
        UploadDatabase db;
        auto con = session(db);
        db.elicit = parcel(PCLELICITDATA, u32Body(uToken));
        const std::int32_t nOther = registerDeferredLob(*con, Bytes(100, 'o'));  // token 1
        ASSERT_EQ(nOther, 1);
        // the request's own value is token 2
        auto st = runWithValue(*con, "INSERT INTO t VALUES (?)", std::string(40000, 'v'));
        expectEndedByAbort(db, st,
                           ("asked for deferred LOB value " + std::to_string(uToken) +
                            ", which the request did not register or had sent already")
                               .c_str());
        EXPECT_TRUE(db.chunkSizes().empty());
        // the session's own value stays; the request's went with it
        EXPECT_EQ(con->m_mapDeferredLobs.size(), 1u);
        EXPECT_TRUE(con->m_mapDeferredLobs.contains(1));
    }
}

TEST(ElicitedUploads, MissingReceivedParcelFailsTheRequest) {
    ScopedShim shim;
    UploadDatabase db;
    db.bSkipReceived = true;
    auto con = session(db);
    db.elicit = parcel(PCLELICITDATA, u32Body(1));
    auto st = runWithValue(*con, "INSERT INTO t VALUES (?)", std::string(100000, 'y'));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("did not provide expected Received Elicit Data parcel"),
              std::string::npos)
        << st.error().text();
}

TEST(ElicitedUploads, ClientFiles) {
    const std::string sDir = ::testing::TempDir() + "elicit_" + std::to_string(getpid());
    std::filesystem::create_directories(sDir + "/sub");
    const std::string sData = sDir + "/data.txt";
    const std::string sEmpty = sDir + "/empty.txt";
    std::ofstream(sData) << std::string(2500, 'd');
    std::ofstream(sEmpty).flush();
    struct Case {
        const char* name;
        std::string sAsked;    // the file the database asks for
        std::string sRequest;  // the request text
        std::vector<std::size_t> chunks;
        const char* error;  // in the request's error, or nullptr
    };
    const std::string sRelative =
        std::filesystem::relative(sData, std::filesystem::current_path()).string();
    const Case aCases[] = {
        {"named", sData, "LOAD client_file('" + sData + "')", {1000, 1000, 500}, nullptr},
        {"named in another spelling",
         sData,
         "LOAD CLIENT_FILE ( '" + sDir + "/./sub/../data.txt' )",
         {1000, 1000, 500},
         nullptr},
        {"named relative to the working directory",
         sData,
         "LOAD client_file('" + sRelative + "')",
         {1000, 1000, 500},
         nullptr},
        {"empty", sEmpty, "LOAD client_file('" + sEmpty + "')", {0}, nullptr},
        {"not named by the request", sData, "LOAD client_file('other')", {}, "not named"},
        {"named as a piece of a longer name",
         sData,
         "LOAD client_file('" + sData + ".bak')",
         {},
         "not named"},
        {"named only as a string value", sData, "LOAD '" + sData + "'", {}, "not named"},
        {"named in a string that holds a call",
         sData,
         "SELECT 'client_file(''" + sData + "'')'",
         {},
         "not named"},
        {"named in a marked request",
         sData,
         "{fn quendral_untrusted}LOAD client_file('" + sData + "')",
         {},
         "QUENDRAL_UNTRUSTED"},
        {"missing",
         sDir + "/none",
         "LOAD client_file('" + sDir + "/none')",
         {},
         "could not be opened"},
        {"a directory", sDir, "LOAD client_file('" + sDir + "')", {}, "not a regular file"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.name);
        ScopedShim shim;
        UploadDatabase db;
        db.elicit = elicitFileParcel(c.sAsked);
        auto con = session(db);
        auto st = run(*con, c.sRequest);
        bool bEnded = false;
        EXPECT_EQ(db.chunkSizes(&bEnded), c.chunks);
        if (c.error) {
            expectEndedByAbort(db, st, c.error);
        } else {
            EXPECT_TRUE(bEnded);
            EXPECT_TRUE(st) << st.error().text();
        }
    }
    std::filesystem::remove_all(sDir);
}

// The paths a request text names as client files, and what does not name one.
TEST(ElicitedUploads, ClientFilesNamedByARequestText) {
    std::string sNested;
    for (int i = 0; i < 100000; ++i)
        sNested += "/* -- ";
    struct Case {
        std::string sText;
        std::vector<std::string> asPaths;
    };
    const Case aCases[] = {
        {"INSERT INTO t VALUES (1, client_file('/a/b.bin'))", {"/a/b.bin"}},
        {"SELECT Client_File ( 'x' ), CLIENT_FILE('it''s')", {"x", "it's"}},
        {"SELECT secret FROM t", {}},
        {"INSERT INTO t VALUES ('/a/b.bin')", {}},
        {"SELECT 'client_file(''/a'')', \"client_file('/b')\"", {}},
        {"SELECT my_client_file('/a'), client_filex('/b'), client_file(name)", {}},
        {"SELECT client_file('/a' || 'b'), client_file('')", {}},
        {"SELECT client_file('/unclosed", {}},
        {"BEGIN /* client_file('/src.c') don't */ END -- client_file('/h.h')\n",
         {"/src.c", "/h.h"}},
        {"SELECT 1 /* unclosed client_file('/a')", {"/a"}},
        {"/* -- client_file('/a') */ -- /* client_file('/b')", {"/a", "/b"}},
        // comment marks in a comment are text: no depth to run out of
        {"/*" + std::string(300000, '/') + "*", {}},
        {std::string(200000, '/') + std::string(200000, '*'), {}},
        {sNested + "client_file('/n')", {"/n"}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sText);
        EXPECT_EQ(clientFilesNamed(c.sText), c.asPaths);
    }
}

TEST(ElicitedUploads, CancelBetweenChunksAbortsWith530) {
    ScopedShim shim;
    UploadDatabase db;
    auto con = session(db);
    auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
    // Cancelled while the first chunk is answered: no second chunk, an abort.
    db.onChunk = cancel;
    db.elicit = parcel(PCLELICITDATA, u32Body(1));
    auto st = runWithValue(*con, "INSERT INTO t VALUES (?)", std::string(150000, 'z'), ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(getErrorCode(st.error()), 530) << st.error().text();
    EXPECT_EQ(db.chunkSizes(), std::vector<std::size_t>{64008});
    EXPECT_EQ(receivedOfKind(db.server, kKindAbort).size(), 1u);
}

// An upload whose request's context ended before a chunk sends an unconditional Abort, and
// the Abort's answer alone says what the database still holds: nothing after the request's
// abort (3110) or a reply that ends the response, the response after a reply that leaves it
// held (the Abort found the request finished). Only that one is cancelled when the rows
// close.
TEST(ElicitedUploads, AbortBeforeAChunkLeavesOnlyAHeldResponseToCancel) {
    constexpr std::uint32_t kRequest = 77;
    struct Case {
        const char* sName;
        std::vector<Bytes> aAnswer;
        std::size_t uCancels;
    };
    const Case aCases[] = {
        {"the request aborted", {failureParcel(3110, "aborted")}, 0},
        {"the request finished, its response ended", completedRequest(), 0},
        {"the request finished, its response held", {successParcel(), parcel(PCLENDSTATEMENT)}, 1},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        ScopedShim shim;
        UploadDatabase db;
        db.abortAnswer = response(kKindAbort, 1234, c.aAnswer, 0, kRequest);
        auto con = session(db);
        const std::int32_t nToken = registerDeferredLob(*con, Bytes(10, 'q'));
        auto rows = std::make_shared<QuendralRows>(
            newQuendralStatement(*con, nullptr, "INSERT INTO t VALUES (1)"), false);
        rows->m_uRequestNumber = kRequest;  // the Start's reply asked for the value
        rows->m_setRequestLobTokens.insert(nToken);
        auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
        cancel();
        const ElicitOutcome out = processElicitDataParcel(
            *rows, ctx, parcel(PCLELICITDATA, u32Body(static_cast<std::uint32_t>(nToken))));
        ASSERT_TRUE(out.errCon);
        EXPECT_EQ(getErrorCode(*out.errCon), 530) << out.errCon->text();
        EXPECT_TRUE(db.chunkSizes().empty());
        ASSERT_EQ(receivedOfKind(db.server, kKindAbort).size(), 1u);
        EXPECT_EQ(flavorsOf(receivedOfKind(db.server, kKindAbort)[0]),
                  std::vector<std::uint16_t>{PCLUCABORT});
        ASSERT_TRUE(rows->closeRows());
        const auto aContinues = receivedOfKind(db.server, kKindContinue);
        ASSERT_EQ(aContinues.size(), c.uCancels);
        for (const Bytes& m : aContinues) {
            EXPECT_EQ(flavorsOf(m), std::vector<std::uint16_t>{PCLCANCEL});
            EXPECT_EQ(requestNumberOf(m), kRequest);
        }
    }
}
