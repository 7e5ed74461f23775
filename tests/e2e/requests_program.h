// The fixture of the end-to-end request tests: a quendral-testdb program
// with a QN2 user, a journal and a configuration file of rules, restarted
// per test with the rules that test needs, and connections to it through
// the generic SQL access layer.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gssp2qn2/qn2_mech.h"
#include "platform/Context.h"
#include "platform/sql.h"
#include "support/BatchAnswers.h"
#include "support/TestParams.h"
#include "testdb_process.h"

// A sanitizer's allocator replaces malloc: the heap in use is its own count.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QSQL_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QSQL_SANITIZER_HEAP 1
#endif
#ifdef QSQL_SANITIZER_HEAP
// From the sanitizer's runtime (gcc 12 ships no <sanitizer/allocator_interface.h>): the
// bytes its allocator has handed out and not taken back (freed blocks waiting in
// quarantine not counted).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace e2e {

using platform::sql::Value;

[[maybe_unused]] inline qngss_ftn_table_struct* (*volatile const g_pfQn2Init)(void) = &QN2_init;

inline constexpr const char* kUser = "rowsuser";
inline constexpr const char* kPassword = "Rows-Pass-73";

class RequestsProgram : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string sBase = std::string(QSQL_BINARY_DIR) + "/e2e_requests_" +
                                  std::to_string(getpid()) + "_" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_sJournal = sBase + ".journal";
        m_sConfig = sBase + ".config";
        restart(nlohmann::json::object());
    }
    void TearDown() override {
        m_conn.reset();
        if (m_db)
            (void)m_db->Close();
        expectEveryContinueHeld();
        m_server.reset();
        std::filesystem::remove(m_sJournal);
        std::filesystem::remove(m_sConfig);
    }

    // A fresh server with the configuration file (rules, settings).
    void restart(const nlohmann::json& config) {
        m_conn.reset();
        if (m_db)
            (void)m_db->Close();
        if (m_server)
            expectEveryContinueHeld();
        m_server.reset();
        std::filesystem::remove(m_sJournal);
        std::ofstream(m_sConfig) << config.dump();
        m_server = std::make_unique<e2e::ServerProcess>(
            std::vector<std::string>{"--user", std::string(kUser) + ":" + kPassword, "--journal",
                                     m_sJournal, "--config", m_sConfig});
        ASSERT_NE(m_server->dbsPort(), 0u);
    }

    std::shared_ptr<platform::sql::Conn> connect(testsupport::ParamMap extra = {}) {
        auto params = testsupport::TestParams(std::move(extra))
                          .loopback(m_server->dbsPort())
                          .logon(kUser, kPassword);
        auto db = platform::sql::DB::Open("quendral", params.json());
        EXPECT_TRUE(db);
        m_db = *db;
        auto conn = m_db->Conn(platform::Context::background());
        EXPECT_TRUE(conn) << conn.error().text();
        return conn ? *conn : nullptr;
    }

    // The JSON connection parameters of the user for the host interface; a parameter of
    // extra wins.
    std::string hostParams(testsupport::ParamMap extra = {}) const {
        return testsupport::TestParams(std::move(extra))
            .loopback(m_server->dbsPort())
            .logon(kUser, kPassword)
            .json();
    }

    void exec(platform::sql::Conn& conn, const std::string& sSQL, std::vector<Value> aArgs = {}) {
        auto r = conn.ExecContext(platform::Context::background(), sSQL, std::move(aArgs));
        ASSERT_TRUE(r) << sSQL << ": " << r.error().text();
    }

    // Every row of the current result set.
    static std::vector<std::vector<Value>> readAll(platform::sql::Rows& rows) {
        std::vector<std::vector<Value>> a;
        auto cols = rows.Columns();
        if (!cols)
            return a;
        while (rows.Next()) {
            std::vector<Value> row(cols->size());
            if (!rows.Scan(row))
                break;
            a.push_back(std::move(row));
        }
        return a;
    }

    // The single value of a one-row, one-column query.
    Value queryOne(const std::string& sSQL) {
        auto rows = m_conn->QueryContext(platform::Context::background(), sSQL);
        EXPECT_TRUE(rows) << sSQL << ": " << rows.error().text();
        if (!rows)
            return {};
        const auto got = readAll(**rows);
        EXPECT_EQ(got.size(), 1u) << sSQL;
        return got.empty() || got[0].empty() ? Value() : got[0][0];
    }

    std::vector<nlohmann::json> journal(const std::string& sKind = "") const {
        std::vector<nlohmann::json> out;
        std::ifstream in(m_sJournal);
        for (std::string sLine; std::getline(in, sLine);) {
            auto j = nlohmann::json::parse(sLine, nullptr, false);
            if (!j.is_discarded() && (sKind.empty() || j.value("kind", "") == sKind))
                out.push_back(j);
        }
        return out;
    }

    // The driver sent no Continue, and no CANCEL, for a response the database no longer
    // held (one read to its end, or ended by a failure or an Abort): a database refuses it.
    // But for m_uRefusedCancelsExpected CANCELs of responses the driver could not know
    // ended (a failure in the clear took the place of the last Continue's reply).
    void expectEveryContinueHeld() {
        std::size_t uRefusedCancels = 0;
        for (const auto& j : journal("Continue")) {
            if (j.contains("error") && j.value("continue", "") == "CANCEL" &&
                uRefusedCancels < m_uRefusedCancelsExpected) {
                ++uRefusedCancels;
                continue;
            }
            EXPECT_FALSE(j.contains("error")) << "a " << j.value("continue", "Continue")
                                              << " for a response not held: " << j.dump();
        }
        EXPECT_EQ(uRefusedCancels, m_uRefusedCancelsExpected);
        m_uRefusedCancelsExpected = 0;
    }
    std::size_t m_uRefusedCancelsExpected = 0;

    // Waits until the server has received at least uCount Start requests whose text
    // holds sText (it journals a message as it reads it, before it acts on it); false
    // when that did not happen within a minute.
    bool awaitStarts(const std::string& sText, std::size_t uCount) const {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        do {
            std::size_t uSeen = 0;
            for (const std::string& s : startTexts())
                uSeen += s.find(sText) != std::string::npos ? 1 : 0;
            if (uSeen >= uCount)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < tEnd);
        return false;
    }

    // Waits until the server holds back the reply of a request that has run (a `delay`
    // rule's wait after the run, journaled as "Held") for the uCount-th time; false when
    // that did not happen within a minute.
    bool awaitHeld(std::size_t uCount) const {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        do {
            if (journal("Held").size() >= uCount)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < tEnd);
        return false;
    }

    std::vector<std::string> startTexts() const {
        std::vector<std::string> a;
        for (const auto& j : journal("Start"))
            a.push_back(j.value("text", ""));
        return a;
    }

    std::string m_sJournal;
    std::string m_sConfig;
    std::unique_ptr<e2e::ServerProcess> m_server;
    std::shared_ptr<platform::sql::DB> m_db;
    std::shared_ptr<platform::sql::Conn> m_conn;
};

inline std::string text(const Value& v) {
    return platform::sql::toText(v);
}

// A value's bytes: those of a byte string or a text, else its text.
inline std::string bytesOf(const Value& v) {
    if (const auto* p = v.get<platform::sql::Bytes>()) {
        const auto span = p->span();
        return std::string(reinterpret_cast<const char*>(span.data()), span.size());
    }
    if (const auto* p = v.get<std::string>())
        return *p;
    return text(v);
}

// Bytes that are not all text (uSeed tells one run from another), so that nothing on
// the way may treat them as such.
inline std::string patternBytes(std::size_t uSize, unsigned uSeed) {
    std::string s(uSize, '\0');
    std::uint32_t x = uSeed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

using testsupport::outcomesOf;

// Bytes of heap in use now (the sanitizer's own count in a sanitized build,
// where freed blocks wait in quarantine).
inline std::size_t heapInUse() {
#ifdef QSQL_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

}  // namespace e2e
