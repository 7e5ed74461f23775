// Request texts from anywhere through the escape translation: the scanner,
// the dispatch and every escape function, on a session without a socket.
//
// Input: byte 0 picks the partition (bulk-export data session or not), the
// length of the binary block such a session ends with, the database version
// (RIGHT or not) and the transaction mode; the rest is the request text.
// Requests are marked untrusted, so no escape function opens a file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "quendralsql/BulkJob.h"
#include "quendralsql/Config.h"
#include "quendralsql/NativeSQL.h"
#include "quendralsql/QuendralConnection.h"
#include "tests/support/BulkJobDoubles.h"

using namespace quendralsql;

namespace {

class Job : public testing::DrainJobDouble {
public:
    Job() { asWarnings = {"w"}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t byMode = data[0];
    const std::string_view sText(reinterpret_cast<const char*>(data + 1), size - 1);

    quendralConnection con(std::make_shared<ConParams>());
    con.m_config = std::make_shared<config>();
    con.m_gtwConfig = std::make_shared<gtwConfig>();
    con.m_params->M_sPartition = (byMode & 1) ? "EXPORT" : "DBC/SQL";
    con.m_nBulkDrainReqMsgLen = (byMode >> 1) & 15;
    con.m_config->M_uDatabaseVersionNumber = (byMode & 0x20) ? 150999 : 170000;
    con.m_params->M_sTMode = (byMode & 0x40) ? "ANSI" : "DEFAULT";
    con.m_mapRequestToManager["SELECT 1"] = std::make_shared<Job>();
    con.m_mapRequestToErrors["SELECT 1"] = {"e"};

    NativeSQLFields rows = nativeSQLDefaults(con);
    rows.m_bUntrusted = true;
    const auto st = toNativeSQL(con, sText, rows);
    if (st) {
        // What a translation promises.
        if (!rows.m_sCSVPathName.empty() || !rows.m_sExportPathName.empty())
            std::abort();
        if (rows.m_sFieldSeparator == rows.m_sFieldQuote)
            std::abort();
    } else if (st.error().text().find("[Quendral SQL Driver]") == std::string::npos) {
        std::abort();
    }
    return 0;
}
