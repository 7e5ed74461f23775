// A small mechanism table for tests of the framework's lookups: three
// mechanisms (QN2 usable and default, KRB5 usable with interface "gss",
// LDAP configured but disabled), installed into the library-wide state for
// the lifetime of the object and removed again afterwards.
#ifndef TESTS_SRC_QNGSS_FAKE_MECHS_H
#define TESTS_SRC_QNGSS_FAKE_MECHS_H

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qngss/gsspapi.h"
#include "qngss/qngss_mechinfo.h"

namespace qngss_test {

// Builds mechanism entries in vectors and points the library's global mechanism table at them, so
// lookups run against known data. The constructor adds the entries and then publishes them; the
// destructor releases what the entries own and resets the globals. Since those globals refer to
// memory inside one object, only one may be alive at a time and it must outlive the lookups. This
// helper turns a dotted OID into its encoded bytes and returns an empty vector if the conversion
// fails.
inline std::vector<unsigned char> oid_octets(const char* dotted) {
    OM_uint32 minor = 0;
    OM_uint32 len = 0;
    unsigned char* der = nullptr;
    std::vector<unsigned char> out;
    if (gssp_oidstr_to_oidder(&minor, 0, 0, dotted, &len, &der) == 0) {
        // The bytes are copied because the converter hands over an allocated block that has to be
        // freed here.
        out.assign(der, der + len);
        std::free(der);
    }
    return out;
}

class FakeMechs {
public:
    static constexpr const char* kQn2Oid = "1.3.6.1.4.1.191.1.1012.1.1.9";
    static constexpr const char* kKrbOid = "1.2.840.113554.1.2.2";
    static constexpr const char* kLdapOid = "1.3.6.1.4.1.191.1.1012.1.1.10";

    FakeMechs() {
        // The order of the add calls fixes the indexes used by mech() and oid(): 0 is QN2, 1 is
        // KRB5 and 2 is LDAP. DefaultMech = 0 below depends on it.
        add("QN2", "quendral", kQn2Oid, true,
            {{"MechanismEnabled", "yes"}, {"MechanismIgnoresQop", "no"}, {"MechanismRank", "20"}});
        add("KRB5", "gss", kKrbOid, true,
            {{"MechanismEnabled", "yes"}, {"MechanismIgnoresQop", "yes"}});
        add("LDAP", "quendral", kLdapOid, false, {{"MechanismEnabled", "no"}});
        // Only the status is saved for later; the destructor sets the other globals to fixed empty
        // values instead of restoring them.
        m_savedStatus = LibraryStatus;
        pMechInfo = m_aMechs.data();
        MechCount = static_cast<OM_uint32>(m_aMechs.size());
        DefaultMech = 0;
        LibraryStatus = QNGSS_LIB_READY;
    }

    ~FakeMechs() {
        // Only the property buffer and the OID set are released here. Names, strings and OID bytes
        // belong to the vectors and go with them.
        for (MechInfo_t& m : m_aMechs) {
            gssp_release_buffer(nullptr, &m.MechPropBuffer);
            gssp_release_oid_set(nullptr, &m.pQopOidSet);
        }
        pMechInfo = nullptr;
        MechCount = 0;
        DefaultMech = -1;
        LibraryStatus = m_savedStatus;
    }

    // A copy would share the property buffers and release them twice, and its entries would still
    // point into the first object's vectors.
    FakeMechs(const FakeMechs&) = delete;
    FakeMechs& operator=(const FakeMechs&) = delete;

    // The index is not checked, so it must be 0 to 2.
    MechInfo_t& mech(int i) { return m_aMechs[static_cast<std::size_t>(i)]; }
    qngss_OID oid(int i) { return &m_aMechs[static_cast<std::size_t>(i)].MechOid; }

private:
    struct Prop {
        const char* name;
        const char* value;
    };

    void add(const char* name, const char* iface, const char* dotted, bool usable,
             std::vector<Prop> props) {
        m_aOctets.push_back(oid_octets(dotted));
        m_aNames.emplace_back(name);
        m_aIfaces.emplace_back(iface);
        m_aDotted.emplace_back(dotted);
        MechInfo_t m;
        // Fields that are not set below stay zero or null, including the OID set that the
        // destructor later passes to the release call.
        std::memset(&m, 0, sizeof m);
        // Uses the count before the push, so the ids are 100, 101 and 102.
        m.MechElementId = 100 + static_cast<int>(m_aMechs.size());
        m.fEnabled = usable;
        m.fUseMech = usable;
        std::vector<gssp_attribute_desc> attrs;
        for (const Prop& p : props) {
            attrs.push_back({p.name, p.value});
        }
        gssp_attribute_desc legal[] = {
            {"MechanismEnabled", "1"}, {"MechanismRank", "17"}, {"MechanismIgnoresQop", "111"}};
        gssp_build_property_buffer(nullptr, legal, 3, attrs.data(), attrs.size(),
                                   &m.MechPropBuffer);
        // The struct is copied together with its buffer pointer, so from here the vector's element
        // is the one to release.
        m_aMechs.push_back(m);
        // Pointers into the vectors are fixed up once all three exist.
        if (m_aMechs.size() == 3) {
            // Growing a vector can move its elements, and short strings keep their characters
            // inside the object, so pointers taken earlier could dangle. A fourth mechanism would
            // need the count of 3 raised here and above.
            for (std::size_t i = 0; i < 3; ++i) {
                m_aMechs[i].pszMechName = m_aNames[i].data();
                m_aMechs[i].pszInterfaceType = m_aIfaces[i].data();
                m_aMechs[i].pszMechOidString = m_aDotted[i].data();
                m_aMechs[i].MechOid.length = static_cast<OM_uint32>(m_aOctets[i].size());
                m_aMechs[i].MechOid.elements = m_aOctets[i].data();
            }
        }
    }

    std::vector<MechInfo_t> m_aMechs;
    std::vector<std::vector<unsigned char>> m_aOctets;
    std::vector<std::string> m_aNames;
    std::vector<std::string> m_aIfaces;
    std::vector<std::string> m_aDotted;
    int m_savedStatus = QNGSS_LIB_NOT_CONFIGURED;
};

}  // namespace qngss_test

#endif  // TESTS_SRC_QNGSS_FAKE_MECHS_H
