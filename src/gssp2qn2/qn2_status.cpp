// Status texts, the protection-status mapper, display_status and the debug
// dump of the QN2 mechanism.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gssp2qn2/qn2_internal.h"
#include "qngss/gsspapi.h"

namespace {

struct StatusText {
    OM_uint32 uCode;
    OM_uint32 uMinor;
    const char* pszText;
};

// Codes 400-437: the minor value (severity, facility 3, code) and its text.
constexpr StatusText kTexts[] = {
    {400u, 0x23000190u, "Successful"},
    {401u, 0xE3000191u, "Buffer lengths do not match during session establishment"},
    {402u, 0xE3000192u, "Library/Method version do not match"},
    {403u, 0xE3000193u, "Encryption Key is invalid."},
    {404u, 0xE3000194u, "Illegal sequence number during session establishment."},
    {405u, 0xE3000195u, "Failure during key generation by algorithm layer."},
    {406u, 0xE3000196u, "Failure during key computation by algorithm layer."},
    {407u, 0xE3000197u, "Error during byte flipping."},
    {408u, 0xE3000198u, "Service requested by API is not supported"},
    {409u, 0xE3000199u, "Message header-trailor is not proper."},
    {410u, 0xA300019Au, "The status code passed doesn't delong to QN2 mechanism."},
    {411u, 0xA300019Bu, "The mechanism OID passed to the API is not a QN2 OID."},
    {412u, 0xE300019Cu, "dgss buffer descriptor (qngss_buffer_desc) passed to the API is NULL."},
    {413u, 0xE300019Du, "Token different from expected one."},
    {414u, 0xE300019Eu, "QN2 malloc failed."},
    {415u, 0xE300019Fu, "Secret key different from that of peer."},
    {416u, 0xE30001A0u, "QN2 internal failure."},
    {417u, 0xE30001A1u, "Memory could not be accessed."},
    {418u, 0xE30001A2u, "Invalid QN2 context passed."},
    {419u, 0xE30001A3u,
     "This error is returned if the algorithm context might have been corrupted or algorithm "
     "context could not be allocated."},
    {420u, 0x230001A4u,
     "Continue needed. Application needs to call this API again with a new input token."},
    {421u, 0xE30001A5u, "QN2 credentials not found."},
    {422u, 0xE30001A6u, "Key verification mismatch"},
    {423u, 0xE30001A7u, "QN2 Trailer Generation Failed."},
    {424u, 0x230001A8u, "Only zero offset is supported currently."},
    {425u, 0xE30001A9u, "Error during MIC calculation"},
    {426u, 0xE30001AAu, "Error during Encryption/Decryption"},
    {427u, 0xE30001ABu, "Error while generating DH Paramaters."},
    {428u, 0xE30001ACu, "Error while setting DH Paramaters."},
    {429u, 0xE30001ADu, "The security context was used before it was ready."},
    {430u, 0xE30001AEu, "The input is NULL or invalid"},
    {431u, 0xE30001AFu, "Invalid number of QOPs (Quality of Protection) are returned."},
    {432u, 0xE30001B0u, "Legacy QOP (Quality of Protection) is disabled."},
    {433u, 0xE30001B1u,
     "Invalid Key size. For AES, 192 or 256 key sizes Java client should have Java Cryptography "
     "Extension (JCE) Unlimited Strength Jurisdiction Policy Files installed with the JRE."},
    {434u, 0xE30001B2u, "An argument was not valid."},
    {435u, 0xE30001B3u, "Invalid request is made after context is established."},
    {436u, 0xE30001B4u, "The state of the security context is not valid."},
    {437u, 0xE30001B5u, "The digest verification failed."},
};

}  // namespace

bool qn2::CopyStatusText(const char* pszText, qngss_buffer_t pOut) {
    const std::size_t n = std::strlen(pszText);
    auto* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr) {
        return false;
    }
    std::memcpy(copy, pszText, n + 1);
    pOut->value = copy;
    pOut->length = n;
    return true;
}

std::size_t qn2::StatusTextCount() {
    return sizeof kTexts / sizeof kTexts[0];
}

extern "C" {

int qn2_debug_on = 0;

const char* qn2errtostr(OM_uint32 code) {
    for (const StatusText& t : kTexts) {
        if (t.uMinor == code) {
            return t.pszText;
        }
    }
    return "?";
}

OM_uint32 QN2_INT_mapper_func(int status) {
    switch (status) {
        case QNAT_ST_DONE:
            return QN2_MIN_SUCCESS;
        case QNAT_ST_NO_MEMORY:
            return QN2_MIN_NO_MEMORY;
        case QNAT_ST_MISSING_ELEMENT:
            return QN2_MIN_UNEXPECTED_TOKEN;
        case QNAT_ST_BAD_HEADER:
            return QN2_MIN_BAD_HEADER;
        case QNAT_ST_MISSING_BUFFER:
            return QN2_MIN_NULL_BUFFER;
        case QNAT_ST_INTEGRITY:
            return QN2_MIN_MIC;
        case QNAT_ST_NO_OUTPUT:
            return QN2_MIN_INACCESSIBLE;
        case QNAT_ST_BAD_INPUT:
            return QN2_MIN_BAD_INPUT;
        default:
            return static_cast<OM_uint32>(status);
    }
}

qn2_mapper_f QN2_INT_mapper = QN2_INT_mapper_func;

OM_uint32 QN2_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue, int StatusType,
                             qngss_OID pMechType, OM_uint32* pMessageContext,
                             qngss_buffer_t pStatusString) {
    qngss_OID oid = nullptr;
    const OM_uint32 major = qn2::LookupOid(pMinorStatus, &oid);
    if (major != QNGSS_S_COMPLETE) {
        return QNGSS_S_FAILURE;
    }
    if (pMechType != nullptr &&
        (pMechType->length != oid->length ||
         (oid->length != 0 &&
          (pMechType->elements == nullptr ||
           std::memcmp(pMechType->elements, oid->elements, oid->length) != 0)))) {
        return qn2::Fail(pMinorStatus, QN2_MIN_NOT_QN2_OID, QNGSS_S_BAD_MECH);
    }
    if (StatusType != QNGSS_C_MECH_CODE) {
        return qn2::Fail(pMinorStatus, QN2_MIN_NOT_QN2_OID, QNGSS_S_BAD_STATUS);
    }
    const bool ours = QNGSS_MINOR_FACILITY(StatusValue) == QNGSS_FACILITY_MECHANISM &&
                      QNGSS_MINOR_IS_UNIX(StatusValue);
    if (!ours) {
        return qn2::Fail(pMinorStatus, QN2_MIN_FOREIGN_STATUS, QNGSS_S_BAD_STATUS);
    }
    if (pStatusString == nullptr) {
        return qn2::Fail(pMinorStatus, QN2_MIN_NULL_BUFFER, QNGSS_S_FAILURE);
    }
    const char* text = qn2errtostr(StatusValue);
    if (std::strcmp(text, "?") == 0) {
        return qn2::Fail(pMinorStatus, QN2_MIN_FOREIGN_STATUS, QNGSS_S_BAD_STATUS);
    }
    if (!qn2::CopyStatusText(text, pStatusString)) {
        return qn2::Fail(pMinorStatus, QN2_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    if (pMessageContext != nullptr) {
        *pMessageContext = 0;
    }
    return qn2::Done(pMinorStatus);
}

void QN2_INT_printmem(const void* pMemory, size_t Length) {
    const auto* p = static_cast<const unsigned char*>(pMemory);
    if (p == nullptr) {
        Length = 0;
    }
    auto shown = [](unsigned char c) { return std::isprint(c) != 0 ? static_cast<int>(c) : '.'; };
    std::size_t off = 0;
    for (; off + 16 <= Length; off += 16) {
        const unsigned char* b = p + off;
        std::printf(
            "%p:  %02x %02x %02x %02x %02x %02x %02x %02x   %02x %02x %02x %02x %02x %02x %02x "
            "%02x   ",
            static_cast<const void*>(b), b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9],
            b[10], b[11], b[12], b[13], b[14], b[15]);
        std::printf("%c%c%c%c%c%c%c%c %c%c%c%c%c%c%c%c\n", shown(b[0]), shown(b[1]), shown(b[2]),
                    shown(b[3]), shown(b[4]), shown(b[5]), shown(b[6]), shown(b[7]), shown(b[8]),
                    shown(b[9]), shown(b[10]), shown(b[11]), shown(b[12]), shown(b[13]),
                    shown(b[14]), shown(b[15]));
    }
    if (off < Length) {
        const unsigned char* b = p + off;
        const std::size_t rest = Length - off;
        std::printf("%p: ", static_cast<const void*>(b));
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 8) {
                std::printf("  ");
            }
            if (i < rest) {
                std::printf(" %02x", b[i]);
            } else {
                std::printf("   ");
            }
        }
        std::printf("   ");
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 8) {
                std::printf(" ");
            }
            std::printf("%c", i < rest ? shown(b[i]) : ' ');
        }
        std::printf("\n");
    }
    std::printf("\n");
}

}  // extern "C"
