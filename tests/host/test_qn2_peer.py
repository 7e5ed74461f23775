"""Self-tests of the Python QN2 peer, and (when the library exports its host
interface) a logon of the real driver against it on a loopback port."""

import ctypes
import json
import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qn2_peer as q  # noqa: E402

GROUPS = q.load_groups()
LEGACY_CBC = q.Qop(q.CIPHER_AES, q.MODE_CBC, q.PADDING_PKCS5, 128, q.DIGEST_SHA1, q.KEX_DH, 640)
LEGACY_GCM96 = q.Qop(q.CIPHER_AES, q.MODE_GCM96, q.PADDING_PKCS5, 128, q.DIGEST_SHA256, q.KEX_DH, 640)

SPEC_SUITE_PARCEL = bytes.fromhex(
    "E147 E22D D00102 D30101 D30103 D30104 D30102 D30105 D30106 D30107 D30108 D30109 D40104"
    " D5020080 D50200C0 D5020100 E203D10104 E203D10106 E203D10107 E207D20105D6020800"
)
GCM96_QOP_BODY = bytes.fromhex("17D00102D30109D40104D5020080D10106D20105D6020800")


def exchange(offer=q.CLIENT_OFFER, verify=False, legacy=None, server_x=None, client_x=None):
    """Runs the whole exchange; returns (initiator, acceptor, server key token)."""
    server = q.Qn2Acceptor(GROUPS, verify_dh_key=verify, legacy_qop=legacy, private_exponent=server_x)
    client = q.Qn2Initiator(offer, legacy_qop=legacy, private_exponent=client_x)
    done, key_token = server.step(client.first_token())
    assert not done
    done, answer = server.step(client.second_token(key_token))
    assert done
    if verify:
        client.verification_answer(answer)
    else:
        assert answer == b""
    assert client.complete
    return client, server, key_token


class KnownValues(unittest.TestCase):
    def test_parcels_and_trailer(self):
        self.assertEqual(q.build_cipher_suite_parcel(), SPEC_SUITE_PARCEL)
        self.assertEqual(len(SPEC_SUITE_PARCEL), 73)
        parcel, qops = q.calculate_qops(SPEC_SUITE_PARCEL)
        self.assertEqual(parcel, bytes.fromhex("E364") + b"".join(bytes([0xE4 + i]) + GCM96_QOP_BODY for i in range(4)))
        self.assertEqual([x.mech_qop for x in qops], [0, 1, 2, 3])
        self.assertEqual(q.build_trailer(), bytes.fromhex("060D2B0601040181 3F01877401010900 0000001501"))
        token, oid = q.strip_trailer(b"token" + q.build_trailer())
        self.assertEqual((token, oid), (b"token", q.QN2_OID_DER))

    def test_header_builder(self):
        cases = [
            (q.build_sequence_header(7, 0x04, 2, 0, 5, side=1), "03078402000000000000000000000005"),
            (q.build_context_header(1, 1, 1, 0, 300, 0x15), "010101000000012C0000001500000000"),
            (q.build_context_header(1, 1, 2, 0, 300, 0x15), "010102000000012C0000000000000000"),
        ]
        for built, want in cases:
            self.assertEqual(built.hex().upper(), want.upper())
        h = q.TokenHeader(q.build_context_header(1, 1, 1, 0, 300, 0x15))
        self.assertEqual((h.capabilities, h.length), (0x15, 300))

    def test_answered_capabilities(self):
        cases = {0x15: 0x15, 0x11: 0x11, 0x05: 0x05, 0x01: 0x01, 0x1F: 0x15, 0x14: 0x00, 0x10: 0x00, 0x00: 0x00}
        self.assertEqual({offer: q.answer_capabilities(offer) for offer in cases}, cases)

    def test_header_acceptance(self):
        def hdr(*head, caps=b"\0\0\0\0"):
            return bytes(head) + b"\0\0\0\0" + caps + bytes(4)

        accepted = [hdr(3, 2, 1, 1), hdr(1, 3, 2, 0), hdr(3, 7, 0x84, 3), hdr(1, 1, 1, 0, caps=b"\0\0\0\x15")]
        refused = [hdr(1, 7, 0, 0), hdr(2, 1, 1, 0), hdr(1, 6, 1, 0), hdr(1, 1, 3, 0), hdr(1, 1, 1, 2),
                   hdr(1, 3, 2, 0, caps=b"\0\0\0\1"), b"\x01\x01\x01"]
        for raw in accepted:
            q.check_header(raw)
        for raw in refused:
            with self.subTest(raw=raw.hex()), self.assertRaises(q.Qn2Error) as cm:
                q.check_header(raw)
            self.assertEqual(cm.exception.minor, q.MINOR_HEADER)

    def test_sequence_check(self):
        cases = [(True, True, 10, 0), (True, True, 9, 2), (True, True, 7, 12), (True, True, 12, 16),
                 (True, False, 7, 4), (True, False, 12, 0), (False, False, 3, 0), (False, True, 9, 0)]
        for replay, oos, received, want in cases:
            self.assertEqual(q.check_token_sequence(10, received, replay, oos), want, (replay, oos, received))

    def test_iv_fold_and_group_texts(self):
        iv = bytes(range(40))
        want = bytearray((iv[i] + iv[16 + i]) & 0xFF for i in range(16))
        for i in range(8):
            want[i] = (want[i] + iv[32 + i]) & 0xFF
        self.assertEqual(q.fold_iv(iv), bytes(want))
        self.assertEqual(q.decode_key_text("05" + "0" * 158, 101), (5).to_bytes(80, "big"))
        self.assertEqual(q.decode_key_text("0" * 510 + "05", 103), (5).to_bytes(256, "big"))
        self.assertEqual({b: (g.size, g.g[-1], g.p[-1] & 1) for b, g in GROUPS.items()}, {640: (80, 5, 1), 2048: (256, 5, 1)})

    def test_old_form_token_lengths(self):
        cbc256 = q.Qop(q.CIPHER_AES, q.MODE_CBC, q.PADDING_PKCS5, 128, q.DIGEST_SHA256)
        key = bytes(range(16))
        seq = q.ProtectionContext(cbc256, key, key, q.CAP_SEQUENCE, None)
        legacy = q.ProtectionContext(LEGACY_CBC, key, b"", 0, None)
        cases = [  # context, header, message length, token length, length field
            (seq, q.build_sequence_header(7, q.FLAG_CONF, 0, 0, 1, 0), 10, 80, 64),
            (seq, q.build_sequence_header(7, 0, 0, 0, 1, 0), 10, 58, 58),
            (legacy, q.build_context_header(1, 3, 2, 0, 0, 0, q.FLAG_CONF), 12, 64, 48),
        ]
        for ctx, header, m, token_len, field in cases:
            token = ctx.old_wrap(b"m" * m, header)
            self.assertEqual((len(token), q.TokenHeader(token[-16:]).length), (token_len, field))
            self.assertEqual(ctx.old_unwrap(token, token[-16:]), b"m" * m)
        mic = seq.mic(b"abc", q.build_sequence_header(8, 0, 0, 0, 1, 0))
        self.assertEqual((len(mic), q.TokenHeader(mic[-16:]).length), (32 + 16, 32))


class IndependentLayouts(unittest.TestCase):
    """Tokens rebuilt here field by field from their byte layouts with the
    primitives of `cryptography`, not through the peer's own helpers."""

    key = bytes(range(100, 132))

    def test_der_wrap_token_gcm96(self):
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM

        ctx = q.ProtectionContext(q.Qop(), self.key, self.key[:16], 0x15, self.key[:16])
        header = q.build_sequence_header(7, q.FLAG_CONF, 2, 0, 0x1122, side=1)
        part, sent, mac, tag = ctx.new_wrap(b"hello", header, True)
        want_header = bytes.fromhex("03078402") + struct.pack(">I", 5 + 16 + 0 + 16) + struct.pack(">Q", 0x1122)
        self.assertEqual(sent, want_header)
        sealed = AESGCM(self.key[:16]).encrypt(want_header[4:16], b"hello" + want_header, None)
        self.assertEqual((part, tag, mac), (sealed[:-16], sealed[-16:], b""))
        fields = bytes.fromhex("C00103 C10107 C20184 C30102 C40125 C5021122")
        want = q.der_node(0, q.der_node(0, part, False) + q.der_node(1, fields, True) + q.der_node(3, tag, False), True)
        self.assertEqual(q.encode_wrap_token(part, sent, mac, tag), want)
        self.assertEqual(q.decode_wrap_token(want), (part, sent, b"", tag))

    def test_der_wrap_token_without_confidentiality(self):
        import hmac as hmac_mod

        ctx = q.ProtectionContext(q.Qop(), self.key, self.key[:16], 0x15, self.key[:16])
        header = q.build_sequence_header(7, 0, 0, 0, 1, side=0)
        part, sent, mac, tag = ctx.new_wrap(b"plain", header, False)
        self.assertEqual(q.TokenHeader(sent).length, 32 + 5 + 16)
        self.assertEqual((part, tag), (b"plain", b""))
        self.assertEqual(mac, hmac_mod.new(self.key[:16], b"plain" + sent, "sha256").digest())

    def test_old_form_cbc_with_sequence_numbers(self):
        import hashlib

        qop = q.Qop(mode=q.MODE_CBC, digest=q.DIGEST_SHA256)
        secret = self.key[:16]
        ctx = q.ProtectionContext(qop, secret, secret, q.CAP_SEQUENCE, None)
        token = ctx.old_wrap(b"ten bytes!", q.build_sequence_header(7, q.FLAG_CONF, 0, 0, 2, 0))
        header = bytes.fromhex("03070400") + struct.pack(">I", 64) + struct.pack(">Q", 2)
        k = hashlib.sha256(secret).digest()
        plain = b"ten bytes!" + hashlib.sha256(b"ten bytes!" + k + header).digest() + header
        padded = plain + bytes([6]) * 6
        enc = q.Cipher(q.algorithms.AES(secret), q.modes.CBC(header)).encryptor()
        self.assertEqual(token, enc.update(padded) + enc.finalize() + header)


class QopChoice(unittest.TestCase):
    def suites_without(self, rows_filter):
        return q.build_cipher_suite_parcel([r for r in q.CLIENT_SUITE_ROWS if rows_filter(r)])

    def test_acceptor_choice(self):
        no_gcm96 = self.suites_without(lambda r: not (r[2] == q.P_MODE and r[3] in (8, 9)))
        no_sha2 = self.suites_without(lambda r: not (r[0] == q.P_DIGEST and r[1] == q.DIGEST_SHA256))
        self.assertEqual(q.calculate_qops(no_gcm96)[1][0], q.Qop.from_name("AES-K128_GCM_PKCS5Padding_SHA2_DH-K2048"))
        self.assertEqual(q.calculate_qops(no_sha2)[1][3].mode, q.MODE_CBC)
        with self.assertRaises(q.Qn2Error) as cm:
            q.calculate_qops(self.suites_without(lambda r: r[0] != q.P_KEX))
        self.assertEqual(cm.exception.minor, q.MINOR_NO_COMMON_QOP)

    def test_qop_parcel_reader(self):
        shuffled = q.der_node(3, b"".join(
            q.der_node(4 + i, q.der_int(23, 7) + q.der_int(17, 6) + q.der_int(22, 2048) + q.der_int(16, 2)
                       + q.der_int(21, 128) + q.der_int(20, 4) + q.der_int(18, 5) + q.der_int(19, 9), True)
            for i in range(2)), True)
        self.assertEqual(q.decode_qop_parcel(shuffled), [q.Qop(mech_qop=0), q.Qop(mech_qop=1)])
        for bad in (q.der_node(4, b"", True), q.der_node(3, q.der_node(8, b"", True), True), b"\xe3\x05\xe4"):
            with self.assertRaises(q.Qn2Error) as cm:
                q.decode_qop_parcel(bad)
            self.assertEqual(cm.exception.minor, q.MINOR_BAD_QOP_PARCEL)


class KeyExchange(unittest.TestCase):
    def test_offers(self):
        # offer, answer, group bytes, parcel expected, legacy QOP of the acceptor
        cases = [(0x15, 0x15, 256, True, None), (0x11, 0x11, 80, False, LEGACY_GCM96),
                 (0x00, 0x00, 80, False, LEGACY_CBC), (0x01, 0x01, 80, False, LEGACY_CBC)]
        for offer, answer, size, with_parcel, legacy in cases:
            for verify in (False, True):
                with self.subTest(offer=offer, verify=verify):
                    client, server, token = exchange(offer, verify, legacy=legacy)
                    head = q.TokenHeader(token[:16])
                    init = q.InitMsg.decode(token[16:80])
                    self.assertEqual((head.version, head.msg_type, head.byte_var, head.client_or_server),
                                     (3 if offer & 1 else 1, 2, 1, 1))
                    self.assertEqual((head.capabilities, head.length), (answer, len(token) - 16))
                    self.assertEqual((init.p_len, init.g_len, init.public_len, init.verify_dh_key),
                                     (size, size, size, int(verify)))
                    self.assertEqual(init.parcel_len > 0, with_parcel)
                    self.assertEqual(len(token), 80 + 3 * size + init.parcel_len)
                    self.assertEqual(client.secret, server.secret)
                    self.assertEqual(len(server.secret), size)
                    self.round_trips(client, server)

    def round_trips(self, client, server):
        qops = range(4) if server.capabilities & q.CAP_QOP_PARCEL else range(1)
        # A legacy context has no HMAC key, so under 0x10 only the tag-only
        # confidential wrap works; the rest fails as the crypto layer would.
        needs_hmac = server.capabilities & q.CAP_ASN1_WRAP and not server.protection.contexts[0].hmac_key
        for qop in qops:
            for conf in (True, False):
                for sender, receiver in ((client, server), (server, client)):
                    msg = b"message %d" % qop * 7
                    if needs_hmac and not conf:
                        with self.assertRaises(q.Qn2Error) as cm:
                            sender.protection.wrap(msg, conf, qop)
                        self.assertEqual(cm.exception.minor, q.MINOR_NO_HMAC_KEY)
                        continue
                    got = receiver.protection.unwrap(sender.protection.wrap(msg, conf, qop))
                    self.assertEqual((got.message, got.conf, got.qop, got.supplementary), (msg, conf, qop, 0))
        if not needs_hmac:
            mic = client.protection.get_mic(b"signed", 0)
            self.assertEqual(server.protection.verify_mic(b"signed", mic), 0)

    def test_offer_without_sequence_bit_is_keyed_as_answered(self):
        # The answer to 0x14 is 0: the client runs the legacy exchange, so the
        # acceptor must use the 640-bit group and no parcel as well.
        client, server, token = exchange(0x14, legacy=LEGACY_CBC)
        self.assertEqual((q.TokenHeader(token).capabilities, q.InitMsg.decode(token[16:80]).p_len), (0, 80))
        self.assertEqual(server.capabilities, 0)
        self.round_trips(client, server)

    def test_legacy_offer_without_legacy_qop(self):
        for offer in (0x00, 0x11, 0x14):
            with self.assertRaises(q.Qn2Error) as cm:
                q.Qn2Acceptor(GROUPS).step(q.Qn2Initiator(offer).first_token())
            self.assertEqual(cm.exception.minor, q.MINOR_LEGACY_QOP)

    def test_key_split(self):
        secret = bytes(range(256))
        sizes = (128, 256, 192, 128)
        qops = [q.Qop(key_size=k, mech_qop=i) for i, k in enumerate(sizes)]
        contexts = q.derive_contexts(secret, 0x15, qops)
        self.assertEqual([c.cipher.key for c in contexts],
                         [secret[0:16], secret[16:48], secret[48:72], secret[72:88]])
        self.assertEqual([c.hmac_key for c in contexts], [c.cipher.key for c in contexts])
        with self.assertRaises(q.Qn2Error):
            q.derive_contexts(bytes(40), 0x15, [q.Qop(key_size=256)] * 4)
        with self.assertRaises(q.Qn2Error) as cm:
            q.derive_contexts(secret, 0x15, qops[:3])
        self.assertEqual(cm.exception.minor, q.MINOR_QOP_COUNT)

    def test_shared_secret_with_leading_zero_byte(self):
        self.assertEqual(q.secret_buffer(0x0102, 4), b"\x01\x02\x00\x00")
        group = GROUPS[2048]
        p = int.from_bytes(group.p, "big")
        client_x = (1 << 511) | 12345
        client_public = pow(5, client_x, p)
        server_x = next(x for x in range((1 << 511) + 1, (1 << 511) + 20000)
                        if pow(client_public, x, p) < 1 << (8 * 255))
        client, server, _ = exchange(server_x=server_x, client_x=client_x)
        value = pow(client_public, server_x, p)
        self.assertEqual(server.secret, value.to_bytes(255, "big") + b"\x00")
        self.assertEqual(client.secret, server.secret)
        self.assertEqual(server.protection.contexts[0].cipher.key, server.secret[:16])
        self.round_trips(client, server)

    def test_verification_with_wrong_secret(self):
        server = q.Qn2Acceptor(GROUPS, verify_dh_key=True)
        client = q.Qn2Initiator()
        second = bytearray(client.second_token(server.step(client.first_token())[1]))
        second[-1] ^= 1  # damage the wrapped proof
        with self.assertRaises(q.Qn2Error) as cm:
            server.step(bytes(second))
        self.assertEqual((cm.exception.minor, cm.exception.output), (q.MINOR_SECRET_MISMATCH, b"\x01"))
        with self.assertRaises(q.Qn2Error) as cm:
            client.verification_answer(b"\x01")
        self.assertEqual(cm.exception.minor, q.MINOR_SECRET_MISMATCH)

    def test_refused_tokens(self):
        client = q.Qn2Initiator()
        offer = client.first_token()
        bad_header = bytes([1, 2]) + offer[2:]
        long_parcel = offer[:36] + struct.pack(">I", 5000) + offer[40:]
        cases = [(b"", q.MINOR_TOKEN), (bad_header, q.MINOR_HEADER), (offer[:70], q.MINOR_TOKEN),
                 (long_parcel, q.MINOR_TOKEN)]
        for token, minor in cases:
            with self.subTest(token=token[:20].hex()), self.assertRaises(q.Qn2Error) as cm:
                q.Qn2Acceptor(GROUPS).step(token)
            self.assertEqual(cm.exception.minor, minor)
        size = GROUPS[2048].size
        p = int.from_bytes(GROUPS[2048].p, "big")
        for public in (0, 1, p - 1, p):
            server = q.Qn2Acceptor(GROUPS)
            server.step(offer)
            key = q.build_context_header(3, 1, 2, 0, size) + public.to_bytes(size, "big")
            with self.assertRaises(q.Qn2Error):
                server.step(key)
        server = q.Qn2Acceptor(GROUPS)
        server.step(offer)
        with self.assertRaises(q.Qn2Error) as cm:
            server.step(q.build_context_header(3, 1, 2, 0, 10) + bytes(10))
        self.assertEqual(cm.exception.minor, q.MINOR_TOKEN)

    def test_truncated_inputs_raise_only_qn2_errors(self):
        client, server, key_token = exchange()
        wrap = client.protection.wrap(b"payload")
        offer = q.Qn2Initiator().first_token()
        for data, run in ((key_token, lambda t: q.Qn2Initiator().second_token(t)),
                          (offer, lambda t: q.Qn2Acceptor(GROUPS).step(t)),
                          (wrap, lambda t: server.protection.unwrap(t)),
                          (offer + q.build_trailer(), q.strip_trailer)):
            for cut in range(0, len(data), max(1, len(data) // 97)):
                try:
                    run(data[:cut])
                except q.Qn2Error:
                    pass


class Protection(unittest.TestCase):
    def test_replay_and_qop_checks(self):
        client, server, _ = exchange()
        token = client.protection.wrap(b"once")
        self.assertEqual(server.protection.unwrap(token).supplementary, 0)
        self.assertEqual(server.protection.unwrap(token).supplementary, 0x02)
        self.assertEqual(server.protection.peer_seq, 3)
        legacy_client, _, _ = exchange(0x01, legacy=LEGACY_CBC)
        for call in (lambda: legacy_client.protection.wrap(b"x", True, 1),
                     lambda: client.protection.wrap(b"x", True, 4)):
            with self.assertRaises(q.Qn2Error) as cm:
                call()
            self.assertEqual((cm.exception.minor, cm.exception.major), (q.MINOR_BAD_INPUT, q.GSS_S_BAD_QOP))

    def test_server_flag_and_tampering(self):
        client, server, _ = exchange()
        part, header, mac, tag = q.decode_wrap_token(server.protection.wrap(b"from server", True, 3))
        self.assertEqual((header[0], header[1], header[2], header[3]), (3, 7, 0x84, 3))
        self.assertEqual((mac, len(tag)), (b"", 16))
        token = client.protection.wrap(b"secret text")
        part, header, mac, tag = q.decode_wrap_token(token)
        flipped = q.encode_wrap_token(part, header, mac, bytes([tag[0] ^ 1]) + tag[1:])
        with self.assertRaises(q.Qn2Error) as cm:
            server.protection.unwrap(flipped)
        self.assertEqual(cm.exception.minor, q.MINOR_TAG_MISMATCH)
        for garbage in (b"\xe0\x00", b"\x30\x03\x02\x01\x00", token[:-1], b"\xe0\x84\xff\xff\xff\xff"):
            with self.assertRaises(q.Qn2Error) as cm:
                server.protection.unwrap(garbage)
            self.assertEqual(cm.exception.minor, q.MINOR_BAD_WRAP_TOKEN)

    def test_mac_rules_of_der_form(self):
        key = bytes(range(32))
        cbc = q.ProtectionContext(q.Qop(mode=q.MODE_CBC, digest=q.DIGEST_SHA1), key, key, 0x15, key)
        gcm96 = q.ProtectionContext(q.Qop(), key, key, 0x15, key)
        header = q.build_sequence_header(7, q.FLAG_CONF, 0, 0, 1, 0)
        part, hdr, mac, tag = cbc.new_wrap(b"abc", header, True)
        self.assertEqual((len(mac), tag), (20, b""))
        with self.assertRaises(q.Qn2Error) as cm:
            cbc.new_unwrap(part, hdr, b"", b"")
        self.assertEqual(cm.exception.minor, q.MINOR_NO_MAC)
        part, hdr, mac, tag = gcm96.new_wrap(b"abc", header, True)
        self.assertEqual((mac, len(tag)), (b"", 16))
        self.assertEqual(gcm96.new_unwrap(part, hdr, b"", tag), b"abc")

    def test_old_form_embedded_header(self):
        client, server, _ = exchange(0x01, legacy=LEGACY_CBC)
        token = bytearray(client.protection.wrap(b"old form text"))
        token[-1] ^= 1  # the trailing header no longer matches the encrypted one
        with self.assertRaises(q.Qn2Error) as cm:
            server.protection.unwrap(bytes(token))
        self.assertEqual(cm.exception.minor, q.MINOR_EMBEDDED_HEADER)


class Messages(unittest.TestCase):
    def test_parcels_and_headers(self):
        self.assertEqual(q.make_parcel(8, bytes(65531))[:4], b"\x00\x08\xff\xff")
        self.assertEqual(q.make_parcel(8, bytes(65532))[:8], b"\x80\x08\x00\x00\x00\x01\x00\x04")
        big = q.make_message(1, 5, 0, 0, bytes(70000))
        self.assertEqual((big[3:5], big[8:10], q.body_length(big)), (b"\x00\x01", struct.pack(">H", 4464), 70000))
        body = q.make_parcel(8, b"ab") + q.make_parcel(9, bytes(70000))
        self.assertEqual([(f, len(b)) for f, b in q.parse_parcels(body)], [(8, 2), (9, 70000)])
        for bad in (b"\x00\x08\x00\x00", b"\x00\x08\x00\x09abc", b"\x00\x08"):
            with self.assertRaises(ValueError):
                q.parse_parcels(bad)

    def test_protected_message_round_trip(self):
        client, server, _ = exchange()
        clear = q.make_message(1, 3, 77, 0, q.make_parcel(36, b'"user","pw"'), nonce=9)
        sent = q.protect_message(clear, client.protection)
        self.assertEqual((sent[:1], sent[1], sent[2:24]), (clear[:1], 0x81, sent[2:24]))
        self.assertEqual(q.body_length(sent), len(sent) - 52)
        back, result = q.unprotect_message(sent, server.protection)
        self.assertEqual((back, result.conf), (clear, True))


class LoopbackLogon(unittest.TestCase):
    """The server end to end over a real loopback socket, driven by the peer's
    own initiator in place of the driver."""

    def run_logon(self, verify):
        server = q.LogonServer(verify_dh_key=verify, timeout=20).start()
        client = q.Qn2Initiator()
        with socket.create_connection(("127.0.0.1", server.port), timeout=20) as s:
            def exchange_message(msg):
                s.sendall(msg)
                header = q.LogonServer._read_exact(s, 52)
                return header + q.LogonServer._read_exact(s, q.body_length(header))

            reply = exchange_message(q.make_message(1, q.KIND_CONFIG, 0, 0, q.make_parcel(166, bytes(50))))
            self.assertEqual([f for f, _ in q.parse_parcels(reply[52:])], [q.PCL_CONFIGRESP, q.PCL_AUTHMECH])

            def sso(kind, step, token):
                req = q.make_parcel(q.PCL_SSOREQ, bytes([0, step]) + struct.pack(">H", len(token)) + token)
                reply = exchange_message(q.make_message(1, kind, 0, 0, req))
                body = dict(q.parse_parcels(reply[52:]))[q.PCL_SSORESP]
                return reply, body[6 : 6 + struct.unpack_from(">H", body, 4)[0]]

            reply, key_token = sso(q.KIND_ASSIGN, 0, client.first_token() + q.build_trailer())
            self.assertEqual(struct.unpack_from(">I", reply, 20)[0], q.LogonServer.SESSION_NUMBER)
            _, answer = sso(q.KIND_SSO, 2, client.second_token(key_token))
            if verify:
                client.verification_answer(answer)
            connect = q.make_message(1, q.KIND_CONNECT, 0, 0, q.make_parcel(q.PCL_LOGON, b'"u","p"'))
            reply = exchange_message(q.protect_message(connect, client.protection))
            self.assertTrue(reply[1] & 0x80)
            clear, _ = q.unprotect_message(reply, client.protection)
            self.assertEqual([f for f, _ in q.parse_parcels(clear[52:])], [q.PCL_SUCCESS, q.PCL_LSN, q.PCL_SECURITYPOLICY])
            exchange_message(q.make_message(1, q.KIND_LOGOFF, 0, 1, b""))
        record = server.join()
        self.assertIsNone(record.error)
        self.assertEqual((record.offer, record.answered, record.sso_steps), (0x15, 0x15, [0, 2]))
        self.assertEqual((record.logon_text, record.connect_conf, record.logged_off), (b'"u","p"', True, True))

    def test_logon(self):
        for verify in (False, True):
            with self.subTest(verify=verify):
                self.run_logon(verify)

    def test_loopback_only(self):
        with self.assertRaises(ValueError):
            q.LogonServer(host="0.0.0.0")


def driver_library():
    """The built library named by QSQL_LIBRARY; a missing one fails the test."""
    path = os.environ.get("QSQL_LIBRARY", "")
    if not path or not os.path.exists(path):
        raise AssertionError("QSQL_LIBRARY does not name the built driver library: %r" % path)
    return ctypes.CDLL(path)


class DriverLogon(unittest.TestCase):
    """The real driver logs on to the peer with QN2 and closes the session."""

    @staticmethod
    def take_error(lib, err):
        if not err.value:
            return ""
        text = ctypes.string_at(err.value).decode("utf-8", "replace")
        lib.goFreePointer(ctypes.c_uint64(0), err)
        return text

    def test_driver_logs_on(self):
        lib = driver_library()
        out_ptr = ctypes.POINTER(ctypes.c_void_p)
        lib.goParseParams.argtypes = [ctypes.c_char_p, out_ptr, ctypes.POINTER(ctypes.c_uint64)]
        lib.goCreateConnection.argtypes = [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_char_p, out_ptr,
                                           ctypes.POINTER(ctypes.c_uint64)]
        lib.goCloseConnection.argtypes = [ctypes.c_uint64, ctypes.c_uint64, out_ptr]
        lib.goFreePointer.argtypes = [ctypes.c_uint64, ctypes.c_void_p]
        for verify in (False, True):
            with self.subTest(verify=verify):
                server = q.LogonServer(verify_dh_key=verify, timeout=30).start()
                params = json.dumps({"host": "127.0.0.1", "dbs_port": str(server.port), "cop": "false",
                                     "sslmode": "DISABLE", "logmech": "QN2", "user": "peer_user",
                                     "password": "peer@pass", "connect_timeout": "20000"}).encode()
                log, handle, err = ctypes.c_uint64(), ctypes.c_uint64(), ctypes.c_void_p()
                lib.goParseParams(params, ctypes.byref(err), ctypes.byref(log))
                self.assertEqual(self.take_error(lib, err), "")
                lib.goCreateConnection(log, b"pypeer", params, ctypes.byref(err), ctypes.byref(handle))
                self.assertEqual(self.take_error(lib, err), "")
                lib.goCloseConnection(log, handle, ctypes.byref(err))
                self.assertEqual(self.take_error(lib, err), "")
                record = server.join()
                server.close()
                self.assertIsNone(record.error)
                self.assertEqual((record.offer, record.answered, record.connect_conf), (0x15, 0x15, True))
                self.assertEqual(record.logon_text, b'"peer_user","peer@pass"')
                self.assertTrue(record.logged_off)


if __name__ == "__main__":
    unittest.main()
