// The driver as the generic SQL access layer sees it: registered once, at
// library load, under the name "quendral"; its Open parses the connection
// parameters (the data-source text is their JSON) and runs the open
// sequence.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/sql_driver.h"

namespace quendralsql {

class quendralConnection;

inline constexpr const char* kDriverName = "quendral";

class quendralDriver : public platform::sql::driver::Driver {
public:
    std::expected<std::shared_ptr<platform::sql::driver::Conn>, platform::sql::Error> Open(
        const std::string& sName) override;
};

// The layer's connection over one session. The request operations of the
// session plug in here as they arrive; until then a connection can be opened
// and closed.
class quendralConn : public platform::sql::driver::Conn {
public:
    explicit quendralConn(std::shared_ptr<quendralConnection> con);
    ~quendralConn() override;

    platform::sql::driver::PrepareResult Prepare(const std::string& sQuery) override;
    // Closes the socket and releases the session's security state; a second
    // call does nothing.
    platform::sql::Status Close() override;

    const std::shared_ptr<quendralConnection>& session() const { return m_con; }

private:
    std::shared_ptr<quendralConnection> m_con;
};

// True once the driver is filed in the layer's registry.
bool quendralDriverRegistered();

}  // namespace quendralsql
