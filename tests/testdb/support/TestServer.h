// Starts an in-process test database for one test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "testdb/Server.h"

// The defaults are set before adjust runs, so a test can override them. A failed start records a
// test failure and returns nullptr, which the caller has to check.
inline std::unique_ptr<testdb::Server> startTestServer(
    const std::function<void(testdb::ServerOptions&)>& adjust = {}) {
    testdb::ServerOptions options;
    options.m_bTrust = true;
    options.m_bLog = false;
    if (adjust) {
        adjust(options);
    }
    auto server = std::make_unique<testdb::Server>(std::move(options));
    auto r = server->start();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    if (!r) {
        return nullptr;
    }
    return server;
}
