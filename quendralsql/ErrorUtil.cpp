/*
 * Builds the driver's error and warning texts, and reads codes and meanings back out of them. A
 * constructor makes a one-line head, and newErrorWithStack joins it with the captured call stack
 * and an optional cause into a shared, immutable ErrorText. The parts stay unjoined until text()
 * is first called; the code search and the joining functions work on the parts, so they cost no
 * symbol lookup. Because the code is found by searching in order, the order of the parts decides
 * which code an error reports. Capture depths are counted in frames, so the functions that make
 * errors must stay real calls.
 */
#include "quendralsql/ErrorUtil.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <set>
#include <variant>

#include "quendralsql/CallStack.h"
#include "quendralsql/StartupState.h"
#include "quendralsql/Util.h"
#include "quendralsql/Version.h"

namespace quendralsql {

namespace detail {

// What an error's text is made of: texts, call stacks and other errors, in
// order. A plain text is the text itself; any other is written out on its
// first read and kept.
class ErrorText {
public:
    using Piece = std::variant<std::string, CallStack, Error>;

    // A plain text is complete from construction, so text() returns it without touching the lock
    // or the flag.
    explicit ErrorText(std::string sText) : m_bPlain(true), m_sText(std::move(sText)) {}
    ErrorText(std::vector<Piece> aPieces, int nDepth)
        : m_bPlain(false), m_nDepth(nDepth), m_aPieces(std::move(aPieces)) {}

    // Returns a reference that stays valid as long as this object does, because the string never
    // changes once it is published. The acquire load pairs with the release store below: a thread
    // that sees the flag set also sees the finished string.
    const std::string& text() const {
        if (!m_bPlain && !m_bWritten.load(std::memory_order_acquire)) {
            const std::lock_guard lock(m_writing);
            // Another thread may have written the text while this one waited for the lock. The
            // mutex already orders the two, so a relaxed load is enough here.
            if (!m_bWritten.load(std::memory_order_relaxed)) {
                // Runs with the lock held and may take the locks of nested errors. An error can
                // only hold errors that existed before it, so the nesting has no cycle and these
                // locks cannot deadlock. If writing throws, the flag stays false and the next read
                // tries again.
                m_sText = write();
                m_bWritten.store(true, std::memory_order_release);
            }
        }
        return m_sText;
    }

    // How deep errors nest inside this one (0 for none).
    int depth() const { return m_nDepth; }

    // Whether the text is empty, told without writing it.
    bool empty() const;

    // The first "[Error n]" of the text, found without writing a stack:
    // true when there is one, its code (0 when unreadable) in nCode.
    bool findCode(std::int64_t& nCode) const;

private:
    std::string write() const;

    const bool m_bPlain;
    const int m_nDepth = 0;
    // Kept unchanged even after the text is written, so that empty() and findCode() can read the
    // parts from any thread without the lock.
    const std::vector<Piece> m_aPieces;
    // The text is written once, under the lock; m_bWritten publishes it.
    mutable std::mutex m_writing;
    mutable std::atomic<bool> m_bWritten = false;
    mutable std::string m_sText;
};

// The one friend of Error: it reaches the private text pointer and the private constructor for the
// helpers here, so the public class need not expose either.
struct ErrorAccess {
    static const ErrorText& text(const Error& e) { return *e.m_pText; }
    static Error make(std::vector<ErrorText::Piece> aPieces, int nDepth) {
        return Error(std::make_shared<const ErrorText>(std::move(aPieces), nDepth));
    }
};

}  // namespace detail

namespace {

using detail::ErrorAccess;
using detail::ErrorText;

// Errors nest in errors (causes, chains) this deep at most; a deeper one is
// taken in as its written text, so that writing, searching and freeing an
// error never recurse further.
constexpr int kMaxNesting = 16;

// The parts of a new error, with the depth of the errors nested in it.
class Pieces {
public:
    Pieces& add(std::string s) {
        m_aPieces.emplace_back(std::move(s));
        return *this;
    }
    Pieces& add(CallStack stack) {
        m_aPieces.emplace_back(std::move(stack));
        return *this;
    }
    // Nests the error by sharing its text, unless it is already kMaxNesting deep. An error of
    // depth 15 gives a result of depth 16; one of depth 16 is copied in as a string and adds no
    // depth. That copy is the one case where joining errors forces a stack to be written.
    Pieces& add(const Error& e) {
        const int nDepth = ErrorAccess::text(e).depth();
        if (nDepth >= kMaxNesting) {
            m_aPieces.emplace_back(e.text());
            return *this;
        }
        m_aPieces.emplace_back(e);
        m_nDepth = std::max(m_nDepth, nDepth + 1);
        return *this;
    }
    // Moves the parts out, so a Pieces object makes one error and is then spent.
    Error make() { return ErrorAccess::make(std::move(m_aPieces), m_nDepth); }

private:
    std::vector<ErrorText::Piece> m_aPieces;
    int m_nDepth = 0;
};

// Returns whether a code is present, not whether it could be read: a number that does not fit 64
// bits gives true with nCode 0, which ends the caller's search there. Without a match nCode is
// left as it was.
bool findCodeIn(std::string_view sText, std::int64_t& nCode) {
    re2::StringPiece digits;
    if (!RE2::PartialMatch(re2::StringPiece(sText.data(), sText.size()), regexErrorCode(), &digits))
        return false;
    const std::string_view sDigits(digits.data(), digits.size());
    nCode = 0;
    auto [p, ec] = std::from_chars(sDigits.data(), sDigits.data() + sDigits.size(), nCode);
    // A capture that parses only in part counts as unreadable, rather than as the number its
    // leading digits make.
    if (ec != std::errc() || p != sDigits.data() + sDigits.size())
        nCode = 0;
    return true;
}

std::string assemble(std::string sHead, std::string_view sStack, std::string_view sCauseText) {
    sHead += sStack;
    if (!sCauseText.empty()) {
        sHead += "\nCaused by ";
        sHead += sCauseText;
    }
    return sHead;
}

// Tells by prefix which frames simpleCallStack leaves out. The demangled name of a template
// function starts with its return type, which is why "void std::" and "decltype" are listed beside
// the plain namespaces.
bool isRuntimeSupport(std::string_view sFunction) {
    return sFunction.starts_with("std::") || sFunction.starts_with("__gnu_cxx::") ||
           sFunction.starts_with("__cxxabiv1::") || sFunction.starts_with("__") ||
           sFunction.starts_with("_") || sFunction.starts_with("void std::") ||
           sFunction.starts_with("decltype");
}

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
// The caller must have checked that four bytes are there. Each byte is widened before its shift,
// since a byte of 0x80 or more shifted by 24 as a signed int would run into the sign bit.
std::uint32_t be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

// ---- the error value ---------------------------------------------------------------

namespace detail {

bool ErrorText::empty() const {
    if (m_bPlain)
        return m_sText.empty();
    // An error without parts counts as empty. A stack is judged by its captured frames, without
    // naming them.
    return std::all_of(m_aPieces.begin(), m_aPieces.end(), [](const Piece& piece) {
        if (const auto* ps = std::get_if<std::string>(&piece))
            return ps->empty();
        if (const auto* pStack = std::get_if<CallStack>(&piece))
            return pStack->empty();
        return ErrorAccess::text(std::get<Error>(piece)).empty();
    });
}

// Searches part by part in text order and skips stacks. A head with "[Error 503]" over a cause
// with "[Error 530]" gives 503; a head without a code gives the cause's 530. A code must lie
// within one part to be found, so heads are added as a single string.
bool ErrorText::findCode(std::int64_t& nCode) const {
    if (m_bPlain)
        return findCodeIn(m_sText, nCode);
    for (const Piece& piece : m_aPieces) {
        if (const auto* ps = std::get_if<std::string>(&piece)) {
            if (findCodeIn(*ps, nCode))
                return true;
        } else if (const auto* pe = std::get_if<Error>(&piece)) {
            if (ErrorAccess::text(*pe).findCode(nCode))
                return true;
        }
    }
    return false;
}

// Called by text() alone, under its lock. Reading a nested error through its own text() also
// writes and keeps that error's text, so an error shared by several others has its stack named
// once.
std::string ErrorText::write() const {
    std::string s;
    for (const Piece& piece : m_aPieces) {
        if (const auto* ps = std::get_if<std::string>(&piece))
            s += *ps;
        else if (const auto* pStack = std::get_if<CallStack>(&piece))
            s += stackText(*pStack);
        else
            s += std::get<Error>(piece).text();
    }
    return s;
}

}  // namespace detail

Error::Error(std::string sText)
    : m_pText(std::make_shared<const detail::ErrorText>(std::move(sText))) {}

Error::Error(std::shared_ptr<const detail::ErrorText> pText) : m_pText(std::move(pText)) {}

const std::string& Error::text() const {
    return m_pText->text();
}

// ---- stacks ----------------------------------------------------------------------

__attribute__((noinline)) std::string callStackText() {
    // The 1 leaves out this function's own frame. It is right only while the function is not
    // inlined, hence the noinline here and on the other functions that capture or start a stack.
    return stackText(CallStack::capture(1));
}

__attribute__((noinline)) std::string formatStackTrace(std::string_view sCauseText,
                                                       std::string_view sHead) {
    return assemble(std::string(sHead), stackText(CallStack::capture(1)), sCauseText);
}

// Names the frames at once, unlike the stack of an error, so each call pays for the symbol lookup.
__attribute__((noinline)) std::string simpleCallStack(std::string_view sSeparator) {
    const std::vector<StackFrame> aFrames = symbolizeStack(CallStack::capture(1));
    std::vector<std::string> aNames;
    std::set<std::string> setSeen;
    for (const StackFrame& f : aFrames) {
        if (isRuntimeSupport(f.sFunction))
            continue;
        std::string sModule;
        const std::size_t i = f.sFunction.find("::");
        if (i == std::string::npos) {
            // Plain C functions: only the library's exported ones (the host
            // interface) count, under their own names.
            if (!f.bLibraryExport)
                continue;
            sModule = f.sFunction;
        } else {
            sModule = f.sFunction.substr(0, i);
            // An unnamed namespace says nothing about where the code lives, so the frame's source
            // file stands in for the module.
            if (sModule == "(anonymous namespace)")
                sModule = f.sSourceFile;
        }
        // Keeps the last two parts of a path: "a/b/c.cpp" becomes "b/c.cpp", while "b/c.cpp" stays
        // whole. The test for j == 0 keeps j - 1 from wrapping round to npos, which would make
        // rfind search the whole string.
        if (std::size_t j = sModule.rfind('/'); j != std::string::npos) {
            std::size_t k = j == 0 ? std::string::npos : sModule.rfind('/', j - 1);
            sModule = k == std::string::npos ? sModule : sModule.substr(k + 1);
        }
        // The first, innermost appearance of a module fixes its place; later ones are dropped, so
        // recursion does not lengthen the result.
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
    Pieces pieces;
    // The head goes in before the cause, so that the error's own code is found ahead of any code
    // in its cause.
    pieces.add(std::move(sHead)).add(CallStack::capture(1));
    // A cause with an empty text is treated as no cause, so no "Caused by" is left dangling. The
    // test does not write the cause's stack.
    if (cause && !ErrorAccess::text(*cause).empty())
        pieces.add("\nCaused by ").add(*cause);
    return pieces.make();
}

}  // namespace detail

// ---- chaining ----------------------------------------------------------------------

MaybeError chainError(const MaybeError& first, const MaybeError& second) {
    // No new stack is taken: each error keeps the one from where it was made. The first error's
    // code wins; the second's is reported only when the first has none.
    if (first && second)
        return Pieces().add(*first).add("\nFollowed by ").add(*second).make();
    if (first)
        return first;
    return second;
}

MaybeError chainErrors(const MaybeError& chain, const MaybeError& err) {
    if (!chain)
        return err;
    if (!err)
        return chain;
    // Each call nests the chain one level deeper. Starting from plain errors, the 17th brings the
    // depth to 16; with the 18th the chain is written out as a string and the depth starts again
    // at 1.
    return Pieces().add(*chain).add("\n").add(*err).make();
}

Error enumerateErrors(std::span<const MaybeError> aErrors) {
    if (aErrors.empty())
        return Error(std::string());
    Pieces pieces;
    for (std::size_t i = 0; i < aErrors.size(); ++i) {
        // The line break belongs to the entry after it, so the text neither starts nor ends with
        // one. With two members and the second absent, the last line is "Error 2 of 2: <nil>".
        pieces.add(formatText("%vError %v of %v: ", i ? "\n" : "", i + 1, aErrors.size()));
        if (aErrors[i])
            pieces.add(*aErrors[i]);
        else
            pieces.add("<nil>");
    }
    return pieces.make();
}

std::int64_t getErrorCode(std::string_view sText) {
    std::int64_t nCode = 0;
    // No code and an unreadable code both come out as 0.
    return findCodeIn(sText, nCode) ? nCode : 0;
}

std::int64_t getErrorCode(const Error& err) {
    std::int64_t nCode = 0;
    return ErrorAccess::text(err).findCode(nCode) ? nCode : 0;
}

std::int64_t getErrorCode(const MaybeError& err) {
    return err ? getErrorCode(*err) : getErrorCode(std::string_view("<nil>"));
}

ErrorMeaning errorMeaning(const Error& err) {
    const std::string& sText = err.text();
    // Reads the first line alone, where getErrorCode(err) searches the causes too. A head without
    // a code over a cause with code 530 is therefore Other here, though getErrorCode gives 530.
    // Without a line break, find returns npos and the whole text is searched. Unlike getErrorCode,
    // this writes the stack.
    switch (getErrorCode(std::string_view(sText).substr(0, sText.find('\n')))) {
        case kErrRequestCanceled:
        case kErrRequestTimeout:
            return ErrorMeaning::Interrupted;
        case kErrOutcomeUnknown:
            return ErrorMeaning::OutcomeUnknown;
        default:
            return ErrorMeaning::Other;
    }
}

bool isInterruption(const Error& err) {
    return errorMeaning(err) == ErrorMeaning::Interrupted;
}

// ---- heads --------------------------------------------------------------------------

// The version as an error repeats it: a host may have set any text.
std::string versionInError() {
    return quotedInError(G_sVersionNumber.get());
}

// Every error text is UTF-8, whatever bytes of a request or a peer it repeats.
std::string driverErrorHead(const ErrorOrigin& origin, std::string_view sMessage) {
    return formatText("[Version %v] [Session %v] [Quendral SQL Driver] %v", versionInError(),
                      origin.uSessionNumber, toValidUTF8(sMessage));
}

std::string driverErrorCodeHead(const ErrorOrigin& origin, std::int64_t nCode,
                                std::string_view sMessage) {
    // The code stands before the message, so an "[Error n]" quoted inside the message does not
    // take its place when the code is read back.
    return formatText("[Version %v] [Session %v] [Quendral SQL Driver] [Error %v] %v",
                      versionInError(), origin.uSessionNumber, nCode, toValidUTF8(sMessage));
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
            // This text has no "[Error n]", so getErrorCode on such a security error falls through
            // to the cause's code, or to 0.
            return "Error";
    }
}

__attribute__((noinline)) Error makeSecurityError(const ErrorOrigin& origin,
                                                  std::string_view sFunctionName,
                                                  std::uint32_t uMajor, std::uint32_t uMinor,
                                                  std::string_view sStatusText,
                                                  const MaybeError& cause) {
    // Each status appears in decimal and in hexadecimal: a major status of 1206 prints as
    // maj_stat=1206 (0x4B6).
    std::string sHead = formatText("[Version %v] [Session %v] [Quendral Security] %v from %v "
                                   "maj_stat=%d (0x%X) min_stat=%d (0x%X)",
                                   versionInError(), origin.uSessionNumber,
                                   securityStatusMessage(uMajor, origin.sLogMech), sFunctionName,
                                   uMajor, uMajor, uMinor, uMinor);
    if (!sStatusText.empty())
        sHead += formatText(": %v", sStatusText);
    return detail::newErrorWithStack(cause, std::move(sHead));
}

__attribute__((noinline)) Error formatDatabaseError(const ErrorOrigin& origin,
                                                    const MaybeError& cause, std::uint16_t uCode,
                                                    std::string_view sMessage) {
    return detail::newErrorWithStack(
        cause, formatText("[Version %v] [Session %v] [Quendral Database] [Error %v] %v",
                          versionInError(), origin.uSessionNumber, uCode, toValidUTF8(sMessage)));
}

// Takes a big-endian header, flavor then length, and a body whose code is at offset 4, message
// length at 6 and message from 8. The length includes the header: a short parcel with a 5-byte
// message has 4 + 8 + 5 = 17. Each size is checked before the bytes it covers are read.
std::optional<DatabaseErrorFields> readDatabaseErrorParcel(std::span<const std::uint8_t> parcel) {
    if (parcel.size() < 4)
        return std::nullopt;
    const std::uint16_t uRaw = be16(parcel.data());
    std::size_t nHeader = 4;
    std::uint64_t uLength = be16(parcel.data() + 2);
    // The top bit of the flavor marks the long form, where a 32-bit length at offset 4 replaces
    // the 16-bit one and the header is 8 bytes.
    if (uRaw & 0x8000) {
        nHeader = 8;
        if (parcel.size() < 8)
            return std::nullopt;
        uLength = be32(parcel.data() + 4);
    }
    // The first test keeps the subtraction below from wrapping; the second keeps the body inside
    // the view. The view may be longer than the parcel, so the body is cut by the stated length.
    if (uLength < nHeader || uLength > parcel.size())
        return std::nullopt;
    std::span<const std::uint8_t> body =
        parcel.subspan(nHeader, static_cast<std::size_t>(uLength) - nHeader);
    if (body.size() < 8)
        return std::nullopt;
    const std::size_t nMessage = be16(body.data() + 6);
    // The subtraction cannot wrap, since the body has at least 8 bytes here. Bytes left over after
    // the message are ignored.
    if (nMessage > body.size() - 8)
        return std::nullopt;
    DatabaseErrorFields fields;
    fields.uFlavor = static_cast<std::uint16_t>(uRaw & 0x7FFF);
    fields.uCode = be16(body.data() + 4);
    // Copies the raw bytes, so the fields outlive the parcel; the conversion to valid UTF-8 is
    // left to whoever builds a text from them.
    fields.sMessage.assign(reinterpret_cast<const char*>(body.data() + 8), nMessage);
    return fields;
}

__attribute__((noinline)) Error makeChainedDatabaseError(const ErrorOrigin& origin,
                                                         const MaybeError& cause,
                                                         std::span<const std::uint8_t> parcel) {
    std::optional<DatabaseErrorFields> fields = readDatabaseErrorParcel(parcel);
    if (!fields) {
        // A parcel too short to hold a flavor is reported as flavor 0.
        const unsigned uFlavor = parcel.size() >= 2 ? (be16(parcel.data()) & 0x7FFFu) : 0u;
        return detail::newErrorWithStack(
            cause, driverErrorHead(
                       origin, formatText("Malformed database error parcel (flavor %v, %v bytes)",
                                          uFlavor, parcel.size())));
    }
    // Formatted in place, because going through formatDatabaseError would put that function's
    // frame on top of the stack.
    return detail::newErrorWithStack(
        cause,
        formatText("[Version %v] [Session %v] [Quendral Database] [Error %v] %v", versionInError(),
                   origin.uSessionNumber, fields->uCode, toValidUTF8(fields->sMessage)));
}

Error makeDatabaseError(const ErrorOrigin& origin, std::span<const std::uint8_t> parcel) {
    return makeChainedDatabaseError(origin, std::nullopt, parcel);
}

// ---- warnings ------------------------------------------------------------------------

std::string formatDatabaseWarning(std::uint16_t uCode, std::string_view sMessage) {
    return formatText("[Quendral Database] [Warning %v] %v", uCode, toValidUTF8(sMessage));
}

std::string formatDriverWarning(const ErrorOrigin& origin, std::int64_t nCode,
                                std::string_view sMessage) {
    // Marked "[Warning n]" instead of "[Error n]", so getErrorCode does not take nCode for an
    // error code.
    return formatText("[Version %v] [Session %v] [Quendral SQL Driver] [Warning %v] %v",
                      versionInError(), origin.uSessionNumber, nCode, toValidUTF8(sMessage));
}

// ---- interruption ----------------------------------------------------------------------

__attribute__((noinline)) MaybeError makeInterruptError(
    const ErrorOrigin& origin, const std::optional<std::string>& contextError, bool bAbortSent) {
    if (!contextError)
        return std::nullopt;
    // The context's own text becomes a plain cause, without a stack of its own.
    return makeInterruptError(origin, contextError, bAbortSent, Error(*contextError));
}

__attribute__((noinline)) MaybeError makeInterruptError(
    const ErrorOrigin& origin, const std::optional<std::string>& contextError, bool bAbortSent,
    const MaybeError& cause) {
    if (!contextError)
        return std::nullopt;
    // The kind of interruption is told by the exact text of the context's error. While the session
    // is being opened the logon message is used, whatever bAbortSent says.
    if (*contextError == "context deadline exceeded") {
        return detail::newErrorWithStack(
            cause,
            driverErrorCodeHead(origin, kErrRequestTimeout,
                                origin.bOpening ? kMsgOpenTimeout
                                : bAbortSent    ? kMsgRequestTimeoutAbortSent
                                                : kMsgRequestTimeout));
    }
    if (*contextError == "context canceled") {
        return detail::newErrorWithStack(
            cause, driverErrorCodeHead(origin, kErrRequestCanceled, kMsgRequestCanceled));
    }
    // Any other context text makes no error, so a caller must be ready for none even though its
    // context has ended.
    return std::nullopt;
}

}  // namespace quendralsql
