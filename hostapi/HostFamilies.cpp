// Parameters, JSON, random bytes and the free functions, and the jsgo and rgo
// families around the go operations.
#include <openssl/rand.h>
#include <quendralsql.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostapi/HostFrame.h"
#include "hostapi/HostJSON.h"
#include "quendralsql/ConParams.h"

using namespace hostapi;
using quendralsql::formatText;

namespace {

// Serves both the go and the rgo entry point. *puLog and *pnImmediate are written only after the
// text has parsed; on an error they keep what the caller had in them, and only *ppcError changes.
void parseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog, int32_t* pnImmediate) {
    if (!pointersGiven(ppcError, {{puLog, "puLog"}}))
        return;
    // A null text is read as an empty one, so the parser decides what an absent parameter text
    // means and words the error for it.
    auto params = parseHostConParams(pcConnectParams ? pcConnectParams : "");
    if (!params) {
        setError(ppcError, params.error().text());
        return;
    }
    *ppcError = nullptr;
    *puLog = params->M_uLog;
    // pnImmediate is optional and therefore not among the pointers checked above: goParseParams
    // has no such output and passes null.
    if (pnImmediate)
        *pnImmediate = params->M_bImmediate ? 1 : 0;
}

// The jsgo frame: its own TRACE pair around the go body.
template <class F>
void jsFrame(uint64_t uLog, const char* sName, F&& body) {
    // The functions wrapped here are called from C, which cannot take a C++ exception, so one
    // thrown by the wait or a log line ends here. The frame has no error pointer of its own; what
    // goes wrong in the operation is reported by the go body through the ppcError or pnStatus that
    // it was given.
    try {
        // The wait comes before the first log line and before the body.
        waitForLibraryLoad();
        HOST_TRACE(uLog, "> enter %v", sName);
        body();
        HOST_TRACE(uLog, "< leave %v", sName);
    } catch (...) {
    }
}

// The rgo frame: a local error pointer for the go body, handed over as the R
// string pair. Without the pair the call does nothing; a NULL among the
// pointers the body reads or writes is reported through the pair instead of
// running the body.
template <class F>
void rFrame(int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
            std::initializer_list<NamedPointer> aPointers, F&& body) {
    if (!pnErrorByteCount || !puErrorPtr)
        return;
    // Stays null unless the check or the body sets an error text, so each run starts without one,
    // whatever the R side left in its pair.
    char* pcError = nullptr;
    // The check writes its text to the same local pointer the body would use. A null argument and
    // a failed operation therefore leave by the same path, the marshalling below. The list has to
    // name each pointer that the body dereferences itself, because the body runs only once the
    // list has passed.
    if (pointersGiven(&pcError, aPointers))
        body(&pcError);
    // Runs whether or not the body ran, so the pair is filled on success too and the caller does
    // not read a stale count or address.
    marshalOutputString(pcError, pnErrorByteCount, puErrorPtr);
}

}  // namespace

// ---- parameters, JSON, random bytes -------------------------------------------------------

extern "C" void goParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog) {
    // The null stands for the immediate flag, which this entry point has no output for; the flag
    // is parsed and then dropped.
    guarded(ppcError, [&] { parseParams(pcConnectParams, ppcError, puLog, nullptr); });
}

// There is no jsFrame here: the frame needs the log mask to trace its enter line, and the mask is
// a result of this very call.
extern "C" void jsgoParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog) {
    goParseParams(pcConnectParams, ppcError, puLog);
}

// Calls parseParams directly instead of goParseParams, which could not deliver the immediate flag,
// and so needs its own guarded around it. The list names only ppcConnectParams, the one pointer
// dereferenced here; puLog is checked inside parseParams, and its error reaches the R pair through
// the same ppcError.
extern "C" void rgoParseParams(char** ppcConnectParams, int32_t* pnErrorByteCount,
                               uint64_t* puErrorPtr, uint64_t* puLog, int32_t* pnImmediate) {
    rFrame(pnErrorByteCount, puErrorPtr, {{ppcConnectParams, "ppcConnectParams"}},
           [&](char** ppcError) {
               guarded(ppcError,
                       [&] { parseParams(*ppcConnectParams, ppcError, puLog, pnImmediate); });
           });
}

// Either text may be null and then counts as empty. *ppcCombined is written only on success, so a
// caller that presets it to null, as rgoCombineJSON does, can tell a failure from it.
extern "C" void goCombineJSON(char* pcConnectParams, char* pcConnectArgs, char** ppcError,
                              char** ppcCombined) {
    guarded(ppcError, [&] {
        if (!pointersGiven(ppcError, {{ppcCombined, "ppcCombined"}}))
            return;
        auto s =
            combineJSON(pcConnectParams ? pcConnectParams : "", pcConnectArgs ? pcConnectArgs : "");
        if (!s) {
            setError(ppcError, s.error());
            return;
        }
        // The combined text is held by s, which ends with this lambda, so the host needs a copy of
        // its own. Both outputs are set only once the copy exists: a failed allocation leaves
        // through guarded with neither of them written here.
        char* pc = copyCString(s->view());
        if (!pc)
            throw std::bad_alloc();
        *ppcError = nullptr;
        *ppcCombined = pc;
    });
}

// Yields two pairs: the body fills the combined pair, and rFrame fills the error pair after the
// body has returned. The pointers of the combined pair are checked up front because
// marshalOutputString writes through them even when the combining fails.
extern "C" void rgoCombineJSON(char** ppcConnectParams, char** ppcConnectArgs,
                               int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                               int32_t* pnCombinedByteCount, uint64_t* puCombinedPtr) {
    rFrame(pnErrorByteCount, puErrorPtr,
           {{ppcConnectParams, "ppcConnectParams"},
            {ppcConnectArgs, "ppcConnectArgs"},
            {pnCombinedByteCount, "pnCombinedByteCount"},
            {puCombinedPtr, "puCombinedPtr"}},
           [&](char** ppcError) {
               // Must start as null, since goCombineJSON leaves it untouched on an error and the
               // marshalling below reads it in either case.
               char* pcCombined = nullptr;
               goCombineJSON(*ppcConnectParams, *ppcConnectArgs, ppcError, &pcCombined);
               marshalOutputString(pcCombined, pnCombinedByteCount, puCombinedPtr);
           });
}

// The bytes are drawn into a vector first and copied to a block for the host only when the source
// has succeeded, so *ppcRandom never points to a partly filled block.
extern "C" void goGetRandomBytes(uint64_t uLog, int32_t nRandomByteCount, char** ppcError,
                                 void** ppcRandom) {
    guarded(ppcError, [&] {
        if (!pointersGiven(ppcError, {{ppcRandom, "ppcRandom"}}))
            return;
        HOST_TRACE(uLog, "> enter goGetRandomBytes nRandomByteCount=%v", nRandomByteCount);
        // This test has to come before the cast to size_t: a count of -1 would turn into
        // 18446744073709551615 where size_t has 64 bits, and the vector could not be made.
        if (nRandomByteCount < 0) {
            setError(ppcError,
                     formatText("nRandomByteCount %v must be 0 or more", nRandomByteCount));
        } else {
            std::vector<std::uint8_t> aby(static_cast<std::size_t>(nRandomByteCount));
            // A count of 0 skips the random source and goes on to the copy as a success.
            // RAND_bytes returns 1 on success and 0 or -1 otherwise, so the comparison with 1
            // catches both failures, which a plain test for zero would not.
            if (!aby.empty() && RAND_bytes(aby.data(), nRandomByteCount) != 1) {
                setError(ppcError, "The cryptographic random source failed");
            } else {
                // The block belongs to the caller once *ppcRandom holds it; the vector is gone
                // when the lambda ends. A null from copyBlock counts as a failed allocation for a
                // count of 0 as well.
                void* p = copyBlock(aby);
                if (!p)
                    throw std::bad_alloc();
                *ppcError = nullptr;
                *ppcRandom = p;
            }
        }
        HOST_TRACE(uLog, "< leave goGetRandomBytes");
    });
}

extern "C" void rgoGetRandomBytes(uint64_t* puLog, int32_t* pnRandomByteCount,
                                  int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                  void** ppcRandom) {
    // ppcRandom is not in the list because it is only passed on: goGetRandomBytes checks it and
    // reports a null through the same ppcError, so the R caller still gets the text in its pair.
    rFrame(pnErrorByteCount, puErrorPtr,
           {{puLog, "puLog"}, {pnRandomByteCount, "pnRandomByteCount"}}, [&](char** ppcError) {
               const uint64_t uLog = *puLog;
               const int32_t n = *pnRandomByteCount;
               HOST_TRACE(uLog, "> enter rgoGetRandomBytes nRandomByteCount=%v", n);
               goGetRandomBytes(uLog, n, ppcError, ppcRandom);
               HOST_TRACE(uLog, "< leave rgoGetRandomBytes");
           });
}

// ---- free functions -------------------------------------------------------------------

extern "C" void goFreePointer(uint64_t uLog, void* p) {
    // This call has no error output, so an exception from the wait or a log line has nowhere to go
    // and is dropped.
    try {
        waitForLibraryLoad();
        HOST_TRACE(uLog, "> enter goFreePointer p=%v", formatText("%p", p));
        // std::free fits only blocks of the C heap, which is why buffers for the host are made
        // with malloc (see BufferWriter::release) and not with new. A null p is allowed and frees
        // nothing.
        std::free(p);
        HOST_TRACE(uLog, "< leave goFreePointer p=%v", formatText("%p", p));
    } catch (...) {
    }
}

// The log shows two nested pairs for this call, the jsgo lines around the go lines, as for the
// other wrappers that use jsFrame.
extern "C" void jsgoFreePointer(uint64_t uLog, void* p) {
    jsFrame(uLog, "jsgoFreePointer", [&] { goFreePointer(uLog, p); });
}

namespace {

// The second step of handing a result to R: the first call gave a byte count and an address, the
// caller then provides memory of that size, and this copies the bytes there and frees the block.
// *puSourcePtr is not reset, so the same address must be passed only once.
void rFree(const char* sName, uint64_t* puLog, int32_t* pnByteCount, uint64_t* puSourcePtr,
           void* pDest) {
    // There is no error pair here to report a null through, so the call returns without a word.
    if (!puLog || !pnByteCount || !puSourcePtr)
        return;
    try {
        const uint64_t uLog = *puLog;
        const int32_t n = *pnByteCount;
        // The address travels as a 64-bit number. It goes through uintptr_t, the integer type that
        // converts back to the same pointer.
        void* pSource = reinterpret_cast<void*>(static_cast<std::uintptr_t>(*puSourcePtr));
        HOST_TRACE(uLog, "> enter %v pSource=%v nByteCount=%v", sName, formatText("%p", pSource),
                   n);
        if (pSource) {
            // With n = 5, exactly 5 bytes are copied and no terminator is added, so pDest needs
            // room for at least n bytes. The test n > 0 also keeps a negative count from becoming
            // a huge size_t. Without a destination the copy is skipped but the block is still
            // freed, so a caller can discard a result it does not want.
            if (n > 0 && pDest)
                std::memcpy(pDest, pSource, static_cast<std::size_t>(n));
            // Has to follow the copy, which reads the block.
            goFreePointer(uLog, pSource);
        }
        HOST_TRACE(uLog, "< leave %v", sName);
    } catch (...) {
    }
}

}  // namespace

// R's .C interface passes a character vector as char**, so the bytes go into the memory of its
// first string. A null ppDest becomes a null destination: the block is freed without a copy.
extern "C" void rgoFreeCharPointer(uint64_t* puLog, int32_t* pnByteCount, uint64_t* puSourcePtr,
                                   void** ppDest) {
    rFree("rgoFreeCharPointer", puLog, pnByteCount, puSourcePtr, ppDest ? *ppDest : nullptr);
}

// R's .C interface passes a raw vector as a pointer to its bytes, so pDest is the destination
// itself, one level of indirection less than for a string.
extern "C" void rgoFreeRawPointer(uint64_t* puLog, int32_t* pnByteCount, uint64_t* puSourcePtr,
                                  void* pDest) {
    rFree("rgoFreeRawPointer", puLog, pnByteCount, puSourcePtr, pDest);
}

// ---- jsgo family ---------------------------------------------------------------------

extern "C" void jsgoCreateConnection(uint64_t uLog, char* pcVersionNumber, char* pcConnectParams,
                                     char** ppcError, uint64_t* puConnHandle) {
    // The pointers go on unchecked: goCreateConnection itself tests puConnHandle and reads a null
    // text as an empty one.
    jsFrame(uLog, "jsgoCreateConnection", [&] {
        goCreateConnection(uLog, pcVersionNumber, pcConnectParams, ppcError, puConnHandle);
    });
}

extern "C" void jsgoCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError) {
    jsFrame(uLog, "jsgoCloseConnection", [&] { goCloseConnection(uLog, uConnHandle, ppcError); });
}

// A null pnStatus needs no test here, since goPingConnection returns at once on it; the log then
// has the jsgo pair alone.
extern "C" void jsgoPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus) {
    jsFrame(uLog, "jsgoPingConnection", [&] { goPingConnection(uLog, uConnHandle, pnStatus); });
}

extern "C" void jsgoCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError) {
    jsFrame(uLog, "jsgoCancelRequest", [&] { goCancelRequest(uLog, uConnHandle, ppcError); });
}

extern "C" void jsgoCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText,
                               uint64_t uBindValuesByteCount, void* pcBindValues, char** ppcError,
                               uint64_t* puRowsHandle) {
    jsFrame(uLog, "jsgoCreateRows", [&] {
        goCreateRows(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues, ppcError,
                     puRowsHandle);
    });
}

extern "C" void jsgoResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                   uint64_t* puActivityCount, int32_t* pnColumnMetaDataByteCount,
                                   void** ppcColumnMetaData) {
    jsFrame(uLog, "jsgoResultMetaData", [&] {
        goResultMetaData(uLog, uRowsHandle, ppcError, puActivityCount, pnColumnMetaDataByteCount,
                         ppcColumnMetaData);
    });
}

extern "C" void jsgoFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                             int32_t* pnColumnValuesByteCount, void** ppcColumnValues) {
    // A row that comes back is a C heap block owned by the host, which releases it with
    // jsgoFreePointer.
    jsFrame(uLog, "jsgoFetchRow", [&] {
        goFetchRow(uLog, uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues);
    });
}

extern "C" void jsgoNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                               char* pcAvail) {
    jsFrame(uLog, "jsgoNextResult", [&] { goNextResult(uLog, uRowsHandle, ppcError, pcAvail); });
}

extern "C" void jsgoCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError) {
    jsFrame(uLog, "jsgoCloseRows", [&] { goCloseRows(uLog, uRowsHandle, ppcError); });
}

// ---- rgo family -----------------------------------------------------------------------

extern "C" void rgoCreateConnection(uint64_t* puLog, char** ppcVersionNumber,
                                    char** ppcConnectParams, int32_t* pnErrorByteCount,
                                    uint64_t* puErrorPtr, uint64_t* puConnHandle) {
    // puConnHandle is left out of the list because it is not read here; goCreateConnection reports
    // a null for it. The two texts are in it because they are dereferenced below, though each may
    // itself be a null string.
    rFrame(pnErrorByteCount, puErrorPtr,
           {{puLog, "puLog"},
            {ppcVersionNumber, "ppcVersionNumber"},
            {ppcConnectParams, "ppcConnectParams"}},
           [&](char** ppcError) {
               const uint64_t uLog = *puLog;
               // Unlike the other enter lines, this one shows no arguments: the connection
               // parameters carry the password, and goCreateConnection logs them in masked form.
               HOST_TRACE(uLog, "> enter rgoCreateConnection");
               goCreateConnection(uLog, *ppcVersionNumber, *ppcConnectParams, ppcError,
                                  puConnHandle);
               HOST_TRACE(uLog, "< leave rgoCreateConnection");
           });
}

// The handle is read through the pointer, and *puConnHandle keeps its value after the close. A
// second close with it finds no connection and gives the R pair the invalid handle text.
extern "C" void rgoCloseConnection(uint64_t* puLog, uint64_t* puConnHandle,
                                   int32_t* pnErrorByteCount, uint64_t* puErrorPtr) {
    rFrame(pnErrorByteCount, puErrorPtr, {{puLog, "puLog"}, {puConnHandle, "puConnHandle"}},
           [&](char** ppcError) {
               const uint64_t uLog = *puLog;
               const uint64_t uConnHandle = *puConnHandle;
               HOST_TRACE(uLog, "> enter rgoCloseConnection uConnHandle=%v", uConnHandle);
               goCloseConnection(uLog, uConnHandle, ppcError);
               HOST_TRACE(uLog, "< leave rgoCloseConnection uConnHandle=%v", uConnHandle);
           });
}

// Has no error pair and so does not use rFrame. The status is the whole answer: 0 for a missing
// argument, an unknown handle and a failed ping alike, 1 for a ping that succeeded.
extern "C" void rgoPingConnection(uint64_t* puLog, uint64_t* puConnHandle, int32_t* pnStatus) {
    if (!pnStatus)
        return;
    // Without a mask or a handle there is no connection to reach.
    if (!puLog || !puConnHandle) {
        *pnStatus = 0;
        // Returns before any trace line, since the mask to trace with may be the very pointer that
        // is missing.
        return;
    }
    const uint64_t uLog = *puLog;
    const uint64_t uConnHandle = *puConnHandle;
    HOST_TRACE(uLog, "> enter rgoPingConnection uConnHandle=%v", uConnHandle);
    goPingConnection(uLog, uConnHandle, pnStatus);
    HOST_TRACE(uLog, "< leave rgoPingConnection uConnHandle=%v", uConnHandle);
}

extern "C" void rgoCreateRows(uint64_t* puLog, uint64_t* puConnHandle, char** ppcRequestText,
                              uint64_t* puBindValuesByteCount, void* pcBindValues,
                              int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                              uint64_t* puRowsHandle) {
    // The byte count is in the list because it is dereferenced here to be passed by value.
    // pcBindValues and puRowsHandle are handed on as they are, so judging them is left to
    // goCreateRows.
    rFrame(pnErrorByteCount, puErrorPtr,
           {{puLog, "puLog"},
            {puConnHandle, "puConnHandle"},
            {ppcRequestText, "ppcRequestText"},
            {puBindValuesByteCount, "puBindValuesByteCount"}},
           [&](char** ppcError) {
               const uint64_t uLog = *puLog;
               const uint64_t uConnHandle = *puConnHandle;
               HOST_TRACE(uLog, "> enter rgoCreateRows uConnHandle=%v", uConnHandle);
               goCreateRows(uLog, uConnHandle, *ppcRequestText, *puBindValuesByteCount,
                            pcBindValues, ppcError, puRowsHandle);
               HOST_TRACE(uLog, "< leave rgoCreateRows uConnHandle=%v", uConnHandle);
           });
}

extern "C" void rgoResultMetaData(uint64_t* puLog, uint64_t* puRowsHandle,
                                  int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                  uint64_t* puActivityCount, int32_t* pnColumnMetaDataByteCount,
                                  void** ppcColumnMetaData) {
    // Only the two inputs are read here; the three outputs go straight to goResultMetaData, whose
    // error, if it sets one, returns through the pair.
    rFrame(pnErrorByteCount, puErrorPtr, {{puLog, "puLog"}, {puRowsHandle, "puRowsHandle"}},
           [&](char** ppcError) {
               const uint64_t uLog = *puLog;
               const uint64_t uRowsHandle = *puRowsHandle;
               HOST_TRACE(uLog, "> enter rgoResultMetaData uRowsHandle=%v", uRowsHandle);
               goResultMetaData(uLog, uRowsHandle, ppcError, puActivityCount,
                                pnColumnMetaDataByteCount, ppcColumnMetaData);
               HOST_TRACE(uLog, "< leave rgoResultMetaData uRowsHandle=%v", uRowsHandle);
           });
}

extern "C" void rgoResultPOSIXlt(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                                 uint64_t* puErrorPtr, int32_t* pnPOSIXlt) {
    // pnPOSIXlt is passed on and not read here, hence its absence from the list.
    rFrame(pnErrorByteCount, puErrorPtr, {{puLog, "puLog"}, {puRowsHandle, "puRowsHandle"}},
           [&](char** ppcError) {
               const uint64_t uLog = *puLog;
               const uint64_t uRowsHandle = *puRowsHandle;
               HOST_TRACE(uLog, "> enter rgoResultPOSIXlt uRowsHandle=%v", uRowsHandle);
               goResultPOSIXlt(uLog, uRowsHandle, ppcError, pnPOSIXlt);
               HOST_TRACE(uLog, "< leave rgoResultPOSIXlt uRowsHandle=%v", uRowsHandle);
           });
}

extern "C" void rgoFetchRow(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                            uint64_t* puErrorPtr, int32_t* pnColumnValuesByteCount,
                            void** ppcColumnValues) {
    // The row's address is written through a void**. Where pointers have 64 bits, that fills the
    // same eight bytes that rgoFreeRawPointer reads as its uint64_t source address.
    rFrame(pnErrorByteCount, puErrorPtr, {{puLog, "puLog"}, {puRowsHandle, "puRowsHandle"}},
           [&](char** ppcError) {
               const uint64_t uLog = *puLog;
               const uint64_t uRowsHandle = *puRowsHandle;
               HOST_TRACE(uLog, "> enter rgoFetchRow uRowsHandle=%v", uRowsHandle);
               goFetchRow(uLog, uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues);
               HOST_TRACE(uLog, "< leave rgoFetchRow uRowsHandle=%v", uRowsHandle);
           });
}

extern "C" void rgoNextResult(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                              uint64_t* puErrorPtr, char** ppcAvail) {
    // ppcAvail has to be in the list although it serves goNextResult: it is dereferenced below, as
    // a character argument from R is a char** and the go call takes the string itself.
    rFrame(pnErrorByteCount, puErrorPtr,
           {{puLog, "puLog"}, {puRowsHandle, "puRowsHandle"}, {ppcAvail, "ppcAvail"}},
           [&](char** ppcError) {
               const uint64_t uLog = *puLog;
               const uint64_t uRowsHandle = *puRowsHandle;
               HOST_TRACE(uLog, "> enter rgoNextResult uRowsHandle=%v", uRowsHandle);
               goNextResult(uLog, uRowsHandle, ppcError, *ppcAvail);
               HOST_TRACE(uLog, "< leave rgoNextResult uRowsHandle=%v", uRowsHandle);
           });
}

extern "C" void rgoCloseRows(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                             uint64_t* puErrorPtr) {
    // The handle is copied before the close, so the leave line does not depend on the caller's
    // memory.
    rFrame(pnErrorByteCount, puErrorPtr, {{puLog, "puLog"}, {puRowsHandle, "puRowsHandle"}},
           [&](char** ppcError) {
               const uint64_t uLog = *puLog;
               const uint64_t uRowsHandle = *puRowsHandle;
               HOST_TRACE(uLog, "> enter rgoCloseRows uRowsHandle=%v", uRowsHandle);
               goCloseRows(uLog, uRowsHandle, ppcError);
               HOST_TRACE(uLog, "< leave rgoCloseRows uRowsHandle=%v", uRowsHandle);
           });
}
