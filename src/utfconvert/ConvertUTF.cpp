// UTF-8 / UTF-16 / UTF-32 conversions with strict or lenient handling of
// surrogates. Every routine decodes one code point, decides whether it is
// legal, and encodes it only when the whole character fits in the target.
#include "utfconvert/ConvertUTF.h"

namespace {

constexpr UTF32 kReplacement = 0xFFFDu;
constexpr UTF32 kMaxBmp = 0xFFFFu;
constexpr UTF32 kMaxLegal = 0x10FFFFu;
constexpr UTF32 kHighFirst = 0xD800u;
constexpr UTF32 kHighLast = 0xDBFFu;
constexpr UTF32 kLowFirst = 0xDC00u;
constexpr UTF32 kLowLast = 0xDFFFu;

bool is_high(UTF32 c) {
    return c >= kHighFirst && c <= kHighLast;
}
bool is_low(UTF32 c) {
    return c >= kLowFirst && c <= kLowLast;
}
bool is_surrogate(UTF32 c) {
    return c >= kHighFirst && c <= kLowLast;
}

// Number of octets of the UTF-8 sequence a lead octet announces (1-6; the
// legality check refuses more than 4).
int sequence_length(UTF8 lead) {
    if (lead < 0xC0) {
        return 1;
    }
    if (lead < 0xE0) {
        return 2;
    }
    if (lead < 0xF0) {
        return 3;
    }
    if (lead < 0xF8) {
        return 4;
    }
    if (lead < 0xFC) {
        return 5;
    }
    return 6;
}

// Reads one code point from UTF-8. Returns the result for this character.
ConversionResult read_utf8(const UTF8*& src, const UTF8* end, UTF32& ch) {
    const int len = sequence_length(*src);
    if (end - src < len) {
        return sourceExhausted;
    }
    if (!isLegalUTF8(src, len)) {
        return sourceIllegal;
    }
    static const UTF8 kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    ch = src[0] & kLeadMask[len];
    for (int i = 1; i < len; ++i) {
        ch = (ch << 6) | (src[i] & 0x3Fu);
    }
    src += len;
    return conversionOK;
}

// Checks a decoded UTF-32 value for output; may replace it under lenient
// conversion.
ConversionResult check_scalar(UTF32& ch, ConversionFlags flags) {
    if (is_surrogate(ch) || ch > kMaxLegal) {
        if (flags == strictConversion) {
            return sourceIllegal;
        }
        ch = kReplacement;
    }
    return conversionOK;
}

int utf8_length(UTF32 ch) {
    if (ch < 0x80u) {
        return 1;
    }
    if (ch < 0x800u) {
        return 2;
    }
    if (ch < 0x10000u) {
        return 3;
    }
    return 4;
}

void write_utf8(UTF8*& dst, UTF32 ch, int len) {
    static const UTF8 kFirstMark[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};
    for (int i = len - 1; i > 0; --i) {
        dst[i] = static_cast<UTF8>((ch & 0x3Fu) | 0x80u);
        ch >>= 6;
    }
    dst[0] = static_cast<UTF8>(ch | kFirstMark[len]);
    dst += len;
}

// decode() reads one code point from each source form, legal for output
// (lenient conversion may have replaced it); on failure the source position
// may have moved and the caller restores it.
ConversionResult decode(const UTF8*& src, const UTF8* end, UTF32& ch, ConversionFlags flags) {
    const ConversionResult result = read_utf8(src, end, ch);
    return result == conversionOK ? check_scalar(ch, flags) : result;
}

// Reads one code point from UTF-16, pairing surrogates.
ConversionResult decode(const UTF16*& src, const UTF16* end, UTF32& ch, ConversionFlags flags) {
    const UTF16* p = src;
    ch = *p++;
    if (is_high(ch)) {
        if (p >= end) {
            return sourceExhausted;
        }
        const UTF32 low = *p;
        if (is_low(low)) {
            ch = ((ch - kHighFirst) << 10) + (low - kLowFirst) + 0x10000u;
            ++p;
        } else if (flags == strictConversion) {
            return sourceIllegal;
        } else {
            ch = kReplacement;
        }
    } else if (is_low(ch)) {
        if (flags == strictConversion) {
            return sourceIllegal;
        }
        ch = kReplacement;
    }
    src = p;
    return conversionOK;
}

ConversionResult decode(const UTF32*& src, const UTF32*, UTF32& ch, ConversionFlags flags) {
    ch = *src++;
    return check_scalar(ch, flags);
}

// encode() writes one code point in each target form, only when the whole
// character fits.
ConversionResult encode(UTF8*& dst, UTF8* end, UTF32 ch) {
    const int len = utf8_length(ch);
    if (end - dst < len) {
        return targetExhausted;
    }
    write_utf8(dst, ch, len);
    return conversionOK;
}

// Writes one code point as UTF-16 (one unit or a surrogate pair).
ConversionResult encode(UTF16*& dst, UTF16* end, UTF32 ch) {
    if (ch <= kMaxBmp) {
        if (dst >= end) {
            return targetExhausted;
        }
        *dst++ = static_cast<UTF16>(ch);
        return conversionOK;
    }
    if (end - dst < 2) {
        return targetExhausted;
    }
    ch -= 0x10000u;
    *dst++ = static_cast<UTF16>((ch >> 10) + kHighFirst);
    *dst++ = static_cast<UTF16>((ch & 0x3FFu) + kLowFirst);
    return conversionOK;
}

ConversionResult encode(UTF32*& dst, UTF32* end, UTF32 ch) {
    if (dst >= end) {
        return targetExhausted;
    }
    *dst++ = ch;
    return conversionOK;
}

// The loop every conversion shares: character by character until the
// source is used up or a character cannot be converted, in which case both
// positions stay at that character.
template <typename Src, typename Dst>
ConversionResult convert(const Src** sourceStart, const Src* sourceEnd, Dst** targetStart,
                         Dst* targetEnd, ConversionFlags flags) {
    ConversionResult result = conversionOK;
    const Src* src = *sourceStart;
    Dst* dst = *targetStart;
    while (src < sourceEnd) {
        const Src* start = src;
        UTF32 ch = 0;
        result = decode(src, sourceEnd, ch, flags);
        if (result == conversionOK) {
            result = encode(dst, targetEnd, ch);
        }
        if (result != conversionOK) {
            src = start;
            break;
        }
    }
    *sourceStart = src;
    *targetStart = dst;
    return result;
}

}  // namespace

extern "C" {

Boolean isLegalUTF8(const UTF8* source, int length) {
    if (length < 1 || length > 4) {
        return 0;
    }
    const UTF8 lead = source[0];
    // Continuation octets beyond the second must be 80-BF.
    for (int i = length - 1; i >= 2; --i) {
        if (source[i] < 0x80 || source[i] > 0xBF) {
            return 0;
        }
    }
    if (length >= 2) {
        const UTF8 second = source[1];
        if (second > 0xBF) {
            return 0;
        }
        switch (lead) {
            case 0xE0:  // no overlong three-octet forms
                if (second < 0xA0) {
                    return 0;
                }
                break;
            case 0xED:  // no surrogates
                if (second > 0x9F) {
                    return 0;
                }
                break;
            case 0xF0:  // no overlong four-octet forms
                if (second < 0x90) {
                    return 0;
                }
                break;
            case 0xF4:  // nothing above U+10FFFF
                if (second > 0x8F) {
                    return 0;
                }
                break;
            default:
                if (second < 0x80) {
                    return 0;
                }
        }
    }
    if (lead >= 0x80 && lead < 0xC2) {
        return 0;
    }
    if (lead > 0xF4) {
        return 0;
    }
    return static_cast<Boolean>(sequence_length(lead) == length);
}

Boolean isLegalUTF8Sequence(const UTF8* source, const UTF8* sourceEnd) {
    if (source >= sourceEnd) {
        return 0;
    }
    const int len = sequence_length(*source);
    if (sourceEnd - source < len) {
        return 0;
    }
    return isLegalUTF8(source, len);
}

ConversionResult ConvertUTF8toUTF16(const UTF8** sourceStart, const UTF8* sourceEnd,
                                    UTF16** targetStart, UTF16* targetEnd, ConversionFlags flags) {
    return convert(sourceStart, sourceEnd, targetStart, targetEnd, flags);
}

ConversionResult ConvertUTF8toUTF32(const UTF8** sourceStart, const UTF8* sourceEnd,
                                    UTF32** targetStart, UTF32* targetEnd, ConversionFlags flags) {
    return convert(sourceStart, sourceEnd, targetStart, targetEnd, flags);
}

ConversionResult ConvertUTF16toUTF8(const UTF16** sourceStart, const UTF16* sourceEnd,
                                    UTF8** targetStart, UTF8* targetEnd, ConversionFlags flags) {
    return convert(sourceStart, sourceEnd, targetStart, targetEnd, flags);
}

ConversionResult ConvertUTF16toUTF32(const UTF16** sourceStart, const UTF16* sourceEnd,
                                     UTF32** targetStart, UTF32* targetEnd, ConversionFlags flags) {
    return convert(sourceStart, sourceEnd, targetStart, targetEnd, flags);
}

ConversionResult ConvertUTF32toUTF8(const UTF32** sourceStart, const UTF32* sourceEnd,
                                    UTF8** targetStart, UTF8* targetEnd, ConversionFlags flags) {
    return convert(sourceStart, sourceEnd, targetStart, targetEnd, flags);
}

ConversionResult ConvertUTF32toUTF16(const UTF32** sourceStart, const UTF32* sourceEnd,
                                     UTF16** targetStart, UTF16* targetEnd, ConversionFlags flags) {
    return convert(sourceStart, sourceEnd, targetStart, targetEnd, flags);
}

}  // extern "C"
