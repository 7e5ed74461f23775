/*
 * quendralsql.h - the C interface of the quendralsql client driver.
 *
 * Every function returns nothing; results and errors come back through
 * out-pointers. Three families offer the same operations:
 *   go*    the generic form;
 *   jsgo*  the same arguments, for JavaScript hosts (with TRACE lines of its own);
 *   rgo*   for R hosts: every input by pointer, every string as a byte count
 *          (NUL included) and an address.
 * A typical host: goParseParams once for the log mask; goCreateConnection;
 * per request goCreateRows, goResultMetaData, goFetchRow until the row buffer
 * is NULL, goNextResult and again while it answers 'Y', goCloseRows; finally
 * goCloseConnection. Every function may be called from any thread; the calls
 * on one connection are served one after another, and so are the calls on
 * one rows handle, each answering as it would in some order of them (a fetch
 * that comes after the end of the rows, or after goNextResult moved past
 * them, answers the end). goCloseRows does not wait for its turn: it ends a
 * fetch that waits for the database.
 *
 * Errors:
 *   - An error is a fresh NUL-terminated UTF-8 text in the C heap, or NULL.
 *     Some operations leave *ppcError untouched on success (goCancelRequest,
 *     goResultPOSIXlt, goFetchRow at the end of the rows): set it to NULL
 *     before every call.
 *   - An error text's first line is the message, for example
 *       [Version 1.0] [Session 1000] [Quendral Database] [Error 3807] Object does not exist: ...
 *     ("[Quendral SQL Driver]" for the driver's own errors, "[Quendral
 *     Database]" for the database's, "[Quendral Security]" for the security
 *     library's; "[Error n]" carries the numeric code when there is one). Lines beginning with " at
 * " follow: the call stack where the error was made, innermost first. A line beginning with "Caused
 * by " starts the text of the error that led to it, and "Followed by " the text of a later one,
 * each laid out the same way. Errors about the call itself
 *     ("7 is not a valid rows handle", "puRowsHandle must not be NULL") are
 *     one line.
 *
 * Returned blocks: every block the library returns (error texts, random
 * bytes, JSON text, metadata and row buffers) belongs to the caller, who gives
 * it back with goFreePointer / jsgoFreePointer or the R copy-and-free
 * functions. The library keeps no reference to it.
 *
 * Handles are 64-bit numbers issued from 1 upwards and never reused; 0 is
 * never a handle. A handle that is unknown or closed gets the error
 * "N is not a valid connection pool handle" / "N is not a valid rows handle".
 *
 * NULL pointers:
 *   - An output the call writes, and (rgo) a pointer to an input it reads,
 *     must not be NULL: a NULL one makes the call return at once without
 *     doing anything (no connection opened, no request sent, no handle
 *     taken, no row read), with the error "NAME must not be NULL" where the
 *     call has an error output.
 *   - A NULL ppcError, or either half of an rgo error pair, makes the call do
 *     nothing at all; only goCloseConnection and jsgoCloseConnection accept
 *     it and close without reporting.
 *   - May be NULL: the texts pcConnectParams, pcConnectArgs, pcVersionNumber
 *     and pcRequestText, and the texts the rgo forms' char** inputs point to
 *     (each read as the empty text); pnColumnMetaDataByteCount,
 *     pnColumnValuesByteCount and pnImmediate (not written); goFreePointer's
 *     p (nothing is freed); the destinations ppDest, *ppDest and pDest of the
 *     R free functions (the block is freed without copying).
 *
 * Log lines: uLog is the log mask that goParseParams returns (the "log"
 * connection parameter); pass it first to every later call. Its bits: 1 TRACE
 * (an enter and a leave line around every call), 2 DEBUG (each step, and hex
 * dumps of the bind-value and row buffers), 4 DUMP (hex dumps of the messages
 * exchanged with the database, secrets masked), 8 TIMING (elapsed times);
 * other bits are ignored. A call's own lines follow the mask passed to it;
 * the driver's lines for a connection follow that connection's "log"
 * parameter. Every line goes to the process's standard output (descriptor
 * 1), written whole with one write:
 *   2026-05-17.09:03:07.045 [thread 4711] VRSIDE-TRACE HostRequests.cpp:57 > enter goCreateRows ...
 * (VRSIDE- for lines of this interface, VRSQL- for the driver's). Passwords
 * and logon data are masked; DEBUG and DUMP lines show bound values and rows.
 *
 * Buffers (all numbers big-endian; every item is a one-byte type letter and
 * its payload):
 *   'N' NULL; 'B' 8-byte count + bytes; 'D' 8-byte IEEE double; 'I' 4-byte
 *   integer; 'L' 8-byte integer; 'S' text, 'M' decimal number as text,
 *   'U' DATE, 'V' TIME, 'W' TIME WITH TIME ZONE, 'X' TIMESTAMP,
 *   'Y' TIMESTAMP WITH TIME ZONE (each an 8-byte count + UTF-8 bytes);
 *   'Z' ends a row. The bind-value buffer of goCreateRows holds zero or more
 *   rows, each closed by 'Z', and one more 'Z' at the end ("Z" alone: no
 *   values). A row buffer of goFetchRow holds one row. The column-metadata
 *   buffer holds per column: 'S' name, 'S' type name, 'S' one-letter type
 *   code (b d i l m s u v w x y), 'L' length, 'L' precision 'L' scale (or
 *   'N' 'N'), 'T' or 'F' nullable; then 'Z'.
 */
#ifndef QUENDRALSQL_H
#define QUENDRALSQL_H

#include <stdint.h>

#if defined(__GNUC__)
#define QUENDRALSQL_API __attribute__((visibility("default")))
#else
#define QUENDRALSQL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Parameters, JSON and random bytes ---- */

/* Checks the connection parameters (a JSON object of string values; see
 * docs/connection-parameters.md) and returns their log mask in *puLog. On an
 * error *puLog is untouched. rgoParseParams also returns the "immediate"
 * parameter as 1 or 0 in *pnImmediate, for the R host's own use. */
QUENDRALSQL_API void goParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog);
QUENDRALSQL_API void jsgoParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog);
QUENDRALSQL_API void rgoParseParams(char** ppcConnectParams, int32_t* pnErrorByteCount,
                                    uint64_t* puErrorPtr, uint64_t* puLog, int32_t* pnImmediate);
/* Merges two JSON objects into *ppcCombined: each top-level member of the
 * second replaces the first's member of the same key, as a whole; a text that
 * is JSON null counts as an empty object (a null second text changes
 * nothing). The result is compact, with the keys in ascending byte order and
 * every number written with the text it came with. */
QUENDRALSQL_API void goCombineJSON(char* pcConnectParams, char* pcConnectArgs, char** ppcError,
                                   char** ppcCombined);
QUENDRALSQL_API void rgoCombineJSON(char** ppcConnectParams, char** ppcConnectArgs,
                                    int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                    int32_t* pnCombinedByteCount, uint64_t* puCombinedPtr);
/* nRandomByteCount (0 or more) bytes from the system's cryptographic random
 * source, in a fresh block (a count of 0 still gives a block to free). */
QUENDRALSQL_API void goGetRandomBytes(uint64_t uLog, int32_t nRandomByteCount, char** ppcError,
                                      void** ppcRandom);
QUENDRALSQL_API void rgoGetRandomBytes(uint64_t* puLog, int32_t* pnRandomByteCount,
                                       int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                       void** ppcRandom);

/* ---- Connections ---- */

/* Opens a session (connect, logon) with the connection parameters and
 * returns its handle in *puConnHandle; on an error no handle is issued and
 * *puConnHandle is untouched. Parameters without "host" are refused at
 * once. The call blocks until the session is logged on or has failed: a
 * server that accepts the connection and never answers holds
 * it until "logon_timeout" seconds have passed, and that parameter's default
 * 0 sets no limit ("connect_timeout" bounds only the TCP connect, and the
 * TLS set-up, of each address). pcVersionNumber is the host's version text, which error texts
 * show as "[Version ...]"; it is one text for the whole process, the one
 * given to the latest call. */
QUENDRALSQL_API void goCreateConnection(uint64_t uLog, char* pcVersionNumber, char* pcConnectParams,
                                        char** ppcError, uint64_t* puConnHandle);
QUENDRALSQL_API void jsgoCreateConnection(uint64_t uLog, char* pcVersionNumber,
                                          char* pcConnectParams, char** ppcError,
                                          uint64_t* puConnHandle);
QUENDRALSQL_API void rgoCreateConnection(uint64_t* puLog, char** ppcVersionNumber,
                                         char** ppcConnectParams, int32_t* pnErrorByteCount,
                                         uint64_t* puErrorPtr, uint64_t* puConnHandle);
/* Closes the connection. The handle is invalid from the moment the close
 * begins, even when an error is reported: a call that begins later (also
 * goCancelRequest) gets the unknown-handle error and sends nothing. A call
 * already running on the connection (goCreateRows, goPingConnection, a fetch
 * of one of its result sets) is interrupted as goCancelRequest interrupts it,
 * and the close waits for it: it returns its own answer (a goCreateRows
 * whose request the database answered succeeds; its rows handle is closed
 * with the others; a bulk load whose commit went through succeeds) or error
 * 530 (570 when whether a bulk load was committed is unknown, or when the
 * rows of a load its tidy-up took over may be in the table), at most about
 * 10 seconds after the close began, whatever step of a bulk job it is in (the
 * wait for the answer to the interrupted request's Abort; less when
 * "request_timeout" runs out sooner). Then every rows handle of the
 * connection still open is closed (those handles are invalid from then on,
 * and their unread rows are lost), each bulk job is ended, and the session
 * is logged off. The whole close ends by one deadline: "request_timeout"
 * seconds after it began, or 30 seconds when that is 0 (a running call's
 * Abort is given at least a second); a step with no time left is not waited
 * for (its session is dropped, which the database notices), and a table
 * that a bulk load could not be ended on in time is named in the error.
 * ppcError may be NULL here. */
QUENDRALSQL_API void goCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
QUENDRALSQL_API void jsgoCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
QUENDRALSQL_API void rgoCloseConnection(uint64_t* puLog, uint64_t* puConnHandle,
                                        int32_t* pnErrorByteCount, uint64_t* puErrorPtr);
/* *pnStatus = 1 when the session answers a request, else 0 (also for an
 * unknown handle, and from rgoPingConnection for a NULL puLog or
 * puConnHandle). The answer is awaited for "request_timeout" seconds, without
 * limit when that parameter is 0 (its default). A ping that runs out of that
 * time is aborted as a request is: the answer to its Abort is awaited as long
 * again (at least a second), and when none comes the connection is closed,
 * so a ping the database leaves unanswered returns 0 after about twice
 * "request_timeout" (docs/connection-parameters.md, "Time limits").
 * goCancelRequest and goCloseConnection end the wait as they end a
 * request's (status 0). */
QUENDRALSQL_API void goPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus);
QUENDRALSQL_API void jsgoPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus);
QUENDRALSQL_API void rgoPingConnection(uint64_t* puLog, uint64_t* puConnHandle, int32_t* pnStatus);
/* Interrupts the connection from any thread: a goCreateRows or goFetchRow
 * running on it returns with error 530 (a goCreateRows is reached from its
 * first moment on; one still copying and converting its bind values sends
 * nothing), or with the request's own answer when the database answered
 * before the interruption stopped it (the rows of such a goCreateRows are
 * there to read; a bulk load answers as its table stands, see
 * docs/connection-parameters.md; one whose automatic commit is interrupted
 * fails with 530 when the commit is known not to have run, its transaction
 * rolled back (579 when a commit of the request's own had committed work: that
 * work stands), and with 570 when that is unknown, the connection then
 * closed); and every result set of the connection still open ends too, even
 * when no request is running (its next goFetchRow reports "context
 * canceled"). The connection stays usable for new requests, unless the
 * database leaves the interrupted request's Abort unanswered (awaited for
 * 10 seconds, or until the request's "request_timeout" runs out when that
 * comes sooner, at least 1 second):
 * then it is closed; every later request on it answers error 503
 * "Connection is closed". A connection whose close has begun is not reached (the
 * close interrupts what runs on it itself): the unknown-handle error.
 * *ppcError is untouched on success. There is no rgo form. */
QUENDRALSQL_API void goCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
QUENDRALSQL_API void jsgoCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError);

/* ---- Requests ---- */

/* Runs the request text with the bind values (uBindValuesByteCount bytes at
 * pcBindValues; "Z", 1 byte, for none; an empty buffer is refused; two or
 * more rows run as a batch) and returns a rows handle in *puRowsHandle, to
 * be closed with goCloseRows. The text may hold the driver's escape functions
 * ({fn quendral_write_csv(...)} and the like; the files of a CSV export or
 * import are the calling process's own, read and written within the call:
 * a failed or interrupted export leaves its file as it was, see the README's
 * "CSV files"). A failure found before the
 * request is made (unknown connection, bad buffer) leaves *puRowsHandle
 * untouched; any later failure still writes there the handle the request
 * took, but that handle names no rows: do not use or close it. */
QUENDRALSQL_API void goCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText,
                                  uint64_t uBindValuesByteCount, void* pcBindValues,
                                  char** ppcError, uint64_t* puRowsHandle);
QUENDRALSQL_API void jsgoCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText,
                                    uint64_t uBindValuesByteCount, void* pcBindValues,
                                    char** ppcError, uint64_t* puRowsHandle);
QUENDRALSQL_API void rgoCreateRows(uint64_t* puLog, uint64_t* puConnHandle, char** ppcRequestText,
                                   uint64_t* puBindValuesByteCount, void* pcBindValues,
                                   int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                   uint64_t* puRowsHandle);

/* ---- Results ---- */

/* For the current result set: *puActivityCount = the activity count the
 * database reported for its statement (rows selected, inserted, updated or
 * deleted), and a fresh column-metadata buffer in *ppcColumnMetaData with its
 * size ('Z' included) in *pnColumnMetaDataByteCount. Ask again after
 * goNextResult answers 'Y'. In a request of several statements the count is
 * what the database reported when that statement's result was read: a later
 * statement that fails undoes the request (in Quendral mode its whole
 * transaction), and that failure is the answer of the goNextResult that
 * reaches it, or of goCloseRows, which reads the rest of the request for it
 * (570 when that rest cannot be read within its bounds). */
QUENDRALSQL_API void goResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                      uint64_t* puActivityCount, int32_t* pnColumnMetaDataByteCount,
                                      void** ppcColumnMetaData);
QUENDRALSQL_API void jsgoResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                        uint64_t* puActivityCount,
                                        int32_t* pnColumnMetaDataByteCount,
                                        void** ppcColumnMetaData);
QUENDRALSQL_API void rgoResultMetaData(uint64_t* puLog, uint64_t* puRowsHandle,
                                       int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                       uint64_t* puActivityCount,
                                       int32_t* pnColumnMetaDataByteCount,
                                       void** ppcColumnMetaData);
/* *pnPOSIXlt = 1 when an R host is to build the date and time values of
 * these rows as POSIXlt values, else 0: the "posixlt" connection parameter,
 * switched for one request by {fn quendral_posixlt_on} or
 * {fn quendral_posixlt_off} in its text. The row buffers are the same either
 * way. *ppcError is untouched on success. There is no jsgo form. */
QUENDRALSQL_API void goResultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                     int32_t* pnPOSIXlt);
QUENDRALSQL_API void rgoResultPOSIXlt(uint64_t* puLog, uint64_t* puRowsHandle,
                                      int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                      int32_t* pnPOSIXlt);
/* The next row of the current result set: a fresh row buffer in
 * *ppcColumnValues and its size ('Z' included) in *pnColumnValuesByteCount.
 * At the end of the result set *ppcColumnValues = NULL, and *ppcError and
 * *pnColumnValuesByteCount are untouched; every later call answers the same
 * until goNextResult moves on. Rows that a cancel or a lost session cut
 * short end with an error, never with the NULL buffer. */
QUENDRALSQL_API void goFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                int32_t* pnColumnValuesByteCount, void** ppcColumnValues);
QUENDRALSQL_API void jsgoFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                  int32_t* pnColumnValuesByteCount, void** ppcColumnValues);
QUENDRALSQL_API void rgoFetchRow(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                                 uint64_t* puErrorPtr, int32_t* pnColumnValuesByteCount,
                                 void** ppcColumnValues);
/* Moves to the next result set of the request (unread rows of the current one
 * are skipped): *pcAvail = 'Y' when there is one, 'N' when there is none (and
 * on every later call). On an error *pcAvail is untouched. rgoNextResult
 * writes the one byte at *ppcAvail. */
QUENDRALSQL_API void goNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                  char* pcAvail);
QUENDRALSQL_API void jsgoNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                    char* pcAvail);
QUENDRALSQL_API void rgoNextResult(uint64_t* puLog, uint64_t* puRowsHandle,
                                   int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                   char** ppcAvail);
/* Closes the rows (unread rows are discarded); the handle is invalid
 * afterwards, also when an error is reported. Needed after the last result
 * set too. */
QUENDRALSQL_API void goCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError);
QUENDRALSQL_API void jsgoCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError);
QUENDRALSQL_API void rgoCloseRows(uint64_t* puLog, uint64_t* puRowsHandle,
                                  int32_t* pnErrorByteCount, uint64_t* puErrorPtr);

/* ---- Giving returned blocks back ---- */

/* Frees a block the library returned (NULL: nothing). */
QUENDRALSQL_API void goFreePointer(uint64_t uLog, void* p);
QUENDRALSQL_API void jsgoFreePointer(uint64_t uLog, void* p);
/* Copy and free in one step for R hosts: *pnByteCount bytes from the block at
 * *puSourcePtr (a pair the library returned) to *ppDest (rgoFreeCharPointer)
 * or pDest (rgoFreeRawPointer), then the block is freed. The pair (0, 0)
 * does nothing. The count must be the one returned with the address. */
QUENDRALSQL_API void rgoFreeCharPointer(uint64_t* puLog, int32_t* pnByteCount,
                                        uint64_t* puSourcePtr, void** ppDest);
QUENDRALSQL_API void rgoFreeRawPointer(uint64_t* puLog, int32_t* pnByteCount, uint64_t* puSourcePtr,
                                       void* pDest);

#ifdef __cplusplus
}
#endif

#endif /* QUENDRALSQL_H */
