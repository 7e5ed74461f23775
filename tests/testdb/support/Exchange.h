// Request and response exchanges of the test database's tests over a RawClient: reading a
// whole response with Continue requests, a session in trust mode, and parcel helpers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "RawClient.h"
#include "testdb/Server.h"

namespace rawclient {

inline constexpr std::uint8_t kConfig = 10, kStart = 5, kContinue = 6, kAbort = 7, kAssign = 1,
                              kSso = 12, kConnect = 3, kLogoff = 8, kElicit = 13;

// Reads replies until one holds ENDREQUEST (or a failure), sending Continue requests with
// the response parcel uContinueFlavor (BIGRESP unless told) in between.
std::vector<Reply> readResponse(RawClient& c, std::uint32_t uRequest,
                                std::uint32_t uLimit = 1000000,
                                std::uint16_t uContinueFlavor = 153);
std::vector<ReplyParcel> allParcels(const std::vector<Reply>& a);
std::vector<std::uint16_t> flavorsOf(const std::vector<ReplyParcel>& a);
// A connection that exchanged the Config message with a server in trust mode.
std::unique_ptr<RawClient> trustSession(testdb::Server& s);
// Runs a request without bound values and returns all response parcels.
std::vector<ReplyParcel> run(RawClient& c, std::uint32_t uRequest, const std::string& sText,
                             bool bStatementInfo = false);
// A Continue request with a response parcel (BIGRESP by default) or a CANCEL.
bool sendContinue(RawClient& c, std::uint32_t uRequest, std::uint32_t uLimit,
                  std::uint16_t uFlavor = 153);
bool sendCancel(RawClient& c, std::uint32_t uRequest);

}  // namespace rawclient
