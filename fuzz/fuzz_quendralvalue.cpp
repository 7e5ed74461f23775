// Typed values from hostile input: wire bytes of any code (as rows deliver
// them) through the text form, the native value, the scale and the width
// adjusters; and text through every parser, with the round trips a
// successful parse promises.
//
// Input: byte 0 selects the mode and the parser, bytes 1-2 a type code,
// byte 3 a scale, the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "quendralsql/QuendralValue.h"

using namespace quendralsql;

namespace {

using TextCtor = QuendralValue (*)(std::string_view);

constexpr TextCtor s_aCtors[] = {
    ParseQuendralValueDecimal,
    ParseQuendralValueNumber,
    ParseQuendralValueFloat,
    ParseQuendralValueDateInteger,
    ParseQuendralValuePeriodDate,
    ParseQuendralValuePeriodTime,
    ParseQuendralValuePeriodTimeWithTimeZone,
    ParseQuendralValuePeriodTimestamp,
    ParseQuendralValuePeriodTimestampWithTimeZone,
};

void fromWire(std::uint16_t uCode, std::uint8_t uScale, std::span<const std::uint8_t> aby) {
    QuendralValue v = newQuendralValue(uCode, uScale, aby);
    (void)v.String();
    (void)v.AsNativeValue();
    (void)v.Scale();
    (void)v.adjustByteLength(nullptr, aby.size() % 64, uScale);
    if (uCode == kTypeDecimal && !aby.empty() && aby.size() <= 16)
        v.adjustDecimalScale(38, static_cast<std::uint8_t>(uScale % 40));
    (void)newQuendralBoundNull(uCode, uScale, aby.size(), uScale, aby.size()).ByteCount();
}

void fromText(std::size_t uCtor, std::string_view s) {
    const TextCtor make = s_aCtors[uCtor % std::size(s_aCtors)];
    const QuendralValue v = make(s);
    if (v.Err()) {
        if (v.Valid())
            std::abort();
        return;
    }
    // The text form of a parsed value parses back to the same bytes (the
    // float parser to the same bits, NaN payloads aside).
    const std::string sShown = v.String();
    const QuendralValue again = make(sShown);
    if (again.Err())
        std::abort();
    if (make != ParseQuendralValueFloat && !(again.m_abyValue == v.m_abyValue))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4)
        return 0;
    const std::span<const std::uint8_t> aby(data + 4, size - 4);
    const auto uCode = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
    if (data[0] & 0x80)
        fromWire(uCode, data[3], aby);
    else
        fromText(data[0], std::string_view(reinterpret_cast<const char*>(aby.data()), aby.size()));
    return 0;
}
