// Parameter type texts and delimiter arguments from anywhere: the type
// reduction with its number reading, and the quoted-delimiter check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quendralsql/NativeSQL.h"
#include "quendralsql/Util.h"

using namespace quendralsql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view sText(reinterpret_cast<const char*>(data), size);

    const ParsedParameterType t = parseEscapeParameterMetadata(sText);
    // Reduction only removes text.
    if (t.sBaseType.size() > sText.size())
        std::abort();
    if (t.uIntervalDigits > 6)
        std::abort();

    const FieldDelimiter d = validateFieldDelimiter(sText);
    if (d.bValid && runeCountUTF8(d.sDelimiter) != 1)
        std::abort();
    if (d.bValid && (d.sDelimiter == "\r" || d.sDelimiter == "\n"))
        std::abort();
    return 0;
}
