#include "quendralsql/QuendralRowsResponse.h"

#include <algorithm>

#include "quendralsql/DataTypes.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralRowsParcels.h"
#include "quendralsql/Util.h"

namespace quendralsql {

namespace {

bool isMetadataFlavor(std::uint16_t u) {
    return u == PCLDATAINFO || u == PCLDATAINFOX;
}

std::string_view trimmed(std::string_view s) {
    const std::size_t uFirst = s.find_first_not_of(" \t\r\n\v\f");
    if (uFirst == std::string_view::npos)
        return {};
    const std::size_t uLast = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(uFirst, uLast - uFirst + 1);
}

// The most statements of a request whose effects an answer tells (a hostile statement
// number makes the list no longer).
constexpr std::uint32_t kMaxStatementsTold = 65536;

// A response something ended: the database let go of it, or the driver did.
bool spoolEnded(SpoolState s) {
    return s != SpoolState::NoRequest && s != SpoolState::Held && s != SpoolState::MaybeHeld;
}

}  // namespace

bool warningIsReallyError(std::uint16_t uWarningCode) {
    return uWarningCode == 5526 || uWarningCode == 5603 || uWarningCode == 7980;
}

bool rollsBackTransaction(std::uint16_t uActivityType) {
    constexpr std::uint16_t kActivityAbort = 28;
    constexpr std::uint16_t kActivityRollBack = 38;
    return uActivityType == kActivityAbort || uActivityType == kActivityRollBack;
}

bool commitsTransaction(std::uint16_t uActivityType) {
    constexpr std::uint16_t kActivityEndTransaction = 27;
    constexpr std::uint16_t kActivityCommit = 90;
    return uActivityType == kActivityEndTransaction || uActivityType == kActivityCommit;
}

StatementEffect effectOfStatement(std::uint16_t uActivityType, std::uint64_t uActivityCount) {
    constexpr std::uint16_t kActivitySelect = 1;
    constexpr std::uint16_t kActivityInsert = 2;
    constexpr std::uint16_t kActivityUpdate = 3;
    constexpr std::uint16_t kActivityDelete = 5;
    constexpr std::uint16_t kActivityBeginTransaction = 26;
    constexpr std::uint16_t kActivityShow = 49;
    constexpr std::uint16_t kActivityHelp = 50;
    constexpr std::uint16_t kActivityMerge = 127;
    switch (uActivityType) {
        case kActivitySelect:
        case kActivityShow:
        case kActivityHelp:
            return StatementEffect::None;
        case kActivityBeginTransaction:
            return StatementEffect::Begin;
        case kActivityInsert:
        case kActivityUpdate:
        case kActivityDelete:
        case kActivityMerge:
            return uActivityCount == 0 ? StatementEffect::None : StatementEffect::Work;
        default:
            return commitsTransaction(uActivityType) ? StatementEffect::Commit
                                                     : StatementEffect::Work;
    }
}

ResponseReader::ResponseReader(quendralConnection& con, ResponseOptions opt,
                               ContinueExchange exchange)
    : m_con(con), m_opt(std::move(opt)), m_exchange(std::move(exchange)) {}

void ResponseReader::restart() {
    m_pMessage.reset();
    m_cursor = {};
    m_lostStream.reset();
    m_bEndsSplitRow = false;
    m_spool.store(SpoolState::NoRequest);
    m_fate.store(RequestFate::NothingSent);
    m_nFakeState = kFakeNone;
    m_bFailureRead = false;
    m_bFirstMessage = false;
    m_aEffectsRead.clear();
    m_uRequestNumber = 0;
    m_uStatementNumber = 0;
    m_uActivityType = 0;
    m_uActivityCount = 0;
    m_uWarningCode = 0;
    m_sRawWarningMsg.clear();
    m_sWarningMsg.clear();
    m_batchStatementErrorMap.clear();
}

// A parcel where a statement's status parcel belongs.
Error ResponseReader::unexpectedResponseParcel(std::uint16_t uFlavor) const {
    return m_con.makeDriverError(std::nullopt, kUnexpectedResponseParcel, flavorName(uFlavor),
                                 uFlavor);
}

// A parcel where a row or the end of the rows belongs.
Error ResponseReader::unexpectedDataParcel(std::uint16_t uFlavor) const {
    return m_con.makeDriverError(std::nullopt,
                                 "The Quendral Database provided unexpected data parcel %v %v",
                                 flavorName(uFlavor), uFlavor);
}

// The parcels a statement's bundle starts with (STMTERROR: a failed row of a
// batch).
bool ResponseReader::startsStatement(std::uint16_t uFlavor) const {
    return uFlavor == PCLSUCCESS || uFlavor == PCLFAILURE || uFlavor == PCLERROR ||
           uFlavor == PCLSTMTSTATUS || (m_opt.bProcessingBatchRequest && uFlavor == PCLSTMTERROR);
}

std::uint16_t ResponseReader::cursorFlavor() const {
    return m_cursor.empty() ? 0 : cookedParcelFlavor(m_cursor);
}

// Statement numbers of a batch reply count the rows of the segment from 1.
void ResponseReader::recordBatchError(const ErrorParcelDetails& d) {
    const std::uint32_t uRow = m_opt.uBatchSegmentStartRow + d.uStatementNumber;
    m_batchStatementErrorMap[uRow] = {d.uErrorCode, d.sMessage};
}

void ResponseReader::setStatement(const StatementOutcome& o) {
    const std::uint32_t uNumber = o.uStatementNumber;
    if (!m_opt.bProcessingBatchRequest && uNumber > 0 && uNumber <= kMaxStatementsTold) {
        if (uNumber > m_aEffectsRead.size())
            m_aEffectsRead.resize(uNumber, StatementEffect::None);
        m_aEffectsRead[uNumber - 1] = effectOfStatement(o.uActivityType, o.uActivityCount);
    }
    m_uStatementNumber = o.uStatementNumber;
    m_uActivityType = o.uActivityType;
    m_uActivityCount = o.uActivityCount;
    m_uWarningCode = o.warning.uWarningCode;
    m_sRawWarningMsg = o.warning.sRawWarningMsg;
    m_sWarningMsg = o.warning.sWarningMsg;
}

Status ResponseReader::start(SharedBytes pReply, const MaybeError& cause) {
    if (!pReply || pReply->size() < kMessageHeaderLength)
        return fail(m_con.makeDriverError(std::nullopt, "The reply holds no message header"));
    // Every parcel is checked here, without a view kept per parcel (a reply
    // of a few megabytes holds tens of thousands of rows).
    auto parcels = checkMessageParcels(*pReply, m_con.errorOrigin());
    if (!parcels)
        return fail(parcels.error());
    return start(std::move(pReply), cause, *parcels);
}

Status ResponseReader::start(SharedBytes pReply, const MaybeError& cause,
                             const MessageParcels& checked) {
    if (!pReply || pReply->size() < kMessageHeaderLength)
        return fail(m_con.makeDriverError(std::nullopt, "The reply holds no message header"));
    m_pMessage = std::move(pReply);
    m_bFirstMessage = true;
    m_uRequestNumber = messageRequestNumber(*m_pMessage);
    noteReply(m_uRequestNumber, checked);
    return processResponseBundle(cause, checked.first);
}

// The database lets go of a response at its ENDREQUEST (unless it keeps it for
// the LOBs it holds) and at a FAILURE or ERROR, which ends the request kept or
// not, whether or not the reader gets as far as that parcel.
void ResponseReader::noteReply(std::uint32_t uRequestNumber, const MessageParcels& parcels) {
    SpoolState expected = SpoolState::NoRequest;
    if (uRequestNumber != 0)
        m_spool.compare_exchange_strong(expected, SpoolState::Held);
    if ((parcels.bEndRequest && !m_opt.bKeepResponse) || parcels.bFailure)
        noteEnd(SpoolState::EndedByDatabase);
}

SpoolState ResponseReader::spool() const {
    const SpoolState now = m_spool.load();
    if (!spoolEnded(now) && fate() == RequestFate::Unanswered)
        return SpoolState::Lost;
    return now;
}

void ResponseReader::noteEnd(SpoolState how) {
    // Only a response nothing ended yet is ended now.
    SpoolState now = m_spool.load();
    while (!spoolEnded(now) && !m_spool.compare_exchange_weak(now, how)) {
    }
}

void ResponseReader::noteContinueUnanswered() {
    SpoolState expected = SpoolState::Held;
    m_spool.compare_exchange_strong(expected, SpoolState::MaybeHeld);
}

Status ResponseReader::processStatementErrorParcel(ByteView v, MaybeError& err) {
    switch (cookedParcelFlavor(v)) {
        case PCLSUCCESS:
            if (m_uStatementNumber == 0) {
                auto r = processSuccessParcel(m_con, v);
                if (!r)
                    return fail(r.error());
                setStatement(*r);
            }
            break;
        case PCLSTMTERROR: {
            auto r = retrieveErrorParcelDetails(m_con, v);
            if (!r)
                return fail(r.error());
            recordBatchError(*r);
            break;
        }
        case PCLSTMTSTATUS:
            if (m_uStatementNumber == 0) {
                auto r = processStatementStatusParcel(m_con, v);
                if (!r)
                    return fail(r.error());
                setStatement(r->outcome);
                err = r->err;
            }
            break;
        default:
            break;
    }
    return ok();
}

Status ResponseReader::processStatementErrors(std::span<const ByteView> aParcels) {
    MaybeError err;
    for (ByteView v : aParcels) {
        if (auto st = processStatementErrorParcel(v, err); !st)
            return st;
    }
    return toStatus(err);
}

// The reply of a batch segment with STMTERROR parcels may go on over further
// messages; their parcels are walked to ENDREQUEST so that no row's failure
// is left unread. The cursor stands on the parcel to process first.
Status ResponseReader::walkStatementErrors(MaybeError& err) {
    for (;;) {
        if (auto st = processStatementErrorParcel(m_cursor, err); !st)
            return st;
        if (cursorFlavor() == PCLENDREQUEST)
            return ok();
        if (auto st = fetchNextParcel(); !st)
            return st;
    }
}

Status ResponseReader::processBatchStatementErrors(ByteView first, bool& bHandled) {
    auto parcels = getParcelHeadersFromCurrent(first, m_con.errorOrigin());
    if (!parcels) {
        bHandled = true;
        return fail(parcels.error());
    }
    const std::span<const ByteView> aParcels = *parcels;
    const auto isFlavor = [](std::uint16_t u) {
        return [u](ByteView v) { return cookedParcelFlavor(v) == u; };
    };
    if (aParcels.empty() || std::none_of(aParcels.begin(), aParcels.end(), isFlavor(PCLSTMTERROR)))
        return ok();
    bHandled = true;
    if (std::any_of(aParcels.begin(), aParcels.end(), isFlavor(PCLENDREQUEST)))
        return processStatementErrors(aParcels);
    MaybeError err;
    for (ByteView v : aParcels.first(aParcels.size() - 1)) {
        if (auto st = processStatementErrorParcel(v, err); !st)
            return st;
    }
    m_cursor = aParcels.back();
    if (auto st = walkStatementErrors(err); !st)
        return st;
    return toStatus(err);
}

Status ResponseReader::processResponseBundle(const MaybeError& cause, ByteView first) {
    TraceScope trace(m_con.logMask(), "processResponseBundle");
    trace.enter("%v", m_opt.metadata.sLogSubject);
    m_bEndsSplitRow = false;
    if (!m_opt.bExportSession) {
        m_md.clear();
        m_bDecoderCurrent = false;
    }
    if (m_opt.bFakeResultSets)
        m_nFakeState = kFakeRowPending;
    if (m_opt.bProcessingBatchRequest && !first.empty()) {
        bool bHandled = false;
        Status st = processBatchStatementErrors(first, bHandled);
        if (bHandled)
            return st;
    }
    const ByteView p1 = first;
    const std::uint16_t uStatus = p1.empty() ? 0 : cookedParcelFlavor(p1);
    MaybeError pending;
    switch (uStatus) {
        case PCLSUCCESS: {
            auto r = processSuccessParcel(m_con, p1);
            if (!r)
                return fail(r.error());
            setStatement(*r);
            break;
        }
        case PCLFAILURE:
        case PCLERROR: {
            if (m_opt.bProcessingBatchRequest) {
                if (auto r = retrieveErrorParcelDetails(m_con, p1))
                    recordBatchError(*r);
            }
            m_bFailureRead = true;
            ErrorParcelOutcome out = processErrorParcel(m_con, cause, p1);
            if (!out.err && !m_opt.bProcessingBatchRequest) {
                // The rollback the request asked for is a statement of its own, which did
                // nothing that stays.
                if (auto r = retrieveErrorParcelDetails(m_con, p1))
                    m_uStatementNumber = r->uStatementNumber;
                m_uActivityType = 0;
                m_uActivityCount = 0;
            }
            m_uWarningCode = out.warning.uWarningCode;
            m_sRawWarningMsg = out.warning.sRawWarningMsg;
            m_sWarningMsg = out.warning.sWarningMsg;
            return toStatus(out.err);
        }
        case PCLSTMTSTATUS: {
            auto r = processStatementStatusParcel(m_con, p1);
            if (!r)
                return fail(r.error());
            setStatement(r->outcome);
            pending = r->err;
            break;
        }
        default:
            return fail(unexpectedResponseParcel(uStatus));
    }

    // The rest of the bundle is read with the cursor, so that a bundle the
    // database cut between two messages (its status at the end of one, its
    // metadata in the next) is fetched like any other continued response.
    m_cursor = p1;
    if (auto st = fetchNextParcel(); !st)
        return fail(chainError(pending, st.error()).value());
    if (m_opt.bProcessingBatchRequest && cursorFlavor() == PCLSTMTERROR) {
        // The failed rows of a batch segment begin in a later message.
        if (auto st = walkStatementErrors(pending); !st)
            return st;
        return toStatus(pending);
    }
    if (cursorFlavor() == PCLRESULTSET) {
        if (auto st = fetchNextParcel(); !st)
            return fail(chainError(pending, st.error()).value());
    }
    if (auto st = readMetadata(); !st)
        return fail(chainError(pending, st.error()).value());
    if (!m_bDecoderCurrent) {
        m_decoder = RowDecoder(m_con.errorOrigin(), m_md.m_aColumnMetadata);
        m_bDecoderCurrent = true;
    }
    // What a statement did is undone with its request when a later one fails or rolls the
    // transaction back: its count would stand for work the database does not hold.
    if (!m_opt.bProcessingBatchRequest && !m_opt.bExportSession && columnCount() == 0 &&
        m_uActivityCount != 0 && !rollsBackTransaction(m_uActivityType) && laterUndoingParcel())
        m_uActivityCount = 0;
    return toStatus(pending);
}

namespace {

// What a status parcel says of its statement: the outcome of one that ran (its success, or a
// statement status that does not report failure), and whether its answer ended the request:
// a FAILURE or ERROR (3514, a rollback the request asked for, included), the success of a
// statement that rolled the transaction back, a warning that is an error, or a statement
// status that reports failure.
struct ParcelStatus {
    std::optional<StatementOutcome> ran;
    bool bEndsRequest = false;
};
ParcelStatus statusOfParcel(quendralConnection& con, ByteView v) {
    ParcelStatus status;
    const std::uint16_t uFlavor = cookedParcelFlavor(v);
    if (uFlavor == PCLFAILURE || uFlavor == PCLERROR) {
        status.bEndsRequest = true;
    } else if (uFlavor == PCLSUCCESS) {
        if (auto r = processSuccessParcel(con, v))
            status.ran = *r;
    } else if (uFlavor == PCLSTMTSTATUS) {
        if (auto r = processStatementStatusParcel(con, v)) {
            status.bEndsRequest = r->err.has_value();
            if (!r->err)
                status.ran = r->outcome;
        }
    }
    if (status.ran && (rollsBackTransaction(status.ran->uActivityType) ||
                       warningIsReallyError(status.ran->warning.uWarningCode)))
        status.bEndsRequest = true;
    return status;
}

}  // namespace

std::optional<ByteView> ResponseReader::laterUndoingParcel() const {
    if (m_bFailureRead || m_lostStream)
        return std::nullopt;
    // The parcels of the message were checked when it arrived.
    for (ByteView v = m_cursor; !v.empty(); v = unchecked::nextParcel(v)) {
        if (statusOfParcel(m_con, v).bEndsRequest)
            return v;
        if (!unchecked::hasNextParcel(v))
            break;
    }
    return std::nullopt;
}

StatementsSeen ResponseReader::statementsSeen() const {
    StatementsSeen seen;
    // Past the first message, the statements the walk read, whole once it read the answer
    // that ended the request or its ENDREQUEST.
    if (!m_bFirstMessage || !m_pMessage || m_pMessage->size() <= kMessageHeaderLength) {
        seen.aEffects = m_aEffectsRead;
        seen.bWhole = m_bFailureRead || (!m_lostStream && cursorFlavor() == PCLENDREQUEST);
        return seen;
    }
    // The parcels of the message were checked when it arrived.
    for (ByteView v = ByteView(*m_pMessage).subspan(kMessageHeaderLength); !v.empty();
         v = unchecked::nextParcel(v)) {
        const ParcelStatus status = statusOfParcel(m_con, v);
        if (status.bEndsRequest || cookedParcelFlavor(v) == PCLENDREQUEST) {
            seen.bWhole = true;
            return seen;
        }
        if (status.ran) {
            // Statement numbers count from 1 and grow; past the bound nothing more is told.
            const std::uint32_t uNumber = status.ran->uStatementNumber;
            if (uNumber > kMaxStatementsTold)
                return seen;
            if (uNumber > seen.aEffects.size())
                seen.aEffects.resize(uNumber, StatementEffect::None);
            if (uNumber > 0)
                seen.aEffects[uNumber - 1] =
                    effectOfStatement(status.ran->uActivityType, status.ran->uActivityCount);
        }
        if (!unchecked::hasNextParcel(v))
            break;
    }
    return seen;
}

// The cursor stands on the parcel after the status (and RESULTSET) parcel;
// leaves it on the first parcel after the metadata: the first row,
// ENDSTATEMENT or ENDREQUEST.
Status ResponseReader::readMetadata() {
    const std::uint16_t uA = cursorFlavor();
    switch (uA) {
        case PCLENDREQUEST:
        case PCLENDSTATEMENT:
            // The walk ends here, on ENDREQUEST or on ENDSTATEMENT.
            return ok();
        case PCLDATAINFO:
        case PCLDATAINFOX:
            m_bDecoderCurrent = false;
            if (auto st = parseDataInfoParcel(m_opt.metadata, uA, m_cursor, m_md); !st)
                return st;
            return fetchNextParcel();
        case PCLPREPINFO:
        case PCLPREPINFOX: {
            m_bDecoderCurrent = false;
            if (auto st = parsePrepInfoParcel(m_opt.metadata, uA, m_cursor, m_md); !st)
                return st;
            if (auto st = fetchNextParcel(); !st)
                return st;
            // A DataInfo parcel after the PrepInfo parcel is passed over.
            return isMetadataFlavor(cursorFlavor()) ? fetchNextParcel() : ok();
        }
        case PCLSTATEMENTINFO: {
            m_bDecoderCurrent = false;
            if (auto st = parseStatementInfoParcel(m_opt.metadata, m_cursor, m_md); !st)
                return st;
            if (auto st = fetchNextParcel(); !st)
                return st;
            if (cursorFlavor() != PCLSTATEMENTINFOEND)
                return fail(m_con.makeDriverError(
                    std::nullopt, "The Quendral Database provided unexpected metadata parcel %v %v",
                    flavorName(uA), uA));
            return fetchNextParcel();
        }
        default:
            // Rows without metadata: a bulk-export data session.
            if (m_opt.bExportSession)
                return ok();
            return fail(m_con.makeDriverError(
                std::nullopt, "The Quendral Database provided unexpected metadata parcel %v %v",
                flavorName(uA), uA));
    }
}

Status ResponseReader::fetchNextParcel() {
    m_bEndsSplitRow = false;
    if (m_lostStream)
        return fail(*m_lostStream);
    if (m_cursor.empty())
        return fail(m_con.makeDriverError(std::nullopt, "No response parcel to move past"));
    if (auto st = checkParcel(m_cursor, m_con.errorOrigin()); !st)
        return st;
    // The parcel is checked just above, so the step past it is sound; the
    // next parcel is checked when it is read.
    if (unchecked::hasNextParcel(m_cursor)) {
        m_cursor = unchecked::nextParcel(m_cursor);
        return ok();
    }
    if (!m_exchange)
        return fail(m_con.makeDriverError(std::nullopt,
                                          "The response continues in a message that cannot be "
                                          "fetched"));
    const Bytes aParcels[] = {composeResponseParcel(m_opt.bKeepResponse, m_opt.uResponseLimit)};
    // What the next message's first parcel follows.
    const std::uint16_t uPassed = cursorFlavor();
    // The message read to its end is let go before the next one arrives, so
    // that its buffer can take the next one.
    m_cursor = {};
    m_pMessage.reset();
    m_bFirstMessage = false;
    const auto lose = [this](Error err) {
        m_lostStream = err;
        return fail(std::move(err));
    };
    auto reply = m_exchange(aParcels);
    if (!reply)
        return lose(reply.error());
    if (!*reply || (*reply)->size() <= kMessageHeaderLength)
        return lose(m_con.makeDriverError(std::nullopt,
                                          "The Quendral Database answered a Continue request "
                                          "without any parcel"));
    auto parcels = checkMessageParcels(**reply, m_con.errorOrigin());
    if (!parcels)
        return lose(parcels.error());
    if (parcels->first.empty())
        return lose(m_con.makeDriverError(std::nullopt,
                                          "The Quendral Database answered a Continue request "
                                          "without any parcel"));
    // An ENDREQUEST may not end the response where a row belongs, in a message of its own
    // either (the response cut before it at its limit).
    if (cookedParcelFlavor(parcels->first) == PCLENDREQUEST && !endRequestMayFollow(uPassed))
        [[unlikely]]
        return lose(unexpectedResponseParcel(PCLENDREQUEST));
    noteReply(messageRequestNumber(**reply), *parcels);
    m_pMessage = std::move(*reply);
    m_cursor = parcels->first;
    return ok();
}

Result<bool> ResponseReader::nextRow(std::span<QuendralValue> dest) {
    auto record = nextRecord(dest);
    if (!record)
        return fail(record.error());
    if (!*record)
        return false;
    if (dest.size() < m_decoder.columnCount())
        return fail(m_con.makeDriverError(std::nullopt, "The row holds %v columns, not %v",
                                          m_decoder.columnCount(), dest.size()));
    if (m_con.hasDebugLog()) [[unlikely]]
        debugLogRecordColumns(m_decoder, m_md.m_aColumnMetadata, (*record)->body);
    if (auto st = m_decoder.decode(storeOf(**record), (*record)->body, dest); !st)
        return fail(st.error());
    return true;
}

Result<std::optional<ResponseReader::Record>> ResponseReader::nextRecord(
    std::span<QuendralValue> dest) {
    if (auto body = nextRecordInMessage())
        return Record{*body, nullptr};
    if (m_lostStream)
        return fail(*m_lostStream);
    if (m_cursor.empty() || m_uWarningCode == kErrorIsReallyWarning)
        return std::nullopt;
    std::uint16_t uFlavor = cursorFlavor();
    if (uFlavor == PCLENDMULTIPARTRECORD) {
        // Only the end of the split row just read is passed over.
        if (!m_bEndsSplitRow)
            return fail(unexpectedDataParcel(uFlavor));
        if (auto st = fetchNextParcel(); !st)
            return fail(st.error());
        uFlavor = cursorFlavor();
    }
    if (uFlavor == PCLENDREQUEST) {
        QSQL_DEBUG(&m_con, "Rows.Next: got PCLENDREQUEST after consumed messagesResultSet");
        return std::nullopt;
    }
    if (uFlavor == PCLENDSTATEMENT) {
        QSQL_DEBUG(&m_con, "Rows.Next: positioned at PCLENDSTATEMENT and setting io.EOF");
        // Only a look at the next flavor; moving there checks the parcel.
        const std::uint16_t uNext = unchecked::peekNextCookedParcelFlavor(m_cursor);
        if (uNext != 0 && uNext != PCLENDREQUEST && !startsStatement(uNext)) [[unlikely]]
            return fail(unexpectedResponseParcel(uNext));
        if (uNext == PCLENDREQUEST) {
            QSQL_DEBUG(&m_con,
                       "Rows.Next: consuming final PCLENDSTATEMENT and advancing to PCLENDREQUEST");
            if (auto st = fetchNextParcel(); !st)
                return fail(st.error());
        } else {
            QSQL_DEBUG(&m_con,
                       "Rows.Next: remain positioned at PCLENDSTATEMENT because another "
                       "statement bundle follows");
        }
        return std::nullopt;
    }
    if (uFlavor != PCLRECORD && uFlavor != PCLMULTIPARTRECORD)
        return fail(unexpectedDataParcel(uFlavor));
    SharedBytes pLastRecord;
    auto body = takeRecordBody(pLastRecord, dest);
    if (!body)
        return fail(body.error());
    Record r{*body, std::move(pLastRecord)};
    // A RECORD is a row of its own unless it is the first part of a split
    // row: MULTIPARTRECORD parcels follow and its columns need more bytes
    // than it holds. A whole row followed by a split row is two rows.
    if (uFlavor == PCLRECORD &&
        (cursorFlavor() != PCLMULTIPARTRECORD || m_decoder.holdsWholeRow(r.body)))
        return r;
    if (cursorFlavor() == PCLMULTIPARTRECORD) {
        // A split row is joined into a buffer of its own.
        auto pJoined = std::make_shared<std::vector<std::uint8_t>>();
        if (auto st = appendRecordPart(m_con.errorOrigin(), *pJoined, r.body); !st)
            return fail(st.error());
        while (cursorFlavor() == PCLMULTIPARTRECORD) {
            auto part = parcelBody(m_cursor, m_con.errorOrigin());
            if (!part)
                return fail(part.error());
            if (auto st = appendRecordPart(m_con.errorOrigin(), *pJoined, *part); !st)
                return fail(st.error());
            if (auto st = fetchNextParcel(); !st)
                return fail(st.error());
        }
        r.body = ByteView(*pJoined);
        r.pOwn = std::move(pJoined);
    }
    // A split row ends with its ENDMULTIPARTRECORD; anything else there is a
    // damaged reply, whose next rows would be read wrong.
    if (cursorFlavor() != PCLENDMULTIPARTRECORD)
        return fail(unexpectedDataParcel(cursorFlavor()));
    m_bEndsSplitRow = true;
    return r;
}

Result<ByteView> ResponseReader::takeRecordBody(SharedBytes& pKeep, std::span<QuendralValue> dest) {
    // The header is read once; a parcel that is not whole gets checkParcel's
    // own error.
    const ParcelFrame frame = parcelFrame(m_cursor);
    if (!frame.bWhole) {
        auto st = checkParcel(m_cursor, m_con.errorOrigin());
        return fail(!st ? st.error()
                        : m_con.makeDriverError(std::nullopt, "Malformed record parcel"));
    }
    ByteView record = frame.body(m_cursor);
    if (frame.uLength < m_cursor.size()) {
        m_cursor = m_cursor.subspan(frame.uLength);
        return record;
    }
    // The step past the record fetches the next message: the record is
    // copied out first and the values of dest let go of the message, so that
    // nothing holds it while the next one is received.
    pKeep = std::make_shared<const std::vector<std::uint8_t>>(record.begin(), record.end());
    record = ByteView(*pKeep);
    for (QuendralValue& v : dest)
        v.m_abyValue = {};
    if (auto st = fetchNextParcel(); !st)
        return fail(st.error());
    return record;
}

Status ResponseReader::consumeCurrentResultSet() {
    if (m_lostStream)
        return fail(*m_lostStream);
    for (;;) {
        const std::uint16_t u = cursorFlavor();
        if (u == PCLRECORD || u == PCLMULTIPARTRECORD || u == PCLENDMULTIPARTRECORD) {
            if (auto st = fetchNextParcel(); !st)
                return st;
            continue;
        }
        if (u == PCLENDSTATEMENT)
            return fetchNextParcel();
        return ok();
    }
}

bool ResponseReader::hasNextResultSet(bool bNoExecute) const {
    if (bNoExecute)
        return false;
    if (m_nFakeState != kFakeNone)
        return true;
    if (m_cursor.empty() || m_uWarningCode == kErrorIsReallyWarning)
        return false;
    return cursorFlavor() != PCLENDREQUEST;
}

Result<bool> ResponseReader::nextResultSet() {
    if (m_nFakeState != kFakeNone) {
        m_nFakeState = kFakeNone;
        return true;
    }
    if (auto st = consumeCurrentResultSet(); !st)
        return fail(st.error());
    if (!hasNextResultSet())
        return false;
    // The parcels up to the end of the message were checked when it arrived.
    if (auto st = processResponseBundle(std::nullopt, m_cursor); !st)
        return fail(st.error());
    // A messages result set answers alike wherever its statement stands in the request.
    if (auto st = fetchMessagesFromResultSet(); !st)
        return fail(st.error());
    return true;
}

void ResponseReader::appendLineToWarningMsg(std::string_view sLine) {
    if (sLine.empty())
        return;
    if (!m_sWarningMsg.empty())
        m_sWarningMsg += '\n';
    m_sWarningMsg += sLine;
}

Status ResponseReader::fetchMessagesFromResultSet() {
    TraceScope trace(m_con.logMask(), "fetchMessagesFromResultSet");
    trace.enter("%v", m_opt.metadata.sLogSubject);
    const bool bMessages = messagesResultSet(m_uActivityType) && m_md.m_asColumnNames.size() == 1;
    QSQL_DEBUG(&m_con, "fetchMessagesFromResultSet: %v bIsMessagesResultSet=%v",
               m_opt.metadata.sLogSubject, bMessages);
    if (!bMessages)
        return ok();
    const int nSavedFakeState = m_nFakeState;
    m_nFakeState = kFakeNone;
    appendLineToWarningMsg(trimmed(m_md.m_asColumnNames.front()));
    std::vector<QuendralValue> aRow(1);
    Status st;
    for (;;) {
        auto r = nextRow(aRow);
        if (!r) {
            st = fail(r.error());
            break;
        }
        if (!*r) {
            QSQL_DEBUG(&m_con, "fetchMessagesFromResultSet: %v code=%v msg=%v",
                       m_opt.metadata.sLogSubject, m_uWarningCode, m_sWarningMsg);
            break;
        }
        appendLineToWarningMsg(trimmed(aRow[0].String()));
    }
    m_nFakeState = nSavedFakeState;
    return st;
}

}  // namespace quendralsql
