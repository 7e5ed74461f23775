// Readers of the reply parcels that concern the session as a whole or the
// outcome of one statement: the Assign reply, Failure and Error parcels,
// Success and Statement-status parcels, the success check of a whole reply,
// and the LSN and security-policy parcels of the Connect reply.
//
// Each takes a parcel view (from the parcel's first byte to the end of the
// body) and reads only the parcel's own body: a parcel too short for the
// fields read is a malformed reply, reported as a driver error.
#pragma once

#include <cstdint>
#include <string>

#include "quendralsql/ErrorUtil.h"
#include "quendralsql/WireProtocol.h"

namespace quendralsql {

class quendralConnection;

// The one database error code that is reported as a warning.
inline constexpr std::uint16_t kErrorIsReallyWarning = 3514;

// Sets the session number from the reply header and, when the first parcel is
// the assign-response parcel, the host id from its body.
Status parseAssignResponse(quendralConnection& con, ByteView message);

struct ErrorParcelDetails {
    std::uint16_t uErrorCode = 0;
    std::string sMessage;
    std::uint16_t uStatementNumber = 0;
};
Result<ErrorParcelDetails> retrieveErrorParcelDetails(quendralConnection& con, ByteView parcel);

struct ParcelWarning {
    std::uint16_t uWarningCode = 0;
    std::string sRawWarningMsg;
    std::string sWarningMsg;
};

// Code 3514 gives a warning and no error; any other code the chained
// database error.
struct ErrorParcelOutcome {
    ParcelWarning warning;
    MaybeError err;
};
ErrorParcelOutcome processErrorParcel(quendralConnection& con, const MaybeError& cause,
                                      ByteView parcel);

struct StatementOutcome {
    std::uint32_t uStatementNumber = 0;
    std::uint16_t uActivityType = 0;
    std::uint64_t uActivityCount = 0;
    ParcelWarning warning;  // for a statement-status parcel: the last warning item's code
};
Result<StatementOutcome> processSuccessParcel(quendralConnection& con, ByteView parcel);

// A non-zero status byte gives driver error 549 alongside the values read.
struct StatementStatusOutcome {
    StatementOutcome outcome;
    MaybeError err;
};
Result<StatementStatusOutcome> processStatementStatusParcel(quendralConnection& con,
                                                            ByteView parcel);

// The first parcel of a reply decides: Success is success, Failure and Error
// are the database error, a statement-status parcel is success unless its
// status byte reports failure while success is required, any other parcel
// fails only when success is required.
Status processMessageSuccessOrError(quendralConnection& con, ByteView message,
                                    bool bRequireSuccess);

Status processLSNParcel(quendralConnection& con, ByteView parcel);
Status processSecurityPolicyParcel(quendralConnection& con, ByteView parcel);

}  // namespace quendralsql
