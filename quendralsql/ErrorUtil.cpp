#include "quendralsql/ErrorUtil.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "quendralsql/StartupState.h"
#include "quendralsql/Version.h"

namespace quendralsql {

namespace {

// ---- call stacks over libbacktrace -------------------------------------------
//
// One state for the process, made on first use and kept (libbacktrace has no
// way to free it). It reads the debug information of the executable and of
// every loaded shared object lazily and is safe to use from several threads.

void onBacktraceError(void*, const char*, int) {
    // No debug information, or an unreadable module: the frames concerned
    // are left out of the stack text.
}

backtrace_state* backtraceState() {
    static backtrace_state* const s_pState =
        backtrace_create_state(nullptr, 1, onBacktraceError, nullptr);
    return s_pState;
}

constexpr int kMaxAddresses = 64;

struct Frame {
    std::string sFunction;
    std::string sFile;
    int nLine = 0;
};

struct FrameCollector {
    std::vector<Frame> aFrames;
    std::uintptr_t uLastPC = 0;
    int nAddresses = 0;
};

std::string demangle(const char* szName) {
    if (!szName)
        return {};
    if (szName[0] == '_' && szName[1] == 'Z') {
        int status = 0;
        char* p = abi::__cxa_demangle(szName, nullptr, nullptr, &status);
        if (p && status == 0) {
            std::string s(p);
            std::free(p);
            return s;
        }
        std::free(p);
    }
    return szName;
}

// "ns::Type::method(int, char const*) const" -> "ns::Type::method".
std::string stripParameters(std::string s) {
    for (;;) {
        bool bStripped = false;
        for (std::string_view sQual : {" const", " volatile", " &&", " &", " noexcept"}) {
            if (s.size() > sQual.size() && s.ends_with(sQual)) {
                s.resize(s.size() - sQual.size());
                bStripped = true;
            }
        }
        if (!bStripped)
            break;
    }
    if (!s.empty() && s.back() == ')') {
        int nDepth = 0;
        for (std::size_t i = s.size(); i-- > 0;) {
            if (s[i] == ')')
                ++nDepth;
            else if (s[i] == '(' && --nDepth == 0) {
                s.resize(i);
                break;
            }
        }
    }
    // Template functions come with their return type in front
    // ("quendralsql::Error quendralsql::makeDriverError<int>"): keep the name
    // after the last blank outside brackets, unless it belongs to an operator.
    int nDepth = 0;
    for (std::size_t i = s.size(); i-- > 0;) {
        const char c = s[i];
        if (c == '>' || c == ')' || c == ']' || c == '}')
            ++nDepth;
        else if (c == '<' || c == '(' || c == '[' || c == '{')
            --nDepth;
        else if (c == ' ' && nDepth == 0) {
            if (std::string_view(s).substr(0, i).ends_with("operator"))
                continue;
            return s.substr(i + 1);
        }
    }
    return s;
}

std::string_view baseName(std::string_view sPath) {
    std::size_t i = sPath.find_last_of('/');
    return i == std::string_view::npos ? sPath : sPath.substr(i + 1);
}

int onFrame(void* pData, std::uintptr_t pc, const char* szFile, int nLine, const char* szFunction) {
    auto* pCollector = static_cast<FrameCollector*>(pData);
    if (pc != pCollector->uLastPC) {
        // Inlined calls share the address of the frame they were inlined into.
        pCollector->uLastPC = pc;
        if (++pCollector->nAddresses > kMaxAddresses)
            return 1;
    }
    if (!szFunction)
        return 0;
    pCollector->aFrames.push_back(
        Frame{stripParameters(demangle(szFunction)), szFile ? szFile : "?", szFile ? nLine : 0});
    return 0;
}

void onFrameError(void*, const char*, int) {}

// The frames above this function's caller's caller... nSkip counts the frames
// to leave out above collectFrames itself.
//
// One walk at a time: the library reads the debug information lazily and hands what it
// read from thread to thread through atomic operations of its own, which a thread checker
// cannot see in the prebuilt, uninstrumented library. Under this lock every walk sees the
// previous walks' writes through the lock itself.
__attribute__((noinline)) std::vector<Frame> collectFrames(int nSkip) {
    static std::mutex s_mutex;
    FrameCollector collector;
    std::lock_guard lock(s_mutex);
    backtrace_state* pState = backtraceState();
    if (pState)
        backtrace_full(pState, nSkip + 1, onFrame, onFrameError, &collector);
    return std::move(collector.aFrames);
}

std::string framesText(const std::vector<Frame>& aFrames) {
    std::string s;
    for (const Frame& f : aFrames) {
        s += "\n at ";
        s += f.sFunction;
        s += ' ';
        s += baseName(f.sFile);
        s += ':';
        s += std::to_string(f.nLine);
    }
    return s;
}

std::string assemble(std::string sHead, std::string_view sStack, std::string_view sCauseText) {
    sHead += sStack;
    if (!sCauseText.empty()) {
        sHead += "\nCaused by ";
        sHead += sCauseText;
    }
    return sHead;
}

bool isRuntimeSupport(std::string_view sFunction) {
    return sFunction.starts_with("std::") || sFunction.starts_with("__gnu_cxx::") ||
           sFunction.starts_with("__cxxabiv1::") || sFunction.starts_with("__") ||
           sFunction.starts_with("_") || sFunction.starts_with("void std::") ||
           sFunction.starts_with("decltype");
}

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

// ---- stacks ----------------------------------------------------------------------

__attribute__((noinline)) std::string callStackText() {
    return framesText(collectFrames(1));
}

__attribute__((noinline)) std::string formatStackTrace(std::string_view sCauseText,
                                                       std::string_view sHead) {
    return assemble(std::string(sHead), framesText(collectFrames(1)), sCauseText);
}

__attribute__((noinline)) std::string simpleCallStack(std::string_view sSeparator) {
    std::vector<Frame> aFrames = collectFrames(1);
    std::vector<std::string> aNames;
    std::set<std::string> setSeen;
    for (const Frame& f : aFrames) {
        if (isRuntimeSupport(f.sFunction))
            continue;
        std::string sModule;
        std::size_t i = f.sFunction.find("::");
        const bool bHostInterface = f.sFile.find("/hostapi/") != std::string::npos;
        if (i == std::string::npos) {
            // Plain C functions: only the exported ones of the host interface
            // count, under their file's name.
            if (!bHostInterface)
                continue;
            sModule = baseName(f.sFile);
        } else {
            sModule = f.sFunction.substr(0, i);
            if (bHostInterface || sModule == "(anonymous namespace)")
                sModule = baseName(f.sFile);
        }
        if (std::size_t j = sModule.rfind('/'); j != std::string::npos) {
            std::size_t k = j == 0 ? std::string::npos : sModule.rfind('/', j - 1);
            sModule = k == std::string::npos ? sModule : sModule.substr(k + 1);
        }
        if (sModule.empty() || !setSeen.insert(sModule).second)
            continue;
        aNames.push_back(sModule);
    }
    std::string s;
    for (std::size_t n = 0; n < aNames.size(); ++n) {
        if (n)
            s += sSeparator;
        s += aNames[n];
    }
    return s;
}

namespace detail {

__attribute__((noinline)) Error newErrorWithStack(const MaybeError& cause, std::string sHead) {
    // Leave out this function: the stack starts at the constructor that called it.
    std::string sStack = framesText(collectFrames(1));
    return Error(assemble(std::move(sHead), sStack,
                          cause ? std::string_view(cause->text()) : std::string_view()));
}

}  // namespace detail

// ---- chaining ----------------------------------------------------------------------

MaybeError chainError(const MaybeError& first, const MaybeError& second) {
    if (first && second)
        return Error(first->text() + "\nFollowed by " + second->text());
    if (first)
        return first;
    return second;
}

MaybeError chainErrors(const MaybeError& chain, const MaybeError& err) {
    if (!chain)
        return err;
    if (!err)
        return chain;
    return Error(chain->text() + "\n" + err->text());
}

Error enumerateErrors(std::span<const MaybeError> aErrors) {
    std::string s;
    for (std::size_t i = 0; i < aErrors.size(); ++i) {
        s += formatText(
            "%vError %v of %v: %v", i ? "\n" : "", i + 1, aErrors.size(),
            aErrors[i] ? std::string_view(aErrors[i]->text()) : std::string_view("<nil>"));
    }
    return Error(std::move(s));
}

std::int64_t getErrorCode(std::string_view sText) {
    re2::StringPiece digits;
    if (!RE2::PartialMatch(re2::StringPiece(sText.data(), sText.size()), regexErrorCode(), &digits))
        return 0;
    std::string_view sDigits(digits.data(), digits.size());
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(sDigits.data(), sDigits.data() + sDigits.size(), n);
    if (ec != std::errc() || p != sDigits.data() + sDigits.size())
        return 0;
    return n;
}

std::int64_t getErrorCode(const Error& err) {
    return getErrorCode(std::string_view(err.text()));
}

std::int64_t getErrorCode(const MaybeError& err) {
    return err ? getErrorCode(std::string_view(err->text()))
               : getErrorCode(std::string_view("<nil>"));
}

// ---- heads --------------------------------------------------------------------------

std::string driverErrorHead(const ErrorOrigin& origin, std::string_view sMessage) {
    return formatText("[Version %v] [Session %v] [Quendral SQL Driver] %v", G_sVersionNumber.get(),
                      origin.uSessionNumber, sMessage);
}

std::string driverErrorCodeHead(const ErrorOrigin& origin, std::int64_t nCode,
                                std::string_view sMessage) {
    return formatText("[Version %v] [Session %v] [Quendral SQL Driver] [Error %v] %v",
                      G_sVersionNumber.get(), origin.uSessionNumber, nCode, sMessage);
}

std::string securityStatusMessage(std::uint32_t uMajor, std::string_view sLogMech) {
    switch (uMajor) {
        case 1200:
            return formatText("[Error %v] Memory allocation failure", uMajor);
        case 1201:
            return formatText("[Error %v] Invalid parameter value", uMajor);
        case 1206:
            return formatText("[Error %v] Gateway does not support logon mechanism %v", uMajor,
                              sLogMech);
        case 1215:
            return formatText("[Error %v] Invalid logon mechanism %v", uMajor, sLogMech);
        case 1216:
            return formatText("[Error %v] Character set not supported by logon mechanism %v",
                              uMajor, sLogMech);
        default:
            return "Error";
    }
}

__attribute__((noinline)) Error makeSecurityError(const ErrorOrigin& origin,
                                                  std::string_view sFunctionName,
                                                  std::uint32_t uMajor, std::uint32_t uMinor) {
    return detail::newErrorWithStack(
        std::nullopt, formatText("[Version %v] [Session %v] [Quendral Security] %v from %v "
                                 "maj_stat=%d (0x%X) min_stat=%d (0x%X)",
                                 G_sVersionNumber.get(), origin.uSessionNumber,
                                 securityStatusMessage(uMajor, origin.sLogMech), sFunctionName,
                                 uMajor, uMajor, uMinor, uMinor));
}

__attribute__((noinline)) Error formatDatabaseError(const ErrorOrigin& origin,
                                                    const MaybeError& cause, std::uint16_t uCode,
                                                    std::string_view sMessage) {
    return detail::newErrorWithStack(
        cause, formatText("[Version %v] [Session %v] [Quendral Database] [Error %v] %v",
                          G_sVersionNumber.get(), origin.uSessionNumber, uCode, sMessage));
}

std::optional<DatabaseErrorFields> readDatabaseErrorParcel(std::span<const std::uint8_t> parcel) {
    if (parcel.size() < 4)
        return std::nullopt;
    const std::uint16_t uRaw = be16(parcel.data());
    std::size_t nHeader = 4;
    std::uint64_t uLength = be16(parcel.data() + 2);
    if (uRaw & 0x8000) {
        nHeader = 8;
        if (parcel.size() < 8)
            return std::nullopt;
        uLength = be32(parcel.data() + 4);
    }
    if (uLength < nHeader || uLength > parcel.size())
        return std::nullopt;
    std::span<const std::uint8_t> body =
        parcel.subspan(nHeader, static_cast<std::size_t>(uLength) - nHeader);
    if (body.size() < 8)
        return std::nullopt;
    const std::size_t nMessage = be16(body.data() + 6);
    if (nMessage > body.size() - 8)
        return std::nullopt;
    DatabaseErrorFields fields;
    fields.uFlavor = static_cast<std::uint16_t>(uRaw & 0x7FFF);
    fields.uCode = be16(body.data() + 4);
    fields.sMessage.assign(reinterpret_cast<const char*>(body.data() + 8), nMessage);
    return fields;
}

__attribute__((noinline)) Error makeChainedDatabaseError(const ErrorOrigin& origin,
                                                         const MaybeError& cause,
                                                         std::span<const std::uint8_t> parcel) {
    std::optional<DatabaseErrorFields> fields = readDatabaseErrorParcel(parcel);
    if (!fields) {
        const unsigned uFlavor = parcel.size() >= 2 ? (be16(parcel.data()) & 0x7FFFu) : 0u;
        return detail::newErrorWithStack(
            cause, driverErrorHead(
                       origin, formatText("Malformed database error parcel (flavor %v, %v bytes)",
                                          uFlavor, parcel.size())));
    }
    return detail::newErrorWithStack(
        cause,
        formatText("[Version %v] [Session %v] [Quendral Database] [Error %v] %v",
                   G_sVersionNumber.get(), origin.uSessionNumber, fields->uCode, fields->sMessage));
}

Error makeDatabaseError(const ErrorOrigin& origin, std::span<const std::uint8_t> parcel) {
    return makeChainedDatabaseError(origin, std::nullopt, parcel);
}

// ---- warnings ------------------------------------------------------------------------

std::string formatDatabaseWarning(std::uint16_t uCode, std::string_view sMessage) {
    return formatText("[Quendral Database] [Warning %v] %v", uCode, sMessage);
}

std::string formatDriverWarning(const ErrorOrigin& origin, std::int64_t nCode,
                                std::string_view sMessage) {
    return formatText("[Version %v] [Session %v] [Quendral SQL Driver] [Warning %v] %v",
                      G_sVersionNumber.get(), origin.uSessionNumber, nCode, sMessage);
}

// ---- interruption ----------------------------------------------------------------------

__attribute__((noinline)) MaybeError makeInterruptError(
    const ErrorOrigin& origin, const std::optional<std::string>& contextError, bool bAbortSent) {
    if (!contextError)
        return std::nullopt;
    const Error cause(*contextError);
    if (*contextError == "context deadline exceeded") {
        return detail::newErrorWithStack(
            cause,
            driverErrorCodeHead(origin, kErrRequestTimeout,
                                bAbortSent ? kMsgRequestTimeoutAbortSent : kMsgRequestTimeout));
    }
    if (*contextError == "context canceled") {
        return detail::newErrorWithStack(
            cause, driverErrorCodeHead(origin, kErrRequestCanceled, kMsgRequestCanceled));
    }
    return std::nullopt;
}

}  // namespace quendralsql
