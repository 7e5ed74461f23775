/*
 * quendralsql.h - the C interface of the quendralsql client driver.
 *
 * Every function returns nothing; results and errors come back through
 * out-pointers. Three families offer the same operations:
 *   go*    the generic form;
 *   jsgo*  the same arguments, for JavaScript hosts (with TRACE lines of its own);
 *   rgo*   for R hosts: every input by pointer, every string as a byte count
 *          (NUL included) and an address.
 *
 * Conventions:
 *   - An error is a fresh NUL-terminated UTF-8 text in the C heap, or NULL.
 *     Some operations leave *ppcError untouched on success: set it to NULL
 *     before every call.
 *   - Every block the library returns (error texts, random bytes, JSON text,
 *     metadata and row buffers) belongs to the caller, who gives it back with
 *     goFreePointer / jsgoFreePointer or the R copy-and-free functions.
 *   - uLog is the log mask that goParseParams returns (1 TRACE, 2 DEBUG,
 *     8 TIMING); pass it first to every later call.
 *   - Handles are 64-bit numbers issued from 1 upwards and never reused; 0 is
 *     never a handle.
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

/* Parameters, JSON and random bytes. */
QUENDRALSQL_API void goParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog);
QUENDRALSQL_API void jsgoParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog);
QUENDRALSQL_API void rgoParseParams(char** ppcConnectParams, int32_t* pnErrorByteCount,
                                    uint64_t* puErrorPtr, uint64_t* puLog, int32_t* pnImmediate);
QUENDRALSQL_API void goCombineJSON(char* pcConnectParams, char* pcConnectArgs, char** ppcError,
                                   char** ppcCombined);
QUENDRALSQL_API void rgoCombineJSON(char** ppcConnectParams, char** ppcConnectArgs,
                                    int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                    int32_t* pnCombinedByteCount, uint64_t* puCombinedPtr);
QUENDRALSQL_API void goGetRandomBytes(uint64_t uLog, int32_t nRandomByteCount, char** ppcError,
                                      void** ppcRandom);
QUENDRALSQL_API void rgoGetRandomBytes(uint64_t* puLog, int32_t* pnRandomByteCount,
                                       int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                       void** ppcRandom);

/* Connections. */
QUENDRALSQL_API void goCreateConnection(uint64_t uLog, char* pcVersionNumber, char* pcConnectParams,
                                        char** ppcError, uint64_t* puConnHandle);
QUENDRALSQL_API void jsgoCreateConnection(uint64_t uLog, char* pcVersionNumber,
                                          char* pcConnectParams, char** ppcError,
                                          uint64_t* puConnHandle);
QUENDRALSQL_API void rgoCreateConnection(uint64_t* puLog, char** ppcVersionNumber,
                                         char** ppcConnectParams, int32_t* pnErrorByteCount,
                                         uint64_t* puErrorPtr, uint64_t* puConnHandle);
QUENDRALSQL_API void goCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
QUENDRALSQL_API void jsgoCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
QUENDRALSQL_API void rgoCloseConnection(uint64_t* puLog, uint64_t* puConnHandle,
                                        int32_t* pnErrorByteCount, uint64_t* puErrorPtr);
QUENDRALSQL_API void goPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus);
QUENDRALSQL_API void jsgoPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus);
QUENDRALSQL_API void rgoPingConnection(uint64_t* puLog, uint64_t* puConnHandle, int32_t* pnStatus);
QUENDRALSQL_API void goCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
QUENDRALSQL_API void jsgoCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError);

/* Requests. */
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

/* Results. */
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
QUENDRALSQL_API void goResultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                     int32_t* pnPOSIXlt);
QUENDRALSQL_API void rgoResultPOSIXlt(uint64_t* puLog, uint64_t* puRowsHandle,
                                      int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                      int32_t* pnPOSIXlt);
QUENDRALSQL_API void goFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                int32_t* pnColumnValuesByteCount, void** ppcColumnValues);
QUENDRALSQL_API void jsgoFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                  int32_t* pnColumnValuesByteCount, void** ppcColumnValues);
QUENDRALSQL_API void rgoFetchRow(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                                 uint64_t* puErrorPtr, int32_t* pnColumnValuesByteCount,
                                 void** ppcColumnValues);
QUENDRALSQL_API void goNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                  char* pcAvail);
QUENDRALSQL_API void jsgoNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                    char* pcAvail);
QUENDRALSQL_API void rgoNextResult(uint64_t* puLog, uint64_t* puRowsHandle,
                                   int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                   char** ppcAvail);
QUENDRALSQL_API void goCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError);
QUENDRALSQL_API void jsgoCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError);
QUENDRALSQL_API void rgoCloseRows(uint64_t* puLog, uint64_t* puRowsHandle,
                                  int32_t* pnErrorByteCount, uint64_t* puErrorPtr);

/* Giving returned blocks back. */
QUENDRALSQL_API void goFreePointer(uint64_t uLog, void* p);
QUENDRALSQL_API void jsgoFreePointer(uint64_t uLog, void* p);
QUENDRALSQL_API void rgoFreeCharPointer(uint64_t* puLog, int32_t* pnByteCount,
                                        uint64_t* puSourcePtr, void** ppDest);
QUENDRALSQL_API void rgoFreeRawPointer(uint64_t* puLog, int32_t* pnByteCount, uint64_t* puSourcePtr,
                                       void* pDest);

#ifdef __cplusplus
}
#endif

#endif /* QUENDRALSQL_H */
