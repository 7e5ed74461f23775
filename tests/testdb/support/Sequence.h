// Sessions of a logon sequence for the test database's bulk-load and bulk-export tests: a
// session in trust mode that connects with a partition, logon sequence number and connect
// function, and the outcome of one request read whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Exchange.h"
#include "RawClient.h"
#include "testdb/Server.h"

namespace rawclient {

struct Logon {
    std::unique_ptr<RawClient> m_client;
    std::optional<Reply> m_reply;
    // the logon sequence number of the Connect reply's LSN parcel, 0 when none
    std::uint32_t lsn() const;
    bool ok() const;
    Failure failure() const;
    // the session number the Connect reply's header carries
    std::uint32_t sessionNumber() const { return m_reply ? m_reply->uSession : 0; }
};

// A session of a server in trust mode: Config, then Connect with the partition, logon
// sequence number and connect function given.
Logon logon(testdb::Server& server, const std::string& sPartition, std::uint32_t uLsn,
            std::uint16_t uFunction, char cMode = 'T');

// All parcels of one request's response.
struct Outcome {
    std::vector<ReplyParcel> m_aParcels;
    bool ok() const { return !m_aParcels.empty() && m_aParcels.front().uFlavor == 8; }
    Success success() const { return successOf(m_aParcels.front().body); }
    // the code and message of the first FAILURE or ERROR parcel (0 and empty when none)
    std::uint16_t code() const;
    std::string message() const;
    std::vector<Bytes> records() const;
};

// A request number not used before by these tests.
std::uint32_t nextRequest();

Outcome exec(RawClient& c, const std::string& sText, bool bStatementInfo = false);

}  // namespace rawclient
