// libFuzzer target: the test database's readers of a bulk load's client input: the USING
// ... INSERT text that declares the record layout, the data records read by that layout, the
// stored-value rules that decide each field for a target column (in either transaction
// mode), and declared type texts.
//
// Input: the USING text, a NUL, then the record. Without a NUL the whole input is tried as
// the USING text, as a declared type, as a record of a fixed layout, as the text of a value
// for each target type (a CSV field), as two numbers to compare, and as a statement whose
// columns or stored values are rewritten.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testdb/BulkLoad.h"
#include "testdb/Dialect.h"
#include "testdb/StoredValue.h"
#include "testdb/Types.h"
#include "testdb/UsingLayout.h"

namespace {

constexpr const char* kLayout =
    R"(USING "F_a" (VARCHAR(10)), "F_b" (INTEGER), "F_c" (DECIMAL(9,2)), "F_d" (DATE), )"
    R"("F_e" (BYTE(4)), "F_f" (FLOAT), "F_g" (TIMESTAMP(6)), "F_h" (CHAR(3)) )"
    R"(INSERT INTO "DBC"."t" ( "a", "b", "c", "d", "e", "f", "g", "h" ) )"
    R"(VALUES ( :"F_a", :"F_b", :"F_c", :"F_d", :"F_e", :"F_f", :"F_g", :"F_h" ))";

constexpr const char* kTargetTypes[] = {"VARCHAR(5)", "INTEGER",     "DECIMAL(5,2)", "DATE",
                                        "BYTE(4)",    "SMALLINT",    "TIMESTAMP(0)", "CHAR(3)",
                                        "BYTEINT",    "VARBYTE(10)", "BIGINT",       "TIME(2)"};

void readRecord(const testdb::UsingLayout& layout, testdb::ByteView record) {
    auto values = testdb::decodeRecord(layout, record);
    if (!values) {
        return;
    }
    std::size_t k = 0;
    for (const auto& value : *values) {
        for (const char* decl : {kTargetTypes[k % std::size(kTargetTypes)],
                                 kTargetTypes[(k + 5) % std::size(kTargetTypes)]}) {
            testdb::CatalogColumn column;
            column.m_sName = "c";
            column.m_sDeclared = decl;
            column.m_type = *testdb::parseDeclaredType(decl);
            column.m_bNotNull = (k & 1) != 0;
            for (const auto rule : {testdb::LongStrings::Cut, testdb::LongStrings::Refuse}) {
                (void)testdb::convertForColumn(column, value, rule);
            }
        }
        ++k;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
    static const testdb::UsingLayout s_fixed = *testdb::parseUsingInsert(kLayout);
    const std::string_view sAll(reinterpret_cast<const char*>(p), n);
    const std::size_t uCut = sAll.find('\0');
    if (uCut == std::string_view::npos) {
        (void)testdb::isUsingStatement(std::string(sAll));
        (void)testdb::parseUsingInsert(std::string(sAll));
        (void)testdb::parseDeclaredType(sAll);
        readRecord(s_fixed, testdb::ByteView(p, n));
        for (const char* decl : kTargetTypes) {
            (void)testdb::storedValue(*testdb::parseDeclaredType(decl), std::string(sAll),
                                      testdb::LongStrings::Refuse);
        }
        (void)testdb::compareAsNumbers(sAll.substr(0, n / 2), sAll.substr(n / 2));
        (void)testdb::withColumnChecks(std::string(sAll));
        if (auto targets = testdb::storeTargets(std::string(sAll))) {
            (void)testdb::withStoredValues(std::string(sAll),
                                           std::vector<std::string>(targets->m_uValues, "INTEGER"));
        }
        return 0;
    }
    auto layout = testdb::parseUsingInsert(std::string(sAll.substr(0, uCut)));
    if (layout) {
        readRecord(*layout, testdb::ByteView(p + uCut + 1, n - uCut - 1));
    }
    return 0;
}
