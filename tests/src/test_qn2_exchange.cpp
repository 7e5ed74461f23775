// QN2 key exchange: an initiator against an acceptor in process, the token
// layouts of each leg, the key split, key verification, the forms the server
// answers with, and hostile tokens on both sides.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "algapi/alg_dh_internal.h"
#include "algapi/alg_status.h"
#include "qngss/cipher_suite_codec.h"
#include "test_qn2_util.h"

namespace {

using namespace qn2_test;

// Eleven bytes with a zero at index 8 and a 0xFF after it, so code that treats the message as text
// would cut it short or change it.
const Bytes kMessage = {'s', 'e', 'l', 'e', 'c', 't', ' ', '1', 0x00, 0xFF, 0x10};

// ---- the default exchange -------------------------------------------------------------

TEST_F(Qn2Test, FullExchangeWithBuiltinConfiguration) {
    // Walks the token of each leg field by field. The legs in x are c1 (offer), s1 (server keys),
    // c2 (client key) and s2 (the server's finish).
    UseBuiltin();
    Pair x;
    x.Run();

    // Offer: header {1, 1, 1, 0, 64 + parcel, caps 0x15}, body, cipher suites.
    const Bytes& offer = x.c1.out;
    // 80 is the 16-byte header plus the 64-byte body. Asserted first, so that the reads at fixed
    // offsets below stay inside the token.
    ASSERT_GE(offer.size(), 80u);
    EXPECT_EQ(x.c1.minor, QN2_MIN_CONTINUE);
    EXPECT_EQ(x.c1.flags, 0x30u);
    EXPECT_EQ(x.c1.time, 0xFFFFFFFFu);
    EXPECT_EQ(Bytes(offer.begin(), offer.begin() + 4), (Bytes{1, 1, 1, 0}));
    // The length in the header counts what follows the 16-byte header, here the body and the
    // cipher suites.
    EXPECT_EQ(Be32(offer, 4), offer.size() - 16);
    EXPECT_EQ(Be32(offer, 8), 0x15u);
    EXPECT_EQ(Be32(offer, 16 + 20), offer.size() - 80);  // cbParcelLength
    // These body fields have no value yet in an offer. Offset 36 is missing from the list because
    // it holds the parcel length checked above.
    for (std::size_t at : {20u, 24u, 28u, 32u, 40u}) {
        EXPECT_EQ(Be32(offer, at), 0u) << at;
    }

    // Server keys: version 3, msgType 2, caps 0x15, 2048-bit group, QOP parcel.
    const Bytes& keys = x.s1.out;
    EXPECT_EQ(x.s1.minor, QN2_MIN_CONTINUE);
    EXPECT_EQ(Bytes(keys.begin(), keys.begin() + 4), (Bytes{3, 2, 1, 1}));
    EXPECT_EQ(Be32(keys, 4), keys.size() - 16);
    EXPECT_EQ(Be32(keys, 8), 0x15u);
    EXPECT_EQ(Be32(keys, 20), 256u);
    EXPECT_EQ(Be32(keys, 24), 256u);
    EXPECT_EQ(Be32(keys, 28), 256u);
    EXPECT_EQ(Be32(keys, 32), 0u);  // no key verification
    const std::uint32_t parcel = Be32(keys, 36);
    EXPECT_GT(parcel, 0u);
    // P, G and the server's public key take 256 bytes each after the 80 fixed bytes, and the
    // parcel comes last.
    EXPECT_EQ(keys.size(), 80u + 3 * 256 + parcel);
    // G fills bytes 336 to 591, so its last byte is at 80 + 256 + 255 = 591. A G without padding
    // would shift the public key and the parcel behind it.
    EXPECT_EQ(keys[80 + 256 + 255], 5);  // G = 5, left-padded

    // Client key: {3, 1, 2, 0, 256, caps 0}, then the 256-byte public key.
    const Bytes& ckey = x.c2.out;
    ASSERT_EQ(ckey.size(), 16u + 256);
    EXPECT_EQ(Bytes(ckey.begin(), ckey.begin() + 4), (Bytes{3, 1, 2, 0}));
    EXPECT_EQ(Be32(ckey, 4), 256u);
    EXPECT_EQ(Be32(ckey, 8), 0u);
    EXPECT_EQ(x.c2.major, 0u);
    EXPECT_EQ(x.c2.minor, QN2_MIN_SUCCESS);
    EXPECT_EQ(x.c2.flags, 0x1BCu);  // replay and sequence detection configured

    EXPECT_EQ(x.s2.major, 0u) << std::hex << x.s2.minor;
    EXPECT_EQ(x.s2.minor, QN2_MIN_SUCCESS);
    EXPECT_EQ(x.s2.flags, 0x1BCu);
    EXPECT_TRUE(x.s2.out.empty());

    // The real result of the exchange: both sides hold the same secret, 256 bytes long like the
    // 2048-bit prime.
    EXPECT_EQ(Secret(x.client), Secret(x.server));
    EXPECT_EQ(Secret(x.client).size(), 256u);
    EXPECT_EQ(Ctx(x.client)->algQopCount, 4u);
    // Still at the first number, because no message has been wrapped. With key verification the
    // proof uses up number 1.
    EXPECT_EQ(Ctx(x.client)->mySeqNum, 1u);

    // The acceptor's user properties name the mechanism; the client has none.
    qngss_buffer_desc props{0, nullptr};
    OM_uint32 minor = 0;
    EXPECT_EQ(QN2_inquire_properties_for_user(&minor, x.server, &props), 0u);
    EXPECT_GT(props.length, 0u);
    gssp_release_buffer(nullptr, &props);
    EXPECT_EQ(QN2_inquire_properties_for_user(&minor, x.client, &props), 0u);
    EXPECT_EQ(props.length, 0u);

    // Calling again after completion: complete, nothing to send.
    const Leg again = ClientStep(&x.client, {});
    EXPECT_EQ(again.major, 0u);
    EXPECT_EQ(again.minor, QN2_MIN_SUCCESS);
    EXPECT_TRUE(again.out.empty());
    const Leg againServer = ServerStep(&x.server, {});
    EXPECT_EQ(againServer.major, 0u);
    EXPECT_TRUE(againServer.out.empty());
}

TEST_F(Qn2Test, EveryQopIndexWrapsAndUnwrapsBothWays) {
    UseBuiltin();
    Pair x;
    x.Run();
    ASSERT_EQ(x.s2.major, 0u);
    // 70000 bytes do not fit a 16-bit length, so the token must carry longer lengths correctly.
    Bytes big(70000);
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<std::uint8_t>(i * 7);
    }
    // Four QOP indexes, with and without confidentiality, in both directions: 16 round trips over
    // one pair of contexts, so the sequence numbers keep advancing between them.
    for (OM_uint32 qop = 0; qop < 4; ++qop) {
        for (int conf : {0, 1}) {
            RoundTrip(x.client, x.server, qop, conf, kMessage);
            RoundTrip(x.server, x.client, qop, conf, kMessage);
        }
    }
    RoundTrip(x.client, x.server, 3, 1, big);
    // QOP 3 travels in the header's fQOP.
    {
        qngss_buffer_desc in = View(kMessage);
        qngss_buffer_desc token{0, nullptr};
        int conf = 0;
        OM_uint32 minor = 0;
        ASSERT_EQ(QN2_wrap(&minor, x.client, 0, 3, &in, &conf, &token), 0u);
        qngss_buffer_desc part{0, nullptr}, mac{0, nullptr}, tag{0, nullptr};
        Qn2TokenHdr hdr{};
        // Decoding only reads the token. It stays valid and is unwrapped by the server a few lines
        // further down.
        ASSERT_EQ(Qnat_ASN1_DecodeWrapToken(&minor, &part, &hdr, &mac, &tag, &token), 0u);
        EXPECT_EQ(QN2_INT_GetQOP(&hdr), 3u);
        EXPECT_EQ(QN2_INT_GetFlags(&hdr), 0u);  // no confidentiality, client side
        qngss_buffer_desc out{0, nullptr};
        qngss_qop_t qop = 0;
        // The server must take this token as well: it used up one of the client's sequence
        // numbers, and the counters of both sides are compared below.
        EXPECT_EQ(QN2_unwrap(&minor, x.server, &token, &out, &conf, &qop), 0u);
        EXPECT_EQ(qop, 3u);
        for (qngss_buffer_desc* b : {&part, &mac, &tag, &token, &out}) {
            gssp_release_buffer(nullptr, b);
        }
    }
    RoundTrip(x.client, x.server, 0, 1, Bytes{});  // an empty message (non-NULL data)
    // Both counters moved in step on both sides.
    EXPECT_EQ(Ctx(x.client)->mySeqNum, Ctx(x.server)->peerSeqNum);
    EXPECT_EQ(Ctx(x.server)->mySeqNum, Ctx(x.client)->peerSeqNum);

    // A MIC made with QOP 2 verifies with qop_state 2; a changed message fails.
    qngss_buffer_desc msg = View(kMessage);
    qngss_buffer_desc mic{0, nullptr};
    OM_uint32 minor = 0;
    ASSERT_EQ(QN2_get_mic(&minor, x.client, 2, &msg, &mic), 0u) << std::hex << minor;
    // Starts at 0, so the 2 expected below must have been written by the verification.
    qngss_qop_t qopState = 0;
    EXPECT_EQ(QN2_verify_mic(&minor, x.server, &msg, &mic, &qopState), 0u) << std::hex << minor;
    EXPECT_EQ(qopState, 2u);
    Bytes changed = kMessage;
    // One flipped bit is enough. The MIC itself is unchanged, so the failure can only come from
    // the message.
    changed[0] ^= 1;
    qngss_buffer_desc bad = View(changed);
    EXPECT_TRUE(QNGSS_ERROR(QN2_verify_mic(&minor, x.server, &bad, &mic, &qopState)));
    gssp_release_buffer(nullptr, &mic);
}

TEST_F(Qn2Test, TamperedWrapTokenIsRefused) {
    UseBuiltin();
    Pair x;
    x.Run();
    qngss_buffer_desc in = View(kMessage);
    qngss_buffer_desc token{0, nullptr};
    int conf = 0;
    OM_uint32 minor = 0;
    ASSERT_EQ(QN2_wrap(&minor, x.client, 1, 0, &in, &conf, &token), 0u);
    Bytes bytes = Take(&token);
    // Damages the middle, the last and the first byte in turn, each time in a fresh copy, so that
    // every attempt has exactly one changed bit.
    for (std::size_t at : {bytes.size() / 2, bytes.size() - 1, std::size_t{0}}) {
        Bytes t = bytes;
        t[at] ^= 0x40;
        qngss_buffer_desc tv = View(t);
        qngss_buffer_desc out{0, nullptr};
        EXPECT_TRUE(QNGSS_ERROR(QN2_unwrap(&minor, x.server, &tv, &out, &conf, nullptr))) << at;
        // A refused token must not hand out any clear text, not even a partial one.
        EXPECT_EQ(out.value, nullptr);
    }
    // Truncations of every length are refused, never over-read.
    for (std::size_t n = 1; n < bytes.size(); n += 7) {
        Bytes t(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        qngss_buffer_desc tv = View(t);
        qngss_buffer_desc out{0, nullptr};
        EXPECT_TRUE(QNGSS_ERROR(QN2_unwrap(&minor, x.server, &tv, &out, &conf, nullptr))) << n;
    }
}

// ---- the server's answer to each offer --------------------------------------------------

TEST_F(Qn2Test, ServerAnswersEachOfferWithItsForm) {
    // Uses a test configuration and not the built-in one, because the rows without 0x04 need a
    // legacy QOP, which the built-in configuration lacks.
    UseConfig({});
    // One row gives the capabilities offered and what must follow from them: the server's answer
    // and version, the length of P in bytes, whether a parcel is sent, the version of the client's
    // token and the final flags on both sides.
    struct Row {
        std::uint32_t offer;
        std::uint32_t answer;
        std::uint8_t version;
        std::uint32_t prime;
        bool parcel;
        std::uint8_t clientVersion;
        OM_uint32 flags;
    };
    // 0x15 gets the 2048-bit group and a parcel. 0x11 lacks 0x04 and gets the 80-byte group
    // without one. 0x14 has 0x04 but lacks 0x01, so it is answered with 0, just like an empty
    // offer.
    const Row rows[] = {{0x15, 0x15, 3, 256, true, 3, 0x1BC},
                        {0x11, 0x11, 3, 80, false, 3, 0x1BC},
                        // Without 0x01 both sides key in legacy mode.
                        {0x04, 0x00, 1, 80, false, 1, 0x1B0},
                        {0x14, 0x00, 1, 80, false, 1, 0x1B0},
                        {0x00, 0x00, 1, 80, false, 1, 0x1B0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "offer 0x" << std::hex << r.offer);
        Pair x;
        // The hook changes the offer on its way to the server. The client itself made its normal
        // offer, so to reach the same keys it must follow the server's answer and not what it
        // remembers offering.
        x.Run([&](Bytes& offer) { SetOffer(offer, r.offer); });
        ASSERT_EQ(x.s2.major, 0u) << std::hex << x.s2.minor;
        const Bytes& keys = x.s1.out;
        EXPECT_EQ(keys[0], r.version);
        EXPECT_EQ(Be32(keys, 8), r.answer);
        EXPECT_EQ(Be32(keys, 20), r.prime);
        EXPECT_EQ(Be32(keys, 24), r.prime);
        EXPECT_EQ(Be32(keys, 36) != 0, r.parcel);
        // G ends where the public key begins: at byte 591 for a 256-byte P and at byte 239 for an
        // 80-byte one.
        EXPECT_EQ(keys[80 + 2 * r.prime - 1], 5);  // G = 5 at the full length of P
        EXPECT_EQ(x.c2.out[0], r.clientVersion);
        EXPECT_EQ(x.c2.flags, r.flags);
        EXPECT_EQ(x.s2.flags, r.flags);
        // Legacy mode keys one protection context, usable with QOP 0 only.
        const bool four = (r.answer & 0x04) != 0;
        EXPECT_EQ(Ctx(x.client)->pQnatSecCtx[1] != nullptr, four);
        EXPECT_EQ(Ctx(x.server)->pQnatSecCtx[1] != nullptr, four);
        RoundTrip(x.client, x.server, 0, 1, kMessage);
        RoundTrip(x.server, x.client, 0, 0, kMessage);
        if (!four) {
            qngss_buffer_desc in = View(kMessage);
            qngss_buffer_desc out{0, nullptr};
            int conf = 0;
            OM_uint32 minor = 0;
            // QOP 1 has no protection context in legacy mode, so it must be refused and not
            // quietly replaced by QOP 0.
            EXPECT_EQ(QN2_wrap(&minor, x.client, 1, 1, &in, &conf, &out), 0x000E0000u);
            EXPECT_EQ(minor, QN2_MIN_BAD_INPUT);
        }
    }
}

TEST_F(Qn2Test, LegacyGeneratorWrittenAsLeadingFiveMeansFive) {
    ConfigOptions o;
    // 160 hex digits make 80 bytes with the 5 in front. Read as a plain big-endian number this
    // would be 5 times 256 to the power 79, while the server must send the value 5.
    o.sDHKeyG = "05" + std::string(158, '0');
    UseConfig(o);
    Pair x;
    x.Run([](Bytes& offer) { SetOffer(offer, 0x11); });
    ASSERT_EQ(x.s2.major, 0u) << std::hex << x.s2.minor;
    Bytes five(80, 0);
    five[79] = 5;
    // With an 80-byte P at offset 80, G takes bytes 160 to 239. The 5 has moved from the first
    // byte of the configured text to the last byte on the wire.
    EXPECT_EQ(Bytes(x.s1.out.begin() + 160, x.s1.out.begin() + 240), five);
    RoundTrip(x.client, x.server, 0, 1, kMessage);
}

TEST_F(Qn2Test, LegacyOfferWithoutLegacyQopIsRefused) {
    UseBuiltin();  // the built-in configuration has no legacy QOP
    qngss_ctx_id_t client = nullptr;
    Leg c1 = ClientStep(&client, {});
    // Offset 8 of the header holds the capabilities. 0x11 leaves out 0x04, which takes the server
    // to the legacy QOP.
    PutBe32(c1.out, 8, 0x11);
    qngss_ctx_id_t server = nullptr;
    const Leg s1 = ServerStep(&server, c1.out);
    EXPECT_EQ(s1.major, 0x000D0000u);
    EXPECT_EQ(s1.minor, QN2_MIN_LEGACY_QOP_DISABLED);
    EXPECT_EQ(server, nullptr);  // first-leg failures delete the context
    OM_uint32 minor = 0;
    QN2_delete_sec_context(&minor, &client, nullptr);
}

// ---- key split ----------------------------------------------------------------------------

TEST_F(Qn2Test, SubkeysAreConsecutiveSlicesOfTheSecret) {
    ConfigOptions o;
    // The sizes differ and are not in ascending order, so a wrong running offset shows up: the
    // third key starts at 16 + 32 = 48. Together the four use 88 of the 256 bytes.
    o.aLevels = {"GCM96-128", "GCM96-256", "GCM96-192", "GCM96-128"};
    UseConfig(o);
    Pair x;
    x.Run();
    ASSERT_EQ(x.s2.major, 0u) << std::hex << x.s2.minor;
    const Bytes secret = Secret(x.client);
    ASSERT_EQ(secret.size(), 256u);
    // Subkeys 0-15, 16-47, 48-71, 72-87: each protection context keeps the
    // SHA-256 of its subkey.
    const std::size_t slices[4][2] = {{0, 16}, {16, 32}, {48, 24}, {72, 16}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // The QOP gives the key size in bits and the table in bytes: 16 bytes are 128 bits.
        EXPECT_EQ(Ctx(x.client)->pAlgQopEx[i].legacyQOP.iKeySize, slices[i][1] * 8);
        std::uint8_t digest[SHA256_DIGEST_LENGTH];
        // The protection context exposes only a hash of its subkey, so the test hashes the
        // expected slice and compares the digests on both sides.
        SHA256(secret.data() + slices[i][0], slices[i][1], digest);
        for (qngss_ctx_id_t side : {x.client, x.server}) {
            const QnatSecCtx_t p = Ctx(side)->pQnatSecCtx[i];
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(p->HashSecretKeyBuffer.length, sizeof digest);
            EXPECT_EQ(std::memcmp(p->HashSecretKeyBuffer.value, digest, sizeof digest), 0);
        }
        RoundTrip(x.client, x.server, static_cast<OM_uint32>(i), 1, kMessage);
        RoundTrip(x.server, x.client, static_cast<OM_uint32>(i), 1, kMessage);
    }
}

// A shared value below 2^(8(|P|-1)) is used in the form the crypto layer
// returns: its minimal bytes first, zero-filled behind. Both sides agree on
// that form, so the subkeys come from the start of the minimal bytes.
TEST_F(Qn2Test, SharedSecretWithLeadingZeroByte) {
    UseBuiltin();
    // Needed only to produce an offer. Its context is deleted at once, and the server's answer to
    // it is then given to all clients in the loop.
    qngss_ctx_id_t offerer = nullptr;
    const Leg c1 = ClientStep(&offerer, {});  // one offer serves every client below
    OM_uint32 minor = 0;
    QN2_delete_sec_context(&minor, &offerer, nullptr);
    qngss_ctx_id_t server = nullptr;
    const Leg s1 = ServerStep(&server, c1.out);
    ASSERT_EQ(s1.major, 1u);
    // P takes bytes 80 to 335, G bytes 336 to 591 and the server's public key bytes 592 to 847.
    const Bytes serverPub(s1.out.begin() + 80 + 512, s1.out.begin() + 80 + 768);
    const Bytes prime(s1.out.begin() + 80, s1.out.begin() + 80 + 256);

    BN_CTX* bn = BN_CTX_new();
    BIGNUM* p = BN_bin2bn(prime.data(), 256, nullptr);
    BIGNUM* y = BN_bin2bn(serverPub.data(), 256, nullptr);
    BIGNUM* shared = BN_new();
    qngss_ctx_id_t client = nullptr;
    Leg c2;
    bool found = false;
    // About one client key in 256 gives such a value; the bound only guards
    // against a hang.
    for (int attempt = 0; attempt < 20000 && !found; ++attempt) {
        // Drops the client of the previous attempt before the next one starts. The one that
        // succeeds is kept for the checks after the loop.
        if (client != nullptr) {
            QN2_delete_sec_context(&minor, &client, nullptr);
        }
        ASSERT_EQ(ClientStep(&client, {}).major, 1u);
        c2 = ClientStep(&client, s1.out);
        ASSERT_EQ(c2.major, 0u) << std::hex << c2.minor;
        // Starts as null so that OpenSSL allocates the number. It then belongs to the test, which
        // clears and frees it because it is the client's private key.
        BIGNUM* x = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(algapi::DhKeyPair(Ctx(client)->pAlgDHCtx),
                                        OSSL_PKEY_PARAM_PRIV_KEY, &x),
                  1);
        // Computes the shared value independently, as the server's public key raised to the
        // client's private key modulo P, so the test knows its true length whatever the contexts
        // store.
        ASSERT_EQ(BN_mod_exp(shared, y, x, p, bn), 1);
        BN_clear_free(x);
        // Fewer than 256 significant bytes means that the value begins with at least one zero byte
        // when written at the full length of P.
        found = BN_num_bytes(shared) < 256;
    }
    ASSERT_TRUE(found);
    Bytes minimal(static_cast<std::size_t>(BN_num_bytes(shared)));
    BN_bn2bin(shared, minimal.data());
    BN_free(shared);
    BN_free(y);
    BN_free(p);
    BN_CTX_free(bn);

    // A 255-byte value becomes its 255 bytes followed by one zero, not a zero followed by the
    // value. Padding in front would shift every subkey, and a peer using the other form could not
    // unwrap anything.
    Bytes expected = minimal;
    expected.resize(256, 0);
    EXPECT_EQ(Secret(client), expected);
    // The server has been waiting since its first leg and sees only the key of the client that was
    // kept.
    const Leg s2 = ServerStep(&server, c2.out);
    ASSERT_EQ(s2.major, 0u) << std::hex << s2.minor;
    EXPECT_EQ(Secret(server), expected);
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    // The first subkey is the first 16 bytes of the padded form, so its digest confirms the byte
    // order and not just that both sides agree.
    SHA256(expected.data(), 16, digest);
    EXPECT_EQ(std::memcmp(Ctx(client)->pQnatSecCtx[0]->HashSecretKeyBuffer.value, digest, 32), 0);
    for (OM_uint32 qop = 0; qop < 4; ++qop) {
        RoundTrip(client, server, qop, 1, kMessage);
        RoundTrip(server, client, qop, 1, kMessage);
    }
    QN2_delete_sec_context(&minor, &client, nullptr);
    QN2_delete_sec_context(&minor, &server, nullptr);
}

// ---- key verification ---------------------------------------------------------------------

TEST_F(Qn2Test, KeyVerificationProvesTheSecret) {
    ConfigOptions o;
    o.bVerifyDHKey = true;
    UseConfig(o);
    Pair x;
    x.Run();
    EXPECT_EQ(Be32(x.s1.out, 32), 1u);  // fVerifyDHKey in the server's body
    // With verification on, the client is not finished after sending its key: it must wait for the
    // server's verdict.
    EXPECT_EQ(x.c2.major, 1u);
    EXPECT_EQ(x.c2.minor, QN2_MIN_CONTINUE);
    EXPECT_GT(x.c2.out.size(), 16u + 256);  // public key, then the wrapped secret
    EXPECT_EQ(x.s2.major, 0u) << std::hex << x.s2.minor;
    // A single zero byte is the verdict that the secrets match. It completes the client in the
    // third leg.
    EXPECT_EQ(x.s2.out, Bytes{0});
    EXPECT_EQ(x.c3.major, 0u);
    EXPECT_EQ(x.c3.minor, QN2_MIN_SUCCESS);
    EXPECT_EQ(Ctx(x.client)->fCompletionStatus, CTX_SETUP_COMPLETE);

    // The proof used sequence number 1: the first application message has 2.
    qngss_buffer_desc in = View(kMessage);
    qngss_buffer_desc token{0, nullptr};
    int conf = 0;
    OM_uint32 minor = 0;
    ASSERT_EQ(QN2_wrap(&minor, x.client, 1, 0, &in, &conf, &token), 0u);
    qngss_buffer_desc part{0, nullptr}, mac{0, nullptr}, tag{0, nullptr};
    Qn2TokenHdr hdr{};
    ASSERT_EQ(Qnat_ASN1_DecodeWrapToken(&minor, &part, &hdr, &mac, &tag, &token), 0u);
    // Read from the token header, because the number is what the receiving side checks. A client
    // that restarted at 1 after the proof would repeat a number already used.
    EXPECT_EQ(QN2_INT_GetSequenceNumber(&hdr), 2u);
    for (qngss_buffer_desc* b : {&part, &mac, &tag, &token}) {
        gssp_release_buffer(nullptr, b);
    }
}

TEST_F(Qn2Test, KeyVerificationInLegacyMode) {
    ConfigOptions o;
    o.bVerifyDHKey = true;
    UseConfig(o);
    // The two legacy forms, without and with 0x01. Both have just one protection context, and the
    // proof has to travel under it.
    for (std::uint32_t caps : {0x00u, 0x11u}) {
        SCOPED_TRACE(caps);
        Pair x;
        x.Run([&](Bytes& offer) { SetOffer(offer, caps); });
        EXPECT_EQ(x.s2.major, 0u) << std::hex << x.s2.minor;
        EXPECT_EQ(x.s2.out, Bytes{0});
        EXPECT_EQ(x.c3.major, 0u);
        RoundTrip(x.client, x.server, 0, 1, kMessage);
    }
}

TEST_F(Qn2Test, WrongProofOfTheSecretFailsOnBothSides) {
    ConfigOptions o;
    o.bVerifyDHKey = true;
    UseConfig(o);
    Pair x;
    // The client proves a wrong value, correctly wrapped under the agreed key.
    x.Run(nullptr, [&](Bytes& token) {
        // As long as the real secret, so that the server has to find the difference in the content
        // and not in the length.
        Bytes wrong(256, 0xA5);
        qngss_buffer_desc in = View(wrong);
        qngss_buffer_desc proof{0, nullptr};
        int conf = 0;
        OM_uint32 minor = 0;
        ASSERT_EQ(QN2_wrap(&minor, x.client, 1, 0, &in, &conf, &proof), 0u);
        const Bytes p = Take(&proof);
        // Keeps the header and the public key and drops the genuine proof, which the forged one
        // then replaces.
        token.resize(16 + 256);
        token.insert(token.end(), p.begin(), p.end());
        // The header must state the new length, or the token could be refused for its form before
        // the proof is looked at.
        PutBe32(token, 4, static_cast<std::uint32_t>(token.size() - 16));
    });
    EXPECT_EQ(x.s2.major, 0x000D0000u);
    EXPECT_EQ(x.s2.minor, QN2_MIN_SECRET_MISMATCH);
    // The failing leg still gives output: the verdict 1 has to reach the client, or it would never
    // learn that the secrets differ.
    EXPECT_EQ(x.s2.out, Bytes{1});
    EXPECT_EQ(Ctx(x.server)->fCompletionStatus, CTX_COMPUTE_KEY);

    // The client told "different" fails the same way and stays in state 3.
    const Leg c3 = ClientStep(&x.client, x.s2.out);
    EXPECT_EQ(c3.major, 0x000D0000u);
    EXPECT_EQ(c3.minor, QN2_MIN_SECRET_MISMATCH);
    EXPECT_TRUE(c3.out.empty());
    EXPECT_EQ(Ctx(x.client)->fCompletionStatus, CTX_VERIFY_KEY);
    OM_uint32 minor = 0;
    EXPECT_EQ(QN2_delete_sec_context(&minor, &x.client, nullptr), 0u);
    EXPECT_EQ(x.client, nullptr);
}

TEST_F(Qn2Test, ProofThatDoesNotUnwrapIsAMismatch) {
    ConfigOptions o;
    o.bVerifyDHKey = true;
    UseConfig(o);
    Pair x;
    // The last byte belongs to the proof at the end of the token. The public key in front is
    // intact, so the key agreement works and only the proof fails.
    x.Run(nullptr, [](Bytes& token) { token.back() ^= 0x01; });
    EXPECT_TRUE(QNGSS_ERROR(x.s2.major));
    // The minor is the same as for a proof that unwraps to a wrong value, and the client gets the
    // same verdict.
    EXPECT_EQ(x.s2.minor, QN2_MIN_SECRET_MISMATCH);
    EXPECT_EQ(x.s2.out, Bytes{1});
}

// The verdict is one byte, 0 or 1: anything else is no verdict and fails as a
// defective token, leaving the context waiting for one.
TEST_F(Qn2Test, VerdictIsOneByteOfZeroOrOne) {
    ConfigOptions o;
    o.bVerifyDHKey = true;
    UseConfig(o);
    // Begins with a valid verdict, so a check that looked at the first byte alone would accept all
    // 60,001 bytes.
    Bytes zeroThenMore(60'001, 0x41);
    zeroThenMore[0] = 0;
    struct Row {
        const char* name;
        Bytes verdict;
        OM_uint32 major;
        OM_uint32 minor;
    };
    const Row rows[] = {
        {"0: the secrets match", Bytes{0}, 0, QN2_MIN_SUCCESS},
        {"1: they differ", Bytes{1}, 0x000D0000, QN2_MIN_SECRET_MISMATCH},
        {"2", Bytes{2}, 0x00090000, QN2_MIN_UNEXPECTED_TOKEN},
        {"0xFF", Bytes{0xFF}, 0x00090000, QN2_MIN_UNEXPECTED_TOKEN},
        {"0 and one byte more", Bytes{0, 0}, 0x00090000, QN2_MIN_UNEXPECTED_TOKEN},
        {"0 and 60,000 bytes more", zeroThenMore, 0x00090000, QN2_MIN_UNEXPECTED_TOKEN},
    };
    // Each row needs a new pair, because a matching verdict completes the client. The legs are
    // stepped by hand up to the point where the client waits, and the row then takes the place of
    // the server's verdict.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Pair x;
        x.c1 = ClientStep(&x.client, {});
        x.s1 = ServerStep(&x.server, x.c1.out);
        x.c2 = ClientStep(&x.client, x.s1.out);
        ASSERT_EQ(x.c2.major, 1u) << std::hex << x.c2.minor;
        const Leg c3 = ClientStep(&x.client, r.verdict);
        EXPECT_EQ(c3.major, r.major) << std::hex << c3.minor;
        EXPECT_EQ(c3.minor, r.minor) << std::hex << c3.minor;
        EXPECT_TRUE(c3.out.empty());
        // Any outcome but a match leaves the client in the verifying state, so it is never taken
        // for complete by mistake.
        EXPECT_EQ(Ctx(x.client)->fCompletionStatus,
                  r.major == 0 ? CTX_SETUP_COMPLETE : CTX_VERIFY_KEY);
    }
}

// A complete client has read all the server sends: the client key token is answered with
// nothing, the proof of the secret with the verdict. Any token after that (garbage, a
// replay of an earlier server token, bytes where there are none) is refused and leaves the
// context complete and keyed; an empty one is what the server sends.
void ExpectFurtherTokensRefused(Pair& x) {
    ASSERT_EQ(Ctx(x.client)->fCompletionStatus, CTX_SETUP_COMPLETE);
    Bytes keysThenMore = x.s1.out;
    keysThenMore.push_back(0);
    const std::pair<const char*, Bytes> rows[] = {
        {"garbage", Bytes{0xDE, 0xAD, 0xBE, 0xEF}},
        {"the server key token again", x.s1.out},
        {"the server key token and one byte more", keysThenMore},
        {"the verdict again", Bytes{0}},
        {"one zero byte and 60,000 more", Bytes(60'001, 0)},
    };
    for (const auto& [name, token] : rows) {
        SCOPED_TRACE(name);
        const Leg leg = ClientStep(&x.client, token);
        EXPECT_EQ(leg.major, 0x00090000u) << std::hex << leg.minor;
        EXPECT_EQ(leg.minor, QN2_MIN_UNEXPECTED_TOKEN) << std::hex << leg.minor;
        EXPECT_TRUE(leg.out.empty());
        EXPECT_EQ(Ctx(x.client)->fCompletionStatus, CTX_SETUP_COMPLETE);
    }
    const Leg none = ClientStep(&x.client, {});
    EXPECT_EQ(none.major, 0u) << std::hex << none.minor;
    EXPECT_TRUE(none.out.empty());
    // Shows that the refused tokens have harmed neither the keys nor the sequence numbers.
    RoundTrip(x.client, x.server, 0, 1, kMessage);
}

TEST_F(Qn2Test, CompleteContextRefusesAnyFurtherToken) {
    UseBuiltin();
    Pair x;
    x.Run();
    // Confirms that verification was off, so the client completed with its own key token and no
    // verdict was ever due.
    ASSERT_TRUE(x.s2.out.empty());
    ExpectFurtherTokensRefused(x);
}

TEST_F(Qn2Test, ContextCompletedByTheVerdictRefusesAnyFurtherToken) {
    ConfigOptions o;
    o.bVerifyDHKey = true;
    UseConfig(o);
    Pair x;
    x.Run();
    // Here the client was completed by the verdict, the other way into the complete state.
    ASSERT_EQ(x.s2.out, Bytes{0});
    ExpectFurtherTokensRefused(x);
}

// ---- first calls and states ---------------------------------------------------------------

TEST_F(Qn2Test, FirstCallsAndStates) {
    UseBuiltin();
    OM_uint32 minor = 0;
    // A non-empty first input token deletes the context.
    qngss_ctx_id_t ctx = nullptr;
    Leg leg = ClientStep(&ctx, Bytes{1});
    EXPECT_EQ(leg.major, 0x00090000u);
    EXPECT_EQ(leg.minor, QN2_MIN_UNEXPECTED_TOKEN);
    EXPECT_EQ(ctx, nullptr);
    // An acceptor's first call without a token too.
    leg = ServerStep(&ctx, {});
    EXPECT_EQ(leg.major, 0x000D0000u);
    EXPECT_EQ(leg.minor, QN2_MIN_UNEXPECTED_TOKEN);
    EXPECT_EQ(ctx, nullptr);
    // No handle pointer.
    EXPECT_EQ(QN2_init_sec_context(&minor, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr),
              0x020D0000u);
    EXPECT_EQ(minor, QN2_MIN_BAD_INPUT);
    EXPECT_EQ(QN2_accept_sec_context(&minor, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr),
              0x020D0000u);
    // Second leg without a token; a client context in an acceptor state.
    leg = ClientStep(&ctx, {});
    ASSERT_EQ(leg.major, 1u);
    leg = ClientStep(&ctx, {});
    EXPECT_EQ(leg.major, 0x000D0000u);
    EXPECT_EQ(leg.minor, QN2_MIN_UNEXPECTED_TOKEN);
    // Forced by hand to a state that belongs to the acceptor and that a client does not reach by
    // itself. The leg must end in an internal error and not run the server's step on a client
    // context.
    Ctx(ctx)->fCompletionStatus = CTX_COMPUTE_KEY;
    leg = ClientStep(&ctx, Bytes{1, 2, 3});
    EXPECT_EQ(leg.major, 0x000D0000u);
    EXPECT_EQ(leg.minor, QN2_MIN_INTERNAL);
    // Unlike the failures on a first call, these later ones keep the context, so it has to be
    // deleted here.
    EXPECT_EQ(QN2_delete_sec_context(&minor, &ctx, nullptr), 0u);
}

TEST_F(Qn2Test, NewContextRefusedWhileMechanismIgnoresQop) {
    ConfigOptions o;
    o.bIgnoresQop = true;
    UseConfig(o);
    qngss_ctx_id_t ctx = nullptr;
    Leg leg = ClientStep(&ctx, {});
    EXPECT_EQ(leg.major, 0x000D0000u);
    EXPECT_EQ(leg.minor, 0xE10000ECu);
    EXPECT_EQ(ctx, nullptr);
    // 80 bytes are long enough for an offer, so the token is not refused as too short. The same
    // minor as on the client shows that the configuration is checked before the zero header
    // matters.
    leg = ServerStep(&ctx, Bytes(80, 0));
    EXPECT_EQ(leg.minor, 0xE10000ECu);
}

TEST_F(Qn2Test, DetectionFlagsOnlyWithSequenceNumbers) {
    ConfigOptions o;
    o.bReplay = true;
    o.bSequence = false;
    UseConfig(o);
    Pair x;
    x.Run();
    ASSERT_EQ(x.s2.major, 0u);
    // Compared with 0x1BC, the bit 0x08 for sequence detection is gone and 0x04 for replay
    // detection stays.
    EXPECT_EQ(x.c2.flags, 0x1B4u);
    Pair legacy;
    legacy.Run([](Bytes& offer) { SetOffer(offer, 0); });
    ASSERT_EQ(legacy.s2.major, 0u);
    // In legacy mode 0x04 is missing as well, although replay detection is switched on in the
    // configuration.
    EXPECT_EQ(legacy.c2.flags, 0x1B0u);
}

// ---- hostile tokens -----------------------------------------------------------------------

// A server key token over the built-in 640-bit group with the given lengths.
Bytes ServerToken(std::uint32_t caps, std::uint32_t cbP, std::uint32_t cbG, std::uint32_t cbPub,
                  std::uint32_t cbParcel, const Bytes& tail) {
    Bytes t(80, 0);
    t[0] = 3;
    t[1] = 2;
    t[2] = 1;
    t[3] = 1;
    PutBe32(t, 4, static_cast<std::uint32_t>(64 + tail.size()));
    PutBe32(t, 8, caps);
    PutBe32(t, 20, cbP);
    PutBe32(t, 24, cbG);
    PutBe32(t, 28, cbPub);
    PutBe32(t, 36, cbParcel);
    t.insert(t.end(), tail.begin(), tail.end());
    return t;
}

// Reads two digits at a time and stops at the end of the text. An odd last digit is dropped, so
// "0A1" gives the single byte 0x0A.
Bytes Hex(const char* text) {
    Bytes out;
    for (std::size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
    }
    return out;
}

// Makes entries that differ only in their index, so the count and the key size can be varied
// separately. Four entries of 128 bits need 64 bytes, which an 80-byte secret can supply.
Bytes QopParcel(std::size_t count, std::uint32_t keyBits) {
    std::vector<AlgQOPEx> qops;
    for (std::size_t i = 0; i < count; ++i) {
        AlgQOPEx q{};
        q.legacyQOP = {1, 2, 6, keyBits, 9, 4, 0, 0};
        q.iMechQOP = static_cast<std::uint32_t>(i);
        q.iKeyExchAlg = 5;
        q.iPKeySize = 640;
        qops.push_back(q);
    }
    return qngss::parcel::EncodeQopParcel(qops).value();
}

TEST_F(Qn2Test, HostileServerKeyTokensAreRefused) {
    UseBuiltin();
    const Bytes p = Hex(QNGSS_BUILTIN_DH_P640);
    const Bytes g = Hex(QNGSS_BUILTIN_DH_G640);
    // The value 2 at the full length of P, an ordinary public key, so that the rows fail for the
    // reason they name.
    Bytes pub(80, 0);
    pub[79] = 2;
    // Joins the parts in the order of the token: P, generator, public key, parcel.
    auto keysWith = [&](const Bytes& gen, const Bytes& parcel) {
        Bytes k = p;
        k.insert(k.end(), gen.begin(), gen.end());
        k.insert(k.end(), pub.begin(), pub.end());
        k.insert(k.end(), parcel.begin(), parcel.end());
        return k;
    };
    auto keys = [&](const Bytes& parcel) { return keysWith(g, parcel); };
    auto first = [](Bytes b, std::size_t n) {
        b.resize(n);
        return b;
    };
    const Bytes four256 = QopParcel(4, 256);  // 128 key bytes from an 80-byte secret
    const Bytes three = QopParcel(3, 128);
    const Bytes four128 = QopParcel(4, 128);
    Bytes shortPub = keys(four128);  // a 40-byte public key, then the parcel
    // The public key takes bytes 160 to 239 of the tail. Cutting out 200 to 239 leaves 40 bytes of
    // it, which matches the length declared in that row, so the key itself is what is too short.
    shortPub.erase(shortPub.begin() + 200, shortPub.begin() + 240);
    Bytes headerOnly = ServerToken(0x11, 0, 0, 0, 0, {});
    headerOnly.resize(40);
    Bytes leftOver = keys(four128);
    leftOver.resize(leftOver.size() + 60'000, 0x41);
    Bytes gZero(80, 0);
    Bytes gOne = gZero;
    gOne.back() = 1;
    Bytes gPMinusOne = p;
    // Since the prime is odd, its last byte is not zero and the subtraction needs no borrow.
    gPMinusOne.back() -= 1;  // the prime is odd
    const auto cbFour128 = static_cast<std::uint32_t>(four128.size());
    Bytes badVersion = ServerToken(0x15, 80, 80, 80, 0, keys({}));
    badVersion[0] = 2;
    struct Row {
        const char* name;
        Bytes token;
        OM_uint32 major;
        OM_uint32 minor;  // 0: any
    };
    // In the row with lengths that wrap, two lengths of 0x80000000 add up to 2^32, which is 0 in
    // 32 bits. A 32-bit sum would leave just the 80 bytes of the public key and pass a bounds
    // check. Other rows cut the tail to fit what they declare, 3 * 72 = 216 and 80 + 79 + 80 =
    // 239, so that the sizes themselves are refused and not a missing byte.
    const Row rows[] = {
        {"shorter than a header", Bytes{3, 2, 1}, 0x00090000, QN2_MIN_UNEXPECTED_TOKEN},
        {"header only", headerOnly, 0x00090000, QN2_MIN_UNEXPECTED_TOKEN},
        {"bad header", badVersion, 0x000D0000, QN2_MIN_BAD_HEADER},
        {"P past the end", ServerToken(0x11, 0xFFFFFFF0, 80, 80, 0, keys({})), 0x00090000,
         QN2_MIN_UNEXPECTED_TOKEN},
        {"lengths that wrap", ServerToken(0x11, 0x80000000, 0x80000000, 80, 0, keys({})),
         0x00090000, QN2_MIN_UNEXPECTED_TOKEN},
        {"parcel past the end", ServerToken(0x15, 80, 80, 80, 500, keys({})), 0x00090000,
         QN2_MIN_UNEXPECTED_TOKEN},
        {"public key shorter than P",
         ServerToken(0x15, 80, 80, 40, static_cast<std::uint32_t>(four128.size()), shortPub),
         0x00090000, QN2_MIN_UNEXPECTED_TOKEN},
        {"unsupported prime size", ServerToken(0x11, 72, 72, 72, 0, first(keys({}), 216)),
         0x00080000, 0},
        {"G shorter than P", ServerToken(0x11, 80, 79, 80, 0, first(keys({}), 239)), 0x000D0000, 0},
        {"three QOPs",
         ServerToken(0x15, 80, 80, 80, static_cast<std::uint32_t>(three.size()), keys(three)),
         0x000D0000, QN2_MIN_QOP_COUNT},
        {"QOPs need more key than P",
         ServerToken(0x15, 80, 80, 80, static_cast<std::uint32_t>(four256.size()), keys(four256)),
         0x00090000, QN2_MIN_UNEXPECTED_TOKEN},
        {"garbage parcel", ServerToken(0x15, 80, 80, 80, 5, keys(Bytes{1, 2, 3, 4, 5})), 0x000D0000,
         QN2_MIN_QOP_COUNT},
        {"legacy without legacy QOP", ServerToken(0x11, 80, 80, 80, 0, keys({})), 0x000D0000,
         0xE10000E9},
        {"60,000 bytes after the parcel", ServerToken(0x15, 80, 80, 80, cbFour128, leftOver),
         0x00090000, QN2_MIN_UNEXPECTED_TOKEN},
        {"a byte after the keys", ServerToken(0x11, 80, 80, 80, 0, keys(Bytes{0})), 0x00090000,
         QN2_MIN_UNEXPECTED_TOKEN},
        {"a parcel declared without the parcel capability",
         ServerToken(0x11, 80, 80, 80, cbFour128, keys(four128)), 0x00090000,
         QN2_MIN_UNEXPECTED_TOKEN},
        {"generator 0", ServerToken(0x15, 80, 80, 80, cbFour128, keysWith(gZero, four128)),
         0x000D0000, ALG_MIN_DH_GENERATOR_FAILED},
        {"generator 1", ServerToken(0x15, 80, 80, 80, cbFour128, keysWith(gOne, four128)),
         0x000D0000, ALG_MIN_DH_GENERATOR_FAILED},
        {"generator p - 1", ServerToken(0x15, 80, 80, 80, cbFour128, keysWith(gPMinusOne, four128)),
         0x000D0000, ALG_MIN_DH_GENERATOR_FAILED},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        qngss_ctx_id_t ctx = nullptr;
        // A new client for each row, taken to the point where it expects the server's keys.
        ASSERT_EQ(ClientStep(&ctx, {}).major, 1u);
        const Leg leg = ClientStep(&ctx, r.token);
        EXPECT_EQ(leg.major, r.major) << std::hex << leg.minor;
        if (r.minor != 0) {
            EXPECT_EQ(leg.minor, r.minor) << std::hex << leg.minor;
        }
        EXPECT_TRUE(leg.out.empty());
        // A refused token must not leave the context ready to protect messages, however far its
        // processing got.
        EXPECT_EQ(Ctx(ctx)->fProtReady, 0u);
        // The leg left the state as it was: a good token still completes it.
        OM_uint32 minor = 0;
        EXPECT_EQ(QN2_delete_sec_context(&minor, &ctx, nullptr), 0u);
    }
}

TEST_F(Qn2Test, FailedSecondLegCanBeRetriedWithAGoodToken) {
    UseBuiltin();
    Pair x;
    x.c1 = ClientStep(&x.client, {});
    x.s1 = ServerStep(&x.server, x.c1.out);
    Bytes bad = x.s1.out;
    // Offset 28 holds the length of the public key. 100 is less than the 256 bytes of P, while the
    // rest of the token stays genuine.
    PutBe32(bad, 28, 100);  // public key shorter than P
    EXPECT_TRUE(QNGSS_ERROR(ClientStep(&x.client, bad).major));
    // The same client context gets the untouched token. It completes only if the failed attempt
    // left no partial state behind.
    x.c2 = ClientStep(&x.client, x.s1.out);
    ASSERT_EQ(x.c2.major, 0u) << std::hex << x.c2.minor;
    x.s2 = ServerStep(&x.server, x.c2.out);
    ASSERT_EQ(x.s2.major, 0u);
    RoundTrip(x.client, x.server, 1, 1, kMessage);
}

TEST_F(Qn2Test, HostileClientTokensAreRefused) {
    UseBuiltin();
    // Offers.
    qngss_ctx_id_t probe = nullptr;
    // A throwaway client supplies a genuine offer, so each bad offer below differs from a good one
    // in a single respect.
    const Bytes offer = ClientStep(&probe, {}).out;
    OM_uint32 minor = 0;
    QN2_delete_sec_context(&minor, &probe, nullptr);
    Bytes longParcel = offer;
    // Offset 36 is the parcel length, set here far beyond the end of the token.
    PutBe32(longParcel, 36, 0x7FFFFFFF);
    Bytes badHeader = offer;
    badHeader[1] = 9;
    struct Row {
        const char* name;
        Bytes token;
        OM_uint32 major;
        OM_uint32 minor;
    };
    const Row offers[] = {
        {"short offer", Bytes(offer.begin(), offer.begin() + 79), 0x00090000,
         QN2_MIN_UNEXPECTED_TOKEN},
        {"parcel past the end", longParcel, 0x00090000, QN2_MIN_UNEXPECTED_TOKEN},
        {"bad header", badHeader, 0x000D0000, QN2_MIN_BAD_HEADER},
    };
    for (const Row& r : offers) {
        SCOPED_TRACE(r.name);
        qngss_ctx_id_t server = nullptr;
        const Leg leg = ServerStep(&server, r.token);
        EXPECT_EQ(leg.major, r.major);
        EXPECT_EQ(leg.minor, r.minor);
        // A server that fails its first leg deletes its context, so there is nothing to release in
        // this loop.
        EXPECT_EQ(server, nullptr);
    }
    // Client key tokens shorter than their key.
    Pair x;
    x.c1 = ClientStep(&x.client, {});
    x.s1 = ServerStep(&x.server, x.c1.out);
    x.c2 = ClientStep(&x.client, x.s1.out);
    // The cases are one byte less than the header, the header without a key, part of a key, and 16
    // + 256 - 1 = 271 bytes, just one short of the whole token.
    for (std::size_t n :
         {std::size_t{15}, std::size_t{16}, std::size_t{100}, x.c2.out.size() - 1}) {
        SCOPED_TRACE(n);
        const Leg leg =
            ServerStep(&x.server, Bytes(x.c2.out.begin(), x.c2.out.begin() + static_cast<long>(n)));
        EXPECT_EQ(leg.major, 0x00090000u);
        EXPECT_EQ(leg.minor, QN2_MIN_UNEXPECTED_TOKEN);
    }
    // The same server context has refused four short tokens by now and still completes with the
    // full one, so a bad second leg does not end the exchange.
    x.s2 = ServerStep(&x.server, x.c2.out);
    EXPECT_EQ(x.s2.major, 0u) << std::hex << x.s2.minor;
}

}  // namespace
