// A scripted database for the sessions of a bulk-export job, over the bulk
// load's scripted sessions (BulkFillScriptedPort.h): the metadata-only run
// answers the scripted statements, the SELECT on the control session gives
// control rows that report each statement's activity type, number and block
// count, and the data sessions answer block requests from the script: in
// spool mode block b of statement s, in no-spool mode each session's own
// number of blocks, then error 9112. Every row is one INTEGER that tells its
// statement, block and place, so tests can check the order rows arrive in.
// Receive-only requests fail when no block request is in flight, and the
// port journals every request with its payload.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BulkFillScriptedPort.h"
#include "quendralsql/BulkDrainManagerBase.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/FileExporterCSV.h"

namespace bulkdraintest {

using namespace bulkfilltest;

// The value of row k (from 0) of block b (from 1) of statement s.
inline std::int32_t rowValue(std::uint32_t s, std::uint64_t b, int k) {
    return static_cast<std::int32_t>(s * 100000 + b * 100 + static_cast<std::uint64_t>(k));
}

inline columnMetadata intColumn(std::string sName, std::uint16_t uType = kTypeInteger) {
    columnMetadata c;
    c.M_uRawDataType = uType;
    c.M_uCookedDataType = uType;
    c.M_uByteCount = 4;
    c.M_sTypeName = std::string(dataTypeInfo(uType).sTypeName);
    c.M_sName = std::move(sName);
    c.M_sDatabaseName = "d";
    c.M_sObjectName = "t";
    return c;
}

inline ResultMetadata oneColumn(std::string sName, std::uint16_t uType = kTypeInteger) {
    ResultMetadata md;
    md.m_aColumnMetadata.push_back(intColumn(sName, uType));
    md.m_asColumnNames.push_back(std::move(sName));
    return md;
}

// Rows of fixed values; for the control rows also a list of statements.
class ScriptedRows : public drainRows {
public:
    struct Statement {
        std::uint16_t uActivityType = kActivitySelect;
        std::uint32_t uNumber = 1;
        std::uint64_t uBlocks = 0;
        ResultMetadata md;
    };
    std::vector<Statement> aStatements{Statement{}};
    std::size_t iStatement = 0;
    std::vector<std::int32_t> anValues;
    std::size_t iNext = 0;
    ResultMetadata described;
    int nConsumed = 0;
    int nClosed = 0;

    const Statement& st() const { return aStatements[iStatement]; }
    std::uint16_t activityType() const override { return st().uActivityType; }
    std::uint32_t statementNumber() const override { return st().uNumber; }
    std::uint64_t activityCount() const override {
        return anValues.empty() ? st().uBlocks : anValues.size();
    }
    std::vector<columnMetadata> columns() const override { return st().md.m_aColumnMetadata; }
    std::vector<std::string> columnNames() const override { return st().md.m_asColumnNames; }
    Result<bool> next(std::vector<sql::Value>& dest) override {
        if (iNext >= anValues.size())
            return false;
        dest.resize(1);
        dest[0] = sql::Value(anValues[iNext++]);
        return true;
    }
    Status consumeCurrentResultSet() override {
        ++nConsumed;
        iNext = anValues.size();
        return ok();
    }
    Result<bool> nextResultSet() override {
        if (iStatement + 1 >= aStatements.size())
            return false;
        ++iStatement;
        return true;
    }
    void describe(const ResultMetadata& md) override { described = md; }
    Status close() override { return ++nClosed, ok(); }
};

class DrainPort : public ScriptedPort, public bulkDrainRowsPort {
public:
    // ---- the script ----
    std::vector<preparedStatement> prepared{{kActivitySelect, oneColumn("a")}};
    // The control rows' statements (number, activity type, block count).
    std::vector<ScriptedRows::Statement> aControl{{kActivitySelect, 1, 0, oneColumn("a")}};
    int nRowsPerBlock = 2;
    // No-spool: blocks each data session (by index) hands out before 9112.
    std::vector<int> anNoSpoolBlocks;
    // The SELECT on the control session fails with this database error.
    std::int64_t nSelectError = 0;

    // ---- what happened ----
    struct Request {
        std::uint32_t uSession = 0;
        std::string sKind;  // "send", "receive" or the SQL text
        std::string sPayload;
        std::size_t uBindValues = 0;
    };
    std::vector<Request> aRequests;
    std::shared_ptr<ScriptedRows> pControl;
    std::uint64_t uRowsHandedOut = 0;

    std::vector<std::string> flow() const {
        std::vector<std::string> a;
        for (const Request& r : aRequests)
            if (r.sKind == "send" || r.sKind == "receive")
                a.push_back(r.sKind + " " + std::to_string(r.uSession) + " " + blockOf(r.sPayload));
        return a;
    }

    Result<std::vector<preparedStatement>> prepareSelect(quendralConnection& con,
                                                         const platform::ContextPtr&,
                                                         const std::string& sSQL) override {
        aJournal.push_back({con.m_uSessionNumber, "prepare " + sSQL, {}});
        return prepared;
    }

    Result<std::shared_ptr<drainRows>> openRows(quendralConnection& con,
                                                const platform::ContextPtr&,
                                                const std::string& sSQL,
                                                const sql::driver::NamedValues& aArgs) override {
        const std::string sSend(kBulkDrainSendOnlyPrefix);
        const std::string sReceive(kBulkDrainReceiveOnlyRequest);
        if (sSQL.starts_with(sSend)) {
            const std::string sPayload = sSQL.substr(sSend.size());
            aRequests.push_back({con.m_uSessionNumber, "send", sPayload, aArgs.size()});
            if (static_cast<std::int64_t>(sPayload.size()) != con.m_nBulkDrainReqMsgLen)
                return fail(databaseError(3706, "payload length"));
            if (m_mapInFlight.contains(&con))
                return fail(databaseError(3706, "request already in flight"));
            m_mapInFlight[&con] = sPayload;
            return std::shared_ptr<drainRows>();
        }
        if (sSQL.starts_with(sReceive)) {
            aRequests.push_back({con.m_uSessionNumber, "receive", "", aArgs.size()});
            auto it = m_mapInFlight.find(&con);
            if (it == m_mapInFlight.end())
                return fail(databaseError(3706, "no block request in flight"));
            const std::string sPayload = it->second;
            m_mapInFlight.erase(it);
            aRequests.back().sPayload = sPayload;
            if (aArgs.size() != 3)
                return fail(databaseError(3706, "bind metadata missing"));
            return block(con, sPayload, sSQL);
        }
        aRequests.push_back({con.m_uSessionNumber, sSQL, "", aArgs.size()});
        if (nSelectError)
            return fail(databaseError(nSelectError));
        pControl = std::make_shared<ScriptedRows>();
        pControl->aStatements = aControl;
        return std::shared_ptr<drainRows>(pControl);
    }

    std::size_t owed() const { return m_mapInFlight.size(); }

private:
    static std::uint64_t bigEndian(std::string_view s) {
        std::uint64_t u = 0;
        for (unsigned char c : s)
            u = (u << 8) | c;
        return u;
    }
    static std::string blockOf(std::string_view sPayload) {
        if (sPayload.size() == 8)
            return std::to_string(bigEndian(sPayload.substr(0, 4))) + "." +
                   std::to_string(bigEndian(sPayload.substr(4)));
        return std::to_string(bigEndian(sPayload));
    }

    Result<std::shared_ptr<drainRows>> block(quendralConnection& con, const std::string& sPayload,
                                             const std::string& sSQL) {
        auto rows = std::make_shared<ScriptedRows>();
        const std::uint32_t uStmt = static_cast<std::uint32_t>(bigEndian(sPayload.substr(0, 4)));
        std::uint64_t uBlock = 0;
        if (sPayload.size() == 8) {
            uBlock = bigEndian(sPayload.substr(4));
        } else {
            // No-spool: the session's own count, numbered by session.
            const std::size_t iData = con.m_uSessionNumber - 2;
            int& nGiven = m_mapGiven[{uStmt, iData}];
            if (iData >= anNoSpoolBlocks.size() || nGiven >= anNoSpoolBlocks[iData])
                return fail(databaseError(kDatabaseBulkDrainNoMoreBlocks, "no more blocks"));
            ++nGiven;
            uBlock =
                static_cast<std::uint64_t>(iData + 1) * 10 + static_cast<std::uint64_t>(nGiven);
        }
        for (int k = 0; k < nRowsPerBlock; ++k)
            rows->anValues.push_back(rowValue(uStmt, uBlock, k));
        uRowsHandedOut += rows->anValues.size();
        // The CSV job's receive request names its writer: the rows go there.
        if (sSQL.find("quendral_set_file_exporter") != std::string::npos) {
            auto it = con.m_mapRequestToManager.begin();
            if (it == con.m_mapRequestToManager.end())
                return fail(databaseError(3706, "no job filed in the data session"));
            auto pJob = std::get<std::shared_ptr<bulkDrainManager>>(it->second);
            auto pWriter = pJob->getFileExporter();
            if (!pWriter)
                return fail(databaseError(3706, "no writer"));
            for (std::int32_t n : rows->anValues) {
                const sql::Value v(n);
                (void)pWriter->exportRecord(std::span<const sql::Value>(&v, 1), 1, true);
            }
            rows->iNext = rows->anValues.size();
        }
        return std::shared_ptr<drainRows>(rows);
    }

    std::map<const quendralConnection*, std::string> m_mapInFlight;
    std::map<std::pair<std::uint32_t, std::size_t>, int> m_mapGiven;
};

}  // namespace bulkdraintest
