// Answers to the database's requests for data during a request: deferred LOB
// values (ELICITDATA) and client files (ELICITFILE). See QuendralRowsElicit.cpp
// for the messages and the rules a client file must meet.
#pragma once

#include <vector>

#include "platform/Context.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralRows.h"
#include "quendralsql/WireProtocol.h"

namespace quendralsql {

// The reply to the last chunk (its parcel views point into pReply), a problem
// with what was uploaded - a client file that could not be read, a deferred
// value the request never gave - (the cause of the statement's error, and the
// request's error when the statement succeeds) and an error that ends the
// request.
struct ElicitOutcome {
    SharedBytes pReply;
    MessageParcels parcels;  // of pReply, every one checked
    MaybeError errFile;
    MaybeError errCon;
};

// The request's context is done (cancelled or past its deadline); never waits.
inline bool wasInterrupted(const platform::ContextPtr& ctx) {
    return ctx && ctx->done();
}

ElicitOutcome processElicitDataParcel(QuendralRows& rows, const platform::ContextPtr& ctx,
                                      ByteView parcel);
ElicitOutcome processElicitFileParcel(QuendralRows& rows, const platform::ContextPtr& ctx,
                                      ByteView parcel);
// One chunk message (prefix and chunk in a MULTIPARTDATA parcel, the end
// parcel after the last) and its reply, the wait bounded by the context.
ElicitOutcome sendElicitedChunk(QuendralRows& rows, const platform::ContextPtr& ctx, ByteView chunk,
                                ByteView prefix, bool bEnd);
// Answers every ask for an upload at the front of the reply (pReply, its
// checked parcels), in the order the database makes them, until its reply
// is something else; pReply and parcels are then that reply. errFile
// collects the problems with what was uploaded (ElicitOutcome::errFile).
Status answerElicits(QuendralRows& rows, const platform::ContextPtr& ctx, SharedBytes& pReply,
                     MessageParcels& parcels, MaybeError& errFile);

}  // namespace quendralsql
