// The bulk-export side of a session: BEGIN / END BULKDRAIN and the export SELECT of the session
// that started a logon sequence, and the block requests of its data sessions (partition
// EXPORT), whose request parcel holds a binary payload instead of a text.
#include <algorithm>

#include "testdb/Catalog.h"
#include "testdb/Server.h"
#include "testdb/Session.h"

namespace testdb {

namespace {

bool isLobCode(std::uint16_t uCode) {
    return uCode == 400 || uCode == 416 || uCode == 408 || uCode == 424;
}

// A statement the export SELECT may hold: a SELECT, also behind LOCKING ... FOR ACCESS.
bool isSelectStatement(const std::string& sStmt) {
    StatementScanner sc(sStmt);
    // LOCKING as the first keyword is enough here; what follows it is not looked at. A LOCKING
    // text that turns out not to be a SELECT is caught later, when exportResults checks the
    // activity type of its result.
    return activityTypeOfStatement(sStmt) == 1 || sc.keyword("LOCKING");
}

}  // namespace

// Returns nullopt only when the text begins with neither BEGIN BULKDRAIN nor END BULKDRAIN, so
// that the caller can treat it as another statement. Once the two keywords match, each problem
// comes back as a failed StatementResult. Syntax is checked before the session's state, so a
// misspelt statement gets the syntax error even on a session that could not export.
std::optional<StatementResult> Session::drainStatement(const std::string& sStmt) {
    const std::uint32_t uSequence = m_uStartedSequence;
    StatementScanner begin(sStmt);
    if (begin.keyword("BEGIN") && begin.keyword("BULKDRAIN")) {
        bool bNoSpool = false;
        if (begin.keyword("WITH")) {
            // Once WITH is read, both words must follow in this order: WITH SPOOL is a syntax
            // error, not a request for the default.
            bNoSpool = begin.keyword("NO") && begin.keyword("SPOOL");
            if (!bNoSpool) {
                return statementFailed(sStmt, kErrSyntax,
                                       "Syntax error: BEGIN BULKDRAIN [WITH NO SPOOL]");
            }
        }
        if (!begin.atEnd()) {
            return statementFailed(sStmt, kErrSyntax,
                                   "Syntax error: BEGIN BULKDRAIN [WITH NO SPOOL]");
        }
        if (uSequence == 0) {
            return statementFailed(sStmt, kErrState,
                                   "BEGIN BULKDRAIN needs a session that started a logon "
                                   "sequence (connect function 1)");
        }
        // An absent or non-numeric setting counts as no support. The type is tested first because
        // get on a JSON value that is not a number throws; a value of 0 refuses the option and 1
        // allows it.
        const auto jSupport = m_settings.configValue("BulkDrainNoSpoolSupport");
        if (bNoSpool && !(jSupport.is_number() && jSupport.get<std::int64_t>() >= 1)) {
            return statementFailed(sStmt, kErrSyntax,
                                   "BEGIN BULKDRAIN WITH NO SPOOL is not supported by this "
                                   "database");
        }
        if (auto r = m_server.drains().begin(uSequence, bNoSpool); !r) {
            return statementFailed(sStmt, r.error().m_uCode, r.error().m_sMessage);
        }
        log(std::string("bulk export begun") + (bNoSpool ? " without spool" : ""));
        return statementDone(sStmt, kActivityBeginBulkDrain);
    }
    // A second scanner reads the text from its start again, whatever the first one consumed while
    // looking for BEGIN.
    StatementScanner end(sStmt);
    if (end.keyword("END") && end.keyword("BULKDRAIN")) {
        if (!end.atEnd()) {
            return statementFailed(sStmt, kErrSyntax,
                                   "Syntax error: END BULKDRAIN takes nothing more");
        }
        // Sequence 0 means this session started none, so the refusal is made here and the registry
        // is not asked.
        auto r = uSequence == 0 ? std::unexpected(DrainRefusal{
                                      kErrState, "No bulk export is running on this session"})
                                : m_server.drains().end(uSequence);
        if (!r) {
            return statementFailed(sStmt, r.error().m_uCode, r.error().m_sMessage);
        }
        log("bulk export ended");
        return statementDone(sStmt, kActivityEndBulkDrain);
    }
    return std::nullopt;
}

// Three outcomes: true for the export SELECT, false for a request to be run as usual, and an error
// for one that must be refused. Which applies depends on the state of the export under the logon
// sequence this session started; without a sequence or a begun export everything is ordinary.
std::expected<bool, DrainRefusal> Session::isExportSelect(const StartRequest& req) const {
    if (m_uStartedSequence == 0) {
        return false;
    }
    const DrainRegistry::State state = m_server.drains().state(m_uStartedSequence);
    if (state == DrainRegistry::State::None) {
        return false;
    }
    const Bytes& o = req.m_abyOptions;
    // The size test guards the read of byte 2, so an options body of two bytes or fewer never asks
    // for LOB select S.
    const bool bLobSelectS = o.size() > 2 && o[0] == 'M' && o[2] == 'S';
    const std::vector<std::string> aStatements = splitStatements(req.m_sText);
    const bool bAnySelect = std::any_of(aStatements.begin(), aStatements.end(), isSelectStatement);
    // An export takes one SELECT request. While it runs, another SELECT with LOB select S is
    // refused, but a SELECT without it still runs as an ordinary query.
    if (state == DrainRegistry::State::Exporting) {
        if (bLobSelectS && bAnySelect) {
            return std::unexpected(
                DrainRefusal{kErrState, "The bulk export of logon sequence " +
                                            std::to_string(m_uStartedSequence) +
                                            " has its SELECT already; END BULKDRAIN first"});
        }
        return false;
    }
    // The export is begun but has no SELECT yet. A SELECT without S is refused here rather than
    // returning its rows in the reply; a request with no SELECT in it runs normally.
    if (!bLobSelectS) {
        if (bAnySelect) {
            return std::unexpected(
                DrainRefusal{kErrState,
                             "A bulk export is begun on this session: the export SELECT must "
                             "ask for LOB select S (options byte 2)"});
        }
        return false;
    }
    for (std::size_t i = 0; i < aStatements.size(); ++i) {
        if (!isSelectStatement(aStatements[i])) {
            return std::unexpected(
                DrainRefusal{kErrExport, "Only SELECT statements can be exported; statement " +
                                             std::to_string(i + 1) + " is not one"});
        }
    }
    // A request with S but no statements is not an export, so the export goes on waiting for its
    // SELECT.
    return !aStatements.empty();
}

// Changes the results in place. The first statement that cannot be exported is replaced by a
// failed result and the function returns before setStatements, so the registry receives all
// statements of the request or none.
void Session::exportResults(std::vector<StatementResult>& aResults) {
    std::uint64_t uBlockRows = m_settings.m_uDrainBlockRows;
    RecordOptions record;
    // Later rules overwrite earlier ones, so the last BlockRows rule decides the block size in
    // place of the setting.
    for (const auto& r : m_aCurrentRules) {
        if (r.m_action == Rule::Action::BlockRows) {
            uBlockRows = r.m_uCount;
        } else if (r.m_action == Rule::Action::MultipartRows) {
            record.m_uMultipartBytes = r.m_uBytes;
        }
    }
    std::vector<ExportStatement> aStatements;
    for (std::size_t i = 0; i < aResults.size(); ++i) {
        StatementResult& res = aResults[i];
        if (res.m_bFailed) {
            return;  // the request fails; the export keeps no SELECT
        }
        // A result without a statement number takes its position, counted from 1: the result at
        // index 2 is reported as statement 3.
        const std::uint32_t uStmt = res.m_uStatementNumber != 0 ? res.m_uStatementNumber
                                                                : static_cast<std::uint32_t>(i + 1);
        if (!res.m_bResultSet || res.m_uActivityType != 1) {
            res = statementFailed(res.m_sText, kErrExport,
                                  "Only SELECT statements can be exported; statement " +
                                      std::to_string(uStmt) + " is not one");
            return;
        }
        for (std::size_t c = 0; c < res.m_aColumns.size(); ++c) {
            if (isLobCode(res.m_aColumns[c].m_type.uCode)) {
                res = statementFailed(res.m_sText, kErrExport,
                                      "A bulk export cannot return the LOB column " +
                                          std::to_string(c + 1) + " of statement " +
                                          std::to_string(uStmt));
                return;
            }
        }
        auto blocks = blocksOfResult(res, uStmt, uBlockRows, record);
        if (!blocks) {
            res = statementFailed(res.m_sText, blocks.error().uCode, blocks.error().sMessage);
            return;
        }
        // The rows and the cursor may go only now that the blocks are built from them. The reply
        // then reports how many blocks there are instead of how many rows, and that count must be
        // read before the move below empties the object.
        res.m_aRows.clear();
        res.m_pCursor.reset();
        res.m_uActivityCount = blocks->m_aBlocks.size();
        aStatements.push_back(std::move(*blocks));
    }
    // Any setting other than "sessions" means dealing by arrival.
    const Dealing dealing =
        m_settings.m_sDrainDealing == "sessions" ? Dealing::Sessions : Dealing::Arrival;
    const bool bNoSpoolExport =
        m_server.drains().setStatements(m_uStartedSequence, std::move(aStatements), dealing);
    // Without spool the client gets no block count: the number set above is replaced by 0 and the
    // activity type marks the kind of export.
    if (bNoSpoolExport) {
        for (auto& res : aResults) {
            res.m_uActivityType = kActivityBulkDrainNoSpool;
            res.m_uActivityCount = 0;
        }
    }
    log("export SELECT of " + std::to_string(aResults.size()) + " statements in blocks of " +
        std::to_string(uBlockRows) + " rows");
}

// Answers one block request: checks its shape, counts it, lets the rules fail it, otherwise takes
// a block from the registry, and sends that block as a held response, so that a long one can be
// split and continued like any other.
bool Session::handleBlockRequest(const Incoming& in, const std::vector<Parcel>& aParcels) {
    const bool bShape = aParcels.size() == 2 && aParcels[0].uFlavor == kPclRequest &&
                        (aParcels[1].uFlavor == kPclResp || aParcels[1].uFlavor == kPclBigResp ||
                         aParcels[1].uFlavor == kPclBigKeepResp);
    if (!bShape) {
        return replyFailure(in, kErrMalformed,
                            "Malformed block request: an EXPORT session sends a request parcel "
                            "(flavor 1) holding the block request and the response parcel");
    }
    // Parsed for the response parcel's size limit; the block request itself is binary and is read
    // from the first parcel below.
    auto limits = parseStartRequest(aParcels);
    if (!limits) {
        return replyFailure(in, kErrMalformed, "Malformed block request: " + limits.error());
    }
    auto request = parseBlockRequest(aParcels[0].body);
    if (!request) {
        return replyFailure(in, kErrMalformed, "Malformed block request: " + request.error());
    }
    // Comes before the request is counted, so malformed requests and those refused here do not
    // shift the ordinals that BlockError rules name.
    if (auto refused = refuseResponse(in)) {
        return *refused;
    }
    // A data session did not start the sequence, so the number comes from m_bulk and not from
    // m_uStartedSequence.
    const std::uint32_t uSequence = m_bulk.logonSequence();
    const std::uint64_t uOrdinal = m_server.drains().countRequest(uSequence);
    nlohmann::json j = {{"conn", m_nConnection},
                        {"kind", "Block"},
                        {"class", 0},
                        {"request", in.m_header.uRequestNumber},
                        {"flavors", nlohmann::json::array()},
                        {"session", m_uSessionNumber},
                        {"logon_sequence_number", uSequence},
                        {"mode", request->m_optBlock ? "spool" : "no_spool"},
                        {"statement", request->m_uStatement}};
    std::optional<DrainRefusal> failure;
    bool bErrorParcel = false;
    // The first matching rule wins. An Error rule matches every request, a BlockError rule only
    // the listed ordinals: with 2 and 5 listed, the request counted as 2 fails and the one counted
    // as 3 is served.
    for (const auto& r : m_aCurrentRules) {
        const bool bOrdinal =
            r.m_action == Rule::Action::BlockError &&
            std::find(r.m_aRequests.begin(), r.m_aRequests.end(), uOrdinal) != r.m_aRequests.end();
        if (!failure && (r.m_action == Rule::Action::Error || bOrdinal)) {
            const std::string sMessage =
                !r.m_sMessage.empty()
                    ? r.m_sMessage
                    : "Block request " + std::to_string(uOrdinal) + " was refused.";
            failure = DrainRefusal{r.m_uCode, sMessage};
            bErrorParcel = r.m_bErrorParcel;
        }
    }
    // A placeholder that is not read: either serve replaces it or a rule's failure returns before
    // it is used.
    std::expected<ServedBlock, DrainRefusal> served = std::unexpected(DrainRefusal{0, ""});
    if (!failure) {
        served = m_server.drains().serve(uSequence, m_uSessionNumber, *request);
        if (!served) {
            failure = served.error();
        }
    }
    if (failure) {
        j["error"] = failure->m_uCode;
        j["message"] = failure->m_sMessage;
        // Recorded before the reply goes out, so that a client that has read the reply finds the
        // entry.
        m_server.journal().record(j);
        Bytes body = failureParcel(bErrorParcel ? kPclError : kPclFailure, 1, failure->m_uCode,
                                   failure->m_sMessage);
        appendParcel(body, kPclEndRequest);
        return reply(in, body);
    }
    const Block& block = *served->m_pBlock;
    // Replaces the mode guessed from the request with the one the registry actually served.
    j["mode"] = served->m_bNoSpool ? "no_spool" : "spool";
    j["block"] = served->m_uBlock;
    j["rows"] = block.m_uRows;
    m_server.journal().record(j);
    ResponseParts parts;
    parts.m_aHead.push_back(
        successParcel(served->m_uStatement, block.m_uRows, 0, block.m_uColumns,
                      served->m_bNoSpool ? kActivityBulkDrainNoSpool : std::uint16_t{1}, ""));
    for (Bytes& p : block.parcels()) {
        parts.m_aHead.push_back(std::move(p));
    }
    parts.m_aHead.push_back(makeParcel(kPclEndStatement));
    parts.m_aHead.push_back(makeParcel(kPclEndRequest));
    const std::uint32_t uRequest = in.m_header.uRequestNumber;
    const bool bKeep = aParcels[1].uFlavor == kPclBigKeepResp;
    // The response must be in the map before sendChunk, which looks it up by request number. Only
    // the BigKeepResp flavor keeps it once it has been sent completely.
    m_mapSpools[uRequest] =
        std::make_unique<Spool>(std::move(parts), RecordOptions{}, replyShape(), bKeep);
    return sendChunk(in, uRequest, limits->m_uResponseLimit);
}

}  // namespace testdb
