// Text conversion between UTF-8, UTF-16, UTF-32 (machine byte order),
// ISO-8859-1 and EBCDIC (IBM-1047) for logon data and names.
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"
#include "utfconvert/ConvertUTF.h"

using gssp_internal::fail;
using gssp_internal::ok;

namespace {

// Names for iconv_open. UTF-16 and UTF-32 have none because they are handled by the ConvertUTF
// routines; the pair check in Convert8BitAndUTF8 runs first and keeps a null name from reaching
// iconv_open.
const char* codeset_of(uint32_t format) {
    switch (format) {
        case GSSP_UTF8:
            return "UTF-8";
        case GSSP_ISO8859_1:
            return "ISO8859-1";
        case GSSP_EBCDIC:
            return "IBM-1047";
        default:
            return nullptr;
    }
}

// Initial output size per input octet for each accepted pair.
double initial_factor(uint32_t in, uint32_t out) {
    if (in == GSSP_UTF8 && out == GSSP_UTF16)
        return 2.25;
    if (in == GSSP_UTF8 && out == GSSP_UTF32)
        return 4.25;
    if (in == GSSP_UTF8 && out == GSSP_ISO8859_1)
        return 2.0;
    if (in == GSSP_UTF16 && out == GSSP_UTF8)
        return 0.75;
    if (in == GSSP_UTF16 && out == GSSP_UTF32)
        return 2.5;
    if (in == GSSP_UTF32 && out == GSSP_UTF8)
        return 0.35;
    if (in == GSSP_UTF32 && out == GSSP_UTF16)
        return 0.75;
    return 0.0;
}

// NoRoom is the one outcome that leads to another try with a larger buffer; Failed ends the
// conversion with the status that came with it.
enum class Attempt { Done, NoRoom, Failed };

// One conversion attempt into [out, out + capacity). Writes the produced
// length or the failure status.
Attempt convert_once(const unsigned char* in, std::size_t inLen, unsigned char* out,
                     std::size_t capacity, uint32_t inFmt, uint32_t outFmt, std::size_t& produced,
                     OM_uint32& minor, OM_uint32& major) {
    ConversionResult r = conversionOK;
    // UTF-16 and UTF-32 input is read in whole units only.
    if (inFmt == GSSP_UTF8 && outFmt == GSSP_ISO8859_1) {
        const unsigned char* s = in;
        unsigned char* t = out;
        gssp_utf_convert_flags_t flags{inFmt, outFmt, GSSP_UTF_STRICT_CONVERSION};
        OM_uint32 m = 0;
        const OM_uint32 maj = Convert8BitAndUTF8(&m, &s, in + inLen, &t, out + capacity, &flags);
        // The converter advances t, so the distance from out is the number of octets produced.
        if (maj == QNGSS_S_COMPLETE) {
            produced = static_cast<std::size_t>(t - out);
            return Attempt::Done;
        }
        // Lack of room is recognised by the minor status and turned into a retry instead of an
        // error for the caller.
        if (m == QNGSS_MIN_ICONV_NO_ROOM) {
            return Attempt::NoRoom;
        }
        minor = m;
        major = maj;
        return Attempt::Failed;
    }
    const auto* s8 = reinterpret_cast<const UTF8*>(in);
    const auto* s16 = reinterpret_cast<const UTF16*>(in);
    const auto* s32 = reinterpret_cast<const UTF32*>(in);
    auto* t8 = reinterpret_cast<UTF8*>(out);
    auto* t16 = reinterpret_cast<UTF16*>(out);
    auto* t32 = reinterpret_cast<UTF32*>(out);
    const UTF16* e16 = s16 + inLen / 2;
    const UTF32* e32 = s32 + inLen / 4;
    UTF8* te8 = t8 + capacity;
    // Capacity is counted in octets but the end pointer in units, rounded down: 9 octets hold 4
    // UTF-16 units, and the odd octet stays unused.
    UTF16* te16 = t16 + capacity / 2;
    UTF32* te32 = t32 + capacity / 4;
    if (inFmt == GSSP_UTF8 && outFmt == GSSP_UTF16) {
        // The ConvertUTF routines move both pointers as they work. The produced length is measured
        // from the unchanged out pointer and multiplied back into octets.
        r = ConvertUTF8toUTF16(&s8, s8 + inLen, &t16, te16, strictConversion);
        produced = static_cast<std::size_t>(t16 - reinterpret_cast<UTF16*>(out)) * 2;
    } else if (inFmt == GSSP_UTF8 && outFmt == GSSP_UTF32) {
        r = ConvertUTF8toUTF32(&s8, s8 + inLen, &t32, te32, strictConversion);
        produced = static_cast<std::size_t>(t32 - reinterpret_cast<UTF32*>(out)) * 4;
    } else if (inFmt == GSSP_UTF16 && outFmt == GSSP_UTF8) {
        r = ConvertUTF16toUTF8(&s16, e16, &t8, te8, strictConversion);
        produced = static_cast<std::size_t>(t8 - out);
    } else if (inFmt == GSSP_UTF16 && outFmt == GSSP_UTF32) {
        r = ConvertUTF16toUTF32(&s16, e16, &t32, te32, strictConversion);
        produced = static_cast<std::size_t>(t32 - reinterpret_cast<UTF32*>(out)) * 4;
    } else if (inFmt == GSSP_UTF32 && outFmt == GSSP_UTF8) {
        r = ConvertUTF32toUTF8(&s32, e32, &t8, te8, strictConversion);
        produced = static_cast<std::size_t>(t8 - out);
    } else {
        // Reached for every pair not tested above, so it relies on gssp_convert_utf letting only
        // UTF-32 to UTF-16 remain. A new pair needs its own branch before this one.
        r = ConvertUTF32toUTF16(&s32, e32, &t16, te16, strictConversion);
        produced = static_cast<std::size_t>(t16 - reinterpret_cast<UTF16*>(out)) * 2;
    }
    switch (r) {
        case conversionOK:
            return Attempt::Done;
        case targetExhausted:
            return Attempt::NoRoom;
        // The input ends in the middle of a character, for example after the first octet of a
        // two-octet UTF-8 sequence. More room would not help, so this is final.
        case sourceExhausted:
            minor = QNGSS_MIN_UTF_INSUFFICIENT;
            major = QNGSS_S_FAILURE;
            return Attempt::Failed;
        default:
            minor = QNGSS_MIN_UTF_ILLEGAL;
            major = QNGSS_S_FAILURE;
            return Attempt::Failed;
    }
}

// Target storage aligned for 32-bit units, with one spare octet.
unsigned char* alloc_target(std::size_t capacity) {
    // The 4 extra octets keep the request above zero when the capacity rounds down to 0. They also
    // leave zeros behind the text, enough to end even a UTF-32 string; they are not counted in the
    // output length.
    return static_cast<unsigned char*>(std::calloc(capacity + 4, 1));
}

// Declared ahead because gssp_convert_utf calls it before its definition, which follows in the
// reopened unnamed namespace. Both signatures must stay identical, or the call would refer to a
// function that is not defined.
OM_uint32 convert_growing(OM_uint32* pMinorStatus, const unsigned char* src, std::size_t len,
                          uint32_t in, uint32_t out, double factor, qngss_buffer_t pOutput);

}  // namespace

extern "C" {

// Converts between UTF-8 and either ISO-8859-1 or EBCDIC into memory supplied by the caller. Both
// start pointers are advanced as far as iconv got, also when it fails, so the caller can see how
// much was read and written. Empty source or target ranges are refused.
OM_uint32 Convert8BitAndUTF8(OM_uint32* pMinorStatus, const unsigned char** ppSourceStart,
                             const unsigned char* pSourceEnd, unsigned char** ppTargetStart,
                             const unsigned char* pTargetEnd,
                             const gssp_utf_convert_flags_t* pFlags) {
    if (pFlags == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_UTF_INVALID_PARAM, QNGSS_S_FAILURE);
    }
    const uint32_t in = pFlags->InputFormat;
    const uint32_t out = pFlags->OutputFormat;
    const bool accepted =
        (in == GSSP_ISO8859_1 && out == GSSP_UTF8) || (in == GSSP_UTF8 && out == GSSP_ISO8859_1) ||
        (in == GSSP_UTF8 && out == GSSP_EBCDIC) || (in == GSSP_EBCDIC && out == GSSP_UTF8);
    if (!accepted) {
        return fail(pMinorStatus, QNGSS_MIN_UTF_INVALID_PARAM, QNGSS_S_FAILURE);
    }
    if (ppSourceStart == nullptr || *ppSourceStart == nullptr || pSourceEnd == nullptr ||
        *ppSourceStart >= pSourceEnd) {
        return fail(pMinorStatus, QNGSS_MIN_UTF_INVALID_PARAM, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    if (ppTargetStart == nullptr || *ppTargetStart == nullptr || pTargetEnd == nullptr ||
        *ppTargetStart >= pTargetEnd) {
        return fail(pMinorStatus, QNGSS_MIN_UTF_INVALID_PARAM, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    // iconv_open takes the target codeset first and the source second.
    iconv_t cd = iconv_open(codeset_of(out), codeset_of(in));
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return fail(pMinorStatus, QNGSS_MIN_ICONV_OPEN_FAILED, QNGSS_S_FAILURE);
    }
    char* src = reinterpret_cast<char*>(const_cast<unsigned char*>(*ppSourceStart));
    std::size_t srcLeft = static_cast<std::size_t>(pSourceEnd - *ppSourceStart);
    char* dst = reinterpret_cast<char*>(*ppTargetStart);
    std::size_t dstLeft = static_cast<std::size_t>(pTargetEnd - *ppTargetStart);
    const std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    // Saved at once, because iconv_close may change errno before it is evaluated below.
    const int err = errno;
    iconv_close(cd);
    *ppSourceStart = reinterpret_cast<const unsigned char*>(src);
    *ppTargetStart = reinterpret_cast<unsigned char*>(dst);
    if (rc == static_cast<std::size_t>(-1)) {
        // E2BIG means the target is full, which convert_once answers with a retry; EINVAL means
        // the source stops inside a character; any other error is reported as an illegal sequence.
        if (err == E2BIG) {
            return fail(pMinorStatus, QNGSS_MIN_ICONV_NO_ROOM,
                        QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
        }
        if (err == EINVAL) {
            return fail(pMinorStatus, QNGSS_MIN_ICONV_INCOMPLETE,
                        QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_FAILURE);
        }
        return fail(pMinorStatus, QNGSS_MIN_ICONV_ILLEGAL,
                    QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_FAILURE);
    }
    return ok(pMinorStatus);
}

// Converts a whole buffer into newly allocated output, choosing between a plain copy and
// convert_growing. EBCDIC is refused here and is available only through Convert8BitAndUTF8. When
// convert_growing fails, pOutput is not written.
OM_uint32 gssp_convert_utf(OM_uint32* pMinorStatus, const qngss_buffer_desc* pInput,
                           qngss_buffer_t pOutput, const gssp_utf_convert_flags_t* pFlags) {
    if (pInput == nullptr || pFlags == nullptr || pInput->value == nullptr || pInput->length == 0) {
        return fail(pMinorStatus, QNGSS_MIN_UTF_INVALID_PARAM, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    if (pOutput == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_UTF_INVALID_PARAM, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    const uint32_t in = pFlags->InputFormat;
    const uint32_t out = pFlags->OutputFormat;
    // The range comparisons depend on the numeric order of the format constants, with GSSP_UTF8 as
    // the lowest and GSSP_ISO8859_1 as the highest accepted one.
    if (in == GSSP_EBCDIC || out == GSSP_EBCDIC || in < GSSP_UTF8 || in > GSSP_ISO8859_1 ||
        out < GSSP_UTF8 || out > GSSP_ISO8859_1) {
        return fail(pMinorStatus, QNGSS_MIN_UTF_INVALID_PARAM, QNGSS_S_FAILURE);
    }
    if (in == out || (in == GSSP_ISO8859_1 && out == GSSP_UTF8)) {
        // Same format, or ISO-8859-1 handed on as UTF-8: an unchanged copy.
        return gssp_duplicate_buffer(pMinorStatus, pInput, pOutput);
    }
    double factor = initial_factor(in, out);
    if (factor == 0.0) {
        return fail(pMinorStatus, QNGSS_MIN_UTF_INVALID_PARAM, QNGSS_S_FAILURE);
    }
    const auto* src = static_cast<const unsigned char*>(pInput->value);
    // UTF-16 and UTF-32 input is read in whole units: work on an aligned copy
    // when the caller's octets do not start on a unit boundary.
    unsigned char* aligned = nullptr;
    // The source is later read through UTF16 and UTF32 pointers, so it must start at a multiple of
    // 2 or 4. A UTF-32 text at an address with remainder 2 is copied; with unit 1 the remainder is
    // 0 and no copy is made.
    const std::size_t unit = in == GSSP_UTF16 ? 2 : (in == GSSP_UTF32 ? 4 : 1);
    if (reinterpret_cast<std::uintptr_t>(src) % unit != 0) {
        aligned = static_cast<unsigned char*>(std::malloc(pInput->length));
        if (aligned == nullptr) {
            return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
        }
        std::memcpy(aligned, src, pInput->length);
        src = aligned;
    }
    const OM_uint32 major =
        convert_growing(pMinorStatus, src, pInput->length, in, out, factor, pOutput);
    // The scratch copy can go now, since the result lives in its own allocation.
    gssp_internal::secure_free(aligned, pInput->length);
    return major;
}

}  // extern "C"

namespace {

// Converts with a growing output buffer until the text fits.
OM_uint32 convert_growing(OM_uint32* pMinorStatus, const unsigned char* src, std::size_t len,
                          uint32_t in, uint32_t out, double factor, qngss_buffer_t pOutput) {
    for (;;) {
        const std::size_t capacity = static_cast<std::size_t>(static_cast<double>(len) * factor);
        unsigned char* target = alloc_target(capacity);
        if (target == nullptr) {
            return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
        }
        std::size_t produced = 0;
        OM_uint32 minor = 0;
        OM_uint32 major = 0;
        const Attempt a = convert_once(src, len, target, capacity, in, out, produced, minor, major);
        if (a == Attempt::Done) {
            // Ownership of the target passes to the caller through pOutput; this is the only place
            // where the loop writes it.
            pOutput->value = target;
            pOutput->length = produced;
            return ok(pMinorStatus);
        }
        // The size must match what alloc_target requested, including its 4 extra octets. The
        // target is released both before a retry and before a final failure.
        gssp_internal::secure_free(target, capacity + 4);
        if (a == Attempt::Failed) {
            return fail(pMinorStatus, minor, major);
        }
        factor += 0.25;
    }
}

}  // namespace
