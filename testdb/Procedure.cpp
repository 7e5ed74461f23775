/*
 * Reassembles stored-procedure texts from numbered segments and compiles them, like CALL
 * statements, into plain structures. A Start message's parcels become a segment, and the assembly
 * joins segments in order until the last one yields the whole text. The compiler splits that text
 * into parameters and body statements and turns parameter references into ? markers plus the
 * indexes they stand for. It parses a masked copy of equal length: positions are found in the
 * mask, and the pieces are cut from the original at the same offsets. Nothing is executed here,
 * and a text that cannot be read comes back as a reason.
 */
#include "testdb/Procedure.h"

#include <algorithm>
#include <cctype>

#include "testdb/Engine.h"

namespace testdb {

namespace {

std::string flavorText(std::uint16_t uFlavor) {
    return std::to_string(uFlavor);
}

}  // namespace

// Walks the parcels once with a single index; an optional parcel is passed over when another
// flavor stands in its place. Whether the options and SPOPTIONS parcels may appear in this segment
// is not judged here but in ProcedureAssembly::add, which knows what came before.
std::expected<ProcedureSegment, std::string> parseProcedureSegment(const std::vector<Parcel>& a) {
    ProcedureSegment seg;
    std::size_t i = 0;
    // Gives 0 past the end, so a list that is too short falls into the error branches instead of
    // being read out of range. Bodies are touched only after a flavor has matched, which relies on
    // none of the expected flavors being 0.
    auto flavor = [&a, &i] { return i < a.size() ? a[i].uFlavor : std::uint16_t{0}; };
    if (flavor() != kPclMultiTsr || a[i].body.size() != 3) {
        return std::unexpected("a procedure segment must begin with a MULTITSR parcel of 3 bytes");
    }
    Reader r(a[i].body);
    seg.m_uNumber = r.u16();
    const std::uint8_t uLast = r.u8();
    if (uLast > 1) {
        return std::unexpected("MULTITSR last-segment flag " + std::to_string(uLast) +
                               " is neither 0 nor 1");
    }
    seg.m_bLast = uLast == 1;
    seg.m_bLongHeader = a[i].bLongForm;
    ++i;
    if (flavor() == kPclOptions) {
        seg.m_abyOptions = Bytes(a[i].body.begin(), a[i].body.end());
        ++i;
    }
    if (flavor() != kPclIndicReq && flavor() != kPclRequest) {
        return std::unexpected("the procedure text parcel is missing (parcel " +
                               flavorText(flavor()) + " at position " + std::to_string(i + 1) +
                               ")");
    }
    seg.m_sText.assign(a[i].body.begin(), a[i].body.end());
    ++i;
    if (flavor() == kPclSpOptions) {
        if (a[i].body.size() != 2) {
            return std::unexpected("SPOPTIONS parcel of " + std::to_string(a[i].body.size()) +
                                   " bytes instead of 2");
        }
        seg.m_bSpOptions = true;
        ++i;
    }
    const std::uint16_t uResp = flavor();
    // Flavor and body size must fit together: two bytes for RESP, four for the two big forms. A
    // known flavor with another size ends in the same "unexpected parcel" reason as an unknown
    // one.
    if (uResp == kPclResp && a[i].body.size() == 2) {
        seg.m_uResponseLimit = Reader(a[i].body).u16();
    } else if ((uResp == kPclBigResp || uResp == kPclBigKeepResp) && a[i].body.size() == 4) {
        seg.m_uResponseLimit = Reader(a[i].body).u32();
    } else {
        return std::unexpected(i < a.size() ? "unexpected parcel " + flavorText(uResp) +
                                                  " at position " + std::to_string(i + 1)
                                            : std::string("the response size parcel is missing"));
    }
    seg.m_uResponseFlavor = uResp;
    ++i;
    if (i != a.size()) {
        return std::unexpected("parcel " + flavorText(flavor()) +
                               " after the response size parcel");
    }
    return seg;
}

void ProcedureAssembly::reset() {
    m_uNext = 0;
    m_bLongHeader = false;
    m_abyOptions.clear();
    // Swapping with a temporary gives up the string's storage, which clear() may keep, so a long
    // text does not hold its memory after it is finished or refused.
    std::string().swap(m_sText);
}

std::expected<std::optional<std::string>, std::string> ProcedureAssembly::add(
    ProcedureSegment seg, std::size_t uMaxBytes) {
    // The reason is built before this runs, so expected() in a message still names the awaited
    // segment although reset() then sets it back to 1.
    auto refuse = [this](std::string sReason) {
        reset();
        return std::unexpected(std::move(sReason));
    };
    const bool bFirst = seg.m_uNumber == 1;
    // After segments 1 and 2 the assembly waits for 3. A repeated 2, or a fresh start with 1, is
    // refused and drops the text, so the client has to send segment 1 once more after that.
    if (seg.m_uNumber != expected()) {
        return refuse("Procedure text segment " + std::to_string(seg.m_uNumber) +
                      " is out of step: segment " + std::to_string(expected()) + " was expected.");
    }
    if (bFirst && !seg.m_bSpOptions) {
        return refuse("The first segment of a procedure text must carry the SPOPTIONS parcel.");
    }
    if (!bFirst && (seg.m_bSpOptions || seg.m_abyOptions)) {
        return refuse("Procedure text segment " + std::to_string(seg.m_uNumber) +
                      " carries an options or SPOPTIONS parcel; only the first segment may.");
    }
    if (!bFirst && seg.m_bLongHeader != m_bLongHeader) {
        return refuse("Procedure text segment " + std::to_string(seg.m_uNumber) +
                      " has its MULTITSR parcel in another form than segment 1.");
    }
    // m_uNext has 16 bits and its 0 means that nothing is in progress: 65535 + 1 would wrap to 0
    // and the text would count as never begun. Segment 65535 is therefore accepted only as the
    // last.
    if (!seg.m_bLast && seg.m_uNumber == 0xFFFF) {
        return refuse("A procedure text may have at most 65535 segments.");
    }
    // Checked before appending, so a refused segment never enters the text. A total of exactly
    // uMaxBytes still passes.
    if (m_sText.size() + seg.m_sText.size() > uMaxBytes) {
        return refuse("The procedure text exceeds " + std::to_string(uMaxBytes) + " bytes.");
    }
    if (bFirst) {
        m_bLongHeader = seg.m_bLongHeader;
        // A missing options parcel is stored as an empty body, so options() does not tell the two
        // apart.
        m_abyOptions = seg.m_abyOptions.value_or(Bytes());
    }
    m_sText += seg.m_sText;
    if (!seg.m_bLast) {
        m_uNext = static_cast<std::uint16_t>(seg.m_uNumber + 1);
        return std::nullopt;
    }
    // The text is moved out before reset() clears it. reset() empties the options too, so a caller
    // that needs them must read options() before adding the last segment; when segment 1 is also
    // the last, they can be had only from the segment itself.
    std::string sWhole = std::move(m_sText);
    reset();
    return sWhole;
}

// Has to be asked before add(), which would take the same segment as the regular end and return
// the text. It changes nothing itself; dropping the text is left to reset(). Requiring a procedure
// in progress keeps a lone, empty segment 1 from counting as giving up.
bool ProcedureAssembly::abandons(const ProcedureSegment& seg) const {
    return inProgress() && seg.m_bLast && seg.m_sText.empty() && seg.m_uNumber == expected() &&
           !seg.m_abyOptions && !seg.m_bSpOptions && seg.m_bLongHeader == m_bLongHeader;
}

// Looks only at the first run of letters after leading white space and does not check the text:
// anything other than REPLACE, an empty text included, gives 104.
std::uint16_t procedureActivityType(const std::string& sText) {
    std::size_t i = 0;
    while (i < sText.size() && std::isspace(static_cast<unsigned char>(sText[i]))) {
        ++i;
    }
    std::string sWord;
    while (i < sText.size() && std::isalpha(static_cast<unsigned char>(sText[i]))) {
        sWord += static_cast<char>(std::toupper(static_cast<unsigned char>(sText[i++])));
    }
    return sWord == "REPLACE" ? 107 : 104;
}

namespace {

// The cast to unsigned char matters here and in the helpers below: the <cctype> functions are
// undefined for negative values other than EOF, and bytes above 0x7F are negative where char is
// signed.
bool isNameStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
// Digits, $ and # may continue a name but not start one. The period is left out, so a qualified
// name is read as separate words.
bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#';
}
bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
std::string upper(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}
std::string trimmed(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    // An all-blank text returns here, since substr with npos as its start would throw.
    if (b == std::string::npos) {
        return {};
    }
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A text with the insides of its quotes and its comments blanked out, of the same length, so
// that words, parentheses and punctuation found in it are the statement's own.
std::string masked(const std::string& s) {
    std::string m = s;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        // The quotes themselves stay and only their insides are blanked. A doubled quote closes
        // one literal and opens the next at once, so 'it''s' keeps its four quotes and loses its
        // three letters. An unclosed quote blanks the rest of the text.
        if (c == '\'' || c == '"') {
            std::size_t j = i + 1;
            while (j < s.size() && s[j] != c) {
                m[j++] = ' ';
            }
            i = j + 1;
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            while (i < s.size() && s[i] != '\n' && s[i] != '\r') {
                m[i++] = ' ';
            }
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            const std::size_t uEnd = s.find("*/", i + 2);
            const std::size_t uStop = uEnd == std::string::npos ? s.size() : uEnd + 2;
            std::fill(m.begin() + static_cast<long>(i), m.begin() + static_cast<long>(uStop), ' ');
            i = uStop;
        } else {
            ++i;
        }
    }
    return m;
}

// Reads the masked text from a position: blanks, names, parentheses.
struct Scanner {
    // A reference, so the masked text must outlive the scanner; callers keep it in a local
    // variable of its own.
    const std::string& m;
    std::size_t i = 0;
    void blanks() {
        while (i < m.size() && isBlank(m[i])) {
            ++i;
        }
    }
    // The next word (letters, digits, _ $ #), upper case; empty when none stands here.
    std::string word() {
        // Leaves i directly behind the word, which compileParameters relies on to find the word's
        // original spelling. When no word stands here, only the blanks are skipped.
        blanks();
        const std::size_t b = i;
        while (i < m.size() && isNameChar(m[i])) {
            ++i;
        }
        return upper(m.substr(b, i - b));
    }
    // The position of the parenthesis that closes the one at i; npos when none does.
    std::size_t closing() const {
        // Expects i to stand on an opening parenthesis. On an ordinary character the depth is
        // still 0 after the first step and i itself would be returned, so callers test for the
        // parenthesis first.
        int nDepth = 0;
        for (std::size_t j = i; j < m.size(); ++j) {
            nDepth += m[j] == '(' ? 1 : m[j] == ')' ? -1 : 0;
            if (nDepth == 0) {
                return j;
            }
        }
        return std::string::npos;
    }
};

// The pieces of s[b, e) between the commas outside parentheses, trimmed.
std::vector<std::string> commaList(const std::string& s, const std::string& m, std::size_t b,
                                   std::size_t e) {
    std::vector<std::string> a;
    int nDepth = 0;
    std::size_t uStart = b;
    // Runs up to and including e so that the last piece is closed as well; testing j == e first
    // keeps m[e] from being read. For "a, f(b, c)" the pieces are "a" and "f(b, c)", because the
    // second comma stands at depth 1.
    for (std::size_t j = b; j <= e; ++j) {
        if (j == e || (m[j] == ',' && nDepth == 0)) {
            a.push_back(trimmed(s.substr(uStart, j - uStart)));
            uStart = j + 1;
        } else {
            nDepth += m[j] == '(' ? 1 : m[j] == ')' ? -1 : 0;
        }
    }
    // A single empty piece means an empty list, as in "()". In "a,,b" the empty piece stays, for
    // the caller to refuse.
    if (a.size() == 1 && a[0].empty()) {
        a.clear();
    }
    return a;
}

// The position of a word outside parentheses, from b on; npos when it does not stand there.
std::size_t topLevelWord(const std::string& m, std::string_view sWord, std::size_t b) {
    int nDepth = 0;
    for (std::size_t j = b; j < m.size(); ++j) {
        nDepth += m[j] == '(' ? 1 : m[j] == ')' ? -1 : 0;
        // A word is compared only from its first character, so INTO is not found inside xINTO, and
        // a FROM within the parentheses of a subquery is passed over.
        if (nDepth != 0 || !isNameStart(m[j]) || (j > 0 && isNameChar(m[j - 1]))) {
            continue;
        }
        std::size_t k = j;
        while (k < m.size() && isNameChar(m[k])) {
            ++k;
        }
        if (upper(m.substr(j, k - j)) == sWord) {
            return j;
        }
        // The loop's own increment then lands on k, the first character behind the word, which may
        // be a parenthesis that still has to be counted.
        j = k - 1;
    }
    return std::string::npos;
}

// Ignores case. compileParameters refuses a name that this already finds, so a finished parameter
// list has at most one match.
std::optional<std::size_t> parameterIndex(const std::vector<ProcedureParameter>& a,
                                          const std::string& sName) {
    const std::string sUpper = upper(sName);
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (upper(a[k].m_sName) == sUpper) {
            return k;
        }
    }
    return std::nullopt;
}

// The statement with its parameters made markers: :name, and with bBare a parameter's bare
// name too (not one qualified, qualifying or called).
std::expected<ProcedureStatement, std::string> withMarkers(
    const std::string& s, const std::vector<ProcedureParameter>& aParams, bool bBare) {
    // Decisions are made on the mask while the text is copied from s, so a ? or :name inside a
    // literal or comment passes through unchanged.
    const std::string m = masked(s);
    ProcedureStatement st;
    std::size_t i = 0;
    while (i < s.size()) {
        const bool bColon = m[i] == ':' && i + 1 < s.size() && isNameStart(m[i + 1]);
        const bool bWordStart = isNameStart(m[i]) && (i == 0 || (!isNameChar(m[i - 1]) &&
                                                                 m[i - 1] != '.' && m[i - 1] != ':'));
        if (!bColon && !(bBare && bWordStart)) {
            // A question mark of the text's own would shift the pairing between the markers and
            // m_auMarkers.
            if (m[i] == '?') {
                return std::unexpected("a parameter marker (?) cannot stand in a procedure body");
            }
            st.m_sSql += s[i++];
            continue;
        }
        const std::size_t b = bColon ? i + 1 : i;
        std::size_t e = b;
        while (e < s.size() && isNameChar(m[e])) {
            ++e;
        }
        const std::string sName = s.substr(b, e - b);
        std::size_t k = e;
        while (k < s.size() && isBlank(m[k])) {
            ++k;
        }
        const bool bQualifiesOrCalls = k < s.size() && (m[k] == '.' || m[k] == '(');
        const auto uParam = parameterIndex(aParams, sName);
        if (bColon && !uParam) {
            return std::unexpected(":" + sName + " names no parameter of the procedure");
        }
        // With parameters a (index 0) and b (index 1) and bBare set, "SELECT a + :b" becomes
        // "SELECT ? + ?" with markers {0, 1}, while t.a, a.x and a(1) keep their names. A
        // parameter used twice gets two markers and two entries.
        if (uParam && (bColon || !bQualifiesOrCalls)) {
            st.m_sSql += '?';
            st.m_auMarkers.push_back(*uParam);
        } else {
            st.m_sSql += s.substr(i, e - i);
        }
        i = e;
    }
    return st;
}

// The parameter a statement assigns: an OUT or INOUT one.
std::expected<std::size_t, std::string> assignedParameter(
    const std::vector<ProcedureParameter>& aParams, std::string sName) {
    sName = trimmed(sName);
    if (!sName.empty() && sName[0] == ':') {
        sName.erase(0, 1);
    }
    const auto uParam = parameterIndex(aParams, sName);
    if (!uParam) {
        return std::unexpected(sName + " is no parameter of the procedure");
    }
    if (aParams[*uParam].m_mode == ParameterMode::In) {
        return std::unexpected("the IN parameter " + sName + " cannot be assigned");
    }
    return *uParam;
}

// The first word selects the form. SET and SELECT INTO both end up as a query whose row supplies
// the values for m_auTargets; the data-changing statements keep the default kind Sql and have no
// targets.
std::expected<ProcedureStatement, std::string> compileStatement(
    const std::string& s, const std::vector<ProcedureParameter>& aParams) {
    const std::string m = masked(s);
    Scanner sc{m};
    const std::string sFirst = sc.word();
    if (sFirst == "SET") {
        // The first = outside quotes and comments separates the target from the expression; later
        // ones belong to the expression.
        const std::size_t uEq = m.find('=', sc.i);
        if (uEq == std::string::npos || trimmed(s.substr(uEq + 1)).empty()) {
            return std::unexpected("SET takes the form SET parameter = expression");
        }
        auto target = assignedParameter(aParams, s.substr(sc.i, uEq - sc.i));
        if (!target) {
            return std::unexpected(target.error());
        }
        // "SET total = a + 1" becomes "SELECT ? + 1", with the index of a in m_auMarkers and that
        // of total in m_auTargets.
        auto st = withMarkers("SELECT " + trimmed(s.substr(uEq + 1)), aParams, true);
        if (st) {
            st->m_kind = ProcedureStatement::Kind::Set;
            st->m_auTargets = {*target};
        }
        return st;
    }
    if (sFirst == "SELECT" || sFirst == "SEL") {
        const std::size_t uInto = topLevelWord(m, "INTO", sc.i);
        if (uInto == std::string::npos) {
            return std::unexpected("a SELECT in a procedure body puts its row INTO parameters");
        }
        // Without a FROM the target list runs to the end of the statement.
        std::size_t uEnd = topLevelWord(m, "FROM", uInto);
        uEnd = uEnd == std::string::npos ? s.size() : uEnd;
        ProcedureStatement into;
        for (const std::string& sTarget : commaList(s, m, uInto + 4, uEnd)) {
            auto target = assignedParameter(aParams, sTarget);
            if (!target) {
                return std::unexpected(target.error());
            }
            into.m_auTargets.push_back(*target);
        }
        if (into.m_auTargets.empty()) {
            return std::unexpected("SELECT ... INTO names no parameter");
        }
        // Cuts the INTO list out: "SELECT x INTO :p FROM t" becomes "SELECT x FROM t". Bare names
        // are not replaced here, so x stays a name even when a parameter is called x.
        auto st = withMarkers(s.substr(0, uInto) + s.substr(uEnd), aParams, false);
        if (st) {
            st->m_kind = ProcedureStatement::Kind::SelectInto;
            st->m_auTargets = std::move(into.m_auTargets);
        }
        return st;
    }
    static constexpr std::string_view s_asChanging[] = {"INSERT", "INS", "UPDATE",
                                                        "UPD",    "DELETE", "DEL"};
    if (std::ranges::find(s_asChanging, sFirst) == std::end(s_asChanging)) {
        return std::unexpected("a procedure body cannot hold the statement " +
                               (sFirst.empty() ? trimmed(s).substr(0, 20) : sFirst));
    }
    return withMarkers(s, aParams, false);
}

std::expected<std::vector<ProcedureParameter>, std::string> compileParameters(
    const std::vector<std::string>& asParams) {
    std::vector<ProcedureParameter> a;
    for (const std::string& sParam : asParams) {
        const std::string m = masked(sParam);
        Scanner sc{m};
        ProcedureParameter p;
        std::string sWord = sc.word();
        if (sWord == "IN" || sWord == "OUT" || sWord == "INOUT") {
            p.m_mode = sWord == "IN"    ? ParameterMode::In
                       : sWord == "OUT" ? ParameterMode::Out
                                        : ParameterMode::InOut;
            sWord = sc.word();
        }
        const std::size_t uTypeStart = sc.i;
        // word() returned upper case, so the name is cut from the original by its length. In
        // "INOUT nTotal INTEGER" the scanner stands at 12 after the name, and 12 - 6 = 6 is where
        // nTotal begins.
        p.m_sName = sParam.substr(uTypeStart - sWord.size(), sWord.size());
        if (sWord.empty() || !isNameStart(sWord[0])) {
            return std::unexpected("a parameter lacks its name: " + sParam);
        }
        const std::string sType = trimmed(sParam.substr(uTypeStart));
        auto type = parseDeclaredType(sType);
        if (sType.empty() || !type) {
            return std::unexpected("the parameter " + p.m_sName + " has no type this database " +
                                   "knows: " + (sType.empty() ? "none" : sType));
        }
        if (parameterIndex(a, p.m_sName)) {
            return std::unexpected("the parameter " + p.m_sName + " is named twice");
        }
        p.m_type = std::move(*type);
        a.push_back(std::move(p));
    }
    return a;
}

}  // namespace

std::expected<ProcedureDefinition, std::string> compileProcedure(const std::string& sText) {
    const std::string m = masked(sText);
    Scanner sc{m};
    const std::string sVerb = sc.word();
    if ((sVerb != "CREATE" && sVerb != "REPLACE") || sc.word() != "PROCEDURE") {
        return std::unexpected("a procedure text begins with CREATE PROCEDURE or REPLACE PROCEDURE");
    }
    sc.blanks();
    ProcedureDefinition def;
    // The name ends at a blank, an opening parenthesis or a semicolon, so a qualified name such as
    // db.proc is taken as one piece.
    while (sc.i < m.size() && !isBlank(m[sc.i]) && m[sc.i] != '(' && m[sc.i] != ';') {
        def.m_sName += static_cast<char>(std::toupper(static_cast<unsigned char>(m[sc.i++])));
    }
    sc.blanks();
    if (sc.i < m.size() && m[sc.i] == '(') {
        const std::size_t uClose = sc.closing();
        if (uClose == std::string::npos) {
            return std::unexpected("the parameter list is not closed");
        }
        auto params = compileParameters(commaList(sText, m, sc.i + 1, uClose));
        if (!params) {
            return std::unexpected(params.error());
        }
        def.m_aParameters = std::move(*params);
        sc.i = uClose + 1;
    }
    if (sc.word() != "BEGIN") {
        return std::unexpected("the body begins with BEGIN");
    }
    const std::size_t uBody = sc.i;
    // Comments are blanks in the mask, so a text closing with "END; -- done" is still seen to end
    // with END.
    std::size_t uEnd = m.find_last_not_of(" \t\r\n;");
    uEnd = uEnd == std::string::npos ? 0 : uEnd + 1;
    // The length test comes first so that the subtractions cannot reach back before the body. The
    // character in front must not belong to a name, or a body ending in WEEKEND would pass.
    if (uEnd < uBody + 3 || upper(m.substr(uEnd - 3, 3)) != "END" ||
        (uEnd - 3 > uBody && isNameChar(m[uEnd - 4]))) {
        return std::unexpected("the body ends with END");
    }
    // The parameters must be in place by now, since each statement is resolved against them. The
    // first statement that fails ends the compilation with its reason alone.
    for (const std::string& sStmt : splitStatements(sText.substr(uBody, uEnd - 3 - uBody))) {
        auto st = compileStatement(sStmt, def.m_aParameters);
        if (!st) {
            return std::unexpected(st.error());
        }
        def.m_aBody.push_back(std::move(*st));
    }
    return def;
}

// The outer optional tells whether the statement is a CALL at all, the inner expected whether it
// could be read, so a caller can pass other statements on without treating them as errors.
std::optional<std::expected<ProcedureCall, std::string>> parseProcedureCall(
    const std::string& sStmt) {
    const std::string m = masked(sStmt);
    Scanner sc{m};
    if (sc.word() != "CALL") {
        return std::nullopt;
    }
    sc.blanks();
    ProcedureCall call;
    while (sc.i < m.size() && !isBlank(m[sc.i]) && m[sc.i] != '(' && m[sc.i] != ';') {
        call.m_sName += static_cast<char>(std::toupper(static_cast<unsigned char>(m[sc.i++])));
    }
    if (call.m_sName.empty()) {
        return std::unexpected(std::string("CALL names no procedure"));
    }
    sc.blanks();
    if (sc.i < m.size() && m[sc.i] == '(') {
        const std::size_t uClose = sc.closing();
        if (uClose == std::string::npos) {
            return std::unexpected(std::string("the argument list is not closed"));
        }
        call.m_asArguments = commaList(sStmt, m, sc.i + 1, uClose);
        sc.i = uClose + 1;
    }
    sc.blanks();
    // Only blanks and comments may follow the call; a closing semicolon is refused, so the
    // statement has to arrive without one. "CALL p" and "CALL p()" both give no arguments, while
    // "CALL p(1,,2)" fails on its empty one.
    if (sc.i != m.size() || std::ranges::any_of(call.m_asArguments, &std::string::empty)) {
        return std::unexpected(std::string("CALL takes the form CALL name (argument, ...)"));
    }
    return call;
}

// The test for an empty text must come before s[0] is read. Qualified names, quoted names and
// numbers are not plain.
bool isPlainName(const std::string& s) {
    return !s.empty() && isNameStart(s[0]) && std::ranges::all_of(s, isNameChar);
}

}  // namespace testdb
