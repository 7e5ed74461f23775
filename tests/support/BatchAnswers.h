// What the answer of a batch (or of a CSV import) says of each of its rows, read from the
// texts the driver hands out: the 528 of a batch whose error list cannot be read, which
// names each row's outcome, and the error list that {fn quendral_nativesql}
// {fn quendral_get_errors} reads while the session is open.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

enum class RowClaim { Executed, Failed, Unknown };

// The patterns of the answers' texts. Compiled before main, not on first use: std::regex's
// compiler fills the locale's shared character cache as it goes, so the first compiles of
// two threads race (the storm's lanes read answers at once).
namespace batchpatterns {
inline const std::regex kItem("([0-9]+)(?: through ([0-9]+))?");
inline const std::regex kOutcomeFailed(
    "(rows? [0-9, through]+) failed with Quendral Database "
    "error [0-9]+");
inline const std::regex kOutcomeUnknown(
    "whether (rows? [0-9, through]+) (?:was|were) executed is "
    "unknown \\(Quendral SQL Driver error 570\\)");
inline const std::regex kOutcomeNotExecuted(
    "(rows? [0-9, through]+) (?:was|were) not executed "
    "\\(Quendral SQL Driver error 529\\)");
inline const std::regex kListFailed("[Bb]atched statement ([0-9]+) failed to execute");
inline const std::regex kListUnknown("whether batched statement ([0-9]+) of");
}  // namespace batchpatterns

// What the 528 of a batch says of its rows when its error list cannot be read (its
// session is closed): its first line after "cannot be read: ", without the closing full
// stop; empty when it does not say.
inline std::string outcomesOf(const std::string& sError) {
    static constexpr std::string_view kHead =
        "The connection is closed, so that error string cannot be read: ";
    const std::string sLine = sError.substr(0, sError.find('\n'));
    const std::size_t u = sLine.find(kHead);
    if (u == std::string::npos || !sLine.ends_with('.'))
        return "";
    return sLine.substr(u + kHead.size(), sLine.size() - u - kHead.size() - 1);
}

// The rows a list of them names: "row 7", "rows 1 through 3, 7, 9 through 12".
inline std::vector<std::uint32_t> rowsNamed(const std::string& sRows) {
    std::vector<std::uint32_t> a;
    for (std::sregex_iterator it(sRows.begin(), sRows.end(), batchpatterns::kItem), end; it != end;
         ++it) {
        const auto uFirst = static_cast<std::uint32_t>(std::stoul((*it)[1].str()));
        const auto uLast =
            (*it)[2].matched ? static_cast<std::uint32_t>(std::stoul((*it)[2].str())) : uFirst;
        for (std::uint32_t u = uFirst; u <= uLast; ++u)
            a.push_back(u);
    }
    return a;
}

// The claims of outcomesOf's clause for rows 1..uRows (index 0 unused); none when a part
// of the clause is not one the driver writes, or a row is left unnamed without "every
// other row was executed".
inline std::optional<std::vector<RowClaim>> claimsOfOutcomes(const std::string& sOutcomes,
                                                             std::uint32_t uRows) {
    std::vector<std::optional<RowClaim>> aNamed(uRows + 1);
    bool bOthersExecuted = false;
    for (std::size_t uStart = 0; uStart < sOutcomes.size();) {
        std::size_t uEnd = sOutcomes.find("; ", uStart);
        if (uEnd == std::string::npos)
            uEnd = sOutcomes.size();
        const std::string sPart = sOutcomes.substr(uStart, uEnd - uStart);
        uStart = uEnd + 2;
        std::smatch m;
        RowClaim claim = RowClaim::Failed;
        if (sPart == "every other row was executed" || sPart == "every row was executed") {
            bOthersExecuted = true;
            continue;
        }
        if (std::regex_match(sPart, m, batchpatterns::kOutcomeUnknown))
            claim = RowClaim::Unknown;
        else if (!std::regex_match(sPart, m, batchpatterns::kOutcomeFailed) &&
                 !std::regex_match(sPart, m, batchpatterns::kOutcomeNotExecuted))
            return std::nullopt;
        for (std::uint32_t u : rowsNamed(m[1].str()))
            if (u <= uRows)
                aNamed[u] = claim;
    }
    std::vector<RowClaim> a(uRows + 1, RowClaim::Executed);
    for (std::uint32_t u = 1; u <= uRows; ++u) {
        if (!aNamed[u] && !bOthersExecuted)
            return std::nullopt;
        a[u] = aNamed[u].value_or(RowClaim::Executed);
    }
    return a;
}

// The claims of an error list for rows 1..uRows (index 0 unused): a row it names failed
// (its own database error, or 529: not executed) or is of unknown outcome (570); a row it
// does not name was executed.
inline std::vector<RowClaim> claimsOfErrorList(const std::string& sList, std::uint32_t uRows) {
    std::vector<RowClaim> a(uRows + 1, RowClaim::Executed);
    for (const auto& [pRe, claim] : {std::pair{&batchpatterns::kListFailed, RowClaim::Failed},
                                     std::pair{&batchpatterns::kListUnknown, RowClaim::Unknown}})
        for (std::sregex_iterator it(sList.begin(), sList.end(), *pRe), end; it != end; ++it) {
            const auto u = static_cast<std::uint32_t>(std::stoul((*it)[1].str()));
            if (u <= uRows)
                a[u] = claim;
        }
    return a;
}

}  // namespace testsupport
