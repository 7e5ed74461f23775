// The data parcels a source writes, one after the other, each at the length
// it asks for (the bytes between them filled first, so that a byte it leaves
// unwritten shows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quendralsql/QuendralRowsParcels.h"

namespace testsupport {

inline std::vector<std::uint8_t> dataParcelBytes(const quendralsql::DataParcelSource& source) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < source.rowCount(); ++i) {
        const std::size_t uLength = source.parcelLength(i);
        const std::size_t uAt = out.size();
        out.resize(uAt + uLength, 0xEE);
        source.writeParcel(i, uLength, out.data() + uAt);
    }
    return out;
}

}  // namespace testsupport
