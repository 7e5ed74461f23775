// A host of the driver's exported functions (the go family of quendralsql.h),
// as a C++ test or benchmark meets it: one connection, requests with a
// bind-value buffer, rows read back as texts. Every block the library hands
// out is given back through goFreePointer at once.
//
// Bind-value buffer: per row its values as {letter, value} items and a 'Z';
// a last 'Z' ends the buffer. More than one row makes a batch.
//   I  INTEGER (4 bytes, big-endian)      L  BIGINT (8 bytes, big-endian)
//   D  FLOAT (the double's 8 bytes, big-endian)
//   S  text (8-byte big-endian length, then the bytes)
//   M U V W X Y  a number, DATE, TIME, TIME WITH TIME ZONE, TIMESTAMP,
//      TIMESTAMP WITH TIME ZONE in its text form, counted as S
//   B  bytes, counted as S
//   N  NULL
#pragma once

#include <quendralsql.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// One bind value of a host row.
struct HostValue {
    char cLetter = 'N';
    std::int64_t n = 0;
    std::string s;
    static HostValue integer(std::int32_t n) { return {'I', n, {}}; }
    static HostValue bigint(std::int64_t n) { return {'L', n, {}}; }
    static HostValue floating(double d) { return {'D', std::bit_cast<std::int64_t>(d), {}}; }
    static HostValue text(std::string s) { return {'S', 0, std::move(s)}; }
    // A value of one of the counted letters (S M U V W X Y B).
    static HostValue counted(char cLetter, std::string s) { return {cLetter, 0, std::move(s)}; }
    static HostValue null() { return {}; }
};

class HostBindBuffer {
public:
    HostBindBuffer& row(const std::vector<HostValue>& aRow) {
        for (const HostValue& v : aRow)
            put(v);
        m_aby.push_back('Z');
        return *this;
    }
    // The buffer with its final 'Z'.
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> a = m_aby;
        a.push_back('Z');
        return a;
    }

private:
    void bigEndian(std::uint64_t u, int nBytes) {
        for (int i = nBytes - 1; i >= 0; --i)
            m_aby.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    }
    void put(const HostValue& v) {
        m_aby.push_back(static_cast<std::uint8_t>(v.cLetter));
        switch (v.cLetter) {
            case 'I':
                bigEndian(static_cast<std::uint32_t>(v.n), 4);
                break;
            case 'L':
            case 'D':
                bigEndian(static_cast<std::uint64_t>(v.n), 8);
                break;
            case 'S':
            case 'M':
            case 'U':
            case 'V':
            case 'W':
            case 'X':
            case 'Y':
            case 'B':
                bigEndian(v.s.size(), 8);
                m_aby.insert(m_aby.end(), v.s.begin(), v.s.end());
                break;
            default:
                break;
        }
    }
    std::vector<std::uint8_t> m_aby;
};

// A row read back: each value as text (integers and floats in decimal), none
// for NULL.
using HostRow = std::vector<std::optional<std::string>>;

class HostSession {
public:
    // Connects with the JSON parameters; error() tells why when it failed.
    explicit HostSession(const std::string& sParams) {
        char* pcError = nullptr;
        goCreateConnection(0, const_cast<char*>("hosttest"), const_cast<char*>(sParams.c_str()),
                           &pcError, &m_uCon);
        m_sError = take(pcError);
    }
    // Takes over a connection the caller opened (closed with this session).
    explicit HostSession(std::uint64_t uCon) : m_uCon(uCon) {}
    ~HostSession() {
        if (m_uCon) {
            char* pcError = nullptr;
            goCloseConnection(0, m_uCon, &pcError);
            take(pcError);
        }
    }
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Lets go of the connection without closing it: its handle, for the caller to close.
    std::uint64_t release() { return std::exchange(m_uCon, 0); }

    bool connected() const { return m_uCon != 0; }
    std::uint64_t handle() const { return m_uCon; }
    const std::string& error() const { return m_sError; }

    // Closes the connection; its error text, empty on success.
    std::string close() {
        char* pcError = nullptr;
        goCloseConnection(0, m_uCon, &pcError);
        m_uCon = 0;
        return take(pcError);
    }

    struct Outcome {
        std::string sError;  // empty on success
        std::uint64_t uActivityCount = 0;
        std::vector<HostRow> aRows;  // of the first result
    };

    // Runs the text with the buffer (no bind values when empty) and leaves its
    // rows open: the rows handle that goCreateRows gave, the error text in
    // sError (empty on success; the handle then names no rows).
    std::uint64_t open(const std::string& sText, std::string& sError,
                       const std::vector<std::uint8_t>& abyBind = {}) {
        std::vector<std::uint8_t> aby = abyBind.empty() ? std::vector<std::uint8_t>{'Z'} : abyBind;
        char* pcError = nullptr;
        std::uint64_t uRows = 0;
        goCreateRows(0, m_uCon, const_cast<char*>(sText.c_str()), aby.size(), aby.data(), &pcError,
                     &uRows);
        sError = take(pcError);
        return uRows;
    }

    // The activity count and the rows of the current result of open rows into
    // out, at most uMost of the rows (all when none is given); the error text,
    // empty on success.
    std::string read(std::uint64_t uRows, Outcome& out, std::size_t uMost = SIZE_MAX) {
        char* pcError = nullptr;
        std::int32_t nMeta = 0;
        void* pMeta = nullptr;
        goResultMetaData(0, uRows, &pcError, &out.uActivityCount, &nMeta, &pMeta);
        std::string sError = take(pcError);
        free(pMeta);
        for (std::size_t i = 0; sError.empty() && i < uMost; ++i) {
            std::int32_t nBytes = 0;
            void* pRow = nullptr;
            goFetchRow(0, uRows, &pcError, &nBytes, &pRow);
            sError = take(pcError);
            if (!pRow)
                break;
            out.aRows.push_back(decodeRow(static_cast<const std::uint8_t*>(pRow),
                                          static_cast<std::size_t>(nBytes)));
            free(pRow);
        }
        return sError;
    }

    // Moves open rows to their next result: true when there is one; the error text in
    // sError, empty on success.
    bool nextResult(std::uint64_t uRows, std::string& sError) {
        char* pcError = nullptr;
        char cAvail = 'N';
        goNextResult(0, uRows, &pcError, &cAvail);
        sError = take(pcError);
        return cAvail == 'Y';
    }

    // Closes open rows; the error text, empty on success.
    std::string closeRows(std::uint64_t uRows) {
        char* pcError = nullptr;
        goCloseRows(0, uRows, &pcError);
        return take(pcError);
    }

    // Cancels the connection's request under way; its error text is dropped.
    void cancel() {
        char* pcError = nullptr;
        goCancelRequest(0, m_uCon, &pcError);
        take(pcError);
    }

    // Runs the text with the buffer (no bind values when empty), reads its
    // activity count and the rows of its first result, and closes the rows.
    Outcome run(const std::string& sText, const std::vector<std::uint8_t>& abyBind = {}) {
        Outcome out;
        const std::uint64_t uRows = open(sText, out.sError, abyBind);
        if (!out.sError.empty() || uRows == 0)
            return out;
        out.sError = read(uRows, out);
        const std::string sClose = closeRows(uRows);
        if (out.sError.empty())
            out.sError = sClose;
        return out;
    }

private:
    static void free(void* p) {
        if (p)
            goFreePointer(0, p);
    }
    static std::string take(char* pc) {
        if (!pc)
            return {};
        std::string s(pc);
        goFreePointer(0, pc);
        return s;
    }
    static std::uint64_t readBigEndian(const std::uint8_t* p, int nBytes) {
        std::uint64_t u = 0;
        for (int i = 0; i < nBytes; ++i)
            u = (u << 8) | p[i];
        return u;
    }
    // The items of a row buffer up to its 'Z'; an item the host does not
    // know ends the row.
    static HostRow decodeRow(const std::uint8_t* p, std::size_t n) {
        HostRow row;
        std::size_t i = 0;
        while (i < n) {
            const char c = static_cast<char>(p[i++]);
            if (c == 'Z')
                break;
            if (c == 'N') {
                row.emplace_back();
            } else if (c == 'T' || c == 'F') {
                row.emplace_back(c == 'T' ? "true" : "false");
            } else if (c == 'I' && i + 4 <= n) {
                row.emplace_back(
                    std::to_string(static_cast<std::int32_t>(readBigEndian(p + i, 4))));
                i += 4;
            } else if (c == 'L' && i + 8 <= n) {
                row.emplace_back(
                    std::to_string(static_cast<std::int64_t>(readBigEndian(p + i, 8))));
                i += 8;
            } else if (c == 'D' && i + 8 <= n) {
                const std::uint64_t u = readBigEndian(p + i, 8);
                double d = 0;
                static_assert(sizeof d == sizeof u);
                __builtin_memcpy(&d, &u, sizeof d);
                row.emplace_back(std::to_string(d));
                i += 8;
            } else if (i + 8 <= n) {
                const std::uint64_t uLen = readBigEndian(p + i, 8);
                i += 8;
                if (uLen > n - i)
                    break;
                row.emplace_back(std::string(reinterpret_cast<const char*>(p + i), uLen));
                i += uLen;
            } else {
                break;
            }
        }
        return row;
    }

    std::uint64_t m_uCon = 0;
    std::string m_sError;
};

}  // namespace testsupport
