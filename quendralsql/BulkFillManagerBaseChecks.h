// Whether an INSERT can be loaded in bulk, and the names the load uses.
//
// The checks run in a fixed order and only the first that fails reports:
// in require mode as a driver error, in try mode as a warning with a code of
// its own (the INSERT then runs the ordinary way).
//
//   check              error  warning
//   StatementInfo        504      520
//   INSERT               505      521
//   single statement     506      522
//   metadata             507      523
//   syntax               508      524
//   column type          510      526   (the cast of a column)
//   row size             509      525
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quendralsql {

enum class BulkFillCheck {
    StatementInfo,
    Insert,
    SingleStatement,
    Metadata,
    Syntax,
    ColumnType,
    RowSize,
};

struct BulkFillCheckOutcome {
    std::int64_t nErrorCode;    // require mode
    std::int64_t nWarningCode;  // try mode
    std::string_view sMessage;  // a format: the column type and the row size take values
};
BulkFillCheckOutcome bulkFillCheckOutcome(BulkFillCheck check);

// The activity type of a prepared INSERT.
inline constexpr std::uint16_t kActivityInsert = 2;

// The prepare of the INSERT: request-processing option S, no fake result sets.
inline constexpr std::string_view kPrepareInsertPrefix =
    "{fn quendral_rpo(S)}{fn quendral_fake_result_sets_off}";

// Whether the text holds, anywhere, an INSERT INTO [db.]table [(columns)]
// [VALUES] (?, ...) [;] whose values are all parameter markers.
bool matchesBulkFillInsertSyntax(std::string_view sNativeSQL);

// The quoted, qualified names of the target table and its two error tables
// and the BEGIN LOADING text naming them. The error tables live in the
// error-table database when one is given, else in the table's database; the
// suffixes follow the bare table name inside the quotes.
struct BulkFillTableNames {
    std::string sTableName;
    std::string sTableNameErr1;
    std::string sTableNameErr2;
    std::string sBeginLoading;
};
BulkFillTableNames bulkFillTableNames(std::string_view sDatabase, std::string_view sTable,
                                      std::string_view sErrorTableDatabase,
                                      std::string_view sErrorTable1Suffix,
                                      std::string_view sErrorTable2Suffix);

}  // namespace quendralsql
