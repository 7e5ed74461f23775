// Error values of the driver.
//
// An error is one immutable text. Its numeric code, its causes and the call
// stack where it was made are all parts of that text; getErrorCode() reads the
// outermost code back out of it. Errors are cheap to copy (the text is shared)
// and are returned, never thrown.
//
// Making an error takes the return addresses of its call stack and no more;
// the stack lines are written into the text when it is first read (text(),
// %v), once, from whichever thread reads it. An error dropped unread never
// has its stack named, and getErrorCode() and the joining functions do not
// write it either.
//
//     // A function that can fail returns Status or Result<T>:
//     Result<std::uint32_t> parsePort(std::string_view s);
//     Status sendMessage(...);
//
//     // Failing: return fail(error). Succeeding: return value / return ok().
//     if (!bGood) return fail(makeDriverErrorCode(origin, std::nullopt, 503,
//                                                 "Lost connection to the Quendral Database"));
//
//     // Wrapping a lower error as the cause ("\nCaused by " + its text):
//     if (auto st = sendMessage(...); !st)
//         return fail(makeDriverError(origin, st.error(), "Failure sending %v message", sTitle));
//
//     // Errors without a session (codecs, parameters, typed values):
//     return fail(formatError(std::nullopt, "Invalid argument %v", sValue));
//
//     // Keeping a first failure and adding a later one ("Followed by "):
//     MaybeError err;
//     err = chainError(err, errorOf(closeA()));
//     err = chainError(err, errorOf(closeB()));
//     return toStatus(err);
//
//     getErrorCode(err)   // 503, or 0 when the text holds no "[Error n]"
//
// The constructors that name a session take an ErrorOrigin (the session number
// and the logon mechanism); quendralConnection has methods of the same names
// that fill it in from the session and write the constructors' log lines.
// Messages are formats with %v placeholders (see UtilFormat.h).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quendralsql/UtilFormat.h"

namespace quendralsql {

namespace detail {
class ErrorText;
struct ErrorAccess;
}  // namespace detail

class Error {
public:
    // A platform error or a text made elsewhere: taken as it is, no stack added.
    explicit Error(std::string sText);

    // The whole text; the first read of an error made with a stack writes
    // the stack's lines.
    const std::string& text() const;
    // So that errors print with %v.
    const std::string& String() const { return text(); }

    friend bool operator==(const Error& a, const Error& b) { return a.text() == b.text(); }

private:
    friend struct detail::ErrorAccess;
    explicit Error(std::shared_ptr<const detail::ErrorText> pText);

    std::shared_ptr<const detail::ErrorText> m_pText;
};

// An error or none ("no error" is never an Error with an empty text).
using MaybeError = std::optional<Error>;

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}
inline Status ok() {
    return {};
}

template <class T>
MaybeError errorOf(const std::expected<T, Error>& r) {
    if (r)
        return std::nullopt;
    return r.error();
}
inline Status toStatus(const MaybeError& e) {
    if (e)
        return fail(*e);
    return {};
}

// Who reports an error: the session number for "[Session %v]" (0 before the
// Assign reply) and the logon mechanism that security status messages name.
struct ErrorOrigin {
    std::uint32_t uSessionNumber = 0;
    std::string sLogMech;
    bool bOpening = false;  // the session is being opened: no SQL request runs yet
};

// ---- stacks -------------------------------------------------------------------

// The call stack of the caller as "\n at <function> <module>:0x<offset>"
// lines, innermost first, starting at the function that called this one (see
// CallStack.h). A frame whose module has no readable symbol table is left out.
std::string callStackText();

// Cause text + format: the head, the call-stack lines of the caller and, when
// the cause text is not empty, "\nCaused by " and the cause text.
std::string formatStackTrace(std::string_view sCauseText, std::string_view sHead);

// The compact stack: the modules of the calling frames, innermost first, each
// once, joined by the separator.
std::string simpleCallStack(std::string_view sSeparator);

namespace detail {
// Builds the error text with the stack of the function that called the
// formatError / make... template (one frame above this one).
Error newErrorWithStack(const MaybeError& cause, std::string sHead);
}  // namespace detail

// ---- general constructors --------------------------------------------------------

// A bare error: the caller's format applied to its arguments, the call stack
// and the cause.
template <class... A>
Error formatError(const MaybeError& cause, std::string_view sFormat, const A&... args) {
    return detail::newErrorWithStack(cause, formatText(sFormat, args...));
}

// Both present: "<first>\nFollowed by <second>"; one present: that one; none: none.
MaybeError chainError(const MaybeError& first, const MaybeError& second);
// Both present: "<chain>\n<err>"; one present: that one; none: none.
MaybeError chainErrors(const MaybeError& chain, const MaybeError& err);
// "Error 1 of n: <text>\nError 2 of n: <text>..." ("<nil>" for an absent member).
Error enumerateErrors(std::span<const MaybeError> aErrors);

// The code of the first "[Error n]" in the text; 0 when there is none.
std::int64_t getErrorCode(std::string_view sText);
std::int64_t getErrorCode(const Error& err);
std::int64_t getErrorCode(const MaybeError& err);
// What an error means to the caller, read from the code of its first line alone: the lines
// after it are causes and errors that followed, which an error made in its place names.
enum class ErrorMeaning : std::uint8_t {
    Interrupted,     // 530 / 531: a cancel or a time-out ended the call, nothing took effect
    OutcomeUnknown,  // 570: whether the work took effect cannot be told
    Other,
};
ErrorMeaning errorMeaning(const Error& err);
// errorMeaning(err) == ErrorMeaning::Interrupted.
bool isInterruption(const Error& err);
template <class T>
std::int64_t getErrorCode(const std::expected<T, Error>& r) {
    return r ? 0 : getErrorCode(r.error());
}

// ---- driver, database and security errors ---------------------------------------

// "[Version %v] [Session %v] [Quendral SQL Driver] %v"
std::string driverErrorHead(const ErrorOrigin& origin, std::string_view sMessage);
// "[Version %v] [Session %v] [Quendral SQL Driver] [Error %v] %v"
std::string driverErrorCodeHead(const ErrorOrigin& origin, std::int64_t nCode,
                                std::string_view sMessage);

template <class... A>
Error makeDriverError(const ErrorOrigin& origin, const MaybeError& cause, std::string_view sFormat,
                      const A&... args) {
    return detail::newErrorWithStack(cause, driverErrorHead(origin, formatText(sFormat, args...)));
}

template <class... A>
Error makeDriverErrorCode(const ErrorOrigin& origin, const MaybeError& cause, std::int64_t nCode,
                          std::string_view sFormat, const A&... args) {
    return detail::newErrorWithStack(
        cause, driverErrorCodeHead(origin, nCode, formatText(sFormat, args...)));
}

// "[Version %v] [Session %v] [Quendral Security] %v from %v maj_stat=%d (0x%X) min_stat=%d (0x%X)",
// followed by ": " and the statuses' texts when the security library gives any.
Error makeSecurityError(const ErrorOrigin& origin, std::string_view sFunctionName,
                        std::uint32_t uMajor, std::uint32_t uMinor,
                        std::string_view sStatusText = {}, const MaybeError& cause = std::nullopt);
// The status message of a major status (1200, 1201, 1206, 1215, 1216 or "Error").
std::string securityStatusMessage(std::uint32_t uMajor, std::string_view sLogMech);

// "[Version %v] [Session %v] [Quendral Database] [Error %v] %v"
Error formatDatabaseError(const ErrorOrigin& origin, const MaybeError& cause, std::uint16_t uCode,
                          std::string_view sMessage);

// The code and message of a Failure or Error parcel that starts at its header
// (short or long form); the parcel view may run on to the end of the body.
// Returns nothing when the parcel is too short or its message runs past it.
struct DatabaseErrorFields {
    std::uint16_t uFlavor = 0;  // cooked flavor
    std::uint16_t uCode = 0;
    std::string sMessage;
};
std::optional<DatabaseErrorFields> readDatabaseErrorParcel(std::span<const std::uint8_t> parcel);

// formatDatabaseError of the parcel's code and message. A malformed parcel
// gives a driver error "Malformed %v parcel" instead of reading past it.
Error makeChainedDatabaseError(const ErrorOrigin& origin, const MaybeError& cause,
                               std::span<const std::uint8_t> parcel);
Error makeDatabaseError(const ErrorOrigin& origin, std::span<const std::uint8_t> parcel);

// ---- warnings (plain texts, no stack) ---------------------------------------------

// "[Quendral Database] [Warning %v] %v"
std::string formatDatabaseWarning(std::uint16_t uCode, std::string_view sMessage);
// "[Version %v] [Session %v] [Quendral SQL Driver] [Warning %v] %v"
std::string formatDriverWarning(const ErrorOrigin& origin, std::int64_t nCode,
                                std::string_view sMessage);

// ---- request interruption --------------------------------------------------------

// The driver's own error codes, every one of them here.
// Batches: 500 no rows, 501 a row of another value count, 502 a value of
// another type than its column, 528 rows of a batch failed, 529 one row that
// was not executed, 570 one row of which the driver cannot tell whether it
// was executed (also a request whose automatic commit went out unanswered);
// 541 a batch file that cannot be read.
inline constexpr std::int64_t kErrEmptyBatch = 500;
inline constexpr std::int64_t kErrBatchParameterCount = 501;
inline constexpr std::int64_t kErrBatchTypeMismatch = 502;
inline constexpr std::int64_t kErrLostConnection = 503;
inline constexpr std::int64_t kErrRequestCanceled = 530;
inline constexpr std::int64_t kErrRequestTimeout = 531;
inline constexpr std::int64_t kErrBatchFailed = 528;
inline constexpr std::int64_t kErrBatchStatementNotExecuted = 529;
inline constexpr std::int64_t kErrOutcomeUnknown = 570;
inline constexpr std::int64_t kErrBatchFileRead = 541;
// An upload the database asked for that the driver could not make (a client
// file it may not or cannot read, a deferred value the request does not hold):
// the request was ended on the database.
inline constexpr std::int64_t kErrUploadRefused = 574;
// A value too long to be sent inline where it cannot be uploaded (a
// send-only request, a BulkFill job).
inline constexpr std::int64_t kErrValueTooLongInline = 575;
// A statement of a request rolled the transaction back (ROLLBACK, ABORT) and ended the
// request: the statements after it in the text did not run.
inline constexpr std::int64_t kErrRequestEndedByRollback = 576;
// A rows handle that cannot be the request's: its text names another one already, or open
// rows hold it.
inline constexpr std::int64_t kErrRowsHandleConflict = 577;
// A send-only request the session cannot hold the reply of: as many requests sent ahead as
// its bound wait for their replies, or the replies it keeps for them fill it. Nothing of
// the request was sent.
inline constexpr std::int64_t kErrSentAheadBound = 578;
// The automatic commit after a request did not run (interrupted, or refused), and the driver
// rolled the transaction back, but a commit of the request's own (COMMIT, ET) had committed
// work before: that work stands, the work of the statements after it is undone.
inline constexpr std::int64_t kErrRequestPartlyUndone = 579;
inline constexpr std::int64_t kErrQN2NeedsCredentials = 544;
inline constexpr std::int64_t kErrLDAPNeedsCredentials = 545;
// CSV export: 547 (a warning) a statement without a result set, 548 a file
// that cannot be created, 571 an export that did not complete (its file could
// not be written, or the export failed or was interrupted).
inline constexpr std::int64_t kWarnExportNoResultSet = 547;
inline constexpr std::int64_t kErrExportFileInaccessible = 548;
inline constexpr std::int64_t kErrExportIncomplete = 571;
inline constexpr std::int64_t kErrStatementStatus = 549;
// Bulk load (BulkFill): errors of require mode and their try-mode warnings,
// the errors of loading, and the warnings of the session count and the end.
inline constexpr std::int64_t kErrBulkFillNoStatementInfo = 504;
inline constexpr std::int64_t kErrBulkFillNotInsert = 505;
inline constexpr std::int64_t kErrBulkFillMultiStatement = 506;
inline constexpr std::int64_t kErrBulkFillNoMetadata = 507;
inline constexpr std::int64_t kErrBulkFillSyntax = 508;
inline constexpr std::int64_t kErrBulkFillRowSize = 509;
inline constexpr std::int64_t kErrBulkFillColumnType = 510;
inline constexpr std::int64_t kWarnBulkFillSessionsAmpLimit = 511;
inline constexpr std::int64_t kErrBulkFillNoBoundValues = 512;
inline constexpr std::int64_t kErrBulkFillBatchRowCount = 513;
inline constexpr std::int64_t kErrBulkFillRowCount = 514;
inline constexpr std::int64_t kErrBulkFillTypeChanged = 515;
inline constexpr std::int64_t kErrBulkFillBindType = 516;
inline constexpr std::int64_t kErrBulkFillErrorTable1Count = 517;
inline constexpr std::int64_t kWarnBulkFillEndRowCount = 518;
inline constexpr std::int64_t kErrBulkFillUniqueViolation = 519;
inline constexpr std::int64_t kWarnBulkFillNoStatementInfo = 520;
inline constexpr std::int64_t kWarnBulkFillNotInsert = 521;
inline constexpr std::int64_t kWarnBulkFillMultiStatement = 522;
inline constexpr std::int64_t kWarnBulkFillNoMetadata = 523;
inline constexpr std::int64_t kWarnBulkFillSyntax = 524;
inline constexpr std::int64_t kWarnBulkFillRowSize = 525;
inline constexpr std::int64_t kWarnBulkFillColumnType = 526;
inline constexpr std::int64_t kWarnBulkFillBindType = 527;
inline constexpr std::int64_t kErrBulkFillFileRead = 543;
inline constexpr std::int64_t kWarnBulkFillSessionsWorkload = 569;
// The browser logon's callback server.
inline constexpr std::int64_t kErrBrowserAccept = 559;
inline constexpr std::int64_t kErrBrowserReadHeaders = 560;
inline constexpr std::int64_t kErrBrowserRespond = 562;
inline constexpr std::int64_t kErrBrowserListen = 563;

inline constexpr std::string_view kMsgConnectionClosed = "Connection is closed";

inline constexpr std::string_view kMsgLostConnection = "Lost connection to the Quendral Database";
inline constexpr std::string_view kMsgRequestCanceled =
    "The context associated with this SQL request has been canceled by another thread.";
inline constexpr std::string_view kMsgRequestTimeoutAbortSent =
    "The context timeout expired while the SQL request was being executed, so an Abort Request was "
    "sent to the Quendral Database.";
inline constexpr std::string_view kMsgRequestTimeout =
    "The context timeout expired while the SQL request was being executed.";
inline constexpr std::string_view kMsgOpenTimeout =
    "The context timeout expired while the session was being opened (logon).";

// The context's error text ("context canceled", "context deadline exceeded")
// or none. Cancelled: 530; deadline: 531 with the message for abortSent, or
// kMsgOpenTimeout while the session is being opened (origin.bOpening);
// none or another text: none. The context text is the cause.
MaybeError makeInterruptError(const ErrorOrigin& origin,
                              const std::optional<std::string>& contextError, bool bAbortSent);
// The same with cause in place of the context's text: why the interrupted
// request got no answer (the failed wait for it).
MaybeError makeInterruptError(const ErrorOrigin& origin,
                              const std::optional<std::string>& contextError, bool bAbortSent,
                              const MaybeError& cause);

}  // namespace quendralsql
