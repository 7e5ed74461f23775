/*
 * Drives whole exchanges for the tests on top of RawClient and gathers what comes back. run()
 * sends a Start request and hands over to readResponse(), which alternates receive() with
 * sendContinue() until a closing parcel turns up; allParcels() then flattens the replies. Failed
 * steps are recorded as gtest failures, so these helpers need a running test.
 */
#include "Exchange.h"

#include <gtest/gtest.h>

namespace rawclient {

std::vector<Reply> readResponse(RawClient& c, std::uint32_t uRequest, std::uint32_t uLimit,
                                std::uint16_t uContinueFlavor) {
    std::vector<Reply> a;
    // The cap ends the exchange with a server that keeps answering without ever closing the
    // request.
    for (int i = 0; i < 100000; ++i) {
        auto r = c.receive();
        if (!r) {
            ADD_FAILURE() << "no reply";
            return a;
        }
        a.push_back(*r);
        // The closing parcel may share a reply with data, so the reply is stored before this check
        // and no Continue follows it.
        if (r->find(12) != nullptr || r->find(9) != nullptr || r->find(49) != nullptr) {
            return a;
        }
        sendContinue(c, uRequest, uLimit, uContinueFlavor);
    }
    return a;
}

std::vector<ReplyParcel> allParcels(const std::vector<Reply>& a) {
    std::vector<ReplyParcel> out;
    for (const auto& r : a) {
        out.insert(out.end(), r.aParcels.begin(), r.aParcels.end());
    }
    return out;
}

std::vector<std::uint16_t> flavorsOf(const std::vector<ReplyParcel>& a) {
    std::vector<std::uint16_t> out;
    for (const auto& p : a) {
        out.push_back(p.uFlavor);
    }
    return out;
}

std::unique_ptr<RawClient> trustSession(testdb::Server& s) {
    auto c = RawClient::connectPlain(s.dbsPort());
    EXPECT_TRUE(c);
    if (!c) {
        return nullptr;
    }
    auto r = c->config();
    EXPECT_TRUE(r && !r->aParcels.empty() && r->aParcels[0].uFlavor == 43);
    return c;
}

std::vector<ReplyParcel> run(RawClient& c, std::uint32_t uRequest, const std::string& sText,
                             bool bStatementInfo) {
    EXPECT_TRUE(c.start(uRequest, sText, {}, 1000000, bStatementInfo));
    return allParcels(readResponse(c, uRequest));
}

bool sendContinue(RawClient& c, std::uint32_t uRequest, std::uint32_t uLimit,
                  std::uint16_t uFlavor) {
    Bytes limit;
    // Flavor 4 carries a 16-bit limit, so pass at most 65535 with it; other flavors get 32 bits.
    if (uFlavor == 4) {
        put16(limit, static_cast<std::uint16_t>(uLimit));
    } else {
        put32(limit, uLimit);
    }
    return c.send(kContinue, uRequest, {parcel(uFlavor, limit)});
}

bool sendCancel(RawClient& c, std::uint32_t uRequest) {
    return c.send(kContinue, uRequest, {parcel(7)});
}

}  // namespace rawclient
