/*
 * Opens sessions with a Config and a Connect exchange and sums up what requests return. logon()
 * keeps the client and the Connect reply together in a Logon, whose methods look up parcels in
 * that reply; exec() runs a request on such a client and wraps its parcels in an Outcome.
 */
#include "Sequence.h"

#include <gtest/gtest.h>

namespace rawclient {

std::uint32_t Logon::lsn() const {
    const Bytes* p = m_reply ? m_reply->find(89) : nullptr;
    // A parcel that is not exactly 4 bytes long counts as absent.
    return p != nullptr && p->size() == 4 ? get32(p->data()) : 0;
}

bool Logon::ok() const {
    return m_reply && m_reply->find(8) != nullptr;
}

Failure Logon::failure() const {
    const Bytes* p = m_reply ? m_reply->find(9) : nullptr;
    // The placeholder text also comes back when no reply arrived, so check ok() as well.
    return p != nullptr ? failureOf(*p) : Failure{0, 0, "no failure"};
}

Logon logon(testdb::Server& server, const std::string& sPartition, std::uint32_t uLsn,
            std::uint16_t uFunction, char cMode) {
    Logon l;
    l.m_client = trustSession(server);
    Bytes logonText;
    putText(logonText, "\"tester\"");
    Bytes sessopt = {static_cast<std::uint8_t>(cMode), 'N', 'N', 'D', 'E', 0, 0, 0, 1, 0};
    Bytes connect;
    std::string sPadded = sPartition;
    // The partition field is exactly 16 bytes: a 4-character name gets 12 blanks, a longer one
    // than 16 is cut.
    sPadded.resize(16, ' ');
    putText(connect, sPadded);
    put32(connect, uLsn);
    put16(connect, uFunction);
    put16(connect, 0);
    Bytes text;
    putText(text, "localhost 1 tester test_sequence 01 LSS");
    Bytes attributes(4, 0);
    EXPECT_TRUE(l.m_client->send(kConnect, 0,
                                 {parcel(36, logonText), parcel(114, sessopt), parcel(88, connect),
                                  parcel(3, text), parcel(189, attributes)}));
    l.m_reply = l.m_client->receive();
    return l;
}

std::uint16_t Outcome::code() const {
    for (const auto& p : m_aParcels) {
        if (p.uFlavor == 9 || p.uFlavor == 49) {
            return failureOf(p.body).uCode;
        }
    }
    return 0;
}

std::string Outcome::message() const {
    for (const auto& p : m_aParcels) {
        if (p.uFlavor == 9 || p.uFlavor == 49) {
            return failureOf(p.body).sMessage;
        }
    }
    return {};
}

std::vector<Bytes> Outcome::records() const {
    std::vector<Bytes> a;
    for (const auto& p : m_aParcels) {
        if (p.uFlavor == 10) {
            a.push_back(p.body);
        }
    }
    return a;
}

// One counter serves all sessions of the process and starts at 1, as Config and Connect use 0. It
// is not synchronized, so call it from one thread.
std::uint32_t nextRequest() {
    static std::uint32_t s_uRequest = 1;
    return s_uRequest++;
}

// When no reply arrives the Outcome is empty: ok() is false, and success() must not be called, as
// it reads the first parcel.
Outcome exec(RawClient& c, const std::string& sText, bool bStatementInfo) {
    return {run(c, nextRequest(), sText, bStatementInfo)};
}

}  // namespace rawclient
