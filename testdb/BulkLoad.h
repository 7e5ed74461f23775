// Bulk loads. A session that started a logon sequence (connect function 1) begins a load of
// an empty table with BEGIN LOADING, naming two error tables, which the load creates; from
// then on the table is held: every other access to it fails with 2652 until END LOADING.
// The same session declares the record layout with a USING ... INSERT request; the data
// sessions of its logon sequence (partition BULKFILL) send records in data parcels. A record
// that cannot be read or converted goes into error table 1 (ErrorCode, ErrorFieldName,
// DataParcel); the others wait for END LOADING, which inserts them and puts the rows that
// violate a unique index into error table 2 (the target's columns); the load ends with END
// LOADING whatever its outcome, so a failing one leaves the table free and without the load's
// rows. A load whose session ended is orphaned: a later BEGIN LOADING of the same table from
// another logon sequence takes it over (its delivered records included); a live load is
// never taken over.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testdb/Catalog.h"
#include "testdb/Engine.h"
#include "testdb/LogonSequence.h"
#include "testdb/StoredValue.h"
#include "testdb/UsingLayout.h"

namespace testdb {

inline constexpr std::uint16_t kErrTableLoading = 2652;   // the table is held by a load
inline constexpr std::uint16_t kErrTableNotEmpty = 2636;  // BEGIN LOADING of a table with rows
inline constexpr std::uint16_t kErrRecordLayout = 2673;   // a record does not match its layout
inline constexpr std::uint16_t kErrNullNotAllowed = 3604;

struct LoadError {
    std::uint16_t m_uCode;
    std::string m_sMessage;
};

// The loads of one server, by target table.
class LoadRegistry {
public:
    explicit LoadRegistry(LogonSequences& sequences) : m_sequences(sequences) {}

    // The refusal of an access to the table, empty when no load holds it.
    std::string holdRefusal(const std::string& sTable) const;

    // What a data session needs of the load of its logon sequence.
    struct Shape {
        std::string m_sTable;
        std::string m_sErr1;
        UsingLayout m_layout;
        std::vector<CatalogColumn> m_aTarget;
        std::vector<std::size_t> m_aTargetOfColumn;  // per layout column, its target column
    };

    struct Load {
        std::string m_sTable;  // as SQLite knows it
        std::string m_sShown;  // as the statement wrote it, for messages
        std::string m_sErr1;
        std::string m_sErr2;
        std::uint32_t m_uOwner = 0;  // logon sequence
        bool m_bReady = false;       // BEGIN LOADING finished creating the error tables
        std::vector<CatalogColumn> m_aTarget;
        std::shared_ptr<const Shape> m_pShape;       // set by the USING request
        std::vector<std::vector<SqlValue>> m_aRows;  // accepted records, target column order
        bool m_bCheckpointEnd = false;
    };

    // Takes over, reserves or refuses the table for a BEGIN LOADING of logon sequence
    // uOwner. Returns true when an orphaned load was taken over (nothing more to do).
    std::expected<bool, LoadError> reserve(const std::string& sTable, const std::string& sShown,
                                           std::uint32_t uOwner);
    void forget(const std::string& sTable);
    void ready(const std::string& sTable, std::string sErr1, std::string sErr2,
               std::vector<CatalogColumn> aTarget);
    // The load a logon sequence owns, as a copy of its description (rows not copied).
    std::optional<std::string> ownedTable(std::uint32_t uOwner) const;
    std::expected<void, LoadError> setShape(std::uint32_t uOwner, const UsingLayout& layout);
    std::shared_ptr<const Shape> shapeOf(std::uint32_t uOwner) const;
    std::expected<void, LoadError> addRows(std::uint32_t uOwner, const std::string& sTable,
                                           std::vector<std::vector<SqlValue>> aRows);
    std::expected<std::uint64_t, LoadError> checkpoint(std::uint32_t uOwner, bool bEnd);
    // Ends the load of the logon sequence: the table is free again; the load's rows go to
    // the caller, which inserts them.
    std::expected<Load, LoadError> finish(std::uint32_t uOwner);
    // A load whose END LOADING failed holds its table again, as it stood before: END
    // LOADING can be sent again by its owner, or by a session that takes it over.
    void restore(Load load);

private:
    Load* findOwned(std::uint32_t uOwner);
    const Load* findOwned(std::uint32_t uOwner) const;

    LogonSequences& m_sequences;
    mutable std::mutex m_mutex;
    std::map<std::string, Load> m_mapLoads;  // by upper-case table name
    std::atomic<std::size_t> m_uLoads{0};
};

// The bulk-load side of one session: the loading statements of a session that started a
// logon sequence, and the data requests of a data session.
class BulkLoadSession {
public:
    BulkLoadSession(LoadRegistry& loads, LogonSequences& sequences, Engine& engine,
                    const Settings& settings)
        : m_loads(loads), m_sequences(sequences), m_engine(engine), m_settings(settings) {}

    // The logon sequence the session started (bStarted) or joined; 0 for none.
    void setLogonSequence(std::uint32_t uNumber, bool bStarted) {
        m_uSequence = uNumber;
        m_bStarted = bStarted;
    }
    std::uint32_t logonSequence() const { return m_uSequence; }

    // A loading statement (BEGIN LOADING, USING ... INSERT of a loading session, CHECKPOINT
    // LOADING, END LOADING) answered; nullopt for any other statement.
    std::optional<StatementResult> statement(const std::string& sStmt);
    // The refusal of an access to a table, empty when the session may touch it.
    std::string tableGuard(const std::string& sTable) const;
    // The records of one data request of a data session: the number accepted.
    std::expected<std::uint64_t, LoadError> acceptRecords(const std::vector<ByteView>& aRecords);

private:
    StatementResult beginLoading(const std::string& sStmt);
    StatementResult usingInsert(const std::string& sStmt);
    StatementResult checkpointLoading(const std::string& sStmt, bool bEnd);
    StatementResult endLoading(const std::string& sStmt);
    std::optional<LoadError> createErrorTables(const std::string& sTable, const std::string& sErr1,
                                               const std::string& sErr2,
                                               std::vector<CatalogColumn>& aTarget);
    std::optional<LoadError> checkDatabase(const QualifiedName& name) const;

    LoadRegistry& m_loads;
    LogonSequences& m_sequences;
    Engine& m_engine;
    const Settings& m_settings;
    std::uint32_t m_uSequence = 0;
    bool m_bStarted = false;
    bool m_bInternal = false;  // the session's own work on a held table (its checks)
};

// The value a column stores for a record field, as the stored-value rules decide it (a
// string too long for the column by the rule of the transaction mode); the error of a value
// the column cannot hold.
std::expected<SqlValue, LoadError> convertForColumn(const CatalogColumn& column,
                                                    const SqlValue& value, LongStrings longStrings);

}  // namespace testdb
