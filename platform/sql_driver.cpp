/*
 * Keeps the process-wide table of SQL drivers by name and supplies the fallback pieces a driver
 * can lean on, chiefly the conversion of query arguments to a small set of plain kinds. A driver
 * has to be registered before a lookup can find it. Registration takes the table's lock
 * exclusively, while lookup and listing share it, so readers do not block one another.
 */
#include "platform/sql_driver.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace platform::sql {

namespace driver {

QueryFailure::QueryFailure(Error e, std::shared_ptr<Rows> pRows)
    : m_err(std::move(e)), m_pRows(std::move(pRows)) {}
QueryFailure::QueryFailure(QueryFailure&&) noexcept = default;
QueryFailure& QueryFailure::operator=(QueryFailure&&) noexcept = default;
QueryFailure::~QueryFailure() = default;

std::expected<std::int64_t, Error> Result::LastInsertId() {
    return std::unexpected(Error("sql: LastInsertId is not supported by this driver"));
}

namespace {

class DefaultConverter final : public ValueConverter {
public:
    std::expected<Value, Error> ConvertValue(const Value& v) const override {
        switch (v.kind()) {
            case Kind::Null:
            case Kind::Bool:
            case Kind::Int64:
            case Kind::Float64:
            case Kind::Text:
            case Kind::Bytes:
                return v;
            case Kind::Int8:
            case Kind::Int16:
            case Kind::Int32:
            case Kind::Uint16:
            case Kind::Uint32:
                // The dereference relies on asInt64Bits yielding a value for each kind listed
                // above; add a kind here only if that holds for it.
                return Value(*asInt64Bits(v));
            case Kind::Uint64: {
                const std::uint64_t u = *v.get<std::uint64_t>();
                // The largest value accepted is 9223372036854775807; one more would turn negative
                // in the cast below, so it is refused.
                if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return std::unexpected(
                        Error("sql: uint64 values with the high bit set are not supported"));
                }
                return Value(static_cast<std::int64_t>(u));
            }
            // With no default label, the compiler can warn when a new Kind is not handled here.
            case Kind::Typed:
            case Kind::Batch:
            case Kind::Uint16List:
            case Kind::Uint64List:
                break;
        }
        return std::unexpected(Error("sql: unsupported argument type " + kindName(v)));
    }
};

}  // namespace

const ValueConverter& DefaultParameterConverter() {
    static const DefaultConverter g_converter;
    return g_converter;
}

}  // namespace driver

namespace {

struct Registry {
    std::shared_mutex m_mutex;
    std::map<std::string, std::shared_ptr<driver::Driver>> m_mapDrivers;
};

// Function-local so that drivers may register from static initialisers of
// any translation unit.
Registry& registry() {
    // Never deleted, so code running in static destructors can still reach the table.
    static Registry* g_pRegistry = new Registry();  // lives for the whole process
    return *g_pRegistry;
}

}  // namespace

Status registerDriver(const std::string& sName, std::shared_ptr<driver::Driver> pDriver) {
    if (sName.empty()) {
        return std::unexpected(Error("sql: a driver needs a name"));
    }
    if (!pDriver) {
        return std::unexpected(Error("sql: driver \"" + sName + "\" is missing"));
    }
    Registry& reg = registry();
    std::unique_lock lock(reg.m_mutex);
    // emplace leaves an existing entry alone, so a second registration under the same name fails
    // and the first driver stays in place.
    if (!reg.m_mapDrivers.emplace(sName, std::move(pDriver)).second) {
        return std::unexpected(Error("sql: driver \"" + sName + "\" is already registered"));
    }
    return {};
}

// Returns null for an unknown name. The returned pointer shares ownership, so the driver stays
// usable after the lock is released.
std::shared_ptr<driver::Driver> lookupDriver(const std::string& sName) {
    Registry& reg = registry();
    std::shared_lock lock(reg.m_mutex);
    const auto it = reg.m_mapDrivers.find(sName);
    return it == reg.m_mapDrivers.end() ? nullptr : it->second;
}

// The names come out in ascending order because the map is sorted by key.
std::vector<std::string> drivers() {
    Registry& reg = registry();
    std::shared_lock lock(reg.m_mutex);
    std::vector<std::string> as;
    as.reserve(reg.m_mapDrivers.size());
    for (const auto& [sName, pDriver] : reg.m_mapDrivers) {
        as.push_back(sName);
    }
    return as;
}

}  // namespace platform::sql
