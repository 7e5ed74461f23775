// Session statements the database answers without SQLite: SET SESSION ... (date form,
// character set pass-through and the rest), SET QUERY_BAND = '...' [UPDATE] FOR SESSION or
// TRANSACTION, which HELP SESSION then shows, and CHECK WORKLOAD FOR / CHECK WORKLOAD END,
// whose answer (a Y or N and a session count) the settings give.
#pragma once

#include <optional>
#include <string>

#include "testdb/Engine.h"
#include "testdb/Settings.h"

namespace testdb {

class SessionCommands {
public:
    SessionCommands(Engine& engine, const Settings& settings)
        : m_engine(engine), m_settings(settings) {}

    // The statement answered; nullopt when it is not one of these.
    std::optional<StatementResult> statement(const std::string& sStmt);

private:
    StatementResult setQueryBand(const std::string& sStmt);
    void showQueryBands();

    Engine& m_engine;
    const Settings& m_settings;
    std::string m_sSessionBand;
    std::string m_sTransactionBand;
    bool m_bWorkloadChecked = false;  // CHECK WORKLOAD FOR came first
};

}  // namespace testdb
