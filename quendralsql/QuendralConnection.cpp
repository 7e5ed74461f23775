/*
 * Gives a connection its identity and ties the library's free error and warning functions to its
 * state. Most error builders here pass errorOrigin(), which gathers the session number, logon
 * mechanism and open-sequence flag, on to the function of the same name in the namespace. The
 * security and database error builders also write trace or debug output under this connection's
 * log settings.
 */
#include "quendralsql/QuendralConnection.h"

#include "quendralsql/SecurityShim.h"
#include "quendralsql/Util.h"
#include "quendralsql/Version.h"
#include "quendralsql/WireProtocol.h"

namespace quendralsql {

// Shared by all connections of the process. fetch_add returns the old value, so the first
// connection gets 1, and connections created on several threads at once still get different
// numbers.
std::atomic<std::uint64_t> g_uConnectionCount{0};

quendralConnection::quendralConnection(std::shared_ptr<ConParams> params)
    : m_sConnectionID(formatUint64(g_uConnectionCount.fetch_add(1) + 1, 16)),
      m_params(std::move(params)) {
    // Tests the member, as the argument has been moved from. A null argument becomes a default
    // ConParams.
    if (!m_params)
        m_params = std::make_shared<ConParams>();
}

quendralConnection::~quendralConnection() = default;

std::string quendralConnection::String() const {
    return formatText("%v con=%p sess=%v", G_sVersionNumber.get(), static_cast<const void*>(this),
                      m_uSessionNumber);
}

// An explicit "ANSI" decides alone; "DEFAULT" defers to the second argument, where only "A" gives
// true. The comparison is exact, so "ansi" gives false, as does any other mode.
bool quendralConnection::isAnsiTransactionMode(std::string_view sTMode,
                                               std::string_view sDefaultTransactionSemantics) {
    return sTMode == "ANSI" || (sTMode == "DEFAULT" && sDefaultTransactionSemantics == "A");
}

// Built afresh on each call, so an error carries the session number and open-sequence flag as they
// stand when it is made.
ErrorOrigin quendralConnection::errorOrigin() const {
    return ErrorOrigin{m_uSessionNumber, m_params ? m_params->M_sLogMech : std::string(),
                       m_bInOpenSequence};
}

Error quendralConnection::makeSecurityError(std::string_view sFunctionName, std::uint32_t uMajor,
                                            std::uint32_t uMinor, const MaybeError& cause) const {
    TraceScope trace(logMask(), "makeSecurityError");
    trace.enter("%v", this);
    // The text is looked up from this connection's security context and both status codes before
    // the error is built, since the error includes it.
    const std::string sStatusText = securityShim()->statusText(m_pSecurity, uMajor, uMinor);
    Error err = quendralsql::makeSecurityError(errorOrigin(), sFunctionName, uMajor, uMinor,
                                               sStatusText, cause);
    QSQL_DEBUG(this, "makeSecurityError: %v %v", this, err);
    return err;
}

Error quendralConnection::formatDatabaseError(const MaybeError& cause, std::uint16_t uCode,
                                              std::string_view sMessage) const {
    return quendralsql::formatDatabaseError(errorOrigin(), cause, uCode, sMessage);
}

Error quendralConnection::makeChainedDatabaseError(const MaybeError& cause,
                                                   std::span<const std::uint8_t> parcel) const {
    TraceScope trace(logMask(), "makeChainedDatabaseError");
    trace.enter("%v", this);
    Error err = quendralsql::makeChainedDatabaseError(errorOrigin(), cause, parcel);
    // The error is built either way; only the flavor lookup and the formatting are saved when
    // debug logging is off.
    if (hasDebugLog()) {
        // Only Failure and Error parcels carry database errors.
        const std::uint16_t uFlavor = cookedParcelFlavor(parcel);
        const std::string sFlavor = uFlavor == PCLFAILURE || uFlavor == PCLERROR
                                        ? std::string(flavorName(uFlavor))
                                        : formatUint64(uFlavor, 10);
        debugLog(formatText("makeChainedDatabaseError: %v %v %v", this, sFlavor, err));
    }
    return err;
}

// Starts a chain with no earlier cause, and by going through the chained form gets the same
// tracing and debug line.
Error quendralConnection::makeDatabaseError(std::span<const std::uint8_t> parcel) const {
    return makeChainedDatabaseError(std::nullopt, parcel);
}

// Takes no origin, unlike formatDriverWarning(), so nothing of this connection's state reaches the
// text.
std::string quendralConnection::formatDatabaseWarning(std::uint16_t uCode,
                                                      std::string_view sMessage) const {
    return quendralsql::formatDatabaseWarning(uCode, sMessage);
}

std::string quendralConnection::formatDriverWarning(std::int64_t nCode,
                                                    std::string_view sMessage) const {
    return quendralsql::formatDriverWarning(errorOrigin(), nCode, sMessage);
}

MaybeError quendralConnection::makeInterruptError(const std::optional<std::string>& contextError,
                                                  bool bAbortSent) const {
    return quendralsql::makeInterruptError(errorOrigin(), contextError, bAbortSent);
}

// Separate from the overload above so that an earlier error can be handed on as the cause.
MaybeError quendralConnection::makeInterruptError(const std::optional<std::string>& contextError,
                                                  bool bAbortSent, const MaybeError& cause) const {
    return quendralsql::makeInterruptError(errorOrigin(), contextError, bAbortSent, cause);
}

// The namespace qualifier is needed here: without it the name would resolve to this member, which
// would call itself without end. The same holds for getErrorCode() and formatDatabaseWarning().
MaybeError quendralConnection::chainErrors(const MaybeError& chain, const MaybeError& err) const {
    return quendralsql::chainErrors(chain, err);
}

std::int64_t quendralConnection::getErrorCode(const MaybeError& err) const {
    return quendralsql::getErrorCode(err);
}

// The log mask is all that this and the base name lookup take from the connection.
std::string quendralConnection::getOSProgramName() const {
    return quendralsql::getOSProgramName(logMask());
}

std::string quendralConnection::getOSProgramBaseName() const {
    return quendralsql::getOSProgramBaseName(logMask());
}

}  // namespace quendralsql
