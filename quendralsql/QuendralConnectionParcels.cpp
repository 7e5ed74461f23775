/*
 * Turns parcels of the database's replies into result structs, session fields and errors. The
 * parcel readers first get the body through bodyOfAtLeast, which guarantees their fixed-size
 * fields, then read at fixed offsets or through a ParcelCursor, whose ok() is checked after each
 * variable-length part. The session number, host id, logon sequence number and security policy are
 * written straight into the connection, while statement outcomes and warnings are returned to the
 * caller. processMessageSuccessOrError sits on top: it takes a whole message, picks a reader by
 * the flavor of the first parcel and keeps only success or failure.
 */
#include "quendralsql/QuendralConnectionParcels.h"

#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"

namespace quendralsql {

namespace {

// The statement-status item that carries a warning.
constexpr std::uint16_t kWarningItemType = 1;

// The body of a parcel that must hold at least uMinBody bytes.
Result<ByteView> bodyOfAtLeast(const quendralConnection& con, ByteView parcel,
                               std::size_t uMinBody) {
    // The result is a view into the parcel's own bytes, so it may be used only while the message
    // buffer lives. Callers pass the sum of their fixed fields as uMinBody, which lets them read
    // those fields without further checks.
    auto body = parcelBody(parcel, con.errorOrigin());
    if (!body)
        return fail(body.error());
    if (body->size() < uMinBody) {
        return fail(
            con.makeDriverError(std::nullopt,
                                "Malformed %v parcel: its body of %v bytes is shorter than the %v "
                                "bytes it must hold",
                                flavorName(rawParcelFlavor(parcel)), body->size(), uMinBody));
    }
    return body;
}

// Takes the whole parcel, not its body, because the flavor named in the message is read from the
// parcel itself.
Error truncatedField(const quendralConnection& con, ByteView parcel, std::string_view sField) {
    return con.makeDriverError(std::nullopt,
                               "Malformed %v parcel: the %v runs past the end of the parcel",
                               flavorName(rawParcelFlavor(parcel)), sField);
}

// Copies the bytes, so that the text outlives the message buffer the view points into.
std::string textOf(ByteView v) {
    return std::string(v.begin(), v.end());
}

}  // namespace

// A reply whose first parcel is of another flavor, or that has no parcel, still gives ok and
// leaves the host id as it was; an ok from here therefore does not mean that the database accepted
// the request.
Status parseAssignResponse(quendralConnection& con, ByteView message) {
    TraceScope trace(con.logMask(), "parseAssignResponse");
    trace.enter("%v", &con);
    if (message.size() < kMessageHeaderLength) {
        return fail(con.makeDriverError(std::nullopt, "Malformed Assign reply of %v bytes",
                                        message.size()));
    }
    // Stored before the parcel is looked at, so the session number stays set even when the body
    // then proves too short.
    con.m_uSessionNumber = messageSessionNumber(message);
    QSQL_DEBUG(&con, "Session Number = %v", con.m_uSessionNumber);
    ByteView first = message.subspan(kMessageHeaderLength);
    if (!first.empty() && cookedParcelFlavor(first) == PCLASSIGNRSP) {
        // The host id is a two-byte value at offset 92, hence the minimum of 92 + 2 = 94 bytes.
        auto body = bodyOfAtLeast(con, first, 94);
        if (!body)
            return fail(body.error());
        con.m_uHostID = getU16(*body, 92);
    }
    return ok();
}

Result<ErrorParcelDetails> retrieveErrorParcelDetails(quendralConnection& con, ByteView parcel) {
    // Four two-byte fields come first: statement number, a skipped one, error code and text
    // length. With a text length of 20 the body must hold at least 8 + 20 = 28 bytes.
    auto body = bodyOfAtLeast(con, parcel, 8);
    if (!body)
        return fail(body.error());
    ParcelCursor cur(*body);
    ErrorParcelDetails d;
    d.uStatementNumber = cur.consumeShort();
    cur.skipShort();
    d.uErrorCode = cur.consumeShort();
    const std::uint16_t uLength = cur.consumeShort();
    ByteView msg = cur.consumeBytes(uLength);
    // The eight fixed bytes are known to be there, so only the message text can have run past the
    // end.
    if (!cur.ok())
        return fail(truncatedField(con, parcel, "message text"));
    d.sMessage = textOf(msg);
    return d;
}

ErrorParcelOutcome processErrorParcel(quendralConnection& con, const MaybeError& cause,
                                      ByteView parcel) {
    TraceScope trace(con.logMask(), "processErrorParcel");
    trace.enter("%v", &con);
    ErrorParcelOutcome out;
    auto details = retrieveErrorParcelDetails(con, parcel);
    if (!details) {
        // A parcel that cannot be read is an error too, chained to the cause, and never a warning:
        // its code is unknown.
        out.err = chainErrors(cause, details.error());
        return out;
    }
    // The cause is not carried into the outcome on this path, so a caller that still needs it must
    // keep it itself.
    if (details->uErrorCode == kErrorIsReallyWarning) {
        QSQL_DEBUG(&con, "processErrorParcel %v errorIsReallyWarning %v %v", &con,
                   details->uErrorCode, details->sMessage);
        out.warning.uWarningCode = details->uErrorCode;
        out.warning.sRawWarningMsg = details->sMessage;
        if (!details->sMessage.empty()) {
            out.warning.sWarningMsg =
                con.formatDatabaseWarning(details->uErrorCode, details->sMessage);
        }
        return out;
    }
    out.err = con.makeChainedDatabaseError(cause, parcel);
    return out;
}

Result<StatementOutcome> processSuccessParcel(quendralConnection& con, ByteView parcel) {
    // The fixed part is 2 + 4 + 2 + 2 + 2 + 2 = 14 bytes, with the warning text behind it. The
    // activity count is 32 bits wide here and is widened to the 64 bits of StatementOutcome, which
    // a statement-status parcel fills completely.
    auto body = bodyOfAtLeast(con, parcel, 14);
    if (!body)
        return fail(body.error());
    ParcelCursor cur(*body);
    StatementOutcome out;
    out.uStatementNumber = cur.consumeShort();
    out.uActivityCount = cur.consumeInt();
    out.warning.uWarningCode = cur.consumeShort();
    const std::uint16_t uFieldCount = cur.consumeShort();
    out.uActivityType = cur.consumeShort();
    const std::uint16_t uLength = cur.consumeShort();
    ByteView msg = cur.consumeBytes(uLength);
    if (!cur.ok())
        return fail(truncatedField(con, parcel, "warning message"));
    out.warning.sRawWarningMsg = textOf(msg);
    // Without a text the warning code is still returned, but sWarningMsg stays empty.
    if (!out.warning.sRawWarningMsg.empty()) {
        out.warning.sWarningMsg =
            con.formatDatabaseWarning(out.warning.uWarningCode, out.warning.sRawWarningMsg);
    }
    QSQL_DEBUG(&con,
               "processSuccessParcel: %v %v uStatementNumber=%v uActivityCount=%v uWarningCode=%v "
               "uFieldCount=%v uActivityType=%v sWarningMsg=%v",
               &con, flavorName(rawParcelFlavor(parcel)), out.uStatementNumber, out.uActivityCount,
               out.warning.uWarningCode, uFieldCount, out.uActivityType, out.warning.sWarningMsg);
    return out;
}

// Failure has two levels: a failed Result means that the parcel is malformed, while err inside a
// good Result means that the database reported a failing status. Callers must check both.
Result<StatementStatusOutcome> processStatementStatusParcel(quendralConnection& con,
                                                            ByteView parcel) {
    // The fixed part is 1 + 1 + 2 + 4 + 2 + 2 + 8 + 4 + 4 = 28 bytes, the two skipped fields
    // included; the items follow it.
    auto body = bodyOfAtLeast(con, parcel, 28);
    if (!body)
        return fail(body.error());
    ParcelCursor cur(*body);
    StatementStatusOutcome res;
    StatementOutcome& out = res.outcome;
    const std::uint8_t uStatus = cur.consumeByte();
    const std::uint8_t uResponseMode = cur.consumeByte();
    cur.skipShort();
    out.uStatementNumber = cur.consumeInt();
    const std::uint16_t uFieldCount = cur.consumeShort();
    out.uActivityType = cur.consumeShort();
    out.uActivityCount = cur.consumeLong();
    const std::uint32_t uErrorCode = cur.consumeInt();
    cur.skipInt();

    // Returns before the items are read, so an outcome with a failing status carries no warnings.
    if (uStatus != 0) {
        res.err =
            con.makeDriverErrorCode(std::nullopt, kErrStatementStatus,
                                    "The Quendral Database reported non-successful status code %v "
                                    "for statement %v",
                                    uStatus, out.uStatementNumber);
        return res;
    }

    // Each item has a header of 2 + 4 = 6 bytes, then its data. An item with 13 data bytes takes
    // 19, so a body with that item alone is 47 bytes long. Even an item without data moves the
    // cursor on by 6, so the loop ends; a rest of fewer than 6 bytes is ignored.
    while (cur.has(6)) {
        const std::uint16_t uItemType = cur.consumeShort();
        const std::uint32_t uDataLength = cur.consumeInt();
        // The data is consumed before the type is tested, so that items of other types are stepped
        // over by their length.
        ByteView data = cur.consumeBytes(uDataLength);
        if (!cur.ok())
            return fail(truncatedField(con, parcel, "statement-status item"));
        if (uItemType != kWarningItemType)
            continue;
        // A cursor of its own keeps the warning's fields inside this item: a wrong text length
        // fails here instead of reading into the next item. The 13 data bytes above would be 2 + 2
        // + 4 fixed bytes and a text of 5.
        ParcelCursor item(data);
        const std::uint16_t uWarningCode = item.consumeShort();
        const std::uint16_t uComponentId = item.consumeShort();
        const std::uint32_t uMsgLength = item.consumeInt();
        ByteView msg = item.consumeBytes(uMsgLength);
        if (!item.ok())
            return fail(truncatedField(con, parcel, "warning item"));
        // With several warnings the code is that of the last item, while sWarningMsg collects the
        // formatted texts, one per line. An item without text changes only the code, so
        // sRawWarningMsg may then belong to an earlier item.
        out.warning.uWarningCode = uWarningCode;
        if (uMsgLength > 0) {
            out.warning.sRawWarningMsg = textOf(msg);
            if (!out.warning.sWarningMsg.empty())
                out.warning.sWarningMsg += '\n';
            out.warning.sWarningMsg +=
                con.formatDatabaseWarning(uWarningCode, out.warning.sRawWarningMsg);
        }
        QSQL_DEBUG(&con,
                   "processStatementStatusParcel: warning code=%v ComponentID=%v warning msg=%v",
                   uWarningCode, uComponentId, textOf(msg));
    }
    QSQL_DEBUG(
        &con,
        "processStatementStatusParcel: %v %v uStatementNumber=%v uActivityCount=%v "
        "uLastWarningCode=%v uFieldCount=%v uActivityType=%v sWarningMsg=%v, byResponseMode=%v, "
        "uErrorCode=%v",
        &con, flavorName(rawParcelFlavor(parcel)), out.uStatementNumber, out.uActivityCount,
        out.warning.uWarningCode, uFieldCount, out.uActivityType, out.warning.sWarningMsg,
        uResponseMode, uErrorCode);
    return res;
}

Status processMessageSuccessOrError(quendralConnection& con, ByteView message,
                                    bool bRequireSuccess) {
    const std::string sTitle = MessageTitle(message);
    TraceScope trace(con.logMask(), "processMessageSuccessOrError");
    trace.enter("%v %v", &con, sTitle);
    // A message of exactly the header's length has no parcel either, hence <= and not <.
    if (message.size() <= kMessageHeaderLength) {
        if (!bRequireSuccess)
            return ok();
        return fail(con.makeDriverError(std::nullopt, "%v message contains no parcel", sTitle));
    }
    ByteView parcel = message.subspan(kMessageHeaderLength);
    // Checked before the flavor is read from the parcel. A first parcel that fails the check is an
    // error only when success is required.
    if (auto st = checkParcel(parcel, con.errorOrigin()); !st) {
        if (!bRequireSuccess)
            return ok();
        return st;
    }
    const std::uint16_t uFlavor = cookedParcelFlavor(parcel);
    switch (uFlavor) {
        case PCLSUCCESS: {
            // The outcome itself is dropped: a warning in it reaches only the log, and a malformed
            // parcel counts only when success is required.
            auto r = processSuccessParcel(con, parcel);
            if (!r && bRequireSuccess)
                return fail(r.error());
            return ok();
        }
        case PCLFAILURE:
        case PCLERROR:
            // Returned whatever bRequireSuccess says; of the flavors handled here, only these two
            // fail a caller that does not require success.
            return fail(con.makeDatabaseError(parcel));
        case PCLSTMTSTATUS: {
            // Without success required the outcome only shows in the log. When
            // success is required, a failing status must not pass as success.
            auto r = processStatementStatusParcel(con, parcel);
            if (!bRequireSuccess)
                return ok();
            if (!r)
                return fail(r.error());
            if (r->err)
                return fail(*r->err);
            return ok();
        }
        default:
            if (!bRequireSuccess)
                return ok();
            return fail(con.makeDriverError(std::nullopt,
                                            "%v message contains unexpected parcel %v %v", sTitle,
                                            flavorName(uFlavor), uFlavor));
    }
}

Status processLSNParcel(quendralConnection& con, ByteView parcel) {
    auto body = bodyOfAtLeast(con, parcel, 4);
    if (!body)
        return fail(body.error());
    // Assigned only after the length check, so a parcel that is too short leaves the connection's
    // earlier number in place.
    con.m_uLogonSequenceNumber = getU32(*body, 0);
    QSQL_DEBUG(&con, "processLSNParcel: %v %v m_uLogonSequenceNumber=%v", &con,
               flavorName(rawParcelFlavor(parcel)), con.m_uLogonSequenceNumber);
    return ok();
}

Status processSecurityPolicyParcel(quendralConnection& con, ByteView parcel) {
    // Bytes 0 and 1 are the two flags and bytes 4 to 7 the level, which makes 8; bytes 2 and 3 are
    // not read. The three fields are set together or, when the body is too short, not at all.
    auto body = bodyOfAtLeast(con, parcel, 8);
    if (!body)
        return fail(body.error());
    con.m_uSecurityRequired = (*body)[0];
    con.m_uConfidentialityRequired = (*body)[1];
    con.m_uSecurityLevel = getU32(*body, 4);
    QSQL_DEBUG(&con,
               "processSecurityPolicyParcel: %v %v con.m_uSecurityRequired=%v "
               "con.m_uConfidentialityRequired=%v con.m_uSecurityLevel=%v",
               &con, flavorName(rawParcelFlavor(parcel)), con.m_uSecurityRequired,
               con.m_uConfidentialityRequired, con.m_uSecurityLevel);
    return ok();
}

}  // namespace quendralsql
