// Decodes hostile configuration replies and encodes whatever comes out as
// JSON: no read outside the input, no exception from invalid texts.
#include <cstddef>
#include <cstdint>

#include "quendralsql/Config.h"

using namespace quendralsql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);

    if (auto c = decodeConfigResponse(input)) {
        (void)configToJSON(*c);
        (void)c->String();
    }

    // The input as a gateway parcel (with a made header) and as a whole view.
    const Bytes parcel = makeParcel(PCLGTWCONFIG, {input});
    if (auto g = decodeGtwConfig(parcel)) {
        (void)gtwConfigToJSON(*g);
        (void)g->String();
    }
    if (auto g = decodeGtwConfig(input))
        (void)gtwConfigToJSON(*g);
    return 0;
}
