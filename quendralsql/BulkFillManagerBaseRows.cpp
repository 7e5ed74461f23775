#include "quendralsql/BulkFillManagerBaseRows.h"

#include <algorithm>

#include "quendralsql/BulkFillManagerBase.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralRowsBatch.h"

namespace quendralsql {

QuendralValue rowNumberValue(std::int32_t nRowNumber) {
    const auto u = static_cast<std::uint32_t>(nRowNumber);
    QuendralValue v;
    v.m_bPresent = true;
    v.m_uCookedDataType = kTypeInteger;
    v.m_uScale = 0;
    v.m_uByteCount = 0;
    v.m_abyValue = platform::sql::Bytes(std::vector<std::uint8_t>{
        static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
        static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)});
    return v;
}

std::vector<std::size_t> dealingOrder(std::int64_t* pnIndex, std::size_t nSessions,
                                      std::size_t nRows) {
    std::vector<std::size_t> aOrder;
    if (nSessions == 0)
        return aOrder;
    // An index from a job that had more sessions starts over.
    if (*pnIndex < 0 || static_cast<std::size_t>(*pnIndex) >= nSessions)
        *pnIndex = 0;
    aOrder.reserve(nRows);
    for (std::size_t i = 0; i < nRows; ++i) {
        aOrder.push_back(static_cast<std::size_t>(*pnIndex));
        if (static_cast<std::size_t>(++*pnIndex) == nSessions)
            *pnIndex = 0;
    }
    return aOrder;
}

std::string getQuendralValueTypeName(const platform::sql::Value& v) {
    const auto* pq = v.typed<QuendralValue>();
    if (!pq)
        return {};
    return "(" + std::string(dataTypeInfo(pq->m_uCookedDataType).sTypeName) + ")";
}

std::string dealtValueLine(std::string_view sJob, std::string_view sTableName,
                           std::int64_t nConIndex, std::string_view sBindMetadata,
                           const platform::sql::Value& v, std::size_t uRow, std::size_t uValue) {
    constexpr std::size_t kShownBytes = 50;
    const std::string sKind = platform::sql::kindName(v);
    const std::string sText = platform::sql::toText(v);
    return formatText(
        "%v.distributeRows m_sTableName=%v m_nBulkFillConIndex=%v %v %v%v "
        "aaBatchValuesInternal[%v][%v]=%v%v (len=%v)",
        sJob, sTableName, nConIndex, sBindMetadata, sKind, getQuendralValueTypeName(v), uRow,
        uValue, sKind, std::string_view(sText).substr(0, kShownBytes), sText.size());
}

std::size_t rowsLeftAfterRound(std::size_t nRows, std::int64_t nTaken) {
    if (nTaken <= 0 || static_cast<std::uint64_t>(nTaken) >= nRows)
        return 0;
    return nRows - static_cast<std::size_t>(nTaken);
}

}  // namespace quendralsql

namespace quendralsql {

bindMetadata rowNumberBindMetadata() {
    bindMetadata bm;
    bm.m_uCookedDataType = kTypeInteger;
    bm.m_uNullableDataType = kTypeInteger | 1;
    bm.m_uByteCount = 4;
    return bm;
}

namespace {

platform::sql::Value typedValue(QuendralValue v) {
    return platform::sql::Value(
        platform::sql::TypedPtr(std::make_shared<QuendralValue>(std::move(v))));
}

// The bound values of one session's request: its one row, or its rows as
// one batch value.
platform::sql::driver::NamedValues requestValues(
    bool bBatch, const std::vector<std::vector<platform::sql::Value>>& aaRows) {
    platform::sql::driver::NamedValues aValues;
    if (bBatch) {
        aValues.push_back({"", 1, platform::sql::Value(platform::sql::makeBatch(aaRows))});
        return aValues;
    }
    int nOrdinal = 0;
    for (const platform::sql::Value& v : aaRows.front())
        aValues.push_back({"", ++nOrdinal, v});
    return aValues;
}

std::uint16_t typeCodeOf(const std::vector<bindMetadata>& a, std::size_t i) {
    return i < a.size() ? a[i].m_uCookedDataType : 0;
}

constexpr std::string_view kJobName = "BulkFillManager";

}  // namespace

Status bulkFillManagerBase::executeInsert(std::uint64_t* pActivityCount,
                                          const platform::sql::driver::NamedValues& aBindValues) {
    QSQL_TRACE(m_appCon,
               "> enter BulkFillManager.executeInsert m_sTableName=%v m_uNumTotalRowsSent=%v "
               "getErrorCount=%v len(m_asWarnings)=%v %v",
               m_sTableName, m_uNumTotalRowsSent, getErrorCount(), m_asWarnings.size(), this);
    if (m_appCon.m_bAutoCommit)
        m_bSaveErrorsWarnings = true;
    if (aBindValues.empty())
        return fail(m_appCon.makeDriverErrorCode(std::nullopt, kErrBulkFillNoBoundValues,
                                                 "No bound parameter values specified"));
    const platform::sql::Batch* pBatch = aBindValues.front().m_value.get<platform::sql::Batch>();
    m_bBatchInsert = pBatch != nullptr;
    const std::uint64_t uRowsToSend = pBatch ? pBatch->size() : 1;
    const std::uint64_t uFirstRowNumber = static_cast<std::uint32_t>(m_nCurrentRowNumber) + 1ull;
    if (uRowsToSend == 0)
        return fail(m_appCon.makeDriverErrorCode(std::nullopt, kErrEmptyBatch,
                                                 "Empty batch contains no rows"));
    if (auto st = connectBulkFill(); !st)
        return st;
    auto dealt = distributeRows(aBindValues, uRowsToSend);
    if (!dealt)
        return fail(dealt.error());
    if (!m_asWarningsAtTypeCast.empty())
        return ok();
    if (auto st = beginBulkFill(); !st)
        return st;
    auto sent = sendRounds(*dealt);
    if (!sent)
        return fail(sent.error());
    const Status result = checkErrorTable1(uRowsToSend, *sent, uFirstRowNumber);
    m_uNumTotalRowsSent += *sent;
    *pActivityCount = *sent;
    MaybeError err = errorOf(result);
    if (m_appCon.m_bAutoCommit) {
        m_bAlreadyAutoCommitted = true;
        err = m_appCon.chainErrors(err, errorOf(endBulkFill()));
    }
    QSQL_TRACE(m_appCon,
               "< leave BulkFillManager.executeInsert m_sTableName=%v m_bAlreadyAutoCommitted=%v "
               "m_bBatchInsert=%v numRowsToSend=%v uFirstRowNumber=%v numRowsSent=%v "
               "m_uNumTotalRowsSent=%v getErrorCount=%v len(m_asWarnings)=%v %v",
               m_sTableName, m_bAlreadyAutoCommitted, m_bBatchInsert, uRowsToSend, uFirstRowNumber,
               *sent, m_uNumTotalRowsSent, getErrorCount(), m_asWarnings.size(), this);
    return toStatus(err);
}

Result<std::vector<bulkFillManagerBase::dealtRows>> bulkFillManagerBase::distributeRows(
    const platform::sql::driver::NamedValues& aBindValues, std::uint64_t uRowsToSend) {
    const std::size_t nExpected = m_preparedRows.aParameters.size();
    QSQL_TRACE(m_appCon,
               "> enter BulkFillManager.distributeRows m_sTableName=%v m_bBatchInsert=%v "
               "numExpectedBoundParameterValues=%v len(m_bulkfillCon)=%v numRowsToSend=%v "
               "uFirstRowNumber=%v",
               m_sTableName, m_bBatchInsert, nExpected, m_bulkfillCon.size(), uRowsToSend,
               static_cast<std::uint32_t>(m_nCurrentRowNumber) + 1ull);
    if (m_bulkfillCon.empty() || !m_bulkfillCon.front())
        return fail(m_appCon.makeDriverError(std::nullopt, "BulkFill has no data session"));
    const quendralConnection& control = m_controlSession ? *m_controlSession : m_appCon;

    BindContext bindContext;
    bindContext.origin = m_appCon.errorOrigin();
    bindContext.bWantSIP = m_request.bWantSIP;
    bindContext.bSendSIP = false;
    std::vector<std::vector<platform::sql::Value>> aaRows;
    if (const platform::sql::Batch* pBatch =
            aBindValues.front().m_value.get<platform::sql::Batch>()) {
        auto values = validateBatchValues(bindContext, *pBatch);
        if (!values)
            return fail(values.error());
        m_aBindMetadata = std::move(values->aMetadata);
        aaRows.reserve(values->aRows.size());
        for (QuendralRow& row : values->aRows) {
            if (row.size() != nExpected)
                return fail(control.makeDriverErrorCode(std::nullopt, kErrBulkFillBatchRowCount,
                                                        kMsgBulkFillBatchRowCount,
                                                        aaRows.size() + 1, row.size(), nExpected));
            std::vector<platform::sql::Value> aRow;
            aRow.reserve(row.size() + 1);
            for (QuendralValue& v : row)
                aRow.push_back(typedValue(std::move(v)));
            aaRows.push_back(std::move(aRow));
        }
    } else {
        std::vector<platform::sql::Value> aValues;
        for (const auto& nv : aBindValues)
            aValues.push_back(nv.m_value);
        auto metadata = validateBindValues(bindContext, aValues);
        if (!metadata)
            return fail(metadata.error());
        m_aBindMetadata = std::move(*metadata);
        if (aValues.size() != nExpected)
            return fail(control.makeDriverErrorCode(std::nullopt, kErrBulkFillRowCount,
                                                    kMsgBulkFillRowCount, aValues.size(),
                                                    nExpected));
        aaRows.push_back(std::move(aValues));
    }

    std::vector<dealtRows> aDealt(m_bulkfillCon.size());
    quendralConnection& first = *m_bulkfillCon.front();
    if (first.m_bulkfillBindMetadata.empty()) {
        giveSessionsBindMetadata();
        auto [sUsing, err] = getUsingInsertValues();
        if (err) {
            const MaybeError closeErr = errorOf(closeBulkFill());
            return fail(*m_appCon.chainErrors(err, closeErr));
        }
        if (!m_asWarningsAtTypeCast.empty()) {
            m_asWarnings.insert(m_asWarnings.end(), m_asWarningsAtTypeCast.begin(),
                                m_asWarningsAtTypeCast.end());
            if (auto st = closeBulkFill(); !st)
                return fail(st.error());
            return aDealt;
        }
        m_sUsingInsertValues = std::move(sUsing);
    } else {
        for (std::size_t i = 0; i < m_aBindMetadata.size(); ++i) {
            const std::uint16_t uNew = m_aBindMetadata[i].m_uCookedDataType;
            const std::uint16_t uHeld = typeCodeOf(first.m_bulkfillBindMetadata, i);
            if (uNew != uHeld)
                return fail(control.makeDriverErrorCode(
                    std::nullopt, kErrBulkFillTypeChanged, kMsgBulkFillTypeChanged, i + 1,
                    dataTypeInfo(uNew).sTypeName, uNew, dataTypeInfo(uHeld).sTypeName, uHeld));
        }
    }

    logBindMetadata(kJobName);
    for (std::size_t r = 0; r < aaRows.size(); ++r)
        dealRow(aDealt, std::move(aaRows[r]), m_bBatchInsert, kJobName, r);
    QSQL_TRACE(m_appCon,
               "< leave BulkFillManager.distributeRows m_sTableName=%v "
               "numActualBoundParameterValues=%v numBulkfillConsToBeUsed=%v "
               "numRowsInBulkFillCon=%v",
               m_sTableName, m_aBindMetadata.size(), sessionsWithRows(aDealt),
               rowsPerSession(aDealt));
    return aDealt;
}

void bulkFillManagerBase::giveSessionsBindMetadata() {
    std::vector<bindMetadata> aSessionMetadata = m_aBindMetadata;
    aSessionMetadata.push_back(rowNumberBindMetadata());
    for (const auto& con : m_bulkfillCon)
        con->m_bulkfillBindMetadata = aSessionMetadata;
}

void bulkFillManagerBase::logBindMetadata(std::string_view sJob) const {
    if (!hasDebugLog(logMaskOf(m_appCon)))
        return;
    for (std::size_t i = 0; i < m_aBindMetadata.size(); ++i)
        logMsg("DEBUG", formatText("%v.distributeRows m_sTableName=%v m_aBindMetadata[%v]=%v", sJob,
                                   m_sTableName, i, toText(m_aBindMetadata[i])));
}

void bulkFillManagerBase::dealRow(std::vector<dealtRows>& aDealt,
                                  std::vector<platform::sql::Value> aRow, bool bBatch,
                                  std::string_view sJob, std::size_t uRow) {
    const std::vector<std::size_t> aOrder = dealingOrder(&m_nBulkFillConIndex, aDealt.size(), 1);
    if (aOrder.empty())
        return;
    m_nCurrentRowNumber =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(m_nCurrentRowNumber) + 1);
    aRow.push_back(typedValue(rowNumberValue(m_nCurrentRowNumber)));
    if (hasDebugLog(logMaskOf(m_appCon))) {
        const auto nSession = static_cast<std::int64_t>(aOrder.front());
        for (std::size_t j = 0; j < aRow.size(); ++j) {
            const std::string sBind =
                j + 1 == aRow.size()
                    ? std::string("appended RowNumber")
                    : formatText("m_aBindMetadata[%v]=%v", j,
                                 j < m_aBindMetadata.size() ? toText(m_aBindMetadata[j]) : "");
            logMsg("DEBUG", dealtValueLine(sJob, m_sTableName, nSession, sBind, aRow[j], uRow, j));
        }
    }
    dealtRows& dealt = aDealt[aOrder.front()];
    dealt.bBatch = bBatch;
    dealt.aaRows.push_back(std::move(aRow));
}

std::size_t sessionsWithRows(std::span<const bulkFillManagerBase::dealtRows> aDealt) {
    return static_cast<std::size_t>(std::count_if(aDealt.begin(), aDealt.end(),
                                                  [](const auto& d) { return !d.aaRows.empty(); }));
}

std::string rowsPerSession(std::span<const bulkFillManagerBase::dealtRows> aDealt) {
    std::string s = "[";
    for (std::size_t i = 0; i < aDealt.size(); ++i) {
        if (i)
            s += ' ';
        s += std::to_string(aDealt[i].aaRows.size());
    }
    return s + "]";
}

Result<std::uint64_t> bulkFillManagerBase::sendRounds(std::vector<dealtRows>& aDealt) {
    const std::string sSend(kSendOnlyRequest);
    const std::string sReceive(kReceiveOnlyRequest);
    std::uint64_t uSent = 0;
    auto hasRows = [&] {
        return std::any_of(aDealt.begin(), aDealt.end(),
                           [](const dealtRows& d) { return !d.aaRows.empty(); });
    };
    while (hasRows()) {
        // Sessions whose request went out and whose answer is still owed.
        std::vector<std::size_t> aPending;
        MaybeError err;
        for (std::size_t i = 0; i < aDealt.size() && !err; ++i) {
            if (aDealt[i].aaRows.empty())
                continue;
            auto r =
                exec(*m_bulkfillCon[i], sSend, requestValues(aDealt[i].bBatch, aDealt[i].aaRows));
            if (r)
                aPending.push_back(i);
            else
                err = r.error();
        }
        std::size_t iNext = 0;
        while (!err && iNext < aPending.size()) {
            auto r = exec(*m_bulkfillCon[aPending[iNext++]], sReceive);
            if (r)
                uSent += *r;
            else
                err = r.error();
        }
        if (err) {
            // Read the answers still owed, so that no session hands a stale
            // answer to its next request.
            for (; iNext < aPending.size(); ++iNext)
                err = m_appCon.chainErrors(
                    err, errorOf(exec(*m_bulkfillCon[aPending[iNext]], sReceive)));
            return fail(*err);
        }
        for (std::size_t i = 0; i < aDealt.size(); ++i) {
            auto& aaRows = aDealt[i].aaRows;
            if (aaRows.empty())
                continue;
            const std::size_t nLeft =
                rowsLeftAfterRound(aaRows.size(), m_bulkfillCon[i]->m_nBulkFillCurrentRow);
            aaRows.erase(aaRows.begin(), aaRows.end() - static_cast<std::ptrdiff_t>(nLeft));
        }
    }
    return uSent;
}

Status bulkFillManagerBase::checkErrorTable1(std::uint64_t uRowsToSend, std::uint64_t uRowsSent,
                                             std::uint64_t uFirstRowNumber) {
    if (uRowsSent == uRowsToSend || !m_request.bManageErrorTables)
        return ok();
    const std::int64_t nMissing =
        static_cast<std::int64_t>(uRowsToSend) - static_cast<std::int64_t>(uRowsSent);
    if (auto st = verifyBulkFillErrorTable1RowCount(nMissing, uFirstRowNumber); !st)
        return st;
    return selectBulkFillErrorTable1Rows(uRowsToSend, uRowsSent, uFirstRowNumber);
}

}  // namespace quendralsql
