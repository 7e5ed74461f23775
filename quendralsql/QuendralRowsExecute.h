// The request paths of a rows object beyond a single Start message: batches
// and CSV file imports in segments, procedure texts in segments, and the
// export of result sets to CSV files. Each runs on the rows' session through
// executeSQLRequest (QuendralRows.h) or its own Start messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/sql_value.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/FileImporterCSV.h"
#include "quendralsql/QuendralConnectionParcels.h"
#include "quendralsql/QuendralRows.h"

namespace quendralsql {

// The session's part in validating the request's bound values: deferred LOBs
// registered to the request, declared parameter types converted.
BindContext requestBindContext(QuendralRows& rows, const platform::ContextPtr& ctx);

// The rows of the batch in segments; per-row failures go to the session's
// error texts under the request text; the result is error 528 over the rows
// that failed (none in try mode), also when the only failures are rows the
// database refused on their own (statement independence) while every segment
// succeeded. The activity count afterwards is that of all segments together.
Status executeBatch(QuendralRows& rows, const platform::ContextPtr& ctx,
                    const platform::sql::Batch& batch,
                    const std::vector<bindMetadata>* pJobMetadata);
// A receive-only request whose reply is that of a batch sent ahead in send-only scope
// reads the answers of all its segments and answers as the batch would have: error 528
// over the rows that failed, the error list under the batch's text, the activity count of
// all segments. An interruption gives up the answers not read; their rows are of unknown
// outcome. None when the reply awaited next is not a batch's.
std::optional<Status> receiveSentAheadBatch(QuendralRows& rows, const platform::ContextPtr& ctx);
// What became of the transaction a request ran in when its automatic commit failed.
enum class CommitFate : std::uint8_t {
    RolledBack,  // the commit never ran and the driver rolled the transaction back
    Unknown,     // the commit went out and no answer came: committed or not, none can tell
};
// The transaction the request ran in ended so after it (why: the error that says so). A
// batch that named rows in its answer (528 or its error list) answers again: every row it
// called executed was not (529) after a rollback, and is of unknown outcome (570) when the
// commit's fate is unknown, with why after the segments' errors as the cause; once its list
// cannot be read (the session is closed) the 528 names each row's fate itself. Any other
// request's error err is followed by why.
MaybeError answerUncommitted(QuendralRows& rows, const platform::ContextPtr& ctx,
                             const MaybeError& err, const Error& why, CommitFate fate);
// A receive-only request that ends before it runs gives up the reply it would have read:
// when that is the answer of a batch sent ahead, those of all its segments (true).
bool giveUpSentAheadBatch(quendralConnection& con);
// A single request that went out in send-only scope files itself for the receive that
// reads its answer (batches file themselves as their segments go out). A request that
// commits on its own and may leave a transaction standing sends its automatic commit right
// behind it, under ctx, so that the commit covers its work alone: a request sent ahead
// later runs after it (a send that fails leaves the commit to the receive).
void noteSentAhead(QuendralRows& rows, const platform::ContextPtr& ctx);
// Whether a request sent now runs in a transaction: as the requests sent ahead leave it
// when their replies are unread, else as the last reply read says.
bool transactionAhead(quendralConnection& con);
// A receive-only request takes on what it answers for from the request sent ahead whose
// answer it reads: what its statements do, whether it commits on its own, and the
// automatic commit that went out behind it.
void takeOnSentAheadRequest(QuendralRows& rows);
// The records of the rows' CSV importer, a segment per request. A file that
// cannot be read to its end fails the import with 541, which names the first
// row not inserted (the rows before went to the database); a read that the
// context ended fails it with the interrupt error (530, 531), followed by
// that 541.
Status executeFileImport(QuendralRows& rows, const platform::ContextPtr& ctx);
// How the reads and writes of a request's client files stop: the interrupt
// error (530, 531, no Abort sent) once the context has ended, else none.
FileInterruption fileInterruption(const quendralConnection& con, platform::ContextPtr ctx);
// A CREATE / REPLACE PROCEDURE text in segments of one Start message each.
Status executeCreateProcedure(QuendralRows& rows, const platform::ContextPtr& ctx);
// Every result set of the request to its CSV file (out.csv, out_1.csv, ...).
// A file is put in place once its result set is written whole; an export
// that fails or that the caller's context ends leaves the file as it was
// (FileExporterCSV.h) and says so (finishFileExport).
Status exportResultSets(QuendralRows& rows);

// Warnings 5526, 5603 and 7980 of the current statement as the database
// error they are; none otherwise. The second form takes the warning a later
// statement's parcel carries.
MaybeError warningAsError(const QuendralRows& rows);
MaybeError warningAsError(const QuendralRows& rows, const ParcelWarning& warning);

// What the current statement's answer makes of the request, wherever the statement stands in
// it: a warning that is an error (warningAsError), or a rollback that ended the request
// before later statements of its text ran (kErrRequestEndedByRollback, the database's 3514
// as its cause); none otherwise.
MaybeError statementOutcomeError(const QuendralRows& rows);

// The reply to a request's Start (or to a procedure text's segment) taken as its first
// result: its parcels checked, the uploads it asks for answered, the first statement's
// outcome read; a failure, or a warning that is an error, fails it.
Status takeStartReply(QuendralRows& rows, const platform::ContextPtr& ctx, SharedBytes pReply);

// The statements of a translated text that are not blank, in order: the database numbers
// them from 1; none when the text ends inside a quoted string, a comment or a pass-through
// section.
std::optional<std::vector<std::string>> numberedStatements(std::string_view sNativeSQL);
// How many there are.
std::optional<std::uint32_t> statementCount(std::string_view sNativeSQL);
// What each of them does to the transaction, in the session's mode.
std::optional<std::vector<StatementEffect>> statementEffects(std::string_view sNativeSQL,
                                                             bool bAnsiMode);
// Whether a transaction stands after the text has run as written, bBefore telling whether
// one stood before it: in ANSI mode every statement begins one, and COMMIT and ROLLBACK
// end it; in Quendral mode BT begins one and ET, COMMIT, ROLLBACK and ABORT end it (a
// statement outside BT ... ET is a transaction of its own). A text that cannot be told in
// statements may leave one (true).
bool transactionAfterText(std::string_view sNativeSQL, bool bAnsiMode, bool bBefore);

// The failure of a later statement in the reply at hand, not read yet, that undid the
// request (a close that ends the request reports it): the database's error, or the rollback
// that ended the request as statementOutcomeError says; none otherwise.
MaybeError unreadRequestFailure(const QuendralRows& rows);

// With DEBUG on, a line per parcel of a reply message: "<title>: Parcel i of n
// <flavor name> <flavor>".
void debugLogReplyParcels(const quendralConnection& con, std::string_view sTitle, ByteView reply);

}  // namespace quendralsql
