// Session-level reply parcels: Assign reply, Failure/Error with the one code
// that is a warning, Success and Statement-status parcels, the success check
// of a whole reply, LSN and security policy, and malformed bodies.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quendralsql/ConParams.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionParcels.h"

namespace quendralsql {
namespace {

// Builds reply parcels byte by byte and checks how the parsing functions read them. The helpers
// append the fields of each body in wire order, makeParcel adds the parcel header, and reply()
// wraps finished parcels in a response message where a whole reply is needed. Results come back
// either as a value that is empty or holds an error on malformed input, or as fields set on the
// fixture's connection. This view borrows the string's bytes, so the string must outlive the
// makeParcel call that copies them.
ByteView textView(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The fixed part takes 8 bytes: statement number, a zero field, code and message length, two bytes
// each, followed by the text. The length is cut to 16 bits, so a message must stay under 65536
// bytes for the parcel to be consistent.
Bytes errorParcel(std::uint16_t uFlavor, std::uint16_t uCode, const std::string& sMsg,
                  std::uint16_t uStmt = 1) {
    Bytes body;
    appendU16(body, uStmt);
    appendU16(body, 0);
    appendU16(body, uCode);
    appendU16(body, static_cast<std::uint16_t>(sMsg.size()));
    return makeParcel(uFlavor, {ByteView(body), textView(sMsg)});
}

// The fixed part is 14 bytes (2 + 4 + 2 + 2 + 2 + 2) before the warning text. The malformed-body
// test relies on this size when it sends 13.
Bytes successParcel(std::uint16_t uStmt, std::uint32_t uCount, std::uint16_t uWarn,
                    std::uint16_t uActivity, const std::string& sWarn) {
    Bytes body;
    appendU16(body, uStmt);
    appendU32(body, uCount);
    appendU16(body, uWarn);
    appendU16(body, 3);  // field count
    appendU16(body, uActivity);
    appendU16(body, static_cast<std::uint16_t>(sWarn.size()));
    return makeParcel(PCLSUCCESS, {ByteView(body), textView(sWarn)});
}

// One item in the tail of a statement-status parcel. Only type 1 is written with uCode; for other
// types the code is dropped and sMsg becomes the whole item data.
struct Item {
    std::uint16_t uType;
    std::uint16_t uCode;
    std::string sMsg;
};

// The fixed part adds up to 28 bytes (1 + 1 + 2 + 4 + 2 + 2 + 8 + 4 + 4), so the first item starts
// at body offset 28. Adding a field here moves the offsets that the malformed-body test patches.
Bytes stmtStatusParcel(std::uint8_t uStatus, std::uint32_t uStmt, std::uint64_t uCount,
                       const std::vector<Item>& aItems) {
    Bytes body;
    body.push_back(uStatus);
    body.push_back(2);  // response mode
    appendU16(body, 0);
    appendU32(body, uStmt);
    appendU16(body, 4);  // field count
    appendU16(body, 1);  // Select
    appendU64(body, uCount);
    appendU32(body, 0);  // error code
    appendU32(body, 0);
    for (const Item& it : aItems) {
        Bytes data;
        // A warning item has its own 8-byte header inside the item data, with a text length
        // separate from the item length written below.
        if (it.uType == 1) {
            appendU16(data, it.uCode);
            appendU16(data, 7);  // component id
            appendU32(data, static_cast<std::uint32_t>(it.sMsg.size()));
        }
        data.insert(data.end(), it.sMsg.begin(), it.sMsg.end());
        appendU16(body, it.uType);
        // This outer length covers the inner header too: a warning with the text "abc" gives 8 + 3
        // = 11, while its inner length is 3.
        appendU32(body, static_cast<std::uint32_t>(data.size()));
        body.insert(body.end(), data.begin(), data.end());
    }
    return makeParcel(PCLSTMTSTATUS, {ByteView(body)});
}

// The session number travels in the message header and not in a parcel. An empty list is allowed
// and gives a message without parcels.
Bytes reply(std::initializer_list<Bytes> aParcels, std::uint32_t uSession = 0) {
    const std::vector<Bytes> v(aParcels);
    return makeMessage(kClassResponse, kKindStart, uSession, 0, 0, kCharsetUTF8, v);
}

class SessionParcels : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so connection state never passes between
    // tests, but it does build up from call to call within one.
    quendralConnection con{std::make_shared<ConParams>()};
};

TEST_F(SessionParcels, ErrorCode3514IsAWarning) {
    // The code decides here and not the parcel flavor: 3514 gives a warning from a Failure parcel,
    // and from an Error parcel below.
    auto out = processErrorParcel(con, std::nullopt, errorParcel(PCLFAILURE, 3514, "careful"));
    EXPECT_FALSE(out.err.has_value());
    EXPECT_EQ(out.warning.uWarningCode, 3514);
    EXPECT_EQ(out.warning.sRawWarningMsg, "careful");
    EXPECT_EQ(out.warning.sWarningMsg, "[Quendral Database] [Warning 3514] careful");

    auto empty = processErrorParcel(con, std::nullopt, errorParcel(PCLERROR, 3514, ""));
    EXPECT_FALSE(empty.err.has_value());
    EXPECT_EQ(empty.warning.uWarningCode, 3514);
    EXPECT_EQ(empty.warning.sWarningMsg, "");

    // The error passed in is a cause to be kept: the resulting text must hold both the server's
    // message and the cause. The warning code stays 0, so a caller can tell the two outcomes
    // apart.
    auto real = processErrorParcel(con, Error("cause text"),
                                   errorParcel(PCLERROR, 3807, "no such table", 2));
    ASSERT_TRUE(real.err.has_value());
    EXPECT_EQ(getErrorCode(real.err), 3807);
    EXPECT_NE(real.err->text().find("no such table"), std::string::npos);
    EXPECT_NE(real.err->text().find("cause text"), std::string::npos);
    EXPECT_EQ(real.warning.uWarningCode, 0);

    // This function reports the raw fields of the parcel, without the prefix that the warning text
    // gets.
    auto details = retrieveErrorParcelDetails(con, errorParcel(PCLFAILURE, 2631, "deadlock", 3));
    ASSERT_TRUE(details.has_value());
    EXPECT_EQ(details->uErrorCode, 2631);
    EXPECT_EQ(details->sMessage, "deadlock");
    EXPECT_EQ(details->uStatementNumber, 3);
}

TEST_F(SessionParcels, SuccessParcelFields) {
    // The largest 32-bit count has to come out as 4294967295; a signed step on the way would turn
    // it into a negative or sign-extended value.
    auto r = processSuccessParcel(con, successParcel(2, 0xFFFFFFFFu, 0, 3, ""));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->uStatementNumber, 2u);
    EXPECT_EQ(r->uActivityCount, 4294967295ull);
    EXPECT_EQ(r->uActivityType, 3);
    EXPECT_EQ(r->warning.sWarningMsg, "");

    // The code must be reported even when there is no formatted text, so callers cannot use the
    // text alone to detect a warning.
    auto w = processSuccessParcel(con, successParcel(1, 5, 3212, 1, ""));
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->warning.uWarningCode, 3212);
    EXPECT_EQ(w->warning.sWarningMsg, "");

    auto m = processSuccessParcel(con, successParcel(1, 5, 3212, 1, "truncated"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->warning.sWarningMsg, "[Quendral Database] [Warning 3212] truncated");
}

TEST_F(SessionParcels, StatementStatusWarningsAndFailure) {
    // With several warnings the code and raw text come from the last one, 22 and "second", while
    // the formatted text joins them all with newlines. The item of type 9 between them must be
    // stepped over by its length or "second" would not be found. The count needs more than 32
    // bits, which shows that the full 64-bit field is read.
    auto two = processStatementStatusParcel(
        con, stmtStatusParcel(0, 1, 0x123456789ull,
                              {{1, 11, "first"}, {9, 0, "skipped"}, {1, 22, "second"}}));
    ASSERT_TRUE(two.has_value());
    EXPECT_FALSE(two->err.has_value());
    EXPECT_EQ(two->outcome.uActivityCount, 0x123456789ull);
    EXPECT_EQ(two->outcome.warning.uWarningCode, 22);
    EXPECT_EQ(two->outcome.warning.sRawWarningMsg, "second");
    EXPECT_EQ(two->outcome.warning.sWarningMsg,
              "[Quendral Database] [Warning 11] first\n[Quendral Database] [Warning 22] second");

    // Code and text may come from different items: the code is 33 from the last one, while the raw
    // and formatted texts still belong to "first".
    auto silent = processStatementStatusParcel(
        con, stmtStatusParcel(0, 1, 1, {{1, 11, "first"}, {1, 33, ""}}));
    ASSERT_TRUE(silent.has_value());
    EXPECT_EQ(silent->outcome.warning.uWarningCode, 33);
    EXPECT_EQ(silent->outcome.warning.sRawWarningMsg, "first");
    EXPECT_EQ(silent->outcome.warning.sWarningMsg, "[Quendral Database] [Warning 11] first");

    // A status of 2 is a parcel that parsed well but reports a failed statement, so the outer
    // result has a value and the error sits in err. The warning item is not carried over.
    auto failed =
        processStatementStatusParcel(con, stmtStatusParcel(2, 1, 0, {{1, 11, "ignored"}}));
    ASSERT_TRUE(failed.has_value());
    ASSERT_TRUE(failed->err.has_value());
    EXPECT_EQ(getErrorCode(failed->err), 549);
    EXPECT_NE(failed->err->text().find("non-successful status code 2 for statement 1"),
              std::string::npos);
    EXPECT_EQ(failed->outcome.warning.uWarningCode, 0);
    EXPECT_EQ(failed->outcome.warning.sWarningMsg, "");
}

TEST_F(SessionParcels, ReplySuccessCheck) {
    struct Case {
        const char* sName;
        Bytes message;
        bool bRequire;
        std::int64_t nCode;  // -1 success, 0 error without code
        const char* sText;
    };
    // A Failure or Error parcel fails the reply whatever bRequire says, and 3514 counts as an
    // error here although processErrorParcel makes it a warning. bRequire only matters for the
    // other outcomes: a failed statement status, an unexpected parcel or no parcel at all is an
    // error when it is true and accepted when it is false.
    const Case cases[] = {
        {"success", reply({successParcel(1, 0, 0, 27, "")}), true, -1, ""},
        {"failure", reply({errorParcel(PCLFAILURE, 3514, "w")}), true, 3514, ""},
        {"failure not required", reply({errorParcel(PCLERROR, 3807, "x")}), false, 3807, ""},
        {"stmt status ok", reply({stmtStatusParcel(0, 1, 1, {})}), true, -1, ""},
        {"stmt status failed, required", reply({stmtStatusParcel(2, 1, 0, {})}), true, 549,
         "status code 2"},
        {"stmt status failed, not required", reply({stmtStatusParcel(2, 1, 0, {})}), false, -1, ""},
        {"unexpected required", reply({makeParcel(PCLLSN, {})}), true, 0,
         "Start Response message contains unexpected parcel PCLLSN 89"},
        {"unexpected not required", reply({makeParcel(PCLLSN, {})}), false, -1, ""},
        {"no parcel required", reply({}), true, 0, "contains no parcel"},
        {"no parcel not required", reply({}), false, -1, ""},
    };
    for (const Case& c : cases) {
        auto st = processMessageSuccessOrError(con, c.message, c.bRequire);
        if (c.nCode < 0) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a result that holds success.
            EXPECT_TRUE(st.has_value()) << c.sName << ": " << st.error().text();
            continue;
        }
        // This has to be an ASSERT, because the next lines read st.error(). A failure here also
        // ends the remaining cases.
        ASSERT_FALSE(st.has_value()) << c.sName;
        EXPECT_EQ(getErrorCode(st.error()), c.nCode) << c.sName;
        EXPECT_NE(st.error().text().find(c.sText), std::string::npos)
            << c.sName << ": " << st.error().text();
    }
}

TEST_F(SessionParcels, AssignLsnAndSecurityPolicy) {
    // The host id occupies the last two bytes, 92 and 93, so 94 is the smallest body that contains
    // it; the malformed-body test sends 93.
    Bytes assignBody(94, 0);
    putU16(assignBody, 92, 0x0102);
    ASSERT_TRUE(
        parseAssignResponse(con, reply({makeParcel(PCLASSIGNRSP, {ByteView(assignBody)})}, 4711)));
    EXPECT_EQ(con.m_uSessionNumber, 4711u);
    EXPECT_EQ(con.m_uHostID, 0x0102);

    // A Success parcel is accepted in place of the Assign reply. It has no host id, so only the
    // session number from the message header changes.
    ASSERT_TRUE(parseAssignResponse(con, reply({successParcel(1, 0, 0, 0, "")}, 99)));
    EXPECT_EQ(con.m_uSessionNumber, 99u);
    EXPECT_EQ(con.m_uHostID, 0x0102);  // unchanged

    // The number is four bytes, high byte first: 1 * 256 + 2 = 258. The temporary Bytes lives
    // until the end of the full expression, long enough for the view into it.
    ASSERT_TRUE(processLSNParcel(con, makeParcel(PCLLSN, {ByteView(Bytes{0, 0, 1, 2})})));
    EXPECT_EQ(con.m_uLogonSequenceNumber, 258u);

    // Byte 0 is the security flag, byte 1 the confidentiality flag, and the last four bytes the
    // level. The two 9s between them must not affect any of the three.
    ASSERT_TRUE(processSecurityPolicyParcel(
        con, makeParcel(PCLSECURITYPOLICY, {ByteView(Bytes{1, 0, 9, 9, 0, 0, 0, 5})})));
    EXPECT_EQ(con.m_uSecurityRequired, 1);
    EXPECT_EQ(con.m_uConfidentialityRequired, 0);
    EXPECT_EQ(con.m_uSecurityLevel, 5u);
}

TEST_F(SessionParcels, ShortBodiesAreMalformedNotOverRead) {
    const Bytes lyingError = [] {
        // Index 4 + 7 skips the 4-byte parcel header and lands on the low byte of the message
        // length, so a length of 3 becomes 200 while the parcel keeps its size.
        Bytes p = errorParcel(PCLFAILURE, 3807, "abc");
        p[4 + 7] = 200;  // message length far past the parcel
        return p;
    }();
    const Bytes lyingItem = [] {
        // The item starts at body offset 28 with a 2-byte type, so its 4-byte length ends at
        // offset 28 + 5. Patching that byte turns 11 into 99.
        Bytes p = stmtStatusParcel(0, 1, 1, {{1, 11, "abc"}});
        p[4 + 28 + 5] = 99;  // item data length past the body
        return p;
    }();
    // The zero-filled bodies in these checks are one byte shorter than the fixed part their parser
    // needs: 7 of 8, 13 of 14, 27 of 28, 3 of 4, 7 of 8 and 93 of 94.
    EXPECT_FALSE(retrieveErrorParcelDetails(con, makeParcel(PCLFAILURE, {ByteView(Bytes(7, 0))})));
    EXPECT_FALSE(retrieveErrorParcelDetails(con, lyingError));
    // processErrorParcel has no separate result for a parse failure, so a malformed parcel must
    // still surface as an error and not as an empty outcome.
    EXPECT_TRUE(processErrorParcel(con, std::nullopt, lyingError).err.has_value());
    EXPECT_FALSE(processSuccessParcel(con, makeParcel(PCLSUCCESS, {ByteView(Bytes(13, 0))})));
    EXPECT_FALSE(
        processStatementStatusParcel(con, makeParcel(PCLSTMTSTATUS, {ByteView(Bytes(27, 0))})));
    EXPECT_FALSE(processStatementStatusParcel(con, lyingItem));
    EXPECT_FALSE(processLSNParcel(con, makeParcel(PCLLSN, {ByteView(Bytes(3, 0))})));
    EXPECT_FALSE(
        processSecurityPolicyParcel(con, makeParcel(PCLSECURITYPOLICY, {ByteView(Bytes(7, 0))})));
    EXPECT_FALSE(
        parseAssignResponse(con, reply({makeParcel(PCLASSIGNRSP, {ByteView(Bytes(93, 0))})})));
    EXPECT_FALSE(parseAssignResponse(con, Bytes(40, 0)));
    // A parcel length past the view.
    EXPECT_FALSE(processLSNParcel(con, Bytes{0, 89, 0, 20, 0, 0, 0, 1}));
    auto st = processSuccessParcel(con, makeParcel(PCLSUCCESS, {ByteView(Bytes(13, 0))}));
    EXPECT_NE(st.error().text().find("Malformed PCLSUCCESS parcel"), std::string::npos)
        << st.error().text();
}

}  // namespace
}  // namespace quendralsql
