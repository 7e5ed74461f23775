/*
 * Takes the rows bound to one execution, deals them in turn to the job's data sessions and sends
 * them in rounds until no session has rows left. executeInsert runs executeRows and passes its
 * outcome to settleExecution; in between, distributeRows converts, type-checks and deals the rows
 * before beginBulkFill, and sendRounds sends them. The rows stay in one shared batch object, and a
 * session gets only a list of row indexes into it. The sessions' bind metadata, the row number
 * counter and the next session index outlive an execution, so later executions must match the
 * layout the first one set.
 */
#include "quendralsql/BulkFillManagerBaseRows.h"

#include <algorithm>

#include "quendralsql/BulkFillManagerBase.h"
#include "quendralsql/BulkFillManagerBaseCasts.h"
#include "quendralsql/BulkFillManagerBaseLoading.h"
#include "quendralsql/Config.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/FileImporterCSV.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralRowsBatch.h"
#include "quendralsql/QuendralRowsBatchDirect.h"
#include "quendralsql/QuendralRowsEscParams.h"

namespace quendralsql {

// Adds in unsigned arithmetic, because signed overflow is undefined. The counter therefore wraps:
// 2147483647 is followed by -2147483648, and -1 by 0.
std::int32_t nextRowNumber(std::int32_t nCurrent) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(nCurrent) + 1);
}

// Builds the row number as a typed INTEGER whose four bytes run from high to low whatever the
// host's byte order: 258 becomes 00 00 01 02.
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

// Deals round robin and leaves *pnIndex at the session that is next in turn, so the following
// execution carries on from there. With 3 sessions, an index of 1 and 4 rows, the order is 1, 2,
// 0, 1 and the index ends at 2. Without sessions the order is empty and the index stays as it was.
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

// Gives the type name in parentheses, or an empty text for a value that holds no QuendralValue, so
// a log line can append the result without a test.
std::string getQuendralValueTypeName(const platform::sql::Value& v) {
    const auto* pq = v.typed<QuendralValue>();
    if (!pq)
        return {};
    return "(" + std::string(dataTypeInfo(pq->m_uCookedDataType).sTypeName) + ")";
}

std::string dealtValueLine(std::string_view sJob, std::string_view sTableName,
                           std::int64_t nConIndex, std::string_view sBindMetadata,
                           const platform::sql::Value& v, std::size_t uRow, std::size_t uValue) {
    // Limits the logged text to its first 50 bytes; len still reports the full size. The cut
    // counts bytes, so it can fall inside a multibyte character.
    constexpr std::size_t kShownBytes = 50;
    const std::string sKind = platform::sql::kindName(v);
    const std::string sText = platform::sql::toText(v);
    return formatText(
        "%v.distributeRows m_sTableName=%v m_nBulkFillConIndex=%v %v %v%v "
        "aaBatchValuesInternal[%v][%v]=%v%v (len=%v)",
        sJob, sTableName, nConIndex, sBindMetadata, sKind, getQuendralValueTypeName(v), uRow,
        uValue, sKind, std::string_view(sText).substr(0, kShownBytes), sText.size());
}

// Tells how many of nRows a session still has to send after a round. A count of 4 out of 10 leaves
// 6. A count of zero or less, or one that reaches nRows, means the whole remainder went out and
// leaves 0.
std::size_t rowsLeftAfterRound(std::size_t nRows, std::int64_t nTaken) {
    // The sign is tested first, since a negative count cast to unsigned would become a huge
    // number.
    if (nTaken <= 0 || static_cast<std::uint64_t>(nTaken) >= nRows)
        return 0;
    return nRows - static_cast<std::size_t>(nTaken);
}

}  // namespace quendralsql

namespace quendralsql {

// Describes the field that rowNumberValue fills: a nullable INTEGER of 4 bytes. The nullable form
// of a type code is the code with its lowest bit set.
bindMetadata rowNumberBindMetadata() {
    bindMetadata bm;
    bm.m_uCookedDataType = kTypeInteger;
    bm.m_uNullableDataType = kTypeInteger | 1;
    bm.m_uByteCount = 4;
    return bm;
}

// Chooses the type for a parameter that has shown nothing but NULLs, working from the type of its
// target column.
bindMetadata nullColumnBindMetadata(std::uint16_t uColumnType) {
    // The type the column's host values travel as, where the batch writes it directly; a
    // text otherwise.
    const std::uint16_t uDerived = derivedBindType(uColumnType);
    const std::uint16_t uCode = isDirectBatchType(uDerived) ? uDerived : kTypeVarchar;
    bindMetadata bm;
    bm.m_uCookedDataType = uCode;
    bm.m_uNullableDataType = static_cast<std::uint16_t>(uCode | 1);
    // A NULL of the type: the width of a number, no bytes for a text.
    bm.m_uByteCount = newQuendralBoundNull(uCode, 0, 0, 0, 0).m_uByteCount;
    return bm;
}

// ---- the execution's rows ----------------------------------------------------------

namespace {

// Rows kept as the host values they were bound as. Neither the batch nor its metadata holds a row
// number, so the first number is passed along for the source to work from.
class hostRowsBatch final : public bulkLoadBatch {
public:
    hostRowsBatch(platform::sql::Batch batch, std::vector<bindMetadata> aMetadata,
                  std::int32_t nFirstRowNumber, std::vector<DirectTimeScale> aTimeScales)
        : m_batch(std::move(batch)),
          m_aMetadata(std::move(aMetadata)),
          m_nFirstRowNumber(nFirstRowNumber),
          m_aTimeScales(std::move(aTimeScales)) {}
    // auRows holds indexes into the batch, not rows. It is a view, so the caller's index list has
    // to stay alive and unchanged while the source may read it.
    std::unique_ptr<DataParcelSource> parcels(
        bool bUseLOB, std::span<const std::uint32_t> auRows) const override {
        return std::make_unique<DirectRowsSource>(m_batch, m_aMetadata, bUseLOB, auRows,
                                                  m_nFirstRowNumber, m_aTimeScales);
    }

private:
    platform::sql::Batch m_batch;
    std::vector<bindMetadata> m_aMetadata;
    std::int32_t m_nFirstRowNumber;
    std::vector<DirectTimeScale> m_aTimeScales;
};

// Rows already converted to typed values. Unlike the other two kinds it takes no first row number,
// because travellingRows has appended the number to each row as its last field.
class typedRowsBatch final : public bulkLoadBatch {
public:
    explicit typedRowsBatch(std::vector<QuendralRow> aRows) : m_aRows(std::move(aRows)) {}
    std::unique_ptr<DataParcelSource> parcels(
        bool bUseLOB, std::span<const std::uint32_t> auRows) const override {
        return std::make_unique<TypedRowsSource>(m_aRows, auRows, bUseLOB);
    }

private:
    std::vector<QuendralRow> m_aRows;
};

// Rows read from CSV records. The records are shared and const, so the batch keeps them alive
// without a copy of its own.
class csvRowsBatch final : public bulkLoadBatch {
public:
    csvRowsBatch(std::shared_ptr<const CsvRecords> pRecords, std::int32_t nFirstRowNumber)
        : m_pRecords(std::move(pRecords)), m_nFirstRowNumber(nFirstRowNumber) {}
    std::unique_ptr<DataParcelSource> parcels(
        bool bUseLOB, std::span<const std::uint32_t> auRows) const override {
        return std::make_unique<CsvRowsSource>(*m_pRecords, auRows, bUseLOB, m_nFirstRowNumber);
    }

private:
    std::shared_ptr<const CsvRecords> m_pRecords;
    std::int32_t m_nFirstRowNumber;
};

}  // namespace

std::shared_ptr<const bulkLoadBatch> hostBulkLoadBatch(platform::sql::Batch batch,
                                                       std::vector<bindMetadata> aMetadata,
                                                       std::int32_t nFirstRowNumber,
                                                       std::vector<DirectTimeScale> aTimeScales) {
    return std::make_shared<hostRowsBatch>(std::move(batch), std::move(aMetadata), nFirstRowNumber,
                                           std::move(aTimeScales));
}

std::shared_ptr<const bulkLoadBatch> typedBulkLoadBatch(std::vector<QuendralRow> aRows) {
    return std::make_shared<typedRowsBatch>(std::move(aRows));
}

std::shared_ptr<const bulkLoadBatch> csvBulkLoadBatch(std::shared_ptr<const CsvRecords> pRecords,
                                                      std::int32_t nFirstRowNumber) {
    return std::make_shared<csvRowsBatch>(std::move(pRecords), nFirstRowNumber);
}

std::string bulkLoadRows::toText() const {
    return formatText("%v rows", m_auRows.size());
}

// ---- dealing and sending ---------------------------------------------------------------

namespace {

platform::sql::Value typedValue(QuendralValue v) {
    return platform::sql::Value(
        platform::sql::TypedPtr(std::make_shared<QuendralValue>(std::move(v))));
}

// Returns 0 for an index past the end, so a list that is too short shows up as a type mismatch and
// not as a read out of bounds.
std::uint16_t typeCodeOf(std::span<const bindMetadata> a, std::size_t i) {
    return i < a.size() ? a[i].m_uCookedDataType : 0;
}

// The parameters (of n) whose values in the batch are all NULL.
std::vector<bool> nullOnlyParameters(const platform::sql::Batch& batch, std::size_t n) {
    std::vector<bool> ab(n);
    for (std::size_t c = 0; c < n; ++c) {
        bool bAllNull = true;
        // Stops at the first value that is not NULL. Each row must have at least n values, since
        // the index is not checked here.
        for (std::size_t r = 0; r < batch.size() && bAllNull; ++r)
            bAllNull = batch.row(r)[c].isNull();
        ab[c] = bAllNull;
    }
    return ab;
}

// The parameters (of n) whose values in the converted rows are all NULL.
std::vector<bool> nullOnlyParameters(const std::vector<QuendralRow>& aRows, std::size_t n) {
    std::vector<bool> ab(n);
    for (std::size_t c = 0; c < n; ++c)
        ab[c] = std::none_of(aRows.begin(), aRows.end(),
                             [&](const QuendralRow& row) { return row[c].m_bPresent; });
    return ab;
}

constexpr std::string_view kJobName = "BulkFillManager";

// The bound rows converted, for DEBUG lines; none when they do not convert.
std::vector<QuendralRow> rowsForLog(const platform::sql::driver::NamedValues& aBindValues,
                                    const BindContext& bindContext) {
    // Reads the first bound value without a test, so the caller must have ruled out an empty list,
    // as executeRows does.
    if (const auto* pBatch = aBindValues.front().m_value.get<platform::sql::Batch>()) {
        auto values = validateBatchValues(bindContext, *pBatch);
        return values ? std::move(values->aRows) : std::vector<QuendralRow>();
    }
    std::vector<platform::sql::Value> aValues;
    for (const auto& nv : aBindValues)
        aValues.push_back(nv.m_value);
    // Converts aValues in place; the loop below then picks the typed values out of the same
    // vector. The caller's bound values stay untouched because aValues is a copy.
    if (!validateBindValues(bindContext, aValues))
        return {};
    QuendralRow row;
    for (const platform::sql::Value& v : aValues)
        if (const auto* pq = v.typed<QuendralValue>())
            row.push_back(*pq);
    return {std::move(row)};
}

}  // namespace

// The caller's count is written only on success. executeRows can report a count and still fail,
// for example when the error table check fails after the rows were sent; that count then reaches
// settleExecution but not the caller.
Status bulkFillManagerBase::executeInsert(std::uint64_t* pActivityCount,
                                          const platform::sql::driver::NamedValues& aBindValues) {
    std::uint64_t uActivityCount = 0;
    Status st = executeRows(&uActivityCount, aBindValues);
    if (st)
        *pActivityCount = uActivityCount;
    return settleExecution(std::move(st), uActivityCount);
}

// Yields an error naming the number of rows only if the state is Discarded; in other states there
// is nothing to report.
MaybeError bulkFillManagerBase::rowsDiscarded(std::uint64_t uRows) const {
    if (m_takenOverRows != TakenOverRows::Discarded)
        return std::nullopt;
    return m_appCon.makeDriverError(std::nullopt, kMsgBulkFillRowsDiscarded, uRows);
}

// Last step of an execution. A success adds its rows to m_uRowsReported while a load is running,
// an ordinary error passes through unchanged, and an interruption ends the load through
// settleInterruptedLoad, whose status replaces the original one.
Status bulkFillManagerBase::settleExecution(Status st, std::uint64_t uActivityCount) {
    if (st) {
        if (m_bBulkfilling)
            m_uRowsReported += uActivityCount;
        return st;
    }
    if (!isInterruption(st.error()))
        return st;
    QSQL_DEBUG(&m_appCon,
               "BulkFillManager.settleExecution m_sTableName=%v: interrupted; ending "
               "the load and closing the sessions",
               m_sTableName);
    return settleInterruptedLoad(st.error());
}

Status bulkFillManagerBase::executeRows(std::uint64_t* pActivityCount,
                                        const platform::sql::driver::NamedValues& aBindValues) {
    QSQL_TRACE(m_appCon,
               "> enter BulkFillManager.executeInsert m_sTableName=%v m_uNumTotalRowsSent=%v "
               "getErrorCount=%v len(m_asWarnings)=%v %v",
               m_sTableName, m_uNumTotalRowsSent, getErrorCount(), m_asWarnings.size(), this);
    if (m_appCon.m_bAutoCommit)
        m_bSaveErrorsWarnings = true;
    // Must come before the first front() below, which is undefined on an empty list.
    if (aBindValues.empty())
        return fail(m_appCon.makeDriverErrorCode(std::nullopt, kErrBulkFillNoBoundValues,
                                                 "No bound parameter values specified"));
    // A batch arrives as a single bound value that holds all its rows. Anything else is one row
    // with one bound value per parameter.
    const platform::sql::Batch* pBatch = aBindValues.front().m_value.get<platform::sql::Batch>();
    m_bBatchInsert = pBatch != nullptr;
    const std::uint64_t uRowsToSend = pBatch ? pBatch->size() : 1;
    // Taken before distributeRows advances the counter. The counter is read as unsigned and
    // widened to 64 bits, so a stored -1 gives 4294967296 here and not 0.
    const std::uint64_t uFirstRowNumber = static_cast<std::uint32_t>(m_nCurrentRowNumber) + 1ull;
    if (uRowsToSend == 0)
        return fail(m_appCon.makeDriverErrorCode(std::nullopt, kErrEmptyBatch,
                                                 "Empty batch contains no rows"));
    if (auto st = connectBulkFill(); !st)
        return st;
    // Has to run before beginBulkFill, because the first execution fixes the sessions' types and
    // sets m_sUsingInsertValues on the way.
    auto dealt = distributeRows(aBindValues, uRowsToSend);
    if (!dealt)
        return fail(dealt.error());
    // On cast warnings distributeRows returns normally but has dealt no rows. The execution then
    // ends without an error and with a count of 0, and the load is not begun.
    if (!m_asWarningsAtTypeCast.empty())
        return ok();
    if (auto st = beginBulkFill(); !st)
        return st;
    auto sent = sendRounds(*dealt);
    if (!sent)
        return fail(sent.error());
    // The outcome is kept and not returned at once: the rows have been sent, so the totals must be
    // updated and, with auto-commit, the load ended even if this check failed.
    const Status result = checkErrorTable1(uRowsToSend, *sent, uFirstRowNumber);
    m_uNumTotalRowsSent += *sent;
    *pActivityCount = *sent;
    MaybeError err = errorOf(result);
    // An interrupted execution is settled as a whole (settleExecution).
    if (m_appCon.m_bAutoCommit && !(err && isInterruption(*err))) {
        // Set before endBulkFill is called, so the mark stands even if ending the load fails. An
        // error from ending is chained to the one from the error table check.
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

// Builds the conversion settings shared by bindRows and the DEBUG lines, so that logged values are
// converted under the same rules as the ones sent.
BindContext bulkFillManagerBase::rowsBindContext() const {
    BindContext bindContext;
    bindContext.origin = m_appCon.errorOrigin();
    bindContext.bWantSIP = m_request.bWantSIP;
    bindContext.bSendSIP = false;
    // The job's sessions send their rows inline only.
    bindContext.sInlineOnly = formatText("the BulkFill job of table %v", m_sTableName);
    // Points into m_request, so the context must not outlive this object or a change to that map.
    if (!m_request.mapParameterDataTypes.empty())
        bindContext.pParameterDataTypes = &m_request.mapParameterDataTypes;
    // The ANSI mode is captured by value, as it stands when the context is built.
    bindContext.convertMappedValue = [bAnsiMode = m_appCon.isAnsiMode()](
                                         const escParamDataTypeMetadata& declared,
                                         bindMetadata& bm, const platform::sql::Value& v) {
        return convertMappedValue(declared, bm, v, {}, bAnsiMode);
    };
    return bindContext;
}

// Turns the bound values into a batch ready to send, trying three routes: a batch whose host
// values can go as they are, a batch converted to typed rows, or a single converted row. The
// result carries the types the values travel as, while m_aBindMetadata keeps the types as bound,
// before columns of NULLs are retyped. The row counter is only read here; dealRows advances it.
Result<bulkFillManagerBase::boundRows> bulkFillManagerBase::bindRows(
    const platform::sql::driver::NamedValues& aBindValues, std::size_t* puRows) {
    const std::size_t nExpected = m_preparedRows.aParameters.size();
    const quendralConnection& control = m_controlSession ? *m_controlSession : m_appCon;
    const BindContext bindContext = rowsBindContext();
    // Row r of the execution carries the row number nFirst + r.
    const std::int32_t nFirst = nextRowNumber(m_nCurrentRowNumber);
    const platform::sql::Batch* pBatch = aBindValues.front().m_value.get<platform::sql::Batch>();
    if (pBatch) {
        *puRows = pBatch->size();
        // Host values that need no conversion travel as they stand.
        if (auto direct = directBatchMetadata(bindContext, *pBatch)) {
            // All rows of a direct batch share one metadata list, so a wrong number of values is
            // reported against row 1.
            if (direct->size() != nExpected)
                return fail(control.makeDriverErrorCode(std::nullopt, kErrBulkFillBatchRowCount,
                                                        kMsgBulkFillBatchRowCount, 1,
                                                        direct->size(), nExpected));
            std::vector<bool> abNullsOnly = nullOnlyParameters(*pBatch, direct->size());
            // Works on a copy of *direct, which is still needed unchanged for m_aBindMetadata.
            auto aTravel = directNullParameters(abNullsOnly, *direct);
            std::vector<DirectTimeScale> aTimeScales;
            if (aTravel)
                aTimeScales = fitTimeColumns(*aTravel);
            // If a column of NULLs has a type that cannot be written directly, or a time text does
            // not fit its column, this route is dropped and the batch is converted below. Nothing
            // in the object has been changed up to this point.
            if (aTravel &&
                std::all_of(aTimeScales.begin(), aTimeScales.end(),
                            [&](DirectTimeScale& ts) { return directTimeTextsFit(*pBatch, ts); })) {
                m_aBindMetadata = std::move(*direct);
                // The batch object gets a copy of the travel types, because the next line moves
                // the originals into the result.
                auto pRows = hostBulkLoadBatch(*pBatch, *aTravel, nFirst, std::move(aTimeScales));
                return boundRows{std::move(pRows), std::move(*aTravel), std::move(abNullsOnly)};
            }
        }
        auto values = validateBatchValues(bindContext, *pBatch);
        if (!values)
            return fail(values.error());
        // Each converted row is checked on its own, and the error gives the row's position counted
        // from 1.
        for (std::size_t r = 0; r < values->aRows.size(); ++r)
            if (values->aRows[r].size() != nExpected)
                return fail(control.makeDriverErrorCode(std::nullopt, kErrBulkFillBatchRowCount,
                                                        kMsgBulkFillBatchRowCount, r + 1,
                                                        values->aRows[r].size(), nExpected));
        // Copied before the next line moves the same metadata away.
        m_aBindMetadata = values->aMetadata;
        return travellingRows(std::move(values->aRows), std::move(values->aMetadata), nFirst);
    }
    *puRows = 1;
    std::vector<platform::sql::Value> aValues;
    for (const auto& nv : aBindValues)
        aValues.push_back(nv.m_value);
    auto metadata = validateBindValues(bindContext, aValues);
    if (!metadata)
        return fail(metadata.error());
    if (aValues.size() != nExpected)
        return fail(control.makeDriverErrorCode(std::nullopt, kErrBulkFillRowCount,
                                                kMsgBulkFillRowCount, aValues.size(), nExpected));
    std::vector<QuendralRow> aRows(1);
    QuendralRow& row = aRows.front();
    // Leaves room for the row number that travellingRows appends.
    row.reserve(aValues.size() + 1);
    for (const platform::sql::Value& v : aValues) {
        const auto* pq = v.typed<QuendralValue>();
        // The row holds the values accepted so far, so its size plus one is the position of the
        // failing value, counted from 1.
        if (!pq)
            return fail(m_appCon.makeDriverError(
                std::nullopt, "Bound value %v was not converted to a typed value", row.size() + 1));
        row.push_back(*pq);
    }
    m_aBindMetadata = *metadata;
    return travellingRows(std::move(aRows), std::move(*metadata), nFirst);
}

// Brings converted rows into the form the sessions hold. The order matters: columns of NULLs are
// found first, then given a type, and only then are time fields fitted, so that NULLs typed as a
// time are fitted too. The row number goes on last, which keeps row fields and metadata entries
// aligned by index.
bulkFillManagerBase::boundRows bulkFillManagerBase::travellingRows(
    std::vector<QuendralRow> aRows, std::vector<bindMetadata> aMetadata,
    std::int32_t nFirst) const {
    std::vector<bool> abNullsOnly = nullOnlyParameters(aRows, aMetadata.size());
    std::vector<bindMetadata> aTravel =
        typeNullParameters(aRows, abNullsOnly, std::move(aMetadata));
    fitTimeFields(aRows, aTravel);
    // Numbers the rows the way dealRows counts them. With the counter at 10, three rows get 11, 12
    // and 13, and dealRows later leaves the counter at 13. The unsigned sum wraps as nextRowNumber
    // does.
    for (std::size_t r = 0; r < aRows.size(); ++r)
        aRows[r].push_back(rowNumberValue(static_cast<std::int32_t>(
            static_cast<std::uint32_t>(nFirst) + static_cast<std::uint32_t>(r))));
    return boundRows{typedBulkLoadBatch(std::move(aRows)), std::move(aTravel),
                     std::move(abNullsOnly)};
}

// Gives NULLs the type the sessions already hold for the parameter, so that they pass
// checkHeldTypes. Before the first layout exists the column's own type decides, with VARCHAR for a
// parameter that has no column entry. At least one session must exist.
bindMetadata bulkFillManagerBase::nullParameterMetadata(std::size_t i) const {
    const std::vector<bindMetadata>& aHeld = m_bulkfillCon.front()->m_bulkfillBindMetadata;
    if (i < aHeld.size())
        return aHeld[i];
    const std::vector<columnMetadata>& aParameters = m_preparedRows.aParameters;
    return nullColumnBindMetadata(i < aParameters.size() ? aParameters[i].M_uCookedDataType
                                                         : kTypeVarchar);
}

// Retypes the metadata alone, as the host batch cannot be altered. Returns nothing as soon as one
// column of NULLs needs a type that the direct route cannot write, and bindRows then converts the
// rows.
std::optional<std::vector<bindMetadata>> bulkFillManagerBase::directNullParameters(
    const std::vector<bool>& abNullsOnly, std::vector<bindMetadata> aMetadata) const {
    for (std::size_t c = 0; c < aMetadata.size(); ++c) {
        if (!abNullsOnly[c])
            continue;
        aMetadata[c] = nullParameterMetadata(c);
        if (!isDirectBatchType(aMetadata[c].m_uCookedDataType))
            return std::nullopt;
    }
    return aMetadata;
}

// Changes both sides: the metadata entry of a column of NULLs and the NULL in each row, which is
// rebuilt from that entry so that value and description agree.
std::vector<bindMetadata> bulkFillManagerBase::typeNullParameters(
    std::vector<QuendralRow>& aRows, const std::vector<bool>& abNullsOnly,
    std::vector<bindMetadata> aMetadata) const {
    for (std::size_t c = 0; c < aMetadata.size(); ++c) {
        if (!abNullsOnly[c])
            continue;
        const bindMetadata& bm = aMetadata[c] = nullParameterMetadata(c);
        for (QuendralRow& row : aRows)
            row[c] = newQuendralBoundNull(bm.m_uCookedDataType, bm.m_uPrecision,
                                          bm.m_uIntervalDigits, bm.m_uScale, bm.m_uByteCount);
    }
    return aMetadata;
}

// Gives time parameters the width and scale of their target column, and returns the columns it
// changed so that the caller can fit the values to match. Only parameters whose bound type equals
// the column's type are touched.
std::vector<DirectTimeScale> bulkFillManagerBase::fitTimeColumns(
    std::vector<bindMetadata>& aMetadata) const {
    std::vector<DirectTimeScale> aFitted;
    const std::vector<columnMetadata>& aParameters = m_preparedRows.aParameters;
    for (std::size_t c = 0; c < aMetadata.size() && c < aParameters.size(); ++c) {
        const columnMetadata& col = aParameters[c];
        const std::uint16_t uType = col.M_uCookedDataType;
        bindMetadata& bm = aMetadata[c];
        if (bm.m_uCookedDataType != uType || !isTimeOfDayType(uType))
            continue;
        bm.m_uByteCount = col.M_uByteCount;
        // The precision field is narrower than the byte count, so only the low 8 bits are kept.
        bm.m_uPrecision = static_cast<std::uint8_t>(col.M_uByteCount);
        bm.m_uScale = col.M_uScale;
        aFitted.push_back({c, uType, col.M_uScale});
    }
    return aFitted;
}

void bulkFillManagerBase::fitTimeFields(std::vector<QuendralRow>& aRows,
                                        std::vector<bindMetadata>& aMetadata) const {
    // fitTimeColumns changes the metadata before the loop starts; the loop then brings the values
    // in line with it.
    for (const DirectTimeScale& ts : fitTimeColumns(aMetadata)) {
        const std::size_t c = ts.uColumn;
        const columnMetadata& col = m_preparedRows.aParameters[c];
        const std::uint16_t uType = ts.uCode;
        for (QuendralRow& row : aRows) {
            QuendralValue& v = row[c];
            if (v.m_uCookedDataType != uType)
                continue;
            // A NULL has no text to rescale, but its width must still match the column.
            if (!v.m_bPresent) {
                v.m_uByteCount = col.M_uByteCount;
                continue;
            }
            // If timeTextAtScale gives no result, the value keeps its present text.
            const auto aby = v.m_abyValue.span();
            if (auto sText = timeTextAtScale(
                    uType, std::string_view(reinterpret_cast<const char*>(aby.data()), aby.size()),
                    col.M_uScale))
                v.m_abyValue = platform::sql::Bytes::copyOf(std::string_view(*sText));
        }
    }
}

// Compares the types of this execution with those the sessions hold. The first execution sets the
// layout; later ones may only change a parameter that is still open or needs another field.
// Returns true when the rows can be dealt, and false when cast warnings have closed the load,
// which is not an error.
Result<bool> bulkFillManagerBase::checkBindTypes(const boundRows& rows, bool bMayWithdraw) {
    const std::vector<bindMetadata>& aBound = rows.aMetadata;
    const quendralConnection& first = *m_bulkfillCon.front();
    if (first.m_bulkfillBindMetadata.empty()) {
        giveSessionsBindMetadata(aBound);
        // Remembers which types were picked from NULLs alone. These stay open until the parameter
        // brings a real value.
        m_abHeldForNulls = rows.abNullsOnly;
        auto [sUsing, err] = getUsingInsertValues(bMayWithdraw);
        if (err) {
            const MaybeError closeErr = errorOf(closeBulkFill());
            return fail(*m_appCon.chainErrors(err, closeErr));
        }
        // The cast warnings are added to the job's warnings before the load is closed. An error
        // while closing takes precedence over the false result.
        if (!m_asWarningsAtTypeCast.empty()) {
            m_asWarnings.insert(m_asWarnings.end(), m_asWarningsAtTypeCast.begin(),
                                m_asWarningsAtTypeCast.end());
            if (auto st = closeBulkFill(); !st)
                return fail(st.error());
            return false;
        }
        m_sUsingInsertValues = std::move(sUsing);
        return true;
    }
    // A parameter whose type is not fixed yet takes that of its values; so does one whose
    // values need another field.
    std::vector<bindMetadata> aHeld = first.m_bulkfillBindMetadata;
    bool bNewLayout = false;
    for (std::size_t i = 0; i < aBound.size() && i < m_abHeldForNulls.size(); ++i) {
        // A column of NULLs says nothing about its type, and nullParameterMetadata has already
        // given it the held one.
        if (rows.abNullsOnly[i])
            continue;
        // Suppose parameter 2 held only NULLs at first and took INTEGER from its column. If
        // VARCHAR values now arrive, its type is still open, so the held entry becomes VARCHAR.
        // Had it held a real INTEGER before, the change would fail in checkHeldTypes unless the
        // parameter has a declared type.
        const bool bTypeOpen = m_abHeldForNulls[i] &&
                               aHeld[i].m_uCookedDataType != aBound[i].m_uCookedDataType;
        if (bTypeOpen || needsOtherField(i, aHeld[i], aBound[i])) {
            aHeld[i] = aBound[i];
            bNewLayout = true;
        }
    }
    // Compares against the adjusted copy, so a type that may not change is refused before the
    // sessions or the database see a new layout.
    if (auto st = checkHeldTypes(aBound, aHeld); !st)
        return fail(st.error());
    if (bNewLayout)
        if (auto st = redeclareLayout(aHeld); !st)
            return fail(st.error());
    // Closes the type of each parameter that brought a real value. This comes after
    // redeclareLayout, so a failed change leaves the parameter open.
    for (std::size_t i = 0; i < rows.abNullsOnly.size() && i < m_abHeldForNulls.size(); ++i)
        if (!rows.abNullsOnly[i])
            m_abHeldForNulls[i] = false;
    return true;
}

// Decides whether a parameter with a fixed type may still change its field. A different type code
// is accepted only for a parameter with a declared type, whose map key counts from 1. With equal
// type codes the question is whether the cast text for the column differs, for instance because
// the metadata has another size.
bool bulkFillManagerBase::needsOtherField(std::size_t i, const bindMetadata& held,
                                          const bindMetadata& bound) const {
    const bool bDeclared = m_request.mapParameterDataTypes.contains(static_cast<int>(i + 1));
    if (held.m_uCookedDataType != bound.m_uCookedDataType)
        return bDeclared;
    const std::vector<columnMetadata>& aParameters = m_preparedRows.aParameters;
    return i < aParameters.size() &&
           castField(aParameters[i], held).sCast != castField(aParameters[i], bound).sCast;
}

// Moves the whole job to a new layout or leaves it as it was. All sessions take the new types
// before the insert text is built, and on an error they get the old ones back, while
// m_sUsingInsertValues is replaced only on success.
Status bulkFillManagerBase::redeclareLayout(const std::vector<bindMetadata>& aHeld) {
    std::vector<bindMetadata> aBefore = m_bulkfillCon.front()->m_bulkfillBindMetadata;
    const auto hold = [&](const std::vector<bindMetadata>& a) {
        for (const auto& con : m_bulkfillCon)
            con->m_bulkfillBindMetadata = a;
    };
    hold(aHeld);
    // The job has loaded rows: a type that does not suit its column is an
    // error, also in try mode.
    auto [sUsing, err] = getUsingInsertValues(false);
    // The new layout is sent on the control session only while a load is running. Before that,
    // storing the text is enough here.
    if (!err && m_bBulkfilling)
        err = errorOf(exec(*m_controlSession, usingRequestText(sUsing)));
    QSQL_TRACE(m_appCon,
               "BulkFillManager.redeclareLayout m_sTableName=%v usingInsertValues=%v error=%v",
               m_sTableName, sUsing, err ? err->text() : std::string());
    if (err) {
        hold(aBefore);
        return fail(*err);
    }
    m_sUsingInsertValues = std::move(sUsing);
    return ok();
}

Status bulkFillManagerBase::checkHeldTypes(std::span<const bindMetadata> aBound) const {
    return checkHeldTypes(aBound, m_bulkfillCon.front()->m_bulkfillBindMetadata);
}

// Looks only at the bound parameters, so the extra row number entry at the end of the held list is
// never compared. The first mismatch is reported with its position counted from 1.
Status bulkFillManagerBase::checkHeldTypes(std::span<const bindMetadata> aBound,
                                           std::span<const bindMetadata> aHeld) const {
    const quendralConnection& control = m_controlSession ? *m_controlSession : m_appCon;
    for (std::size_t i = 0; i < aBound.size(); ++i) {
        const std::uint16_t uNew = aBound[i].m_uCookedDataType;
        const std::uint16_t uHeld = typeCodeOf(aHeld, i);
        if (uNew != uHeld)
            return fail(control.makeDriverErrorCode(
                std::nullopt, kErrBulkFillTypeChanged, kMsgBulkFillTypeChanged, i + 1,
                dataTypeInfo(uNew).sTypeName, uNew, dataTypeInfo(uHeld).sTypeName, uHeld));
    }
    return ok();
}

// Binds the rows, checks their types and deals them. The result has one entry per session, in the
// order of m_bulkfillCon. If cast warnings stop the job, it comes back without a batch and without
// dealt rows.
Result<bulkFillManagerBase::dealing> bulkFillManagerBase::distributeRows(
    const platform::sql::driver::NamedValues& aBindValues, std::uint64_t uRowsToSend) {
    QSQL_TRACE(m_appCon,
               "> enter BulkFillManager.distributeRows m_sTableName=%v m_bBatchInsert=%v "
               "numExpectedBoundParameterValues=%v len(m_bulkfillCon)=%v numRowsToSend=%v "
               "uFirstRowNumber=%v",
               m_sTableName, m_bBatchInsert, m_preparedRows.aParameters.size(),
               m_bulkfillCon.size(), uRowsToSend,
               static_cast<std::uint32_t>(m_nCurrentRowNumber) + 1ull);
    // The steps below read the first session without a test of their own, so this check has to
    // come first.
    if (m_bulkfillCon.empty() || !m_bulkfillCon.front())
        return fail(m_appCon.makeDriverError(std::nullopt, "BulkFill has no data session"));
    dealing d;
    d.aDealt.resize(m_bulkfillCon.size());
    std::size_t uRows = 0;
    auto rows = bindRows(aBindValues, &uRows);
    if (!rows)
        return fail(rows.error());
    auto bTypesHeld = checkBindTypes(*rows);
    if (!bTypesHeld)
        return fail(bTypesHeld.error());
    if (!*bTypesHeld)
        return d;
    d.pRows = std::move(rows->pRows);

    logBindMetadata(kJobName);
    // The DEBUG lines show the values as the database gets them: converted
    // as the batch INSERT converts them (for the lines alone).
    std::optional<std::vector<QuendralRow>> aLoggedRows;
    // The callback converts the bound values on its first call and reuses them for later rows.
    // dealRows calls it only when DEBUG logging is on, so the extra conversion costs nothing
    // otherwise.
    dealRows(d, uRows, m_bBatchInsert, kJobName, [&](std::size_t r) {
        if (!aLoggedRows)
            aLoggedRows = rowsForLog(aBindValues, rowsBindContext());
        std::vector<platform::sql::Value> aRow;
        if (r < aLoggedRows->size())
            for (const QuendralValue& v : (*aLoggedRows)[r])
                aRow.push_back(typedValue(v));
        return aRow;
    });
    QSQL_TRACE(m_appCon,
               "< leave BulkFillManager.distributeRows m_sTableName=%v "
               "numActualBoundParameterValues=%v numBulkfillConsToBeUsed=%v "
               "numRowsInBulkFillCon=%v",
               m_sTableName, m_aBindMetadata.size(), sessionsWithRows(d.aDealt),
               rowsPerSession(d.aDealt));
    return d;
}

// Appends the row number's entry last, matching its place as the last field of each row. All
// sessions get the same list.
void bulkFillManagerBase::giveSessionsBindMetadata(std::span<const bindMetadata> aBound) {
    std::vector<bindMetadata> aSessionMetadata(aBound.begin(), aBound.end());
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

// Gives each row to the session whose turn it is and advances the row counter once per row. The
// turn carries over between executions: with 3 sessions, four executions of one row each go to
// sessions 0, 1, 2 and 0.
void bulkFillManagerBase::dealRows(
    dealing& d, std::size_t uRows, bool bBatch, std::string_view sJob,
    const std::function<std::vector<platform::sql::Value>(std::size_t)>& fnValues) {
    const std::vector<std::size_t> aOrder =
        dealingOrder(&m_nBulkFillConIndex, d.aDealt.size(), uRows);
    for (dealtRows& dealt : d.aDealt)
        dealt.bBatch = bBatch;
    const bool bDebug = hasDebugLog(logMaskOf(m_appCon));
    for (std::size_t r = 0; r < aOrder.size(); ++r) {
        d.aDealt[aOrder[r]].auRows.push_back(static_cast<std::uint32_t>(r));
        // Must step once per row in index order, or the counter would drift from the numbers
        // bindRows has already assigned from the same starting value.
        m_nCurrentRowNumber = nextRowNumber(m_nCurrentRowNumber);
        if (!bDebug)
            continue;
        std::vector<platform::sql::Value> aRow = fnValues(r);
        aRow.push_back(typedValue(rowNumberValue(m_nCurrentRowNumber)));
        const auto nSession = static_cast<std::int64_t>(aOrder[r]);
        // The last value is the row number, which has no entry in m_aBindMetadata, so it gets its
        // own label.
        for (std::size_t j = 0; j < aRow.size(); ++j) {
            const std::string sBind =
                j + 1 == aRow.size()
                    ? std::string("appended RowNumber")
                    : formatText("m_aBindMetadata[%v]=%v", j,
                                 j < m_aBindMetadata.size() ? toText(m_aBindMetadata[j]) : "");
            logMsg("DEBUG", dealtValueLine(sJob, m_sTableName, nSession, sBind, aRow[j], r, j));
        }
    }
}

std::size_t sessionsWithRows(std::span<const bulkFillManagerBase::dealtRows> aDealt) {
    return static_cast<std::size_t>(std::count_if(aDealt.begin(), aDealt.end(),
                                                  [](const auto& d) { return !d.auRows.empty(); }));
}

// Lists the number of rows dealt to each session; four rows over three sessions, starting at the
// first, give "[2 1 1]".
std::string rowsPerSession(std::span<const bulkFillManagerBase::dealtRows> aDealt) {
    std::string s = "[";
    for (std::size_t i = 0; i < aDealt.size(); ++i) {
        if (i)
            s += ' ';
        s += std::to_string(aDealt[i].auRows.size());
    }
    return s + "]";
}

// Sends the dealt rows in rounds, since a session may take only part of its share at a time. In a
// round each session with rows left gets its request before the first answer is read, so the
// sessions can work at the same time. The returned total adds up the counts from the answers,
// while the uSent of a session marks how far its index list has been used; the two can differ.
Result<std::uint64_t> bulkFillManagerBase::sendRounds(dealing& d) {
    const std::string sSend(kSendOnlyRequest);
    const std::string sReceive(kReceiveOnlyRequest);
    std::vector<dealtRows>& aDealt = d.aDealt;
    std::uint64_t uSent = 0;
    auto rowsLeft = [](const dealtRows& dealt) { return dealt.auRows.size() - dealt.uSent; };
    auto hasRows = [&] {
        return std::any_of(aDealt.begin(), aDealt.end(),
                           [&](const dealtRows& dealt) { return rowsLeft(dealt) > 0; });
    };
    while (hasRows()) {
        // Sessions whose request went out and whose answer is still owed.
        std::vector<std::size_t> aPending;
        MaybeError err;
        for (std::size_t i = 0; i < aDealt.size() && !err; ++i) {
            if (rowsLeft(aDealt[i]) == 0)
                continue;
            // A view of the indexes not yet sent. The list behind it must not change while the
            // request is in use, and nothing in this loop adds to it.
            const std::span<const std::uint32_t> auRows =
                std::span<const std::uint32_t>(aDealt[i].auRows).subspan(aDealt[i].uSent);
            const platform::sql::driver::NamedValues aValues = {
                {"", 1,
                 platform::sql::Value(platform::sql::TypedPtr(
                     std::make_shared<const bulkLoadRows>(d.pRows, auRows, aDealt[i].bBatch)))}};
            auto r = exec(*m_bulkfillCon[i], sSend, aValues);
            if (r)
                aPending.push_back(i);
            else
                err = r.error();
        }
        std::size_t iNext = 0;
        // Stops at the first failed answer. iNext has moved past that session by then, so the loop
        // below reads only answers not yet asked for.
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
        // Advances each session by what it took: with 10 rows left and 4 taken, rowsLeftAfterRound
        // gives 6 and uSent grows by 4. Because a count of zero or less is treated as the full
        // remainder, each session with rows moves on by at least one, and the outer loop ends.
        for (std::size_t i = 0; i < aDealt.size(); ++i) {
            dealtRows& dealt = aDealt[i];
            const std::size_t nRows = rowsLeft(dealt);
            if (nRows > 0)
                dealt.uSent +=
                    nRows - rowsLeftAfterRound(nRows, m_bulkfillCon[i]->m_nBulkFillCurrentRow);
        }
    }
    return uSent;
}

// Explains a gap between rows sent and rows accepted through the first error table. If 97 of 100
// rows were counted, it expects 3 entries from uFirstRowNumber on, verifies that number and then
// selects those rows. With equal counts, or when the job does not manage error tables, it does
// nothing.
Status bulkFillManagerBase::checkErrorTable1(std::uint64_t uRowsToSend, std::uint64_t uRowsSent,
                                             std::uint64_t uFirstRowNumber) {
    if (uRowsSent == uRowsToSend || !m_request.bManageErrorTables)
        return ok();
    // Signed, so that a count above the number of rows gives a negative difference and not a huge
    // one.
    const std::int64_t nMissing =
        static_cast<std::int64_t>(uRowsToSend) - static_cast<std::int64_t>(uRowsSent);
    if (auto st = verifyBulkFillErrorTable1RowCount(nMissing, uFirstRowNumber); !st)
        return st;
    return selectBulkFillErrorTable1Rows(uRowsToSend, uRowsSent, uFirstRowNumber);
}

}  // namespace quendralsql
