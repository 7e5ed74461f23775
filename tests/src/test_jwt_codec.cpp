// JWT mechanism context tokens: exact encodings, round trips, the decode
// checks with their minor codes, argument errors and damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gssp2jwt/jwt_codec.h"
#include "gssp2jwt/jwt_mech.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr OM_uint32 kOk = QNGSS_MIN_SUCCESS;
constexpr OM_uint32 kFail = QNGSS_S_FAILURE;

// Takes over a buffer the codec allocated: copies the bytes, releases the original with free and
// clears the descriptor, so that no pointer to freed memory stays behind. Use it only on codec
// output, never on a descriptor made by View.
Bytes Take(qngss_buffer_desc& b) {
    const auto* p = static_cast<const std::uint8_t*>(b.value);
    Bytes out(p, p + b.length);
    std::free(b.value);
    b = {};
    return out;
}

// Copies without taking ownership, so the decoded structure still has to go through its release
// function.
Bytes Of(const qngss_buffer_desc& b) {
    const auto* p = static_cast<const std::uint8_t*>(b.value);
    return Bytes(p, p + b.length);
}

// One DER element with a short-form length.
Bytes Tlv(std::uint8_t tag, const Bytes& contents) {
    // The length must stay below 128 to be a valid short form. A size of 128 would be written as
    // 0x80, which is no longer a plain length, and the cast would silently cut sizes above 255.
    Bytes out{tag, static_cast<std::uint8_t>(contents.size())};
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Borrows the vector's storage. The vector must outlive the descriptor and must not be resized
// meanwhile, and the result must not reach a function that frees it. The parameter is not const
// because the descriptor holds a writable pointer.
qngss_buffer_desc View(Bytes& b) {
    return {b.size(), b.data()};
}

// The same borrowing as View, for the key descriptor with its 32-bit length.
JwtKeyString_desc Key(Bytes& b) {
    return {static_cast<OM_uint32>(b.size()), b.data()};
}

// Header of a client's first token: version 1, msgType 1, side 0, caps 0x15.
const Bytes kClientHeader = {0xE0, 0x12, 0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01,
                             0x00, 0xC3, 0x04, 0x15, 0x00, 0x00, 0x00, 0xC4, 0x01, 0x00};

// The parcel is taken by value so that callers can pass a braced list and View still gets a named
// vector to point into. Header values are given in the order version, msgType, clientOrServer,
// capabilities, requestFlags.
Bytes EncodeClientInfo(TokenHeader_desc header, Bytes parcel) {
    ClientInfoTokenDescStruct t{header, View(parcel)};
    qngss_buffer_desc out{};
    OM_uint32 minor = 0;
    EXPECT_EQ(Jwt_EncodeClientInfoToken(&minor, &out, &t), 0u);
    EXPECT_EQ(minor, kOk);
    return Take(out);
}

TEST(JwtCodecClientInfo, EncodesTheReferenceToken) {
    // The outer length 0x19 is 25: a header element of 2 + 18 bytes plus a cipher suite element of
    // 2 + 3. The 18 header bytes are four one-byte fields of 3 bytes each and the capabilities
    // with 6.
    const Bytes expected = {0xE0, 0x19, 0xE0, 0x12, 0xC0, 0x01, 0x01, 0xC1, 0x01,
                            0x01, 0xC2, 0x01, 0x00, 0xC3, 0x04, 0x15, 0x00, 0x00,
                            0x00, 0xC4, 0x01, 0x00, 0xC1, 0x03, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(EncodeClientInfo({1, 1, 0, 0x15, 0}, {0xAB, 0xCD, 0xEF}), expected);
}

TEST(JwtCodecClientInfo, RoundTrips) {
    // The flags value 0x9C has its top bit set, so it travels as a negative INTEGER and has to
    // come back as the same unsigned byte.
    Bytes token = EncodeClientInfo({1, 1, 0, 0x15, 0x9C}, {1, 2, 3, 4});
    qngss_buffer_desc in = View(token);
    ClientInfoTokenDescStruct t{};
    OM_uint32 minor = 0;
    ASSERT_EQ(Jwt_DecodeClientInfoToken(&minor, &in, &t), 0u);
    EXPECT_EQ(minor, kOk);
    EXPECT_EQ(t.TokenHeader.version, 1);
    EXPECT_EQ(t.TokenHeader.msgType, 1);
    EXPECT_EQ(t.TokenHeader.clientOrServer, 0);
    EXPECT_EQ(t.TokenHeader.capabilities, 0x15u);
    EXPECT_EQ(t.TokenHeader.requestFlags, 0x9C);
    EXPECT_EQ(Of(t.CipherSuite), (Bytes{1, 2, 3, 4}));
    // The decoded cipher suite belongs to the structure. Release must also clear the pointer,
    // which the next line checks.
    Jwt_ReleaseClientInfoToken(&t);
    EXPECT_EQ(t.CipherSuite.value, nullptr);
}

// The header's INTEGER contents: minimal two's complement of the signed
// byte, and of the byte-swapped capability word.
TEST(JwtCodecHeader, IntegerContentsAreMinimalAndRoundTrip) {
    struct Case {
        OM_uint32 caps;
        std::uint8_t flags;
        Bytes capsItem;
        Bytes flagsItem;
    };
    // Capabilities 0x15 become 0x15000000 after the swap and need four bytes. 0x80000000 becomes
    // 0x80, which needs a leading zero byte because its top bit would otherwise make it negative.
    // 0xFFFFFFFF stays all ones, which is -1 and shrinks to the single byte 0xFF.
    const Case cases[] = {
        {0x15, 0x00, {0xC3, 0x04, 0x15, 0x00, 0x00, 0x00}, {0xC4, 0x01, 0x00}},
        {0x01, 0x7F, {0xC3, 0x04, 0x01, 0x00, 0x00, 0x00}, {0xC4, 0x01, 0x7F}},
        {0x00, 0x80, {0xC3, 0x01, 0x00}, {0xC4, 0x01, 0x80}},               // -128
        {0x80000000u, 0xFF, {0xC3, 0x02, 0x00, 0x80}, {0xC4, 0x01, 0xFF}},  // INTEGER 0x80
        {0x01000000u, 0x01, {0xC3, 0x01, 0x01}, {0xC4, 0x01, 0x01}},
        {0xFFFFFFFFu, 0x00, {0xC3, 0x01, 0xFF}, {0xC4, 0x01, 0x00}},  // -1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caps);
        Bytes token = EncodeClientInfo({1, 1, 0, c.caps, c.flags}, {0x42});
        // The first nine bytes are the fixed fields version 1, msgType 1 and side 0. Only the two
        // items from the table vary, and Tlv works out the enclosing lengths, so a wrongly sized
        // INTEGER shows up there as well.
        const Bytes header = Cat(
            {Bytes{0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x00}, c.capsItem, c.flagsItem});
        EXPECT_EQ(token, Cat({Tlv(0xE0, Cat({Tlv(0xE0, header), Bytes{0xC1, 0x01, 0x42}}))}));
        qngss_buffer_desc in = View(token);
        ClientInfoTokenDescStruct t{};
        OM_uint32 minor = 0;
        ASSERT_EQ(Jwt_DecodeClientInfoToken(&minor, &in, &t), 0u);
        EXPECT_EQ(t.TokenHeader.capabilities, c.caps);
        EXPECT_EQ(t.TokenHeader.requestFlags, c.flags);
        Jwt_ReleaseClientInfoToken(&t);
    }
}

// Keeps the byte vectors that the token's descriptors point into, so the fixture has to outlive
// each token it returns. Such a token is input for the encoder only; releasing it would free
// memory owned by the vectors.
struct ServerFixture {
    Bytes p{0xF1, 0xF2, 0xF3}, g{0x02}, pub{0x11, 0x22}, qop{9, 8, 7, 6};

    ServerInfoTokenDescStruct Token(std::uint8_t type = DIFFIE_HELLMAN) {
        ServerInfoTokenDescStruct t{};
        t.TokenHeader = {1, 2, 1, 0x15, 0};
        t.KeyExchangeParams.KeyExchangeType = type;
        // Other exchange types leave all three keys null, and the encoder has to accept that.
        if (type == DIFFIE_HELLMAN) {
            t.KeyExchangeParams.DHParams = {Key(p), Key(g), Key(pub)};
        }
        t.QOPParcel = {static_cast<OM_uint32>(qop.size()), qop.data()};
        return t;
    }
};

TEST(JwtCodecServerInfo, RoundTripsWithKeys) {
    ServerFixture f;
    ServerInfoTokenDescStruct t = f.Token();
    qngss_buffer_desc out{};
    OM_uint32 minor = 0;
    ASSERT_EQ(Jwt_EncodeServerInfoToken(&minor, &out, &t), 0u);
    Bytes token = Take(out);
    // The outer tag tells the tokens apart: 0xE0 for client info, 0xE1 for server info and 0xE2
    // for the encrypted JWT.
    EXPECT_EQ(token[0], 0xE1);

    qngss_buffer_desc in = View(token);
    ServerInfoTokenDescStruct d{};
    ASSERT_EQ(Jwt_DecodeServerInfoToken(&minor, &in, &d), 0u);
    EXPECT_EQ(minor, kOk);
    EXPECT_EQ(d.TokenHeader.msgType, 2);
    EXPECT_EQ(d.TokenHeader.clientOrServer, 1);
    EXPECT_EQ(d.TokenHeader.capabilities, 0x15u);
    EXPECT_EQ(d.KeyExchangeParams.KeyExchangeType, DIFFIE_HELLMAN);
    const auto& dh = d.KeyExchangeParams.DHParams;
    // P begins with a byte whose top bit is set. It must come back unchanged, without the leading
    // zero that an INTEGER encoding would add.
    EXPECT_EQ(Bytes(dh.P.Data, dh.P.Data + dh.P.Length), f.p);
    EXPECT_EQ(Bytes(dh.G.Data, dh.G.Data + dh.G.Length), f.g);
    EXPECT_EQ(Bytes(dh.PeerPublicKey.Data, dh.PeerPublicKey.Data + dh.PeerPublicKey.Length), f.pub);
    EXPECT_EQ(Bytes(d.QOPParcel.qopparcel, d.QOPParcel.qopparcel + d.QOPParcel.length), f.qop);
    // Only the decoded structure is released. The encoder's input still points into the fixture.
    Jwt_ReleaseServerInfoToken(&d);
}

TEST(JwtCodecServerInfo, NonDiffieHellmanTypeDecodesWithoutKeys) {
    ServerFixture f;
    ServerInfoTokenDescStruct t = f.Token(ELLIPTICAL_CURVE_DH);
    qngss_buffer_desc out{};
    OM_uint32 minor = 0;
    ASSERT_EQ(Jwt_EncodeServerInfoToken(&minor, &out, &t), 0u);
    Bytes token = Take(out);
    // KeyExchangeParams holds only the type byte.
    const Bytes kx = {0xE1, 0x03, 0xC0, 0x01, 0x01};
    // Searches for the element inside the token, so this check does not depend on the header bytes
    // or on the parcel around it.
    EXPECT_NE(std::search(token.begin(), token.end(), kx.begin(), kx.end()), token.end());

    qngss_buffer_desc in = View(token);
    ServerInfoTokenDescStruct d{};
    ASSERT_EQ(Jwt_DecodeServerInfoToken(&minor, &in, &d), 0u);
    EXPECT_EQ(d.KeyExchangeParams.KeyExchangeType, ELLIPTICAL_CURVE_DH);
    // The structure started out zeroed, and the decoder must leave absent keys null so that the
    // release below has nothing to free for them.
    EXPECT_EQ(d.KeyExchangeParams.DHParams.P.Data, nullptr);
    EXPECT_EQ(d.KeyExchangeParams.DHParams.PeerPublicKey.Data, nullptr);
    Jwt_ReleaseServerInfoToken(&d);
}

// Hand-built tokens for the decoder's checks.
Bytes ServerToken(const Bytes& kxContents) {
    // The first two bytes of kClientHeader are its tag and length, which Tlv writes anew. The
    // header still describes a client, with msgType 1 and side 0, yet the case "server full" has
    // to decode, so the decoder does not compare these fields with the kind of token.
    return Tlv(0xE1, Cat({Tlv(0xE0, Bytes(kClientHeader.begin() + 2, kClientHeader.end())),
                          Tlv(0xE1, kxContents), Bytes{0xC2, 0x01, 0x07}}));
}

// Tag numbers start again inside each constructed element: 0xC0 is the version in the header, the
// type in the key exchange parameters and P within the DH parameters. The decoder must therefore
// search only the element it is working on.
const Bytes kP = {0xC0, 0x01, 0x17}, kG = {0xC1, 0x01, 0x05}, kPub = {0xC2, 0x01, 0x0A};
// Type 0 calls for a DH element after it; the case "server no dh" leaves that out and must fail.
const Bytes kType0 = {0xC0, 0x01, 0x00};

struct DecodeCase {
    const char* name;
    Bytes input;
    // The decoders fill different structures, so the wrappers below hide the output and give them
    // one signature for the tables.
    OM_uint32 (*decode)(OM_uint32*, const qngss_buffer_desc*);
    OM_uint32 minor;  // 0: decodes
};

// Releases after failure too. The structure starts zeroed, so parts the decoder never reached are
// null, and whatever it had already filled is freed. The server and encrypted JWT wrappers follow
// the same pattern.
OM_uint32 DecodeClient(OM_uint32* m, const qngss_buffer_desc* in) {
    ClientInfoTokenDescStruct t{};
    OM_uint32 major = Jwt_DecodeClientInfoToken(m, in, &t);
    Jwt_ReleaseClientInfoToken(&t);
    return major;
}
OM_uint32 DecodeServer(OM_uint32* m, const qngss_buffer_desc* in) {
    ServerInfoTokenDescStruct t{};
    OM_uint32 major = Jwt_DecodeServerInfoToken(m, in, &t);
    Jwt_ReleaseServerInfoToken(&t);
    return major;
}
OM_uint32 DecodeEncJwt(OM_uint32* m, const qngss_buffer_desc* in) {
    EncryptedJwtTokenDescStruct t{};
    OM_uint32 major = Jwt_DecodeEncrytedJwt(m, in, &t);
    Jwt_ReleaseEncryptedJwt(&t);
    return major;
}
// The payload decoder returns two plain buffers instead of a structure, so they are freed
// directly. One that was never set is null, which free ignores.
OM_uint32 DecodePayload(OM_uint32* m, const qngss_buffer_desc* in) {
    qngss_buffer_desc jwt{}, extra{};
    OM_uint32 major = JWT_DecodeEncryptedPayload(m, in, &jwt, &extra);
    std::free(jwt.value);
    std::free(extra.value);
    return major;
}

// Unlike ServerToken, this adds the type and the DH wrapper itself, so callers pass only the
// elements within the DH parameters.
Bytes EncJwtToken(const Bytes& dh) {
    return Tlv(0xE2, Cat({Tlv(0xE0, Bytes(kClientHeader.begin() + 2, kClientHeader.end())),
                          Tlv(0xE1, Cat({kType0, Tlv(0xE1, dh)})), Bytes{0xC2, 0x01, 0x33}}));
}

TEST(JwtCodecDecode, ChecksInOrderWithTheirMinors) {
    const Bytes header = kClientHeader;
    // An element that is present but empty has its own minor code, while a missing one reports
    // GSSPASN_MIN_TAG_NOT_FOUND. The header is the exception: missing and empty give the same
    // code. The requestFlags case cuts the last three header bytes, and since Tlv recomputes the
    // lengths, the missing field is the only thing wrong.
    const DecodeCase cases[] = {
        {"empty client info", {0xE0, 0x00}, DecodeClient, JWT_MIN_EMPTY_CLIENT_INFO_TOKEN},
        {"empty server info", {0xE1, 0x00}, DecodeServer, JWT_MIN_EMPTY_SERVER_INFO_TOKEN},
        {"empty encrypted jwt", {0xE2, 0x00}, DecodeEncJwt, JWT_MIN_EMPTY_ENCRYPTED_JWT},
        {"empty payload", {0xE0, 0x00}, DecodePayload, JWT_MIN_EMPTY_ENCRYPTED_PAYLOAD},
        {"empty header", Tlv(0xE0, Bytes{0xE0, 0x00, 0xC1, 0x01, 0x01}), DecodeClient,
         JWT_MIN_EMPTY_TOKEN_HEADER},
        {"no header", Tlv(0xE0, Bytes{0xC1, 0x01, 0x01}), DecodeClient, JWT_MIN_EMPTY_TOKEN_HEADER},
        {"header lacks requestFlags",
         Tlv(0xE0,
             Cat({Tlv(0xE0, Bytes(header.begin() + 2, header.end() - 3)), {0xC1, 0x01, 0x01}})),
         DecodeClient, GSSPASN_MIN_TAG_NOT_FOUND},
        {"no cipher suites", Tlv(0xE0, header), DecodeClient, GSSPASN_MIN_TAG_NOT_FOUND},
        {"client token as server info", Tlv(0xE0, Cat({header, {0xC1, 0x01, 0x01}})), DecodeServer,
         GSSPASN_MIN_TAG_NOT_FOUND},
        {"server full", ServerToken(Cat({kType0, Tlv(0xE1, Cat({kP, kG, kPub}))})), DecodeServer,
         0},
        {"server empty kx", ServerToken({}), DecodeServer, JWT_MIN_EMPTY_KEY_EXCHANGE_PARAMS},
        {"server kx no type", ServerToken(Tlv(0xE1, Cat({kP, kG, kPub}))), DecodeServer,
         GSSPASN_MIN_TAG_NOT_FOUND},
        {"server empty dh", ServerToken(Cat({kType0, Bytes{0xE1, 0x00}})), DecodeServer,
         JWT_MIN_EMPTY_DH_PARAMS},
        {"server no dh", ServerToken(kType0), DecodeServer, GSSPASN_MIN_TAG_NOT_FOUND},
        {"server lacks G", ServerToken(Cat({kType0, Tlv(0xE1, Cat({kP, kPub}))})), DecodeServer,
         GSSPASN_MIN_TAG_NOT_FOUND},
        {"server lacks P", ServerToken(Cat({kType0, Tlv(0xE1, Cat({kG, kPub}))})), DecodeServer,
         GSSPASN_MIN_TAG_NOT_FOUND},
        {"server lacks key", ServerToken(Cat({kType0, Tlv(0xE1, Cat({kP, kG}))})), DecodeServer,
         GSSPASN_MIN_TAG_NOT_FOUND},
        {"enc jwt key only", EncJwtToken(kPub), DecodeEncJwt, 0},
        {"enc jwt lacks key", EncJwtToken(kP), DecodeEncJwt, GSSPASN_MIN_TAG_NOT_FOUND},
        {"payload without jwt", Tlv(0xE0, Bytes{0xC1, 0x01, 0x01}), DecodePayload,
         GSSPASN_MIN_TAG_NOT_FOUND},
        {"trailing elements ignored",
         Tlv(0xE0, Cat({header, {0xC1, 0x01, 0x01, 0xC7, 0x01, 0x00}})), DecodeClient, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is const, but View needs a modifiable vector, so each case is decoded from a
        // copy.
        Bytes input = c.input;
        qngss_buffer_desc in = View(input);
        OM_uint32 minor = 0;
        const OM_uint32 major = c.decode(&minor, &in);
        if (c.minor == 0) {
            EXPECT_EQ(major, 0u);
            EXPECT_EQ(minor, kOk);
        } else {
            EXPECT_EQ(major, kFail);
            EXPECT_EQ(minor, c.minor);
        }
    }
}

TEST(JwtCodecEncryptedJwt, CarriesOnlyTheClientKeyAndRoundTrips) {
    Bytes pub{0xAA, 0xBB, 0xCC}, payload{1, 2, 3, 4, 5};
    EncryptedJwtTokenDescStruct t{};
    t.TokenHeader = {3, 1, 0, 1, 0};
    // P and G stay null. This encoder must accept that, while the server encoder refuses a token
    // without G.
    t.KeyExchangeParams.DHParams.PeerPublicKey = Key(pub);
    t.EncryptedPayload = View(payload);
    qngss_buffer_desc out{};
    OM_uint32 minor = 0;
    ASSERT_EQ(Jwt_EncodeEncryptedJwt(&minor, &out, &t), 0u);
    Bytes token = Take(out);
    // The outer length 0x0A is 10: three bytes for the type and seven for the DH element, which
    // holds only the public key of 2 + 3 bytes.
    const Bytes kx = {0xE1, 0x0A, 0xC0, 0x01, 0x00, 0xE1, 0x05, 0xC2, 0x03, 0xAA, 0xBB, 0xCC};
    EXPECT_NE(std::search(token.begin(), token.end(), kx.begin(), kx.end()), token.end());
    // capabilities 1 travel as 0x01000000.
    const Bytes caps = {0xC3, 0x04, 0x01, 0x00, 0x00, 0x00};
    EXPECT_NE(std::search(token.begin(), token.end(), caps.begin(), caps.end()), token.end());

    qngss_buffer_desc in = View(token);
    EncryptedJwtTokenDescStruct d{};
    ASSERT_EQ(Jwt_DecodeEncrytedJwt(&minor, &in, &d), 0u);
    EXPECT_EQ(d.TokenHeader.version, 3);
    EXPECT_EQ(d.TokenHeader.capabilities, 1u);
    EXPECT_EQ(d.KeyExchangeParams.DHParams.P.Length, 0u);
    EXPECT_EQ(d.KeyExchangeParams.DHParams.G.Data, nullptr);
    EXPECT_EQ(d.KeyExchangeParams.DHParams.PeerPublicKey.Length, 3u);
    EXPECT_EQ(Of(d.EncryptedPayload), payload);
    Jwt_ReleaseEncryptedJwt(&d);
}

TEST(JwtCodecPayload, ExtraLogonDataOnlyWhenNonEmpty) {
    const std::string jwtText = "eyJ.x.y";
    Bytes jwt(jwtText.begin(), jwtText.end());
    struct Case {
        Bytes extra;
        bool passNull;
        Bytes expected;
    };
    // A null pointer and an empty buffer must give the same token, without a 0xC1 element. With
    // the seven-byte JWT the outer length is 9, and the two bytes of extra data raise it by 4 to
    // 13.
    const Case cases[] = {
        {{}, true, Tlv(0xE0, Tlv(0xC0, jwt))},
        {{}, false, Tlv(0xE0, Tlv(0xC0, jwt))},
        {{'d', 'b'}, false, Tlv(0xE0, Cat({Tlv(0xC0, jwt), Tlv(0xC1, {'d', 'b'})}))},
    };
    for (const auto& c : cases) {
        Bytes extra = c.extra;
        qngss_buffer_desc jwtBuf = View(jwt), extraBuf = View(extra);
        qngss_buffer_desc out{};
        OM_uint32 minor = 0;
        ASSERT_EQ(
            JWT_EncodeEncryptedPayload(&minor, &jwtBuf, c.passNull ? nullptr : &extraBuf, &out),
            0u);
        Bytes token = Take(out);
        EXPECT_EQ(token, c.expected);

        qngss_buffer_desc in = View(token), dj{}, de{};
        ASSERT_EQ(JWT_DecodeEncryptedPayload(&minor, &in, &dj, &de), 0u);
        EXPECT_EQ(Of(dj), jwt);
        // With no extra element in the token, decoding still succeeds and gives back an empty
        // buffer.
        EXPECT_EQ(Of(de), c.extra);
        std::free(dj.value);
        std::free(de.value);
    }
}

TEST(JwtCodecArguments, RefusedWithInvalidArgument) {
    Bytes data{1, 2, 3};
    qngss_buffer_desc out{};
    ClientInfoTokenDescStruct noSuites{};
    ClientInfoTokenDescStruct danglingSuites{};
    // A length without data must be refused before the encoder copies from the null pointer. The
    // payload and extra-data rows test the same rule on their own arguments.
    danglingSuites.CipherSuite = {5, nullptr};
    ServerFixture f;
    ServerInfoTokenDescStruct noQop = f.Token();
    noQop.QOPParcel = {};
    ServerInfoTokenDescStruct noG = f.Token();
    noG.KeyExchangeParams.DHParams.G = {};
    // The payload is valid here and the key is valid in the next token, so each of the two rows
    // can fail only for the reason its name gives.
    EncryptedJwtTokenDescStruct noKey{};
    noKey.EncryptedPayload = View(data);
    EncryptedJwtTokenDescStruct danglingPayload{};
    danglingPayload.KeyExchangeParams.DHParams.PeerPublicKey = Key(data);
    danglingPayload.EncryptedPayload = {4, nullptr};
    // The empty JWT has a valid pointer and length 0, so it must be refused because of its length,
    // not because of a null pointer.
    qngss_buffer_desc emptyJwt{0, data.data()}, jwt = View(data), dangling{3, nullptr};
    ClientInfoTokenDescStruct okClient{{1, 1, 0, 0x15, 0}, View(data)};

    struct Case {
        const char* name;
        OM_uint32 (*call)(OM_uint32*, void*);
        void* arg;
    };
    // Gathers the arguments of one call behind a single pointer. The token is untyped because the
    // encoders take different structures, so each context must be paired in the table with the
    // lambda that casts it back to the right type.
    struct Ctx {
        qngss_buffer_desc* out;
        const void* token;
        const qngss_buffer_desc* extra;
    };
    Ctx cNoOut{nullptr, &okClient, nullptr}, cNoSuites{&out, &noSuites, nullptr},
        cDangling{&out, &danglingSuites, nullptr}, cNoQop{&out, &noQop, nullptr},
        cNoG{&out, &noG, nullptr}, cNoKey{&out, &noKey, nullptr},
        cDangPayload{&out, &danglingPayload, nullptr}, cEmptyJwt{&out, &emptyJwt, nullptr},
        cNullJwt{&out, nullptr, nullptr}, cDangExtra{&out, &jwt, &dangling};
    // The plus sign turns the lambda into an ordinary function pointer, which works only as long
    // as it captures nothing. That is why all arguments come in through the context.
    auto client = +[](OM_uint32* m, void* a) {
        auto* c = static_cast<Ctx*>(a);
        return Jwt_EncodeClientInfoToken(m, c->out,
                                         static_cast<const ClientInfoTokenDescStruct*>(c->token));
    };
    auto server = +[](OM_uint32* m, void* a) {
        auto* c = static_cast<Ctx*>(a);
        return Jwt_EncodeServerInfoToken(m, c->out,
                                         static_cast<const ServerInfoTokenDescStruct*>(c->token));
    };
    auto encJwt = +[](OM_uint32* m, void* a) {
        auto* c = static_cast<Ctx*>(a);
        return Jwt_EncodeEncryptedJwt(m, c->out,
                                      static_cast<const EncryptedJwtTokenDescStruct*>(c->token));
    };
    auto payload = +[](OM_uint32* m, void* a) {
        auto* c = static_cast<Ctx*>(a);
        return JWT_EncodeEncryptedPayload(m, static_cast<const qngss_buffer_desc*>(c->token),
                                          c->extra, c->out);
    };
    const Case cases[] = {
        {"client without output", client, &cNoOut},
        {"client without suites", client, &cNoSuites},
        {"client suites length without data", client, &cDangling},
        {"server without qop parcel", server, &cNoQop},
        {"server without G", server, &cNoG},
        {"enc jwt without public key", encJwt, &cNoKey},
        {"enc jwt payload length without data", encJwt, &cDangPayload},
        {"payload with empty jwt", payload, &cEmptyJwt},
        {"payload without jwt", payload, &cNullJwt},
        {"payload extra length without data", payload, &cDangExtra},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OM_uint32 minor = 0;
        EXPECT_EQ(c.call(&minor, c.arg), kFail);
        EXPECT_EQ(minor, JWT_MIN_INVALID_ARGUMENT);
        // The output buffer is shared by the rows and never reset, so a refused call that wrote to
        // it would be noticed in its own row and in those after it.
        EXPECT_EQ(out.value, nullptr);
    }
    OM_uint32 minor = 0;
    EXPECT_EQ(Jwt_DecodeServerInfoToken(&minor, nullptr, nullptr), kFail);
    EXPECT_EQ(minor, JWT_MIN_INVALID_ARGUMENT);
}

// Every truncation and every single-byte corruption of valid tokens must be
// refused or decoded cleanly, never read out of bounds (run under ASan).
TEST(JwtCodecDecode, DamagedTokensFailCleanly) {
    const Bytes tokens[] = {
        ServerToken(Cat({kType0, Tlv(0xE1, Cat({kP, kG, kPub}))})),
        EncJwtToken(kPub),
        Tlv(0xE0, Cat({kClientHeader, {0xC1, 0x01, 0x01}})),
    };
    OM_uint32 (*decoders[])(OM_uint32*, const qngss_buffer_desc*) = {DecodeServer, DecodeEncJwt,
                                                                     DecodeClient, DecodePayload};
    for (const auto& token : tokens) {
        // Covers each proper prefix, beginning with the empty one. The outer length then always
        // promises more than is left, so each decoder has to refuse, whatever the token kind. The
        // prefix gets its own allocation of exactly that size, which lets ASan see a read past its
        // end.
        for (std::size_t len = 0; len < token.size(); ++len) {
            Bytes cut(token.begin(), token.begin() + len);
            qngss_buffer_desc in = View(cut);
            for (auto* decode : decoders) {
                OM_uint32 minor = 0;
                EXPECT_EQ(decode(&minor, &in), kFail) << "length " << len;
            }
        }
        for (std::size_t i = 0; i < token.size(); ++i) {
            // The masks flip the lowest bit, the top bit or the whole byte. On a tag, 0x01 turns
            // 0xE0 into 0xE1, another kind of element; on a length, 0x80 turns the short form into
            // the long one.
            for (std::uint8_t x : {0x01, 0x80, 0xFF}) {
                Bytes bad = token;
                bad[i] ^= x;
                qngss_buffer_desc in = View(bad);
                for (auto* decode : decoders) {
                    OM_uint32 minor = 0;
                    const OM_uint32 major = decode(&minor, &in);
                    // Damage inside the contents, such as a changed key byte, can leave a
                    // well-formed token, so success is allowed. It must then come with the success
                    // minor.
                    EXPECT_TRUE(major == kFail || minor == kOk);
                }
            }
        }
    }
}

// Each token is one element: bytes after it are nothing a peer writes.
TEST(JwtCodecDecode, BytesLeftOverAreRefused) {
    ServerFixture f;
    ServerInfoTokenDescStruct t = f.Token();
    qngss_buffer_desc out{};
    OM_uint32 minor = 0;
    ASSERT_EQ(Jwt_EncodeServerInfoToken(&minor, &out, &t), 0u);
    const Bytes token = Take(out);
    for (std::size_t extra : {std::size_t{1}, std::size_t{60'000}}) {
        SCOPED_TRACE(extra);
        Bytes longer = token;
        // The outer length still covers only the original token, so the added bytes lie after a
        // complete and valid element.
        longer.resize(token.size() + extra, 0x41);
        qngss_buffer_desc in = View(longer);
        ServerInfoTokenDescStruct d{};
        EXPECT_EQ(Jwt_DecodeServerInfoToken(&minor, &in, &d), kFail);
        EXPECT_EQ(minor, JWT_MIN_UNEXPECTED_TOKEN);
        // For these decoders the outer tag is wrong as well, so only the failure is checked and
        // not which minor code is reported.
        for (auto* decode : {DecodeEncJwt, DecodeClient, DecodePayload}) {
            EXPECT_EQ(decode(&minor, &in), kFail);
        }
    }
}

TEST(JwtCodecDecode, ByteFieldWiderThanAByteIsRefused) {
    // version as INTEGER contents: the byte read as signed or unsigned is taken, anything
    // wider is a malformed token (not cut to its low byte).
    struct Case {
        Bytes version;
        bool bAccepted;
        std::uint8_t uVersion;
    };
    // 0x80 reads as -128 and is taken as the byte 0x80, while 0x00 0xFF is 255 with its sign byte.
    // The refused values are 257, -255 and 256. The first two have 1 as their low byte, so cutting
    // them down would yield a plausible version.
    const Case cases[] = {
        {{0x01}, true, 1},        {{0x80}, true, 0x80},     {{0x00, 0xFF}, true, 0xFF},
        {{0x01, 0x01}, false, 0}, {{0xFF, 0x01}, false, 0}, {{0x00, 0x01, 0x00}, false, 0},
    };
    for (const Case& c : cases) {
        // All other fields are valid, and the enclosing lengths follow the version's size, so the
        // version contents alone decide the result.
        Bytes header = Tlv(0xE0, Cat({Tlv(0xC0, c.version), Tlv(0xC1, {0x01}), Tlv(0xC2, {0x00}),
                                      Tlv(0xC3, {0x15, 0x00, 0x00, 0x00}), Tlv(0xC4, {0x00})}));
        Bytes token = Tlv(0xE0, Cat({header, Tlv(0xC1, {0xAB})}));
        qngss_buffer_desc in = View(token);
        ClientInfoTokenDescStruct t{};
        OM_uint32 minor = 0;
        const OM_uint32 major = Jwt_DecodeClientInfoToken(&minor, &in, &t);
        EXPECT_EQ(major == 0, c.bAccepted) << "contents length " << c.version.size();
        if (c.bAccepted) {
            EXPECT_EQ(t.TokenHeader.version, c.uVersion);
        }
        // Called for refused tokens too, so it has to cope with a structure that was filled only
        // in part or not at all.
        Jwt_ReleaseClientInfoToken(&t);
    }
}

}  // namespace
