// Cipher-suite and QOP parcels: the local parcel, QOP parcel decoding, the
// support tests and the acceptor's QOP choice over the built-in QN2 lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "qngss/cipher_suite.h"
#include "qngss/cipher_suite_codec.h"
#include "test_secinit_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace parcel = qngss::parcel;

// The bytes are copied into the returned vector before the release, so the result owns its memory
// and callers have nothing to free.
Bytes LocalParcel() {
    gssp_cipher_suites p{0, nullptr};
    OM_uint32 minor = 0;
    EXPECT_EQ(gssp_get_cipher_suites(&minor, &p), 0u);
    Bytes out(p.ciphersuites, p.ciphersuites + p.length);
    gssp_release_cipher_suites(&p);
    return out;
}

// The crypto layer's suite rows without those the filter drops, as a parcel.
Bytes PeerParcel(const std::function<bool(const AlgCipherSuites&)>& keep) {
    std::uint32_t n = 0;
    AlgCipherSuites* rows = nullptr;
    OM_uint32 minor = 0;
    EXPECT_EQ(AlgGetCipherSuites(&n, &rows, &minor), 1);
    std::vector<AlgCipherSuites> kept;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (keep(rows[i])) {
            kept.push_back(rows[i]);
        }
    }
    // The rows were pushed into kept by value, so the array can go before encoding. It is the
    // caller's to free, with std::free.
    std::free(rows);
    auto encoded = parcel::EncodeCipherSuites(kept);
    EXPECT_TRUE(encoded.has_value());
    // EXPECT_TRUE records a failed encoding but does not stop the helper, so value_or avoids
    // reading an empty optional and hands back an empty parcel.
    return encoded.value_or(Bytes{});
}

// AES-K128_GCM96 with SHA-256 and a 2048-bit Diffie-Hellman group.
const Bytes kGcm96Props = {0xD0, 0x01, 0x02, 0xD3, 0x01, 0x09, 0xD4, 0x01, 0x04, 0xD5, 0x02, 0x00,
                           0x80, 0xD1, 0x01, 0x06, 0xD2, 0x01, 0x05, 0xD6, 0x02, 0x08, 0x00};

// Builds the QOP that kGcm96Props spells out in encoded form, and the two must be changed
// together. For example, key size 128 appears there as D5 02 00 80 and the 2048-bit group as D6 02
// 08 00. The level is not among those properties; it goes into iMechQOP alone.
AlgQOPEx Gcm96(std::uint32_t level) {
    AlgQOPEx q{};
    q.legacyQOP = {1, 2, 6, 128, 9, 4, 0, 0};
    q.iMechQOP = level;
    q.iKeyExchAlg = 5;
    q.iPKeySize = 2048;
    return q;
}

// Compares the named members one by one, and members not listed here do not affect the result.
// Both versions must also equal 1, so two QOPs that agree on some other version still count as
// different.
bool SameQop(const AlgQOPEx& a, const AlgQOPEx& b) {
    return a.legacyQOP.iCipher == b.legacyQOP.iCipher &&
           a.legacyQOP.iDigest == b.legacyQOP.iDigest &&
           a.legacyQOP.iKeySize == b.legacyQOP.iKeySize && a.legacyQOP.iMode == b.legacyQOP.iMode &&
           a.legacyQOP.iPadding == b.legacyQOP.iPadding && a.iMechQOP == b.iMechQOP &&
           a.iKeyExchAlg == b.iKeyExchAlg && a.iPKeySize == b.iPKeySize &&
           a.legacyQOP.iVersion == 1 && b.legacyQOP.iVersion == 1;
}

TEST(CipherSuiteParcel, LocalParcelIsTheFixed73Bytes) {
    // The root E1 holds 0x47 = 71 bytes, which with its 2-byte header gives 73. Inside, each E2
    // group holds one algorithm followed by its properties. The first takes 0x2D = 45 bytes: the
    // cipher (3), nine modes (27), the padding (3) and three key sizes (12). Three 5-byte digest
    // groups and a 9-byte key exchange group follow: 47 + 15 + 9 = 71. The comparison is bytewise,
    // so the order of the modes matters too.
    const Bytes expected = {
        0xE1, 0x47, 0xE2, 0x2D, 0xD0, 0x01, 0x02, 0xD3, 0x01, 0x01, 0xD3, 0x01, 0x03, 0xD3, 0x01,
        0x04, 0xD3, 0x01, 0x02, 0xD3, 0x01, 0x05, 0xD3, 0x01, 0x06, 0xD3, 0x01, 0x07, 0xD3, 0x01,
        0x08, 0xD3, 0x01, 0x09, 0xD4, 0x01, 0x04, 0xD5, 0x02, 0x00, 0x80, 0xD5, 0x02, 0x00, 0xC0,
        0xD5, 0x02, 0x01, 0x00, 0xE2, 0x03, 0xD1, 0x01, 0x04, 0xE2, 0x03, 0xD1, 0x01, 0x06, 0xE2,
        0x03, 0xD1, 0x01, 0x07, 0xE2, 0x07, 0xD2, 0x01, 0x05, 0xD6, 0x02, 0x08, 0x00};
    ASSERT_EQ(expected.size(), 73u);
    EXPECT_EQ(LocalParcel(), expected);
    // Every caller gets its own copy; a NULL output is a plain success.
    OM_uint32 minor = 0;
    EXPECT_EQ(gssp_get_cipher_suites(&minor, nullptr), 0u);
    EXPECT_EQ(minor, 0x21000064u);
    // An empty row list gives no parcel at all rather than a root with no contents.
    EXPECT_FALSE(parcel::EncodeCipherSuites({}).has_value());
}

TEST(QopParcel, FourEqualQopsEncodeTo102Bytes) {
    const AlgQOPEx qops[4] = {Gcm96(0), Gcm96(1), Gcm96(2), Gcm96(3)};
    auto encoded = parcel::EncodeQopParcel(qops);
    ASSERT_TRUE(encoded.has_value());
    // Each QOP takes 2 header bytes plus 0x17 = 23 property bytes, so four of them fill 4 * 25 =
    // 100 = 0x64 bytes after the root tag E3.
    Bytes expected = {0xE3, 0x64};
    // The tag alone tells the levels apart: E4 to E7 are constructed private tags 4 to 7 for
    // levels 0 to 3, and the property bytes are the same in all four.
    for (std::uint8_t tag : {0xE4, 0xE5, 0xE6, 0xE7}) {
        expected.push_back(tag);
        expected.push_back(0x17);
        expected.insert(expected.end(), kGcm96Props.begin(), kGcm96Props.end());
    }
    ASSERT_EQ(expected.size(), 102u);
    EXPECT_EQ(*encoded, expected);

    // The parcel struct only points into encoded, which must stay alive and unchanged until the
    // call returns.
    gssp_qop_parcel p{static_cast<unsigned>(encoded->size()), encoded->data()};
    OM_uint32 count = 0;
    AlgQOPEx* out = nullptr;
    OM_uint32 minor = 0;
    ASSERT_EQ(gssp_inquire_qops(&minor, &p, &count, &out), 0u);
    // This has to be a fatal check, because the loop below reads four entries from the returned
    // array.
    ASSERT_EQ(count, 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(SameQop(out[i], Gcm96(i))) << i;
    }
    std::free(out);
}

TEST(QopParcel, DecodingCases) {
    // One Default QOP whose properties come in another order with an extra tag 23.
    const Bytes reordered = {0xE3, 0x1C, 0xE4, 0x1A, 0xD6, 0x02, 0x08, 0x00, 0xD1, 0x01,
                             0x06, 0xD7, 0x01, 0x63, 0xD0, 0x01, 0x02, 0xD2, 0x01, 0x05,
                             0xD5, 0x02, 0x00, 0x80, 0xD4, 0x01, 0x04, 0xD3, 0x01, 0x09};
    // The QOP length is 0x1A = 26: the usual 23 property bytes plus three for D7 01 63. The
    // decoder must go by tag rather than position and skip the tag it does not use.
    auto decoded = parcel::DecodeQopParcel(reordered);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), 1u);
    EXPECT_TRUE(SameQop((*decoded)[0], Gcm96(0)));

    // Neither QOP carries properties, so level and version cannot come from them. The level is the
    // tag minus 4, which makes E7 level 3 even though it sits at index 1, and the version is set
    // to 1 regardless.
    const Bytes twoQops = {0xE3, 0x04, 0xE4, 0x00, 0xE7, 0x00};
    decoded = parcel::DecodeQopParcel(twoQops);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), 2u);
    EXPECT_EQ((*decoded)[1].iMechQOP, 3u);
    EXPECT_EQ((*decoded)[1].legacyQOP.iVersion, 1u);

    // Each entry breaks one rule of the layout. In the last, the root announces 0x7F = 127 bytes
    // while only two follow. C4 has the right class and number but lacks the constructed bit that
    // E4 has.
    const Bytes bad[] = {
        {0xE4, 0x02, 0xE4, 0x00},                    // root tag 4
        {0xE3, 0x02, 0xE8, 0x00},                    // QOP tag 8
        {0xE3, 0x03, 0xE4, 0x01, 0xD0},              // property cut short
        {0xE3, 0x05, 0xE4, 0x03, 0xF0, 0x01, 0x02},  // constructed property
        {0xE3, 0x04, 0xE4, 0x02, 0xD0, 0x00},        // empty integer
        {0xE3, 0x02, 0xC4, 0x00},                    // primitive QOP
        {0x63, 0x00},                                // application class
        {0xE3, 0x7F, 0xE4, 0x00},                    // length past the end
    };
    for (const Bytes& b : bad) {
        gssp_qop_parcel p{static_cast<unsigned>(b.size()), const_cast<std::uint8_t*>(b.data())};
        // The seed 99 shows that a failed decode leaves the caller's count alone, which a zero
        // seed could not tell from a reset.
        OM_uint32 count = 99;
        OM_uint32 minor = 0;
        EXPECT_EQ(gssp_inquire_qops(&minor, &p, &count, nullptr), 0x000D0000u);
        EXPECT_EQ(minor, 0xE10000E1u);
        EXPECT_EQ(count, 99u);
    }
    OM_uint32 minor = 0;
    gssp_qop_parcel empty{0, nullptr};
    // A parcel with no bytes and a NULL parcel share a major that differs from the one for
    // malformed bytes, so callers can tell absent input from bad input.
    EXPECT_EQ(gssp_inquire_qops(&minor, &empty, nullptr, nullptr), 0x01000000u);
    EXPECT_EQ(minor, 0xE10000CDu);
    EXPECT_EQ(gssp_inquire_qops(&minor, nullptr, nullptr, nullptr), 0x01000000u);
}

TEST(CipherSuiteSupport, PropertyAndQopTests) {
    Bytes local = LocalParcel();
    gssp_cipher_suites p{static_cast<unsigned>(local.size()), local.data()};
    // alg and prop use the tag numbers of the parcel, so 16 is the item written as D0. A prop of
    // -1 asks about the algorithm value alone.
    struct Row {
        int32_t alg, value, prop, propValue;
        int supported;
    };
    const Row rows[] = {
        {16, 2, 19, 9, 1},    {16, 2, 21, 256, 1}, {16, 2, 21, 512, 0},  {16, 1, -1, -1, 0},
        {17, 6, -1, -1, 1},   {17, 3, -1, -1, 0},  {18, 5, 22, 2048, 1}, {18, 5, 22, 1024, 0},
        {16, 2, 22, 2048, 0},  // a property of another suite does not count
    };
    for (const Row& r : rows) {
        // An unsupported property is still a successful call, and the answer comes back only
        // through the output. Starting at -1 shows that the call wrote it.
        int supported = -1;
        OM_uint32 minor = 0;
        EXPECT_EQ(gssp_test_qop_property_supported(&minor, r.alg, r.value, r.prop, r.propValue, &p,
                                                   &supported),
                  0u);
        EXPECT_EQ(supported, r.supported) << r.alg << " " << r.value << " " << r.prop;
    }
    int supported = -1;
    OM_uint32 minor = 0;
    AlgQOPEx q = Gcm96(0);
    EXPECT_EQ(gssp_test_algqop_supported(&minor, &q, &p, &supported), 0u);
    EXPECT_EQ(supported, 1);
    // One unmatched property is enough to reject the whole QOP: the local parcel lists only 2048
    // for the key exchange.
    q.iPKeySize = 1024;
    EXPECT_EQ(gssp_test_algqop_supported(&minor, &q, &p, &supported), 0u);
    EXPECT_EQ(supported, 0);
    EXPECT_EQ(gssp_test_algqop_supported(&minor, &q, &p, nullptr), 0u);
    EXPECT_EQ(gssp_test_algqop_supported(&minor, nullptr, &p, &supported), 0x01000000u);
    EXPECT_EQ(minor, 0xE10000CDu);
    // The root length is right, but the nested item is E5 where a valid parcel has E2. The
    // resulting minor differs from the one for malformed QOP parcels.
    Bytes broken = {0xE1, 0x03, 0xE5, 0x01, 0x00};
    gssp_cipher_suites b{static_cast<unsigned>(broken.size()), broken.data()};
    EXPECT_EQ(gssp_test_algqop_supported(&minor, &q, &b, &supported), 0x000D0000u);
    EXPECT_EQ(minor, 0xE10000E2u);
}

// ---- the acceptor's choice ------------------------------------------------------------

class QopChoice : public secinit_test::SecInitTest {
protected:
    // The test bodies use pMechInfo at once, and a fatal failure here makes gtest skip them.
    void SetUp() override {
        SecInitTest::SetUp();
        OM_uint32 minor = 0;
        ASSERT_EQ(ConfigureClient(&minor), 0u) << std::hex << minor;
    }

    // Chooses for QN2 against the peer parcel; returns major and fills out.
    OM_uint32 Choose(const Bytes& peer, OM_uint32* pMinor, Bytes* pParcel,
                     std::vector<AlgQOPEx>* pQops, qngss_OID oid = nullptr) {
        gssp_cipher_suites p{static_cast<unsigned>(peer.size()),
                             const_cast<std::uint8_t*>(peer.data())};
        gssp_qop_parcel out{0, nullptr};
        OM_uint32 count = 0;
        AlgQOPEx* qops = nullptr;
        const OM_uint32 major = gssp_calculate_qops(
            pMinor, oid != nullptr ? oid : &pMechInfo[0].MechOid, &p, &out, &count, &qops);
        // The outputs are copied only on success, so after a failure the caller's vectors keep
        // whatever they held before.
        if (major == 0) {
            pParcel->assign(out.qopparcel, out.qopparcel + out.length);
            pQops->assign(qops, qops + count);
        }
        // Both cleanups run on failure as well, which is why out and qops start out null. The
        // vectors filled above hold their own copies.
        gssp_release_qop_parcel(&out);
        std::free(qops);
        return major;
    }
};

TEST_F(QopChoice, FullPeerGetsGcm96ForAllFourLevels) {
    OM_uint32 minor = 0;
    Bytes out;
    std::vector<AlgQOPEx> qops;
    ASSERT_EQ(Choose(LocalParcel(), &minor, &out, &qops), 0u);
    ASSERT_EQ(out.size(), 102u);
    // The four entries differ only in level, so the parcel must match byte for byte the one
    // encoded from these QOPs.
    const AlgQOPEx expected[4] = {Gcm96(0), Gcm96(1), Gcm96(2), Gcm96(3)};
    EXPECT_EQ(out, parcel::EncodeQopParcel(expected).value());
    ASSERT_EQ(qops.size(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(SameQop(qops[i], Gcm96(i)));
    }
}

TEST_F(QopChoice, PeerLimitsPickTheFirstSupportedDefault) {
    struct Row {
        const char* name;
        std::function<bool(const AlgCipherSuites&)> keep;
        std::uint32_t mode, keySize, digest;
    };
    const Row rows[] = {
        {"no modes 8 and 9",
         [](const AlgCipherSuites& r) {
             // The type is tested along with the value because 8 or 9 could mean something else
             // under another property type. A mode 9 row matches both parts and is dropped, while
             // a mode 5 row stays.
             return !(r.PropertyType == ALG_SUITE_PROP_MODE &&
                      (r.PropertyValue == 8 || r.PropertyValue == 9));
         },
         5, 128, 6},
        {"SHA-1 but no SHA-256",
         [](const AlgCipherSuites& r) {
             // This one matches on the algorithm instead of a property, so whatever rows digest 6
             // has all go. The choice then falls to an entry with digest 4.
             return !(r.AlgorithmType == ALG_SUITE_INTEGRITY && r.AlgorithmValue == 6);
         },
         1, 128, 4},
        {"only 256-bit keys",
         [](const AlgCipherSuites& r) {
             // Only key length rows can be dropped: 128 and 192 go, 256 stays, and rows of other
             // types fail the first test and are kept.
             return !(r.PropertyType == ALG_SUITE_PROP_KEY_LENGTH && r.PropertyValue != 256);
         },
         9, 256, 6},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        OM_uint32 minor = 0;
        Bytes out;
        std::vector<AlgQOPEx> qops;
        ASSERT_EQ(Choose(PeerParcel(r.keep), &minor, &out, &qops), 0u);
        ASSERT_EQ(qops.size(), 4u);
        EXPECT_EQ(qops[0].legacyQOP.iMode, r.mode);
        EXPECT_EQ(qops[0].legacyQOP.iKeySize, r.keySize);
        EXPECT_EQ(qops[0].legacyQOP.iDigest, r.digest);
        EXPECT_EQ(qops[3].legacyQOP.iMode, r.mode);  // empty High list repeats Default
        // The repeated entry still carries its own level, 3, and not the 0 of the Default it was
        // taken from.
        EXPECT_EQ(qops[3].iMechQOP, 3u);
    }
}

TEST_F(QopChoice, Failures) {
    OM_uint32 minor = 0;
    Bytes out;
    std::vector<AlgQOPEx> qops;
    const Bytes noDh = PeerParcel(
        [](const AlgCipherSuites& r) { return r.AlgorithmType != ALG_SUITE_KEY_EXCHANGE; });
    // A Default list with no usable entry and a mechanism without a Default list share the major,
    // and only the minor separates them.
    EXPECT_EQ(Choose(noDh, &minor, &out, &qops), 0x000D0000u);
    EXPECT_EQ(minor, 0xE10000DDu);
    // KRB5 has no Default list.
    EXPECT_EQ(Choose(LocalParcel(), &minor, &out, &qops, &pMechInfo[2].MechOid), 0x000D0000u);
    EXPECT_EQ(minor, 0xE10000DCu);
    EXPECT_EQ(Choose(Bytes{}, &minor, &out, &qops), 0x01000000u);
    EXPECT_EQ(minor, 0xE10000CDu);
    unsigned char unknown[] = {0x2B, 0x01};
    qngss_OID_desc other{2, unknown};
    // Only the upper half of the major is examined, so the test requires a failure without fixing
    // which one.
    EXPECT_NE(Choose(LocalParcel(), &minor, &out, &qops, &other) & 0xFFFF0000u, 0u);
}

TEST_F(QopChoice, UnsupportedLevelIsMarkedInTheArrayOnly) {
    // Give QN2 a Low list whose only QOP the peer cannot do.
    MechInfo_t& m = pMechInfo[0];
    AlgQOPEx low = Gcm96(1);
    low.legacyQOP.iKeySize = 256;
    // pMechInfo outlives this test while low is a local, so the old pointer is kept and put back
    // below.
    AlgQOPEx* const saved = m.pLowQOPs;
    m.pLowQOPs = &low;
    m.LowQopCount = 1;
    const Bytes peer = PeerParcel([](const AlgCipherSuites& r) {
        return !(r.PropertyType == ALG_SUITE_PROP_KEY_LENGTH && r.PropertyValue == 256);
    });
    OM_uint32 minor = 0;
    Bytes out;
    std::vector<AlgQOPEx> qops;
    const OM_uint32 major = Choose(peer, &minor, &out, &qops);
    // The list is restored before the first ASSERT, since a fatal check returns at once and would
    // leave pMechInfo pointing at a dead local. The count goes back to a literal 0, which relies
    // on QN2 having no Low list to begin with.
    m.pLowQOPs = saved;
    m.LowQopCount = 0;
    ASSERT_EQ(major, 0u);
    // The call succeeds although this level cannot be met. The array entry keeps the configured
    // 256-bit key size and shows the mismatch only through level 999.
    EXPECT_EQ(qops[1].iMechQOP, 999u);
    EXPECT_EQ(qops[1].legacyQOP.iKeySize, 256u);
    auto decoded = parcel::DecodeQopParcel(out);
    ASSERT_TRUE(decoded.has_value());
    // In the parcel the level comes from the tag, so the peer sees an ordinary level 1 and never
    // the 999.
    EXPECT_EQ((*decoded)[1].iMechQOP, 1u);
}

}  // namespace
