// Values past the inline limits (uploaded when the database asks for them) against the
// quendral-testdb program: a batch sent as several requests keeps every value of every
// row; a call the driver refuses keeps none of its values (no later request is given one,
// memory stays flat); a send-only request refuses such values up front;
// and a cancel reaches a call binding a large value from its first moment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "requests_program.h"
#include "support/CapturedStdout.h"
#include "support/HostSession.h"
#include "support/HostTestdb.h"

using namespace std::chrono_literals;
using platform::sql::Value;

namespace {

using namespace e2e;

// Text of uSize bytes that tells its row (nSeed) apart from every other.
std::string rowText(std::size_t uSize, int nSeed) {
    std::string s(uSize, 'a');
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(nSeed) * 13) % 26);
    return s;
}

Value bytesValue(const std::string& s) {
    return Value(platform::sql::Bytes::copyOf(std::string_view(s)));
}

std::int64_t codeOf(const std::string& sError) {
    return quendralsql::getErrorCode(sError);
}

class LargeValues : public RequestsProgram {
protected:
    // The rows of a query, each value as its bytes.
    std::vector<std::vector<std::string>> rowsOf(const std::string& sSQL) {
        auto rows = m_conn->QueryContext(platform::Context::background(), sSQL);
        EXPECT_TRUE(rows) << sSQL << ": " << rows.error().text();
        std::vector<std::vector<std::string>> a;
        if (!rows)
            return a;
        for (const auto& row : readAll(**rows)) {
            a.emplace_back();
            for (const Value& v : row)
                a.back().push_back(bytesOf(v));
        }
        return a;
    }

    std::string count(const std::string& sTable) {
        return text(queryOne("SELECT COUNT(*) FROM " + sTable));
    }

    std::size_t startsOf(const std::string& sText) const {
        std::size_t n = 0;
        for (const std::string& s : startTexts())
            n += s == sText ? 1 : 0;
        return n;
    }
};

// A batch whose rows go out in several requests (the inline values fill each request):
// each request uploads the deferred values of its own rows, so that every row is stored
// with its exact bytes, the call succeeds and no row is called not executed.
TEST_F(LargeValues, BatchOverSeveralRequestsKeepsEveryValue) {
    struct Case {
        const char* pcName;
        const char* pcColumns;
        std::size_t uRows;
        std::size_t uInline;    // the inline value's bytes
        std::size_t uDeferred;  // the deferred value's bytes
        bool bBytes;
    };
    const Case aCases[] = {
        {"VARCHAR inline, CLOB deferred", "k INTEGER, v VARCHAR(32000), c CLOB", 20, 31000, 40000,
         false},
        {"VARBYTE inline, BLOB deferred", "k INTEGER, v VARBYTE(64000), c BLOB", 12, 63000, 70000,
         true},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        restart(nlohmann::json::object());
        m_conn = connect({{"max_message_body", "200000"}});
        ASSERT_TRUE(m_conn);
        exec(*m_conn, std::string("CREATE TABLE tb (") + c.pcColumns + ")");
        const auto value = [&](std::size_t uSize, int nSeed) {
            return c.bBytes ? patternBytes(uSize, static_cast<unsigned>(nSeed))
                            : rowText(uSize, nSeed);
        };
        std::vector<std::vector<Value>> aRows;
        for (std::size_t k = 1; k <= c.uRows; ++k) {
            const int n = static_cast<int>(k);
            const std::string sInline = value(c.uInline, n);
            const std::string sDeferred = value(c.uDeferred, 1000 + n);
            aRows.push_back({Value(static_cast<std::int32_t>(n)),
                             c.bBytes ? bytesValue(sInline) : Value(sInline),
                             c.bBytes ? bytesValue(sDeferred) : Value(sDeferred)});
        }
        const std::string sInsert = "INSERT INTO tb VALUES (?, ?, ?)";
        auto r = m_conn->ExecContext(platform::Context::background(), sInsert,
                                     {Value(platform::sql::makeBatch(std::move(aRows)))});
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_GE(startsOf(sInsert), 3u);
        const auto got = rowsOf("SELECT k, v, c FROM tb ORDER BY k");
        ASSERT_EQ(got.size(), c.uRows);
        for (std::size_t k = 1; k <= c.uRows; ++k) {
            SCOPED_TRACE(k);
            const int n = static_cast<int>(k);
            EXPECT_EQ(got[k - 1][0], std::to_string(k));
            EXPECT_TRUE(got[k - 1][1] == value(c.uInline, n));
            EXPECT_TRUE(got[k - 1][2] == value(c.uDeferred, 1000 + n))
                << got[k - 1][2].size() << " bytes";
        }
        for (const auto& up : journal("Upload"))
            EXPECT_EQ(up["bytes"], c.uDeferred);
    }
}

// A call the driver refuses after it registered a large value (a batch row of another
// type, a row with fewer values, a row too big for a request) keeps none of it: the next
// request, whose database asks for that value's token first, is not given it; the request
// is ended with nothing stored instead.
TEST_F(LargeValues, RefusedCallLeavesNoValueForALaterRequest) {
    const std::string sBig = rowText(1000000, 1);
    struct Case {
        const char* pcName;
        const char* pcMessageBody;
        std::vector<std::vector<Value>> aRows;
        std::int64_t nCode;  // of the refusal
    };
    const std::vector<Case> aCases = {
        {"a row of another type",
         "2097152",
         {{Value(std::int32_t{1}), Value(sBig), Value("x")},
          {Value(std::int32_t{2}), Value(std::int32_t{7}), Value("y")}},
         quendralsql::kErrBatchTypeMismatch},
        {"a row with fewer values",
         "2097152",
         {{Value(std::int32_t{1}), Value(sBig), Value("x")}, {Value(std::int32_t{2}), Value("y")}},
         quendralsql::kErrBatchParameterCount},
        {"a row too big for a request",
         "20000",
         {{Value(std::int32_t{1}), Value(sBig), Value(rowText(31000, 2))},
          {Value(std::int32_t{2}), Value(sBig), Value("y")}},
         0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        restart({{"rules",
                  {{{"action", "elicit_data"},
                    {"kind", "Start"},
                    {"text_contains", "INSERT INTO later"},
                    {"token", 1}}}}});
        m_conn = connect({{"max_message_body", c.pcMessageBody}});
        ASSERT_TRUE(m_conn);
        exec(*m_conn, "CREATE TABLE refused (k INTEGER, c CLOB, v VARCHAR(32000))");
        exec(*m_conn, "CREATE TABLE later (k INTEGER, c CLOB)");
        auto refused = m_conn->ExecContext(platform::Context::background(),
                                           "INSERT INTO refused VALUES (?, ?, ?)",
                                           {Value(platform::sql::makeBatch(c.aRows))});
        ASSERT_FALSE(refused);
        if (c.nCode != 0) {
            EXPECT_EQ(codeOf(refused.error().text()), c.nCode) << refused.error().text();
        }
        EXPECT_EQ(startsOf("INSERT INTO refused VALUES (?, ?, ?)"), 0u);
        auto r = m_conn->ExecContext(platform::Context::background(),
                                     "INSERT INTO later VALUES (1, ?)", {Value(rowText(40000, 3))});
        ASSERT_FALSE(r);
        EXPECT_EQ(codeOf(r.error().text()), quendralsql::kErrUploadRefused) << r.error().text();
        EXPECT_NE(r.error().text().find("asked for deferred LOB value 1, which the request did "
                                        "not register or had sent already"),
                  std::string::npos)
            << r.error().text();
        for (const auto& up : journal("Upload"))
            EXPECT_EQ(up["bytes"], 0) << up.dump();
        EXPECT_EQ(count("later"), "0");
        EXPECT_EQ(count("refused"), "0");
    }
}

// Any number of refused calls binding large values leave the heap where it was: each
// call's values go with it.
TEST_F(LargeValues, RefusedCallsKeepTheHeapFlat) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE refused (k INTEGER, c CLOB)");
    const std::string sBig = rowText(2000000, 4);
    const auto refuse = [&] {
        auto r = m_conn->ExecContext(
            platform::Context::background(), "INSERT INTO refused VALUES (?, ?)",
            {Value(platform::sql::makeBatch({{Value(std::int32_t{1}), Value(sBig)},
                                             {Value(std::int32_t{2}), Value(std::int32_t{3})}}))});
        EXPECT_FALSE(r);
    };
    refuse();  // what the first call makes for good is not counted
    const std::size_t uBefore = heapInUse();
    for (int i = 0; i < 40; ++i)
        refuse();
    const std::size_t uAfter = heapInUse();
    // 40 calls of 2 MB kept would be 80 MB
    EXPECT_LT(uAfter, uBefore + 16 * 1024 * 1024) << (uAfter - uBefore) << " bytes more";
    exec(*m_conn, "INSERT INTO refused VALUES (1, ?)", {Value(sBig)});
    EXPECT_TRUE(bytesOf(queryOne("SELECT c FROM refused")) == sBig);
}

// A send-only request cannot upload (the database would ask before its answer, which a
// later request reads): a value past the inline limit is refused before anything is sent,
// with the limit named, and the session goes on; values within it still go send-only.
TEST_F(LargeValues, SendOnlyRequestRefusesAValuePastTheInlineLimit) {
    m_conn = connect();
    ASSERT_TRUE(m_conn);
    exec(*m_conn, "CREATE TABLE ts (k INTEGER, c CLOB)");
    const std::string sSendOnly = "{fn quendral_provide(request_scope_send_only)}";
    const std::string sReceiveOnly = "{fn quendral_provide(request_scope_receive_only)}";
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        auto r = m_conn->ExecContext(platform::Context::background(),
                                     sSendOnly + "INSERT INTO ts VALUES (?, ?)",
                                     {Value(std::int32_t{k}), Value(rowText(100000, k))});
        ASSERT_FALSE(r);
        const std::string sError = r.error().text();
        EXPECT_EQ(codeOf(sError), quendralsql::kErrValueTooLongInline) << sError;
        EXPECT_NE(sError.find("Parameter 2 is too long to be sent inline"), std::string::npos)
            << sError;
        EXPECT_NE(sError.find("32000 bytes"), std::string::npos) << sError;
        EXPECT_NE(sError.find("a send-only request"), std::string::npos) << sError;
    }
    EXPECT_EQ(startsOf("INSERT INTO ts VALUES (?, ?)"), 0u);
    for (int k = 1; k <= 3; ++k)
        exec(*m_conn, sSendOnly + "INSERT INTO ts VALUES (?, ?)",
             {Value(std::int32_t{k}), Value(rowText(1000, k))});
    for (int k = 1; k <= 3; ++k)
        exec(*m_conn, sReceiveOnly);
    const auto got = rowsOf("SELECT k, c FROM ts ORDER BY k");
    ASSERT_EQ(got.size(), 3u);
    for (int k = 1; k <= 3; ++k)
        EXPECT_TRUE(got[static_cast<std::size_t>(k) - 1][1] == rowText(1000, k));
}

// ---- a cancel from the call's first moment ----------------------------------------------

// goCreateRows binding a 64 MB value, goCancelRequest a few milliseconds after the call
// wrote its first TRACE line (while it still copies its bind buffer): the call ends with
// 530 and stores nothing. The lines of both calls, in the order they were written, show
// that the cancel came after the call began; a round where the cancel came first is not
// counted.
TEST_F(LargeValues, CancelInTheFirstMomentsOfABigCallEndsIt) {
    testsupport::HostSession setup(hostParams());
    ASSERT_TRUE(setup.connected()) << setup.error();
    ASSERT_EQ(setup.run("CREATE TABLE tc (k INTEGER, c CLOB)").sError, "");
    const std::string sBig = rowText(64 * 1024 * 1024, 6);
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    int nCounted = 0;
    for (int nRound = 1; nRound <= 20 && nCounted < 3; ++nRound) {
        SCOPED_TRACE(nRound);
        testsupport::HostSession con(hostParams());
        ASSERT_TRUE(con.connected()) << con.error();
        testsupport::HostBindBuffer buffer;
        buffer.row({testsupport::HostValue::integer(nRound), testsupport::HostValue::text(sBig)});
        const std::vector<std::uint8_t> aby = buffer.bytes();
        const std::string sText = "INSERT INTO tc VALUES (?, ?)";
        const auto delay = std::chrono::microseconds(2000 + rng() % 8000);
        std::string sError;
        std::string sLog;
        {
            testsupport::CapturedStdout captured;
            std::atomic<bool> bCalled{false};
            std::thread canceller([&] {
                // the call's first line, then the delay
                const auto tEnd = std::chrono::steady_clock::now() + 60s;
                while (!bCalled &&
                       captured.text().find("> enter goCreateRows") == std::string::npos &&
                       std::chrono::steady_clock::now() < tEnd)
                    std::this_thread::sleep_for(100us);
                std::this_thread::sleep_for(delay);
                char* pcError = nullptr;
                goCancelRequest(1, con.handle(), &pcError);
                testsupport::takeHostError(pcError);
            });
            char* pcError = nullptr;
            std::uint64_t uRows = 0;
            goCreateRows(1, con.handle(), const_cast<char*>(sText.c_str()), aby.size(),
                         const_cast<std::uint8_t*>(aby.data()), &pcError, &uRows);
            bCalled = true;
            canceller.join();
            sError = testsupport::takeHostError(pcError).value_or("");
            if (sError.empty() && uRows != 0)
                (void)con.closeRows(uRows);
            captured.restore();
            sLog = captured.text();
        }
        const std::size_t uCall = sLog.find("> enter goCreateRows");
        const std::size_t uCancel = sLog.find("> enter goCancelRequest");
        const std::size_t uLeave = sLog.find("< leave goCreateRows");
        ASSERT_NE(uCall, std::string::npos);
        ASSERT_NE(uCancel, std::string::npos);
        const auto stored =
            setup.run("SELECT COUNT(*) FROM tc WHERE k = " + std::to_string(nRound));
        ASSERT_EQ(stored.sError, "");
        ASSERT_EQ(stored.aRows.size(), 1u);
        if (uCancel < uCall || (uLeave != std::string::npos && uLeave < uCancel))
            continue;  // the cancel came before the call or after it
        ++nCounted;
        EXPECT_EQ(codeOf(sError), quendralsql::kErrRequestCanceled)
            << "cancel " << delay.count() << " us after the call began: " << sError;
        EXPECT_EQ(stored.aRows[0][0], "0");
    }
    EXPECT_GE(nCounted, 1);
}

}  // namespace
