// Reading the response of one request: statement bundles, result metadata,
// rows, further messages fetched with Continue requests, and the walk from
// one result set to the next.
//
// A response is, over one or more messages:
//   per statement  status (SUCCESS 8 | FAILURE 9 | ERROR 49 | STMTSTATUS 205)
//                  [RESULTSET 172] [metadata: DATAINFO(X) | PREPINFO(X)
//                  [DATAINFO(X)] | STATEMENTINFO + STATEMENTINFOEND]
//                  rows: RECORD | MULTIPARTRECORD... ENDMULTIPARTRECORD
//                  ENDSTATEMENT 11
//   then           ENDREQUEST 12
// A batch reply may hold STMTERROR 192 parcels for the rows that failed;
// such a reply is read to its ENDREQUEST, over every message it takes, so
// that every failed row is recorded.
//
// The reader keeps a cursor on the current parcel. When the cursor runs off
// the end of a message, the next one is fetched through the exchange it was
// given (a Continue request carrying the response-size parcel), so the
// reader itself never touches a socket and is tested with scripted replies.
//
// Every walk ends: a statement whose bundle ends the response leaves the
// cursor on ENDREQUEST, and a Continue reply without parcels is an error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralConnectionParcels.h"
#include "quendralsql/QuendralRowsDecode.h"
#include "quendralsql/QuendralRowsMetadata.h"
#include "quendralsql/QuendralRowsOutcome.h"
#include "quendralsql/WireProtocol.h"

namespace quendralsql {

class quendralConnection;

// The states of a fake result set (m_nFakeState): none, its row waiting to be
// read, its row read.
inline constexpr int kFakeNone = 0;
inline constexpr int kFakeRowPending = 1;
inline constexpr int kFakeRowDelivered = 2;

// What the database still holds of the response of a request, as the replies read for
// it and the driver's own steps tell. Only a held response needs the CANCEL of a close.
enum class SpoolState : std::uint8_t {
    NoRequest,        // no reply of a request was read: nothing was sent, or the request
                      // failed before its reply
    Held,             // the database holds the response (its unread part, or all of it when
                      // kept for its LOBs)
    MaybeHeld,        // a Continue of the held response was answered by a failure in the clear
                      // in place of the database's own answer: the database may still hold the
                      // rest (it could not read the Continue) or not (someone on the path
                      // answered for it); a close cancels it and takes a refusal as an answer
    EndedByDatabase,  // a reply ended it: ENDREQUEST of a response not kept, or a FAILURE or
                      // ERROR, kept or not
    EndedByAbort,     // an Abort stopped the request (the database answered it with 3110)
    Lost,             // the request went unanswered (RequestFate::Unanswered) before anything
                      // ended the response: the session lost its socket, or the Abort's answer
                      // failed, so nothing more can be said of it. Never noted: the request's
                      // fate tells it (ResponseReader::spool)
    Released,         // the driver let go of it: a close cancelled it, or the host's close of
                      // the session left it
};

// The warnings that end a request as an error: 5526, 5603 and 7980.
bool warningIsReallyError(std::uint16_t uWarningCode);

// The activity types of the statements that roll the transaction back: ABORT and ROLLBACK.
bool rollsBackTransaction(std::uint16_t uActivityType);
// The activity types of the statements that end the transaction by committing: ET and COMMIT.
bool commitsTransaction(std::uint16_t uActivityType);
// What a statement that ran did, by its activity type and count (see StatementEffect).
StatementEffect effectOfStatement(std::uint16_t uActivityType, std::uint64_t uActivityCount);

// The statements of a request as the reply at hand tells, in order (a statement the reply
// does not name changed nothing); bWhole: the reply holds the response from its first
// statement to its end (its ENDREQUEST, or the answer that ended the request), so that no
// statement after them ran unseen.
struct StatementsSeen {
    std::vector<StatementEffect> aEffects;
    bool bWhole = false;
};

// The failure of one row of a batch, by its 1-based row number in the batch.
struct batchStatementError {
    std::uint16_t m_uErrorCode = 0;
    std::string m_sErrorMsg;
};
// Row numbers are kept in 32 bits: a batch may hold more than 65,535 rows,
// although the statement number in a STMTERROR parcel counts within one
// segment in 16 bits.
using BatchErrorMap = std::map<std::uint32_t, batchStatementError>;

struct ResponseOptions {
    MetadataOptions metadata;
    bool bKeepResponse = false;   // the database keeps the response for later LOB reads
    bool bExportSession = false;  // a bulk-export data session: rows without metadata
    bool bProcessingBatchRequest = false;
    bool bFakeResultSets = false;             // every statement is preceded by its fake result set
    std::uint32_t uBatchSegmentStartRow = 0;  // 0-based index of the segment's first row
    std::uint32_t uResponseLimit = 0;
};

// Sends a Continue request made of the given parcels and returns its checked
// reply message.
using ContinueExchange = std::function<Result<SharedBytes>(std::span<const Bytes> aParcels)>;

class ResponseReader {
public:
    ResponseReader(quendralConnection& con, ResponseOptions opt, ContinueExchange exchange);

    // The reply of the Start request (its uploads done): the spool check and
    // the first statement's bundle.
    Status start(SharedBytes pReply, const MaybeError& cause);
    // The same for a reply whose parcels the caller has checked already.
    Status start(SharedBytes pReply, const MaybeError& cause, const MessageParcels& checked);

    // Forgets the response read so far, as a new reader with the same
    // options, exchange and column description: for the next response of a
    // request run again (rerunQuendralRows, QuendralRows.h).
    void restart();

    // Processes the bundle whose first parcel starts the view (the parcels
    // up to the end of the message, all of them checked already).
    Status processResponseBundle(const MaybeError& cause, ByteView first);
    Status processStatementErrors(std::span<const ByteView> aParcels);
    // Moves the cursor one parcel on, fetching the next message when needed.
    Status fetchNextParcel();
    // A messages result set (DDL) is read into the warning text.
    Status fetchMessagesFromResultSet();

    // The next row of the current result set; false at its end.
    Result<bool> nextRow(std::span<QuendralValue> dest);
    // The next record of the current result set, not decoded: its body and
    // the buffer that holds it (the current message, or a copy of its own);
    // none at the end of the result set. The values of dest (the caller's
    // previous row) let go of the message before the next one is received.
    struct Record {
        ByteView body;
        SharedBytes pOwn;  // the record's own copy; empty: it lies in the current message
    };
    Result<std::optional<Record>> nextRecord(std::span<QuendralValue> dest);
    // nextRecord's step for nearly every row, taken in place: a whole RECORD
    // parcel that neither ends the current message nor is followed by a part
    // of a split row. Its body, a view into the current message (storeOf a
    // record without its own copy), with the cursor moved past it; none, with
    // nothing moved, when nextRecord must take the step.
    [[gnu::always_inline]] std::optional<ByteView> nextRecordInMessage() {
        if (m_lostStream || m_uWarningCode == kErrorIsReallyWarning)
            return std::nullopt;
        const ParcelFrame frame = parcelFrame(m_cursor);
        if (frame.uFlavor != PCLRECORD || !frame.bWhole || frame.uLength >= m_cursor.size())
            return std::nullopt;
        const ByteView rest = m_cursor.subspan(frame.uLength);
        if (cookedParcelFlavor(rest) == PCLMULTIPARTRECORD)
            return std::nullopt;
        const ByteView body = frame.body(m_cursor);
        m_cursor = rest;
        return body;
    }
    // The buffer that holds the record (valid until the next step).
    const SharedBytes& storeOf(const Record& r) const { return r.pOwn ? r.pOwn : m_pMessage; }
    // The message the cursor is in (the store of nextRecordInMessage's records).
    const SharedBytes& message() const { return m_pMessage; }
    const RowDecoder& decoder() const { return m_decoder; }
    // Lets go of the current message: nothing more is read from it.
    void releaseMessage() {
        m_bEndsSplitRow = false;
        m_cursor = {};
        m_pMessage.reset();
    }
    // The status parcel of a later statement, in the message at hand, whose answer undid
    // the request: a FAILURE or ERROR (3514, a rollback the request asked for, included),
    // the success of a statement that rolled the transaction back, a success or statement
    // status with a warning that is an error, or a statement status that reports failure
    // (the request's answer then). None once a failure was read.
    std::optional<ByteView> laterUndoingParcel() const;
    // What the statements of the request did, read from the response's first message while
    // it is at hand; once a later one was fetched, those the walk read (whole once it read
    // the answer that ended the request, or its end).
    StatementsSeen statementsSeen() const;
    Status consumeCurrentResultSet();
    bool hasNextResultSet(bool bNoExecute = false) const;
    // false: there is no further result set.
    Result<bool> nextResultSet();

    // ---- state --------------------------------------------------------------------
    // The request's choices; set before the request is sent.
    ResponseOptions& options() { return m_opt; }
    const ResponseOptions& options() const { return m_opt; }
    const ResultMetadata& metadata() const { return m_md; }
    // What is written here is a new description: the next bundle makes the
    // decoder again.
    ResultMetadata& metadata() {
        m_bDecoderCurrent = false;
        return m_md;
    }
    std::size_t columnCount() const { return m_md.m_aColumnMetadata.size(); }
    std::uint16_t cursorFlavor() const;
    // ---- what became of the request (see RequestFate) ----------------------------------
    // Of the last request sent for the response (its Start, or a later message of its
    // response): nothing sent until the next Start goes out.
    RequestFate fate() const { return m_fate.load(); }
    void noteFate(RequestFate fate) { m_fate.store(fate); }
    // ---- what the database holds of the response (see SpoolState) --------------------
    // Lost while the request went unanswered and nothing ended the response before.
    SpoolState spool() const;
    bool spoolHeld() const {
        const SpoolState now = spool();
        return now == SpoolState::Held || now == SpoolState::MaybeHeld;
    }
    // The database holds no response spool for the request.
    bool freedSpool() const { return !spoolHeld(); }
    // A reply of request uRequestNumber was read (the Start's, an upload's, a Continue's,
    // or the one an Abort brought when it found the request finished): the first one
    // tells that the database holds the response, one whose parcels end it that it let go
    // of it. A reply numbered 0 names no request.
    void noteReply(std::uint32_t uRequestNumber, const MessageParcels& parcels);
    // The response ended without a reply that says so; the first end is the one kept (an
    // unanswered request is no end noted here: its fate tells it).
    void noteEnd(SpoolState how);
    // A Continue of a held response was answered in the clear (see SpoolState::MaybeHeld).
    void noteContinueUnanswered();
    // A FAILURE or ERROR parcel of the response was read: it ended the request.
    bool failureRead() const { return m_bFailureRead; }
    // A later message of the response was a failure that ended the request.
    void noteFailureRead() { m_bFailureRead = true; }
    int fakeState() const { return m_nFakeState; }
    void setFakeState(int n) { m_nFakeState = n; }

    std::uint32_t m_uRequestNumber = 0;
    std::uint32_t m_uStatementNumber = 0;
    std::uint16_t m_uActivityType = 0;
    std::uint64_t m_uActivityCount = 0;
    std::uint16_t m_uWarningCode = 0;
    std::string m_sRawWarningMsg;
    std::string m_sWarningMsg;
    BatchErrorMap m_batchStatementErrorMap;

private:
    Status readMetadata();
    void setStatement(const StatementOutcome& o);
    void recordBatchError(const ErrorParcelDetails& d);
    // One parcel of a batch reply with STMTERROR parcels; a statement-status
    // failure goes to err.
    Status processStatementErrorParcel(ByteView v, MaybeError& err);
    Status walkStatementErrors(MaybeError& err);
    void appendLineToWarningMsg(std::string_view sLine);
    // The batch reply's bundle when it holds STMTERROR parcels; handled is
    // false for a bundle without them.
    Status processBatchStatementErrors(ByteView first, bool& bHandled);
    // The current record parcel's body, the cursor moved past the parcel (to
    // the next one, or the next message). pKeep: where the record is copied
    // when the step fetches the next message.
    Result<ByteView> takeRecordBody(SharedBytes& pKeep, std::span<QuendralValue> dest);
    Error unexpectedResponseParcel(std::uint16_t uFlavor) const;
    Error unexpectedDataParcel(std::uint16_t uFlavor) const;
    bool startsStatement(std::uint16_t uFlavor) const;

    quendralConnection& m_con;
    ResponseOptions m_opt;
    ContinueExchange m_exchange;
    SharedBytes m_pMessage;  // the message the cursor is in
    ByteView m_cursor;       // from the current parcel to the end of its message
    // Why the stream of messages broke: the message the cursor was in is let
    // go before the next one is received, so after a failed receive there is
    // nothing left to read and every later step fails with this.
    MaybeError m_lostStream;
    ResultMetadata m_md;
    RowDecoder m_decoder;
    // m_decoder was made from m_md as it is (a reader run again for the next
    // block of a bulk export keeps both while the bound lists stay the same).
    bool m_bDecoderCurrent = false;
    // Also ended by a close of the connection on another thread while the rows' owner may
    // be reading it (their text form in a log line). Never Lost: spool() reads that from
    // m_fate, which is read with it.
    std::atomic<SpoolState> m_spool{SpoolState::NoRequest};
    std::atomic<RequestFate> m_fate{RequestFate::NothingSent};
    int m_nFakeState = kFakeNone;
    // A FAILURE or ERROR parcel of the response was read (it ended the request).
    bool m_bFailureRead = false;
    // The cursor stands on the ENDMULTIPARTRECORD that closes the split row
    // just read (the only one the next step passes over).
    bool m_bEndsSplitRow = false;
    // m_pMessage is the first message of the response (no Continue fetched another).
    bool m_bFirstMessage = false;
    // What the statements whose answers the walk read did, by statement number.
    std::vector<StatementEffect> m_aEffectsRead;
};

}  // namespace quendralsql
