// Answers to the database's requests for data during a request: deferred LOB
// values (ELICITDATA) and client files (ELICITFILE). See QuendralRowsElicit.cpp
// for the messages and the rules a client file must meet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralRows.h"
#include "quendralsql/WireProtocol.h"

namespace quendralsql {

// The reply to the last chunk (its parcel views point into pReply) and an
// error that ends the request: the database's refusal, an interruption, or
// an upload the driver could not make (574, the request ended on the
// database).
struct ElicitOutcome {
    SharedBytes pReply;
    MessageParcels parcels;  // of pReply, every one checked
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
// is something else; pReply and parcels are then that reply. A deferred
// value is uploaded only to the request that carries it
// (QuendralRows::m_setRequestLobTokens), once.
Status answerElicits(QuendralRows& rows, const platform::ContextPtr& ctx, SharedBytes& pReply,
                     MessageParcels& parcels);

// The paths a request text names as client files: the string literal
// argument of every client_file(...) call, in the text or in its comments,
// none inside another string literal or a quoted name; in text order.
std::vector<std::string> clientFilesNamed(std::string_view sText);

}  // namespace quendralsql
