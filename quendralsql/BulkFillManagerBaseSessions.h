// The sessions of a bulk load: how many data sessions it may open, and the
// parameters each kind of session opens with.
//
//   session          tmode  connect_function  logon_sequence_number  partition
//   control          QUEN   1                 -                      -
//   second           QUEN   2                 the control session's  -
//   data (n of them) -      2                 the control session's  bulkfill
//
// Every session starts from the application session's delegated parameters.
//
// The count: when the database supports CHECK WORKLOAD and the request is
// governed (or the database fails fast), the workload manager answers Y and a
// count, which the requested count may lower; otherwise the default rule: the
// requested count up to the AMP count, or without a request the AMP count up
// to 8. A job always gets at least one data session, also from a database
// that reports no AMPs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/SecretText.h"
#include "platform/sql_value.h"
#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

struct ConParams;
class quendralConnection;

inline constexpr std::uint32_t kBulkFillDefaultMaxSessions = 8;

enum class BulkFillSessionKind { Control, Second, Data };

// The delegated parameters with the overrides of the kind; uLogonSequenceNumber
// is the control session's (unused for the control session itself).
platform::SecretMap bulkFillSessionParameters(platform::SecretMap mapDelegated,
                                              BulkFillSessionKind kind,
                                              std::uint32_t uLogonSequenceNumber);

// The parameters a bulk job's sessions start from: the application session's
// delegated ones and its limits, the logon time-out of the application
// session and the time-out of the request the job runs for (uRequestTimeout,
// seconds), so that every logon and request of the job ends where the
// application's own would.
platform::SecretMap bulkJobDelegatedParameters(const ConParams& appParams,
                                               std::uint32_t uRequestTimeout);

struct SessionCount {
    std::uint32_t uPermitted = 0;
    // The permitted count is below the requested one (warnings 511 / 569).
    bool bOverridden = false;
};

// The default rule.
SessionCount defaultSessionCount(std::uint32_t uRequested, std::uint16_t uAMPCount);

// The failure of opening a bulk job's sessions (err) as the job reports it. When
// the request's cancel or time-out (ctx) cut the opening short, the application
// session (appCon) reports that first: a session cut short in its logon has no
// session number yet. Its own interrupt error adds nothing and is dropped; any
// other failure is kept as the cause. Otherwise err as it is.
Error sessionsOpenFailure(const quendralConnection& appCon, const platform::ContextPtr& ctx,
                          const Error& err);

// Whether the count is asked of the workload manager.
bool wantsCheckWorkload(std::uint8_t uCheckWorkloadSupport, bool bGoverned,
                        std::uint8_t uFailFastSupport);

// The requests of the CHECK WORKLOAD exchange, in order.
inline constexpr std::string_view kSetUtilityQueryBand =
    "{fn quendral_rpo(E)}SET QUERY_BAND='UtilityName=JDBCL;' FOR SESSION";
inline constexpr std::string_view kUnicodePassThroughOn =
    "{fn quendral_rpo(E)}SET SESSION CHARACTER SET UNICODE PASS THROUGH ON";
// The application session's query band copied to the control session; the
// band is a quoted literal (apostrophes doubled), so a band that holds an
// apostrophe stays one literal.
std::string copySessionQueryBandText(std::string_view sSessionQueryBand);
std::string checkWorkloadForText(std::string_view sBeginLoading);
// Governed requests ask plainly; others ask to fail fast.
std::string checkWorkloadEndText(bool bGoverned);

// What the CHECK WORKLOAD END reply says.
struct WorkloadAnswer {
    // Set: the permitted count (and whether it is below the requested one).
    std::optional<SessionCount> count;
    // Otherwise the TRACE line explaining why the default rule applies
    // (empty when the reply had no usable shape).
    std::string sDefaultReason;
};
// aColumns: the reply's column names; aRow: its first row (empty when it has
// none). sEndText: the CHECK WORKLOAD END request text, for the reason; sJob:
// the job's name the reason starts with.
WorkloadAnswer interpretCheckWorkloadReply(std::uint32_t uRequested,
                                           std::span<const std::string> aColumns,
                                           std::span<const platform::sql::Value> aRow,
                                           std::string_view sEndText,
                                           std::string_view sJob = "BulkFill");

inline constexpr std::string_view kMsgSessionsAmpLimit =
    "Requested SESSIONS=%v was overridden by the Quendral Database AMP limit as a session count of "
    "%v for statement %v";
inline constexpr std::string_view kMsgSessionsWorkload =
    "Requested SESSIONS=%v was overridden by the Quendral Database as a session count of %v for "
    "statement %v";

}  // namespace quendralsql
