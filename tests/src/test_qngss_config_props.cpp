// Property buffers and element walks read from the built-in configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qngss/builtin_config.h"
#include "qngss_fake_mechs.h"

namespace {

// Googletest builds a new fixture object for each test, so each one works on a handle of its own,
// opened in SetUp and closed in TearDown.
class BuiltinConfig : public ::testing::Test {
protected:
    void SetUp() override {
        m_h = qngss_INT_OpenBuiltinConfig();
        ASSERT_NE(m_h, nullptr);
    }
    // Googletest also calls this after a fatal failure in SetUp, so the handle can still be null
    // here.
    void TearDown() override {
        if (m_h != nullptr) {
            TcfgCloseFile(m_h);
        }
    }

    // Element id of the Mechanism element with that ObjectId.
    int mechanism_element(const char* oid) {
        // The search goes from the root to its Mechanisms child and then over that element's
        // children. EXPECT is used because ASSERT macros need a function that returns void; a
        // failed step is recorded and the search goes on.
        int root = 0;
        int mechs = 0;
        int count = 0;
        ElementList_t* list = nullptr;
        EXPECT_EQ(TcfgGetRootElement_r(m_h, &root), TCFG_OK);
        EXPECT_EQ(TcfgGetChildElement_r(m_h, root, "Mechanisms", &mechs), TCFG_OK);
        EXPECT_EQ(TcfgEnumElements_r(m_h, mechs, &count, &list), TCFG_OK);
        // -1 means no match and also keeps the loop running, so the first match ends it.
        int found = -1;
        for (int i = 0; i < count && found < 0; ++i) {
            char* value = nullptr;
            if (TcfgGetAttribute_r(m_h, list[i].ElementId, "ObjectId", &value) == TCFG_OK &&
                value != nullptr && std::strcmp(value, oid) == 0) {
                found = list[i].ElementId;
            }
        }
        // Element ids are copied out by value, so the array can go before the result is returned.
        std::free(list);
        return found;
    }

    tcfg_handle_t m_h = nullptr;
};

TEST_F(BuiltinConfig, Qn2PropertyBuffer) {
    OM_uint32 minor = 0;
    qngss_buffer_desc props{0, nullptr};
    ASSERT_EQ(gssp_get_properties_for_mech(&minor, m_h, qngss_test::FakeMechs::kQn2Oid, &props),
              0u);
    ASSERT_GT(props.length, 0u);

    // Every record is walked once and the buffer is used exactly.
    std::size_t records = 0;
    std::size_t bytes = 0;
    // A null position starts the walk; each call then leaves it at the record just returned.
    void* pos = nullptr;
    while (true) {
        OM_uint32 id = 0;
        ASSERT_EQ(gssp_inquire_next_mech_property_from_buffer(&minor, &props, &pos, &id, nullptr,
                                                              nullptr),
                  0u);
        // The end shows only in the minor code. The major code stays 0, so testing that alone
        // would never leave the loop.
        if (minor == 0xE1000073u) {
            break;
        }
        ++records;
        bytes += static_cast<qngss_data_mech_prop_t*>(pos)->qngss_Length;
        // Bounds the loop in case the position stops advancing.
        ASSERT_LT(records, 200u);
    }
    EXPECT_EQ(bytes, props.length);

    // The 2048-bit prime is a 512-character text record.
    char* prime = nullptr;
    OM_uint32 type = 0;
    // The last argument depends on the record type: a text needs a char* that receives an
    // allocated copy for the caller to free, while a boolean is written straight into an
    // OM_uint32.
    ASSERT_EQ(gssp_inquire_one_mech_property_from_buffer(&minor, &props, 102, &type, &prime), 0u);
    EXPECT_EQ(type, QNGSS_DATA_TYPE_STRING);
    EXPECT_EQ(std::strlen(prime), 512u);
    EXPECT_EQ(std::string(prime, 8), "B5C3C8D3");
    std::free(prime);
    OM_uint32 enabled = 0;
    ASSERT_EQ(gssp_inquire_one_mech_property_from_buffer(&minor, &props, 1, &type, &enabled), 0u);
    EXPECT_EQ(type, QNGSS_DATA_TYPE_BOOLEAN);
    gssp_release_buffer(&minor, &props);
}

TEST_F(BuiltinConfig, PropertyBufferFailures) {
    OM_uint32 minor = 0;
    qngss_buffer_desc props{0, nullptr};
    EXPECT_EQ(gssp_get_properties_for_mech(&minor, m_h, "1.2.3.4", &props), 0x000D0000u);
    EXPECT_EQ(minor, 0xE10000FEu);
    EXPECT_EQ(props.value, nullptr);
    // A null handle or null OID text puts 0x01 in the top byte of the major code, and a null
    // output puts 0x02 there. An unknown OID leaves that byte 0.
    EXPECT_EQ(gssp_get_properties_for_mech(&minor, nullptr, "1.2.3.4", &props), 0x010D0000u);
    EXPECT_EQ(minor, 0x21000128u);
    EXPECT_EQ(gssp_get_properties_for_mech(&minor, m_h, nullptr, &props), 0x010D0000u);
    EXPECT_EQ(minor, 0xE10000CDu);
    EXPECT_EQ(gssp_get_properties_for_mech(&minor, m_h, "1.2", nullptr), 0x020D0000u);
}

// Context handed to the walk callbacks as void*. It holds string copies, so nothing in it depends
// on the callback's pointers after the call.
struct Seen {
    std::vector<std::string> names;
    std::vector<std::string> paths;
};

void on_element(void* context, const char* name, int count, gssp_attribute_t attrs) {
    auto* seen = static_cast<Seen*>(context);
    seen->names.emplace_back(name);
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(attrs[i].AttributeName, "Path") == 0) {
            seen->paths.emplace_back(attrs[i].AttributeValue);
        }
    }
}

// The size is tested after the append: the first call sees 1 and returns 0, the second sees 2 and
// returns the error that must end the walk.
OM_uint32 stop_at_second(OM_uint32*, void* context, const char* name, int, int, gssp_attribute_t) {
    auto* seen = static_cast<Seen*>(context);
    seen->names.emplace_back(name);
    return seen->names.size() == 2 ? 0x000D0000u : 0u;
}

TEST_F(BuiltinConfig, ElementWalkSkipsPropertiesAndQops) {
    qngss_test::FakeMechs mechs;
    // The fake table gets element ids from the real configuration, so the walks below start at
    // real elements.
    mechs.mech(1).MechElementId = mechanism_element(qngss_test::FakeMechs::kKrbOid);
    mechs.mech(0).MechElementId = mechanism_element(qngss_test::FakeMechs::kQn2Oid);
    ASSERT_GE(mechs.mech(1).MechElementId, 0);
    // The inquiry calls take no handle, so the global one is swapped for this test's and put back
    // at the end.
    tcfg_handle_t saved = pTcfgHandle;
    pTcfgHandle = m_h;

    OM_uint32 minor = 0;
    Seen krb;
    ASSERT_EQ(gssp_inquire_elements_for_mech(&minor, mechs.oid(1), &krb, on_element), 0u);
    // Without this check the loop below would pass on an empty list.
    ASSERT_FALSE(krb.names.empty());
    for (const std::string& n : krb.names) {
        EXPECT_EQ(n, "RequiredLibrary");
    }
    ASSERT_FALSE(krb.paths.empty());
    EXPECT_EQ(krb.paths[0], "/usr/lib64/libgssapi_krb5.so");

    Seen qn2;  // only MechanismProperties and MechQop below it
    ASSERT_EQ(gssp_inquire_elements_for_mech(&minor, mechs.oid(0), &qn2, on_element), 0u);
    EXPECT_TRUE(qn2.names.empty());

    // A fresh Seen is needed because stop_at_second counts calls by the size of names.
    Seen stopped;
    EXPECT_EQ(
        gssp_inquire_multilevel_elements_for_mech(&minor, mechs.oid(1), &stopped, stop_at_second),
        0x000D0000u);
    // A walk that ignored the callback's result would go on to add a third name.
    EXPECT_EQ(stopped.names.size(), 2u);

    EXPECT_EQ(gssp_inquire_elements_for_mech(&minor, mechs.oid(2), &krb, on_element), 0x00010000u);
    EXPECT_EQ(minor, 0xE1000074u);
    EXPECT_EQ(gssp_inquire_elements_for_mech(&minor, mechs.oid(1), &krb, nullptr), 0x02000000u);
    pTcfgHandle = saved;
}

}  // namespace
