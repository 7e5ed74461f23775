// A test of the test database's SQL engine over a database of its own in memory, in
// Quendral mode: requests run with their bound rows, their last result (the failing one when
// one failed) returned.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "testdb/Engine.h"

namespace testsupport {

class MemoryEngine : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = m_engine.open(":memory:");
        ASSERT_TRUE(opened) << opened.error();
    }

    testdb::StatementResult run(const std::string& sSql,
                                std::vector<std::vector<testdb::SqlValue>> aRows = {}) {
        std::vector<testdb::Engine::RowFailure> aFailedRows;
        return m_engine.execute(sSql, aRows, false, aFailedRows).back();
    }

    void ok(const std::string& sSql, std::vector<std::vector<testdb::SqlValue>> aRows = {}) {
        const testdb::StatementResult r = run(sSql, std::move(aRows));
        EXPECT_FALSE(r.m_bFailed) << sSql << ": " << r.m_sErrorMessage;
    }

    std::atomic<bool> m_bStopping{false};
    testdb::Settings m_settings;
    testdb::Engine m_engine{m_settings, m_bStopping};
};

}  // namespace testsupport
