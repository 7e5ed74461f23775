// Uploads the database asks for, against a scripted database: the chunks of
// a deferred LOB, an unregistered token, a missing ELICITDATARECEIVED, client
// files (named by the request, not named, missing, empty, a directory), a
// cancel between chunks and what the Abort it sends leaves to cancel.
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
    con->m_config = c;
    return con;
}

Status run(quendralConnection& con, const std::string& sSQL,
           const platform::ContextPtr& ctx = nullptr) {
    return toStatus(connectionExecContext(con, ctx, sSQL, {}).err);
}

}  // namespace

TEST(ElicitedUploads, DeferredLobGoesInChunksOfTheUsingDataLimit) {
    ScopedShim shim;
    UploadDatabase db;
    auto con = session(db);
    const std::int32_t nToken = registerDeferredLob(*con, Bytes(150000, 'x'));
    db.elicit = parcel(PCLELICITDATA, u32Body(static_cast<std::uint32_t>(nToken)));
    ASSERT_TRUE(run(*con, "INSERT INTO t VALUES (1)"));
    bool bEnded = false;
    EXPECT_EQ(db.chunkSizes(&bEnded), (std::vector<std::size_t>{64008, 64000, 22000}));
    EXPECT_TRUE(bEnded);
    EXPECT_TRUE(unRegisterDeferredLob(*con, nToken).empty());  // uploaded once
}

// The database gets only the length field, so the exchange stays in step,
// but the request fails: the database holds an empty value nobody gave.
TEST(ElicitedUploads, UnregisteredTokenSendsOnlyTheLengthFieldAndFails) {
    ScopedShim shim;
    UploadDatabase db;
    auto con = session(db);
    db.elicit = parcel(PCLELICITDATA, u32Body(999));
    auto st = run(*con, "INSERT INTO t VALUES (1)");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("asked for deferred LOB value 999, which the request did "
                                     "not register or had sent already"),
              std::string::npos)
        << st.error().text();
    bool bEnded = false;
    EXPECT_EQ(db.chunkSizes(&bEnded), std::vector<std::size_t>{8});
    EXPECT_TRUE(bEnded);
}

TEST(ElicitedUploads, MissingReceivedParcelFailsTheRequest) {
    ScopedShim shim;
    UploadDatabase db;
    db.bSkipReceived = true;
    auto con = session(db);
    const std::int32_t nToken = registerDeferredLob(*con, Bytes(100000, 'y'));
    db.elicit = parcel(PCLELICITDATA, u32Body(static_cast<std::uint32_t>(nToken)));
    auto st = run(*con, "INSERT INTO t VALUES (1)");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("did not provide expected Received Elicit Data parcel"),
              std::string::npos)
        << st.error().text();
}

TEST(ElicitedUploads, ClientFiles) {
    const std::string sDir = ::testing::TempDir() + "elicit_" + std::to_string(getpid());
    std::filesystem::create_directories(sDir);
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
    const Case aCases[] = {
        {"named", sData, "LOAD '" + sData + "'", {1000, 1000, 500}, nullptr},
        {"empty", sEmpty, "LOAD '" + sEmpty + "'", {0}, nullptr},
        {"not named by the request", sData, "LOAD 'other'", {0}, "not named by the request"},
        {"named as a piece of a longer name",
         sData,
         "LOAD '" + sData + ".bak'",
         {0},
         "not named by the request"},
        {"named unquoted in brackets", sData, "LOAD (" + sData + ")", {1000, 1000, 500}, nullptr},
        {"missing", sDir + "/none", "LOAD '" + sDir + "/none'", {0}, "could not be opened"},
        {"a directory", sDir, "LOAD '" + sDir + "'", {0}, "not a regular file"},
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
        EXPECT_TRUE(bEnded);
        if (c.error) {
            ASSERT_FALSE(st);
            EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
        } else {
            EXPECT_TRUE(st) << st.error().text();
        }
    }
    std::filesystem::remove_all(sDir);
}

TEST(ElicitedUploads, CancelBetweenChunksAbortsWith530) {
    ScopedShim shim;
    UploadDatabase db;
    auto con = session(db);
    auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
    // Cancelled while the first chunk is answered: no second chunk, an abort.
    db.onChunk = cancel;
    const std::int32_t nToken = registerDeferredLob(*con, Bytes(150000, 'z'));
    db.elicit = parcel(PCLELICITDATA, u32Body(static_cast<std::uint32_t>(nToken)));
    auto st = run(*con, "INSERT INTO t VALUES (1)", ctx);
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
