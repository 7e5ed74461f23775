// Bulk exports. The session that started a logon sequence begins an export with BEGIN
// BULKDRAIN [WITH NO SPOOL]; its next request that asks for LOB select S is the export
// SELECT: its statements run at once and their rows are encoded into blocks of a settable
// number of rows, and the reply gives each statement's block count (spool) or activity type
// 196 (no spool) with its metadata, but no rows. The data sessions of the sequence (partition
// EXPORT) fetch the blocks with block requests whose request text is a raw payload: statement
// and block number (8 bytes, spool: any block by number) or the statement alone (4 bytes, no
// spool: the next block to whoever asks, 9112 once all are dealt). END BULKDRAIN, or the end of
// the control session, drops the blocks.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testdb/Engine.h"
#include "testdb/Response.h"
#include "testdb/Wire.h"

namespace testdb {

inline constexpr std::uint16_t kErrExport = 8011;        // export SELECT or block request refused
inline constexpr std::uint16_t kErrNoMoreBlocks = 9112;  // a no-spool export has no more blocks
inline constexpr std::uint16_t kActivityBeginBulkDrain = 74;
inline constexpr std::uint16_t kActivityEndBulkDrain = 75;
inline constexpr std::uint16_t kActivityBulkDrainNoSpool = 196;

// The payload of a block request: 8 bytes, the u64 statement x 2^32 + block (spool), or 4
// bytes, the u32 statement (no spool); big endian.
struct BlockRequest {
    std::uint32_t m_uStatement = 0;
    std::optional<std::uint32_t> m_optBlock;  // absent in a no-spool request
};
std::expected<BlockRequest, std::string> parseBlockRequest(ByteView payload);

// The rows of one block as the RECORD parcels that carry them, kept back to back so that a
// large export costs little more than its encoded rows.
struct Block {
    Bytes m_abyParcels;
    std::vector<std::size_t> m_aParcelEnds;  // the end offset of each parcel
    std::uint64_t m_uRows = 0;
    std::uint16_t m_uColumns = 0;

    void add(Bytes parcel);
    // The parcels, one by one.
    std::vector<Bytes> parcels() const;
};

// One statement of an export SELECT and its blocks.
struct ExportStatement {
    std::uint32_t m_uNumber = 0;
    std::vector<std::shared_ptr<const Block>> m_aBlocks;
};

// The rows of a result (its m_aRows or its cursor, read to the end) cut into blocks of
// uBlockRows rows (at least 1), each row's records made as record says; the database error
// of a value that cannot be encoded or of reading the rows.
std::expected<ExportStatement, ValueError> blocksOfResult(const StatementResult& res,
                                                          std::uint32_t uStatement,
                                                          std::uint64_t uBlockRows,
                                                          const RecordOptions& record = {});

// How a no-spool export deals its blocks: each to the first request that comes, or a fixed
// share per data session (the i-th of n gets blocks i+1, i+1+n, ...).
enum class Dealing { Arrival, Sessions };

struct DrainRefusal {
    std::uint16_t m_uCode;
    std::string m_sMessage;
};

struct ServedBlock {
    std::uint32_t m_uStatement = 0;
    std::uint64_t m_uBlock = 0;
    bool m_bNoSpool = false;
    std::shared_ptr<const Block> m_pBlock;
};

// The exports of one server, by logon sequence.
class DrainRegistry {
public:
    enum class State { None, Begun, Exporting };

    // BEGIN BULKDRAIN of the logon sequence: refused while one runs.
    std::expected<void, DrainRefusal> begin(std::uint32_t uSequence, bool bNoSpool);
    // END BULKDRAIN: refused when none runs.
    std::expected<void, DrainRefusal> end(std::uint32_t uSequence);
    State state(std::uint32_t uSequence) const;
    // The blocks of the export SELECT; the data sessions connected now share them when the
    // dealing is by sessions. Returns whether the export runs without spool.
    bool setStatements(std::uint32_t uSequence, std::vector<ExportStatement> aStatements,
                       Dealing dealing);
    // The control session ended: its export and data-session list go.
    void dropSequence(std::uint32_t uSequence);
    void joinData(std::uint32_t uSequence, std::uint32_t uSession);
    void leaveData(std::uint32_t uSequence, std::uint32_t uSession);
    // The 1-based ordinal of a block request in its export (0 when none was ever begun).
    std::uint64_t countRequest(std::uint32_t uSequence);
    // The block a data session's request gets, or why it gets none.
    std::expected<ServedBlock, DrainRefusal> serve(std::uint32_t uSequence, std::uint32_t uSession,
                                                   const BlockRequest& request);

private:
    struct Shared {
        std::vector<std::shared_ptr<const Block>> m_aBlocks;
        std::uint64_t m_uNextArrival = 0;                  // 0-based, arrival dealing
        std::map<std::uint32_t, std::uint64_t> m_mapTurn;  // session -> blocks taken
    };
    struct Export {
        // Declared, so that std::optional<Export> sees a default constructor
        // while this class is still incomplete (clang asks that early).
        Export() {}
        bool m_bNoSpool = false;
        bool m_bHasSelect = false;
        Dealing m_dealing = Dealing::Arrival;
        std::map<std::uint32_t, Shared> m_mapStatements;    // by statement number
        std::map<std::uint32_t, std::size_t> m_mapShareOf;  // session -> index (sessions)
        std::size_t m_uShares = 0;
    };
    struct Sequence {
        std::vector<std::uint32_t> m_aDataSessions;  // in join order, while connected
        std::optional<Export> m_optExport;
        std::uint64_t m_uRequests = 0;
    };
    std::expected<ServedBlock, DrainRefusal> deal(Export& e, Shared& s, std::uint32_t uStatement,
                                                  std::uint32_t uSession);

    mutable std::mutex m_mutex;
    std::map<std::uint32_t, Sequence> m_mapSequences;
};

}  // namespace testdb
