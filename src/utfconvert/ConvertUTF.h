/*
 * Conversions between UTF-8, UTF-16 and UTF-32 in the machine's byte order.
 *
 * Each routine takes in/out source and target positions with their ends,
 * advances both past what it converted and returns:
 *   conversionOK     everything converted;
 *   sourceExhausted  the input ends inside a character or surrogate pair;
 *   targetExhausted  no room for the next character (positions stay at it);
 *   sourceIllegal    an illegal sequence (positions stay at it).
 * Under strictConversion unpaired surrogates are illegal; under
 * lenientConversion they, and code points above U+10FFFF going to UTF-16,
 * become U+FFFD. UTF-8 input must be legal sequences of at most four octets
 * (no overlong forms, no surrogates, nothing above U+10FFFF).
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef UTFCONVERT_CONVERTUTF_H
#define UTFCONVERT_CONVERTUTF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t UTF32;
typedef uint16_t UTF16;
typedef uint8_t UTF8;
typedef unsigned char Boolean;

typedef enum { conversionOK, sourceExhausted, targetExhausted, sourceIllegal } ConversionResult;
typedef enum { strictConversion = 0, lenientConversion } ConversionFlags;

ConversionResult ConvertUTF8toUTF16(const UTF8** sourceStart, const UTF8* sourceEnd,
                                    UTF16** targetStart, UTF16* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF16toUTF8(const UTF16** sourceStart, const UTF16* sourceEnd,
                                    UTF8** targetStart, UTF8* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF8toUTF32(const UTF8** sourceStart, const UTF8* sourceEnd,
                                    UTF32** targetStart, UTF32* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF32toUTF8(const UTF32** sourceStart, const UTF32* sourceEnd,
                                    UTF8** targetStart, UTF8* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF16toUTF32(const UTF16** sourceStart, const UTF16* sourceEnd,
                                     UTF32** targetStart, UTF32* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF32toUTF16(const UTF32** sourceStart, const UTF32* sourceEnd,
                                     UTF16** targetStart, UTF16* targetEnd, ConversionFlags flags);

/* True when the first `length` octets form one legal UTF-8 sequence. */
Boolean isLegalUTF8(const UTF8* source, int length);
/* True when the sequence starting at source is legal and fits before sourceEnd. */
Boolean isLegalUTF8Sequence(const UTF8* source, const UTF8* sourceEnd);

#ifdef __cplusplus
}
#endif

#endif /* UTFCONVERT_CONVERTUTF_H */
