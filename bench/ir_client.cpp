// The client side of bench_ir: one path run once, in a process of its own,
// so that callgrind counts the client's instructions and nothing else (the
// server, a replay of it or PostgreSQL, runs in another process). The driver
// is the shared library, as a host loads it.
//
//   ir_client exec PARAMS SQL...           runs each statement (set-up)
//   ir_client fetch PARAMS SQL             every row through goFetchRow
//   ir_client bind FILE ROWS [KIND]        writes the bind buffer of the load rows
//   ir_client load PARAMS SQL FILE         one goCreateRows with that buffer
//   ir_client csv FILE ROWS [KIND]         writes the load rows as a CSV file
//   ir_client load-csv PARAMS SQL          one goCreateRows without a bind
//                                          buffer (SQL reads the CSV file)
//   ir_client pg-exec CONNINFO SQL...      runs each statement (set-up)
//   ir_client pg-whole CONNINFO SQL        the whole result in one PGresult
//   ir_client pg-single CONNINFO SQL       single-row mode
//   ir_client pg-copy CONNINFO TABLE ROWS [KIND]
//                                          the load rows by COPY FROM STDIN as text
//
// A fetch reads what a host reads of every row (its byte count and its
// terminator; libpq: every value's pointer and length). The load rows of KIND
// "plain" (the default) are (k, 'row-' || k * 7919) for k from 1, those of
// KIND "typed" (k, a DECIMAL(12,2), a DATE, a TIMESTAMP(3), the same text),
// those of a column's KIND (kColumns below) (k, that column, the same text):
// the bind buffer (host types I M U X S ...) is written before the run (it is the
// host's input), the COPY rows are formatted as text during it (that is the
// peer's own work). On success one line, "rows=N peak_rss_kb=K
// growth_kb=G" (G: the peak resident set after the logon less the resident
// set then); on failure the reason on standard error and exit status 1.
#include <fcntl.h>
#include <quendralsql.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifdef QSQL_HAVE_LIBPQ
#include <libpq-fe.h>
#endif
#if QSQL_IR_CALLGRIND
#include <valgrind/callgrind.h>
#endif

namespace {

[[noreturn]] void die(std::string_view sWhat, std::string_view sWhy) {
    std::fprintf(stderr, "ir_client: %.*s: %.*s\n", static_cast<int>(sWhat.size()), sWhat.data(),
                 static_cast<int>(sWhy.size()), sWhy.data());
    std::exit(1);
}

long statusKb(const char* sKey) {
    FILE* f = std::fopen("/proc/self/status", "r");
    char sLine[256];
    const std::size_t uKey = std::strlen(sKey);
    long n = 0;
    while (f && std::fgets(sLine, sizeof sLine, f))
        if (std::strncmp(sLine, sKey, uKey) == 0)
            n = std::strtol(sLine + uKey, nullptr, 10);
    if (f)
        std::fclose(f);
    return n;
}

long g_nPeakBeforeKb = 0;  // the peak resident set up to the logon
long g_nStartKb = 0;       // the resident set after the logon

// Where counting starts, after the logon (which would only run slowly to
// cancel out): callgrind starts here (bench_ir runs it with
// --instr-atstart=no where this client has the mark), and the peak resident
// set is reset, so that the growth of the request itself shows.
void startCounting() {
#if QSQL_IR_CALLGRIND
    CALLGRIND_START_INSTRUMENTATION;
#endif
    g_nPeakBeforeKb = statusKb("VmHWM:");
    g_nStartKb = statusKb("VmRSS:");
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// Where counting stops, once the run's work is done (its rows, and the
// close of its rows and its connection): what the process does after it (the
// figures written here, the static objects freed at its exit) is no part of
// any path. Every path, the driver's and libpq's alike, ends here.
int done(std::uint64_t uRows) {
#if QSQL_IR_CALLGRIND
    CALLGRIND_STOP_INSTRUMENTATION;
#endif
    const long nPeakKb = statusKb("VmHWM:");
    std::printf("rows=%llu peak_rss_kb=%ld growth_kb=%ld\n", static_cast<unsigned long long>(uRows),
                std::max(nPeakKb, g_nPeakBeforeKb), nPeakKb - g_nStartKb);
    return 0;
}

std::uint64_t count(const char* s) {
    return std::strtoull(s, nullptr, 10);
}

// One load row's text column.
std::size_t loadText(std::uint64_t k, char* p) {
    std::memcpy(p, "row-", 4);
    return 4 + static_cast<std::size_t>(std::to_chars(p + 4, p + 24, k * 7919).ptr - (p + 4));
}

// Two decimal digits of u (below 100) at p.
char* twoDigits(char* p, std::uint64_t u) {
    p[0] = static_cast<char>('0' + u / 10);
    p[1] = static_cast<char>('0' + u % 10);
    return p + 2;
}

// The typed load rows' DECIMAL(12,2) text: up to ten integer digits, every
// third row negative.
std::size_t decimalText(std::uint64_t k, char* p) {
    const std::uint64_t u = (k * 1000003 * 7919) % 1000000000000;
    char* q = p;
    if (k % 3 == 0)
        *q++ = '-';
    q = std::to_chars(q, q + 16, u / 100).ptr;
    *q++ = '.';
    q = twoDigits(q, u % 100);
    return static_cast<std::size_t>(q - p);
}

// yyyy-mm-dd of row k (years 1970 to 2029).
char* dateAt(std::uint64_t k, char* p) {
    p = std::to_chars(p, p + 4, 1970 + k % 60).ptr;
    *p++ = '-';
    p = twoDigits(p, 1 + (k / 60) % 12);
    *p++ = '-';
    return twoDigits(p, 1 + (k / 720) % 28);
}

std::size_t dateText(std::uint64_t k, char* p) {
    return static_cast<std::size_t>(dateAt(k, p) - p);
}

// The float column's value of row k.
double floatValue(std::uint64_t k) {
    return static_cast<double>(k) * 1.25 + static_cast<double>(k % 1000) / 1024.0;
}

std::size_t floatText(std::uint64_t k, char* p) {
    return static_cast<std::size_t>(std::to_chars(p, p + 32, floatValue(k)).ptr - p);
}

// A NUMBER text of row k: up to nine digits, three of them after the point
// (trailing zeros now and then), every third row negative.
std::size_t numberText(std::uint64_t k, char* p) {
    const std::uint64_t u = (k * 1000003 * 7919) % 1000000000;
    char* q = p;
    if (k % 3 == 0)
        *q++ = '-';
    q = std::to_chars(q, q + 16, u / 1000).ptr;
    *q++ = '.';
    q = twoDigits(q, u % 1000 / 10);
    *q++ = static_cast<char>('0' + u % 10);
    return static_cast<std::size_t>(q - p);
}

// u in exactly uDigits digits (leading zeros) at p; the end.
char* paddedDigits(char* p, std::uint64_t u, unsigned uDigits) {
    for (unsigned i = uDigits; i-- > 0; u /= 10)
        p[i] = static_cast<char>('0' + u % 10);
    return p + uDigits;
}

// A DECIMAL(38,10) text of row k: 38 digits, every third row negative.
std::size_t decimal38Text(std::uint64_t k, char* p) {
    char* q = p;
    if (k % 3 == 0)
        *q++ = '-';
    q = paddedDigits(q, 100000000000000000 + (k * 2654435761) % 900000000000000000, 18);
    q = paddedDigits(q, (k * 7919) % 10000000000, 10);
    *q++ = '.';
    q = paddedDigits(q, (k * 104729) % 10000000000, 10);
    return static_cast<std::size_t>(q - p);
}

// hh:mm:ss of row k.
char* timeAt(std::uint64_t k, char* p) {
    p = twoDigits(p, k % 24);
    *p++ = ':';
    p = twoDigits(p, (k / 24) % 60);
    *p++ = ':';
    return twoDigits(p, (k / 1440) % 60);
}

// A zone of row k: +hh:mm or -hh:mm.
char* zoneAt(std::uint64_t k, char* p) {
    *p++ = k % 2 ? '+' : '-';
    p = twoDigits(p, k % 13);
    *p++ = ':';
    return twoDigits(p, k % 4 * 15);
}

// yyyy-mm-dd hh:mm:ss.fff of row k.
std::size_t timestampText(std::uint64_t k, char* p) {
    char* q = dateAt(k * 7, p);
    *q++ = ' ';
    q = timeAt(k, q);
    *q++ = '.';
    return static_cast<std::size_t>(paddedDigits(q, k % 1000, 3) - p);
}

// hh:mm:ss.ffffff of row k.
std::size_t timeText(std::uint64_t k, char* p) {
    char* q = timeAt(k, p);
    *q++ = '.';
    return static_cast<std::size_t>(paddedDigits(q, k * 7919 % 1000000, 6) - p);
}

// hh:mm:ss.fff+hh:mm of row k.
std::size_t timeZoneText(std::uint64_t k, char* p) {
    char* q = timeAt(k, p);
    *q++ = '.';
    q = paddedDigits(q, k % 1000, 3);
    return static_cast<std::size_t>(zoneAt(k, q) - p);
}

// yyyy-mm-dd hh:mm:ss.ffffff+hh:mm of row k.
std::size_t timestampZoneText(std::uint64_t k, char* p) {
    char* q = dateAt(k * 7, p);
    *q++ = ' ';
    q = timeAt(k, q);
    *q++ = '.';
    q = paddedDigits(q, k * 7919 % 1000000, 6);
    return static_cast<std::size_t>(zoneAt(k, q) - p);
}

// A column of the load rows between the integer and the text: its host type
// letter ('D': an 8-byte double, else a counted text) and its text of row k.
struct Column {
    std::string_view sName;
    char cLetter;
    std::size_t (*fnText)(std::uint64_t, char*);
};

// The columns bench_ir measures one at a time (see its kColumns, which
// gives their types).
constexpr Column kColumns[] = {
    {"decimal", 'M', decimalText},        {"decimal38", 'M', decimal38Text},
    {"number", 'M', numberText},          {"date", 'U', dateText},
    {"time", 'V', timeText},              {"timestamp", 'X', timestampText},
    {"timetz", 'W', timeZoneText},        {"timestamptz", 'Y', timestampZoneText},
    {"float", 'D', floatText},
};

// The columns of the kind of load rows: "plain" none, "typed" DECIMAL(12,2),
// DATE and TIMESTAMP(3), a column's name that column alone.
std::vector<const Column*> rowColumns(int nArgs, char** aArg, int iKind) {
    const std::string_view sKind = nArgs > iKind ? aArg[iKind] : "plain";
    const auto named = [](std::string_view sName) {
        for (const Column& c : kColumns)
            if (c.sName == sName)
                return &c;
        return static_cast<const Column*>(nullptr);
    };
    if (sKind == "plain")
        return {};
    if (sKind == "typed")
        return {named("decimal"), named("date"), named("timestamp")};
    if (const Column* pColumn = named(sKind))
        return {pColumn};
    die(sKind, "the kind of load rows is plain, typed or a column's name");
}

// One load row's text fields after the integer, separated by cSeparator
// into p (a CSV or COPY line). The end.
char* loadFields(std::uint64_t k, const std::vector<const Column*>& aColumns, char cSeparator,
                 char* p) {
    for (const Column* pColumn : aColumns) {
        *p++ = cSeparator;
        p += pColumn->fnText(k, p);
    }
    *p++ = cSeparator;
    return p + loadText(k, p);
}

// ---- quendralsql ------------------------------------------------------------------------

void take(std::string_view sWhat, char* pcError) {
    if (pcError)
        die(sWhat, pcError);
}

std::uint64_t connect(const char* sParams) {
    char* pcError = nullptr;
    std::uint64_t uCon = 0;
    goCreateConnection(0, const_cast<char*>("ir"), const_cast<char*>(sParams), &pcError, &uCon);
    take("connect", pcError);
    startCounting();
    return uCon;
}

std::uint64_t request(std::uint64_t uCon, const char* sText, std::vector<std::uint8_t> abyBind) {
    if (abyBind.empty())
        abyBind.push_back('Z');
    char* pcError = nullptr;
    std::uint64_t uRows = 0;
    goCreateRows(0, uCon, const_cast<char*>(sText), abyBind.size(), abyBind.data(), &pcError,
                 &uRows);
    take(sText, pcError);
    return uRows;
}

void closeRows(std::uint64_t uRows) {
    char* pcError = nullptr;
    goCloseRows(0, uRows, &pcError);
    take("close", pcError);
}

void disconnect(std::uint64_t uCon) {
    char* pcError = nullptr;
    goCloseConnection(0, uCon, &pcError);
    take("disconnect", pcError);
}

int runExec(int argc, char** argv) {
    const std::uint64_t uCon = connect(argv[0]);
    for (int i = 1; i < argc; ++i)
        closeRows(request(uCon, argv[i], {}));
    disconnect(uCon);
    return done(0);
}

int runFetch(const char* sParams, const char* sText) {
    const std::uint64_t uCon = connect(sParams);
    const std::uint64_t uRows = request(uCon, sText, {});
    std::uint64_t n = 0;
    for (;;) {
        char* pcError = nullptr;
        void* pRow = nullptr;
        std::int32_t nBytes = 0;
        goFetchRow(0, uRows, &pcError, &nBytes, &pRow);
        take("fetch", pcError);
        if (!pRow)
            break;
        if (nBytes < 1 || static_cast<const char*>(pRow)[nBytes - 1] != 'Z')
            die("fetch", "a row buffer without its terminator");
        ++n;
        goFreePointer(0, pRow);
    }
    closeRows(uRows);
    disconnect(uCon);
    return done(n);
}

void putBigEndian(std::vector<std::uint8_t>& a, std::uint64_t u, int nBytes) {
    for (int i = nBytes - 1; i >= 0; --i)
        a.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

void putCounted(std::vector<std::uint8_t>& a, char cLetter, const char* s, std::size_t u) {
    a.push_back(static_cast<std::uint8_t>(cLetter));
    putBigEndian(a, u, 8);
    a.insert(a.end(), s, s + u);
}

int runBind(const char* sFile, std::uint64_t uRows, const std::vector<const Column*>& aColumns) {
    std::vector<std::uint8_t> a;
    char sText[64];
    for (std::uint64_t k = 1; k <= uRows; ++k) {
        a.push_back('I');
        putBigEndian(a, k, 4);
        for (const Column* pColumn : aColumns) {
            if (pColumn->cLetter == 'D') {
                a.push_back('D');
                putBigEndian(a, std::bit_cast<std::uint64_t>(floatValue(k)), 8);
            } else {
                putCounted(a, pColumn->cLetter, sText, pColumn->fnText(k, sText));
            }
        }
        putCounted(a, 'S', sText, loadText(k, sText));
        a.push_back('Z');
    }
    a.push_back('Z');
    FILE* f = std::fopen(sFile, "wb");
    if (!f || std::fwrite(a.data(), 1, a.size(), f) != a.size() || std::fclose(f) != 0)
        die(sFile, "cannot be written");
    return done(uRows);
}

std::vector<std::uint8_t> readWhole(const char* sFile) {
    const int fd = ::open(sFile, O_RDONLY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        die(sFile, "cannot be read");
    std::vector<std::uint8_t> a(static_cast<std::size_t>(st.st_size));
    std::size_t uGot = 0;
    while (uGot < a.size()) {
        const ssize_t n = ::read(fd, a.data() + uGot, a.size() - uGot);
        if (n <= 0)
            die(sFile, "cannot be read");
        uGot += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return a;
}

// The load rows as a CSV file: a header line, then "k,row-..." lines (typed:
// "k,decimal,date,timestamp,row-...").
int runCsv(const char* sFile, std::uint64_t uRows, const std::vector<const Column*>& aColumns) {
    FILE* f = std::fopen(sFile, "wb");
    if (!f)
        die(sFile, "cannot be written");
    static constexpr const char* s_asHeads[] = {"a", "b", "c", "d", "e"};
    std::string sHead = "a";
    for (std::size_t i = 0; i <= aColumns.size() && i + 1 < std::size(s_asHeads); ++i)
        sHead += std::string(",") + s_asHeads[i + 1];
    std::fputs((sHead + "\n").c_str(), f);
    char sLine[128];
    for (std::uint64_t k = 1; k <= uRows; ++k) {
        char* p = std::to_chars(sLine, sLine + 20, k).ptr;
        p = loadFields(k, aColumns, ',', p);
        *p++ = '\n';
        std::fwrite(sLine, 1, static_cast<std::size_t>(p - sLine), f);
    }
    if (std::fclose(f) != 0)
        die(sFile, "cannot be written");
    return done(uRows);
}

int runLoad(const char* sParams, const char* sText, const char* sFile) {
    std::vector<std::uint8_t> aby = sFile ? readWhole(sFile) : std::vector<std::uint8_t>();
    const std::uint64_t uCon = connect(sParams);
    const std::uint64_t uRows = request(uCon, sText, std::move(aby));
    char* pcError = nullptr;
    std::uint64_t uActivity = 0;
    std::int32_t nMeta = 0;
    void* pMeta = nullptr;
    goResultMetaData(0, uRows, &pcError, &uActivity, &nMeta, &pMeta);
    take("metadata", pcError);
    goFreePointer(0, pMeta);
    closeRows(uRows);
    disconnect(uCon);
    return done(uActivity);
}

// ---- libpq ------------------------------------------------------------------------------

#ifdef QSQL_HAVE_LIBPQ

PGconn* pgConnect(const char* sConnInfo) {
    PGconn* pConn = PQconnectdb(sConnInfo);
    if (PQstatus(pConn) != CONNECTION_OK)
        die("connect", PQerrorMessage(pConn));
    startCounting();
    return pConn;
}

void pgCheck(PGconn* pConn, PGresult* pResult, ExecStatusType want, std::string_view sWhat) {
    if (PQresultStatus(pResult) != want)
        die(sWhat, PQerrorMessage(pConn));
}

// What a host reads of a row: every value's pointer and length.
std::uint64_t readPgRow(const PGresult* pResult, int iRow) {
    std::uint64_t uBytes = 0;
    const int nColumns = PQnfields(pResult);
    for (int c = 0; c < nColumns; ++c) {
        const char* p = PQgetvalue(pResult, iRow, c);
        uBytes += static_cast<std::uint64_t>(PQgetlength(pResult, iRow, c)) + (*p != 0);
    }
    return uBytes;
}

int runPgExec(int argc, char** argv) {
    PGconn* pConn = pgConnect(argv[0]);
    for (int i = 1; i < argc; ++i) {
        PGresult* pResult = PQexec(pConn, argv[i]);
        if (PQresultStatus(pResult) != PGRES_COMMAND_OK &&
            PQresultStatus(pResult) != PGRES_TUPLES_OK)
            die(argv[i], PQerrorMessage(pConn));
        PQclear(pResult);
    }
    PQfinish(pConn);
    return done(0);
}

int runPgWhole(const char* sConnInfo, const char* sText) {
    PGconn* pConn = pgConnect(sConnInfo);
    PGresult* pResult = PQexec(pConn, sText);
    pgCheck(pConn, pResult, PGRES_TUPLES_OK, sText);
    const int nRows = PQntuples(pResult);
    std::uint64_t uBytes = 0;
    for (int r = 0; r < nRows; ++r)
        uBytes += readPgRow(pResult, r);
    if (nRows > 0 && uBytes == 0)
        die(sText, "rows without values");
    PQclear(pResult);
    PQfinish(pConn);
    return done(static_cast<std::uint64_t>(nRows));
}

int runPgSingle(const char* sConnInfo, const char* sText) {
    PGconn* pConn = pgConnect(sConnInfo);
    if (!PQsendQuery(pConn, sText) || !PQsetSingleRowMode(pConn))
        die(sText, PQerrorMessage(pConn));
    std::uint64_t n = 0;
    std::uint64_t uBytes = 0;
    while (PGresult* pResult = PQgetResult(pConn)) {
        const ExecStatusType st = PQresultStatus(pResult);
        if (st == PGRES_SINGLE_TUPLE) {
            uBytes += readPgRow(pResult, 0);
            ++n;
        } else if (st != PGRES_TUPLES_OK) {
            die(sText, PQerrorMessage(pConn));
        }
        PQclear(pResult);
    }
    if (n > 0 && uBytes == 0)
        die(sText, "rows without values");
    PQfinish(pConn);
    return done(n);
}

int runPgCopy(const char* sConnInfo, const char* sTable, std::uint64_t uRows,
              const std::vector<const Column*>& aColumns) {
    PGconn* pConn = pgConnect(sConnInfo);
    const std::string sCopy = std::string("COPY ") + sTable + " FROM STDIN";
    PGresult* pResult = PQexec(pConn, sCopy.c_str());
    pgCheck(pConn, pResult, PGRES_COPY_IN, sCopy);
    PQclear(pResult);
    char sLine[128];
    for (std::uint64_t k = 1; k <= uRows; ++k) {
        char* p = std::to_chars(sLine, sLine + 20, k).ptr;
        p = loadFields(k, aColumns, '\t', p);
        *p++ = '\n';
        if (PQputCopyData(pConn, sLine, static_cast<int>(p - sLine)) != 1)
            die(sCopy, PQerrorMessage(pConn));
    }
    if (PQputCopyEnd(pConn, nullptr) != 1)
        die(sCopy, PQerrorMessage(pConn));
    pResult = PQgetResult(pConn);
    pgCheck(pConn, pResult, PGRES_COMMAND_OK, sCopy);
    const std::uint64_t uCopied = count(PQcmdTuples(pResult));
    PQclear(pResult);
    while ((pResult = PQgetResult(pConn)))
        PQclear(pResult);
    PQfinish(pConn);
    return done(uCopied);
}

#endif

}  // namespace

int main(int argc, char** argv) {
    const std::string_view sMode = argc > 1 ? argv[1] : "";
    const int nArgs = argc - 2;
    char** aArg = argv + 2;
    if (sMode == "exec" && nArgs >= 1)
        return runExec(nArgs, aArg);
    if (sMode == "fetch" && nArgs == 2)
        return runFetch(aArg[0], aArg[1]);
    if (sMode == "bind" && (nArgs == 2 || nArgs == 3))
        return runBind(aArg[0], count(aArg[1]), rowColumns(nArgs, aArg, 2));
    if (sMode == "load" && nArgs == 3)
        return runLoad(aArg[0], aArg[1], aArg[2]);
    if (sMode == "csv" && (nArgs == 2 || nArgs == 3))
        return runCsv(aArg[0], count(aArg[1]), rowColumns(nArgs, aArg, 2));
    if (sMode == "load-csv" && nArgs == 2)
        return runLoad(aArg[0], aArg[1], nullptr);
#ifdef QSQL_HAVE_LIBPQ
    if (sMode == "pg-exec" && nArgs >= 1)
        return runPgExec(nArgs, aArg);
    if (sMode == "pg-whole" && nArgs == 2)
        return runPgWhole(aArg[0], aArg[1]);
    if (sMode == "pg-single" && nArgs == 2)
        return runPgSingle(aArg[0], aArg[1]);
    if (sMode == "pg-copy" && (nArgs == 3 || nArgs == 4))
        return runPgCopy(aArg[0], aArg[1], count(aArg[2]), rowColumns(nArgs, aArg, 3));
#else
    if (sMode.starts_with("pg-"))
        die(sMode, "this client was built without libpq");
#endif
    die(sMode.empty() ? "usage" : sMode, "unknown mode or wrong arguments (see ir_client.cpp)");
}
