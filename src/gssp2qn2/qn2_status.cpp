// Status texts, the protection-status mapper, display_status and the debug
// dump of the QN2 mechanism.
#include <cctype>
#include <cstdio>
#include <iterator>

#include "gssp2qn2/qn2_internal.h"
#include "qngss/gsspapi.h"

// Codes 400-437: the minor value (severity, facility 3, code) and its text.
constexpr qngss::mech::MinorText kTexts[] = {
    {0x23000190u, "Successful"},
    {0xE3000191u, "Buffer lengths do not match during session establishment"},
    {0xE3000192u, "Library/Method version do not match"},
    {0xE3000193u, "Encryption Key is invalid."},
    {0xE3000194u, "Illegal sequence number during session establishment."},
    {0xE3000195u, "Failure during key generation by algorithm layer."},
    {0xE3000196u, "Failure during key computation by algorithm layer."},
    {0xE3000197u, "Error during byte flipping."},
    {0xE3000198u, "Service requested by API is not supported"},
    {0xE3000199u, "Message header-trailor is not proper."},
    {0xA300019Au, "The status code passed doesn't delong to QN2 mechanism."},
    {0xA300019Bu, "The mechanism OID passed to the API is not a QN2 OID."},
    {0xE300019Cu, "dgss buffer descriptor (qngss_buffer_desc) passed to the API is NULL."},
    {0xE300019Du, "Token different from expected one."},
    {0xE300019Eu, "QN2 malloc failed."},
    {0xE300019Fu, "Secret key different from that of peer."},
    {0xE30001A0u, "QN2 internal failure."},
    {0xE30001A1u, "Memory could not be accessed."},
    {0xE30001A2u, "Invalid QN2 context passed."},
    {0xE30001A3u,
     "This error is returned if the algorithm context might have been corrupted or algorithm "
     "context could not be allocated."},
    {0x230001A4u,
     "Continue needed. Application needs to call this API again with a new input token."},
    {0xE30001A5u, "QN2 credentials not found."},
    {0xE30001A6u, "Key verification mismatch"},
    {0xE30001A7u, "QN2 Trailer Generation Failed."},
    {0x230001A8u, "Only zero offset is supported currently."},
    {0xE30001A9u, "Error during MIC calculation"},
    {0xE30001AAu, "Error during Encryption/Decryption"},
    {0xE30001ABu, "Error while generating DH Paramaters."},
    {0xE30001ACu, "Error while setting DH Paramaters."},
    {0xE30001ADu, "The security context was used before it was ready."},
    {0xE30001AEu, "The input is NULL or invalid"},
    {0xE30001AFu, "Invalid number of QOPs (Quality of Protection) are returned."},
    {0xE30001B0u, "Legacy QOP (Quality of Protection) is disabled."},
    {0xE30001B1u,
     "Invalid Key size. For AES, 192 or 256 key sizes Java client should have Java Cryptography "
     "Extension (JCE) Unlimited Strength Jurisdiction Policy Files installed with the JRE."},
    {0xE30001B2u, "An argument was not valid."},
    {0xE30001B3u, "Invalid request is made after context is established."},
    {0xE30001B4u, "The state of the security context is not valid."},
    {0xE30001B5u, "The digest verification failed."},
};

// The table is keyed by the whole minor word, not by the bare code: 0xE30001A2 is the key for code
// 418 (0x1A2), with the severity and facility in its upper bits.
extern "C" const char* qn2errtostr(OM_uint32 code) {
    return qngss::mech::TextOf(kTexts, code);
}

// Status numbers of the protection layer and the QN2 words of the same meaning.
constexpr qngss::mech::StatusMinor kFromStatus[] = {
    {QNAT_ST_DONE, QN2_MIN_SUCCESS},
    {QNAT_ST_NO_MEMORY, QN2_MIN_NO_MEMORY},
    {QNAT_ST_MISSING_ELEMENT, QN2_MIN_UNEXPECTED_TOKEN},
    {QNAT_ST_BAD_HEADER, QN2_MIN_BAD_HEADER},
    {QNAT_ST_MISSING_BUFFER, QN2_MIN_NULL_BUFFER},
    {QNAT_ST_INTEGRITY, QN2_MIN_MIC},
    {QNAT_ST_NO_OUTPUT, QN2_MIN_INACCESSIBLE},
    {QNAT_ST_BAD_INPUT, QN2_MIN_BAD_INPUT},
};

// The protection layer reports small status numbers of its own; this turns them into QN2 minor
// words, for example QNAT_ST_INTEGRITY into QN2_MIN_MIC.
extern "C" OM_uint32 QN2_INT_mapper_func(int status) {
    return qngss::mech::MinorOfStatus(kFromStatus, status);
}

extern "C" {
// This is a variable holding the function's address, not the function itself. The message calls
// hand it to the protection layer and also call through it directly, so it must never be null.
qn2_mapper_f QN2_INT_mapper = QN2_INT_mapper_func;
}

// The count is taken from the table, so it follows when a row is added. Codes 400 to 437 without a
// gap make 38 rows.
std::size_t qn2::StatusTextCount() {
    return std::size(kTexts);
}

extern "C" {

int qn2_debug_on = 0;

// Only the QN2 table, its minor words and its OID are supplied here; the shared DisplayStatus does
// the checking and the formatting.
OM_uint32 QN2_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue, int StatusType,
                             qngss_OID pMechType, OM_uint32* pMessageContext,
                             qngss_buffer_t pStatusString) {
    // A word outside the mechanism facility is refused before the buffer is looked at.
    static constexpr qngss::mech::StatusTextAnswers kAnswers{
        .aTexts = kTexts,
        .eForeignFirst = qngss::mech::ForeignFirst::kOtherFacility,
        .uSuccess = QN2_MIN_SUCCESS,
        .uOtherMech = QN2_MIN_NOT_QN2_OID,
        .uForeign = QN2_MIN_FOREIGN_STATUS,
        .uNoBuffer = QN2_MIN_NULL_BUFFER,
        .uNoMemory = QN2_MIN_NO_MEMORY,
    };
    // The mechanism's own OID is fetched first because DisplayStatus is given it alongside the
    // caller's pMechType. If the lookup fails, no text is produced and the minor status is left as
    // LookupOid set it.
    qngss_OID oid = nullptr;
    if (qn2::LookupOid(pMinorStatus, &oid) != QNGSS_S_COMPLETE) {
        return QNGSS_S_FAILURE;
    }
    return qngss::mech::DisplayStatus(kAnswers, pMinorStatus, StatusValue, StatusType, pMechType,
                                      oid, pMessageContext, pStatusString);
}

// Prints rows of 16 bytes as address, hex and text, with a gap after the eighth byte. Full rows go
// through fixed formats, and a shorter last row is padded to the same columns.
void QN2_INT_printmem(const void* pMemory, size_t Length) {
    const auto* p = static_cast<const unsigned char*>(pMemory);
    // With the length forced to 0 neither loop nor tail reads memory, and a null pointer prints
    // just the closing blank line.
    if (p == nullptr) {
        Length = 0;
    }
    // The parameter is unsigned char because isprint is defined only for such values and EOF; a
    // plain char of 0x80 or above could arrive negative. Unprintable bytes show as a dot.
    auto shown = [](unsigned char c) { return std::isprint(c) != 0 ? static_cast<int>(c) : '.'; };
    std::size_t off = 0;
    // For 40 bytes this prints the rows at offsets 0 and 16 and stops with off at 32, leaving 8
    // bytes for the tail.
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
    // A length that is a multiple of 16 has no tail, so no empty row is printed. Otherwise `rest`
    // is between 1 and 15.
    if (off < Length) {
        const unsigned char* b = p + off;
        const std::size_t rest = Length - off;
        std::printf("%p: ", static_cast<const void*>(b));
        for (std::size_t i = 0; i < 16; ++i) {
            // Two spaces here and the one that leads the next byte make the three-space gap of the
            // full rows.
            if (i == 8) {
                std::printf("  ");
            }
            if (i < rest) {
                std::printf(" %02x", b[i]);
            } else {
                // A missing byte takes three columns, the width of a space and two hex digits, so
                // the text part lines up with the rows above.
                std::printf("   ");
            }
        }
        std::printf("   ");
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 8) {
                std::printf(" ");
            }
            // The index is tested before the byte is read, so nothing past the end of the buffer
            // is touched.
            std::printf("%c", i < rest ? shown(b[i]) : ' ');
        }
        std::printf("\n");
    }
    // This is printed whatever the length, so successive dumps are set apart by a blank line.
    std::printf("\n");
}

}  // extern "C"
