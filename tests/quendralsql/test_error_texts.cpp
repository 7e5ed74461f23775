// The texts of the driver's numbered errors and warnings as users meet them: one case per
// code (and per text, where a code has several), each made by the code that raises it, and
// the whole head checked: "[Error N] message" or "[Warning N] message" with the values the
// case gave. People search logs and tickets for these texts, so a changed word is a fault.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/sql_value.h"
#include "quendralsql/BrowserAuth.h"
#include "quendralsql/BulkFillManagerBase.h"
#include "quendralsql/BulkFillManagerBaseChecks.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralRowsBatch.h"
#include "quendralsql/QuendralRowsExport.h"
#include "support/TestParams.h"

using namespace quendralsql;
using platform::sql::Value;
using testsupport::TestParams;

namespace {

// One row of the table: the kind, code and message the driver's text must carry, and a function
// that provokes it. The message is stored with its values already filled in, so it holds no
// placeholders. Since the call is deferred, building the table raises nothing; each text is made
// when the loop reaches its row.
struct TextCase {
    std::int64_t nCode;
    // This also decides the code expected back from getErrorCode: an "Error" row expects nCode, a
    // "Warning" row expects 0.
    const char* sKind;  // "Error" or "Warning"
    std::string sMessage;
    std::function<std::string()> make;  // the whole text the driver gives
};

// An absent error becomes a plain marker text, so a case that raises nothing fails with a readable
// message instead of dereferencing an empty value.
std::string textOf(const MaybeError& err) {
    return err ? err->text() : std::string("<no error>");
}

// Same marker for a Result that succeeded; its value is dropped because the cases only look at the
// failing side.
template <class T>
std::string textOf(const Result<T>& r) {
    return r ? std::string("<no error>") : r.error().text();
}

// The rows are taken by value so that the span below has storage that lives through the call. An
// empty outer vector is the "no rows" case.
std::string batchError(std::vector<std::vector<Value>> aRows) {
    BindContext ctx;
    return textOf(validateBatchValues(ctx, std::span<const std::vector<Value>>(aRows)));
}

// Calls the browser logon step directly on a connection built from the parameters, without opening
// it. The cases leave logmech out of their maps, and the builder chain supplies BROWSER.
std::string browserError(const testsupport::ParamMap& mapParams) {
    quendralConnection con(TestParams(mapParams).otherwise("logmech", "BROWSER").build());
    return textOf(errorOf(browserAuth(con)));
}

// A check of the bulk load as it reports in require mode (its error) or try mode (its
// warning), with the values its message takes (the column's type and number, the row size).
std::string bulkFillCheckText(BulkFillCheck check, bool bWarning,
                              const std::vector<FmtArg>& aArgs = {}) {
    // One outcome holds a single message pattern and two codes, so both modes share their wording:
    // StatementInfo gives 504 as an error and 520 as a warning. For RowSize only 65000 is passed
    // in, so the 64000 limit in the expected text comes from the pattern itself.
    const BulkFillCheckOutcome o = bulkFillCheckOutcome(check);
    const std::string sMessage = formatArgs(o.sMessage, aArgs);
    // The message is already filled in, so it goes through "%v" as a value. Passed as the pattern,
    // a percent sign in it would be formatted a second time.
    return bWarning ? makeDriverWarningCode({}, "", o.nWarningCode, "%v", sMessage)
                    : makeDriverErrorCode({}, std::nullopt, o.nErrorCode, "%v", sMessage).text();
}

TEST(ErrorTexts, EveryCodeWithItsText) {
    // Declared before the table because the 548 case captures it by reference and runs later,
    // inside the loop.
    const std::vector<std::string> asNames{"a", "b"};
    const std::vector<TextCase> aCases = {
        {500, "Error", "Empty batch contains no rows", [] { return batchError({}); }},
        {501, "Error",
         "Batch row 1 bound parameter count 2 differs from batch row 2 bound parameter count 1",
         [] {
             // Every value here is a 64-bit integer, so only the count can differ. Rows are
             // numbered from 1, and the message names row 1 with 2 parameters before row 2 with 1.
             return batchError(
                 {{Value(std::int64_t{1}), Value(std::int64_t{2})}, {Value(std::int64_t{3})}});
         }},
        {502, "Error",
         "Batch row 2 bound parameter 1 type VARCHAR (448) differs from batch row 1 type BIGINT "
         "(600)",
         [] {
             // Both rows have one parameter, so the counts agree and the types decide. The later
             // row is named first: the string as VARCHAR (448), then the integer of row 1 as
             // BIGINT (600).
             return batchError({{Value(std::int64_t{1})}, {Value(std::string("x"))}});
         }},
        {504, "Error", "Cannot BulkFill because StatementInfo parcel support is not available",
         [] { return bulkFillCheckText(BulkFillCheck::StatementInfo, false); }},
        {505, "Error", "Cannot BulkFill because statement is not an INSERT",
         [] { return bulkFillCheckText(BulkFillCheck::Insert, false); }},
        {506, "Error", "Cannot BulkFill a multi-statement request",
         [] { return bulkFillCheckText(BulkFillCheck::SingleStatement, false); }},
        {507, "Error", "Cannot BulkFill because no metadata is available",
         [] { return bulkFillCheckText(BulkFillCheck::Metadata, false); }},
        {508, "Error",
         "Cannot BulkFill because the INSERT statement does not match the required syntax",
         [] { return bulkFillCheckText(BulkFillCheck::Syntax, false); }},
        {509, "Error",
         "Cannot BulkFill because the potential row data size of 65000 bytes exceeds 64000 bytes",
         [] { return bulkFillCheckText(BulkFillCheck::RowSize, false, {65000}); }},
        {510, "Error",
         "Cannot BulkFill because a data type of BLOB in column 3 of the destination database "
         "table is not supported",
         [] {
             // The order of the values matters: the type name fills the first placeholder and the
             // column number the second.
             return bulkFillCheckText(BulkFillCheck::ColumnType, false, {"BLOB", 3});
         }},
        {520, "Warning", "Cannot BulkFill because StatementInfo parcel support is not available",
         [] { return bulkFillCheckText(BulkFillCheck::StatementInfo, true); }},
        {521, "Warning", "Cannot BulkFill because statement is not an INSERT",
         [] { return bulkFillCheckText(BulkFillCheck::Insert, true); }},
        {522, "Warning", "Cannot BulkFill a multi-statement request",
         [] { return bulkFillCheckText(BulkFillCheck::SingleStatement, true); }},
        {523, "Warning", "Cannot BulkFill because no metadata is available",
         [] { return bulkFillCheckText(BulkFillCheck::Metadata, true); }},
        {524, "Warning",
         "Cannot BulkFill because the INSERT statement does not match the required syntax",
         [] { return bulkFillCheckText(BulkFillCheck::Syntax, true); }},
        {525, "Warning",
         "Cannot BulkFill because the potential row data size of 65000 bytes exceeds 64000 bytes",
         [] { return bulkFillCheckText(BulkFillCheck::RowSize, true, {65000}); }},
        {526, "Warning",
         "Cannot BulkFill because a data type of BLOB in column 3 of the destination database "
         "table is not supported",
         [] {
             // Same values as for 510, so the expected text differs from that case only in its
             // kind and code.
             return bulkFillCheckText(BulkFillCheck::ColumnType, true, {"BLOB", 3});
         }},
        {530, "Error",
         "The context associated with this SQL request has been canceled by another thread.",
         [] { return textOf(makeInterruptError({}, "context canceled", false)); }},
        {531, "Error",
         "The context timeout expired while the SQL request was being executed, so an Abort "
         "Request was sent to the Quendral Database.",
         [] { return textOf(makeInterruptError({}, "context deadline exceeded", true)); }},
        {531, "Error", "The context timeout expired while the SQL request was being executed.",
         [] { return textOf(makeInterruptError({}, "context deadline exceeded", false)); }},
        {531, "Error", "The context timeout expired while the session was being opened (logon).",
         [] {
             // The opening flag selects the logon wording of 531. The two cases before it differ
             // only in the last argument, which says whether an abort was sent; the full stop
             // after "executed" keeps the shorter text from matching the longer one.
             return textOf(makeInterruptError({.bOpening = true}, "context deadline exceeded",
                                              false));
         }},
        {547, "Warning",
         "No result set was produced for statement 3 (activity type 'Insert').\u00A0Cannot "
         "export results to file /tmp/out.csv.",
         [] { return exportNoResultSetWarning({}, 3, 2, "/tmp/out.csv"); }},
        {548, "Error",
         "Escape function QUENDRAL_WRITE_CSV specifies an inaccessible file "
         "/no-such-directory/out.csv",
         [&asNames] {
             // The case relies on this directory being absent on the machine that runs the test.
             return textOf(
                 createFileExporter({}, "/no-such-directory/out.csv", asNames, ",", "\"").err);
         }},
        {552, "Error", "Do not specify user with the Browser Authentication Mechanism",
         [] {
             // The password is not allowed either, yet the error names the user, which pins the
             // user check ahead of the password check.
             return browserError({{"user", "u"}, {"password", "p"}});
         }},
        {553, "Error", "Do not specify password with the Browser Authentication Mechanism",
         [] {
             // Likewise, the password is reported ahead of logdata when both are given.
             return browserError({{"password", "p"}, {"logdata", "d"}});
         }},
        {554, "Error", "Do not specify logdata with the Browser Authentication Mechanism",
         [] {
             // Logdata alone gets its own error. The next case gives none of the three, and so
             // reaches the complaint about the missing browser parameter.
             return browserError({{"logdata", "d"}});
         }},
        {555, "Error",
         "Browser Authentication Mechanism requires browser to be specified for linux",
         [] { return browserError({}); }},
    };
    for (const TextCase& c : aCases) {
        const std::string sText = c.make();
        // For the first row this gives "[Error 500] Empty batch contains no rows". The message is
        // passed as a value, so its characters are not read as placeholders.
        const std::string sHead = formatText("[%v %v] %v", c.sKind, c.nCode, c.sMessage);
        // A search rather than an equality test, because the version and session stand before the
        // driver's name and stack or cause lines may follow the message.
        EXPECT_NE(sText.find("[Quendral SQL Driver] " + sHead), std::string::npos)
            << c.nCode << ": " << sText;
        // Only an "[Error N]" tag counts as a code, so a warning's text must give 0. The
        // std::string makes this a comparison of characters, not of pointers.
        EXPECT_EQ(getErrorCode(sText), c.sKind == std::string("Error") ? c.nCode : 0) << sText;
    }
}

}  // namespace
