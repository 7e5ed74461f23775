/*
 * Cuts the rows of a result into blocks of encoded parcels and hands them out to the data sessions
 * of a logon sequence. An export is begun on a sequence, the finished blocks are stored in it, and
 * block requests are then answered until the export ends or its sequence is dropped. A spooled
 * export looks blocks up by number and changes nothing, while a no-spool export moves a counter
 * with each block it deals. One mutex guards the whole map of sequences. Blocks are shared
 * read-only, so a served block can outlive its export.
 */
#include "testdb/BulkDrain.h"

#include <algorithm>

#include "testdb/Response.h"

namespace testdb {

// The length alone decides the form, and it is checked first, so the reads below cannot run past
// the payload. The bytes 00 00 00 02 00 00 00 05 give statement 2 and block 5; 00 00 00 02 alone
// gives statement 2 and no block. Whether the form suits the running export is left to serve.
std::expected<BlockRequest, std::string> parseBlockRequest(ByteView payload) {
    if (payload.size() != 8 && payload.size() != 4) {
        return std::unexpected(
            "A block request holds 4 bytes (the statement) or 8 bytes (the "
            "statement and the block), not " +
            std::to_string(payload.size()));
    }
    Reader r(payload);
    BlockRequest q;
    q.m_uStatement = r.u32();
    if (payload.size() == 8) {
        q.m_optBlock = r.u32();
    }
    return q;
}

// The new total size is the end of this parcel and the start of the next: parcels of 10 and 25
// bytes leave the ends 10 and 35, from which parcels() cuts [0, 10) and [10, 35). The row count is
// left to the caller, because one row may take several parcels.
void Block::add(Bytes parcel) {
    m_abyParcels.insert(m_abyParcels.end(), parcel.begin(), parcel.end());
    m_aParcelEnds.push_back(m_abyParcels.size());
}

std::vector<Bytes> Block::parcels() const {
    std::vector<Bytes> a;
    a.reserve(m_aParcelEnds.size());
    std::size_t uBegin = 0;
    for (const std::size_t uEnd : m_aParcelEnds) {
        a.emplace_back(m_abyParcels.begin() + static_cast<std::ptrdiff_t>(uBegin),
                       m_abyParcels.begin() + static_cast<std::ptrdiff_t>(uEnd));
        uBegin = uEnd;
    }
    return a;
}

// Rows go into an open block, which is moved into the result once full and replaced by an empty
// one. Seven rows with uBlockRows 3 give blocks of 3, 3 and 1 rows; a result without rows gives no
// block. The first error drops the blocks made so far.
std::expected<ExportStatement, ValueError> blocksOfResult(const StatementResult& res,
                                                          std::uint32_t uStatement,
                                                          std::uint64_t uBlockRows,
                                                          const RecordOptions& record) {
    // A size of 0 would never equal the row count tested in add, and all rows would end up in one
    // block.
    uBlockRows = std::max<std::uint64_t>(uBlockRows, 1);
    ExportStatement out;
    out.m_uNumber = uStatement;
    const auto uColumns = static_cast<std::uint16_t>(res.m_aColumns.size());
    auto pBlock = std::make_shared<Block>();
    pBlock->m_uColumns = uColumns;
    auto add = [&](const std::vector<SqlValue>& row) -> std::expected<void, ValueError> {
        auto parcels = recordParcels(res.m_aColumns, row, record);
        if (!parcels) {
            return std::unexpected(parcels.error());
        }
        for (auto& p : *parcels) {
            pBlock->add(std::move(p));
        }
        if (++pBlock->m_uRows == uBlockRows) {
            out.m_aBlocks.push_back(std::move(pBlock));
            pBlock = std::make_shared<Block>();
            pBlock->m_uColumns = uColumns;
        }
        return {};
    };
    for (const auto& row : res.m_aRows) {
        if (auto r = add(row); !r) {
            return std::unexpected(r.error());
        }
    }
    if (res.m_pCursor) {
        while (auto row = res.m_pCursor->next()) {
            if (auto r = add(*row); !r) {
                return std::unexpected(r.error());
            }
        }
        // next() comes back empty both at the end of the rows and on an error; without this test a
        // broken read would pass for a shorter result.
        if (res.m_pCursor->failed()) {
            return std::unexpected(
                ValueError{res.m_pCursor->errorCode(), res.m_pCursor->errorMessage()});
        }
    }
    if (pBlock->m_uRows != 0) {
        out.m_aBlocks.push_back(std::move(pBlock));
    }
    return out;
}

namespace {

std::string sequenceText(std::uint32_t uSequence) {
    return "logon sequence " + std::to_string(uSequence);
}

}  // namespace

std::expected<void, DrainRefusal> DrainRegistry::begin(std::uint32_t uSequence, bool bNoSpool) {
    const std::lock_guard lock(m_mutex);
    Sequence& s = m_mapSequences[uSequence];
    if (s.m_optExport) {
        return std::unexpected(DrainRefusal{
            8018, "A bulk export is running on " + sequenceText(uSequence) +
                      " already; END BULKDRAIN comes before the next BEGIN BULKDRAIN"});
    }
    s.m_optExport.emplace();
    s.m_optExport->m_bNoSpool = bNoSpool;
    s.m_uRequests = 0;
    return {};
}

std::expected<void, DrainRefusal> DrainRegistry::end(std::uint32_t uSequence) {
    const std::lock_guard lock(m_mutex);
    auto it = m_mapSequences.find(uSequence);
    if (it == m_mapSequences.end() || !it->second.m_optExport) {
        return std::unexpected(DrainRefusal{8018, "No bulk export is running on this session"});
    }
    // Just the export goes: the entry and its data sessions stay, so that another BEGIN BULKDRAIN
    // can follow on the same sequence.
    it->second.m_optExport.reset();
    return {};
}

DrainRegistry::State DrainRegistry::state(std::uint32_t uSequence) const {
    const std::lock_guard lock(m_mutex);
    auto it = m_mapSequences.find(uSequence);
    if (it == m_mapSequences.end() || !it->second.m_optExport) {
        return State::None;
    }
    return it->second.m_optExport->m_bHasSelect ? State::Exporting : State::Begun;
}

bool DrainRegistry::setStatements(std::uint32_t uSequence, std::vector<ExportStatement> aStatements,
                                  Dealing dealing) {
    const std::lock_guard lock(m_mutex);
    auto it = m_mapSequences.find(uSequence);
    if (it == m_mapSequences.end() || !it->second.m_optExport) {
        return false;
    }
    Export& e = *it->second.m_optExport;
    e.m_bHasSelect = true;
    e.m_dealing = dealing;
    e.m_mapStatements.clear();
    for (auto& st : aStatements) {
        e.m_mapStatements[st.m_uNumber].m_aBlocks = std::move(st.m_aBlocks);
    }
    e.m_mapShareOf.clear();
    const auto& aSessions = it->second.m_aDataSessions;
    // Shares are fixed here in join order: sessions 7, 9 and 12 get the indexes 0, 1 and 2, with
    // m_uShares 3. A session that joins later has no index and is dealt nothing under
    // Dealing::Sessions.
    for (std::size_t i = 0; i < aSessions.size(); ++i) {
        e.m_mapShareOf[aSessions[i]] = i;
    }
    e.m_uShares = aSessions.size();
    return e.m_bNoSpool;
}

void DrainRegistry::dropSequence(std::uint32_t uSequence) {
    const std::lock_guard lock(m_mutex);
    m_mapSequences.erase(uSequence);
}

void DrainRegistry::joinData(std::uint32_t uSequence, std::uint32_t uSession) {
    const std::lock_guard lock(m_mutex);
    m_mapSequences[uSequence].m_aDataSessions.push_back(uSession);
}

// Leaves m_mapShareOf alone, so the shares of the other sessions do not shift while blocks are
// being dealt.
void DrainRegistry::leaveData(std::uint32_t uSequence, std::uint32_t uSession) {
    const std::lock_guard lock(m_mutex);
    auto it = m_mapSequences.find(uSequence);
    if (it != m_mapSequences.end()) {
        std::erase(it->second.m_aDataSessions, uSession);
    }
}

std::uint64_t DrainRegistry::countRequest(std::uint32_t uSequence) {
    const std::lock_guard lock(m_mutex);
    auto it = m_mapSequences.find(uSequence);
    return it == m_mapSequences.end() ? 0 : ++it->second.m_uRequests;
}

std::expected<ServedBlock, DrainRefusal> DrainRegistry::serve(std::uint32_t uSequence,
                                                              std::uint32_t uSession,
                                                              const BlockRequest& request) {
    const std::lock_guard lock(m_mutex);
    auto it = m_mapSequences.find(uSequence);
    if (it == m_mapSequences.end() || !it->second.m_optExport) {
        return std::unexpected(
            DrainRefusal{8018, "No bulk export is running on " + sequenceText(uSequence)});
    }
    Export& e = *it->second.m_optExport;
    if (!e.m_bHasSelect) {
        return std::unexpected(DrainRefusal{
            8018, "The bulk export of " + sequenceText(uSequence) + " has no SELECT yet"});
    }
    if (e.m_bNoSpool && request.m_optBlock) {
        return std::unexpected(DrainRefusal{
            kErrExport,
            "The bulk export runs without spool: a block request names only the statement "
            "(4 bytes), not a block"});
    }
    if (!e.m_bNoSpool && !request.m_optBlock) {
        return std::unexpected(DrainRefusal{
            kErrExport,
            "The bulk export is spooled: a block request names the statement and the block "
            "(8 bytes)"});
    }
    auto st = e.m_mapStatements.find(request.m_uStatement);
    if (st == e.m_mapStatements.end()) {
        return std::unexpected(DrainRefusal{
            kErrExport, "The bulk export has no statement " + std::to_string(request.m_uStatement) +
                            " (it has " + std::to_string(e.m_mapStatements.size()) + ")"});
    }
    Shared& shared = st->second;
    if (e.m_bNoSpool) {
        return deal(e, shared, request.m_uStatement, uSession);
    }
    // Block numbers start at 1, so 0 is refused and block 5 is element 4. Nothing is marked as
    // taken, so a block can be fetched again.
    const std::uint64_t uBlock = *request.m_optBlock;
    if (uBlock == 0 || uBlock > shared.m_aBlocks.size()) {
        return std::unexpected(DrainRefusal{
            kErrExport, "Statement " + std::to_string(request.m_uStatement) +
                            " of the bulk export has no block " + std::to_string(uBlock) +
                            " (it has " + std::to_string(shared.m_aBlocks.size()) + " blocks)"});
    }
    return ServedBlock{request.m_uStatement, uBlock, false, shared.m_aBlocks[uBlock - 1]};
}

// Runs with m_mutex already held by serve and must not lock it again. By arrival, one counter per
// statement serves all sessions. By sessions, the element is the share index plus the turn times
// the number of shares: with 3 shares, index 1 gets elements 1, 4 and 7, which are blocks 2, 5 and
// 8.
std::expected<ServedBlock, DrainRefusal> DrainRegistry::deal(Export& e, Shared& s,
                                                             std::uint32_t uStatement,
                                                             std::uint32_t uSession) {
    std::uint64_t uIndex = s.m_aBlocks.size();  // 0-based; past the end means none is left
    if (e.m_dealing == Dealing::Arrival) {
        if (s.m_uNextArrival < s.m_aBlocks.size()) {
            uIndex = s.m_uNextArrival++;
        }
    } else if (auto share = e.m_mapShareOf.find(uSession); share != e.m_mapShareOf.end()) {
        std::uint64_t& uTurn = s.m_mapTurn[uSession];
        const std::uint64_t uCandidate = share->second + uTurn * e.m_uShares;
        // The turn moves on just when a block was found, so later requests past the end stay
        // refused.
        if (uCandidate < s.m_aBlocks.size()) {
            uIndex = uCandidate;
            ++uTurn;
        }
    }
    if (uIndex >= s.m_aBlocks.size()) {
        return std::unexpected(DrainRefusal{
            kErrNoMoreBlocks, "There are no more blocks of statement " +
                                  std::to_string(uStatement) + " of this bulk export."});
    }
    return ServedBlock{uStatement, uIndex + 1, true, s.m_aBlocks[uIndex]};
}

}  // namespace testdb
