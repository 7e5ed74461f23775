// The bulk-load side of a session: the partition, logon sequence number and connect function
// of its Connect message (for loads and exports), and the data requests of a data session
// (partition BULKFILL), which carry only data parcels and the response parcel.
#include <cctype>

#include "testdb/Server.h"
#include "testdb/Session.h"

namespace testdb {

namespace {

// Only trailing blanks and tabs go, so a padded "bulkfill  " becomes "BULKFILL", while a name of
// nothing but blanks becomes empty, which takePartition reads as DBC/SQL.
std::string upperTrimmed(std::string s) {
    const std::size_t e = s.find_last_not_of(" \t");
    s.resize(e == std::string::npos ? 0 : e + 1);
    for (char& c : s) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

}  // namespace

// Returns nullopt on success, otherwise the text of the refusal. Each check that can refuse comes
// before the first write to the session, so a refused connect leaves its members, the logon
// sequences and the drains unchanged; keep new checks above those writes.
std::optional<std::string> Session::takePartition(ByteView connect) {
    Reader r(connect);
    const std::string sPartition = upperTrimmed(r.text(16));
    const std::uint32_t uSequence = r.u32();
    const std::uint16_t uFunction = r.u16();
    // One test covers the three reads, 16 + 4 + 2 = 22 bytes, so none of the values may be used
    // before it.
    if (r.failed()) {
        return "The connect parcel is too short";
    }
    const bool bSql = sPartition == "DBC/SQL" || sPartition.empty();
    const bool bBulkFill = sPartition == "BULKFILL";
    const bool bExport = sPartition == "EXPORT";
    if (!bSql && !bBulkFill && !bExport) {
        return "The session partition " + sPartition + " is not served by this database";
    }
    if (uFunction > 2) {
        return "Unknown connect function " + std::to_string(uFunction);
    }
    // Such sessions can't start a sequence of their own. Requiring function 2 also means that the
    // sequence number has passed the isLive test below before an export session joins its drain.
    if ((bBulkFill || bExport) && uFunction != 2) {
        return "A" + std::string(bExport ? "n " : " ") + sPartition +
               " session must join a logon sequence (connect function 2)";
    }
    // Function 0 takes neither branch: the sequence number sent with it is ignored and m_bulk is
    // left as it was.
    if (uFunction == 1) {
        if (uSequence != 0) {
            return "Connect function 1 starts a logon sequence; its number must be 0, not " +
                   std::to_string(uSequence);
        }
        m_uStartedSequence = m_server.logonSequences().start();
        m_bulk.setLogonSequence(m_uStartedSequence, true);
    } else if (uFunction == 2) {
        if (!m_server.logonSequences().isLive(uSequence)) {
            return "The logon sequence number " + std::to_string(uSequence) + " is not known";
        }
        m_bulk.setLogonSequence(uSequence, false);
    }
    m_sPartition = bSql ? "DBC/SQL" : sPartition;
    m_bDataSession = bBulkFill;
    m_bExportSession = bExport;
    if (bExport) {
        m_server.drains().joinData(uSequence, m_uSessionNumber);
    }
    log("partition " + m_sPartition + ", connect function " + std::to_string(uFunction) +
        ", logon sequence " + std::to_string(m_bulk.logonSequence()));
    return std::nullopt;
}

// Works in two stages: the parcel layout is checked in full while the record views are collected,
// and only then are rules, aborts and the bulk load consulted. A malformed request therefore never
// stores part of its records.
bool Session::handleDataRequest(const Incoming& in, const std::vector<Parcel>& aParcels) {
    // data parcels (a multipart one followed by its end parcel), then the response parcel
    std::vector<ByteView> aRecords;
    std::size_t i = 0;
    // Leaves i at the first parcel that is not data. For multipart, end, plain, response it goes
    // 0, 2, 3 and collects two records.
    while (i < aParcels.size() && (aParcels[i].uFlavor == kPclIndicData ||
                                   aParcels[i].uFlavor == kPclMultipartIndicData)) {
        aRecords.push_back(aParcels[i].body);
        if (aParcels[i].uFlavor == kPclMultipartIndicData) {
            ++i;
            if (i >= aParcels.size() || aParcels[i].uFlavor != kPclEndMultipartIndicData) {
                return replyFailure(in, kErrMalformed,
                                    "Malformed data request: a multipart data parcel without its "
                                    "end parcel");
            }
        }
        ++i;
    }
    // The size test comes first because it guards the index: with no parcels, 1 == 0 fails and
    // aParcels[0] is never read. It also refuses anything after the response parcel.
    const bool bResponse = i + 1 == aParcels.size() &&
                           (aParcels[i].uFlavor == kPclResp || aParcels[i].uFlavor == kPclBigResp ||
                            aParcels[i].uFlavor == kPclBigKeepResp);
    if (!bResponse) {
        return replyFailure(in, kErrMalformed,
                            "Malformed data request: a BULKFILL session sends only data parcels "
                            "and the response parcel (parcel " +
                                std::to_string(i < aParcels.size() ? aParcels[i].uFlavor : 0) +
                                " at position " + std::to_string(i + 1) + ")");
    }
    // Error rules run before acceptRecords, so a request failed by rule adds no records; the first
    // such rule decides the reply.
    for (const auto& rule : m_aCurrentRules) {
        if (rule.m_action == Rule::Action::Error) {
            log("rule: the data request fails with " + std::to_string(rule.m_uCode));
            Bytes body = failureParcel(rule.m_bErrorParcel ? kPclError : kPclFailure, 1,
                                       rule.m_uCode, rule.m_sMessage);
            appendParcel(body, kPclEndRequest);
            return reply(in, body);
        }
    }
    if (abortedBeforeRunning(in)) {
        return replyAborted(in);
    }
    auto accepted = m_bulk.acceptRecords(aRecords);
    if (!accepted) {
        return replyFailure(in, accepted.error().m_uCode, accepted.error().m_sMessage);
    }
    Bytes body = successParcel(1, *accepted, 0, 0, 2, "");
    appendParcel(body, kPclEndStatement);
    appendParcel(body, kPclEndRequest);
    return reply(in, body);
}

}  // namespace testdb
