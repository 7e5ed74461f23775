// Cipher-suite and QOP parcels: the pure codecs, the support tests and the
// acceptor's QOP choice.
#include "qngss/cipher_suite.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "qngss/cfg_tree_codes.h"
#include "qngss/cipher_suite_codec.h"
#include "qngss/der_codec.h"
#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"

using gssp_internal::fail;
using gssp_internal::ok;
namespace codes = qngss_codes;

namespace qngss::parcel {

namespace {

// Class number of the DER private class. Both parcels use it for every element, so the tag numbers
// carry the parcel's own meaning and not that of the universal types.
constexpr std::uint32_t kPrivate = 3;
using Bytes = std::vector<std::uint8_t>;

// Writes a primitive element whose tag says what the number means, in place of the universal
// INTEGER tag. The contents are made first because their size must be written before them: in DER
// the value 128 needs two octets, 00 80, to stay positive.
void AppendInteger(Bytes& out, std::uint32_t tag, std::int64_t value) {
    const Bytes contents = der::IntegerContents(value);
    der::AppendIdentifier(out, kPrivate, false, tag);
    der::AppendLength(out, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
}

// The length comes before the contents, so the children must be completely encoded before this
// call. That is why the encoders below work from the innermost element outwards.
void AppendConstructed(Bytes& out, std::uint32_t tag, const Bytes& contents) {
    der::AppendIdentifier(out, kPrivate, true, tag);
    der::AppendLength(out, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
}

// One element read from a view: its header and its contents.
struct Element {
    // An Element copies no contents: its span points into the octets it was read from, which must
    // outlive it.
    der::Header header;
    std::span<const std::uint8_t> contents;
};

// Reads only the first element and leaves any octets after it to the caller. The subspan call
// needs a range inside the input, so this depends on ReadHeader accepting a header only when its
// contents are wholly present.
std::optional<Element> ReadElement(std::span<const std::uint8_t> in) {
    const der::HeaderResult r = der::ReadHeader(in);
    if (!r.header) {
        return std::nullopt;
    }
    const der::Header& h = *r.header;
    return Element{h, in.subspan(h.headerLength, static_cast<std::size_t>(h.length))};
}

// Splits constructed contents into its elements; nothing when they do not
// tile the contents exactly.
std::optional<std::vector<Element>> Children(std::span<const std::uint8_t> contents) {
    std::vector<Element> out;
    // Empty contents give an empty list, not a failure. Callers therefore have to tell a container
    // without children from a malformed one by the optional, not by the size.
    while (!contents.empty()) {
        std::optional<Element> e = ReadElement(contents);
        if (!e) {
            return std::nullopt;
        }
        // Counts header and contents together, so the next round starts at the following sibling.
        // A DER header has at least two octets, so each round shortens the view and the loop ends,
        // even for an element without contents.
        const std::size_t used = e->header.headerLength + e->contents.size();
        out.push_back(*e);
        contents = contents.subspan(used);
    }
    return out;
}

// The constructed flag has to match as well as the class, so a container is not read as a number,
// nor a number as a container.
bool IsPrivate(const Element& e, bool constructed) {
    return e.header.cls == kPrivate && e.header.constructed == constructed;
}

std::optional<std::int64_t> PrivateInteger(const Element& e) {
    if (!IsPrivate(e, false)) {
        return std::nullopt;
    }
    return der::DecodeInteger(e.contents);
}

// The tag itself carries the level: an offset of 0 to 3 from GSSP_PARCEL_TAG_QOP_DEFAULT becomes
// iMechQOP, so an offset of 2 is read as level 2, the medium list in ListOf. Other tags refuse the
// element.
std::optional<AlgQOPEx> DecodeQop(const Element& qop) {
    if (!IsPrivate(qop, true) || qop.header.tag < GSSP_PARCEL_TAG_QOP_DEFAULT ||
        qop.header.tag > GSSP_PARCEL_TAG_QOP_DEFAULT + 3) {
        return std::nullopt;
    }
    // Value initialisation leaves a property that is absent from the element at zero; absence is
    // not an error.
    AlgQOPEx out{};
    out.legacyQOP.iVersion = 1;
    out.iMechQOP = qop.header.tag - GSSP_PARCEL_TAG_QOP_DEFAULT;
    const std::optional<std::vector<Element>> props = Children(qop.contents);
    if (!props) {
        return std::nullopt;
    }
    for (const Element& p : *props) {
        // This check comes before the tag is looked at, so even a property that the switch ignores
        // must be a well-formed private integer, or the whole QOP is refused.
        const std::optional<std::int64_t> v = PrivateInteger(p);
        if (!v) {
            return std::nullopt;
        }
        const auto value = static_cast<std::uint32_t>(*v);
        // Properties may come in any order, and when one is repeated the last value stays.
        switch (p.header.tag) {
            case GSSP_PARCEL_TAG_CIPHER:
                out.legacyQOP.iCipher = value;
                break;
            case GSSP_PARCEL_TAG_DIGEST:
                out.legacyQOP.iDigest = value;
                break;
            case GSSP_PARCEL_TAG_KEYEXCH:
                out.iKeyExchAlg = value;
                break;
            case GSSP_PARCEL_TAG_MODE:
                out.legacyQOP.iMode = value;
                break;
            case GSSP_PARCEL_TAG_PADDING:
                out.legacyQOP.iPadding = value;
                break;
            case GSSP_PARCEL_TAG_KEYSIZE:
                out.legacyQOP.iKeySize = value;
                break;
            case GSSP_PARCEL_TAG_PKEYSIZE:
                out.iPKeySize = value;
                break;
            default:
                break;  // other properties are not ours to read
        }
    }
    return out;
}

}  // namespace

// Turns consecutive rows with the same algorithm type and value into one suite. Rows (cipher 5,
// key size 128), (cipher 5, mode 1) and (digest 7, no property) give two suites: cipher 5 with
// both properties, and digest 7 alone. Rows of one algorithm must be adjacent, since a group
// interrupted by another algorithm becomes two suites.
std::expected<Bytes, bool> EncodeCipherSuites(std::span<const AlgCipherSuites> aRows) {
    if (aRows.empty()) {
        return std::unexpected(false);
    }
    Bytes suites;
    Bytes suite;
    const AlgCipherSuites* prev = nullptr;
    for (const AlgCipherSuites& row : aRows) {
        if (prev == nullptr || row.AlgorithmType != prev->AlgorithmType ||
            row.AlgorithmValue != prev->AlgorithmValue) {
            // A change of algorithm closes the suite collected so far. The first row has nothing
            // to close, and the last suite is closed after the loop.
            if (prev != nullptr) {
                AppendConstructed(suites, GSSP_PARCEL_TAG_SUITE, suite);
                suite.clear();
            }
            AppendInteger(suite, row.AlgorithmType, row.AlgorithmValue);
        }
        // A row without a property still counts, because its algorithm item has already been
        // written or belongs to the open suite.
        if (row.PropertyType != ALG_SUITE_PROP_NONE && row.PropertyValue != ALG_SUITE_PROP_NONE) {
            AppendInteger(suite, row.PropertyType, row.PropertyValue);
        }
        prev = &row;
    }
    AppendConstructed(suites, GSSP_PARCEL_TAG_SUITE, suite);
    Bytes out;
    AppendConstructed(out, GSSP_PARCEL_TAG_SUITES, suites);
    return out;
}

// Unpacks three levels: the root, its suites and their integer items. One malformed or unexpected
// element refuses the whole parcel, so callers never work with a partial list. Item tags are kept
// without interpretation, which leaves unknown ones to be passed over by SuitesSupport.
std::expected<std::vector<Suite>, bool> DecodeCipherSuites(std::span<const std::uint8_t> aby) {
    const std::optional<Element> root = ReadElement(aby);
    if (!root || !IsPrivate(*root, true) || root->header.tag != GSSP_PARCEL_TAG_SUITES) {
        return std::unexpected(false);
    }
    const std::optional<std::vector<Element>> suites = Children(root->contents);
    if (!suites) {
        return std::unexpected(false);
    }
    std::vector<Suite> out;
    out.reserve(suites->size());
    for (const Element& s : *suites) {
        if (!IsPrivate(s, true) || s.header.tag != GSSP_PARCEL_TAG_SUITE) {
            return std::unexpected(false);
        }
        const std::optional<std::vector<Element>> items = Children(s.contents);
        if (!items) {
            return std::unexpected(false);
        }
        Suite suite;
        for (const Element& item : *items) {
            const std::optional<std::int64_t> v = PrivateInteger(item);
            if (!v) {
                return std::unexpected(false);
            }
            suite.push_back({item.header.tag, *v});
        }
        out.push_back(std::move(suite));
    }
    return out;
}

// The algorithm and the property must occur in the same suite. With the suites {cipher 5, key size
// 128} and {cipher 6, key size 256}, asking for cipher 5 with key size 256 gives false.
bool SuitesSupport(const std::vector<Suite>& aSuites, std::int64_t nAlgTag, std::int64_t nAlgValue,
                   std::int64_t nPropTag, std::int64_t nPropValue) {
    // A -1 as either the property tag or the property value drops the property condition, so the
    // algorithm alone decides.
    const bool anyProperty = nPropTag == -1 || nPropValue == -1;
    for (const Suite& suite : aSuites) {
        bool algorithm = false;
        bool property = false;
        for (const SuiteItem& item : suite) {
            if (item.uTag == nAlgTag) {
                if (item.nValue != nAlgValue) {
                    break;  // another algorithm of that type: not this suite
                }
                algorithm = true;
            } else if (item.uTag == nPropTag && item.nValue == nPropValue) {
                property = true;
            }
        }
        if (algorithm && (property || anyProperty)) {
            return true;
        }
    }
    return false;
}

// Each condition searches all suites by itself, so the properties of one cipher may be spread over
// several suites: {cipher 5, key size 128} and {cipher 5, mode 1, padding 2} together satisfy a
// QOP that needs all three. The digest is tested without a property.
bool SuitesSupportQop(const std::vector<Suite>& aSuites, const AlgQOPEx& qop) {
    const AlgQOP& q = qop.legacyQOP;
    return SuitesSupport(aSuites, GSSP_PARCEL_TAG_CIPHER, q.iCipher, GSSP_PARCEL_TAG_KEYSIZE,
                         q.iKeySize) &&
           SuitesSupport(aSuites, GSSP_PARCEL_TAG_CIPHER, q.iCipher, GSSP_PARCEL_TAG_MODE,
                         q.iMode) &&
           SuitesSupport(aSuites, GSSP_PARCEL_TAG_CIPHER, q.iCipher, GSSP_PARCEL_TAG_PADDING,
                         q.iPadding) &&
           SuitesSupport(aSuites, GSSP_PARCEL_TAG_DIGEST, q.iDigest, -1, -1) &&
           SuitesSupport(aSuites, GSSP_PARCEL_TAG_KEYEXCH, qop.iKeyExchAlg,
                         GSSP_PARCEL_TAG_PKEYSIZE, qop.iPKeySize);
}

std::expected<Bytes, bool> EncodeQopParcel(std::span<const AlgQOPEx> aQops) {
    Bytes qops;
    for (const AlgQOPEx& qop : aQops) {
        // The level is added to the base tag below, and DecodeQop accepts only offsets 0 to 3. A
        // larger value would produce an element that cannot be read back.
        if (qop.iMechQOP > 3) {
            return std::unexpected(false);
        }
        const AlgQOP& q = qop.legacyQOP;
        Bytes props;
        // All seven properties are written, zeros included, so the reader need not rely on its
        // defaults.
        AppendInteger(props, GSSP_PARCEL_TAG_CIPHER, q.iCipher);
        AppendInteger(props, GSSP_PARCEL_TAG_MODE, q.iMode);
        AppendInteger(props, GSSP_PARCEL_TAG_PADDING, q.iPadding);
        AppendInteger(props, GSSP_PARCEL_TAG_KEYSIZE, q.iKeySize);
        AppendInteger(props, GSSP_PARCEL_TAG_DIGEST, q.iDigest);
        AppendInteger(props, GSSP_PARCEL_TAG_KEYEXCH, qop.iKeyExchAlg);
        AppendInteger(props, GSSP_PARCEL_TAG_PKEYSIZE, qop.iPKeySize);
        AppendConstructed(qops, GSSP_PARCEL_TAG_QOP_DEFAULT + qop.iMechQOP, props);
    }
    Bytes out;
    AppendConstructed(out, GSSP_PARCEL_TAG_QOPS, qops);
    return out;
}

// Returns the QOPs in parcel order. It does not require all four levels or reject a repeated one,
// so callers that need an exact number must check the size, as gssp_derqop_to_algqopex does.
std::expected<std::vector<AlgQOPEx>, bool> DecodeQopParcel(std::span<const std::uint8_t> aby) {
    const std::optional<Element> root = ReadElement(aby);
    if (!root || !IsPrivate(*root, true) || root->header.tag != GSSP_PARCEL_TAG_QOPS) {
        return std::unexpected(false);
    }
    const std::optional<std::vector<Element>> children = Children(root->contents);
    if (!children) {
        return std::unexpected(false);
    }
    std::vector<AlgQOPEx> out;
    out.reserve(children->size());
    for (const Element& child : *children) {
        std::optional<AlgQOPEx> qop = DecodeQop(child);
        if (!qop) {
            return std::unexpected(false);
        }
        out.push_back(*qop);
    }
    return out;
}

}  // namespace qngss::parcel

namespace {

namespace parcel = qngss::parcel;

// The local parcel, built on first use and kept for the process.
struct LocalParcel {
    // The other members are written only inside the call guarded by this flag and just read
    // afterwards. std::call_once makes those writes visible to every caller that returns from it,
    // so the readers need no lock.
    std::once_flag once;
    std::vector<std::uint8_t> aby;
    // The initial statuses already describe success, so BuildLocalParcel sets them only when it
    // fails.
    OM_uint32 uMajor = QNGSS_S_COMPLETE;
    OM_uint32 uMinor = codes::kSuccess;
};
LocalParcel g_localParcel;

// A failure is recorded and the function returns normally, which std::call_once counts as done.
// The build is therefore not tried again, and the same statuses are reported for the rest of the
// process.
void BuildLocalParcel() {
    std::uint32_t entries = 0;
    AlgCipherSuites* rows = nullptr;
    OM_uint32 minor = 0;
    if (AlgGetCipherSuites(&entries, &rows, &minor) != 1) {
        g_localParcel.uMajor = QNGSS_S_FAILURE;
        g_localParcel.uMinor = minor;
        return;
    }
    // A null table becomes an empty span whatever the entry count says, and so ends as an encoding
    // failure.
    auto encoded = parcel::EncodeCipherSuites({rows, rows != nullptr ? entries : 0u});
    // The encoder copies the values into its own buffer, so the rows can be released before its
    // result is examined.
    std::free(rows);
    if (!encoded) {
        g_localParcel.uMajor = QNGSS_S_FAILURE;
        g_localParcel.uMinor = codes::kCipherSuiteEncode;
        return;
    }
    g_localParcel.aby = std::move(*encoded);
}

// Allocates with malloc because the release functions use free. Empty input still gets one octet,
// so a null result always means that memory ran out.
unsigned char* CopyOut(const std::vector<std::uint8_t>& aby) {
    auto* p = static_cast<unsigned char*>(std::malloc(aby.empty() ? 1 : aby.size()));
    if (p != nullptr && !aby.empty()) {
        std::memcpy(p, aby.data(), aby.size());
    }
    return p;
}

bool EmptyParcel(const gssp_cipher_suites* p) {
    return p == nullptr || p->ciphersuites == nullptr || p->length == 0;
}

std::span<const std::uint8_t> View(const gssp_cipher_suites& p) {
    return {p.ciphersuites, p.length};
}

// The four configured lists of a mechanism, by level.
struct QopList {
    const AlgQOPEx* p;
    OM_uint32 n;
};
// The level numbers are those of iMechQOP: 0 default, 1 low, 2 medium, 3 high. The result points
// into the mechanism record and must not be freed.
QopList ListOf(const MechInfo_t& m, int level) {
    switch (level) {
        case 0:
            return {m.pDefaultQOPs, m.DefaultQopCount};
        case 1:
            return {m.pLowQOPs, m.LowQopCount};
        case 2:
            return {m.pMediumQOPs, m.MediumQopCount};
        default:
            return {m.pHighQOPs, m.HighQopCount};
    }
}

// Configuration order is preference order, since the first entry that passes wins. Null is
// returned both for an empty list and for one without a match, so gssp_calculate_qops tests for
// emptiness separately.
const AlgQOPEx* FirstSupported(const QopList& list, const std::vector<parcel::Suite>& suites) {
    for (OM_uint32 i = 0; list.p != nullptr && i < list.n; ++i) {
        if (parcel::SuitesSupportQop(suites, list.p[i])) {
            return &list.p[i];
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

OM_uint32 gssp_get_cipher_suites(OM_uint32* pMinorStatus, gssp_cipher_suites* pOut) {
    std::call_once(g_localParcel.once, BuildLocalParcel);
    if (g_localParcel.uMajor != QNGSS_S_COMPLETE) {
        return fail(pMinorStatus, g_localParcel.uMinor, g_localParcel.uMajor);
    }
    // Checked after the build, so a call without an output still tells whether the local parcel is
    // available.
    if (pOut == nullptr) {
        return ok(pMinorStatus);
    }
    // The caller gets its own copy to give back through gssp_release_cipher_suites; the shared
    // parcel stays unchanged.
    pOut->ciphersuites = CopyOut(g_localParcel.aby);
    if (pOut->ciphersuites == nullptr) {
        pOut->length = 0;
        return fail(pMinorStatus, codes::kNoMemory, QNGSS_S_FAILURE);
    }
    pOut->length = static_cast<unsigned int>(g_localParcel.aby.size());
    return ok(pMinorStatus);
}

// Frees the octets but not the structure. Resetting the fields makes a second release of the same
// structure harmless, because free accepts null.
void gssp_release_cipher_suites(gssp_cipher_suites* pParcel) {
    if (pParcel != nullptr) {
        std::free(pParcel->ciphersuites);
        pParcel->ciphersuites = nullptr;
        pParcel->length = 0;
    }
}

void gssp_release_qop_parcel(gssp_qop_parcel* pParcel) {
    if (pParcel != nullptr) {
        std::free(pParcel->qopparcel);
        pParcel->qopparcel = nullptr;
        pParcel->length = 0;
    }
}

OM_uint32 gssp_inquire_qops(OM_uint32* pMinorStatus, const gssp_qop_parcel* pParcel,
                            OM_uint32* pCount, AlgQOPEx** ppQops) {
    if (pParcel == nullptr || pParcel->qopparcel == nullptr || pParcel->length == 0) {
        return fail(pMinorStatus, codes::kInvalidArgument, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    // With no output requested the parcel is not decoded, so success here says nothing about
    // whether it is well formed.
    if (pCount == nullptr && ppQops == nullptr) {
        return ok(pMinorStatus);
    }
    auto decoded = parcel::DecodeQopParcel({pParcel->qopparcel, pParcel->length});
    if (!decoded) {
        return fail(pMinorStatus, codes::kQopParcelDecode, QNGSS_S_FAILURE);
    }
    if (ppQops != nullptr) {
        // Room for at least one entry is requested, so a parcel without QOPs still yields an array
        // to free, with a count of 0. Both outputs are written only after the allocation has
        // succeeded.
        const std::size_t n = decoded->empty() ? 1 : decoded->size();
        auto* array = static_cast<AlgQOPEx*>(std::calloc(n, sizeof(AlgQOPEx)));
        if (array == nullptr) {
            return fail(pMinorStatus, codes::kNoMemory, QNGSS_S_FAILURE);
        }
        if (!decoded->empty()) {
            std::memcpy(array, decoded->data(), decoded->size() * sizeof(AlgQOPEx));
        }
        *ppQops = array;
    }
    if (pCount != nullptr) {
        *pCount = static_cast<OM_uint32>(decoded->size());
    }
    return ok(pMinorStatus);
}

OM_uint32 gssp_derqop_to_algqopex(OM_uint32* pMinorStatus, gssp_encoding_t pNode, AlgQOPEx* pQop) {
    if (pNode == nullptr || pQop == nullptr) {
        return fail(pMinorStatus, codes::kInvalidArgument, QNGSS_S_FAILURE);
    }
    // A loaded node serialises back to the octets it came from.
    qngss_buffer_desc der{0, nullptr};
    if (gssp_get_encoding(nullptr, pNode, &der) != QNGSS_S_COMPLETE) {
        return fail(pMinorStatus, codes::kQopParcelDecode, QNGSS_S_FAILURE);
    }
    std::vector<std::uint8_t> wrapped;
    // Wrap the one QOP in a parcel root so that one decoder reads both forms.
    qngss::der::AppendIdentifier(wrapped, 3, true, GSSP_PARCEL_TAG_QOPS);
    qngss::der::AppendLength(wrapped, der.length);
    const auto* bytes = static_cast<const std::uint8_t*>(der.value);
    wrapped.insert(wrapped.end(), bytes, bytes + der.length);
    // The octets have been copied into wrapped by now. Releasing them earlier would leave the
    // insert above reading freed memory.
    gssp_release_buffer(nullptr, &der);
    auto decoded = parcel::DecodeQopParcel(wrapped);
    // The node's octets became the contents of the root, so a count other than one means that the
    // node was not a single QOP.
    if (!decoded || decoded->size() != 1) {
        return fail(pMinorStatus, codes::kQopParcelDecode, QNGSS_S_FAILURE);
    }
    *pQop = (*decoded)[0];
    return ok(pMinorStatus);
}

// An unsupported combination is a successful call that stores 0; failure statuses are kept for
// missing arguments and parcels that cannot be decoded. Passing -1 as PropertyTag or PropertyValue
// asks about the algorithm alone.
OM_uint32 gssp_test_qop_property_supported(OM_uint32* pMinorStatus, int32_t AlgorithmTag,
                                           int32_t AlgorithmValue, int32_t PropertyTag,
                                           int32_t PropertyValue, const gssp_cipher_suites* pParcel,
                                           int* pSupported) {
    if (EmptyParcel(pParcel) || pSupported == nullptr) {
        return fail(pMinorStatus, codes::kInvalidArgument, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    auto suites = parcel::DecodeCipherSuites(View(*pParcel));
    if (!suites) {
        return fail(pMinorStatus, codes::kCipherSuiteDecode, QNGSS_S_FAILURE);
    }
    *pSupported =
        parcel::SuitesSupport(*suites, AlgorithmTag, AlgorithmValue, PropertyTag, PropertyValue)
            ? 1
            : 0;
    return ok(pMinorStatus);
}

OM_uint32 gssp_test_algqop_supported(OM_uint32* pMinorStatus, const AlgQOPEx* pQop,
                                     const gssp_cipher_suites* pParcel, int* pSupported) {
    if (pQop == nullptr || EmptyParcel(pParcel)) {
        return fail(pMinorStatus, codes::kInvalidArgument, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    // Unlike gssp_test_qop_property_supported, a null result pointer is accepted here, and the
    // parcel is then not decoded.
    if (pSupported == nullptr) {
        return ok(pMinorStatus);
    }
    auto suites = parcel::DecodeCipherSuites(View(*pParcel));
    if (!suites) {
        return fail(pMinorStatus, codes::kCipherSuiteDecode, QNGSS_S_FAILURE);
    }
    *pSupported = parcel::SuitesSupportQop(*suites, *pQop) ? 1 : 0;
    return ok(pMinorStatus);
}

OM_uint32 gssp_calculate_qops(OM_uint32* pMinorStatus, const qngss_OID_desc* pMechOid,
                              const gssp_cipher_suites* pPeer, gssp_qop_parcel* pOut,
                              OM_uint32* pCount, AlgQOPEx** ppQops) {
    if (pMechOid == nullptr || EmptyParcel(pPeer)) {
        return fail(pMinorStatus, codes::kInvalidArgument, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    if (pOut == nullptr && pCount == nullptr && ppQops == nullptr) {
        return ok(pMinorStatus);
    }
    // The outputs are cleared before anything can fail below, so after an error the caller finds
    // no stale pointer or count.
    if (pOut != nullptr) {
        pOut->length = 0;
        pOut->qopparcel = nullptr;
    }
    if (pCount != nullptr) {
        *pCount = 0;
    }
    if (ppQops != nullptr) {
        *ppQops = nullptr;
    }
    int index = -1;
    const OM_uint32 major = gssp_oid_to_mechindex(pMinorStatus, pMechOid, &index);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    const MechInfo_t* mech = gssp_internal::mech_at(index);
    if (mech == nullptr) {
        return fail(pMinorStatus, codes::kMechIndexInvalid, QNGSS_S_BAD_MECH);
    }
    auto suites = parcel::DecodeCipherSuites(View(*pPeer));
    if (!suites) {
        return fail(pMinorStatus, codes::kCipherSuiteDecode, QNGSS_S_FAILURE);
    }
    AlgQOPEx results[4] = {};
    const QopList defaults = ListOf(*mech, 0);
    // The default level is mandatory because unconfigured levels are filled from it. A missing or
    // unsupported default therefore ends the call, while trouble at another level does not.
    if (defaults.p == nullptr || defaults.n == 0) {
        return fail(pMinorStatus, codes::kNoDefaultQop, QNGSS_S_FAILURE);
    }
    const AlgQOPEx* chosen = FirstSupported(defaults, *suites);
    if (chosen == nullptr) {
        return fail(pMinorStatus, codes::kDefaultQopUnsupported, QNGSS_S_FAILURE);
    }
    results[0] = *chosen;
    results[0].iMechQOP = 0;
    // Suppose low has a supported entry, medium is not configured and nothing in high is
    // supported. The array then holds the low match, a copy of the default marked 2, and the first
    // high entry marked QNGSS_C_QOP_NO_SUPPORT.
    for (int level = 1; level <= 3; ++level) {
        const QopList list = ListOf(*mech, level);
        AlgQOPEx& r = results[level];
        if (list.p == nullptr || list.n == 0) {
            r = results[0];
            r.iMechQOP = static_cast<std::uint32_t>(level);
        } else if (const AlgQOPEx* q = FirstSupported(list, *suites)) {
            r = *q;
            r.iMechQOP = static_cast<std::uint32_t>(level);
        } else {
            // The list is known to have an entry here, since the first branch took the empty case.
            // The call still succeeds, so callers must look at iMechQOP before using a level.
            r = list.p[0];
            r.iMechQOP = QNGSS_C_QOP_NO_SUPPORT;
        }
    }
    // The parcel carries every level under its own tag; the "not supported"
    // mark stays in the returned array only.
    AlgQOPEx tagged[4];
    for (int level = 0; level < 4; ++level) {
        tagged[level] = results[level];
        tagged[level].iMechQOP = static_cast<std::uint32_t>(level);
    }
    auto encoded = parcel::EncodeQopParcel(tagged);
    if (!encoded) {
        return fail(pMinorStatus, codes::kQopParcelEncode, QNGSS_S_FAILURE);
    }
    if (pOut != nullptr) {
        pOut->qopparcel = CopyOut(*encoded);
        if (pOut->qopparcel == nullptr) {
            return fail(pMinorStatus, codes::kNoMemory, QNGSS_S_FAILURE);
        }
        pOut->length = static_cast<unsigned int>(encoded->size());
    }
    if (ppQops != nullptr) {
        auto* array = static_cast<AlgQOPEx*>(std::malloc(sizeof results));
        if (array == nullptr) {
            // The parcel may already have been handed out, so it is taken back to leave a failed
            // call with nothing to release. A null pOut is accepted by the release function.
            gssp_release_qop_parcel(pOut);
            return fail(pMinorStatus, codes::kNoMemory, QNGSS_S_FAILURE);
        }
        std::memcpy(array, results, sizeof results);
        *ppQops = array;
    }
    if (pCount != nullptr) {
        *pCount = 4;
    }
    return ok(pMinorStatus);
}

}  // extern "C"
