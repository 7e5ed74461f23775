// Encrypted-password inputs come from files and connection parameters: the
// reference scanner, the property-line parser, the hexadecimal decoder and
// the DER OCTET STRING decoder must take any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "quendralsql/DecryptPass.h"

using namespace quendralsql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view sText(reinterpret_cast<const char*>(data), size);

    if (auto ref = findEncryptedPasswordReference(sText)) {
        // The three pieces and the marker and ")" put back give the text.
        const std::size_t uTotal = ref->sPrefix.size() + kEncryptedPasswordPrefix.size() +
                                   ref->sInner.size() + 1 + ref->sSuffix.size();
        if (uTotal != size || ref->sInner.find(')') != std::string_view::npos)
            std::abort();
        if (auto files = splitEncryptedPasswordFiles(ref->sInner)) {
            if (files->sKeyFile.size() + files->sPasswordFile.size() >= ref->sInner.size())
                std::abort();
        }
    }

    propertyLine prop;
    if (parsePropertyLine(sText, prop) == propertyLineKind::Property &&
        (prop.sName.find('=') != std::string::npos || prop.sValue.find('=') != std::string::npos))
        std::abort();

    if (auto bytes = decodeHexText(sText); bytes && bytes->size() * 2 != size)
        std::abort();

    const std::span<const std::uint8_t> der(data, size);
    if (auto content = decodeDerOctetString(der); content && content->size() + 2 > size)
        std::abort();
    return 0;
}
