// The two settings the bulk jobs copy from the application's session into
// the sessions they open, picked out of the row that HELP SESSION returns:
//   column 43   the query band text: the transaction query band follows the
//               marker "=T> ", the session query band the marker "=S> ";
//   column 124  the Unicode pass-through setting ("S" when it is on).
// A column counts only when the row has it and it holds a text; otherwise it
// is the empty text. The extraction never fails: a short row or a cell of
// another kind gives empty texts and false. Pure functions of the row.
//
// executeHelpSession reads the row on a session: it runs the request through
// the session's query operation and fetches the first row; the rows are
// closed before it returns, whatever happened.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/sql_value.h"
#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

class quendralConnection;

// The request that reads the row: response mode E, fake result sets and
// typed values off, so the row holds plain host values.
inline constexpr std::string_view kHelpSessionRequest =
    "{fn quendral_rpo(E)}{fn quendral_fake_result_sets_off}{fn quendral_values_off}HELP SESSION";

inline constexpr std::size_t kHelpSessionQueryBandColumn = 43;
inline constexpr std::size_t kHelpSessionUnicodePassThroughColumn = 124;

// [0] the transaction query band, [1] the session query band, [2] always
// empty. Everything from a marker to the other marker, or to the end, is that
// marker's band; text before the first marker is ignored; each band is
// stripped of surrounding white space.
std::array<std::string, 3> getQueryBandFromHelpSessionResult(
    std::span<const platform::sql::Value> aRow);

// The row's values with one cell per result column, and the failure of the
// request (no cells then) or of the fetch (the cells stay unset; a result
// without a row is such a failure). A failure to close the rows follows the
// other failure, or is the failure when there was none.
struct HelpSessionRow {
    std::vector<platform::sql::Value> aValues;
    MaybeError err;
};
HelpSessionRow executeHelpSession(quendralConnection& con, const platform::ContextPtr& ctx);

// Whether column 124, stripped of surrounding white space, is "S" in any case.
bool getUnicodePassThroughFromHelpSessionResult(std::span<const platform::sql::Value> aRow);

}  // namespace quendralsql
