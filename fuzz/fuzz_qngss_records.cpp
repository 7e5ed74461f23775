// Feeds hostile bytes to the security library's small decoders: mechanism
// property records, the token trailer, the key-exchange token header, DER
// OID contents and the UTF conversions. The first octet picks the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qngss/gsspapi.h"
#include "qngss/qn2_token_hdr.h"

namespace {

// Reads the same buffer in two ways: first by looking up three fixed ids, then by stepping through
// the records from the start. Strings handed out by either way are freed here.
void walk_properties(std::vector<unsigned char>& data) {
    qngss_buffer_desc buf{data.size(), data.data()};
    OM_uint32 minor = 0;
    for (OM_uint32 id : {1u, 28u, 111u}) {
        char* text = nullptr;
        OM_uint32 type = 0;
        union {
            uint32_t word;
            char* text;
        } value{};
        // The union member to read depends on type. Only a successful string result is taken as a
        // pointer; otherwise text stays null and the free below does nothing, whereas freeing a
        // word value would pass an integer off as an address.
        if (gssp_inquire_one_mech_property_from_buffer(&minor, &buf, id, &type, &value) == 0 &&
            type == QNGSS_DATA_TYPE_STRING) {
            text = value.text;
        }
        std::free(text);
    }
    void* pos = nullptr;
    // pos starts null and carries the place reached from one call to the next. The step limit ends
    // the walk even if the reader keeps reporting success.
    for (int steps = 0; steps < 100000; ++steps) {
        OM_uint32 type = 0;
        union {
            uint32_t word;
            char* text;
        } value{};
        const OM_uint32 major =
            gssp_inquire_next_mech_property_from_buffer(&minor, &buf, &pos, nullptr, &type, &value);
        // The walk ends on an error or on this minor code, which is tested separately from major.
        // Breaking here comes before the free, so value is not touched on the final call.
        if (major != 0 || minor == QNGSS_MIN_PROPERTIES_FOR_MECH) {
            break;
        }
        if (type == QNGSS_DATA_TYPE_STRING) {
            std::free(value.text);
        }
    }
}

// The validation result is ignored, so removal is also tried on buffers that fail validation. The
// set starts null and is released whatever removal returns.
void check_trailer(std::vector<unsigned char>& data) {
    qngss_buffer_desc buf{data.size(), data.data()};
    OM_uint32 minor = 0;
    gssp_validate_trailer(&minor, &buf);
    qngss_OID_set set = nullptr;
    gssp_remove_trailer(&minor, &buf, nullptr, &set, nullptr);
    gssp_release_oid_set(&minor, &set);
}

// The extractor receives a bare pointer without a length, so the size test must come first. The
// getters run only on a header it accepted.
void check_header(const std::vector<unsigned char>& data) {
    if (data.size() < QN2_TOKEN_HDR_SIZE) {
        return;
    }
    Qn2TokenHdr h;
    if (QN2_INT_ExtractHeader_f(data.data(), &h) == QN2_HDR_ACCEPTED) {
        (void)QN2_INT_GetFlags(&h);
        (void)QN2_INT_GetQOP(&h);
        (void)QN2_INT_GetSequenceNumber(&h);
        (void)QN2_INT_GetMsgLength(&h);
    }
}

// Tries the octets with the header argument 0 and 1. Text from a successful conversion is fed to
// the reverse conversion, so it must be freed only after that call; der is freed only when the
// reverse succeeds.
void check_oid(const std::vector<unsigned char>& data) {
    OM_uint32 minor = 0;
    for (int header = 0; header < 2; ++header) {
        char* text = nullptr;
        int cls = 0;
        if (gssp_oidder_to_oidstr(&minor, header, &cls, static_cast<OM_uint32>(data.size()),
                                  data.data(), &text) == 0) {
            unsigned char* der = nullptr;
            OM_uint32 len = 0;
            if (gssp_oidstr_to_oidder(&minor, 0, 0, text, &len, &der) == 0) {
                std::free(der);
            }
            std::free(text);
        }
    }
}

// Here selector is the first octet divided by 5, so it still varies once the decoder is chosen. An
// octet of 44 gives 44 % 5 = 4, this function, then 44 / 5 = 8 and 8 % 7 = 1, the UTF-8 to UTF-32
// pair.
void check_utf(std::vector<unsigned char>& data, uint8_t selector) {
    static const uint32_t kPairs[][2] = {
        {GSSP_UTF8, GSSP_UTF16},  {GSSP_UTF8, GSSP_UTF32},  {GSSP_UTF8, GSSP_ISO8859_1},
        {GSSP_UTF16, GSSP_UTF8},  {GSSP_UTF16, GSSP_UTF32}, {GSSP_UTF32, GSSP_UTF8},
        {GSSP_UTF32, GSSP_UTF16},
    };
    const auto& pair = kPairs[selector % 7];
    qngss_buffer_desc in{data.size(), data.data()};
    qngss_buffer_desc out{0, nullptr};
    gssp_utf_convert_flags_t flags{pair[0], pair[1], GSSP_UTF_STRICT_CONVERSION};
    OM_uint32 minor = 0;
    if (gssp_convert_utf(&minor, &in, &out, &flags) == 0) {
        gssp_release_buffer(&minor, &out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t selector = data[0];
    // A private copy: the decoders see exactly the remaining octets.
    std::vector<unsigned char> rest(data + 1, data + size);
    switch (selector % 5) {
        case 0:
            walk_properties(rest);
            break;
        case 1:
            check_trailer(rest);
            break;
        case 2:
            check_header(rest);
            break;
        case 3:
            check_oid(rest);
            break;
        default:
            check_utf(rest, static_cast<uint8_t>(selector / 5));
            break;
    }
    return 0;
}
