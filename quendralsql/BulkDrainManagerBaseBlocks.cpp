// The blocks of a bulk export: the block counters of a statement, the
// requests of one pass (send-only on every data session in use, then
// receive-only on each), the order in which the control rows read the
// received blocks, and the move from one statement to the next.
//
// In spool mode the control rows' activity count is the statement's number
// of blocks; a pass gives the next block numbers to the sessions in index
// order and the reader walks the sessions in the same order, so the rows come
// in block order. In no-spool mode the block requests name only the
// statement, each session gets blocks until the database answers it with
// 9112, and the statement ends when every session is retired.
#include <cstdio>

#include "quendralsql/BulkDrainManagerBase.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralRows.h"
#include "quendralsql/UtilFormat.h"

namespace quendralsql {

std::string bulkDrainBlockPayload(bool bNoSpool, std::uint32_t uStmtNumber,
                                  std::uint64_t uBlkNumber) {
    const std::uint64_t u =
        bNoSpool ? uStmtNumber : (std::uint64_t{uStmtNumber} << 32) + uBlkNumber;
    const std::size_t uBytes = bNoSpool ? 4 : 8;
    std::string s(uBytes, '\0');
    for (std::size_t i = 0; i < uBytes; ++i)
        s[i] = static_cast<char>((u >> (8 * (uBytes - 1 - i))) & 0xFF);
    return s;
}

namespace {

// The payload as the DEBUG line shows it: one \uXXXX per byte, the byte
// taken as a character code and written in UTF-8.
std::string payloadForLog(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        const unsigned u = c < 0x80 ? c : ((0xC0u | (c >> 6)) << 8) | (0x80u | (c & 0x3Fu));
        char ach[8];
        std::snprintf(ach, sizeof ach, "\\u%04x", u);
        out += ach;
    }
    return out;
}

}  // namespace

void bulkDrainManagerBase::initStatementBlock() {
    m_nBulkDrainRowsIndex = 0;
    m_noSpoolEnabled = m_controlRows && m_controlRows->activityType() == kActivityBulkDrainNoSpool;
    for (const auto& con : m_bulkdrainCon)
        if (con)
            con->m_nBulkDrainReqMsgLen = m_noSpoolEnabled ? 4 : 8;
    m_uStmtNumber = m_controlRows ? m_controlRows->statementNumber() : 0;
    m_uBlkNumberSend = 1;
    m_uBlkNumberReceive = 1;
    m_uBlkCount = m_noSpoolEnabled ? kBulkDrainNoSpoolBlockCount
                  : m_controlRows  ? m_controlRows->activityCount()
                                   : 0;
    // 9112 retires a session for one statement; the next statement's blocks
    // are asked of every session again.
    m_bulkdrainRowsSkip.assign(m_bulkdrainCon.size(), false);
}

void bulkDrainManagerBase::initBindMetadata() {
    platform::sql::U16List auRawDataType;
    platform::sql::U64List auByteCount;
    std::vector<std::uint8_t> abyScale;
    if (m_controlRows)
        for (const columnMetadata& c : m_controlRows->columns()) {
            auRawDataType.push_back(c.M_uRawDataType);
            auByteCount.push_back(c.M_uByteCount);
            abyScale.push_back(c.M_uScale);
        }
    m_aBindMetadata.clear();
    m_aBindMetadata.push_back({"", 1, platform::sql::Value(std::move(auRawDataType))});
    m_aBindMetadata.push_back({"", 2, platform::sql::Value(std::move(auByteCount))});
    m_aBindMetadata.push_back(
        {"", 3, platform::sql::Value(platform::sql::Bytes::copyOf(abyScale))});
}

std::size_t bulkDrainManagerBase::sessionsInUse() const {
    const std::size_t n =
        std::min({m_bulkdrainCon.size(), m_bulkdrainRowsSkip.size(), m_abInFlight.size()});
    return static_cast<std::uint64_t>(n) < m_uBlkCount ? n : static_cast<std::size_t>(m_uBlkCount);
}

drainBlockRequests& bulkDrainManagerBase::blockRequestsOf(std::size_t i) {
    if (m_aBlockRequests.size() < m_bulkdrainCon.size())
        m_aBlockRequests.resize(m_bulkdrainCon.size());
    if (!m_aBlockRequests[i])
        m_aBlockRequests[i] = m_rowsPort->blockRequests(*m_bulkdrainCon[i]);
    return *m_aBlockRequests[i];
}

bool bulkDrainManagerBase::blocksRemain() const {
    if (m_uBlkNumberReceive > m_uBlkCount)
        return false;
    const std::size_t n = sessionsInUse();
    for (std::size_t i = 0; i < n; ++i)
        if (!m_bulkdrainRowsSkip[i])
            return true;
    return false;
}

Status bulkDrainManagerBase::requestResults() {
    const std::size_t n = sessionsInUse();
    for (std::size_t i = 0; i < n && m_uBlkNumberSend <= m_uBlkCount; ++i) {
        if (m_bulkdrainRowsSkip[i] || m_abInFlight[i])
            continue;
        const std::string sPayload =
            bulkDrainBlockPayload(m_noSpoolEnabled, m_uStmtNumber, m_uBlkNumberSend);
        QSQL_DEBUG(m_appCon,
                   "BulkDrainManager.requestResults i=%v m_uStmtNumber=%v m_uBlkNumberSend=%v "
                   "m_uBlkCount=%v stmtBlk=%v",
                   i, m_uStmtNumber, m_uBlkNumberSend, m_uBlkCount, payloadForLog(sPayload));
        if (auto st = blockRequestsOf(i).send(m_ctx, sPayload); !st)
            return st;
        m_abInFlight[i] = true;
        ++m_uBlkNumberSend;
    }
    return ok();
}

std::string bulkDrainManagerBase::receiveRequestText() const {
    return std::string(kBulkDrainReceiveOnlyRequest);
}

void bulkDrainManagerBase::acceptReceived(std::size_t i, std::shared_ptr<drainRows> pRows) {
    m_bulkdrainRows[i] = std::move(pRows);
}

Status bulkDrainManagerBase::receiveResults() {
    const std::size_t n = sessionsInUse();
    const std::string sText = receiveRequestText();
    const bool bFixedText = sText == kBulkDrainReceiveOnlyRequest;
    for (std::size_t i = 0; i < n && m_uBlkNumberReceive <= m_uBlkCount; ++i) {
        if (m_bulkdrainRowsSkip[i] || !m_abInFlight[i])
            continue;
        QSQL_DEBUG(m_appCon,
                   "BulkDrainManager.receiveResults i=%v m_uStmtNumber=%v m_uBlkNumberReceive=%v "
                   "m_uBlkCount=%v len(m_aColumnMetadata)=%v m_aBindMetadata=%v",
                   i, m_uStmtNumber, m_uBlkNumberReceive, m_uBlkCount, m_aStatements.size(),
                   m_aBindMetadata.size());
        auto r = blockRequestsOf(i).receive(m_ctx, sText, bFixedText, m_aBindMetadata);
        m_abInFlight[i] = false;
        if (!r) {
            if (m_noSpoolEnabled && getErrorCode(r.error()) == kDatabaseBulkDrainNoMoreBlocks) {
                m_bulkdrainRowsSkip[i] = true;
                ++m_uBlkNumberReceive;
                continue;
            }
            return fail(r.error());
        }
        const std::uint64_t uRows = *r ? (*r)->activityCount() : 0;
        m_uActivityCount += uRows;
        if (m_appRows)
            m_appRows->m_response.m_uActivityCount += uRows;
        if (*r)
            acceptReceived(i, std::move(*r));
        ++m_uBlkNumberReceive;
    }
    return ok();
}

drainRows* bulkDrainManagerBase::getBulkDrainRows() const {
    return m_nBulkDrainRowsIndex < m_bulkdrainRows.size()
               ? m_bulkdrainRows[m_nBulkDrainRowsIndex].get()
               : nullptr;
}

drainRows* bulkDrainManagerBase::getNextBulkDrainRows() {
    const std::size_t n = std::min(sessionsInUse(), m_bulkdrainRows.size());
    for (std::size_t uTry = 0; uTry < n; ++uTry) {
        m_nBulkDrainRowsIndex = m_nBulkDrainRowsIndex + 1 >= n ? 0 : m_nBulkDrainRowsIndex + 1;
        if (m_bulkdrainRows[m_nBulkDrainRowsIndex])
            return m_bulkdrainRows[m_nBulkDrainRowsIndex].get();
    }
    return nullptr;
}

drainRows* bulkDrainManagerBase::currentBlock() {
    if (drainRows* p = getBulkDrainRows())
        return p;
    // A later session of the same pass; the pass is read when none is left.
    for (std::size_t j = m_nBulkDrainRowsIndex + 1; j < m_bulkdrainRows.size(); ++j)
        if (m_bulkdrainRows[j]) {
            m_nBulkDrainRowsIndex = j;
            return m_bulkdrainRows[j].get();
        }
    return nullptr;
}

Status bulkDrainManagerBase::executeSelect(const platform::sql::driver::NamedValues& aBindValues) {
    TraceScope trace(m_appCon.logMask(), "BulkDrainManager.executeSelect");
    trace.enter("%v", String());
    if (auto st = connectBulkDrain(); !st)
        return st;
    Status st = [&]() -> Status {
        if (auto begun = beginBulkDrain(aBindValues); !begun)
            return begun;
        initStatementBlock();
        initBindMetadata();
        if (auto sent = requestResults(); !sent)
            return sent;
        if (auto received = receiveResults(); !received)
            return received;
        return requestResults();
    }();
    return closeOnFailure(std::move(st));
}

Status bulkDrainManagerBase::closeOnFailure(Status st) {
    // A job that failed to start is closed, so that the next run of the
    // request starts it again instead of finding it connected without
    // control rows; the close's own failure follows.
    if (st)
        return st;
    const MaybeError closeErr = errorOf(closeBulkDrain());
    return fail(*m_appCon.chainErrors(st.error(), closeErr));
}

template <class Read>
Result<bool> bulkDrainManagerBase::nextRowFromBlocks(Read&& read) {
    for (;;) {
        if (drainRows* pCurrent = currentBlock()) {
            auto r = read(*pCurrent);
            if (!r || *r)
                return r;
            // The block is read: it is dropped, and with it its memory.
            m_bulkdrainRows[m_nBulkDrainRowsIndex].reset();
            continue;
        }
        // Every received block of the pass is read: fetch the next pass.
        if (!m_controlRows || !m_bConnected)
            return false;
        if (m_controlRows->statementNumber() != m_uStmtNumber) {
            initStatementBlock();
            initBindMetadata();
            if (auto st = requestResults(); !st)
                return fail(st.error());
        }
        if (!blocksRemain())
            return false;
        const std::uint64_t uReceivedBefore = m_uBlkNumberReceive;
        const std::uint64_t uSentBefore = m_uBlkNumberSend;
        if (auto st = receiveResults(); !st)
            return fail(st.error());
        if (auto st = requestResults(); !st)
            return fail(st.error());
        m_nBulkDrainRowsIndex = 0;
        // A pass with nothing in flight cannot bring a block; a database
        // that leaves requests unanswered must not make the reader spin.
        if (m_uBlkNumberReceive == uReceivedBefore && m_uBlkNumberSend == uSentBefore &&
            !currentBlock())
            return fail(m_appCon.makeDriverError(
                std::nullopt, "BulkDrain received no block of statement %v from its %v sessions",
                m_uStmtNumber, sessionsInUse()));
    }
}

Result<bool> bulkDrainManagerBase::nextRow(std::vector<platform::sql::Value>& dest) {
    return nextRowFromBlocks([&](drainRows& block) { return block.next(dest); });
}

QuendralRows* bulkDrainManagerBase::blockRows() {
    const drainRows* pBlock = currentBlock();
    return pBlock ? pBlock->driverRows() : nullptr;
}

Result<bool> bulkDrainManagerBase::nextRowInPlace(RowSink& sink) {
    return nextRowFromBlocks([&](drainRows& block) { return block.nextInPlace(sink); });
}

// The control rows describe the current statement's columns as the
// metadata-only run described them.
void bulkDrainManagerBase::copyColMDToControlRows() {
    if (m_controlRows && m_nColumnMetadataIndex < m_aStatements.size())
        m_controlRows->describe(m_aStatements[m_nColumnMetadataIndex].md);
}

std::vector<std::string> bulkDrainManagerBase::statementColumnNames() const {
    if (m_nColumnMetadataIndex < m_aStatements.size())
        return m_aStatements[m_nColumnMetadataIndex].md.m_asColumnNames;
    return {};
}

Status bulkDrainManagerBase::nextExportResultSet() {
    ++m_nColumnMetadataIndex;
    auto consumeAll = [this]() -> Status {
        for (auto& p : m_bulkdrainRows) {
            if (!p)
                continue;
            if (auto st = p->consumeCurrentResultSet(); !st)
                return st;
            p.reset();
        }
        return ok();
    };
    if (auto st = consumeAll(); !st)
        return st;
    if (auto st = receiveResults(); !st)
        return st;
    return consumeAll();
}

}  // namespace quendralsql
