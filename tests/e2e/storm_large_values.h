// A lane of the cancel storm with large bound values: INSERTs of single rows and batches
// whose text values are past the inline limit (uploaded when the database asks for them),
// the batches with inline values long enough to go out as several requests. Another thread
// cancels the call, or closes its connection, at a random moment from the call's first
// microsecond on (or leaves it alone). Afterwards every row of the call is read back on a
// session of its own and compared byte for byte:
// - a call that succeeded stored all its rows, each with its exact bytes;
// - a call that failed did so with an interruption (a cancel's 530, a time-out's 531, a batch
//   error 528 caused by one, "Connection is closed", or the unknown handle of a call that
//   began after the close) and stored a first run of its rows (a batch's requests run in
//   order, each whole or not at all), each with its exact bytes; a single row none;
// - a cancelled connection runs the next call right; a closed one is replaced.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/HostSession.h"
#include "support/HostTestdb.h"

namespace storm_large_values {

using Clock = std::chrono::steady_clock;

inline constexpr int kLanes = 2;

struct Tally {
    std::atomic<std::uint64_t> uCalls{0};
    std::atomic<std::uint64_t> uAnswered{0};
    std::atomic<std::uint64_t> uInterrupted{0};
    std::atomic<std::uint64_t> uCancels{0};
    std::atomic<std::uint64_t> uCloses{0};
    std::atomic<std::uint64_t> uRowsChecked{0};
};

inline std::string summary(const Tally& t) {
    return "[ large    ] " + std::to_string(t.uCalls.load()) +
           " calls with large values: " + std::to_string(t.uAnswered.load()) + " answered, " +
           std::to_string(t.uInterrupted.load()) + " interrupted (" +
           std::to_string(t.uCancels.load()) + " cancels, " + std::to_string(t.uCloses.load()) +
           " closes); " + std::to_string(t.uRowsChecked.load()) + " rows checked byte for byte\n";
}

inline constexpr const char* kCreateTable =
    "CREATE TABLE storm_lob (k BIGINT, n INTEGER, v VARCHAR(32000), c CLOB)";

// The values of row n of call k: their sizes and bytes follow from the two numbers alone.
inline std::uint64_t mix(std::int64_t k, int n, int nWhich) {
    std::uint64_t x = static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ull +
                      static_cast<std::uint64_t>(n) * 0xBF58476D1CE4E5B9ull +
                      static_cast<std::uint64_t>(nWhich);
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 29);
}

inline std::string lobText(std::size_t uSize, std::int64_t k, int n, int nWhich) {
    std::string s(uSize, 'a');
    const std::uint64_t uOffset = mix(k, n, nWhich + 10);
    for (std::size_t i = 0; i < uSize; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + uOffset) % 26);
    return s;
}

// The inline value: long enough that two rows fill a request of 65,000 bytes.
inline std::string inlineValue(std::int64_t k, int n) {
    return lobText(20000 + mix(k, n, 1) % 11001, k, n, 1);
}

// The deferred value: past 32,000 bytes, up to 150,000.
inline std::string deferredValue(std::int64_t k, int n) {
    return lobText(32001 + mix(k, n, 2) % 118000, k, n, 2);
}

class Lane {
public:
    // fault: reports a fault; interruption: whether an error text is an interruption's.
    Lane(int nIndex, std::uint64_t uSeed, std::string sParams,
         std::function<void(const std::string&)> fault,
         std::function<bool(const std::string&)> interruption, Tally& tally, std::mutex& writeTurn)
        : m_nIndex(nIndex),
          m_sParams(std::move(sParams)),
          m_rng(uSeed),
          m_fault(std::move(fault)),
          m_interruption(std::move(interruption)),
          m_tally(tally),
          m_writeTurn(writeTurn) {}

    void run(Clock::time_point tEnd) {
        testsupport::HostSession check(m_sParams);
        if (!check.connected()) {
            fault("check connect: " + check.error());
            return;
        }
        while (Clock::now() < tEnd) {
            if (!m_pCon && !connect())
                return;
            round(check);
        }
    }

private:
    enum class Stop { kNone, kCancel, kClose };

    void fault(const std::string& sWhat) const {
        m_fault(sWhat + " [large values lane " + std::to_string(m_nIndex) + "]");
    }

    bool connect() {
        m_pCon = std::make_unique<testsupport::HostSession>(m_sParams);
        if (m_pCon->connected())
            return true;
        fault("connect: " + m_pCon->error());
        return false;
    }

    void round(testsupport::HostSession& check) {
        const std::int64_t nKey = std::int64_t{m_nIndex + 1} * 1000000000 + ++m_nSeq;
        const int nRows = m_rng() % 5 < 2 ? 1 : 2 + static_cast<int>(m_rng() % 6);
        const unsigned uStop = m_rng() % 20;
        const Stop stop = uStop < 13 ? Stop::kCancel : uStop < 16 ? Stop::kClose : Stop::kNone;
        // From the call's first microsecond to a little past its usual length.
        const auto delay = std::chrono::microseconds(
            m_rng() % 4 == 0 ? m_rng() % 200
                             : m_rng() % static_cast<std::uint64_t>(m_nMeanUs * 13 / 10 + 1));
        testsupport::HostBindBuffer buffer;
        for (int n = 1; n <= nRows; ++n)
            buffer.row({testsupport::HostValue::bigint(nKey), testsupport::HostValue::integer(n),
                        testsupport::HostValue::text(inlineValue(nKey, n)),
                        testsupport::HostValue::text(deferredValue(nKey, n))});
        const std::vector<std::uint8_t> aby = buffer.bytes();
        const std::string sText = "INSERT INTO storm_lob VALUES (?, ?, ?, ?)";
        const std::uint64_t uCon = m_pCon->handle();

        std::unique_lock writeTurn(m_writeTurn);
        std::atomic<bool> bCalling{false};
        std::thread stopper([&] {
            if (stop == Stop::kNone)
                return;
            while (!bCalling)
                std::this_thread::yield();
            std::this_thread::sleep_for(delay);
            char* pcError = nullptr;
            if (stop == Stop::kCancel) {
                goCancelRequest(0, uCon, &pcError);
                ++m_tally.uCancels;
            } else {
                goCloseConnection(0, uCon, &pcError);
                ++m_tally.uCloses;
            }
            if (auto sError = testsupport::takeHostError(pcError); sError && stop == Stop::kClose)
                fault("the close failed: " + *sError);
        });
        const auto tStart = Clock::now();
        bCalling = true;
        char* pcError = nullptr;
        std::uint64_t uRows = 0;
        goCreateRows(0, uCon, const_cast<char*>(sText.c_str()), aby.size(),
                     const_cast<std::uint8_t*>(aby.data()), &pcError, &uRows);
        std::string sError = testsupport::takeHostError(pcError).value_or("");
        const auto took = Clock::now() - tStart;
        if (sError.empty() && uRows != 0) {
            char* pcClose = nullptr;
            goCloseRows(0, uRows, &pcClose);
            (void)testsupport::takeHostError(pcClose);
        }
        stopper.join();
        writeTurn.unlock();
        ++m_tally.uCalls;
        if (stop == Stop::kNone)
            m_nMeanUs = (m_nMeanUs * 7 +
                         std::chrono::duration_cast<std::chrono::microseconds>(took).count()) /
                        8;
        if (stop == Stop::kClose)
            (void)m_pCon->release();  // closed by the stopper
        const std::string sWhat =
            std::to_string(nRows) + " rows, " +
            (stop == Stop::kNone ? std::string("left alone")
                                 : std::string(stop == Stop::kCancel ? "cancelled" : "closed") +
                                       " after " + std::to_string(delay.count()) + " us");
        if (sError.empty()) {
            ++m_tally.uAnswered;
        } else if (m_interruption(sError)) {
            ++m_tally.uInterrupted;
        } else {
            fault("unexpected failure (" + sWhat + "): " + sError);
        }
        if (stop == Stop::kNone && !sError.empty())
            fault("a call with nothing about failed (" + sWhat + "): " + sError);
        checkRows(check, nKey, nRows, sError.empty(), sWhat);
        if (stop == Stop::kClose)
            m_pCon.reset();
    }

    // The call's rows in the table: all of them after success, a first run after a
    // failure (none of a single row), each with its exact bytes.
    void checkRows(testsupport::HostSession& check, std::int64_t nKey, int nRows, bool bAnswered,
                   const std::string& sWhat) {
        const auto stored = check.run(
            "SELECT n, v, c FROM storm_lob WHERE k = " + std::to_string(nKey) + " ORDER BY n");
        if (!stored.sError.empty()) {
            fault("the rows of a call could not be read: " + stored.sError);
            return;
        }
        const auto uStored = stored.aRows.size();
        if (bAnswered && uStored != static_cast<std::size_t>(nRows))
            fault("a call that succeeded stored " + std::to_string(uStored) + " of its rows (" +
                  sWhat + ")");
        if (!bAnswered && nRows == 1 && uStored != 0)
            fault("a single row that failed was stored (" + sWhat + ")");
        for (std::size_t i = 0; i < uStored; ++i) {
            const int n = static_cast<int>(i) + 1;
            const testsupport::HostRow& row = stored.aRows[i];
            if (row.size() != 3 || row[0] != std::to_string(n)) {
                fault("the stored rows are not a first run of the call's (" + sWhat + ")");
                return;
            }
            if (row[1] != inlineValue(nKey, n) || row[2] != deferredValue(nKey, n))
                fault("row " + std::to_string(n) + " was stored with other bytes (" + sWhat +
                      "): " + std::to_string(row[2] ? row[2]->size() : 0) + " bytes of " +
                      std::to_string(deferredValue(nKey, n).size()));
            ++m_tally.uRowsChecked;
        }
    }

    const int m_nIndex;
    const std::string m_sParams;
    std::mt19937_64 m_rng;
    std::function<void(const std::string&)> m_fault;
    std::function<bool(const std::string&)> m_interruption;
    Tally& m_tally;
    std::mutex& m_writeTurn;
    std::unique_ptr<testsupport::HostSession> m_pCon;
    std::int64_t m_nSeq = 0;
    std::int64_t m_nMeanUs = 50000;
};

}  // namespace storm_large_values
