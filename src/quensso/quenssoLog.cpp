// The shim's log lines: the line layout, the OID dump and the DEBUG helpers.
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#if defined(__APPLE__)
#include <pthread.h>
#endif

#include "quensso/quenssoInternal.h"

namespace quensso {

namespace {

// Builds log lines as strings and writes them to standard output, flushing after each write so
// that a line isn't left in the buffer. The line writer formats its variable arguments to their
// full length, puts time, thread and source position in front, and hands the result over in one
// call. The OID and mechanism-name helpers test the DEBUG bit before they format or look anything
// up, and end in that same writer. The hex dump tests no mask and adds no head, so its caller has
// to check the bit.
long threadId() {
#if defined(__APPLE__)
    std::uint64_t uThreadId = 0;
    pthread_threadid_np(nullptr, &uThreadId);
    return static_cast<long>(uThreadId);
#else
    return 0;
#endif
}

// The message of a printf format, as long as it comes out.
std::string formatMessage(const char* pszFormat, va_list args) {
    // The measuring pass uses up the list it is given, so it runs on a copy and leaves args for
    // the second pass.
    va_list argsForLength;
    va_copy(argsForLength, args);
    const int nLength = std::vsnprintf(nullptr, 0, pszFormat, argsForLength);
    va_end(argsForLength);
    if (nLength <= 0) {
        return std::string();
    }
    // The extra character is room for the NUL that vsnprintf writes; the resize below drops it
    // again.
    std::string sMessage(static_cast<std::size_t>(nLength) + 1, '\0');
    std::vsnprintf(sMessage.data(), sMessage.size(), pszFormat, args);
    sMessage.resize(static_cast<std::size_t>(nLength));
    return sMessage;
}

// Each of the two texts of the OID dump is cut at 100 bytes.
constexpr std::size_t kOidTextMax = 100;

std::string oidHex(std::span<const std::uint8_t> abyOid) {
    std::string sHex;
    for (std::size_t i = 0; i < abyOid.size(); ++i) {
        char szByte[4];
        std::snprintf(szByte, sizeof szByte, i == 0 ? "%02x" : " %02x", abyOid[i]);
        sHex += szByte;
    }
    // 33 bytes take 2 + 32 * 3 = 98 characters and still fit; a longer OID loses its tail.
    return sHex.substr(0, kOidTextMax - 1);
}

// The first byte b as b/40 "." b%40, then each base-128 component (high bit: continuation).
std::string oidDotted(std::span<const std::uint8_t> abyOid) {
    // Reads the first byte unchecked, so the span must not be empty; printOid sees to that. 0x2A
    // is 42 and gives "1.2".
    std::string sDotted = std::to_string(abyOid[0] / 40) + "." + std::to_string(abyOid[0] % 40);
    unsigned long uComponent = 0;
    for (std::size_t i = 1; i < abyOid.size(); ++i) {
        // Bytes 86 48 give 6, then 6 * 128 + 72 = 840, which is appended when the clear high bit
        // of 48 ends the component.
        uComponent = (uComponent << 7) | (abyOid[i] & 0x7Fu);
        if ((abyOid[i] & 0x80u) == 0) {
            sDotted += "." + std::to_string(uComponent);
            uComponent = 0;
        }
    }
    return sDotted.substr(0, kOidTextMax - 1);
}

}  // namespace

void logMsg(const char* pszLevel, const char* pszFile, int nLine, const char* pszFormat, ...) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    const time_t nSeconds = now.tv_sec;
    struct tm local {};
    localtime_r(&nSeconds, &local);
    char szTime[32];
    std::strftime(szTime, sizeof szTime, "%Y-%m-%d %H:%M:%S", &local);
    char szHead[128];
    std::snprintf(szHead, sizeof szHead, "%s.%03d [tid %ld] QUENSSO-%s %s:%d ", szTime,
                  static_cast<int>(now.tv_usec / 1000), threadId(), pszLevel, pszFile, nLine);
    va_list args;
    va_start(args, pszFormat);
    std::string sLine = szHead + formatMessage(pszFormat, args) + '\n';
    va_end(args);
    std::fwrite(sLine.data(), 1, sLine.size(), stdout);
    std::fflush(stdout);
}

void printOid(OM_uint32 uLogMask, const char* pszTitle, const qngss_OID_desc* pOid) {
    if (!hasDebugLog(uLogMask)) {
        return;
    }
    // A null OID is still logged, with length 0 and both texts empty.
    const OM_uint32 uLength = pOid != nullptr ? pOid->length : 0;
    const auto* pbyOid =
        pOid != nullptr ? static_cast<const std::uint8_t*>(pOid->elements) : nullptr;
    std::string sHex;
    std::string sDotted;
    if (pbyOid != nullptr && uLength > 0) {
        const std::span<const std::uint8_t> abyOid(pbyOid, uLength);
        sHex = oidHex(abyOid);
        sDotted = oidDotted(abyOid);
    }
    QUENSSO_DEBUG(uLogMask, "%s length = %d (0x%02x) raw hex bytes = %s oid = %s", pszTitle,
                  static_cast<int>(uLength), static_cast<unsigned>(uLength), sHex.c_str(),
                  sDotted.c_str());
}

void logMechName(OM_uint32 uLogMask, const char* pszFormat, qngss_OID pMech) {
    if (!hasDebugLog(uLogMask) || pMech == nullptr) {
        return;
    }
    std::string sName;
    OM_uint32 uMinor = 0;
    mechName(&uMinor, pMech, sName);
    // Calls logMsg directly because the mask was tested above; pszFormat must take exactly an int
    // and a char pointer, as "%.*s" does.
    logMsg("DEBUG", __FILE_NAME__, __LINE__, pszFormat, static_cast<int>(sName.size()),
           sName.c_str());
}

void printHexBytes(std::span<const std::uint8_t> aby) {
    std::string sHex;
    for (const std::uint8_t by : aby) {
        char szByte[4];
        std::snprintf(szByte, sizeof szByte, " %02x", by);
        sHex += szByte;
    }
    std::printf("%s\n", sHex.c_str());
    std::fflush(stdout);
}

}  // namespace quensso
