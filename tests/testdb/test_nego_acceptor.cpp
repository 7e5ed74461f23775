// The negotiation acceptor reading the client's NegTokenInit: the status integers of a
// mechanism the client rejected with an error are read as a DER reader reads them, with
// leading octets that only repeat the sign, and refused when they leave 32 bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testdb/LogonMechanisms.h"
#include "testdb/NegoAcceptor.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kToyOid = "1.3.6.1.4.1.191.1.1012.1.1.9";
constexpr const char* kRejectedOid = "1.2.840.113554.1.2.2";

// Completes in one round.
class OneRoundAcceptor : public testdb::SecurityAcceptor {
public:
    std::expected<Step, std::string> accept(std::span<const std::uint8_t>) override {
        return Step{{'o', 'k'}, true};
    }
    std::expected<std::vector<std::uint8_t>, std::string> unwrap(
        std::span<const std::uint8_t> t) override {
        return std::vector<std::uint8_t>(t.begin(), t.end());
    }
    std::expected<std::vector<std::uint8_t>, std::string> wrap(std::span<const std::uint8_t> c,
                                                               bool) override {
        return std::vector<std::uint8_t>(c.begin(), c.end());
    }
};

// A DER element with an IMPLICIT [PRIVATE tag] (contents shorter than 128 octets).
Bytes element(std::uint8_t uTag, bool bConstructed, const Bytes& contents) {
    Bytes out{static_cast<std::uint8_t>((bConstructed ? 0xE0 : 0xC0) | uTag),
              static_cast<std::uint8_t>(contents.size())};
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes oid(const char* pszDotted) {
    return testdb::oidContent(pszDotted).value();
}

// A NegTokenInit: the toy mechanism available with a token, and a second mechanism the
// client rejected for an error (reason 2) with the given major and minor contents.
Bytes negTokenInit(const Bytes& major, const Bytes& minor) {
    const Bytes available =
        element(0, true,
                concat({element(0, false, oid(kToyOid)), element(1, false, {1}),
                        element(2, false, {1}), element(6, false, {'h', 'i'})}));
    const Bytes rejected =
        element(0, true,
                concat({element(0, false, oid(kRejectedOid)), element(1, false, {3}),
                        element(2, false, {2}), element(3, false, major), element(4, false, minor),
                        element(5, false, {'n', 'o'})}));
    const Bytes body = concat({element(0, true, concat({available, rejected})),
                               element(1, false, {2}), element(2, false, {'a', 'l', 'i'})});
    return element(0, true, body);
}

std::unique_ptr<testdb::NegoAcceptor> acceptor() {
    std::vector<testdb::LogonMechanism> aMechs;
    aMechs.push_back(
        {"QN2", kToyOid, false, false, 20, [] { return std::make_unique<OneRoundAcceptor>(); }});
    aMechs.push_back({"KRB5", kRejectedOid, true, false, 40, nullptr});
    return std::make_unique<testdb::NegoAcceptor>(std::move(aMechs), testdb::MechPolicy{});
}

TEST(NegoAcceptor, StatusIntegersAreReadByTheDerRules) {
    struct Case {
        const char* pszName;
        Bytes major;
        Bytes minor;
        bool bRead;
    };
    const Case aCases[] = {
        {"minimal", {0x0D, 0x00, 0x00}, {0xE3, 0x00, 0x02, 0xC0}, true},
        {"redundant leading sign octets",
         {0x00, 0x00, 0x0D, 0x00, 0x00},
         {0xFF, 0xE3, 0x00, 0x02, 0xC0},
         true},
        {"many redundant octets",
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00},
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xE3, 0x00, 0x02, 0xC0},
         true},
        {"a positive minor beyond 32 signed bits",
         {0x0D, 0x00, 0x00},
         {0x00, 0xE3, 0x00, 0x02, 0xC0},
         false},
        {"a major of 33 bits", {0x01, 0x00, 0x00, 0x00, 0x00}, {0x01}, false},
        {"a negative minor beyond 32 signed bits",
         {0x0D, 0x00, 0x00},
         {0xFF, 0x7F, 0xFF, 0xFF, 0xFF},
         false},
        {"an empty minor", {0x0D, 0x00, 0x00}, {}, false},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        auto nego = acceptor();
        auto step = nego->accept(negTokenInit(c.major, c.minor));
        if (c.bRead) {
            ASSERT_TRUE(step) << step.error();
            EXPECT_TRUE(step->m_bComplete);
            EXPECT_EQ(nego->selectedMechanism(), "QN2");
        } else {
            ASSERT_FALSE(step);
            EXPECT_NE(step.error().find("without its status"), std::string::npos) << step.error();
        }
    }
}

}  // namespace
