// The request-text scanner: one pass over an advancing view of the text,
// appending to the output. See NativeSQL.h.
//
// Scanner states: 0 normal text, 1 line comment, 2 block comment, 3 quoted
// string, 4 quoted identifier, 5 pass-through section. In each state only a
// few bytes can start something (a token, a brace, a parenthesis of an open
// clause); the bytes in between are copied as one run. A run never splits a
// UTF-8 sequence that a step would consume whole, since every byte that can
// start something is ASCII and no valid sequence holds an ASCII byte.
#include <re2/re2.h>

#include <array>
#include <bit>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quendralsql/BulkJob.h"
#include "quendralsql/ClientFile.h"
#include "quendralsql/Config.h"
#include "quendralsql/NativeSQL.h"
#include "quendralsql/NativeSQLDispatch.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/StartupState.h"
#include "quendralsql/Util.h"

namespace quendralsql {

namespace {

enum ScanState : int {
    kNormal = 0,
    kLineComment = 1,
    kBlockComment = 2,
    kQuoted = 3,
    kIdentifier = 4,
    kPassThru = 5,
};

// processToken's table: in the required state, when the input begins with
// one of the texts, the FIRST text is appended and consumed and the state
// changes.
struct Token {
    ScanState required;
    std::string_view sFirst;
    std::string_view sSecond;  // empty: only one text
    ScanState next;
};
constexpr Token kTokens[] = {
    {kNormal, "\r", "\n", kNormal},
    {kNormal, "'", "", kQuoted},
    {kQuoted, "'", "", kNormal},
    {kNormal, "\"", "", kIdentifier},
    {kIdentifier, "\"", "", kNormal},
    {kNormal, "--", "", kLineComment},
    {kLineComment, "\r", "\n", kNormal},
    {kNormal, "/*", "", kBlockComment},
    {kBlockComment, "*/", "", kNormal},
    {kNormal, "@BEGIN_PASS_THRU", "", kPassThru},
    {kPassThru, "@END_PASS_THRU", "", kNormal},
};

struct ClausePattern {
    const RE2& (*re)();
    std::string_view sReplace;
    bool bFunc;
    bool bCall;
};
const ClausePattern kClausePatterns[] = {
    {reD, "date ", false, false},
    {reT, "time ", false, false},
    {reTS, "timestamp ", false, false},
    {reFN, "", true, false},
    {reOJ, "", false, false},
    {reCALL, "call ", false, true},
    {reESCAPE, "escape ", false, false},
};

// ---- runs of ordinary bytes ---------------------------------------------------------

#if defined(__SSE2__)
// Sixteen bytes compared at once (vector extensions rather than the
// intrinsics headers, which some compiler set-ups here cannot mix).
using Bytes16 = signed char __attribute__((vector_size(16)));
using Chars16 = char __attribute__((vector_size(16)));
#endif

// The bytes that can start something in one state. The count is part of the
// type, so that the comparisons unroll; the comparison operands are made once.
template <std::size_t N>
class ByteSet {
public:
    explicit ByteSet(const char (&ac)[N + 1]) {
        for (std::size_t i = 0; i < N; ++i) {
            m_ac[i] = ac[i];
#if defined(__SSE2__)
            m_aNeedles[i] = Bytes16{} + static_cast<signed char>(ac[i]);
#endif
        }
    }
    bool contains(char c) const {
        for (char b : m_ac)
            if (b == c)
                return true;
        return false;
    }
    // The number of leading bytes of the text that are not in the set.
    std::size_t span(const char* p, std::size_t n) const {
        std::size_t i = 0;
#if defined(__SSE2__)
        for (; i + 16 <= n; i += 16) {
            Bytes16 v;
            std::memcpy(&v, p + i, sizeof v);
            const Bytes16 hit = matches(v, std::make_index_sequence<N>());
            if (const int bits = __builtin_ia32_pmovmskb128(std::bit_cast<Chars16>(hit)); bits != 0)
                return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
        }
#endif
        for (; i < n; ++i)
            if (contains(p[i]))
                return i;
        return n;
    }

private:
#if defined(__SSE2__)
    template <std::size_t... K>
    Bytes16 matches(const Bytes16& v, std::index_sequence<K...>) const {
        return ((v == m_aNeedles[K]) | ...);
    }
    std::array<Bytes16, N> m_aNeedles{};
#endif
    std::array<char, N> m_ac{};
};
template <std::size_t M>
ByteSet(const char (&)[M]) -> ByteSet<M - 1>;

const ByteSet kNormalBytes("\r\n'\"-/@{}");
const ByteSet kNormalInClauseBytes("\r\n'\"-/@{}(),");
const ByteSet kLineCommentBytes("\r\n");

std::size_t ordinaryRun(ScanState state, bool bClauseOpen, std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    auto toFirst = [p, n](char c) {
        const void* q = std::memchr(p, c, n);
        return q ? static_cast<std::size_t>(static_cast<const char*>(q) - p) : n;
    };
    switch (state) {
        case kNormal:
            return bClauseOpen ? kNormalInClauseBytes.span(p, n) : kNormalBytes.span(p, n);
        case kLineComment:
            return kLineCommentBytes.span(p, n);
        case kBlockComment:
            return toFirst('*');
        case kQuoted:
            return toFirst('\'');
        case kIdentifier:
            return toFirst('"');
        case kPassThru:
            return toFirst('@');
    }
    return 0;
}

// The token of kTokens that the input begins with in the state; null for none.
const Token* tokenAt(ScanState state, std::string_view sInput) {
    const char c = sInput.front();
    for (const Token& t : kTokens) {
        if (state != t.required || (c != t.sFirst[0] && (t.sSecond.empty() || c != t.sSecond[0])))
            continue;
        if (sInput.starts_with(t.sFirst) || (!t.sSecond.empty() && sInput.starts_with(t.sSecond)))
            return &t;
    }
    return nullptr;
}

// ---- the scan ------------------------------------------------------------------------

// How often the scan looks at the call's context: every this many steps, and
// after every function clause it closes (whose rewrite copies the clause).
constexpr unsigned kStepsPerContextCheck = 256;

class Scanner {
public:
    Scanner(NativeSQLScan& scan, std::string_view sInput, bool bPartitionBulkDrain,
            const platform::ContextPtr& ctx)
        : m_scan(scan), m_sInput(sInput), m_bPartitionBulkDrain(bPartitionBulkDrain), m_ctx(ctx) {
        m_sOutput.reserve(sInput.size() + 16);
    }

    Status run() {
        while (!m_sInput.empty()) {
            if (++m_uSteps % kStepsPerContextCheck == 0)
                if (auto st = checkContext(); !st)
                    return st;
            // A bulk-export data session's binary block ends the text and is
            // never scanned. Checked before every step.
            const bool bBlockPossible = m_bPartitionBulkDrain && m_scan.rows.m_bSendOnly;
            if (bBlockPossible &&
                static_cast<std::int64_t>(m_sInput.size()) == m_scan.con.m_nBulkDrainReqMsgLen) {
                m_sOutput.append(m_sInput);
                m_uPassedOn = m_sInput.size();
                break;
            }
            if (!bBlockPossible) {
                const std::size_t n = ordinaryRun(m_state, !m_stack.empty(), m_sInput);
                if (n > 0) {
                    m_sOutput.append(m_sInput.substr(0, n));
                    m_sInput.remove_prefix(n);
                    continue;
                }
            }
            auto consumed = step();
            if (!consumed)
                return fail(consumed.error());
            m_sInput.remove_prefix(*consumed);
        }
        if (!m_stack.empty())
            return fail(driverError("Missing escape syntax character }"));
        return ok();
    }

    std::string takeOutput() { return std::move(m_sOutput); }
    // The bytes at the end of the text that went out unscanned (a block).
    std::size_t passedOn() const { return m_uPassedOn; }

private:
    template <class... A>
    Error driverError(std::string_view sFormat, const A&... args) const {
        return m_scan.con.makeDriverError(std::nullopt, sFormat, args...);
    }

    // A cancel, a close or the request's time-out ends the translation as it
    // ends every other step of the call: nothing has been sent.
    Status checkContext() {
        if (!m_ctx)
            return ok();
        if (auto sErr = m_ctx->errNow())
            return fail(*m_scan.con.makeInterruptError(sErr, false));
        return ok();
    }

    // One step at the start of the input; the number of bytes it consumed.
    Result<std::size_t> step() {
        if (const Token* t = tokenAt(m_state, m_sInput)) {
            m_sOutput.append(t->sFirst);
            m_state = t->next;
            return t->sFirst.size();
        }
        if (m_state == kNormal && m_sInput.front() == '{')
            return openClause();
        if (m_state == kNormal && m_sInput.front() == '}')
            return closeClause();
        if (m_state == kNormal && !m_stack.empty())
            if (auto st = applyParenthesisRules(m_sInput.front()); !st)
                return fail(st.error());
        const std::size_t n = decodeRuneUTF8(m_sInput).second;
        m_sOutput.append(m_sInput.substr(0, n));
        return n;
    }

    Result<std::size_t> openClause() {
        // A function clause's rewrite copies the text of the clauses open
        // inside it, so the nesting is bounded to keep the work linear in the
        // text.
        if (m_stack.size() >= kMaxEscapeNesting)
            return fail(driverError("Escape syntax is nested more than %v levels deep",
                                    kMaxEscapeNesting));
        blockElement e;
        e.iBlockStart = static_cast<std::int64_t>(m_sOutput.size());
        const re2::StringPiece sText(m_sInput.data(), m_sInput.size());
        for (const ClausePattern& c : kClausePatterns) {
            re2::StringPiece match;
            if (!c.re().Match(sText, 0, sText.size(), RE2::ANCHOR_START, &match, 1))
                continue;
            m_sOutput.append(c.sReplace);
            e.bFunc = c.bFunc;
            e.bCall = c.bCall;
            m_stack.push_back(std::move(e));
            return match.size();
        }
        return fail(driverError("Unrecognized escape syntax %v", m_sInput));
    }

    Result<std::size_t> closeClause() {
        if (m_stack.empty())
            return fail(driverError("Unexpected escape syntax character }"));
        const blockElement e = std::move(m_stack.back());
        m_stack.pop_back();
        if (e.nParenDepth > 0)
            return fail(driverError("Too many open parentheses inside escape syntax"));
        if (e.bCall && e.nParenPairCount == 0) {
            while (!m_sOutput.empty() && m_sOutput.back() == ';')
                m_sOutput.pop_back();
            m_sOutput.append("()");
        } else if (e.bFunc) {
            if (auto st = processEscapeBlock(m_scan, e, m_sOutput); !st)
                return fail(st.error());
            // After the clause, so that a call ended here knows what the clause
            // noted of the request (a receive-only scope gives up its reply).
            if (auto st = checkContext(); !st)
                return fail(st.error());
        }
        return 1;
    }

    Status applyParenthesisRules(char c) {
        blockElement& e = m_stack.back();
        const auto iHere = static_cast<std::int64_t>(m_sOutput.size());
        if (c == '(') {
            if (e.nParenDepth == 0) {
                if (e.nParenPairCount > 0)
                    return fail(driverError("Too many pairs of parentheses inside escape syntax"));
                e.aiSeparators.push_back(iHere);
            }
            ++e.nParenDepth;
        } else if (c == ')') {
            --e.nParenDepth;
            if (e.nParenDepth == 0) {
                ++e.nParenPairCount;
                e.aiSeparators.push_back(iHere);
            } else if (e.nParenDepth < 0) {
                return fail(driverError("Too many close parentheses inside escape syntax"));
            }
        } else if (c == ',' && e.nParenDepth == 1) {
            e.aiSeparators.push_back(iHere);
        }
        return ok();
    }

    NativeSQLScan& m_scan;
    std::string_view m_sInput;  // not yet scanned
    bool m_bPartitionBulkDrain;
    ScanState m_state = kNormal;
    const platform::ContextPtr& m_ctx;
    std::vector<blockElement> m_stack;
    std::string m_sOutput;
    std::size_t m_uPassedOn = 0;
    std::uint64_t m_uSteps = 0;
};

bool equalsIgnoreASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

std::string joinLines(const std::vector<std::string>& as) {
    std::string s;
    for (std::size_t i = 0; i < as.size(); ++i) {
        if (i > 0)
            s.push_back('\n');
        s += as[i];
    }
    return s;
}

// The job filed under the text, as the interface both kinds share; null for
// no entry, an empty entry or a job whose Value() is gone.
const bulkManager* liveBulkJob(const quendralConnection& con, std::string_view sKey) {
    auto it = con.m_mapRequestToManager.find(std::string(sKey));
    if (it == con.m_mapRequestToManager.end())
        return nullptr;
    return std::visit(
        [](const auto& p) -> const bulkManager* {
            if (!p)
                return nullptr;
            return p->Value();
        },
        it->second);
}

// ---- tail checks ------------------------------------------------------------------------

Status checkFieldDelimiters(const quendralConnection& con, const NativeSQLFields& rows) {
    if (rows.m_sFieldSeparator == rows.m_sFieldQuote)
        return fail(con.makeDriverErrorCode(
            std::nullopt, 550,
            "Different values must be specified for the field quote and field separator "
            "characters, but the same value %v was used",
            rows.m_sFieldQuote));
    return ok();
}

Status checkExportFile(const quendralConnection& con, NativeSQLFields& rows) {
    if (rows.m_sExportPathName.empty())
        return ok();
    if (rows.m_bNoExecute) {
        rows.m_sExportPathName.clear();
        rows.m_nFileExporterType = kNoFileExporter;
        return ok();
    }
    // Only QUENDRAL_WRITE_CSV names an export's file (a bulk export's data
    // session names it too, with the job's own writer set after it).
    if (auto st = ensureWritableFile(rows.m_sExportPathName); !st)
        return fail(con.makeDriverErrorCode(
            st.error(), 548, "Escape function QUENDRAL_WRITE_CSV specifies an inaccessible file %v",
            rows.m_sExportPathName));
    return ok();
}

Status resolveLogonSequenceNumber(const quendralConnection& con, NativeSQLFields& rows) {
    if (!rows.m_bNoExecute)
        return fail(con.makeDriverError(std::nullopt,
                                        "Escape function quendral_nativesql is required with "
                                        "escape function quendral_logon_sequence_number"));
    if (rows.m_bGetErrors)
        return fail(con.makeDriverError(std::nullopt,
                                        "Escape functions quendral_logon_sequence_number and "
                                        "quendral_get_errors cannot be used together"));
    if (rows.m_bGetWarnings)
        return fail(con.makeDriverError(std::nullopt,
                                        "Escape functions quendral_logon_sequence_number and "
                                        "quendral_get_warnings cannot be used together"));
    if (rows.m_sNativeSQL.empty()) {
        rows.m_sNativeSQL = format10Uint32(con.m_uLogonSequenceNumber);
        return ok();
    }
    const bulkManager* pJob = liveBulkJob(con, trimSpaceUTF8(rows.m_sNativeSQL));
    const quendralConnection* pControl =
        pJob && pJob->isConnected() ? pJob->getControlSession() : nullptr;
    rows.m_sNativeSQL = pControl ? format10Uint32(pControl->m_uLogonSequenceNumber) : "";
    return ok();
}

Status resolveErrors(const quendralConnection& con, NativeSQLFields& rows) {
    if (!rows.m_bNoExecute)
        return fail(con.makeDriverError(
            std::nullopt,
            "Escape function quendral_nativesql is required with escape function "
            "quendral_get_errors"));
    if (rows.m_bGetWarnings)
        return fail(con.makeDriverError(std::nullopt,
                                        "Escape functions quendral_get_errors and "
                                        "quendral_get_warnings cannot be used together"));
    auto it = con.m_mapRequestToErrors.find(rows.m_sNativeSQL);
    rows.m_sNativeSQL = it == con.m_mapRequestToErrors.end() ? "" : joinLines(it->second);
    return ok();
}

Status resolveWarnings(const quendralConnection& con, NativeSQLFields& rows) {
    if (!rows.m_bNoExecute)
        return fail(con.makeDriverError(
            std::nullopt,
            "Escape function quendral_nativesql is required with escape function "
            "quendral_get_warnings"));
    const bulkManager* pJob = liveBulkJob(con, trimSpaceUTF8(rows.m_sNativeSQL));
    rows.m_sNativeSQL = pJob ? joinLines(pJob->getWarnings()) : "";
    return ok();
}

Status runTailChecks(const quendralConnection& con, NativeSQLFields& rows) {
    if (auto st = checkFieldDelimiters(con, rows); !st)
        return st;
    if (auto st = checkExportFile(con, rows); !st)
        return st;
    if (rows.m_bLSN)
        if (auto st = resolveLogonSequenceNumber(con, rows); !st)
            return st;
    if (rows.m_bGetErrors)
        if (auto st = resolveErrors(con, rows); !st)
            return st;
    if (rows.m_bGetWarnings)
        if (auto st = resolveWarnings(con, rows); !st)
            return st;
    return ok();
}

}  // namespace

namespace {

// Walks a translated text as the scan reads it: `onText(state, piece)` for each piece read in
// a state, `onMark(token)` for each quote, comment or pass-through mark. Returns the state at
// the end: one but normal or a line comment leaves a section open.
template <class OnText, class OnMark>
ScanState walkNativeSQL(std::string_view s, OnText&& onText, OnMark&& onMark) {
    ScanState state = kNormal;
    while (!s.empty()) {
        std::size_t n = ordinaryRun(state, false, s);
        if (n == 0) {
            if (const Token* t = tokenAt(state, s)) {
                onMark(*t);
                state = t->next;
                s.remove_prefix(t->sFirst.size());
                continue;
            }
            n = decodeRuneUTF8(s).second;
        }
        onText(state, s.substr(0, n));
        s.remove_prefix(n);
    }
    return state;
}

}  // namespace

std::optional<std::vector<std::string>> statementsOfNativeSQL(std::string_view sNativeSQL) {
    std::vector<std::string> asStatements(1);
    const ScanState end = walkNativeSQL(
        sNativeSQL,
        [&](ScanState state, std::string_view s) {
            if (state == kLineComment || state == kBlockComment)
                return;
            for (std::size_t i = 0; state == kNormal && (i = s.find(';')) != std::string_view::npos;
                 s.remove_prefix(i + 1)) {
                asStatements.back().append(s.substr(0, i));
                asStatements.emplace_back();
            }
            asStatements.back().append(s);
        },
        // A comment and a pass-through section's marks separate words; quotes stay.
        [&](const Token& t) {
            const bool bQuote = t.sFirst == "'" || t.sFirst == "\"";
            asStatements.back().append(bQuote ? t.sFirst : std::string_view(" "));
        });
    if (end != kNormal && end != kLineComment)
        return std::nullopt;
    return asStatements;
}

NativeSQLFields nativeSQLDefaults(const quendralConnection& con) {
    NativeSQLFields rows;
    const ConParams& p = *con.m_params;
    rows.m_bFakeResultSets = p.M_bFakeResultSets;
    rows.m_bPOSIXlt = p.M_bPOSIXlt;
    rows.m_uRequestTimeout = p.M_uRequestTimeout;
    rows.m_bCommitRequest = con.m_bAutoCommit;
    rows.m_uErrorQueryCount = p.M_uErrorQueryCount;
    rows.m_uErrorQueryInterval = p.M_uErrorQueryInterval;
    rows.m_sErrorTable1Suffix = p.M_sErrorTable1Suffix;
    rows.m_sErrorTable2Suffix = p.M_sErrorTable2Suffix;
    rows.m_sErrorTableDatabase = p.M_sErrorTableDatabase;
    rows.m_bManageErrorTables = p.M_bManageErrorTables;
    rows.m_uSessions = p.M_uSessions;
    rows.m_sFieldQuote = p.M_sFieldQuote;
    rows.m_sFieldSeparator = p.M_sFieldSeparator;
    rows.m_bIsGoverned = p.M_bGovern;
    rows.m_bQuendralValues = p.M_bQuendralValues;
    return rows;
}

namespace {

// What a scan tells beside the translation: the bytes at the end of the text
// that went out unscanned, and whether an escape function reached past the
// request's fields (EscapeReach, NativeSQLDispatch.h).
struct ScanReport {
    std::size_t uPassedOn = 0;
    bool bReachedSession = false;
};

// toNativeSQL, telling what the scan saw in report.
Status translate(quendralConnection& con, std::string_view sRequestText, NativeSQLFields& rows,
                 const platform::ContextPtr& ctx, ScanReport& report) {
    TraceScope trace(con.logMask(), "toNativeSQL");
    trace.enter("%v", &con);
    const bool bPartitionBulkDrain = equalsIgnoreASCIICase(con.m_params->M_sPartition, "EXPORT");
    const std::string_view sInput =
        bPartitionBulkDrain ? sRequestText : trimSpaceUTF8(sRequestText);
    NativeSQLScan scan{con, rows, {}};
    Scanner scanner(scan, sInput, bPartitionBulkDrain, ctx);
    Status st = scanner.run();
    report.bReachedSession = scan.bReachedSession;
    if (!st)
        return st;
    report.uPassedOn = scanner.passedOn();
    rows.m_sNativeSQL = scanner.takeOutput();
    return runTailChecks(con, rows);
}

// Whether the translation may be kept: each of its escape functions set or
// read the request's fields alone, never the session, the process or a file,
// whose state could change under the same start (keptTranslation::Start).
bool keepable(const ScanReport& report) {
    return !report.bReachedSession;
}

// What a translation starts from beside its text.
keptTranslation::Start startOf(const quendralConnection& con, const NativeSQLFields& rows) {
    return {rows, con.m_params->M_sPartition, con.m_nBulkDrainReqMsgLen,
            con.m_config ? con.m_config->M_uDatabaseVersionNumber : 0};
}

}  // namespace

std::size_t countParameterMarkers(std::string_view s) {
    std::size_t n = 0;
    walkNativeSQL(
        s,
        [&n](ScanState state, std::string_view piece) {
            if (state == kNormal || state == kPassThru)
                n += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '?'));
        },
        [](const Token&) {});
    return n;
}

Status toNativeSQL(quendralConnection& con, std::string_view sRequestText, NativeSQLFields& rows,
                   const platform::ContextPtr& ctx) {
    ScanReport report;
    return translate(con, sRequestText, rows, ctx, report);
}

Status toNativeSQLKept(quendralConnection& con, std::string_view sRequestText, std::size_t uHead,
                       NativeSQLFields& rows, keptTranslation& kept,
                       const platform::ContextPtr& ctx) {
    if ((con.logMask() & (kLogTrace | kLogDebug)) != 0) {
        kept.bKept = false;
        return toNativeSQL(con, sRequestText, rows, ctx);
    }
    const std::string_view sHead = sRequestText.substr(0, uHead);
    const std::string_view sTail = sRequestText.substr(sHead.size());
    const keptTranslation::Start start = startOf(con, rows);
    if (kept.bKept && kept.sHead == sHead && kept.uTail == sTail.size() && kept.start == start) {
        rows = kept.fields;
        rows.m_sNativeSQL.append(sTail);
        return ok();
    }
    kept.bKept = false;
    ScanReport report;
    auto st = translate(con, sRequestText, rows, ctx, report);
    // Kept when the scan passed the whole tail on after a head that ends with
    // a brace: no step looks past a brace (no token, clause pattern or UTF-8
    // sequence holds one), so the scan of the head ends where any tail of
    // that length begins, and that tail goes out as it is.
    const bool bTailPassedOn = report.uPassedOn == sTail.size() &&
                               (sTail.empty() || sHead.ends_with('}')) &&
                               rows.m_sNativeSQL.ends_with(sTail);
    if (!st || !bTailPassedOn || !keepable(report))
        return st;
    kept.bKept = true;
    kept.sHead = sHead;
    kept.uTail = sTail.size();
    kept.start = start;
    kept.fields = rows;
    kept.fields.m_sNativeSQL.resize(rows.m_sNativeSQL.size() - sTail.size());
    return st;
}

}  // namespace quendralsql
