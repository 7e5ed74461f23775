// A session without a socket (or with a stand-in one) and the request fields
// of the escape translation, for table tests of the translator.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Transport.h"
#include "quendralsql/BulkJob.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/Config.h"
#include "quendralsql/NativeSQL.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/support/AddressOnlySocket.h"
#include "tests/support/BulkJobDoubles.h"

namespace quendralsql::testing {

// The message of a driver error: the text after "[Quendral SQL Driver] ",
// without the call stack and the causes.
inline std::string driverMessage(const Error& err) {
    std::string s = err.text();
    const std::string_view sHead = "[Quendral SQL Driver] ";
    if (auto pos = s.find(sHead); pos != std::string::npos)
        s.erase(0, pos + sHead.size());
    for (std::string_view sTail : {"\n at ", "\nCaused by "})
        if (auto pos = s.find(sTail); pos != std::string::npos)
            s.erase(pos);
    return s;
}

// One translation: the native SQL, or the error's message.
struct Translation {
    bool bOk = false;
    std::string sText;
    NativeSQLFields rows;
};

class NativeSQLTest : public ::testing::Test {
protected:
    NativeSQLTest() {
        con.m_config = std::make_shared<config>();
        con.m_gtwConfig = std::make_shared<gtwConfig>();
    }

    Translation translate(std::string_view sRequest) {
        Translation t;
        t.rows = nativeSQLDefaults(con);
        auto st = toNativeSQL(con, sRequest, t.rows);
        t.bOk = st.has_value();
        t.sText = st ? t.rows.m_sNativeSQL : driverMessage(st.error());
        if (!st)
            lastError = st.error();
        return t;
    }

    // The native SQL, or "ERROR: " and the message.
    std::string outcome(std::string_view sRequest) {
        const Translation t = translate(sRequest);
        return t.bOk ? t.sText : "ERROR: " + t.sText;
    }

    quendralConnection con{std::make_shared<ConParams>()};
    MaybeError lastError;
};

// One row of a table: request and expected outcome ("ERROR: ..." for a failure).
struct Case {
    std::string_view sRequest;
    std::string_view sExpected;
};

}  // namespace quendralsql::testing
