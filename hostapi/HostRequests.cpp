// Requests and their results: goCreateRows (bind values in), the column
// metadata, rows out, result-set walking and closing the rows.
#include <quendralsql.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostapi/HostBuffers.h"
#include "hostapi/HostFrame.h"
#include "hostapi/HostHandles.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuendralRows.h"
#include "quendralsql/QuendralRowsRegistry.h"
#include "quendralsql/QuendralStatement.h"

using namespace hostapi;
using platform::sql::Value;
using quendralsql::formatText;

namespace {

using Clock = std::chrono::steady_clock;

std::string elapsedMs(Clock::time_point tStart) {
    return quendralsql::formatElapsed(tStart);
}

// The arguments of the request: none, one row's values, or all rows as one
// batch.
std::vector<Value> requestArguments(platform::sql::BatchRows rows) {
    if (rows.auRowEnds.empty())
        return {};
    if (rows.auRowEnds.size() == 1) {
        platform::sql::holdKept(rows);
        return std::move(rows.aValues);
    }
    std::vector<Value> a;
    a.emplace_back(platform::sql::makeBatchFromRows(std::move(rows)));
    return a;
}

void closeQuietly(std::uint64_t uLog, const std::shared_ptr<platform::sql::Rows>& rows) {
    auto st = rows->Close();
    if (!st)
        HOST_DEBUG(uLog, "goCreateRows rows.Close returned error %v", st.error().text());
}

// Why the rows of a request that was answered are not found under their handle: the
// session was given up under the call (its closed error), else other rows hold the handle.
std::string missingRowsText(const quendralsql::QuendralRows* pStepped, uint64_t uRowsHandle) {
    constexpr std::string_view kMissing = "Missing QuendralRows for rows handle %v";
    if (!pStepped)
        return quendralsql::makeDriverErrorCode(quendralsql::ErrorOrigin{}, std::nullopt,
                                                quendralsql::kErrRowsHandleConflict, kMissing,
                                                uRowsHandle)
            .text();
    const quendralsql::quendralConnection& con = pStepped->con();
    if (auto st = quendralsql::requireSocket(con); !st)
        return st.error().text();
    return con
        .makeDriverErrorCode(std::nullopt, quendralsql::kErrRowsHandleConflict, kMissing,
                             uRowsHandle)
        .text();
}

}  // namespace

extern "C" void goCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText,
                             uint64_t uBindValuesByteCount, void* pcBindValues, char** ppcError,
                             uint64_t* puRowsHandle) {
    guarded(ppcError, [&] {
        if (!pointersGiven(ppcError, {{puRowsHandle, "puRowsHandle"}}))
            return;
        const std::string sRequestText = pcRequestText ? pcRequestText : "";
        HOST_TRACE(uLog, "> enter goCreateRows uConnHandle=%v sRequestText=%v", uConnHandle,
                   sRequestText);
        auto leave = [&] { HOST_TRACE(uLog, "< leave goCreateRows uConnHandle=%v", uConnHandle); };
        if (uBindValuesByteCount && !pcBindValues) {
            setError(ppcError, formatText("pcBindValues must not be NULL with "
                                          "uBindValuesByteCount %v",
                                          uBindValuesByteCount));
            return leave();
        }
        // A buffer whose count does not fit 31 bits is refused whole, before
        // any byte of it is read.
        if (uBindValuesByteCount > kMaxBufferBytes) {
            setError(ppcError, formatText("The bind value buffer of %v bytes is not accepted: at "
                                          "most %v bytes are allowed",
                                          uBindValuesByteCount, kMaxBufferBytes));
            return leave();
        }
        // The call takes the connection (and with it the context a cancel or the
        // close ends) before anything else: whatever it prepares from here on,
        // however long that takes, a cancel reaches it.
        const auto call = enterConnection(uConnHandle);
        if (!call) {
            HOST_DEBUG(uLog, "goCreateRows %v is not a valid connection pool handle", uConnHandle);
            setError(ppcError, invalidConnText(uConnHandle));
            return leave();
        }
        const leasedConnection& entry = **call;
        // The decoded values keep what they need of the buffer: the rows and a
        // bulk load may outlive the call.
        const std::span<const std::uint8_t> abyBindValues(
            static_cast<const std::uint8_t*>(pcBindValues),
            static_cast<std::size_t>(uBindValuesByteCount));
        if (quendralsql::hasDebugLog(uLog))
            hostLogHexDump(formatText("goCreateRows uBindValuesByteCount=%v abyBindValues=",
                                      uBindValuesByteCount),
                           abyBindValues);
        const auto tDecode = Clock::now();
        auto aRows = decodeBindRows(abyBindValues, uLog, entry.m_ctxCancel);
        if (!aRows) {
            setError(ppcError, aRows.error());
            return leave();
        }
        HOST_TIMING(uLog, "goCreateRows deserialize bind values took %v", elapsedMs(tDecode));
        HOST_DEBUG(uLog, "goCreateRows bound row count %v for connection %v",
                   aRows->auRowEnds.size(), entry.m_con->toString());

        const std::uint64_t uRowsHandle = nextRowsHandle();
        *puRowsHandle = uRowsHandle;
        const std::string sText =
            formatText("{fn quendral_rows_handle(%v)}%v", uRowsHandle, sRequestText);
        HOST_DEBUG(uLog, "goCreateRows uRowsHandle=%v context=%v cancel=%v sRequestText=%v",
                   uRowsHandle, addressOf(entry.m_ctxCancel), addressOf(entry.m_cancelFunc), sText);
        const auto tQuery = Clock::now();
        // A call ended while it decoded runs nothing: the driver answers it
        // (530 / 531) without its values, which may be incomplete.
        const bool bEnded = entry.m_ctxCancel && entry.m_ctxCancel->done();
        auto rows = entry.m_con->QueryContext(
            entry.m_ctxCancel, sText,
            bEnded ? std::vector<Value>() : requestArguments(std::move(*aRows)));
        HOST_TIMING(uLog, "goCreateRows call to QueryContext took %v", elapsedMs(tQuery));
        if (!rows) {
            HOST_DEBUG(uLog, "goCreateRows con.QueryContext returned error %v",
                       rows.error().text());
            setError(ppcError, rows.error().text());
            return leave();
        }
        HOST_DEBUG(uLog, "goCreateRows uRowsHandle=%v rows=%v", uRowsHandle, (*rows)->toString());
        auto pQuendralRows = quendralsql::QuendralRowsFromHandle(uLog, uRowsHandle);
        HOST_DEBUG(uLog, "goCreateRows uRowsHandle=%v quendralRows=%v", uRowsHandle,
                   pQuendralRows ? pQuendralRows->String() : std::string("<nil>"));
        // Only the rows of this very request count: its text is the one sent
        // here, with this handle, which no other request can carry.
        if (pQuendralRows && pQuendralRows->statement().requestText() != sText)
            pQuendralRows.reset();
        auto pStepped = std::dynamic_pointer_cast<quendralsql::QuendralRows>((*rows)->driverRows());
        // A cancel that came after the request's answer closes its rows (and
        // takes them off the registry) at any moment from here on: the answer
        // stands, and the rows' next read reports the cancel.
        if (!pQuendralRows && (*rows)->isClosed())
            pQuendralRows = pStepped;
        if (!pQuendralRows) {
            HOST_DEBUG(uLog,
                       "goCreateRows missing QuendralRows for rows handle %v, calling rows.Close "
                       "rows=%v",
                       uRowsHandle, (*rows)->toString());
            closeQuietly(uLog, *rows);
            setError(ppcError, missingRowsText(pStepped.get(), uRowsHandle));
            return leave();
        }
        fileRows(uRowsHandle,
                 activeRow{uConnHandle, *rows, pQuendralRows, std::move(pStepped), {}});
        // A close of the connection that gave up waiting for this call has
        // swept the table before this entry was filed: the rows go with the
        // connection as its others went, and the request's answer stands.
        if (!connectionExists(uConnHandle)) {
            HOST_DEBUG(uLog,
                       "goCreateRows uRowsHandle=%v closing the rows of the closed connection %v",
                       uRowsHandle, uConnHandle);
            if (auto orphan = takeRows(uRowsHandle)) {
                orphan->m_quendralRows->AvoidFreeingSpool();
                closeQuietly(uLog, orphan->m_rows);
            }
        }
        *ppcError = nullptr;
        leave();
    });
}

namespace {

// Whether rows found closed without a failure were closed by a close of their
// handle (goCloseRows, the connection's close) that ran since the call looked
// them up: the call then reports the handle unknown, as it would have had it
// begun a moment later, and the rest of the result is lost, not complete. A
// close takes the entry out of the table before it closes the rows, so the
// table tells it from rows closed at their end.
bool closedUnderTheCall(uint64_t uLog, const char* pcCall, uint64_t uRowsHandle,
                        const activeRowPtr& entry, char** ppcError) {
    if (findRows(uRowsHandle) == entry)
        return false;
    HOST_DEBUG(uLog, "%v %v is not a valid rows handle", pcCall, uRowsHandle);
    setError(ppcError, invalidRowsText(uRowsHandle));
    return true;
}

}  // namespace

extern "C" void goResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                 uint64_t* puActivityCount, int32_t* pnColumnMetaDataByteCount,
                                 void** ppcColumnMetaData) {
    guarded(ppcError, [&] {
        if (!pointersGiven(ppcError, {{puActivityCount, "puActivityCount"},
                                      {ppcColumnMetaData, "ppcColumnMetaData"}}))
            return;
        HOST_TRACE(uLog, "> enter goResultMetaData uRowsHandle=%v", uRowsHandle);
        auto leave = [&] {
            HOST_TRACE(uLog, "< leave goResultMetaData uRowsHandle=%v", uRowsHandle);
        };
        auto entry = findRows(uRowsHandle);
        if (!entry) {
            HOST_DEBUG(uLog, "goResultMetaData %v is not a valid rows handle", uRowsHandle);
            setError(ppcError, invalidRowsText(uRowsHandle));
            return leave();
        }
        const auto turn = entry->m_turn.take();
        *puActivityCount = entry->m_quendralRows->ActivityCount();
        HOST_DEBUG(uLog, "goResultMetaData uRowsHandle=%v uActivityCount=%v quendralRows=%v",
                   uRowsHandle, *puActivityCount, entry->m_quendralRows->String());
        HOST_DEBUG(uLog, "goResultMetaData uRowsHandle=%v rows=%v", uRowsHandle,
                   entry->m_rows->toString());
        auto aCols = entry->m_rows->ColumnTypes();
        if (!aCols) {
            HOST_DEBUG(uLog, "goResultMetaData rows.ColumnTypes returned error %v",
                       aCols.error().text());
            if (!entry->m_rows->Err() &&
                closedUnderTheCall(uLog, "goResultMetaData", uRowsHandle, entry, ppcError))
                return leave();
            setError(ppcError, aCols.error().text());
            return leave();
        }
        BufferWriter w;
        appendColumnMetadata(w, *aCols);
        auto nSize = checkedBufferSize("column metadata buffer", w.size());
        if (!nSize) {
            setError(ppcError, nSize.error());
            return leave();
        }
        void* p = w.release();
        *ppcError = nullptr;
        *ppcColumnMetaData = p;
        if (pnColumnMetaDataByteCount)
            *pnColumnMetaDataByteCount = *nSize;
        leave();
    });
}

extern "C" void goResultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                int32_t* pnPOSIXlt) {
    guarded(ppcError, [&] {
        if (!pointersGiven(ppcError, {{pnPOSIXlt, "pnPOSIXlt"}}))
            return;
        HOST_TRACE(uLog, "> enter goResultPOSIXlt uRowsHandle=%v", uRowsHandle);
        auto entry = findRows(uRowsHandle);
        if (!entry) {
            HOST_DEBUG(uLog, "goResultPOSIXlt %v is not a valid rows handle", uRowsHandle);
            setError(ppcError, invalidRowsText(uRowsHandle));
        } else {
            const auto turn = entry->m_turn.take();
            *pnPOSIXlt = entry->m_quendralRows->ResultPOSIXlt() ? 1 : 0;
            HOST_DEBUG(uLog, "goResultPOSIXlt uRowsHandle=%v nPOSIXlt=%v quendralRows=%v",
                       uRowsHandle, *pnPOSIXlt, entry->m_quendralRows->String());
        }
        HOST_TRACE(uLog, "< leave goResultPOSIXlt uRowsHandle=%v", uRowsHandle);
    });
}

namespace {

// The DEBUG lines of one value of the row, as the host receives it.
void debugLogValue(uint64_t uLog, std::size_t i, std::size_t n, const Value& v) {
    HOST_DEBUG(uLog, "goFetchRow column %v of %v type %v value %v", i + 1, n,
               platform::sql::kindName(v), platform::sql::toText(v));
    if (const auto* pq = v.typed<quendralsql::QuendralValue>()) {
        const Value native = pq->AsNativeValue();
        HOST_DEBUG(uLog, "goFetchRow column %v of %v changed to type %v value %v", i + 1, n,
                   platform::sql::kindName(native), platform::sql::toText(native));
    }
}

// The values of a record, as the rows hand them out, for the DEBUG lines
// only: what goes into the row buffer comes from the record itself.
void debugLogRecordValues(uint64_t uLog, const quendralsql::RowDecoder& decoder,
                          quendralsql::ByteView record, const quendralsql::SharedBytes& pStore) {
    std::vector<quendralsql::QuendralValue> aRow(decoder.columnCount());
    if (!decoder.decode(pStore, record, aRow))
        return;  // the row's own reading reports the fault
    for (std::size_t i = 0; i < aRow.size(); ++i)
        debugLogValue(uLog, i, aRow.size(),
                      Value(platform::sql::TypedPtr(
                          std::make_shared<const quendralsql::QuendralValue>(std::move(aRow[i])))));
}

// The row goes into the writer straight from its record (see RowSink); rows
// of other kinds through their values.
class RowBufferSink : public quendralsql::RowSink {
public:
    RowBufferSink(BufferWriter& w, uint64_t uLog) : m_w(w), m_uLog(uLog) {}

    quendralsql::Status record(const quendralsql::RowDecoder& decoder, quendralsql::ByteView record,
                               const quendralsql::SharedBytes& pStore) override {
        return appendRecordValues(m_w, decoder, record, pStore);
    }
    void values(std::span<const Value> aRow) override {
        for (std::size_t i = 0; i < aRow.size(); ++i)
            if (!appendRowValue(m_w, aRow[i]))
                HOST_DEBUG(m_uLog,
                           "goFetchRow column %v of %v serialize null for unknown type %v value %v",
                           i + 1, aRow.size(), platform::sql::kindName(aRow[i]),
                           platform::sql::toText(aRow[i]));
    }

protected:
    uint64_t logMask() const { return m_uLog; }

private:
    BufferWriter& m_w;
    uint64_t m_uLog;
};

// The same row with the DEBUG lines of its values, as the host receives them.
class LoggedRowBufferSink final : public RowBufferSink {
public:
    using RowBufferSink::RowBufferSink;

    quendralsql::Status record(const quendralsql::RowDecoder& decoder, quendralsql::ByteView record,
                               const quendralsql::SharedBytes& pStore) override {
        debugLogRecordValues(logMask(), decoder, record, pStore);
        return RowBufferSink::record(decoder, record, pStore);
    }
    void values(std::span<const Value> aRow) override {
        for (std::size_t i = 0; i < aRow.size(); ++i)
            debugLogValue(logMask(), i, aRow.size(), aRow[i]);
        RowBufferSink::values(aRow);
    }
};

struct InPlaceStep {
    // The driver's rows the layer steps, as the driver's class (found once,
    // when the rows were filed); nullptr for rows of another class.
    quendralsql::QuendralRows* pStepped;
    RowBufferSink* pSink;
};

// Rows of another class: their values, as Next gives them.
[[gnu::noinline]] platform::sql::CursorResult stepOtherRows(platform::sql::driver::Rows& rows,
                                                            RowBufferSink& sink) {
    std::vector<Value> aRow(rows.Columns().size());
    auto r = rows.Next(aRow);
    if (r && *r == platform::sql::Cursor::Advanced)
        sink.values(aRow);
    return r;
}

platform::sql::CursorResult stepInPlace(void* pContext, platform::sql::driver::Rows& rows) {
    auto* pStep = static_cast<InPlaceStep*>(pContext);
    if (pStep->pStepped == &rows) [[likely]]
        return pStep->pStepped->NextInPlace(*pStep->pSink);
    return stepOtherRows(rows, *pStep->pSink);
}

std::expected<bool, platform::sql::Error> nextRowVia(const activeRow& entry, RowBufferSink& sink) {
    InPlaceStep step{entry.m_steppedRows.get(), &sink};
    return entry.m_rows->NextVia(stepInPlace, &step);
}

// The move to the next row with the row encoded into w in the same step: the
// driver's rows hand their records over in place. The log level only adds
// the lines of the values (bDebug); the work is the same.
std::expected<bool, platform::sql::Error> nextRowInto(BufferWriter& w, const activeRow& entry,
                                                      uint64_t uLog, bool bDebug) {
    if (bDebug) [[unlikely]] {
        LoggedRowBufferSink sink(w, uLog);
        return nextRowVia(entry, sink);
    }
    RowBufferSink sink(w, uLog);
    return nextRowVia(entry, sink);
}

void fetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
              int32_t* pnColumnValuesByteCount, void** ppcColumnValues) {
    // A fetch loop finds its rows through the thread's last lookup, which it
    // keeps for the next call while the rows go on.
    RowsLookup* pKept = nullptr;
    RowsLookup lookup = lookUpRowsOnThisThread(uRowsHandle, &pKept);
    const activeRowPtr& entry = lookup.entry;
    if (!entry) {
        HOST_DEBUG(uLog, "goFetchRow %v is not a valid rows handle", uRowsHandle);
        setError(ppcError, invalidRowsText(uRowsHandle));
        return;
    }
    // What the rows are found to be from here on stays so until this call is done.
    const auto turn = entry->m_turn.take();
    HOST_DEBUG(uLog, "goFetchRow uRowsHandle=%v quendralRows=%v", uRowsHandle,
               entry->m_quendralRows->String());
    if (entry->m_quendralRows->IsClosed()) {
        // Rows that a cancel or a failure closed did not end cleanly: a
        // truncated result must not look complete.
        if (auto err = entry->m_rows->Err()) {
            HOST_DEBUG(uLog, "goFetchRow rows.Err returned error %v", err->text());
            setError(ppcError, err->text());
            return;
        }
        // Closed without a failure: at their end, or by a close of the
        // handle that ran since the lookup above.
        if (closedUnderTheCall(uLog, "goFetchRow", uRowsHandle, entry, ppcError))
            return;
        HOST_DEBUG(uLog, "goFetchRow no more rows because quendralRows.IsClosed returned true");
        *ppcColumnValues = nullptr;
        return;
    }
    HOST_DEBUG(uLog, "goFetchRow uRowsHandle=%v rows=%v", uRowsHandle, entry->m_rows->toString());
    // The row is written once, into the block the host receives.
    BufferWriter w;
    const bool bDebug = quendralsql::hasDebugLog(uLog);
    auto row = nextRowInto(w, *entry, uLog, bDebug);
    // Rows the layer closed before this call report why (or that they are
    // closed); rows it closes during the call end cleanly or with their error.
    // Rows closed without a failure since the check above were closed by a
    // close of the handle.
    if (!row) {
        HOST_DEBUG(uLog, "goFetchRow rows are closed: %v", row.error().text());
        if (!entry->m_rows->Err() &&
            closedUnderTheCall(uLog, "goFetchRow", uRowsHandle, entry, ppcError))
            return;
        setError(ppcError, row.error().text());
        return;
    }
    if (!*row) {
        if (auto err = entry->m_rows->Err()) {
            HOST_DEBUG(uLog, "goFetchRow rows.Err returned error %v", err->text());
            setError(ppcError, err->text());
            return;
        }
        HOST_DEBUG(uLog, "goFetchRow no more rows because rows.Next returned false");
        *ppcColumnValues = nullptr;
        return;
    }
    *pKept = std::move(lookup);
    w.serializeTerminator();
    auto nSize = checkedBufferSize("row buffer", w.size());
    if (!nSize) {
        setError(ppcError, nSize.error());
        return;
    }
    std::uint8_t* p = w.release();
    *ppcError = nullptr;
    *ppcColumnValues = p;
    if (pnColumnValuesByteCount) {
        *pnColumnValuesByteCount = *nSize;
        HOST_DEBUG(uLog, "goFetchRow returning nColumnValuesByteCount=%v", *nSize);
    }
    if (bDebug)
        hostLogHexDump(formatText("goFetchRow returning pcColumnValues=%v",
                                  formatText("0x%x", reinterpret_cast<std::uintptr_t>(p))),
                       {p, static_cast<std::size_t>(*nSize)});
}

}  // namespace

extern "C" void goFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                           int32_t* pnColumnValuesByteCount, void** ppcColumnValues) {
    guarded(ppcError, [&] {
        if (!pointersGiven(ppcError, {{ppcColumnValues, "ppcColumnValues"}}))
            return;
        HOST_TRACE(uLog, "> enter goFetchRow uRowsHandle=%v", uRowsHandle);
        fetchRow(uLog, uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues);
        HOST_TRACE(uLog, "< leave goFetchRow uRowsHandle=%v", uRowsHandle);
    });
}

extern "C" void goNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail) {
    guarded(ppcError, [&] {
        if (!pointersGiven(ppcError, {{pcAvail, "pcAvail"}}))
            return;
        HOST_TRACE(uLog, "> enter goNextResult uRowsHandle=%v", uRowsHandle);
        auto entry = findRows(uRowsHandle);
        if (!entry) {
            HOST_DEBUG(uLog, "goNextResult %v is not a valid rows handle", uRowsHandle);
            setError(ppcError, invalidRowsText(uRowsHandle));
        } else {
            const auto turn = entry->m_turn.take();
            HOST_DEBUG(uLog, "goNextResult uRowsHandle=%v rows=%v", uRowsHandle,
                       entry->m_rows->toString());
            if (entry->m_rows->NextResultSet()) {
                *ppcError = nullptr;
                *pcAvail = 'Y';
            } else if (auto err = entry->m_rows->Err()) {
                HOST_DEBUG(uLog, "goNextResult rows.Err returned error %v", err->text());
                setError(ppcError, err->text());
            } else {
                *ppcError = nullptr;
                *pcAvail = 'N';
            }
        }
        HOST_TRACE(uLog, "< leave goNextResult uRowsHandle=%v", uRowsHandle);
    });
}

extern "C" void goCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError) {
    guarded(ppcError, [&] {
        if (!pointersGiven(ppcError, {}))
            return;
        HOST_TRACE(uLog, "> enter goCloseRows uRowsHandle=%v", uRowsHandle);
        // Lookup and removal in one step: one close wins, the other reports
        // the unknown handle.
        auto entry = takeRows(uRowsHandle);
        if (!entry) {
            HOST_DEBUG(uLog, "goCloseRows %v is not a valid rows handle", uRowsHandle);
            setError(ppcError, invalidRowsText(uRowsHandle));
        } else {
            HOST_DEBUG(uLog, "goCloseRows delete from map uRowsHandle=%v rows=%v", uRowsHandle,
                       entry->m_rows->toString());
            // A fetch of the rows that waits for the database ends now (530), and the close
            // waits only for the bounded end of that fetch's request.
            entry->m_quendralRows->interruptForClose();
            if (entry->m_steppedRows && entry->m_steppedRows != entry->m_quendralRows)
                entry->m_steppedRows->interruptForClose();
            HOST_DEBUG(uLog, "goCloseRows calling rows.Close uRowsHandle=%v rows=%v", uRowsHandle,
                       entry->m_rows->toString());
            auto st = entry->m_rows->Close();
            if (!st) {
                HOST_DEBUG(uLog, "goCloseRows rows.Close returned error %v", st.error().text());
                setError(ppcError, st.error().text());
            } else {
                *ppcError = nullptr;
            }
        }
        HOST_TRACE(uLog, "< leave goCloseRows uRowsHandle=%v", uRowsHandle);
    });
}
