"""Independent QN2 peer for cross-checking the driver's key exchange.

This module speaks the acceptor (server) side of the QN2 Diffie-Hellman key
exchange and the QN2 message protection, built only on the Python standard
library and the `cryptography` package.  It shares no code with the C++
security library on purpose: a byte layout misread the same way on both
sides of our own code would otherwise go unnoticed.

Everything that touches bytes is a pure function or a small class over
`bytes`, so the self-tests can run without a socket.  `Qn2Initiator` is a
minimal client used only to drive `Qn2Acceptor` in those tests.
`LogonServer` wraps the acceptor in a one-logon database imitation
(Config, Assign, SSO, Connect and Logoff messages) on a loopback port, so
that the real driver can log on against it.

Layouts in short (all integers big-endian on the wire):

* token header, 16 bytes.  Context form: version, msgType, ByteVar,
  ClientOrServer, u32 length, u32 capabilities (msgType 1/2 with ByteVar 1
  only), flags byte, 3 zero bytes.  Sequence form (msgType 7/8 under
  capability 0x01): version 3, msgType, flags (| 0x80 from the server), QOP
  index, u32 length, u64 sequence number.
* key-exchange body (InitMsg), 64 bytes after the header: MethodVersion,
  |P|, |G|, |public key|, fVerifyDHKey, parcel length, encrypted logon data
  length, 36 reserved bytes; then P, G, public key and the parcel.
* capability bits: 0x01 sequence numbers, 0x04 QOP parcel and 2048-bit
  group, 0x10 DER wrap tokens.
"""

from __future__ import annotations

import hashlib
import hmac
import os
import secrets
import socket
import struct
import threading
from dataclasses import dataclass, replace
from typing import Optional

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM

# ---------------------------------------------------------------------------
# Status words
# ---------------------------------------------------------------------------

GSS_S_COMPLETE = 0x00000000
GSS_S_CONTINUE_NEEDED = 0x00000001
GSS_S_BAD_SIG = 0x00060000
GSS_S_NO_CONTEXT = 0x00080000
GSS_S_DEFECTIVE_TOKEN = 0x00090000
GSS_S_FAILURE = 0x000D0000
GSS_S_BAD_QOP = 0x000E0000

MINOR_SUCCESS = 0x23000190
MINOR_HEADER = 0xE3000199  # "Message header-trailor is not proper."
MINOR_TOKEN = 0xE300019D  # "Token different from expected one."
MINOR_SECRET_MISMATCH = 0xE300019F  # "Secret key different from that of peer."
MINOR_INTERNAL = 0xE30001A0
MINOR_NOT_READY = 0xE30001AD
MINOR_BAD_INPUT = 0xE30001AE
MINOR_QOP_COUNT = 0xE30001AF
MINOR_LEGACY_QOP = 0xE30001B0
MINOR_CONTINUE = 0x230001A4

# Protection-layer status numbers as the QN2 status mapper turns them into
# minor codes.
MINOR_NO_MAC = 0xE300019D  # status 2
MINOR_EMBEDDED_HEADER = 0xE30001A9  # status 5

# Framework and crypto-layer codes the peer reports in the same places.
MINOR_NO_COMMON_QOP = 0xE10000DD
MINOR_BAD_QOP_PARCEL = 0xE10000E1
MINOR_BAD_SUITE_PARCEL = 0xE10000E2
MINOR_BAD_TRAILER = 0xE10000C6
MINOR_BAD_WRAP_TOKEN = 0xE3000114
MINOR_TAG_MISMATCH = 0xE4000146
MINOR_DIGEST_MISMATCH = 0xE400012B
MINOR_NO_HMAC_KEY = 0xE4000148
MINOR_BAD_PADDING = 0xE4000117
MINOR_DH_PEER_KEY = 0xE40000E7
MINOR_BAD_LENGTH = 0xE4000114


class Qn2Error(Exception):
    """A refused token or a failed protection step, with its status words."""

    def __init__(self, minor: int, major: int = GSS_S_FAILURE, text: str = "", output: bytes = b""):
        self.minor = minor
        self.major = major
        self.output = output  # a token the failing step still hands to the peer
        super().__init__(text or "QN2 failure minor=0x%08X major=0x%08X" % (minor, major))


# ---------------------------------------------------------------------------
# Constants of the exchange
# ---------------------------------------------------------------------------

CAP_SEQUENCE = 0x01
CAP_QOP_PARCEL = 0x04
CAP_LDAP_ONE_LEG = 0x08
CAP_ASN1_WRAP = 0x10
CLIENT_OFFER = CAP_SEQUENCE | CAP_QOP_PARCEL | CAP_ASN1_WRAP  # 0x15

MSG_CLIENT_KEY = 1
MSG_SERVER_KEY = 2
MSG_WRAP_V1 = 3
MSG_MIC_V1 = 4
MSG_WRAP_V3 = 7
MSG_MIC_V3 = 8

FLAG_CONF = 0x04
FLAG_SERVER = 0x80

HEADER_LEN = 16
INITMSG_LEN = 64
KEYS_OFFSET = HEADER_LEN + INITMSG_LEN  # 80

QN2_OID_TEXT = "1.3.6.1.4.1.191.1.1012.1.1.9"

# Version the peer reports in MethodVersion (major, minor, maintenance,
# emergency); the client never checks it.
PEER_METHOD_VERSION = bytes([17, 20, 0, 0])

DH_GENERATOR = 5
DH_PRIVATE_BITS = 512  # private exponent length for every group size

# Algorithm numbers of the QOP records.
CIPHER_AES = 2
DIGEST_SHA1, DIGEST_SHA256, DIGEST_SHA512 = 4, 6, 7
KEX_DH = 5
PADDING_NONE, PADDING_PKCS5 = 0, 4
MODE_CBC, MODE_CFB, MODE_ECB, MODE_OFB = 1, 2, 3, 4
MODE_GCM, MODE_CCM, MODE_CTR, MODE_AEADGCM, MODE_GCM96 = 5, 6, 7, 8, 9
MODE_NAMES = {
    "CBC": MODE_CBC,
    "CFB": MODE_CFB,
    "ECB": MODE_ECB,
    "OFB": MODE_OFB,
    "GCM": MODE_GCM,
    "CCM": MODE_CCM,
    "CTR": MODE_CTR,
    "AEADGCM": MODE_AEADGCM,
    "GCM96": MODE_GCM96,
}
TAG_MODES = (MODE_GCM, MODE_CCM, MODE_AEADGCM, MODE_GCM96)
TAG_ONLY_MODES = (MODE_AEADGCM, MODE_GCM96)  # no HMAC beside the tag

# Parcel property tags.
P_CIPHER, P_DIGEST, P_KEX, P_MODE, P_PADDING, P_KEYSIZE, P_PKEYSIZE = 16, 17, 18, 19, 20, 21, 22

# The QN2 mechanism's "Default" QOP list, in preference order.
QN2_DEFAULT_QOP_NAMES = (
    "AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048",
    "AES-K192_GCM96_PKCS5Padding_SHA2_DH-K2048",
    "AES-K256_GCM96_PKCS5Padding_SHA2_DH-K2048",
    "AES-K128_AEADGCM_PKCS5Padding_SHA2_DH-K2048",
    "AES-K192_AEADGCM_PKCS5Padding_SHA2_DH-K2048",
    "AES-K256_AEADGCM_PKCS5Padding_SHA2_DH-K2048",
    "AES-K128_GCM_PKCS5Padding_SHA2_DH-K2048",
    "AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048",
    "AES-K192_GCM_PKCS5Padding_SHA2_DH-K2048",
    "AES-K192_CBC_PKCS5Padding_SHA1_DH-K2048",
    "AES-K256_GCM_PKCS5Padding_SHA2_DH-K2048",
    "AES-K256_CBC_PKCS5Padding_SHA1_DH-K2048",
)

# The client's cipher-suite table: (algorithm type, value, property type,
# property value), None for "no property".  Runs of equal type and value form
# one suite.
CLIENT_SUITE_ROWS = (
    [(P_CIPHER, CIPHER_AES, P_MODE, m) for m in (1, 3, 4, 2, 5, 6, 7, 8, 9)]
    + [(P_CIPHER, CIPHER_AES, P_PADDING, PADDING_PKCS5)]
    + [(P_CIPHER, CIPHER_AES, P_KEYSIZE, k) for k in (128, 192, 256)]
    + [(P_DIGEST, d, None, None) for d in (DIGEST_SHA1, DIGEST_SHA256, DIGEST_SHA512)]
    + [(P_KEX, KEX_DH, P_PKEYSIZE, 2048)]
)


# ---------------------------------------------------------------------------
# Token header
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class TokenHeader:
    raw: bytes

    @property
    def version(self) -> int:
        return self.raw[0]

    @property
    def msg_type(self) -> int:
        return self.raw[1]

    @property
    def byte_var(self) -> int:
        return self.raw[2]

    @property
    def client_or_server(self) -> int:
        return self.raw[3]

    @property
    def length(self) -> int:
        return struct.unpack_from(">I", self.raw, 4)[0]

    @property
    def capabilities(self) -> int:
        return struct.unpack_from(">I", self.raw, 8)[0]

    @property
    def is_sequence_form(self) -> bool:
        return self.msg_type in (MSG_WRAP_V3, MSG_MIC_V3)

    @property
    def flags(self) -> int:
        return self.raw[2] if self.is_sequence_form else self.raw[12]

    @property
    def qop(self) -> int:
        # The context form has no QOP: its bytes 8-11 are zero in every
        # per-message token, so QOP 0.
        return self.raw[3] if self.is_sequence_form else struct.unpack_from(">I", self.raw, 8)[0]

    @property
    def sequence(self) -> int:
        return struct.unpack_from(">Q", self.raw, 8)[0]


def build_context_header(
    version: int, msg_type: int, byte_var: int, side: int, length: int, capabilities: int = 0, flags: int = 0
) -> bytes:
    caps = capabilities if (msg_type in (MSG_CLIENT_KEY, MSG_SERVER_KEY) and byte_var == 1) else 0
    return struct.pack(">BBBBIIB3x", version, msg_type, byte_var, side, length, caps, flags)


def build_sequence_header(msg_type: int, flags: int, qop: int, length: int, seq: int, side: int) -> bytes:
    if side:
        flags |= FLAG_SERVER
    return struct.pack(">BBBBIQ", 3, msg_type, flags & 0xFF, qop & 0xFF, length, seq)


def set_header_length(header: bytes, length: int) -> bytes:
    return header[:4] + struct.pack(">I", length) + header[8:]


def check_header(raw: bytes) -> TokenHeader:
    """Accepts a received 16-byte header by the rules every QN2 reader applies."""
    if raw is None or len(raw) < HEADER_LEN:
        raise Qn2Error(MINOR_HEADER, text="token shorter than its header")
    raw = bytes(raw[:HEADER_LEN])
    version, msg_type = raw[0], raw[1]
    if version not in (1, 3):
        raise Qn2Error(MINOR_HEADER, text="header version %d" % version)
    if msg_type in (MSG_WRAP_V3, MSG_MIC_V3):
        if version != 3:
            raise Qn2Error(MINOR_HEADER, text="sequence header with version %d" % version)
    elif 1 <= msg_type <= 5:
        if raw[2] not in (1, 2) or raw[3] > 1:
            raise Qn2Error(MINOR_HEADER, text="bad ByteVar or side")
        if msg_type >= 3 and raw[8:12] != b"\0\0\0\0":
            raise Qn2Error(MINOR_HEADER, text="capabilities in a per-message header")
    else:
        raise Qn2Error(MINOR_HEADER, text="message type %d" % msg_type)
    return TokenHeader(raw)


def check_token_sequence(expected: int, received: int, replay: bool, out_of_sequence: bool) -> int:
    """Supplementary status bits for a received sequence number."""
    if not replay and not out_of_sequence:
        return 0
    if received == expected:
        return 0
    if replay and received == expected - 1:
        return 0x02
    if received < expected - 1:
        return 0x0C if out_of_sequence else 0x04
    if received > expected:
        return 0x10 if out_of_sequence else 0
    return 0


# ---------------------------------------------------------------------------
# Key-exchange body
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class InitMsg:
    method_version: bytes = b"\0\0\0\0"
    p_len: int = 0
    g_len: int = 0
    public_len: int = 0
    verify_dh_key: int = 0
    parcel_len: int = 0
    encrypted_logdata_len: int = 0

    def encode(self) -> bytes:
        return (
            bytes(self.method_version[:4]).ljust(4, b"\0")
            + struct.pack(
                ">IIIIII",
                self.p_len,
                self.g_len,
                self.public_len,
                self.verify_dh_key,
                self.parcel_len,
                self.encrypted_logdata_len,
            )
            + bytes(36)
        )

    @staticmethod
    def decode(body: bytes) -> "InitMsg":
        # Readers take only the first 24 bytes; the rest is reserved.
        if len(body) < INITMSG_LEN:
            raise Qn2Error(MINOR_TOKEN, GSS_S_DEFECTIVE_TOKEN, "key-exchange body too short")
        fields = struct.unpack_from(">IIIII", body, 4)
        return InitMsg(bytes(body[:4]), *fields)


def take(data: bytes, offset: int, length: int, what: str) -> bytes:
    """A bounds-checked slice: a declared length that runs past the token is refused."""
    if length < 0 or offset < 0 or offset + length > len(data):
        raise Qn2Error(MINOR_TOKEN, GSS_S_DEFECTIVE_TOKEN, "%s runs past the end of the token" % what)
    return bytes(data[offset : offset + length])


# ---------------------------------------------------------------------------
# Private-class DER (cipher-suite parcel, QOP parcel, wrap token)
# ---------------------------------------------------------------------------


def der_length(n: int) -> bytes:
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def der_node(tag: int, content: bytes, constructed: bool) -> bytes:
    assert tag < 31
    return bytes([(0xE0 if constructed else 0xC0) | tag]) + der_length(len(content)) + content


def der_int_content(value: int) -> bytes:
    """Minimal two's-complement contents of a signed integer."""
    n = 1
    while not -(1 << (8 * n - 1)) <= value < (1 << (8 * n - 1)):
        n += 1
    return value.to_bytes(n, "big", signed=True)


def der_int(tag: int, value: int) -> bytes:
    return der_node(tag, der_int_content(value), False)


@dataclass(frozen=True)
class DerNode:
    tag: int
    constructed: bool
    content: bytes

    def children(self) -> list["DerNode"]:
        return der_parse(self.content)

    def int_value(self) -> int:
        if self.constructed or not 1 <= len(self.content) <= 8:
            raise ValueError("not an integer")
        return int.from_bytes(self.content, "big", signed=True)


def der_parse(data: bytes) -> list[DerNode]:
    """The elements of one level; every element must be private class with a low tag."""
    nodes, pos = [], 0
    while pos < len(data):
        ident = data[pos]
        if ident & 0xC0 != 0xC0 or ident & 0x1F == 0x1F:
            raise ValueError("element 0x%02X is not a private low-tag element" % ident)
        pos += 1
        if pos >= len(data):
            raise ValueError("truncated length")
        first = data[pos]
        pos += 1
        if first < 0x80:
            length = first
        else:
            count = first & 0x7F
            if count == 0 or count > 4 or pos + count > len(data):
                raise ValueError("bad length form")
            length = int.from_bytes(data[pos : pos + count], "big")
            pos += count
        if pos + length > len(data):
            raise ValueError("element runs past its container")
        nodes.append(DerNode(ident & 0x1F, bool(ident & 0x20), bytes(data[pos : pos + length])))
        pos += length
    return nodes


def der_single(data: bytes) -> DerNode:
    nodes = der_parse(data)
    if len(nodes) != 1:
        raise ValueError("expected exactly one element")
    return nodes[0]


# ---------------------------------------------------------------------------
# Cipher suites and QOPs
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class Qop:
    cipher: int = CIPHER_AES
    mode: int = MODE_GCM96
    padding: int = PADDING_PKCS5
    key_size: int = 128
    digest: int = DIGEST_SHA256
    kex: int = KEX_DH
    pkey_size: int = 2048
    mech_qop: int = 0

    @property
    def key_bytes(self) -> int:
        return self.key_size // 8

    @staticmethod
    def from_name(name: str) -> "Qop":
        # "AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048"
        cipher_part, mode, padding, digest, kex_part = name.split("_")
        cipher_name, key = cipher_part.split("-K")
        kex_name, pkey = kex_part.split("-K")
        if cipher_name != "AES" or padding != "PKCS5Padding" or kex_name != "DH":
            raise ValueError("unsupported QOP name " + name)
        digests = {"SHA1": DIGEST_SHA1, "SHA2": DIGEST_SHA256, "SHA256": DIGEST_SHA256, "SHA512": DIGEST_SHA512}
        return Qop(CIPHER_AES, MODE_NAMES[mode], PADDING_PKCS5, int(key), digests[digest], KEX_DH, int(pkey))


QN2_DEFAULT_QOPS = tuple(Qop.from_name(n) for n in QN2_DEFAULT_QOP_NAMES)


def build_cipher_suite_parcel(rows=CLIENT_SUITE_ROWS) -> bytes:
    suites, current, key = [], b"", None
    for alg_type, alg_value, prop_type, prop_value in rows:
        if (alg_type, alg_value) != key:
            if key is not None:
                suites.append(der_node(2, current, True))
            key, current = (alg_type, alg_value), der_int(alg_type, alg_value)
        if prop_type is not None and prop_value is not None:
            current += der_int(prop_type, prop_value)
    if key is not None:
        suites.append(der_node(2, current, True))
    return der_node(1, b"".join(suites), True)


def parse_cipher_suites(parcel: bytes) -> list[list[tuple[int, int]]]:
    """The suites of a cipher-suite parcel, each a list of (tag, value) in order."""
    try:
        root = der_single(parcel)
        if root.tag != 1 or not root.constructed:
            raise ValueError("root is not [1] constructed")
        suites = []
        for suite in root.children():
            if suite.tag != 2 or not suite.constructed:
                raise ValueError("suite is not [2] constructed")
            items = []
            for item in suite.children():
                if item.constructed:
                    raise ValueError("constructed suite property")
                items.append((item.tag, item.int_value()))
            suites.append(items)
        return suites
    except ValueError as e:
        raise Qn2Error(MINOR_BAD_SUITE_PARCEL, text="cipher-suite parcel: %s" % e) from None


def suite_supports(suites, alg_tag: int, alg_value: int, prop_tag: int, prop_value: int) -> bool:
    """Whether one suite names the algorithm and the property (-1: any property)."""
    for suite in suites:
        alg_match = prop_match = other_algorithm = False
        for tag, value in suite:
            if tag == alg_tag:
                if value != alg_value:
                    other_algorithm = True
                    break
                alg_match = True
            elif tag == prop_tag and value == prop_value:
                prop_match = True
        if not other_algorithm and alg_match and (prop_match or prop_value == -1):
            return True
    return False


def qop_supported(qop: Qop, suites) -> bool:
    return (
        suite_supports(suites, P_CIPHER, qop.cipher, P_KEYSIZE, qop.key_size)
        and suite_supports(suites, P_CIPHER, qop.cipher, P_MODE, qop.mode)
        and suite_supports(suites, P_CIPHER, qop.cipher, P_PADDING, qop.padding)
        and suite_supports(suites, P_DIGEST, qop.digest, -1, -1)
        and suite_supports(suites, P_KEX, qop.kex, P_PKEYSIZE, qop.pkey_size)
    )


def encode_qop_parcel(qops) -> bytes:
    body = b""
    for level, q in enumerate(qops):
        props = (
            der_int(P_CIPHER, q.cipher)
            + der_int(P_MODE, q.mode)
            + der_int(P_PADDING, q.padding)
            + der_int(P_KEYSIZE, q.key_size)
            + der_int(P_DIGEST, q.digest)
            + der_int(P_KEX, q.kex)
            + der_int(P_PKEYSIZE, q.pkey_size)
        )
        body += der_node(4 + level, props, True)
    return der_node(3, body, True)


def decode_qop_parcel(parcel: bytes) -> list[Qop]:
    fields = {
        P_CIPHER: "cipher",
        P_DIGEST: "digest",
        P_KEX: "kex",
        P_MODE: "mode",
        P_PADDING: "padding",
        P_KEYSIZE: "key_size",
        P_PKEYSIZE: "pkey_size",
    }
    try:
        root = der_single(parcel)
        if root.tag != 3 or not root.constructed:
            raise ValueError("root is not [3] constructed")
        result = []
        for node in root.children():
            if not node.constructed or not 4 <= node.tag <= 7:
                raise ValueError("QOP element with tag %d" % node.tag)
            values = dict.fromkeys(fields.values(), 0)
            for item in node.children():
                if item.constructed:
                    raise ValueError("constructed QOP property")
                value = item.int_value()
                if item.tag in fields:
                    values[fields[item.tag]] = value
            result.append(Qop(mech_qop=node.tag - 4, **values))
        return result
    except ValueError as e:
        raise Qn2Error(MINOR_BAD_QOP_PARCEL, text="QOP parcel: %s" % e) from None


def calculate_qops(suite_parcel: bytes, default=QN2_DEFAULT_QOPS, low=(), medium=(), high=()):
    """The acceptor's choice of four QOPs from the client's suites, and its parcel."""
    suites = parse_cipher_suites(suite_parcel)
    chosen = next((q for q in default if qop_supported(q, suites)), None)
    if chosen is None:
        raise Qn2Error(MINOR_NO_COMMON_QOP, text="no Default QOP is supported by the client")
    result = [replace(chosen, mech_qop=0)]
    for index, level in enumerate((low, medium, high), start=1):
        if not level:
            result.append(replace(chosen, mech_qop=index))
            continue
        pick = next((q for q in level if qop_supported(q, suites)), None)
        result.append(replace(pick, mech_qop=index) if pick else replace(level[0], mech_qop=999))
    return encode_qop_parcel(result), result


# ---------------------------------------------------------------------------
# Library trailer on the initiator's first token
# ---------------------------------------------------------------------------


def oid_to_der_contents(dotted: str) -> bytes:
    parts = [int(p) for p in dotted.split(".")]
    values = [parts[0] * 40 + parts[1]] + parts[2:]
    out = bytearray()
    for v in values:
        chunk = [v & 0x7F]
        v >>= 7
        while v:
            chunk.append(0x80 | (v & 0x7F))
            v >>= 7
        out += bytes(reversed(chunk))
    return bytes(out)


QN2_OID_DER = oid_to_der_contents(QN2_OID_TEXT)


def build_trailer(oid_der: bytes = QN2_OID_DER) -> bytes:
    length = 2 + len(oid_der) + 6
    return bytes([0x06, len(oid_der)]) + oid_der + bytes([0]) + struct.pack(">I", length) + bytes([1])


def strip_trailer(token: bytes) -> tuple[bytes, bytes]:
    """Splits a first initiator token into (mechanism token, mechanism OID contents)."""
    if len(token) < 6 or token[-1] != 1 or token[-6] > 1 or token[-5:-3] != b"\0\0":
        raise Qn2Error(MINOR_BAD_TRAILER, GSS_S_DEFECTIVE_TOKEN, "no library trailer")
    count = token[-6]
    length = struct.unpack(">I", token[-5:-1])[0]
    if length > len(token) or token[len(token) - length] != 0x06:
        raise Qn2Error(MINOR_BAD_TRAILER, GSS_S_DEFECTIVE_TOKEN, "trailer length")
    start = len(token) - length
    n = token[start + 1]
    if length < 3 * count + n + 8:
        raise Qn2Error(MINOR_BAD_TRAILER, GSS_S_DEFECTIVE_TOKEN, "trailer OID length")
    if count == 1:
        qop_pos = start + 2 + n
        if token[qop_pos] != 0x46 or length != n + token[qop_pos + 1] + 10:
            raise Qn2Error(MINOR_BAD_TRAILER, GSS_S_DEFECTIVE_TOKEN, "trailer QOP OID")
    return bytes(token[:start]), bytes(token[start + 2 : start + 2 + n])


# ---------------------------------------------------------------------------
# Diffie-Hellman
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class DhGroup:
    p: bytes
    g: bytes

    @property
    def size(self) -> int:
        return len(self.p)


def decode_key_text(text: str, property_id: int = 0) -> bytes:
    """A group value from its configuration text: two hex digits per byte, most
    significant first.  The legacy generator text written as "05" followed by
    zeros means the value 5 and is turned around first."""
    text = text.strip()
    if property_id == 101 and len(text) == 160 and text == "05" + "0" * 158:
        text = "0" * 158 + "05"
    return bytes.fromhex(text)


def load_groups(source_dir: Optional[str] = None) -> dict[int, DhGroup]:
    """The 640-bit and 2048-bit groups of the built-in configuration, by bit size."""
    if source_dir is None:
        source_dir = os.environ.get("QSQL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
    groups = {}
    for bits in (640, 2048):
        path = os.path.join(source_dir, "src", "qngss", "config", "dh_prime_%d.hex" % bits)
        with open(path, "r", encoding="ascii") as f:
            p = decode_key_text(f.read())
        if len(p) * 8 != bits:
            raise ValueError("%s holds %d bits" % (path, len(p) * 8))
        groups[bits] = DhGroup(p, DH_GENERATOR.to_bytes(len(p), "big"))
    return groups


class DhKey:
    """One side's key pair in a group; the private exponent is 512 bits."""

    def __init__(self, group: DhGroup, private: Optional[int] = None):
        if group.size * 8 not in (512, 640, 1024, 2048) or len(group.g) != group.size:
            raise Qn2Error(0xE40000D4, GSS_S_NO_CONTEXT, "unsupported group size")
        self.group = group
        self._p = int.from_bytes(group.p, "big")
        self._x = private if private is not None else (secrets.randbits(DH_PRIVATE_BITS) | (1 << (DH_PRIVATE_BITS - 1)))
        self.public = pow(int.from_bytes(group.g, "big"), self._x, self._p).to_bytes(group.size, "big")

    def shared_secret(self, peer_public: bytes) -> bytes:
        """The secret as the crypto layer hands it out: its minimal big-endian
        bytes at the start of a zero-filled buffer of the group size (so a
        secret with leading zero bytes is followed by zeros, not preceded)."""
        if len(peer_public) != self.group.size:
            raise Qn2Error(MINOR_TOKEN, GSS_S_DEFECTIVE_TOKEN, "peer public key length")
        y = int.from_bytes(peer_public, "big")
        if not 1 < y < self._p - 1:
            raise Qn2Error(MINOR_DH_PEER_KEY, GSS_S_FAILURE, "peer public key out of range")
        return secret_buffer(pow(y, self._x, self._p), self.group.size)


def secret_buffer(value: int, size: int) -> bytes:
    minimal = value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")
    return minimal + bytes(size - len(minimal))


# ---------------------------------------------------------------------------
# AES in the crypto layer's modes
# ---------------------------------------------------------------------------


def fold_iv(iv: bytes) -> bytes:
    """Any IV length folded to one 16-byte block."""
    if len(iv) <= 16:
        return bytes(iv).ljust(16, b"\0")
    out = bytearray(iv[:16])
    pos = 16
    while pos + 16 <= len(iv):
        for i in range(16):
            out[i] = (out[i] + iv[pos + i]) & 0xFF
        pos += 16
    for i, b in enumerate(iv[pos:]):
        out[i] = (out[i] + b) & 0xFF
    return bytes(out)


def _pkcs_pad(data: bytes) -> bytes:
    pad = 16 - len(data) % 16
    return data + bytes([pad]) * pad


class AesCipher:
    def __init__(self, qop: Qop, key: bytes):
        if qop.cipher != CIPHER_AES or qop.key_size not in (128, 192, 256):
            raise Qn2Error(0xE4000108, text="not an AES QOP")
        if len(key) < qop.key_bytes:
            raise Qn2Error(0xE400010C, text="key shorter than the key size")
        self.qop = qop
        self.key = bytes(key[: qop.key_bytes])

    def encrypted_length(self, n: int) -> int:
        mode = self.qop.mode
        if mode in (MODE_CBC, MODE_ECB) or (mode in (MODE_CFB, MODE_OFB) and self.qop.padding == PADDING_PKCS5):
            return n // 16 * 16 + 16
        return n

    def _stream(self, iv16: bytes, encrypt: bool):
        mode = modes.CFB(iv16) if self.qop.mode == MODE_CFB else modes.OFB(iv16)
        c = Cipher(algorithms.AES(self.key), mode)
        return c.encryptor() if encrypt else c.decryptor()

    def encrypt(self, plain: bytes, iv: bytes) -> tuple[bytes, Optional[bytes]]:
        """(cipher text, 16-byte tag or None)."""
        iv16, mode = fold_iv(iv), self.qop.mode
        if mode in (MODE_CFB, MODE_OFB):
            data = _pkcs_pad(plain) if self.qop.padding == PADDING_PKCS5 else plain
            ctx = self._stream(iv16, True)
            return ctx.update(data) + ctx.finalize(), None
        if mode == MODE_CCM:
            out = AESCCM(self.key, tag_length=16).encrypt(iv16[4:], plain, None)
            return out[:-16], out[-16:]
        if mode in (MODE_GCM, MODE_AEADGCM, MODE_GCM96):
            nonce = iv16[4:] if mode == MODE_GCM96 else iv16
            ctx = Cipher(algorithms.AES(self.key), modes.GCM(nonce)).encryptor()
            out = ctx.update(plain) + ctx.finalize()
            return out, ctx.tag
        if mode in (MODE_CBC, MODE_ECB):
            m = modes.CBC(iv16) if mode == MODE_CBC else modes.ECB()
            ctx = Cipher(algorithms.AES(self.key), m).encryptor()
            return ctx.update(_pkcs_pad(plain)) + ctx.finalize(), None
        if mode == MODE_CTR:
            ctx = Cipher(algorithms.AES(self.key), modes.CTR(iv16)).encryptor()
            return ctx.update(plain) + ctx.finalize(), None
        raise Qn2Error(0xE4000111, text="mode %d not supported" % mode)

    def decrypt(self, data: bytes, iv: bytes, tag: Optional[bytes] = None) -> bytes:
        iv16, mode = fold_iv(iv), self.qop.mode
        if mode in (MODE_CFB, MODE_OFB):
            if self.qop.padding != PADDING_PKCS5:
                ctx = self._stream(iv16, False)
                return ctx.update(data) + ctx.finalize()
            if len(data) % 16:
                raise Qn2Error(MINOR_BAD_LENGTH, text="cipher text not a multiple of 16")
            ctx = self._stream(iv16, False)
            plain = ctx.update(data) + ctx.finalize()
            n = plain[-1] if plain else 0
            if n > 16:
                raise Qn2Error(0xE4000116, text="bad padding")
            if n and plain[-n:] != bytes([n]) * n:
                raise Qn2Error(MINOR_BAD_PADDING, text="bad padding")
            return plain[: len(plain) - n]
        if mode in TAG_MODES:
            if tag is None or len(tag) != 16:
                raise Qn2Error(MINOR_TAG_MISMATCH, text="no authentication tag")
            try:
                if mode == MODE_CCM:
                    return AESCCM(self.key, tag_length=16).decrypt(iv16[4:], data + tag, None)
                nonce = iv16[4:] if mode == MODE_GCM96 else iv16
                ctx = Cipher(algorithms.AES(self.key), modes.GCM(nonce, tag)).decryptor()
                return ctx.update(data) + ctx.finalize()
            except InvalidTag:
                raise Qn2Error(MINOR_TAG_MISMATCH if mode != MODE_CCM else 0xE4000109, text="tag mismatch") from None
        if mode in (MODE_CBC, MODE_ECB):
            if len(data) % 16 or not data:
                raise Qn2Error(MINOR_BAD_PADDING, text="cipher text not whole blocks")
            m = modes.CBC(iv16) if mode == MODE_CBC else modes.ECB()
            ctx = Cipher(algorithms.AES(self.key), m).decryptor()
            plain = ctx.update(data) + ctx.finalize()
            n = plain[-1]
            if not 1 <= n <= 16 or plain[-n:] != bytes([n]) * n:
                raise Qn2Error(MINOR_BAD_PADDING, text="bad padding")
            return plain[:-n]
        if mode == MODE_CTR:
            ctx = Cipher(algorithms.AES(self.key), modes.CTR(iv16)).decryptor()
            return ctx.update(data) + ctx.finalize()
        raise Qn2Error(0xE4000111, text="mode %d not supported" % mode)


_DIGESTS = {DIGEST_SHA1: hashlib.sha1, DIGEST_SHA256: hashlib.sha256, DIGEST_SHA512: hashlib.sha512}


def digest_of(qop: Qop, data: bytes) -> bytes:
    return _DIGESTS[qop.digest](data).digest()


# ---------------------------------------------------------------------------
# Message protection (one protection context per QOP index)
# ---------------------------------------------------------------------------


class ProtectionContext:
    """Keys and digest state for one QOP index.

    `secret` is the buffer the context is created from: the QOP's subkey under
    capability 0x04, the whole shared secret (or nothing) in legacy mode.
    Under capability 0x01 its digest K enters the old-form digests.
    """

    def __init__(self, qop: Qop, cipher_key: bytes, secret: bytes, capabilities: int, hmac_key: Optional[bytes]):
        self.qop = qop
        self.caps = capabilities
        self.cipher = AesCipher(qop, cipher_key)
        self.d = _DIGESTS[qop.digest]().digest_size
        self.hashed_secret = digest_of(qop, secret) if capabilities & CAP_SEQUENCE else None
        self.hmac_key = hmac_key
        self.last_wrap_digest_len = 0  # digest length of the latest sending HMAC/digest

    def hmac(self, data: bytes) -> bytes:
        if not self.hmac_key:
            raise Qn2Error(MINOR_NO_HMAC_KEY, text="no HMAC key")
        return hmac.new(self.hmac_key, data, _DIGESTS[self.qop.digest]).digest()

    def digest(self, data: bytes) -> bytes:
        return digest_of(self.qop, data)

    # DER form (capability 0x10) -------------------------------------------------

    def new_wrap(self, message: bytes, header: bytes, conf: bool):
        """(message part, header as sent, MAC or b"", tag or b"")."""
        m = len(message)
        if not conf:
            header = set_header_length(header, self.d + m + 16)
            mac = self.hmac(message + header)
            self.last_wrap_digest_len = self.d
            return message, header, mac, b""
        c = self.cipher.encrypted_length(m + 16)
        header = set_header_length(header, c + self.last_wrap_digest_len + 16)
        x, tag = self.cipher.encrypt(message + header, header)
        mac = b""
        if self.qop.mode not in TAG_ONLY_MODES:
            mac = self.hmac(x)
            self.last_wrap_digest_len = self.d
        return x, header, mac, tag or b""

    def new_unwrap(self, part: bytes, header: bytes, mac: bytes, tag: bytes) -> bytes:
        if header[0] != 3 or header[1] != MSG_WRAP_V3:
            raise Qn2Error(MINOR_HEADER, text="wrap header is not version 3 type 7")
        conf = bool(header[2] & FLAG_CONF)
        if not conf:
            if not mac:
                raise Qn2Error(MINOR_NO_MAC, text="wrap token without MAC")
            if not hmac.compare_digest(self.hmac(part + header), mac):
                raise Qn2Error(MINOR_DIGEST_MISMATCH, text="MAC mismatch")
            return part
        if self.qop.mode not in TAG_ONLY_MODES:
            if not mac:
                raise Qn2Error(MINOR_NO_MAC, text="wrap token without MAC")
            if not hmac.compare_digest(self.hmac(part), mac):
                raise Qn2Error(MINOR_DIGEST_MISMATCH, text="MAC mismatch")
        plain = self.cipher.decrypt(part, header, tag or None)
        if len(plain) < 16:
            raise Qn2Error(MINOR_TOKEN, text="decrypted wrap token too short")
        return plain[:-16]

    # Old form (no capability 0x10) ---------------------------------------------

    def old_wrap(self, message: bytes, header: bytes) -> bytes:
        conf = bool(TokenHeader(header).flags & FLAG_CONF)
        m, d = len(message), self.d
        if conf and self.qop.mode in TAG_MODES:
            raise Qn2Error(0xE4000111, text="the old token form has no room for a tag")
        if self.caps & CAP_SEQUENCE:
            if not conf:
                header = set_header_length(header, m + d + 16)
                return message + self.digest(message + self.hashed_secret + header) + header
            header = set_header_length(header, self.cipher.encrypted_length(m + d + 16))
            plain = message + self.digest(message + self.hashed_secret + header) + header
            return self.cipher.encrypt(plain, header)[0] + header
        if not conf:
            header = set_header_length(header, m + d + 16)
            return message + self.digest(message) + header
        x = self.cipher.encrypt(message + self.digest(message), bytes(16))[0]
        return x + set_header_length(header, len(x))

    def old_unwrap(self, token: bytes, header: bytes) -> bytes:
        d = self.d
        conf = bool(TokenHeader(header).flags & FLAG_CONF)
        if self.caps & CAP_SEQUENCE:
            if header[0] != 3 or header[1] != MSG_WRAP_V3:
                raise Qn2Error(MINOR_HEADER, text="wrap header is not version 3 type 7")
            if not conf:
                m = len(token) - 16 - d
                if m < 0:
                    raise Qn2Error(MINOR_TOKEN, text="wrap token too short")
                received = token[m : m + d]
                if not hmac.compare_digest(self.digest(token[:m] + self.hashed_secret + token[m + d :]), received):
                    raise Qn2Error(MINOR_DIGEST_MISMATCH, text="digest mismatch")
                return bytes(token[:m])
            plain = self.cipher.decrypt(token[:-16], header)
            if len(plain) < d + 16:
                raise Qn2Error(MINOR_TOKEN, text="wrap token too short")
            if plain[-16:] != header:
                raise Qn2Error(MINOR_EMBEDDED_HEADER, text="embedded header differs")
            m = len(plain) - d - 16
            if not hmac.compare_digest(self.digest(plain[:m] + self.hashed_secret + plain[-16:]), plain[m : m + d]):
                raise Qn2Error(MINOR_DIGEST_MISMATCH, text="digest mismatch")
            return plain[:m]
        if header[0] != 1 or header[1] != MSG_WRAP_V1:
            raise Qn2Error(MINOR_HEADER, text="wrap header is not version 1 type 3")
        if not conf:
            m = len(token) - 16 - d
            if m < 0 or not hmac.compare_digest(self.digest(token[:m]), token[m : m + d]):
                raise Qn2Error(MINOR_DIGEST_MISMATCH, text="digest mismatch")
            return bytes(token[:m])
        plain = self.cipher.decrypt(token[:-16], bytes(16))
        if len(plain) < d or not hmac.compare_digest(self.digest(plain[:-d]), plain[-d:]):
            raise Qn2Error(MINOR_DIGEST_MISMATCH, text="digest mismatch")
        return plain[:-d]

    # MIC -------------------------------------------------------------------------

    def mic(self, message: bytes, header: bytes) -> bytes:
        header = set_header_length(header, self.d)
        self.last_wrap_digest_len = self.d
        if self.caps & CAP_SEQUENCE and self.caps & CAP_ASN1_WRAP:
            return self.hmac(message + header) + header
        if self.caps & CAP_SEQUENCE:
            return self.digest(message + self.hashed_secret + header) + header
        return self.digest(message) + header


def encode_wrap_token(part: bytes, header: bytes, mac: bytes, tag: bytes) -> bytes:
    h = TokenHeader(header)
    fields = (
        der_int(0, struct.unpack("b", header[0:1])[0])
        + der_int(1, struct.unpack("b", header[1:2])[0])
        + der_int(2, struct.unpack("b", header[2:3])[0])
        + der_int(3, struct.unpack("b", header[3:4])[0])
        + der_int(4, struct.unpack(">i", header[4:8])[0])
        + der_int(5, struct.unpack(">q", header[8:16])[0])
    )
    assert h.is_sequence_form
    body = der_node(0, part, False) + der_node(1, fields, True)
    if mac:
        body += der_node(2, mac, False)
    if tag:
        body += der_node(3, tag, False)
    return der_node(0, body, True)


def decode_wrap_token(token: bytes) -> tuple[bytes, bytes, bytes, bytes]:
    """(message part, rebuilt 16-byte header, MAC or b"", tag or b"")."""
    try:
        if not token:
            raise ValueError("empty token")
        outer = der_single(token)
        if outer.tag != 0 or not outer.constructed or not outer.content:
            raise ValueError("outer element")
        found = {}
        for node in outer.children():
            found.setdefault((node.tag, node.constructed), node)
        part, hdr = found.get((0, False)), found.get((1, True))
        if part is None or hdr is None:
            raise ValueError("message part or header missing")
        values = {}
        for item in hdr.children():
            if not item.constructed:
                values.setdefault(item.tag, item.int_value())
        if any(t not in values for t in range(6)):
            raise ValueError("header field missing")
        header = bytes(v & 0xFF for v in (values[0], values[1], values[2], values[3])) + struct.pack(
            ">IQ", values[4] & 0xFFFFFFFF, values[5] & 0xFFFFFFFFFFFFFFFF
        )
        mac, tag = found.get((2, False)), found.get((3, False))
        return part.content, header, mac.content if mac else b"", tag.content if tag else b""
    except ValueError as e:
        raise Qn2Error(MINOR_BAD_WRAP_TOKEN, text="wrap token: %s" % e) from None


# ---------------------------------------------------------------------------
# Established context: wrap / unwrap / MIC for either side
# ---------------------------------------------------------------------------


@dataclass
class UnwrapResult:
    message: bytes
    conf: bool
    qop: int
    supplementary: int


class Qn2Protection:
    """Per-message services once the key exchange has produced its secret."""

    def __init__(self, side: int, capabilities: int, contexts: list, replay: bool = True, sequence: bool = True):
        self.side = side
        self.caps = capabilities
        self.contexts = contexts
        self.replay = replay
        self.out_of_sequence = sequence
        start = 1 if capabilities & CAP_SEQUENCE else 0
        self.my_seq = start
        self.peer_seq = start

    def _context(self, qop: int) -> ProtectionContext:
        valid = range(4) if self.caps & CAP_QOP_PARCEL else range(1)
        if qop not in valid:
            raise Qn2Error(MINOR_BAD_INPUT, GSS_S_BAD_QOP, "QOP %d not valid" % qop)
        return self.contexts[qop]

    def _header(self, msg_seq: int, msg_v1: int, flags: int, qop: int) -> bytes:
        if self.caps & CAP_SEQUENCE:
            return build_sequence_header(msg_seq, flags, qop, 0, self.my_seq, self.side)
        return build_context_header(1, msg_v1, 2, self.side, 0, 0, flags)

    def wrap(self, message: bytes, conf: bool = True, qop: int = 0) -> bytes:
        ctx = self._context(qop)
        header = self._header(MSG_WRAP_V3, MSG_WRAP_V1, FLAG_CONF if conf else 0, qop)
        if self.caps & CAP_ASN1_WRAP:
            out = encode_wrap_token(*ctx.new_wrap(bytes(message), header, conf))
        else:
            out = ctx.old_wrap(bytes(message), header)
        self.my_seq += 1
        return out

    def unwrap(self, token: bytes) -> UnwrapResult:
        if not token:
            raise Qn2Error(MINOR_BAD_INPUT, text="empty wrap token")
        if self.caps & CAP_ASN1_WRAP:
            part, header, mac, tag = decode_wrap_token(token)
            qop = header[3] if header[1] in (MSG_WRAP_V3, MSG_MIC_V3) else 0
            message = self._context(qop).new_unwrap(part, header, mac, tag)
        else:
            hdr = check_header(token[-16:])
            header, qop = hdr.raw, hdr.qop
            message = self._context(qop).old_unwrap(bytes(token), header)
        supplementary = 0
        if self.caps & CAP_SEQUENCE:
            received = struct.unpack_from(">Q", header, 8)[0]
            supplementary = check_token_sequence(self.peer_seq, received, self.replay, self.out_of_sequence)
        self.peer_seq += 1
        return UnwrapResult(message, bool(TokenHeader(header).flags & FLAG_CONF), qop, supplementary)

    def get_mic(self, message: bytes, qop: int = 0) -> bytes:
        ctx = self._context(qop)
        out = ctx.mic(bytes(message), self._header(MSG_MIC_V3, MSG_MIC_V1, 0, qop))
        self.my_seq += 1
        return out

    def verify_mic(self, message: bytes, token: bytes) -> int:
        if not token or len(token) < 16:
            raise Qn2Error(MINOR_HEADER, GSS_S_DEFECTIVE_TOKEN, "MIC token too short")
        hdr = check_header(token[-16:])
        want = (3, MSG_MIC_V3) if self.caps & CAP_SEQUENCE else (1, MSG_MIC_V1)
        if (hdr.version, hdr.msg_type) != want:
            raise Qn2Error(MINOR_HEADER, GSS_S_DEFECTIVE_TOKEN, "MIC header form")
        ctx = self._context(hdr.qop)
        expected = ctx.mic(bytes(message), hdr.raw)
        if len(token) != len(expected) or not hmac.compare_digest(expected[: ctx.d], token[: ctx.d]):
            raise Qn2Error(MINOR_DIGEST_MISMATCH, GSS_S_BAD_SIG, "MIC mismatch")
        supplementary = 0
        if self.caps & CAP_SEQUENCE:
            supplementary = check_token_sequence(self.peer_seq, hdr.sequence, self.replay, self.out_of_sequence)
        self.peer_seq += 1
        return supplementary


def derive_contexts(secret: bytes, capabilities: int, qops=None, legacy_qop: Optional[Qop] = None) -> list:
    """The key split: with 0x04 the four QOPs take consecutive, non-overlapping
    slices from the start of the secret (key size / 8 bytes each, in parcel
    order) as cipher and HMAC key; without it one context keyed from the start
    of the secret with the legacy QOP and no HMAC key."""
    if capabilities & CAP_QOP_PARCEL:
        if qops is None or len(qops) != 4:
            raise Qn2Error(MINOR_QOP_COUNT, text="exactly four QOPs are needed")
        contexts, offset = [], 0
        for q in qops:
            key = secret[offset : offset + q.key_bytes]
            if len(key) != q.key_bytes:
                raise Qn2Error(MINOR_TOKEN, GSS_S_DEFECTIVE_TOKEN, "QOP keys need more bytes than the secret has")
            contexts.append(ProtectionContext(q, key, key, capabilities, hmac_key=key))
            offset += q.key_bytes
        return contexts
    if legacy_qop is None:
        raise Qn2Error(MINOR_LEGACY_QOP, text="Legacy QOP (Quality of Protection) is disabled.")
    given = secret if capabilities & CAP_SEQUENCE else b""
    return [ProtectionContext(legacy_qop, secret, given, capabilities, hmac_key=None)]


# ---------------------------------------------------------------------------
# Acceptor (server) side of the key exchange
# ---------------------------------------------------------------------------


def answer_capabilities(offer: int) -> int:
    if not offer & CAP_SEQUENCE:
        return 0
    return (CAP_SEQUENCE | CAP_QOP_PARCEL if offer & CAP_QOP_PARCEL else CAP_SEQUENCE) | (offer & CAP_ASN1_WRAP)


class Qn2Acceptor:
    """Server legs of the QN2 exchange.

    step(token) returns (complete, output token); failures raise Qn2Error.
    """

    NEW, COMPUTE_KEY, COMPLETE = 0, 2, 4

    def __init__(
        self,
        groups: Optional[dict] = None,
        verify_dh_key: bool = False,
        legacy_qop: Optional[Qop] = None,
        default_qops=QN2_DEFAULT_QOPS,
        replay: bool = True,
        sequence: bool = True,
        private_exponent: Optional[int] = None,
    ):
        self.groups = groups if groups is not None else load_groups()
        self.verify_dh_key = verify_dh_key
        self.legacy_qop = legacy_qop
        self.default_qops = default_qops
        self.replay, self.sequence = replay, sequence
        self.private_exponent = private_exponent
        self.state = self.NEW
        self.offer = 0
        self.capabilities = 0
        self.qops = None
        self.dh: Optional[DhKey] = None
        self.secret: Optional[bytes] = None
        self.protection: Optional[Qn2Protection] = None

    def step(self, token: bytes) -> tuple[bool, bytes]:
        if self.state == self.NEW:
            return False, self._first_leg(token)
        if self.state == self.COMPUTE_KEY:
            return self._second_leg(token)
        if self.state == self.COMPLETE:
            return True, b""
        raise Qn2Error(MINOR_INTERNAL, text="context in state %d" % self.state)

    def _first_leg(self, token: bytes) -> bytes:
        if not token:
            raise Qn2Error(MINOR_TOKEN, text="no client offer")
        header = check_header(token)
        if header.msg_type != MSG_CLIENT_KEY or header.byte_var != 1 or header.client_or_server != 0:
            raise Qn2Error(MINOR_HEADER, text="not a client's first key token")
        init = InitMsg.decode(take(token, HEADER_LEN, INITMSG_LEN, "key-exchange body"))
        self.offer = header.capabilities
        # Keyed from what was answered, so that both sides agree (see
        # answer_capabilities): an offer with 0x04 or 0x10 but without 0x01 is
        # answered 0 and the client then runs the legacy exchange.
        self.capabilities = answer_capabilities(self.offer)
        if self.capabilities & CAP_QOP_PARCEL:
            suites = take(token, KEYS_OFFSET, init.parcel_len, "cipher-suite parcel")
            parcel, self.qops = calculate_qops(suites, self.default_qops)
            group = self.groups[2048]
        else:
            if self.legacy_qop is None:
                raise Qn2Error(MINOR_LEGACY_QOP, text="Legacy QOP (Quality of Protection) is disabled.")
            parcel, group = b"", self.groups[640]
        self.dh = DhKey(group, self.private_exponent)
        body = (
            InitMsg(
                PEER_METHOD_VERSION, group.size, len(group.g), len(group.g), int(self.verify_dh_key), len(parcel)
            ).encode()
            + group.p
            + group.g
            + self.dh.public
            + parcel
        )
        version = 3 if self.offer & CAP_SEQUENCE else 1
        head = build_context_header(version, MSG_SERVER_KEY, 1, 1, len(body), self.capabilities)
        self.state = self.COMPUTE_KEY
        return head + body

    def _second_leg(self, token: bytes) -> tuple[bool, bytes]:
        if not token:
            raise Qn2Error(MINOR_TOKEN, text="no client key token")
        header = check_header(token)
        if header.msg_type != MSG_CLIENT_KEY or header.byte_var != 2 or header.client_or_server != 0:
            raise Qn2Error(MINOR_HEADER, text="not a client's second key token")
        size = self.dh.group.size
        client_public = take(token, HEADER_LEN, size, "client public key")
        self.secret = self.dh.shared_secret(client_public)
        contexts = derive_contexts(self.secret, self.capabilities, self.qops, self.legacy_qop)
        self.protection = Qn2Protection(1, self.capabilities, contexts, self.replay, self.sequence)
        answer = b""
        if self.verify_dh_key:
            wrapped = token[HEADER_LEN + size :]
            try:
                proof = self.protection.unwrap(wrapped).message
            except Qn2Error:
                proof = None
            if proof != self.secret:
                raise Qn2Error(MINOR_SECRET_MISMATCH, text="Secret key different from that of peer.", output=b"\x01")
            answer = b"\x00"
        self.state = self.COMPLETE
        return True, answer


# ---------------------------------------------------------------------------
# Minimal initiator, used to exercise the acceptor in the self-tests
# ---------------------------------------------------------------------------


class Qn2Initiator:
    def __init__(
        self,
        offer: int = CLIENT_OFFER,
        legacy_qop: Optional[Qop] = None,
        private_exponent: Optional[int] = None,
        suite_parcel: Optional[bytes] = None,
    ):
        self.offer = offer
        self.legacy_qop = legacy_qop
        self.private_exponent = private_exponent
        self.suite_parcel = build_cipher_suite_parcel() if suite_parcel is None else suite_parcel
        self.capabilities = 0
        self.verify = False
        self.secret: Optional[bytes] = None
        self.qops = None
        self.protection: Optional[Qn2Protection] = None
        self.complete = False

    def first_token(self) -> bytes:
        body = InitMsg(PEER_METHOD_VERSION, parcel_len=len(self.suite_parcel)).encode() + self.suite_parcel
        return build_context_header(1, MSG_CLIENT_KEY, 1, 0, len(body), self.offer) + body

    def second_token(self, server_token: bytes) -> bytes:
        header = check_header(server_token)
        if header.msg_type != MSG_SERVER_KEY or header.client_or_server != 1:
            raise Qn2Error(MINOR_HEADER, text="not a server key token")
        init = InitMsg.decode(take(server_token, HEADER_LEN, INITMSG_LEN, "key-exchange body"))
        self.capabilities = header.capabilities
        pos = KEYS_OFFSET
        p = take(server_token, pos, init.p_len, "P")
        g = take(server_token, pos + init.p_len, init.g_len, "G")
        pos += init.p_len + init.g_len
        server_public = take(server_token, pos, init.public_len, "server public key")
        pos += init.public_len
        if self.capabilities & CAP_QOP_PARCEL:
            self.qops = decode_qop_parcel(take(server_token, pos, init.parcel_len, "QOP parcel"))
            if len(self.qops) != 4:
                raise Qn2Error(MINOR_QOP_COUNT, text="Invalid number of QOPs (Quality of Protection) are returned.")
        dh = DhKey(DhGroup(p, g), self.private_exponent)
        self.secret = dh.shared_secret(server_public)
        contexts = derive_contexts(self.secret, self.capabilities, self.qops, self.legacy_qop)
        self.protection = Qn2Protection(0, self.capabilities, contexts)
        body = dh.public
        self.verify = bool(init.verify_dh_key)
        if self.verify:
            body += self.protection.wrap(self.secret, conf=True, qop=0)
        else:
            self.complete = True
        version = 3 if self.capabilities & CAP_SEQUENCE else 1
        return build_context_header(version, MSG_CLIENT_KEY, 2, 0, len(body)) + body

    def verification_answer(self, answer: bytes) -> None:
        if not answer:
            raise Qn2Error(MINOR_TOKEN, text="no verification answer")
        if answer[0] != 0:
            raise Qn2Error(MINOR_SECRET_MISMATCH, text="Secret key different from that of peer.")
        self.complete = True


# ---------------------------------------------------------------------------
# Database messages (52-byte header and parcels)
# ---------------------------------------------------------------------------

MSG_HEADER_LEN = 52
KIND_ASSIGN, KIND_CONNECT, KIND_LOGOFF, KIND_CONFIG, KIND_SSO = 1, 3, 8, 10, 12
CLASS_REQUEST, CLASS_RESPONSE, CLASS_PROTECTED = 1, 2, 0x80

PCL_SUCCESS, PCL_FAILURE, PCL_LOGON, PCL_CONFIGRESP = 8, 9, 36, 43
PCL_CONNECT, PCL_LSN, PCL_ASSIGNRSP, PCL_SESSOPT = 88, 89, 101, 114
PCL_SSOREQ, PCL_SSORESP, PCL_CLIENTCONFIG, PCL_AUTHMECH = 132, 134, 166, 167
PCL_SECURITYPOLICY = 206

MAX_BODY = 16 << 20  # replies from a test driver never come near this


def make_parcel(flavor: int, body: bytes) -> bytes:
    if len(body) + 4 <= 0xFFFF:
        return struct.pack(">HH", flavor, len(body) + 4) + body
    return struct.pack(">HHI", flavor | 0x8000, 0, len(body) + 8) + body


def parse_parcels(body: bytes) -> list[tuple[int, bytes]]:
    """(cooked flavor, parcel body) pairs; a malformed walk raises ValueError."""
    out, pos = [], 0
    while pos < len(body):
        if pos + 4 > len(body):
            raise ValueError("truncated parcel header")
        raw, length = struct.unpack_from(">HH", body, pos)
        head = 4
        if raw & 0x8000:
            if pos + 8 > len(body):
                raise ValueError("truncated long parcel header")
            length, head = struct.unpack_from(">I", body, pos + 4)[0], 8
        if length < head or pos + length > len(body):
            raise ValueError("parcel length %d out of bounds" % length)
        out.append((raw & 0x7FFF, bytes(body[pos + head : pos + length])))
        pos += length
    return out


def make_message(msg_class: int, kind: int, session: int, request: int, parcels: bytes, nonce: int = 0) -> bytes:
    n = len(parcels)
    header = bytearray(MSG_HEADER_LEN)
    header[0], header[1], header[2] = 3, msg_class, kind
    struct.pack_into(">H", header, 3, n >> 16)
    header[5] = 7
    struct.pack_into(">H", header, 8, n & 0xFFFF)
    struct.pack_into(">I", header, 20, session)
    struct.pack_into(">Q", header, 24, nonce)
    struct.pack_into(">I", header, 32, request)
    header[37] = 191
    return bytes(header) + parcels


def body_length(header: bytes) -> int:
    return (struct.unpack_from(">H", header, 3)[0] << 16) | struct.unpack_from(">H", header, 8)[0]


def with_body_length(message: bytes) -> bytes:
    n = len(message) - MSG_HEADER_LEN
    m = bytearray(message)
    struct.pack_into(">H", m, 3, n >> 16)
    struct.pack_into(">H", m, 8, n & 0xFFFF)
    return bytes(m)


def protect_message(message: bytes, protection: Qn2Protection, conf: bool = True, qop: int = 0) -> bytes:
    """Header bytes 0-23 stay clear; the rest is replaced by the wrap token."""
    m = bytearray(message[:24] + protection.wrap(message[24:], conf, qop))
    m[1] |= CLASS_PROTECTED
    return with_body_length(bytes(m))


def unprotect_message(message: bytes, protection: Qn2Protection) -> tuple[bytes, UnwrapResult]:
    result = protection.unwrap(message[24:])
    m = bytearray(message[:24] + result.message)
    m[1] &= 0x7F
    return with_body_length(bytes(m)), result


def sso_request_token(body: bytes) -> tuple[int, bytes]:
    """(step number, token) of a PCLSSOREQ body."""
    if len(body) < 4:
        raise ValueError("SSO request body too short")
    n = struct.unpack_from(">H", body, 2)[0]
    if 4 + n > len(body):
        raise ValueError("SSO token runs past its parcel")
    return body[1], bytes(body[4 : 4 + n])


def sso_response_parcel(token: bytes) -> bytes:
    if len(token) > 0xFFFF:
        raise ValueError("token too long for a 16-bit length")
    return make_parcel(PCL_SSORESP, bytes(4) + struct.pack(">H", len(token)) + token)


def config_response_body() -> bytes:
    body = struct.pack(">IIHH", 1, 1, 1, 0)  # first session, first request, max sessions, no IFPs
    body += struct.pack(">HH", 1, 0)  # one AMP numbered 0
    body += struct.pack(">BBH", 191, 0, 0)  # default charset, unused, no charset entries
    body += b"N" + b"\x01"  # no in-doubt sessions; extension area follows
    items = [
        (1, b"T"),
        (11, bytes(3)),
        (13, b"QN2 cross-check peer".ljust(30) + b"17.20.03.18".ljust(32)),
        (14, bytes(4)),
    ]
    for item_id, value in items:
        body += struct.pack(">HH", item_id, len(value)) + value
    return body


def authmech_parcel(oid_der: bytes = QN2_OID_DER, default: bool = True) -> bytes:
    records = struct.pack(">HHII", 16, 12, 3, 1) if default else b""
    body = struct.pack(">II", 1 if records else 0, len(oid_der)) + oid_der + records
    return make_parcel(PCL_AUTHMECH, body)


# ---------------------------------------------------------------------------
# One-logon database imitation on a loopback port
# ---------------------------------------------------------------------------


@dataclass
class LogonRecord:
    """What the server saw; the tests assert on it."""

    offer: int = 0
    answered: int = 0
    sso_steps: list = None
    logon_text: bytes = b""
    connect_conf: Optional[bool] = None
    connect_qop: Optional[int] = None
    connect_parcels: list = None
    error: Optional[str] = None
    logged_off: bool = False


class LogonServer:
    """Answers one driver session: Config, Assign, SSO..., Connect, Logoff.

    Binds only to a loopback address.  Every socket operation has a time limit,
    and the server handles a single connection, then stops.
    """

    SESSION_NUMBER = 4242

    def __init__(
        self,
        host: str = "127.0.0.1",
        verify_dh_key: bool = False,
        security_policy: tuple = (0, 0, 0),
        timeout: float = 30.0,
        groups: Optional[dict] = None,
    ):
        if not (host.startswith("127.") or host == "::1"):
            raise ValueError("the peer listens on loopback addresses only")
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(1)
        self.listener.settimeout(timeout)
        self.port = self.listener.getsockname()[1]
        self.timeout = timeout
        self.acceptor = Qn2Acceptor(groups, verify_dh_key=verify_dh_key)
        self.policy = security_policy
        self.record = LogonRecord(sso_steps=[], connect_parcels=[])
        self._thread: Optional[threading.Thread] = None
        self._nonce = 0

    def start(self) -> "LogonServer":
        self._thread = threading.Thread(target=self._run, name="qn2-peer", daemon=True)
        self._thread.start()
        return self

    def join(self, timeout: Optional[float] = None) -> LogonRecord:
        if self._thread is not None:
            self._thread.join(self.timeout if timeout is None else timeout)
        return self.record

    def close(self) -> None:
        try:
            self.listener.close()
        except OSError:
            pass

    def _run(self) -> None:
        try:
            conn, _ = self.listener.accept()
        except OSError as e:
            self.record.error = "accept: %s" % e
            self.close()
            return
        with conn:
            conn.settimeout(self.timeout)
            try:
                while not self.record.logged_off:
                    message = self._receive(conn)
                    if message is None:
                        break
                    conn.sendall(self._answer(message))
            except (OSError, ValueError, Qn2Error) as e:
                self.record.error = "%s: %s" % (type(e).__name__, e)
        self.close()

    @staticmethod
    def _read_exact(conn: socket.socket, n: int) -> Optional[bytes]:
        buf = bytearray()
        while len(buf) < n:
            chunk = conn.recv(n - len(buf))
            if not chunk:
                if buf:
                    raise ValueError("connection closed inside a message")
                return None
            buf += chunk
        return bytes(buf)

    def _receive(self, conn: socket.socket) -> Optional[bytes]:
        header = self._read_exact(conn, MSG_HEADER_LEN)
        if header is None:
            return None
        n = body_length(header)
        if n > MAX_BODY:
            raise ValueError("message body of %d bytes refused" % n)
        body = self._read_exact(conn, n) if n else b""
        if body is None:
            raise ValueError("connection closed before the message body")
        return header + body

    def _reply(self, kind: int, parcels: bytes, request: int) -> bytes:
        self._nonce += 1
        return make_message(CLASS_RESPONSE, kind, self.SESSION_NUMBER, request, parcels, self._nonce)

    def _failure(self, kind: int, request: int, code: int, text: str) -> bytes:
        msg = text.encode()
        body = struct.pack(">HHHH", 1, 0, code, len(msg)) + msg
        return self._reply(kind, make_parcel(PCL_FAILURE, body), request)

    def _answer(self, message: bytes) -> bytes:
        protected = bool(message[1] & CLASS_PROTECTED)
        if protected:
            if self.acceptor.protection is None:
                raise Qn2Error(MINOR_NOT_READY, text="protected message before the key exchange")
            message, unwrapped = unprotect_message(message, self.acceptor.protection)
        kind = message[2]
        request = struct.unpack_from(">I", message, 32)[0]
        parcels = parse_parcels(message[MSG_HEADER_LEN:])
        if kind == KIND_CONFIG:
            return self._reply(kind, make_parcel(PCL_CONFIGRESP, config_response_body()) + authmech_parcel(), request)
        if kind in (KIND_ASSIGN, KIND_SSO):
            return self._answer_token(kind, request, parcels)
        if kind == KIND_CONNECT:
            if not protected:
                raise Qn2Error(MINOR_BAD_INPUT, text="Connect message not protected")
            self.record.connect_conf, self.record.connect_qop = unwrapped.conf, unwrapped.qop
            self.record.connect_parcels = [f for f, _ in parcels]
            self.record.logon_text = next((b for f, b in parcels if f == PCL_LOGON), b"")
            success = struct.pack(">HIHHHH", 1, 0, 0, 0, 0, 0)
            policy = struct.pack(">BBHI", self.policy[0], self.policy[1], 0, self.policy[2])
            reply = self._reply(
                kind,
                make_parcel(PCL_SUCCESS, success)
                + make_parcel(PCL_LSN, struct.pack(">I", 0))
                + make_parcel(PCL_SECURITYPOLICY, policy),
                request,
            )
            return protect_message(reply, self.acceptor.protection, conf=True)
        if kind == KIND_LOGOFF:
            self.record.logged_off = True
            reply = self._reply(kind, make_parcel(PCL_SUCCESS, struct.pack(">HIHHHH", 1, 0, 0, 0, 0, 0)), request)
            return protect_message(reply, self.acceptor.protection) if protected else reply
        reply = self._failure(kind, request, 3706, "The QN2 peer answers logon messages only.")
        return protect_message(reply, self.acceptor.protection) if protected else reply

    def _answer_token(self, kind: int, request: int, parcels) -> bytes:
        body = next((b for f, b in parcels if f == PCL_SSOREQ), None)
        if body is None:
            return self._failure(kind, request, 8017, "No SSO request parcel.")
        step, token = sso_request_token(body)
        self.record.sso_steps.append(step)
        if kind == KIND_ASSIGN:
            token, oid = strip_trailer(token)
            if oid != QN2_OID_DER:
                return self._failure(kind, request, 8017, "The logon mechanism is not QN2.")
        try:
            _, out = self.acceptor.step(token)
        except Qn2Error as e:
            self.record.error = str(e)
            if e.output:
                # The verification answer 1 travels like any token: the
                # client's third leg reports the mismatch itself.
                return self._reply(kind, sso_response_parcel(e.output), request)
            return self._failure(kind, request, 8017, "The QN2 key exchange failed: %s" % e)
        if kind == KIND_ASSIGN:
            self.record.offer = self.acceptor.offer
            self.record.answered = self.acceptor.capabilities
            assign = bytearray(94)
            struct.pack_into(">H", assign, 92, 1)
            return self._reply(kind, make_parcel(PCL_ASSIGNRSP, bytes(assign)) + sso_response_parcel(out), request)
        return self._reply(kind, sso_response_parcel(out), request)
