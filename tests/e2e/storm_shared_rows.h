// A lane of the cancel storm: calls on one rows handle from several threads at once. Each
// round opens the rows of a SELECT whose rows are known (n, and the round's number, for n
// from 1 to a random count) and releases two to five threads on its one handle together:
// - all of them fetch to the end (now and then reading the metadata on the way), or
// - some of them fetch a few rows while one moves to the next result (there is none);
// in some rounds the lane also cancels the connection's request at a random moment.
//
// Calls on one handle take their turn, so every answer is one that some order of the calls
// gives: a row, the end (no row, no error), goNextResult's 'N', the metadata (also after the
// end), and, in a round with a cancel, the cancel's own answers. Never "sql: rows are closed"
// or another failure. The
// rows handed out are the request's own, each once, in order on each thread, and together
// the first rows of the result (all of them when every thread fetched to the end); once a
// thread saw the end it sees no further row; a fetch after the round sees the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quendralsql.h"
#include "support/HostSession.h"
#include "support/HostTestdb.h"

namespace storm {

struct SharedRowsTally {
    std::atomic<std::uint64_t> uRounds{0};
    std::atomic<std::uint64_t> uCalls{0};
    std::atomic<std::uint64_t> uRowsHandedOut{0};
    std::atomic<std::uint64_t> uNextResultFirst{0};  // goNextResult came before every fetch
    std::atomic<std::uint64_t> uCancelledRounds{0};
    std::atomic<std::uint64_t> uInterruptedCalls{0};

    std::string summary() const {
        char ac[256];
        std::snprintf(ac, sizeof ac,
                      "%llu rounds on shared rows handles: %llu calls, %llu rows handed out, "
                      "%llu moves to the next result before any fetch, %llu rounds with a "
                      "cancel (%llu calls it ended)",
                      static_cast<unsigned long long>(uRounds.load()),
                      static_cast<unsigned long long>(uCalls.load()),
                      static_cast<unsigned long long>(uRowsHandedOut.load()),
                      static_cast<unsigned long long>(uNextResultFirst.load()),
                      static_cast<unsigned long long>(uCancelledRounds.load()),
                      static_cast<unsigned long long>(uInterruptedCalls.load()));
        return ac;
    }
};

class SharedRowsLane {
public:
    using Clock = std::chrono::steady_clock;
    // fnFault: takes the text of a fault; fnInterrupted: whether an error text is the answer
    // of a call that a cancel ended (bFetch: the call read rows).
    SharedRowsLane(int nIndex, std::uint64_t uSeed, std::string sParams,
                   std::function<void(const std::string&)> fnFault,
                   std::function<bool(const std::string&, bool)> fnInterrupted,
                   SharedRowsTally& tally)
        : m_nIndex(nIndex),
          m_sParams(std::move(sParams)),
          m_rng(uSeed),
          m_fnFault(std::move(fnFault)),
          m_fnInterrupted(std::move(fnInterrupted)),
          m_tally(tally) {}

    void run(Clock::time_point tEnd) {
        while (Clock::now() < tEnd) {
            if (!m_pCon || !m_pCon->connected()) {
                m_pCon = std::make_unique<testsupport::HostSession>(m_sParams);
                if (!m_pCon->connected()) {
                    fault("connect: " + m_pCon->error());
                    return;
                }
            }
            if (!round())
                m_pCon.reset();  // the session ended: the next round opens another
        }
    }

private:
    static constexpr int kMostRows = 3000;

    // One call's answer: an error, a row (its n), the end; or goNextResult's letter.
    struct Answer {
        enum class What { kRow, kEnd, kMoved, kError } what = What::kEnd;
        std::int64_t n = 0;
        std::string sError;
        char cAvail = '?';
        const char* pcCall = "goFetchRow";
    };

    // What one thread did on the handle, in its order.
    struct Thread {
        std::vector<Answer> aAnswers;
    };

    void fault(const std::string& sWhat) {
        m_fnFault(sWhat + " [shared-rows lane " + std::to_string(m_nIndex) + "]");
    }

    // The row buffer of (n, round): two INTEGER or BIGINT items; none for another buffer.
    static std::optional<std::pair<std::int64_t, std::int64_t>> decode(const void* p,
                                                                       std::int32_t nBytes) {
        const auto* pby = static_cast<const std::uint8_t*>(p);
        const std::size_t uBytes = nBytes > 0 ? static_cast<std::size_t>(nBytes) : 0;
        std::size_t i = 0;
        const auto item = [&]() -> std::optional<std::int64_t> {
            const std::size_t uWidth = i < uBytes && pby[i] == 'I'   ? 4
                                       : i < uBytes && pby[i] == 'L' ? 8
                                                                     : 0;
            if (uWidth == 0 || i + 1 + uWidth > uBytes)
                return std::nullopt;
            std::uint64_t u = 0;
            for (std::size_t j = 1; j <= uWidth; ++j)
                u = (u << 8) | pby[i + j];
            i += 1 + uWidth;
            return uWidth == 4 ? std::int64_t{static_cast<std::int32_t>(u)}
                               : static_cast<std::int64_t>(u);
        };
        const auto n = item();
        const auto nRound = item();
        if (!n || !nRound || i + 1 != uBytes || pby[i] != 'Z')
            return std::nullopt;
        return std::pair{*n, *nRound};
    }

    Answer fetch(std::uint64_t uRows, std::int64_t nRound) const {
        ++m_tally.uCalls;
        char* pcError = nullptr;
        std::int32_t nBytes = 0;
        void* pRow = nullptr;
        goFetchRow(0, uRows, &pcError, &nBytes, &pRow);
        Answer a;
        if (auto err = testsupport::takeHostError(pcError)) {
            a.what = Answer::What::kError;
            a.sError = *err;
        } else if (pRow != nullptr) {
            const auto row = decode(pRow, nBytes);
            a.what = Answer::What::kRow;
            if (!row || row->second != nRound) {
                a.what = Answer::What::kError;
                a.sError = "a row of " + std::to_string(nBytes) + " bytes not of this request";
            } else {
                a.n = row->first;
            }
        }
        if (pRow != nullptr)
            goFreePointer(0, pRow);
        return a;
    }

    Answer nextResult(std::uint64_t uRows) const {
        ++m_tally.uCalls;
        char* pcError = nullptr;
        Answer a;
        a.what = Answer::What::kMoved;
        a.pcCall = "goNextResult";
        goNextResult(0, uRows, &pcError, &a.cAvail);
        if (auto err = testsupport::takeHostError(pcError)) {
            a.what = Answer::What::kError;
            a.sError = *err;
        }
        return a;
    }

    std::optional<std::string> metaData(std::uint64_t uRows) const {
        ++m_tally.uCalls;
        char* pcError = nullptr;
        std::uint64_t uActivity = 0;
        std::int32_t nBytes = 0;
        void* pMeta = nullptr;
        goResultMetaData(0, uRows, &pcError, &uActivity, &nBytes, &pMeta);
        if (pMeta != nullptr)
            goFreePointer(0, pMeta);
        return testsupport::takeHostError(pcError);
    }

    // One round; false when the session ended (the lane opens another).
    bool round() {
        const std::int64_t nRound = ++m_nRound + std::int64_t{m_nIndex} * 100000000;
        const int nRows = m_rng() % 4 == 0 ? 1 + static_cast<int>(m_rng() % 3)
                                           : 1 + static_cast<int>(m_rng() % kMostRows);
        const int nThreads = 2 + static_cast<int>(m_rng() % 4);
        const bool bMove = m_rng() % 2 == 0;
        const bool bCancel = m_rng() % 4 == 0;
        const std::string sWhat =
            std::to_string(nThreads) + " threads " +
            (bMove ? "fetching and moving to the next result" : "fetching to the end") + " of " +
            std::to_string(nRows) + " rows" + (bCancel ? ", with a cancel" : "") + ", round " +
            std::to_string(nRound);
        std::string sError;
        const std::uint64_t uRows = m_pCon->open(
            "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
                std::to_string(nRows) + ") SELECT n, " + std::to_string(nRound) + " FROM c",
            sError);
        if (!sError.empty()) {
            fault("the SELECT failed (" + sWhat + "): " + sError);
            return sError.find("[Error 503] Connection is closed") == std::string::npos;
        }
        ++m_tally.uRounds;
        std::vector<Thread> aThreads(static_cast<std::size_t>(nThreads));
        std::vector<int> anFetches(aThreads.size(), -1);  // -1: to the end
        if (bMove) {
            for (auto& n : anFetches)
                n = 1 + static_cast<int>(m_rng() % 5);
            anFetches[0] = 0;  // the first thread moves to the next result
        }
        const bool bMeta = m_rng() % 3 == 0;
        const auto cancelAfter = std::chrono::microseconds(m_rng() % 3000);
        std::latch go(nThreads + (bCancel ? 1 : 0));
        {
            std::vector<std::jthread> aRunning;
            for (std::size_t i = 0; i < aThreads.size(); ++i)
                aRunning.emplace_back([&, i] {
                    go.arrive_and_wait();
                    runThread(uRows, nRound, anFetches[i], bMeta && i == 1, aThreads[i]);
                });
            if (bCancel) {
                ++m_tally.uCancelledRounds;
                go.arrive_and_wait();
                std::this_thread::sleep_for(cancelAfter);
                m_pCon->cancel();
            }
        }
        const bool bInterrupted = check(aThreads, nRows, bMove, bCancel, sWhat);
        // The round's end: a fetch after all of them sees the end (or, after a cancel, its
        // answer), and the rows close.
        const Answer after = fetch(uRows, nRound);
        if (after.what == Answer::What::kRow)
            fault("a fetch after the round handed out row " + std::to_string(after.n) + " (" +
                  sWhat + ")");
        if (after.what == Answer::What::kError && !(bCancel && m_fnInterrupted(after.sError, true)))
            fault("a fetch after the round failed (" + sWhat + "): " + after.sError);
        const std::string sClose = m_pCon->closeRows(uRows);
        if (!sClose.empty() && !(bCancel && m_fnInterrupted(sClose, true)))
            fault("the rows did not close (" + sWhat + "): " + sClose);
        if (!bInterrupted && after.what != Answer::What::kError)
            return true;
        // After a cancel the session answers the next request right, or says it is closed.
        const testsupport::HostSession::Outcome check = m_pCon->run("SELECT 7");
        if (check.sError.find("[Error 503] Connection is closed") != std::string::npos)
            return false;
        if (!check.sError.empty() || check.aRows.size() != 1)
            fault("the session did not answer after a cancel (" + sWhat + "): " + check.sError);
        return true;
    }

    void runThread(std::uint64_t uRows, std::int64_t nRound, int nFetches, bool bMeta,
                   Thread& t) const {
        if (nFetches == 0) {
            t.aAnswers.push_back(nextResult(uRows));
            return;
        }
        for (int i = 0; nFetches < 0 || i < nFetches; ++i) {
            if (bMeta && i == 1) {
                if (auto err = metaData(uRows)) {
                    Answer a;
                    a.what = Answer::What::kError;
                    a.sError = *err;
                    a.pcCall = "goResultMetaData";
                    t.aAnswers.push_back(std::move(a));
                    return;
                }
            }
            t.aAnswers.push_back(fetch(uRows, nRound));
            if (t.aAnswers.back().what != Answer::What::kRow && nFetches < 0)
                return;
            if (t.aAnswers.back().what == Answer::What::kError)
                return;
        }
    }

    // The answers of the round against every order of its calls; whether a cancel ended one.
    bool check(const std::vector<Thread>& aThreads, int nRows, bool bMove, bool bCancel,
               const std::string& sWhat) {
        std::set<std::int64_t> setRows;
        std::size_t uHandedOut = 0;
        bool bInterrupted = false;
        bool bMovedBeforeAnyRow = false;
        for (std::size_t i = 0; i < aThreads.size(); ++i) {
            const std::string sThread = "thread " + std::to_string(i) + ", " + sWhat;
            std::int64_t nLast = 0;
            bool bEnded = false;
            for (const Answer& a : aThreads[i].aAnswers) {
                switch (a.what) {
                    case Answer::What::kRow:
                        if (bEnded)
                            fault("a row after the end (" + sThread + ")");
                        if (a.n <= nLast)
                            fault("rows out of order (" + sThread + ")");
                        nLast = a.n;
                        ++uHandedOut;
                        if (!setRows.insert(a.n).second)
                            fault("row " + std::to_string(a.n) + " handed out twice (" + sWhat +
                                  ")");
                        break;
                    case Answer::What::kEnd:
                        bEnded = true;
                        break;
                    case Answer::What::kMoved:
                        if (a.cAvail != 'N')
                            fault(std::string("goNextResult answered '") + a.cAvail + "' (" +
                                  sThread + ")");
                        bMovedBeforeAnyRow = true;
                        break;
                    case Answer::What::kError:
                        if (bCancel && m_fnInterrupted(a.sError, true)) {
                            bInterrupted = true;
                            ++m_tally.uInterruptedCalls;
                        } else {
                            fault(std::string(a.pcCall) + " on the shared handle failed (" +
                                  sThread + "): " + a.sError);
                        }
                        break;
                }
            }
        }
        m_tally.uRowsHandedOut += uHandedOut;
        if (bMove && bMovedBeforeAnyRow && setRows.empty())
            ++m_tally.uNextResultFirst;
        // Rows are handed out in the order of the result: together they are its first rows.
        if (!setRows.empty() &&
            (*setRows.begin() != 1 || *setRows.rbegin() != static_cast<std::int64_t>(uHandedOut)))
            fault("the rows handed out are not the first " + std::to_string(uHandedOut) + " (" +
                  sWhat + ")");
        if (!bMove && !bInterrupted && uHandedOut != static_cast<std::size_t>(nRows))
            fault(std::to_string(uHandedOut) + " rows handed out (" + sWhat + ")");
        return bInterrupted;
    }

    const int m_nIndex;
    const std::string m_sParams;
    std::mt19937_64 m_rng;
    const std::function<void(const std::string&)> m_fnFault;
    const std::function<bool(const std::string&, bool)> m_fnInterrupted;
    SharedRowsTally& m_tally;
    std::unique_ptr<testsupport::HostSession> m_pCon;
    std::int64_t m_nRound = 0;
};

}  // namespace storm
