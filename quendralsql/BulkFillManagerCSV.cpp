#include "quendralsql/BulkFillManagerCSV.h"

#include <algorithm>

#include "quendralsql/BulkFillManagerBaseCasts.h"
#include "quendralsql/BulkFillManagerBaseChecks.h"
#include "quendralsql/BulkFillManagerBaseRows.h"
#include "quendralsql/Config.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/FileImporterCSV.h"
#include "quendralsql/QuendralConnection.h"

namespace quendralsql {

namespace {

constexpr std::string_view kJobName = "bulkFillManagerCSV";

}  // namespace

MaybeError makeCsvUsingInsertValues(bulkFillManagerBase& base) {
    quendralConnection& appCon = base.getAppCon();
    const std::vector<columnMetadata>& aParameters = base.m_preparedRows.aParameters;
    std::uint64_t uRowSize = initialRowSize(aParameters.size());
    base.m_aBindMetadata.assign(aParameters.size(), bindMetadata{});
    std::vector<UsingField> aFields;
    for (std::size_t i = 0; i < aParameters.size(); ++i) {
        const columnMetadata& col = aParameters[i];
        const int nColumn = static_cast<int>(i + 1);
        if (i == 0)
            base.m_sTableName =
                bulkFillTableNames(col.M_sDatabaseName, col.M_sObjectName, "", "", "").sTableName;
        QSQL_TRACE(appCon,
                   "> enter bulkFillManagerCSV.getQuendralVarCharCast m_sTableName=%v col=%v "
                   "type=%v (cookedType=%v, byteCount=%v, scale=%v) bind type=%v (cookedType=%v, "
                   "byteCount=%v) anMaxDataParcelSize[0]=%v",
                   base.m_sTableName, nColumn, col.M_sTypeName, col.M_uCookedDataType,
                   col.M_uByteCount, col.M_uScale,
                   dataTypeInfo(derivedBindType(col.M_uCookedDataType)).sTypeName,
                   derivedBindType(col.M_uCookedDataType), col.M_uByteCount, uRowSize);
        const VarCharCast cast = castFieldAsVarChar(col);
        if (cast.fault != CastFault::None) {
            const std::string sMessage =
                formatText(kMsgBulkFillColumnType, col.M_sTypeName, nColumn);
            if (!base.m_request.bTryBulkFill)
                return appCon.makeDriverErrorCode(std::nullopt, kErrBulkFillColumnType, "%v",
                                                  sMessage);
            base.m_asWarnings.push_back(makeDriverWarningCode(
                appCon.errorOrigin(), "", kWarnBulkFillColumnType, "%v", sMessage));
            return std::nullopt;
        }
        bindMetadata& bm = base.m_aBindMetadata[i];
        bm.m_uCookedDataType = kTypeVarchar;
        bm.m_uNullableDataType = kTypeVarchar | 1;
        bm.m_uByteCount = cast.uVarCharLength;
        uRowSize += cast.uVarCharLength + 2;
        aFields.push_back({col.M_sName, cast.sCast});
        QSQL_TRACE(appCon,
                   "< leave bulkFillManagerCSV.getQuendralVarCharCast m_sTableName=%v col=%v "
                   "colTypeCast=%v anMaxDataParcelSize[0]=%v sWarning=",
                   base.m_sTableName, nColumn, cast.sCast, uRowSize);
    }
    MaybeError err;
    if (rowSizeExceedsLimit(configOf(appCon).M_uMaxUsingDataSizeInBytes, uRowSize))
        err = appCon.makeDriverErrorCode(std::nullopt, kErrBulkFillRowSize, kMsgBulkFillRowSize,
                                         uRowSize);
    const columnMetadata& first = aParameters.front();
    base.m_sUsingInsertValues =
        usingInsertValuesText(first.M_sDatabaseName, first.M_sObjectName, aFields, true);
    const BulkFillTableNames names = bulkFillTableNames(
        first.M_sDatabaseName, first.M_sObjectName, base.m_request.sErrorTableDatabase,
        base.m_request.sErrorTable1Suffix, base.m_request.sErrorTable2Suffix);
    base.m_sTableNameErr1 = names.sTableNameErr1;
    base.m_sTableNameErr2 = names.sTableNameErr2;
    base.m_sBeginLoading = names.sBeginLoading;
    return err;
}

Result<std::vector<platform::sql::driver::NamedValues>> bulkFillManagerCSV::readSegment(
    bool bFirst) {
    quendralConnection& appCon = m_base->getAppCon();
    if (!m_fileImporter)
        return fail(appCon.makeDriverError(std::nullopt, "BulkFill has no CSV file to read"));
    const std::string sFileName = m_fileImporter->getFileName();
    FileImportSegment segment =
        m_fileImporter->getBatchSegment(appCon.m_params->M_uMaxMessageBodySize, true);
    MaybeError cause = segment.err;
    if (!cause && bFirst && segment.aaBatchRecords.empty())
        cause = formatError(std::nullopt, "the file %v contains no records", sFileName);
    if (cause)
        return fail(appCon.makeDriverErrorCode(cause, kErrBulkFillFileRead, kMsgBulkFillFileRead,
                                               sFileName));
    return csvNamedValueRows(segment.aaBatchRecords);
}

Result<std::vector<bulkFillManagerBase::dealtRows>> bulkFillManagerCSV::distributeRows(
    std::vector<platform::sql::driver::NamedValues>& aaRecords) {
    bulkFillManagerBase& base = *m_base;
    const std::size_t nExpected = base.m_preparedRows.aParameters.size();
    QSQL_TRACE(base.getAppCon(),
               "> enter bulkFillManagerCSV.distributeRows m_sTableName=%v "
               "numExpectedBoundParameterValues=%v len(m_bulkfillCon)=%v numRowsToSend=%v "
               "uFirstRowNumber=%v",
               base.m_sTableName, nExpected, base.m_bulkfillCon.size(), aaRecords.size(),
               static_cast<std::uint32_t>(base.m_nCurrentRowNumber) + 1ull);
    if (base.m_bulkfillCon.empty() || !base.m_bulkfillCon.front())
        return fail(base.getAppCon().makeDriverError(std::nullopt, "BulkFill has no data session"));
    const quendralConnection& control = *base.m_controlSession;
    std::vector<bulkFillManagerBase::dealtRows> aDealt(base.m_bulkfillCon.size());
    for (std::size_t r = 0; r < aaRecords.size(); ++r) {
        const platform::sql::driver::NamedValues& record = aaRecords[r];
        if (record.size() != nExpected)
            return fail(control.makeDriverErrorCode(std::nullopt, kErrBulkFillBatchRowCount,
                                                    kMsgBulkFillBatchRowCount, r + 1, record.size(),
                                                    nExpected));
        if (r == 0) {
            const std::vector<bindMetadata>& aHeld =
                base.m_bulkfillCon.front()->m_bulkfillBindMetadata;
            base.logBindMetadata(kJobName);
            if (aHeld.empty()) {
                base.giveSessionsBindMetadata();
            } else {
                for (std::size_t i = 0; i < base.m_aBindMetadata.size(); ++i) {
                    const std::uint16_t uJob = base.m_aBindMetadata[i].m_uCookedDataType;
                    const std::uint16_t uHeld = i < aHeld.size() ? aHeld[i].m_uCookedDataType : 0;
                    if (uJob != uHeld)
                        return fail(control.makeDriverErrorCode(
                            std::nullopt, kErrBulkFillTypeChanged, kMsgBulkFillTypeChanged, i + 1,
                            dataTypeInfo(uJob).sTypeName, uJob, dataTypeInfo(uHeld).sTypeName,
                            uHeld));
                }
            }
        }
        std::vector<platform::sql::Value> aRow;
        aRow.reserve(record.size() + 1);
        for (const auto& nv : record)
            aRow.push_back(nv.m_value);
        base.dealRow(aDealt, std::move(aRow), true, kJobName, r);
    }
    QSQL_TRACE(base.getAppCon(),
               "< leave bulkFillManagerCSV.distributeRows m_sTableName=%v "
               "numActualBoundParameterValues=%v numBulkfillConsToBeUsed=%v "
               "numRowsInBulkFillCon=%v",
               base.m_sTableName, nExpected, sessionsWithRows(aDealt), rowsPerSession(aDealt));
    return aDealt;
}

Status bulkFillManagerCSV::executeInsert(std::uint64_t* pActivityCount,
                                         const platform::sql::driver::NamedValues&) {
    bulkFillManagerBase& base = *m_base;
    quendralConnection& appCon = base.getAppCon();
    QSQL_TRACE(appCon,
               "> enter bulkFillManagerCSV.executeInsert m_sTableName=%v m_uNumTotalRowsSent=%v "
               "getErrorCount=%v len(m_asWarnings)=%v %v",
               base.m_sTableName, base.m_uNumTotalRowsSent, base.getErrorCount(),
               base.m_asWarnings.size(), &base);
    if (appCon.m_bAutoCommit)
        base.m_bSaveErrorsWarnings = true;
    auto records = readSegment(true);
    if (!records)
        return fail(records.error());
    base.m_bBatchInsert = true;
    std::uint64_t uRowsToSend = records->size();
    const std::uint64_t uFirstRowNumber =
        static_cast<std::uint32_t>(base.m_nCurrentRowNumber) + 1ull;
    if (auto st = base.connectBulkFill(); !st)
        return st;
    auto dealt = distributeRows(*records);
    if (!dealt)
        return fail(dealt.error());
    if (auto st = base.beginBulkFill(); !st)
        return st;
    std::uint64_t uRowsSent = 0;
    for (;;) {
        auto sent = base.sendRounds(*dealt);
        if (!sent)
            return fail(sent.error());
        uRowsSent += *sent;
        records = readSegment(false);
        if (!records)
            return fail(records.error());
        if (records->empty())
            break;
        uRowsToSend += records->size();
        dealt = distributeRows(*records);
        if (!dealt)
            return fail(dealt.error());
    }
    const Status result = base.checkErrorTable1(uRowsToSend, uRowsSent, uFirstRowNumber);
    base.m_uNumTotalRowsSent += uRowsSent;
    *pActivityCount = uRowsSent;
    MaybeError err = errorOf(result);
    if (appCon.m_bAutoCommit) {
        base.m_bAlreadyAutoCommitted = true;
        err = appCon.chainErrors(err, errorOf(endBulkFill()));
    }
    QSQL_TRACE(
        appCon,
        "< leave bulkFillManagerCSV.executeInsert m_sTableName=%v m_bAlreadyAutoCommitted=%v "
        "m_bBatchInsert=%v numRowsToSend=%v uFirstRowNumber=%v numRowsSent=%v "
        "m_uNumTotalRowsSent=%v getErrorCount=%v len(m_asWarnings)=%v %v",
        base.m_sTableName, base.m_bAlreadyAutoCommitted, base.m_bBatchInsert, uRowsToSend,
        uFirstRowNumber, uRowsSent, base.m_uNumTotalRowsSent, base.getErrorCount(),
        base.m_asWarnings.size(), &base);
    return toStatus(err);
}

}  // namespace quendralsql
