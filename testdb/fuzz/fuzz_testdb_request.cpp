// libFuzzer target: the test database's readers of what a client sends (message header,
// parcel walk, Start request parcels with their data description and rows).
#include <cstddef>
#include <cstdint>

#include "testdb/Session.h"
#include "testdb/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
    const testdb::ByteView v(p, n);
    (void)testdb::parseHeader(v, 1u << 20);
    auto parcels = testdb::splitParcels(v);
    if (parcels) {
        (void)testdb::parseStartRequest(*parcels);
    }
    return 0;
}
