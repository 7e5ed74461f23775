// libFuzzer target: the test database's readers of what a client sends (message header,
// parcel walk, Start request parcels with their data description and rows, the parcels of a
// procedure text segment and their reassembly).
#include <cstddef>
#include <cstdint>

#include "testdb/Procedure.h"
#include "testdb/Session.h"
#include "testdb/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
    const testdb::ByteView v(p, n);
    (void)testdb::parseHeader(v, 1u << 20);
    auto parcels = testdb::splitParcels(v);
    if (parcels) {
        (void)testdb::parseStartRequest(*parcels);
        if (auto seg = testdb::parseProcedureSegment(*parcels)) {
            testdb::ProcedureAssembly assembly;
            (void)assembly.add(*seg, 1u << 20);
        }
    }
    return 0;
}
