// Pure codecs of the cipher-suite and QOP parcels (format in cipher_suite.h).
// Every decoder is bounds-checked against hostile input and never reads past
// the view it was given.
#ifndef QNGSS_CIPHER_SUITE_CODEC_H
#define QNGSS_CIPHER_SUITE_CODEC_H

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "algapi/algapi.h"

namespace qngss::parcel {

// Cipher-suite parcel from the crypto layer's suite rows: consecutive rows
// with the same algorithm form one suite; a row whose property type or value
// is ALG_SUITE_PROP_NONE contributes no property. Fails on an empty table.
std::expected<std::vector<std::uint8_t>, bool> EncodeCipherSuites(
    std::span<const AlgCipherSuites> aRows);

// One suite: its integers in order as {tag, value}.
struct SuiteItem {
    std::uint32_t uTag;
    std::int64_t nValue;
};
using Suite = std::vector<SuiteItem>;

// Decodes a cipher-suite parcel; nothing when it is malformed.
std::expected<std::vector<Suite>, bool> DecodeCipherSuites(std::span<const std::uint8_t> aby);

// Whether one suite has the algorithm and (unless nPropertyValue or
// nPropertyTag is -1) the property.
bool SuitesSupport(const std::vector<Suite>& aSuites, std::int64_t nAlgTag, std::int64_t nAlgValue,
                   std::int64_t nPropTag, std::int64_t nPropValue);
// The whole-QOP test: key size, mode and padding of the cipher, the digest,
// and the key exchange with its prime size.
bool SuitesSupportQop(const std::vector<Suite>& aSuites, const AlgQOPEx& qop);

// QOP parcel: each QOP under tag 4 + iMechQOP (levels 0 to 3) with the seven
// properties in the order 16, 19, 20, 21, 17, 18, 22. Fails for a level
// outside 0 to 3.
std::expected<std::vector<std::uint8_t>, bool> EncodeQopParcel(std::span<const AlgQOPEx> aQops);
// Decodes a QOP parcel (any number of QOPs, properties in any order, other
// tags ignored); nothing when it is malformed.
std::expected<std::vector<AlgQOPEx>, bool> DecodeQopParcel(std::span<const std::uint8_t> aby);

}  // namespace qngss::parcel

#endif  // QNGSS_CIPHER_SUITE_CODEC_H
