// The texts and rules of a bulk export's sessions (see
// BulkDrainManagerBaseSessions.cpp for the sessions and the order of the
// statements on the control session). Pure functions over values.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "platform/SecretText.h"
#include "platform/sql_value.h"

namespace quendralsql {

// The delegated parameters with the overrides of the control session, or of
// a data session, which logs on with the control session's number.
platform::SecretMap bulkDrainSessionParameters(platform::SecretMap mapDelegated, bool bControl,
                                               std::uint32_t uLogonSequenceNumber);

// The application session's current database from its HELP SESSION row:
// column 74 when it is a non-empty text, else column 4 when it is a text,
// else empty.
std::string bulkDrainCurrentDatabase(std::span<const platform::sql::Value> aRow);
// The DATABASE statement for the control session; the name stays one quoted
// identifier (double quotes in it are doubled).
std::string bulkDrainDatabaseText(std::string_view sDatabase);
// "BEGIN BULKDRAIN", with " WITH NO SPOOL" when the database supports it.
std::string bulkDrainBeginText(std::uint8_t uNoSpoolSupport);

inline constexpr std::string_view kSetExportUtilityQueryBand =
    "{fn quendral_rpo(E)}SET QUERY_BAND='UtilityName=JDBCE;' FOR SESSION";
inline constexpr std::string_view kEndBulkDrain = "{fn quendral_rpo(E)}END BULKDRAIN";
inline constexpr std::string_view kMsgDrainSessionsWorkload =
    "Requested SESSIONS=%v was overridden by a Workload Management rule as a session count of %v "
    "for statement %v";

}  // namespace quendralsql
