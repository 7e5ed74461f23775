// The cancel storm's lane of BulkFill jobs. It runs a quendral-testdb program of its own whose
// rules slow every step of a job a little (BEGIN LOADING, USING, CHECKPOINT LOADING, the
// commits, END LOADING, the count of error table 2 and the drops of the error tables), so
// that an interruption can be placed in each of them. Each round loads a few rows into an
// empty table of its own with a BulkFill on a new connection (autocommit on, or off with the
// load ended by a commit request), and cancels or closes the connection once the server has
// read the message of a chosen step (or at once, or after the call returned), a few
// milliseconds later.
//
// What must hold, every time:
// - the answer agrees with the table: success only with every row in it, the interruption
//   (530 / 531), or the unknown handle of a call that began after the close, only with none
//   in it, "unknown outcome" (570) with all or none; a table the job left held (2652) is
//   named in the error, and the next job of the table frees it;
// - the call returns within a loose bound of its interruption, a close within its own.
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/testdb_process.h"
#include "support/HostSession.h"
#include "support/HostTestdb.h"
#include "support/TestParams.h"
#include "support/TestdbJournal.h"

namespace e2e {

// Where an interruption is placed: once the server has read the nth message (after the
// round's start) that jMatch names; a null match places it at once, "returned" after the
// call came back.
struct BulkFillStormMark {
    const char* pcName;
    nlohmann::json jMatch;
    int nNth = 1;
    bool bReturned = false;
};
inline const std::array<BulkFillStormMark, 11> kBulkFillStormMarks = {{
    {"at once", nullptr},
    {"a data session's logon", {{"kind", "Connect"}}, 3},
    {"BEGIN LOADING", {{"kind", "Start"}, {"text_contains", "BEGIN LOADING"}}},
    {"USING", {{"kind", "Start"}, {"text_contains", "USING"}}},
    {"a data round", {{"kind", "Start"}, {"text_contains", "USING"}}, 1},
    {"CHECKPOINT LOADING", {{"kind", "Start"}, {"text_contains", "CHECKPOINT LOADING"}}},
    {"END LOADING", {{"kind", "Start"}, {"text_contains", "END LOADING"}}},
    {"the commit of the load", {{"kind", "Start"}, {"text_contains", "END LOADING"}}, 1},
    {"error table 2's count",
     {{"kind", "Start"}, {"text_contains", "FOR ACCESS SELECT CAST(COUNT(*)"}}},
    {"the drop of the error tables", {{"kind", "Start"}, {"text_contains", "DROP TABLE"}}, 3},
    {"after the call returned", nullptr, 1, true},
}};

class BulkFillStormLane {
public:
    using Clock = std::chrono::steady_clock;

    BulkFillStormLane(std::uint64_t uSeed, std::function<void(const std::string&)> fnFault)
        : m_rng(uSeed), m_fnFault(std::move(fnFault)) {
        const std::string sBase = std::string(QSQL_BINARY_DIR) + "/e2e_storm_bulkfill_" +
                                  std::to_string(::getpid()) + "_" + std::to_string(uSeed);
        m_sConfig = sBase + ".config";
        m_sJournal = sBase + ".journal";
        std::ofstream(m_sConfig) << nlohmann::json({{"rules", rules()}}).dump();
        m_pServer = std::make_unique<ServerProcess>(
            std::vector<std::string>{"--user", std::string(kUser) + ":" + kPassword, "--config",
                                     m_sConfig, "--journal", m_sJournal});
    }
    ~BulkFillStormLane() {
        m_pServer.reset();
        std::filesystem::remove(m_sConfig);
        std::filesystem::remove(m_sJournal);
    }
    BulkFillStormLane(const BulkFillStormLane&) = delete;
    BulkFillStormLane& operator=(const BulkFillStormLane&) = delete;

    // Rounds until tEnd.
    void run(Clock::time_point tEnd) {
        if (!m_pServer || m_pServer->dbsPort() == 0) {
            fault("its quendral-testdb did not start");
            return;
        }
        m_pSetup = std::make_unique<testsupport::HostSession>(params());
        if (!m_pSetup->connected()) {
            fault("connect: " + m_pSetup->error());
            return;
        }
        while (Clock::now() < tEnd)
            round();
        // The lane's server goes with its rounds: what the process holds is back as before.
        m_pSetup.reset();
        m_pServer.reset();
    }

    std::uint64_t rounds() const { return m_uRounds; }
    // Where the interruptions landed and what the calls answered.
    std::string summary() const {
        std::string s = std::to_string(m_uRounds) + " loads interrupted:";
        for (std::size_t i = 0; i < kBulkFillStormMarks.size(); ++i)
            s += " " + std::to_string(m_auPlaced[i]) + " " + kBulkFillStormMarks[i].pcName + ",";
        return s + " answered: " + std::to_string(m_uSucceeded) + " success, " +
               std::to_string(m_uInterrupted) + " interrupted, " + std::to_string(m_uUnknown) +
               " unknown outcome, " + std::to_string(m_uBeforeCall) + " after the close, " +
               std::to_string(m_uTablesHeld) + " tables left held";
    }

private:
    static constexpr const char* kUser = "bulkstorm";
    static constexpr const char* kPassword = "Bulk-Storm-29";
    // Loose, for a machine at a load average of 40: the documented bounds are about 10 s for
    // the interrupted call (the Abort's bounded wait) and 30 s for a close.
    static constexpr auto kCallBound = std::chrono::seconds(30);
    static constexpr auto kCloseBound = std::chrono::seconds(45);
    static constexpr const char* kHeldNote = "could not end the load of table";

    // The marks that wait a little longer past their message, into the step after it.
    static bool pastItsMessage(std::size_t uMark) { return uMark == 4 || uMark == 7; }

    static nlohmann::json rules() {
        auto slow = [](const char* pcText, int nMs, bool bAbortable) {
            nlohmann::json j = {{"kind", "Start"},
                                {"text_contains", pcText},
                                {"action", "delay"},
                                {"delay_ms", nMs}};
            if (bAbortable)
                j["abortable"] = true;
            return j;
        };
        return nlohmann::json::array(
            {slow("BEGIN LOADING", 60, true),
             slow("USING", 60, true),
             slow("CHECKPOINT LOADING", 60, true),
             // END LOADING runs, and its reply comes late: the Abort is answered by it
             slow("END LOADING", 120, false),
             slow("FOR ACCESS SELECT", 60, true),
             slow("DROP TABLE", 40, true),
             // every commit (ET, COMMIT) waits, and an Abort stops it
             {{"kind", "Start"},
              {"text_contains", "ET"},
              {"action", "slow"},
              {"at", "commit"},
              {"delay_ms", 60}}});
    }

    std::string params() const {
        return testsupport::TestParams()
            .loopback(static_cast<std::uint16_t>(m_pServer->dbsPort()))
            .logon(kUser, kPassword)
            .otherwise("connect_timeout", testsupport::kConnectTimeout)
            .json();
    }

    void fault(const std::string& sWhat) { m_fnFault("bulk lane: " + sWhat); }

    static std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }
    static bool has(const std::string& s, const char* pc) {
        return s.find(pc) != std::string::npos;
    }

    static std::vector<std::uint8_t> rowsOf(int nFirst, int nCount) {
        testsupport::HostBindBuffer b;
        for (int k = nFirst; k < nFirst + nCount; ++k)
            b.row({testsupport::HostValue::text("row" + std::to_string(k)),
                   testsupport::HostValue::integer(k)});
        return b.bytes();
    }

    static std::string loadText(const std::string& sTable) {
        return "{fn quendral_require_bulkfill}{fn quendral_sessions(2)}INSERT INTO " + sTable +
               " VALUES (?, ?)";
    }

    // The table's rows on the lane's own session: their number, or the first line of the
    // error.
    std::string tableRows(const std::string& sTable) {
        const auto count = m_pSetup->run("SELECT COUNT(*) FROM " + sTable);
        if (!count.sError.empty())
            return firstLine(count.sError);
        return count.aRows.size() == 1 ? count.aRows[0].at(0).value_or("NULL") : "no row";
    }

    // Waits for the server to read the mark's message after the round's start, or for the
    // call to come back; whether the message came.
    bool awaitMark(const BulkFillStormMark& mark, testsupport::JournalTail& tail,
                   const std::atomic<bool>& bReturned) {
        if (mark.bReturned) {
            while (!bReturned)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return true;
        }
        if (mark.jMatch.is_null())
            return true;
        int nSeen = 0;
        const auto tEnd = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < tEnd) {
            for (const auto& j : tail.next())
                if (testsupport::journalEntryMatches(j, mark.jMatch) && ++nSeen >= mark.nNth)
                    return true;
            if (bReturned)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    enum class Answer { kSuccess, kInterrupted, kUnknown, kUnknownHandle, kOther };

    static Answer classify(const std::string& sError) {
        if (sError.empty())
            return Answer::kSuccess;
        const std::string sFirst = firstLine(sError);
        if (has(sFirst, "[Error 570]"))
            return Answer::kUnknown;
        if (has(sFirst, "[Error 530]") || has(sFirst, "[Error 531]"))
            return Answer::kInterrupted;
        if (sFirst.find(" is not a valid connection pool handle") != std::string::npos)
            return Answer::kUnknownHandle;
        return Answer::kOther;
    }

    void round() {
        const std::uint64_t uRound = ++m_uRounds;
        const std::string sTable = "sbf" + std::to_string(uRound);
        if (auto made = m_pSetup->run("CREATE TABLE " + sTable + " (s VARCHAR(16), b INTEGER)");
            !made.sError.empty()) {
            fault("CREATE TABLE: " + firstLine(made.sError));
            return;
        }
        const std::size_t uMark = m_rng() % kBulkFillStormMarks.size();
        const bool bClose = m_rng() % 2 == 0;
        const bool bAutoCommitOff = m_rng() % 3 == 0;
        const int nRows = 5 + static_cast<int>(m_rng() % 20);
        const auto jitter =
            std::chrono::microseconds(m_rng() % (pastItsMessage(uMark) ? 150000 : 20000));
        const std::string sWhat =
            "round " + std::to_string(uRound) + ", " + (bClose ? "close" : "cancel") + " at " +
            kBulkFillStormMarks[uMark].pcName + (bAutoCommitOff ? ", autocommit off" : "");

        testsupport::HostSession con(params());
        if (!con.connected()) {
            fault("connect: " + con.error());
            return;
        }
        if (bAutoCommitOff && !con.run("{fn quendral_autocommit_off}").sError.empty()) {
            fault("autocommit off failed (" + sWhat + ")");
            return;
        }
        const std::uint64_t uCon = con.release();
        testsupport::JournalTail tail(m_sJournal);
        (void)tail.next();  // what came before the round
        std::atomic<bool> bReturned{false};
        std::atomic<std::int64_t> nReturnedNs{0};
        std::string sAnswer;
        std::thread call([&] {
            testsupport::HostSession s(uCon);
            std::string sLoadError;
            const std::uint64_t uRows = s.open(loadText(sTable), sLoadError, rowsOf(1, nRows));
            if (sLoadError.empty() && uRows != 0)
                (void)s.closeRows(uRows);
            sAnswer = sLoadError;
            // Autocommit off: the load ends with the commit, whose answer is the load's.
            if (bAutoCommitOff && sLoadError.empty()) {
                const std::uint64_t uCommit = s.open("{fn quendral_commit}", sAnswer);
                if (sAnswer.empty() && uCommit != 0)
                    (void)s.closeRows(uCommit);
            }
            nReturnedNs = Clock::now().time_since_epoch().count();
            bReturned = true;
            (void)s.release();
        });
        if (awaitMark(kBulkFillStormMarks[uMark], tail, bReturned))
            ++m_auPlaced[uMark];
        std::this_thread::sleep_for(jitter);
        const auto tInterrupt = Clock::now();
        std::string sCloseError;
        if (bClose) {
            char* pcError = nullptr;
            goCloseConnection(0, uCon, &pcError);
            sCloseError = testsupport::takeHostError(pcError).value_or("");
            if (Clock::now() - tInterrupt > kCloseBound)
                fault("a close took longer than its bound (" + sWhat + ")");
        } else {
            char* pcError = nullptr;
            goCancelRequest(0, uCon, &pcError);
            (void)testsupport::takeHostError(pcError);
        }
        call.join();
        if (!bClose)
            testsupport::HostSession closing(uCon);
        const auto tReturned = Clock::time_point(Clock::duration(nReturnedNs.load()));
        if (tReturned > tInterrupt && tReturned - tInterrupt > kCallBound)
            fault("a call returned " +
                  std::to_string(
                      std::chrono::duration_cast<std::chrono::seconds>(tReturned - tInterrupt)
                          .count()) +
                  " s after its interruption (" + sWhat + ")");
        if (has(sCloseError, "[Error") && !has(sCloseError, kHeldNote))
            fault("the close failed (" + sWhat + "): " + firstLine(sCloseError));
        checkTable(sTable, nRows, sAnswer, has(sAnswer, kHeldNote) || has(sCloseError, kHeldNote),
                   sWhat);
    }

    // The answer against the table; bNamesHeld: the call's error or the close's says that the
    // table is still held.
    void checkTable(const std::string& sTable, int nRows, const std::string& sAnswer,
                    bool bNamesHeld, const std::string& sWhat) {
        const std::string sCount = tableRows(sTable);
        const bool bHeld = has(sCount, "[Error 2652]");
        const std::string sAll = std::to_string(nRows);
        const std::string sSeen = " (" + sWhat + "): the table holds " + sCount +
                                  "; the answer: " + sAnswer.substr(0, 3000);
        switch (classify(sAnswer)) {
            case Answer::kSuccess:
                ++m_uSucceeded;
                if (sCount != sAll)
                    fault("a load that succeeded" + sSeen);
                break;
            case Answer::kInterrupted:
                ++m_uInterrupted;
                if (sCount != "0" && !(bHeld && bNamesHeld))
                    fault("an interrupted load" + sSeen);
                break;
            case Answer::kUnknown:
                ++m_uUnknown;
                if (sCount != "0" && sCount != sAll && !(bHeld && bNamesHeld))
                    fault("a load of unknown outcome" + sSeen);
                break;
            case Answer::kUnknownHandle:
                ++m_uBeforeCall;
                if (sCount != "0" && !(bHeld && bNamesHeld))
                    fault("a load that began after the close" + sSeen);
                break;
            default:
                fault("an unexpected answer" + sSeen);
        }
        if (bHeld)
            freeHeldTable(sTable, sWhat);
    }

    // A table left held: the next job of the table takes the load over once the database has
    // let go of the job's sessions.
    void freeHeldTable(const std::string& sTable, const std::string& sWhat) {
        ++m_uTablesHeld;
        const auto tEnd = Clock::now() + std::chrono::seconds(60);
        std::string sError;
        do {
            sError = m_pSetup->run(loadText(sTable), rowsOf(1, 1)).sError;
            if (sError.empty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        } while (Clock::now() < tEnd);
        if (!sError.empty() || tableRows(sTable) != "1")
            fault("a table left held was not freed by the next job (" + sWhat +
                  "): " + firstLine(sError));
    }

    std::mt19937_64 m_rng;
    std::function<void(const std::string&)> m_fnFault;
    std::string m_sConfig;
    std::string m_sJournal;
    std::unique_ptr<ServerProcess> m_pServer;
    std::unique_ptr<testsupport::HostSession> m_pSetup;
    std::uint64_t m_uRounds = 0;
    std::array<std::uint64_t, kBulkFillStormMarks.size()> m_auPlaced{};
    std::uint64_t m_uSucceeded = 0;
    std::uint64_t m_uInterrupted = 0;
    std::uint64_t m_uUnknown = 0;
    std::uint64_t m_uBeforeCall = 0;
    std::uint64_t m_uTablesHeld = 0;
};

}  // namespace e2e
