// The driver's typed database value: a type code, a scale and the value's
// bytes already in the wire form that data parcels and rows carry.
//
// Wire layouts (multi-byte numbers big-endian):
//   756, 500, 496, 600   signed integer of 1, 2, 4, 8 bytes
//   480                  IEEE-754 double, 8 bytes
//   484 DECIMAL          unscaled value, two's complement, 1/2/4/8/16 bytes;
//                        the scale travels beside the value (m_uScale)
//   604 NUMBER           empty for zero, else int16 scale + minimal two's
//                        complement unscaled value (the scale may be negative)
//   752 DATE             int32 (year - 1900) * 10000 + month * 100 + day
//   748, 760..824        the date, time, timestamp or interval as text
//   binary time (6)      uint32 second * 1e6 + microseconds, hour, minute
//   binary zone (2)      hour + 16 after "+", hour after "-"; minute
//   binary timestamp (10) uint32 second * 1e6 + microseconds, int16 year,
//                        month, day, hour, minute
//   832..848 PERIOD      both ends in the binary forms above
//   text, byte, locator and deferred-token types: the bytes themselves
//
// Constructors never fail outright: a failure is kept inside the returned
// value (which then holds only the error) and read back with Err().
#pragma once

#include <gmp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql_value.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

class quendralConnection;

class QuendralValue : public platform::sql::TypedValue {
public:
    MaybeError m_err;
    bool m_bPresent = false;  // false: SQL NULL
    std::uint16_t m_uCookedDataType = 0;
    std::uint8_t m_uScale = 0;
    std::uint64_t m_uByteCount = 0;   // the width of a NULL in a data parcel
    platform::sql::Bytes m_abyValue;  // wire form; empty for NULL

    const MaybeError& Err() const { return m_err; }
    bool Valid() const { return m_bPresent; }
    std::uint16_t CookedDataType() const { return m_uCookedDataType; }
    std::uint64_t ByteCount() const;
    std::uint8_t Scale() const;
    std::string String() const;
    // NULL gives no value; byte types their bytes (shared, not copied);
    // FLOAT a double; BYTEINT/SMALLINT/INTEGER/BIGINT the integer; all
    // others the text of String().
    platform::sql::Value AsNativeValue() const;
    // The text that AsNativeValue gives, as a view of the value's own bytes,
    // when that text is those bytes (character, ANSI date, text-encoded time
    // and interval values); none otherwise (then AsNativeValue tells).
    std::optional<std::string_view> nativeTextView() const;
    // What AsNativeValue gives, without building it: the kind and the bytes
    // it comes from, as the value holds them (numbers big-endian, text the
    // value's own bytes). Given for byte strings, for numbers whose bytes
    // have their type's width and for the text of nativeTextView; none for
    // NULL and every other value (then AsNativeValue tells).
    struct NativeView {
        ScanKind kind;
        std::span<const std::uint8_t> aby;
    };
    std::optional<NativeView> nativeView() const;
    // The kind nativeView gives for values of the type (when their bytes fit
    // it, see nativeViewFits), or none when it gives none for the type.
    static std::optional<ScanKind> nativeViewKind(std::uint16_t uCookedDataType);
    // Whether bytes of that many give a view of the kind: numbers need their
    // type's width.
    static constexpr bool nativeViewFits(ScanKind kind, std::size_t uBytes) {
        switch (kind) {
            case ScanKind::Int8:
                return uBytes == 1;
            case ScanKind::Int16:
                return uBytes == 2;
            case ScanKind::Int32:
                return uBytes == 4;
            case ScanKind::Int64:
            case ScanKind::Float64:
                return uBytes == 8;
            default:
                return true;
        }
    }

    std::string kindName() const override { return "QuendralValue"; }
    std::string toText() const override { return String(); }

    // Fits the value to a bind width: a NULL takes the byte count; CHAR and
    // the time and interval text forms become exactly that wide (cut at a
    // character boundary, padded with blanks); DECIMAL is sign-extended to
    // the precision's width; BYTE is padded with zeros (never cut).
    QuendralValue adjustByteLength(const quendralConnection* pConn, std::uint64_t uByteCount,
                                   std::uint8_t uPrecision) const;
    // Raises a DECIMAL's scale to the desired one, multiplying the unscaled
    // value; more than 38 digits sets m_err and keeps the value.
    void adjustDecimalScale(std::uint8_t uPrecision, std::uint8_t uScale);
};

// ---- constructors of present values -----------------------------------------------

QuendralValue newQuendralValue(std::uint16_t uCode, std::uint8_t uScale,
                               std::span<const std::uint8_t> aby);
QuendralValue newQuendralValue(std::uint16_t uCode, std::uint8_t uScale, platform::sql::Bytes aby);

QuendralValue NewQuendralValueVarchar(std::string_view s);
QuendralValue NewQuendralValueChar(std::string_view s);
QuendralValue NewQuendralValueLongVarchar(std::string_view s);
QuendralValue NewQuendralValueXml(std::string_view s);
QuendralValue NewQuendralValueJson(std::string_view s);
QuendralValue NewQuendralValueDateANSI(std::string_view s);
QuendralValue NewQuendralValueTime(std::string_view s);
QuendralValue NewQuendralValueTimestamp(std::string_view s);
QuendralValue NewQuendralValueTimeWithTimeZone(std::string_view s);
QuendralValue NewQuendralValueTimestampWithTimeZone(std::string_view s);
QuendralValue NewQuendralValueByteint(std::int8_t n);
QuendralValue NewQuendralValueSmallint(std::int16_t n);
QuendralValue NewQuendralValueInteger(std::int32_t n);
QuendralValue NewQuendralValueBigint(std::int64_t n);
QuendralValue NewQuendralValueFloat(double d);
QuendralValue NewQuendralValueVarbyte(std::span<const std::uint8_t> aby);
QuendralValue NewQuendralValueByte(std::span<const std::uint8_t> aby);
QuendralValue NewQuendralValueLongVarbyte(std::span<const std::uint8_t> aby);
QuendralValue NewQuendralValueBlobLocator(std::span<const std::uint8_t> aby);
QuendralValue NewQuendralValueClobLocator(std::span<const std::uint8_t> aby);
QuendralValue NewQuendralValueXmlLocator(std::span<const std::uint8_t> aby);
QuendralValue NewQuendralValueJsonLocator(std::span<const std::uint8_t> aby);
QuendralValue NewQuendralValueLobDeferred(std::uint16_t uCode, std::uint32_t uToken);
// The token a present deferred LOB value holds; none for any other value.
std::optional<std::int32_t> deferredLobToken(const QuendralValue& v);
QuendralValue NewQuendralValueDecimal(std::span<const std::uint8_t> aby, std::uint8_t uScale);
QuendralValue NewQuendralValueNumber(std::span<const std::uint8_t> aby);
QuendralValue NewQuendralValueDateInteger(std::span<const std::uint8_t> aby);
QuendralValue NewQuendralValuePeriodDate(std::span<const std::uint8_t> aby);
QuendralValue NewQuendralValuePeriodTime(std::span<const std::uint8_t> aby, std::uint8_t uScale);
QuendralValue NewQuendralValuePeriodTimeWithTimeZone(std::span<const std::uint8_t> aby,
                                                     std::uint8_t uScale);
QuendralValue NewQuendralValuePeriodTimestamp(std::span<const std::uint8_t> aby,
                                              std::uint8_t uScale);
QuendralValue NewQuendralValuePeriodTimestampWithTimeZone(std::span<const std::uint8_t> aby,
                                                          std::uint8_t uScale);

// ---- constructors of NULLs --------------------------------------------------------

// A NULL of the code whose m_uByteCount is the width the code's fixed form
// takes in a data parcel (uByteCount for codes without one). uDigits is the
// leading-field digit count of an INTERVAL.
QuendralValue newQuendralBoundNull(std::uint16_t uCode, std::uint8_t uPrecision,
                                   std::uint64_t uDigits, std::uint8_t uScale,
                                   std::uint64_t uByteCount);

QuendralValue NewQuendralNullVarchar();
QuendralValue NewQuendralNullChar(std::uint64_t uByteCount);
QuendralValue NewQuendralNullLongVarchar();
QuendralValue NewQuendralNullXml();
QuendralValue NewQuendralNullJson();
QuendralValue NewQuendralNullFloat();
QuendralValue NewQuendralNullDecimal(std::uint8_t uPrecision, std::uint8_t uScale);
QuendralValue NewQuendralNullInteger();
QuendralValue NewQuendralNullSmallint();
QuendralValue NewQuendralNullBigint();
QuendralValue NewQuendralNullNumber();
QuendralValue NewQuendralNullVarbyte();
QuendralValue NewQuendralNullByte(std::uint64_t uByteCount);
QuendralValue NewQuendralNullLongVarbyte();
QuendralValue NewQuendralNullDateANSI();
QuendralValue NewQuendralNullDateInteger();
QuendralValue NewQuendralNullByteint();
QuendralValue NewQuendralNullTime(std::uint8_t uScale);
QuendralValue NewQuendralNullTimestamp(std::uint8_t uScale);
QuendralValue NewQuendralNullTimeWithTimeZone(std::uint8_t uScale);
QuendralValue NewQuendralNullTimestampWithTimeZone(std::uint8_t uScale);
QuendralValue NewQuendralNullPeriodDate();
QuendralValue NewQuendralNullPeriodTime(std::uint8_t uScale);
QuendralValue NewQuendralNullPeriodTimeWithTimeZone(std::uint8_t uScale);
QuendralValue NewQuendralNullPeriodTimestamp(std::uint8_t uScale);
QuendralValue NewQuendralNullPeriodTimestampWithTimeZone(std::uint8_t uScale);
QuendralValue NewQuendralNullLobDeferred(std::uint16_t uCode);

// ---- constructors from text -------------------------------------------------------

QuendralValue ParseQuendralValueDecimal(std::string_view s);
QuendralValue ParseQuendralValueNumber(std::string_view s);
QuendralValue ParseQuendralValueFloat(std::string_view s);
QuendralValue ParseQuendralValueDateInteger(std::string_view s);
QuendralValue ParseQuendralValuePeriodDate(std::string_view s);
QuendralValue ParseQuendralValuePeriodTime(std::string_view s);
QuendralValue ParseQuendralValuePeriodTimeWithTimeZone(std::string_view s);
QuendralValue ParseQuendralValuePeriodTimestamp(std::string_view s);
QuendralValue ParseQuendralValuePeriodTimestampWithTimeZone(std::string_view s);

// ---- text forms and wire conversions ----------------------------------------------

// Text lengths of the fixed-width text types (TIME, TIMESTAMP, INTERVAL):
// shortest and longest text without a fraction, whether a fraction is
// possible, shortest and longest text with one. Other codes: zeros, false.
struct TimeRange {
    std::uint16_t uCode = 0;
    std::uint64_t uUnscaledMin = 0;
    std::uint64_t uUnscaledMax = 0;
    bool bScaled = false;
    std::uint64_t uScaledMin = 0;
    std::uint64_t uScaledMax = 0;
};
TimeRange timeRanges(std::uint16_t uCode);
std::span<const TimeRange> timeRangeTable();  // the 17 text-encoded codes
// The fraction digits of a TIME or TIMESTAMP text (760..772) of the byte
// count; 0 for other codes.
std::uint8_t timeScale(std::uint16_t uCode, std::uint64_t uByteCount);

// Shortest text that reads back to the same double: plain when the decimal
// exponent is -4..5, else d.ddde+XX; "NaN", "+Inf", "-Inf".
std::string formatFloat(double d);

struct ParsedDecimal {
    std::uint16_t uScale = 0;  // two's complement for NUMBER's negative scales
    std::vector<std::uint8_t> aby;
    MaybeError err;
};
// Decimal text to the unscaled integer's bytes. bWiden (DECIMAL): at most 38
// digits, sign-extended to the precision's width. Without (NUMBER): trailing
// zeros become a lower (possibly negative) scale.
ParsedDecimal parseDecimal(std::string_view s, bool bWiden);

Result<std::vector<std::uint8_t>> parseIntegerDate(std::string_view s);
Result<std::vector<std::uint8_t>> parseBinaryTime(std::string_view s);
Result<std::vector<std::uint8_t>> parseBinaryTimestamp(std::string_view s);
Result<std::vector<std::uint8_t>> parseBinaryTimeWithTimeZone(std::string_view s);
Result<std::vector<std::uint8_t>> parseBinaryTimestampWithTimeZone(std::string_view s);
struct ParsedTimeZone {
    std::string_view sLead;  // the text before the zone
    std::array<std::uint8_t, 2> abyZone{};
};
Result<ParsedTimeZone> parseBinaryTimeZone(std::string_view s);

// An owned arbitrary-precision integer.
class BigInt {
public:
    BigInt() { mpz_init(m_z); }
    explicit BigInt(long n) { mpz_init_set_si(m_z, n); }
    BigInt(const BigInt& o) { mpz_init_set(m_z, o.m_z); }
    BigInt& operator=(const BigInt& o) {
        mpz_set(m_z, o.m_z);
        return *this;
    }
    ~BigInt() { mpz_clear(m_z); }
    mpz_ptr get() { return m_z; }
    mpz_srcptr get() const { return m_z; }

private:
    mpz_t m_z;
};

std::string formatBigIntWithScale(mpz_srcptr n, std::int64_t nScale);
// A non-empty big-endian two's-complement byte string as an integer (0 for
// an empty one).
BigInt convertByteSliceToSignedBigInt(std::span<const std::uint8_t> aby);
// Minimal big-endian two's-complement bytes (at least one).
std::vector<std::uint8_t> convertBigIntToByteSlice(mpz_srcptr n);
// Sign-extends to the width of max(precision, scale); never shortens.
std::vector<std::uint8_t> adjustDecimalLength(std::span<const std::uint8_t> aby,
                                              std::uint8_t uPrecision, std::uint8_t uScale);

}  // namespace quendralsql
