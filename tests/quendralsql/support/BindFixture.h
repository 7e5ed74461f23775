// A session stand-in for the bind tests: it keeps the deferred LOBs it is
// given and hands out tokens 1, 2, ..., and converts escape-declared
// parameters as the rows object does.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "quendralsql/QuendralRowsBind.h"
#include "quendralsql/QuendralRowsEscParams.h"

namespace qsqltest {

// The description of bound values of a type (the code sent with it the nullable one).
inline quendralsql::bindMetadata meta(std::uint16_t uCode, std::uint64_t uByteCount,
                                      std::uint8_t uPrecision = 0, std::uint8_t uScale = 0,
                                      std::uint16_t uServerDataType = 0) {
    quendralsql::bindMetadata bm;
    bm.m_uCookedDataType = uCode;
    bm.m_uNullableDataType = static_cast<std::uint16_t>(uCode | 1);
    bm.m_uByteCount = uByteCount;
    bm.m_uPrecision = uPrecision;
    bm.m_uScale = uScale;
    bm.m_uServerDataType = uServerDataType;
    return bm;
}

struct BindFixture {
    std::vector<platform::sql::Bytes> aDeferred;
    std::map<int, quendralsql::escParamDataTypeMetadata> mapDeclared;
    quendralsql::BindContext ctx;

    BindFixture() {
        ctx.pParameterDataTypes = &mapDeclared;
        ctx.registerDeferredLob =
            [this](platform::sql::Bytes aby) -> quendralsql::Result<std::uint32_t> {
            aDeferred.push_back(std::move(aby));
            return static_cast<std::uint32_t>(aDeferred.size());
        };
    }
    // Declared parameters are converted, not only checked.
    void convertDeclared() {
        ctx.convertMappedValue = [this](const quendralsql::escParamDataTypeMetadata& d,
                                        quendralsql::bindMetadata& bm,
                                        const platform::sql::Value& v) {
            return quendralsql::convertMappedValue(d, bm, v, ctx.registerDeferredLob);
        };
    }
};

}  // namespace qsqltest
