// A session stand-in for the bind tests: it keeps the deferred LOBs it is
// given and hands out tokens 1, 2, ..., and converts escape-declared
// parameters as the rows object does.
#pragma once

#include <map>
#include <vector>

#include "quendralsql/QuendralRowsBind.h"
#include "quendralsql/QuendralRowsEscParams.h"

namespace qsqltest {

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
