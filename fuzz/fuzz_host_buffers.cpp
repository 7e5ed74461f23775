// The host's bind-value buffers (goCreateRows) from any bytes, and the row
// and column-metadata buffers the driver writes back from what decoded: the
// reader must never leave the buffer, every value that decodes must write
// back as a row buffer that decodes to a row of as many values, and every
// buffer written must walk item by item to its terminator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hostapi/HostBuffers.h"

using namespace hostapi;
using platform::sql::Value;

namespace {

// Typed columns report the driver's typed scan type, known by its name.
const platform::sql::ScanTypeInfo s_typedScan{"QuendralValue"};

std::uint64_t bigEndian(std::span<const std::uint8_t> a, std::size_t uAt, std::size_t n) {
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < n; ++i)
        u = (u << 8) | a[uAt + i];
    return u;
}

// Walks a buffer the driver wrote: letters with their payloads up to the
// final 'Z', which must be its last byte.
void walkWritten(std::span<const std::uint8_t> a) {
    std::size_t i = 0;
    while (i < a.size() && a[i] != 'Z') {
        const char c = static_cast<char>(a[i++]);
        std::size_t uPayload = 0;
        switch (c) {
            case 'N':
            case 'T':
            case 'F':
                break;
            case 'I':
                uPayload = 4;
                break;
            case 'D':
            case 'L':
                uPayload = 8;
                break;
            default:
                if (a.size() - i < 8)
                    std::abort();
                uPayload = 8 + bigEndian(a, i, 8);
                break;
        }
        if (a.size() - i < uPayload)
            std::abort();
        i += uPayload;
    }
    if (i + 1 != a.size())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto rows = decodeBindValues({data, size}, 0);
    if (!rows)
        return 0;
    for (const BindRow& row : *rows) {
        BufferWriter w;
        for (const Value& v : row)
            appendRowValue(w, v);
        w.serializeTerminator();
        walkWritten(w.bytes());
        // A row buffer and one more 'Z' is a bind buffer of that row.
        std::vector<std::uint8_t> again(w.bytes().begin(), w.bytes().end());
        again.push_back('Z');
        auto back = decodeBindValues(again, 0);
        if (!back || back->size() != 1 || (*back)[0].size() != row.size())
            std::abort();

        // The texts of the row as the names and type names of columns.
        std::vector<platform::sql::ColumnType> aCols;
        for (const Value& v : row) {
            platform::sql::ColumnType col;
            col.m_sName = platform::sql::toText(v);
            col.m_sDatabaseTypeName = col.m_sName;
            col.m_scanType = v.kind() == platform::sql::Kind::Typed ? &s_typedScan : nullptr;
            col.m_bHasPrecisionScale = (aCols.size() & 1) != 0;
            aCols.push_back(std::move(col));
        }
        BufferWriter m;
        appendColumnMetadata(m, aCols);
        walkWritten(m.bytes());
    }
    return 0;
}
