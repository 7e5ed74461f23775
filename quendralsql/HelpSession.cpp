/*
 * Runs the session help request and picks single settings out of the one row it returns, by column
 * position. executeHelpSession does the query and always closes the rows it got; the two other
 * functions do no I/O and read a row passed to them. For these a missing column or one that is not
 * text counts as empty, so they report no errors.
 */
#include "quendralsql/HelpSession.h"

#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralRows.h"
#include "quendralsql/QuendralStatement.h"
#include "quendralsql/Util.h"

namespace quendralsql {

namespace {

constexpr std::string_view kTransactionMarker = "=T> ";
constexpr std::string_view kSessionMarker = "=S> ";
// band() skips either marker by the length of the first.
static_assert(kTransactionMarker.size() == kSessionMarker.size());

// The view points into the value in aRow and is valid only as long as that is.
std::string_view textColumn(std::span<const platform::sql::Value> aRow, std::size_t uColumn) {
    if (uColumn >= aRow.size())
        return {};
    const std::string* ps = aRow[uColumn].get<std::string>();
    return ps ? std::string_view(*ps) : std::string_view();
}

// The text from the end of the marker at uAt up to uEnd (npos: the end).
std::string band(std::string_view s, std::size_t uAt, std::size_t uEnd) {
    const std::size_t uStart = uAt + kTransactionMarker.size();
    const std::string_view sBand =
        uEnd == std::string_view::npos ? s.substr(uStart) : s.substr(uStart, uEnd - uStart);
    return std::string(trimSpaceUTF8(sBand));
}

}  // namespace

std::array<std::string, 3> getQueryBandFromHelpSessionResult(
    std::span<const platform::sql::Value> aRow) {
    // Transaction band first, session band second; the third text is left empty here.
    std::array<std::string, 3> a;
    const std::string_view s = textColumn(aRow, kHelpSessionQueryBandColumn);
    if (s.empty())
        return a;
    const std::size_t uT = s.find(kTransactionMarker);
    const std::size_t uS = s.find(kSessionMarker);
    constexpr std::size_t npos = std::string_view::npos;
    // Each band ends where the other marker starts, whichever comes first. "=T> a=1; =S> b=2;" has
    // its markers at 0 and 9 and gives "a=1;" and "b=2;".
    if (uT != npos && uS != npos) {
        if (uS > uT) {
            a[0] = band(s, uT, uS);
            a[1] = band(s, uS, npos);
        } else {
            a[0] = band(s, uT, npos);
            a[1] = band(s, uS, uT);
        }
    } else if (uT != npos) {
        a[0] = band(s, uT, npos);
    } else if (uS != npos) {
        a[1] = band(s, uS, npos);
    }
    return a;
}

HelpSessionRow executeHelpSession(quendralConnection& con, const platform::ContextPtr& ctx) {
    HelpSessionRow out;
    RowsOutcome query = connectionQueryContext(con, ctx, std::string(kHelpSessionRequest), {});
    if (query.err || !query.rows) {
        // Rows can come along with an error; they are closed all the same, and a failure of that
        // is chained to the first error.
        out.err = query.err ? query.err
                            : con.makeDriverError(std::nullopt, "HELP SESSION returned no rows");
        if (query.rows)
            out.err = chainError(out.err, errorOf(query.rows->closeRows()));
        return out;
    }
    QuendralRows& rows = *query.rows;
    // Next fills the values in place, so there must be one for each column beforehand.
    out.aValues.resize(rows.Columns().size());
    const platform::sql::CursorResult next = rows.Next(out.aValues);
    if (!next)
        out.err = Error(next.error().text());
    else if (*next == platform::sql::Cursor::EndOfRows)
        out.err = con.makeDriverError(std::nullopt, "HELP SESSION returned no row");
    // Reached whether or not a row was read. A failed close alone also sets err, even though the
    // values were filled.
    out.err = chainError(out.err, errorOf(rows.closeRows()));
    return out;
}

// Ignores case and surrounding space; an empty or missing column gives false.
bool getUnicodePassThroughFromHelpSessionResult(std::span<const platform::sql::Value> aRow) {
    return equalFoldASCII(trimSpaceUTF8(textColumn(aRow, kHelpSessionUnicodePassThroughColumn)),
                          "S");
}

}  // namespace quendralsql
