// The row side of a rows object: the next row, the column names and the
// column types of the current result set, and its fake result set.
#include <atomic>

#include "quendralsql/BulkDrainManagerBase.h"
#include "quendralsql/BulkJob.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/Driver.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralRows.h"
#include "quendralsql/QuendralStatement.h"
#include "quendralsql/StartupState.h"

namespace quendralsql {

namespace {

inline constexpr std::int64_t kErrExportUnsupportedType = 546;

// One layer descriptor per scan kind; the driver hands out their addresses.
platform::sql::ScanType layerScanType(const ScanType& t) {
    static const platform::sql::ScanTypeInfo s_aInfo[] = {
        {"[]uint8"}, {"float64"}, {"int8"},   {"int16"},
        {"int32"},   {"int64"},   {"string"}, {"QuendralValue"},
    };
    const auto i = static_cast<std::size_t>(t.kind);
    return i < std::size(s_aInfo) ? &s_aInfo[i] : nullptr;
}

bool isByteExportType(std::uint16_t uCode, bool bExporterOpen) {
    if (uCode == kTypeBlob || uCode == kTypeByte)
        return true;
    return bExporterOpen &&
           (uCode == kTypeBlobLocator || uCode == kTypeVarbyte || uCode == kTypeLongVarbyte);
}

bool isTextLocatorType(std::uint16_t uCode) {
    return uCode == kTypeClobLocator || uCode == kTypeXmlLocator || uCode == kTypeJsonLocator;
}

}  // namespace

std::string safeMarshal(const quendralConnection& con, const std::vector<columnMetadata>& a) {
    TraceScope trace(con.logMask(), "safeMarshal");
    trace.enter("%v", a.size());
    return columnMetadataJson(a);
}

// The text of a CLOB, XML or JSON value read through its locator on the same
// session. The inner rows are always closed; the first failure is kept.
Result<std::string> fetchClobForExport(quendralConnection& con, ByteView locator,
                                       std::uint16_t uCookedDataType) {
    auto pLocator = std::make_shared<QuendralValue>();
    pLocator->m_bPresent = true;
    pLocator->m_uCookedDataType = uCookedDataType;
    pLocator->m_abyValue = platform::sql::Bytes::copyOf(locator);
    platform::sql::driver::NamedValues aArgs(1);
    aArgs[0].m_nOrdinal = 1;
    aArgs[0].m_value = platform::sql::TypedPtr(pLocator);
    RowsOutcome out =
        connectionQueryContext(con, platform::Context::background(), "SELECT ?", aArgs);
    MaybeError err = out.err;
    std::string sText;
    if (!err && out.rows) {
        std::vector<QuendralValue> aRow(1);
        auto r = out.rows->nextTypedRow(aRow);
        if (!r)
            err = r.error();
        else if (*r && aRow[0].m_bPresent)
            sText = aRow[0].String();
    }
    if (out.rows)
        err = chainError(err, errorOf(out.rows->closeRows()));
    if (err)
        return fail(*err);
    return sText;
}

// Typed values point into the row block (one allocation per block, not per
// value); while any of them is held, the block is not reused.
platform::sql::Value QuendralRows::outbound(std::size_t iColumn) const {
    const QuendralValue& v = (*m_pRowBlock)[iColumn];
    if (m_bQuendralValues && m_sExportPathName.empty())
        return platform::sql::TypedPtr(m_pRowBlock, &v);
    return v.AsNativeValue();
}

bool QuendralRows::pointsIntoRowBlock(const platform::sql::Value& v, std::size_t iColumn) const {
    const auto* pp = v.get<platform::sql::TypedPtr>();
    return pp && m_pRowBlock && iColumn < m_pRowBlock->size() &&
           pp->get() == &(*m_pRowBlock)[iColumn] && !pp->owner_before(m_pRowBlock) &&
           !m_pRowBlock.owner_before(*pp);
}

std::vector<QuendralValue>& QuendralRows::rowBlock(std::size_t uColumns,
                                                   std::vector<platform::sql::Value>& dest) {
    // The caller's previous row may still point into the block: those values
    // stay (the next row is decoded under them) when nobody else holds any.
    // Any other value is let go before the next row is read, so that it holds
    // no reply.
    long nHeldByDest = 0;
    for (std::size_t i = 0; i < dest.size(); ++i) {
        if (pointsIntoRowBlock(dest[i], i))
            ++nHeldByDest;
        else
            dest[i] = platform::sql::Value();
    }
    if (m_pRowBlock && m_pRowBlock.use_count() == 1 + nHeldByDest &&
        m_pRowBlock->size() >= uColumns) {
        // The last other holder let go with a release; this pairs with it
        // before the values are written again.
        std::atomic_thread_fence(std::memory_order_acquire);
    } else {
        for (auto& v : dest)
            v = platform::sql::Value();
        m_pRowBlock = std::make_shared<std::vector<QuendralValue>>(uColumns);
    }
    return *m_pRowBlock;
}

Status QuendralRows::checkExportColumn(const QuendralValue& v, std::size_t iColumn) const {
    if (!v.m_bPresent || m_nFileExporterType != kCsvFileExporter ||
        !isByteExportType(v.m_uCookedDataType, m_fileExporter != nullptr))
        return ok();
    return fail(exportTypeError(iColumn, v.m_uCookedDataType));
}

Status QuendralRows::checkExportColumns() const {
    const std::vector<columnMetadata>& a = m_response.metadata().m_aColumnMetadata;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (isByteExportType(a[i].M_uCookedDataType, true))
            return fail(exportTypeError(i, a[i].M_uCookedDataType));
    return ok();
}

Error QuendralRows::exportTypeError(std::size_t iColumn, std::uint16_t uType) const {
    const columnMetadata& cm = m_response.metadata().m_aColumnMetadata[iColumn];
    return con().makeDriverErrorCode(
        std::nullopt, kErrExportUnsupportedType,
        "Cannot export result set to file %v because a data type of %v (%v) in column %v of the "
        "selected table %v.%v is not supported for CSV exports.",
        m_sExportPathName, cm.M_sTypeName, uType, iColumn + 1, cm.M_sDatabaseName,
        cm.M_sObjectName);
}

void QuendralRows::fillFakeRow(std::vector<platform::sql::Value>& dest) const {
    if (dest.empty())
        return;
    dest[0] = platform::sql::Value(m_sNativeSQL);
    if (m_bNoExecute || dest.size() < kFakeColumnCount)
        return;
    const ResponseReader& r = m_response;
    dest[1] = platform::sql::Value(m_uRequestNumber);
    dest[2] = platform::sql::Value(r.m_uStatementNumber);
    dest[3] = platform::sql::Value(r.m_uActivityType);
    dest[4] = platform::sql::Value(r.m_uActivityCount);
    dest[5] = platform::sql::Value(r.m_uWarningCode);
    dest[6] = platform::sql::Value(r.m_sWarningMsg);
    dest[7] = platform::sql::Value(safeMarshal(con(), r.metadata().m_aColumnMetadata));
    dest[8] = platform::sql::Value(safeMarshal(con(), r.metadata().m_aParamMetadata));
}

Result<bool> QuendralRows::nextTypedRow(std::vector<QuendralValue>& dest) {
    dest.resize(std::max(dest.size(), m_response.columnCount()));
    return m_response.nextRow(dest);
}

platform::sql::CursorResult QuendralRows::Next(std::vector<platform::sql::Value>& dest) {
    TraceScope trace(logMask(), "Rows.Next");
    trace.enter("%v", this);
    if (m_response.fakeState() == kFakeRowPending) {
        fillFakeRow(dest);
        m_response.setFakeState(kFakeRowDelivered);
        trace.leave("%v err=<nil>", this);
        return platform::sql::Cursor::Advanced;
    }
    if (m_response.fakeState() == kFakeRowDelivered || m_bNoExecute) {
        trace.leave("%v err=EOF", this);
        return platform::sql::Cursor::EndOfRows;
    }
    // The control rows of a bulk export read the job's blocks.
    if (exportSessionControl()) {
        m_pDrainBlock = nullptr;
        return exportedRow(trace, m_bulkdrainManager->nextRow(dest));
    }
    const std::size_t uColumns = m_response.columnCount();
    std::vector<QuendralValue>& aRow = rowBlock(uColumns, dest);
    auto r = m_response.nextRow(aRow);
    if (!r) {
        trace.leave("%v err=%v", this, r.error());
        return std::unexpected(toLayerError(readingFailure(r.error())));
    }
    if (!*r) {
        trace.leave("%v err=EOF", this);
        return platform::sql::Cursor::EndOfRows;
    }
    if (dest.size() < uColumns)
        return std::unexpected(toLayerError(con().makeDriverError(
            std::nullopt, "The row holds %v columns, not %v", uColumns, dest.size())));
    MaybeError err;
    for (std::size_t i = 0; i < uColumns; ++i) {
        const QuendralValue& v = aRow[i];
        if (auto st = checkExportColumn(v, i); !st)
            return std::unexpected(toLayerError(st.error()));
        if (m_fileExporter && v.m_bPresent && isTextLocatorType(v.m_uCookedDataType)) {
            auto text = fetchClobForExport(con(), v.m_abyValue.span(), v.m_uCookedDataType);
            if (text)
                dest[i] = platform::sql::Value(std::move(*text));
            else if (!err)
                err = text.error();  // the row is still decoded; the first failure is kept
            continue;
        }
        // A value that already points at this column of the block shows the
        // new row as it is.
        if (!pointsIntoRowBlock(dest[i], i))
            dest[i] = outbound(i);
    }
    if (err) {
        trace.leave("%v err=%v", this, *err);
        return std::unexpected(toLayerError(*err));
    }
    trace.leave("%v err=<nil>", this);
    return platform::sql::Cursor::Advanced;
}

std::size_t QuendralRows::valueColumnCount() {
    if (m_bNoExecute)
        return 1;
    if (m_response.fakeState() != kFakeNone)
        return kFakeColumnCount;
    if (exportSessionControl())
        return Columns().size();
    return m_response.metadata().m_asColumnNames.size();
}

platform::sql::CursorResult QuendralRows::exportFailure(TraceScope& trace, const Error& err) {
    trace.leave("%v err=%v", this, err);
    return std::unexpected(toLayerError(err));
}

platform::sql::CursorResult QuendralRows::nextRecordInPlaceLogged(RowSink& sink,
                                                                  std::uint64_t uLogMask) {
    return nextRecordInPlace<true>(sink, uLogMask);
}

template <bool bLogged>
inline platform::sql::CursorResult QuendralRows::nextRecordInPlace(RowSink& sink,
                                                                   std::uint64_t uLogMask) {
    // Without lines the scope is known to be off where it is made.
    TraceScope trace(bLogged ? uLogMask : 0, "Rows.Next");
    trace.enter("%v", this);
    // The values Next handed out keep their block (and its message) for as
    // long as they are held; the rows let go of it.
    if (m_pRowBlock)
        m_pRowBlock.reset();
    if (!m_aValueRow.empty())
        m_aValueRow.clear();
    // Nearly every record lies whole in the current message; the others
    // (the last of a message, split rows, the end) take nextRecord's step
    // and may come in a buffer of their own.
    std::optional<ByteView> body = m_response.nextRecordInMessage();
    SharedBytes pOwn;
    if (!body) {
        auto record = m_response.nextRecord({});
        if (!record) {
            trace.leave("%v err=%v", this, record.error());
            return std::unexpected(toLayerError(readingFailure(record.error())));
        }
        if (!*record) {
            trace.leave("%v err=EOF", this);
            return platform::sql::Cursor::EndOfRows;
        }
        body = (*record)->body;
        pOwn = std::move((*record)->pOwn);
    }
    if constexpr (bLogged) {
        if (hasDebugLog(uLogMask))
            debugLogRecordColumns(m_response.decoder(), m_response.metadata().m_aColumnMetadata,
                                  *body);
    }
    if (auto st = sink.record(m_response.decoder(), *body, pOwn ? pOwn : m_response.message());
        !st) {
        trace.leave("%v err=%v", this, st.error());
        return std::unexpected(toLayerError(st.error()));
    }
    trace.leave("%v err=<nil>", this);
    return platform::sql::Cursor::Advanced;
}

platform::sql::CursorResult QuendralRows::nextDrainRowInPlace(
    const platform::sql::CursorResult& rBlock, RowSink& sink) {
    m_pDrainBlock = nullptr;
    TraceScope trace(logMask(), "Rows.Next");
    trace.enter("%v", this);
    if (!rBlock)
        return exportedRow(trace, drainRowOf(rBlock));
    platform::sql::CursorResult r = exportedRow(trace, m_bulkdrainManager->nextRowInPlace(sink));
    if (r && *r == platform::sql::Cursor::Advanced) {
        m_pDrainBlock = m_bulkdrainManager->blockRows();
        m_bDrainBlockQuiet = m_pDrainBlock && m_pDrainBlock->stepsRecordsQuietly();
    }
    return r;
}

platform::sql::CursorResult QuendralRows::nextDrainBlockRowInPlace(RowSink& sink) {
    // The block's rows step as they step their own records (as a plain
    // SELECT's rows do); every way out returns r, so that the block's row
    // is the caller's result without a copy.
    platform::sql::CursorResult r = m_bDrainBlockQuiet
                                        ? m_pDrainBlock->nextRecordInPlace<false>(sink, 0)
                                        : m_pDrainBlock->nextOwnRowInPlace(sink);
    if (!r || *r != platform::sql::Cursor::Advanced) [[unlikely]]
        r = nextDrainRowInPlace(r, sink);
    return r;
}

bool QuendralRows::stepsRecordsQuietly() const {
    return m_response.fakeState() == kFakeNone && !m_bNoExecute && !exportSessionControl() &&
           valuesAsTheyAre() && (logMask() & (kLogTrace | kLogDebug)) == 0;
}

platform::sql::CursorResult QuendralRows::nextOwnRowInPlace(RowSink& sink) {
    // The control rows of a bulk export hand the data sessions' rows on in
    // place, as Next hands on their values: most rows come straight from
    // the block being read (NextInPlace), kept from the previous row; its
    // end, and the move to the next block, are the job's.
    const bool bRecords = m_response.fakeState() == kFakeNone && !m_bNoExecute;
    if (bRecords && exportSessionControl())
        return nextDrainRowInPlace(platform::sql::Cursor::EndOfRows, sink);
    if (!bRecords || !valuesAsTheyAre()) {
        // Next fills one value per column, as the layer sizes its rows.
        m_aValueRow.resize(valueColumnCount());
        auto r = Next(m_aValueRow);
        if (r && *r == platform::sql::Cursor::Advanced)
            sink.values(m_aValueRow);
        return r;
    }
    // The log mask chooses the lines, never the work.
    const std::uint64_t uLogMask = logMask();
    if ((uLogMask & (kLogTrace | kLogDebug)) != 0) [[unlikely]]
        return nextRecordInPlaceLogged(sink, uLogMask);
    return nextRecordInPlace<false>(sink, 0);
}

std::vector<std::string> QuendralRows::Columns() {
    TraceScope trace(logMask(), "Rows.Columns");
    trace.enter("%v", this);
    if (m_bNoExecute)
        return {"NativeSQL"};
    if (m_response.fakeState() != kFakeNone)
        return {s_asFakeColumnNames.begin(), s_asFakeColumnNames.end()};
    if (exportSessionControl())
        m_bulkdrainManager->copyColMDToControlRows();
    return m_response.metadata().m_asColumnNames;
}

platform::sql::ScanType QuendralRows::ColumnTypeScanType(std::size_t i) {
    TraceScope trace(logMask(), "RowsColumnTypeScanType.ColumnTypeScanType");
    trace.enter("col=%v %v", i, this);
    if (m_response.fakeState() != kFakeNone || m_bNoExecute)
        return i < kFakeColumnCount ? layerScanType(s_atFakeColumnScanTypes[i]) : nullptr;
    const auto& a = m_response.metadata().m_atColumnScanTypes;
    return i < a.size() ? layerScanType(a[i]) : nullptr;
}

std::string QuendralRows::ColumnTypeDatabaseTypeName(std::size_t i) {
    TraceScope trace(logMask(), "RowsColumnTypeDatabaseTypeName.ColumnTypeDatabaseTypeName");
    trace.enter("col=%v %v", i, this);
    if (m_response.fakeState() != kFakeNone || m_bNoExecute)
        return i < kFakeColumnCount ? std::string(s_asFakeColumnTypeNames[i]) : std::string();
    const auto& a = m_response.metadata().m_aColumnMetadata;
    return i < a.size() ? a[i].M_sTypeName : std::string();
}

platform::sql::driver::ColumnLength QuendralRows::ColumnTypeLength(std::size_t i) {
    TraceScope trace(logMask(), "RowsColumnTypeLength.ColumnTypeLength");
    trace.enter("col=%v %v", i, this);
    if (m_response.fakeState() != kFakeNone || m_bNoExecute) {
        if (i >= kFakeColumnCount)
            return {};
        return {s_anFakeColumnLengths[i], s_anFakeColumnHasVarLen[i]};
    }
    const auto& a = m_response.metadata().m_aColumnMetadata;
    if (i >= a.size())
        return {};
    return {static_cast<std::int64_t>(a[i].M_uByteCount), a[i].m_bHasVarLength};
}

platform::sql::driver::ColumnNullable QuendralRows::ColumnTypeNullable(std::size_t i) {
    TraceScope trace(logMask(), "RowsColumnTypeNullable.ColumnTypeNullable");
    trace.enter("col=%v %v", i, this);
    if (m_response.fakeState() != kFakeNone || m_bNoExecute)
        return {false, true};
    const auto& a = m_response.metadata().m_aColumnMetadata;
    return {i < a.size() && a[i].M_bNullable, true};
}

platform::sql::driver::ColumnPrecisionScale QuendralRows::ColumnTypePrecisionScale(std::size_t i) {
    TraceScope trace(logMask(), "RowsColumnTypePrecisionScale.ColumnTypePrecisionScale");
    trace.enter("col=%v %v", i, this);
    if (m_response.fakeState() != kFakeNone || m_bNoExecute)
        return {0, 0, false};
    const auto& a = m_response.metadata().m_aColumnMetadata;
    if (i >= a.size())
        return {};
    return {a[i].M_uPrecision, a[i].M_uScale, a[i].m_bHasPrecScale};
}

}  // namespace quendralsql
