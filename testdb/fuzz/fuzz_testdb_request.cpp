// libFuzzer target: the test database's readers of what a client sends (message header,
// parcel walk, Start request parcels with their data description and rows, the parcels of a
// procedure text segment and their reassembly, the payload of an export's block request).
#include <cstddef>
#include <cstdint>

#include "testdb/BulkDrain.h"
#include "testdb/Procedure.h"
#include "testdb/Session.h"
#include "testdb/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
    const testdb::ByteView v(p, n);
    (void)testdb::parseHeader(v, 1u << 20);
    auto parcels = testdb::splitParcels(v);
    if (parcels) {
        (void)testdb::parseStartRequest(*parcels);
        if (!parcels->empty() && parcels->front().uFlavor == testdb::kPclRequest) {
            (void)testdb::parseBlockRequest(parcels->front().body);
        }
        if (auto seg = testdb::parseProcedureSegment(*parcels)) {
            testdb::ProcedureAssembly assembly;
            (void)assembly.add(*seg, 1u << 20);
        }
    }
    return 0;
}
