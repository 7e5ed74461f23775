// Hostile cipher-suite and QOP parcels (both come from the logon peer): the
// decoders must never read outside the input, and what decodes must encode
// again and decode to the same QOPs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "qngss/cipher_suite.h"
#include "qngss/cipher_suite_codec.h"

namespace parcel = qngss::parcel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    auto suites = parcel::DecodeCipherSuites(in);
    auto qops = parcel::DecodeQopParcel(in);
    if (qops) {
        for (AlgQOPEx& q : *qops) {
            if (suites) {
                (void)parcel::SuitesSupportQop(*suites, q);
            }
        }
        auto again = parcel::EncodeQopParcel(*qops);
        if (!again) {
            std::abort();
        }
        auto decoded = parcel::DecodeQopParcel(*again);
        if (!decoded || decoded->size() != qops->size() ||
            (!qops->empty() &&
             std::memcmp(decoded->data(), qops->data(), qops->size() * sizeof(AlgQOPEx)) != 0)) {
            std::abort();
        }
    }
    // The C entry points over the same bytes.
    gssp_qop_parcel p{static_cast<unsigned>(size), const_cast<std::uint8_t*>(data)};
    OM_uint32 count = 0;
    AlgQOPEx* array = nullptr;
    OM_uint32 minor = 0;
    if (size > 0 && gssp_inquire_qops(&minor, &p, &count, &array) == 0) {
        std::free(array);
    }
    return 0;
}
