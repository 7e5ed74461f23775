// A scripted stand-in for the sessions of a bulk-load job: it opens session
// records without sockets, answers every request from rules the test sets,
// and journals what each session was sent (with the row numbers of the rows
// it carried), so that tests can follow the job request by request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quendralsql/BulkFillManagerBase.h"
#include "quendralsql/BulkFillManagerBaseRows.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/Config.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralValue.h"

namespace bulkfilltest {

using namespace quendralsql;
namespace sql = platform::sql;

struct Call {
    std::uint32_t uSession = 0;  // 0: the application session
    std::string sSQL;
    std::vector<std::int32_t> anRowNumbers;  // of the rows a data request carried
    std::vector<Bytes> aParcels;             // the data parcels of those rows (no LOB mode)
};

inline Error databaseError(std::int64_t nCode, std::string_view sMessage = "failed") {
    return formatDatabaseError(ErrorOrigin{}, std::nullopt, static_cast<std::uint16_t>(nCode),
                               sMessage);
}

class ScriptedPort : public bulkSessionPort {
public:
    // ---- the script ----
    std::uint16_t uAMPs = 3;
    std::uint32_t uLogonSequenceNumber = 77;
    preparedInsert prepared;
    std::vector<sql::Value> helpRow;
    // Row numbers the database rejects while loading.
    std::set<std::int32_t> setRejected;
    // Rows one data request takes (0: all).
    std::int64_t nTakeLimit = 0;
    // The activity count of END LOADING; default: the rows accepted.
    std::optional<std::uint64_t> uEndLoadingCount;
    // Answers of queries by text (default: no columns, no rows; a count of 0).
    std::map<std::string, bulkQueryResult> mapQueries;
    // A database error code for a call, or none.
    std::function<std::optional<std::int64_t>(const Call&)> failWhen;
    // Fails the n-th open (1-based).
    int nFailOpen = 0;

    // ---- what happened ----
    std::vector<Call> aJournal;
    std::vector<std::shared_ptr<quendralConnection>> aSessions;
    std::vector<platform::SecretMap> aOpenParams;
    std::vector<platform::ContextPtr> aOpenContexts;  // the context of each open
    std::vector<std::chrono::milliseconds> aSleeps;
    std::uint64_t uAccepted = 0;

    std::shared_ptr<quendralConnection> appCon = newSession(0);

    static std::shared_ptr<quendralConnection> newSession(std::uint32_t uNumber) {
        auto con = std::make_shared<quendralConnection>(std::make_shared<ConParams>());
        con->m_config = std::make_shared<config>();
        con->m_uSessionNumber = uNumber;
        return con;
    }

    // The SQL texts a session was sent, in order.
    std::vector<std::string> textsOf(std::uint32_t uSession) const {
        std::vector<std::string> a;
        for (const Call& c : aJournal)
            if (c.uSession == uSession)
                a.push_back(c.sSQL);
        return a;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> a;
        for (const Call& c : aJournal)
            a.push_back(c.sSQL);
        return a;
    }

    Result<std::shared_ptr<quendralConnection>> open(const platform::SecretMap& mapParams,
                                                     const platform::ContextPtr& ctx) override {
        aOpenParams.push_back(mapParams);
        aOpenContexts.push_back(ctx);
        if (static_cast<int>(aOpenParams.size()) == nFailOpen)
            return fail(databaseError(8017, "The UserId, Password or Account is invalid."));
        auto con = newSession(static_cast<std::uint32_t>(aSessions.size() + 1));
        con->m_config->M_uAMPCount = uAMPs;
        con->m_uLogonSequenceNumber = uLogonSequenceNumber;
        aSessions.push_back(con);
        m_mapOpen[con.get()] = true;
        return con;
    }

    Result<std::uint64_t> exec(quendralConnection& con, const platform::ContextPtr&,
                               const std::string& sSQL,
                               const sql::driver::NamedValues& aArgs) override {
        Call call{con.m_uSessionNumber, sSQL, {}, parcelsOf(aArgs)};
        for (const Bytes& parcel : call.aParcels)
            call.anRowNumbers.push_back(
                static_cast<std::int32_t>(getU32(parcel, parcel.size() - 4)));
        aJournal.push_back(call);
        if (failWhen)
            if (auto nCode = failWhen(call)) {
                // A failure read in the receive-only scope is the answer owed.
                if (sSQL == kReceiveOnlyRequest)
                    m_mapInFlight.erase(&con);
                return fail(databaseError(*nCode));
            }
        if (sSQL == kSendOnlyRequest) {
            std::vector<std::int32_t> an = call.anRowNumbers;
            con.m_nBulkFillCurrentRow = 0;
            if (nTakeLimit > 0 && static_cast<std::int64_t>(an.size()) > nTakeLimit) {
                an.resize(static_cast<std::size_t>(nTakeLimit));
                con.m_nBulkFillCurrentRow = nTakeLimit;
            }
            m_mapInFlight[&con] = an;
            return 0;
        }
        if (sSQL == kReceiveOnlyRequest) {
            std::uint64_t n = 0;
            for (std::int32_t nRow : m_mapInFlight[&con])
                n += setRejected.contains(nRow) ? 0 : 1;
            m_mapInFlight.erase(&con);
            uAccepted += n;
            return n;
        }
        if (sSQL.ends_with("END LOADING") && !sSQL.ends_with("CHECKPOINT LOADING END"))
            return uEndLoadingCount.value_or(uAccepted);
        return 0;
    }

    Result<bulkQueryResult> query(quendralConnection& con, const platform::ContextPtr&,
                                  const std::string& sSQL) override {
        Call call{con.m_uSessionNumber, sSQL, {}};
        aJournal.push_back(call);
        if (failWhen)
            if (auto nCode = failWhen(call))
                return fail(databaseError(*nCode));
        if (const auto it = mapQueries.find(sSQL); it != mapQueries.end())
            return it->second;
        // An error table that was not scripted is empty.
        if (sSQL.find("SELECT CAST(COUNT(*) AS BIGINT)") != std::string::npos)
            return bulkQueryResult{{"n"}, {{sql::Value(std::int64_t{0})}}};
        return bulkQueryResult{};
    }

    // Sessions (by number) whose wait was cut short: they carry no request any more.
    std::set<std::uint32_t> setDropped;
    bool isUsable(quendralConnection& con) override {
        return !setDropped.contains(con.m_uSessionNumber);
    }

    Status close(quendralConnection& con, const platform::ContextPtr&) override {
        aJournal.push_back({con.m_uSessionNumber, "close", {}});
        m_mapOpen[&con] = false;
        return ok();
    }

    Result<std::vector<sql::Value>> helpSession(quendralConnection& con,
                                                const platform::ContextPtr&) override {
        aJournal.push_back({con.m_uSessionNumber, "HELP SESSION", {}});
        return helpRow;
    }

    Result<preparedInsert> prepareInsert(quendralConnection& con, const platform::ContextPtr&,
                                         const std::string& sSQL) override {
        aJournal.push_back({con.m_uSessionNumber, sSQL, {}});
        return prepared;
    }

    bool sleep(const platform::ContextPtr& ctx, std::chrono::milliseconds d) override {
        aSleeps.push_back(d);
        return !ctx || !ctx->done();
    }

    // Sessions still open.
    int openSessions() const {
        int n = 0;
        for (const auto& [p, bOpen] : m_mapOpen)
            n += bOpen ? 1 : 0;
        return n;
    }
    // Answers owed by sessions (sent, not yet received).
    std::size_t repliesOwed() const { return m_mapInFlight.size(); }

private:
    // The data parcels a session writes from the rows a data request
    // carried; a row's number is the last four bytes of its parcel.
    static std::vector<Bytes> parcelsOf(const sql::driver::NamedValues& aArgs) {
        std::vector<Bytes> a;
        const bulkLoadRows* pRows =
            aArgs.size() == 1 ? aArgs.front().m_value.typed<bulkLoadRows>() : nullptr;
        if (!pRows)
            return a;
        const std::unique_ptr<DataParcelSource> pSource = pRows->parcels(false);
        for (std::size_t i = 0; i < pSource->rowCount(); ++i) {
            Bytes parcel(pSource->parcelLength(i));
            pSource->writeParcel(i, parcel.size(), parcel.data());
            a.push_back(std::move(parcel));
        }
        return a;
    }

    std::map<const quendralConnection*, bool> m_mapOpen;
    std::map<const quendralConnection*, std::vector<std::int32_t>> m_mapInFlight;
};

}  // namespace bulkfilltest
