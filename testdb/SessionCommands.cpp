/*
 * Recognises a few session statements by their leading keywords and answers them from state kept
 * here, returning nullopt for a statement that belongs elsewhere. A query band is parsed, stored
 * or merged into the session or transaction band, and then both bands are written to the engine as
 * one HELP SESSION value. The workload check spans two statements: the FOR form sets a flag that
 * the END form needs and clears. Syntax errors in a recognised statement are answered as failed
 * results, not as nullopt.
 */
#include "testdb/SessionCommands.h"

#include <algorithm>
#include <map>

#include "testdb/Catalog.h"

namespace testdb {

namespace {

// A quoted string constant at the front of s (after blanks): its value and length used.
std::optional<std::string> stringConstant(const std::string& s, std::size_t& i) {
    while (i < s.size() && s[i] == ' ') {
        ++i;
    }
    // No constant here; i has already moved past the blanks.
    if (i >= s.size() || s[i] != '\'') {
        return std::nullopt;
    }
    std::string v;
    for (std::size_t j = i + 1; j < s.size(); ++j) {
        // A doubled quote stands for one quote, a single one closes the constant. For 'a''b' the
        // value is a'b and i ends at 6, just past the closing quote.
        if (s[j] == '\'') {
            if (j + 1 < s.size() && s[j + 1] == '\'') {
                v += '\'';
                ++j;
                continue;
            }
            i = j + 1;
            return v;
        }
        v += s[j];
    }
    return std::nullopt;
}

// name=value; pairs, in order, a later pair replacing an earlier one of the same name.
std::string mergeBands(const std::string& sOld, const std::string& sNew) {
    // A vector rather than a map, so that names keep the order in which they first appeared.
    // Merging a=3;c=4; into a=1;b=2; gives a=3;b=2;c=4;
    std::vector<std::pair<std::string, std::string>> a;
    auto add = [&a](const std::string& s) {
        std::size_t b = 0;
        while (b < s.size()) {
            std::size_t e = s.find(';', b);
            if (e == std::string::npos) {
                e = s.size();
            }
            const std::string sPair = s.substr(b, e - b);
            const std::size_t uEq = sPair.find('=');
            // A piece without an equals sign, such as the empty one between two semicolons, is
            // dropped. The split is at the first equals sign, so x=1=2 has the value 1=2, and
            // names match exactly, case and blanks included.
            if (uEq != std::string::npos) {
                const std::string sName = sPair.substr(0, uEq);
                auto it = std::find_if(a.begin(), a.end(),
                                       [&](const auto& p) { return p.first == sName; });
                if (it != a.end()) {
                    it->second = sPair.substr(uEq + 1);
                } else {
                    a.emplace_back(sName, sPair.substr(uEq + 1));
                }
            }
            b = e + 1;
        }
    };
    add(sOld);
    add(sNew);
    std::string out;
    for (const auto& [n, v] : a) {
        out += n + "=" + v + ";";
    }
    return out;
}

}  // namespace

std::optional<StatementResult> SessionCommands::statement(const std::string& sStmt) {
    StatementScanner sc(sStmt);
    if (sc.keyword("SET")) {
        if (sc.keyword("QUERY_BAND")) {
            return setQueryBand(sStmt);
        }
        if (sc.keyword("SESSION")) {
            StatementScanner cs(sStmt);
            (void)cs.keyword("SET");
            (void)cs.keyword("SESSION");
            // A partial match is no error: it falls through to the general SET SESSION answer
            // below.
            if (cs.keyword("CHARACTER") && cs.keyword("SET") && cs.keyword("UNICODE") &&
                cs.keyword("PASS") && cs.keyword("THROUGH")) {
                const bool bOn = cs.keyword("ON");
                if (!bOn && !cs.keyword("OFF")) {
                    return statementFailed(sStmt, kErrSyntax,
                                           "Syntax error: PASS THROUGH ON or OFF");
                }
                m_engine.setHelpSessionValue(124, bOn ? "S" : "");
                return statementDone(sStmt, 232);
            }
            return statementDone(sStmt, 61);  // SET SESSION DateForm and the other session settings
        }
        return std::nullopt;
    }
    StatementScanner cw(sStmt);
    if (cw.keyword("CHECK") && cw.keyword("WORKLOAD")) {
        if (cw.keyword("FOR")) {
            m_bWorkloadChecked = true;
            return statementDone(sStmt, 195);
        }
        if (cw.keyword("END") && cw.atEnd()) {
            // Each END uses up one FOR, so a second END in a row fails.
            if (!m_bWorkloadChecked) {
                return statementFailed(sStmt, 8018,
                                       "CHECK WORKLOAD END without CHECK WORKLOAD FOR");
            }
            m_bWorkloadChecked = false;
            StatementResult r = statementDone(sStmt, 197);
            r.m_bResultSet = true;
            r.m_uActivityCount = 1;
            ResultColumn answer;
            answer.m_sName = "Answer";
            answer.m_type = *parseDeclaredType("CHAR(1)");
            ResultColumn sessions;
            sessions.m_sName = "Sessions";
            sessions.m_type = *parseDeclaredType("INTEGER");
            r.m_aColumns = {answer, sessions};
            // The values must stay in the order of m_aColumns: answer, then session count.
            r.m_aRows.push_back(
                {SqlValue(m_settings.m_sCheckWorkloadAnswer),
                 SqlValue(static_cast<std::int64_t>(m_settings.m_uCheckWorkloadSessions))});
            return r;
        }
        return statementFailed(sStmt, kErrSyntax,
                               "Syntax error: CHECK WORKLOAD FOR ... or CHECK WORKLOAD END");
    }
    return std::nullopt;
}

StatementResult SessionCommands::setQueryBand(const std::string& sStmt) {
    StatementScanner sc(sStmt);
    (void)sc.keyword("SET");
    (void)sc.keyword("QUERY_BAND");
    (void)sc.punct('=');
    std::string sRest = sc.rest();
    std::size_t i = 0;
    std::optional<std::string> sBand;
    StatementScanner none(sRest);
    if (none.keyword("NONE")) {
        // Empty but present, so it passes the missing-band test below. Without UPDATE it clears
        // the chosen band; with UPDATE it adds no pairs.
        sBand = "";
        sRest = none.rest();
    } else {
        sBand = stringConstant(sRest, i);
        // The offset i counts only when a constant was found; otherwise the missing band alone
        // makes the statement fail.
        sRest = sBand ? sRest.substr(i) : sRest;
    }
    StatementScanner tail(sRest);
    const bool bUpdate = tail.keyword("UPDATE");
    const bool bFor = tail.keyword("FOR");
    const bool bSession = bFor && tail.keyword("SESSION");
    const bool bTransaction = bFor && !bSession && tail.keyword("TRANSACTION");
    if (!sBand || !(bSession || bTransaction) || !tail.atEnd()) {
        return statementFailed(
            sStmt, kErrSyntax,
            "Syntax error: SET QUERY_BAND = 'name=value;...' [UPDATE] FOR SESSION "
            "or TRANSACTION");
    }
    std::string& sTarget = bSession ? m_sSessionBand : m_sTransactionBand;
    // Without UPDATE the text is stored as written; with it the band is rebuilt, so 'a=1' merged
    // into an empty band is stored as a=1;
    sTarget = bUpdate ? mergeBands(sTarget, *sBand) : *sBand;
    showQueryBands();
    return statementDone(sStmt, 165);
}

// Must run after each change to either band, since the engine holds a combined copy. Bands a=1;
// for the transaction and b=2; for the session show as "=T> a=1; =S> b=2;", and an empty band is
// left out with its marker.
void SessionCommands::showQueryBands() {
    std::string s;
    if (!m_sTransactionBand.empty()) {
        s += "=T> " + m_sTransactionBand + " ";
    }
    if (!m_sSessionBand.empty()) {
        s += "=S> " + m_sSessionBand;
    }
    m_engine.setHelpSessionValue(43, s);
}

}  // namespace testdb
