/*
 * Runs the server's half of a Kerberos logon over GSS-API, then protects messages with the context
 * it set up. accept() takes two client tokens in order: acceptFirst() establishes the context,
 * records the principal and builds the reply, and acceptLogonData() unwraps the logon data and
 * completes the logon. Messages travel behind a 16-byte header, which readHeader() checks and
 * frame() writes. The flags m_bAwaitingLogonData, m_bComplete and m_bFailed hold the position in
 * this exchange, and the first two also decide when unwrap() and wrap() may use m_pContext.
 */
#include "testdb/KerberosAcceptor.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

namespace testdb {

namespace {

constexpr std::size_t kHeader = 16;
constexpr std::uint8_t kVersion = 2;
constexpr std::uint8_t kClientContext = 1;
constexpr std::uint8_t kServerContext = 2;
constexpr std::uint8_t kWrapped = 3;
constexpr std::uint8_t kFirst = 1;
constexpr std::uint8_t kLogonData = 5;
constexpr std::uint8_t kNone = 255;
constexpr std::uint32_t kCapLogonData = 2;

// The header fields the server looks at, in host byte order. uLength counts the body alone,
// without the 16 header bytes.
struct Header {
    std::uint8_t uVersion = 0;
    std::uint8_t uType = 0;
    std::uint8_t uSequence = 0;
    std::uint32_t uLength = 0;
    std::uint32_t uCapabilities = 0;
};

// Reads a big-endian number; bytes 00 00 01 2C give 300. Each byte is widened to unsigned 32 bits
// before its shift, since a top byte of 0x80 or more would not fit a signed int.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// Reads a header and checks that the body length matches what follows it.
std::expected<Header, std::string> readHeader(std::span<const std::uint8_t> token) {
    // Must come first: the reads below go up to byte 12, and subtracting kHeader from a smaller
    // size would wrap around.
    if (token.size() < kHeader) {
        return std::unexpected("Kerberos token shorter than its header");
    }
    Header h;
    h.uVersion = token[0];
    h.uType = token[1];
    h.uSequence = token[2];
    h.uLength = be32(token.data() + 4);
    h.uCapabilities = be32(token.data() + 9);
    if (h.uVersion < kVersion) {
        return std::unexpected("Kerberos token of an old protocol version");
    }
    // The match is exact, so both missing and trailing bytes are refused: a 20-byte token must
    // state a length of 4.
    if (h.uLength != token.size() - kHeader) {
        return std::unexpected("Kerberos token length does not match its header");
    }
    return h;
}

// Writes the layout readHeader() reads, with length and capabilities big-endian: a 300-byte body
// puts 1 in byte 6 and 44 in byte 7. Bytes 13 to 15 stay zero.
std::vector<std::uint8_t> frame(std::uint8_t uType, std::uint8_t uSequence,
                                std::uint32_t uCapabilities, std::span<const std::uint8_t> body) {
    // Sized whole at once: the body is copied into place, never inserted.
    std::vector<std::uint8_t> out(kHeader + body.size(), 0);
    out[0] = kVersion;
    out[1] = uType;
    out[2] = uSequence;
    out[3] = 1;  // server side
    const auto n = static_cast<std::uint32_t>(body.size());
    out[4] = static_cast<std::uint8_t>(n >> 24);
    out[5] = static_cast<std::uint8_t>(n >> 16);
    out[6] = static_cast<std::uint8_t>(n >> 8);
    out[7] = static_cast<std::uint8_t>(n);
    out[8] = 1;  // library type 2
    out[9] = static_cast<std::uint8_t>(uCapabilities >> 24);
    out[10] = static_cast<std::uint8_t>(uCapabilities >> 16);
    out[11] = static_cast<std::uint8_t>(uCapabilities >> 8);
    out[12] = static_cast<std::uint8_t>(uCapabilities);
    std::copy(body.begin(), body.end(), out.begin() + kHeader);
    return out;
}

// The library's text for a failed call: its major and minor messages.
std::string statusText(const char* pszCall, OM_uint32 uMajor, OM_uint32 uMinor) {
    std::string s = std::string(pszCall) + " failed: ";
    for (const auto& [uCode, nType] :
         {std::pair{uMajor, GSS_C_GSS_CODE}, std::pair{uMinor, GSS_C_MECH_CODE}}) {
        OM_uint32 uContext = 0;
        // gss_display_status gives one message per call and leaves uContext non-zero while more
        // remain. If the major code has no text, the break ends this loop only and the minor code
        // is still tried.
        do {
            OM_uint32 uIgnored = 0;
            gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
            if (GSS_ERROR(
                    gss_display_status(&uIgnored, uCode, nType, GSS_C_NO_OID, &uContext, &text))) {
                break;
            }
            s.append(static_cast<const char*>(text.value), text.length).append("; ");
            gss_release_buffer(&uIgnored, &text);
        } while (uContext != 0);
    }
    return s;
}

}  // namespace

KerberosAcceptor::~KerberosAcceptor() {
    fail();
    OPENSSL_cleanse(m_sLogonData.data(), m_sLogonData.size());
}

// Deletes the context and clears the pointer, so a repeated call, such as the destructor's after a
// failed logon, does nothing.
void KerberosAcceptor::fail() {
    if (m_pContext != nullptr) {
        OM_uint32 uMinor = 0;
        auto ctx = static_cast<gss_ctx_id_t>(m_pContext);
        gss_delete_sec_context(&uMinor, &ctx, GSS_C_NO_BUFFER);
        m_pContext = nullptr;
    }
}

std::expected<SecurityAcceptor::Step, std::string> KerberosAcceptor::accept(
    std::span<const std::uint8_t> token) {
    if (m_bFailed) {
        return std::unexpected("the Kerberos logon already failed on this session");
    }
    // Returns without calling fail(), so an extra token after completion leaves the context usable
    // by wrap() and unwrap().
    if (m_bComplete) {
        return std::unexpected("the Kerberos logon is already complete");
    }
    auto step = m_bAwaitingLogonData ? acceptLogonData(token) : acceptFirst(token);
    if (!step) {
        m_bFailed = true;
        fail();
    }
    return step;
}

std::expected<SecurityAcceptor::Step, std::string> KerberosAcceptor::acceptFirst(
    std::span<const std::uint8_t> token) {
    auto h = readHeader(token);
    if (!h) {
        return std::unexpected(h.error());
    }
    if (h->uType != kClientContext || h->uSequence != kFirst) {
        return std::unexpected("the first Kerberos token is not a client's first context token");
    }
    gss_buffer_desc input = viewBuffer<gss_buffer_desc>(token.subspan(kHeader));
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    gss_name_t source = GSS_C_NO_NAME;
    gss_OID mech = GSS_C_NO_OID;
    OM_uint32 uFlags = 0;
    OM_uint32 uMinor = 0;
    auto ctx = static_cast<gss_ctx_id_t>(m_pContext);
    const OM_uint32 uMajor = gss_accept_sec_context(&uMinor, &ctx, GSS_C_NO_CREDENTIAL, &input,
                                                    GSS_C_NO_CHANNEL_BINDINGS, &source, &mech,
                                                    &output, &uFlags, nullptr, nullptr);
    // Stored before the status check because a failing call can still leave a context behind;
    // accept() then deletes it through fail().
    m_pContext = ctx;
    std::vector<std::uint8_t> apRep = takeBuffer(output, false, gss_release_buffer);
    if (GSS_ERROR(uMajor)) {
        recordFailure(uMajor, uMinor);
        return std::unexpected(statusText("gss_accept_sec_context", uMajor, uMinor));
    }
    // Releases the name on each return path from here on, including the refusals below.
    struct NameGuard {
        gss_name_t& n;
        ~NameGuard() {
            OM_uint32 u = 0;
            gss_release_name(&u, &n);
        }
    } guard{source};
    // GSS_ERROR does not count GSS_S_CONTINUE_NEEDED as an error, so that status is caught here:
    // this exchange has one client context token.
    if (uMajor != GSS_S_COMPLETE) {
        return std::unexpected("the Kerberos context needs more than one client token");
    }
    // Mutual authentication produces the reply that proves the server to the client, and that
    // reply is the body of the token framed below.
    if ((uFlags & GSS_C_MUTUAL_FLAG) == 0 || apRep.empty()) {
        return std::unexpected("the client did not ask for mutual authentication");
    }
    gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(gss_display_name(&uMinor, source, &name, nullptr))) {
        return std::unexpected("the client principal has no name");
    }
    m_sPrincipal.assign(static_cast<const char*>(name.value), name.length);
    gss_release_buffer(&uMinor, &name);
    // Keeps what precedes the first '/' or '@': "user1/admin@REALM" and "user1@REALM" both give
    // "user1", and a name with neither is kept whole. "@REALM" gives an empty name, refused below.
    m_sUser = m_sPrincipal.substr(0, m_sPrincipal.find_first_of("/@"));
    if (m_sUser.empty()) {
        return std::unexpected("the client principal names no user");
    }
    // Besides steering accept() to the next step, this lets unwrap() work before the logon is
    // complete, which the logon data needs.
    m_bAwaitingLogonData = true;
    Step step;
    step.m_abyToken = frame(kServerContext, kFirst, kCapLogonData, apRep);
    return step;
}

std::expected<SecurityAcceptor::Step, std::string> KerberosAcceptor::acceptLogonData(
    std::span<const std::uint8_t> token) {
    auto h = readHeader(token);
    if (!h) {
        return std::unexpected(h.error());
    }
    if (h->uType != kClientContext || h->uSequence != kLogonData) {
        return std::unexpected("expected the client's logon data token");
    }
    // The body is itself a framed message, so unwrap() reads a second header. With 100 bytes of
    // GSS-API data the inner length is 100, the outer length 116 and the whole token 132 bytes.
    auto clear = unwrap(token.subspan(kHeader));
    if (!clear) {
        return std::unexpected("cannot read the logon data: " + clear.error());
    }
    m_sLogonData.assign(clear->begin(), clear->end());
    // The member now holds the logon data, so this second copy is wiped; the destructor wipes the
    // member.
    OPENSSL_cleanse(clear->data(), clear->size());
    m_bAwaitingLogonData = false;
    m_bComplete = true;
    Step step;
    step.m_bComplete = true;
    return step;
}

std::expected<std::vector<std::uint8_t>, std::string> KerberosAcceptor::unwrap(
    std::span<const std::uint8_t> token) {
    if (m_pContext == nullptr || !(m_bComplete || m_bAwaitingLogonData)) {
        return std::unexpected("no established Kerberos context");
    }
    auto h = readHeader(token);
    if (!h) {
        return std::unexpected(h.error());
    }
    if (h->uType != kWrapped) {
        return std::unexpected("not a wrapped Kerberos message");
    }
    gss_buffer_desc input = viewBuffer<gss_buffer_desc>(token.subspan(kHeader));
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    int nConf = 0;
    OM_uint32 uMinor = 0;
    const OM_uint32 uMajor = gss_unwrap(&uMinor, static_cast<gss_ctx_id_t>(m_pContext), &input,
                                        &output, &nConf, nullptr);
    std::vector<std::uint8_t> clear = takeBuffer(output, true, gss_release_buffer);
    // Compared with GSS_S_COMPLETE rather than tested with GSS_ERROR, which would let through the
    // informational bits that mark a duplicate or out-of-sequence message.
    if (uMajor != GSS_S_COMPLETE) {
        return std::unexpected(statusText("gss_unwrap", uMajor, uMinor));
    }
    return clear;
}

std::expected<std::vector<std::uint8_t>, std::string> KerberosAcceptor::wrap(
    std::span<const std::uint8_t> clear, bool bConfidential) {
    // Stricter than unwrap(): nothing is wrapped for the client until its logon data has been
    // accepted.
    if (m_pContext == nullptr || !m_bComplete) {
        return std::unexpected("no established Kerberos context");
    }
    gss_buffer_desc input = viewBuffer<gss_buffer_desc>(clear);
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    int nConf = 0;
    OM_uint32 uMinor = 0;
    const OM_uint32 uMajor =
        gss_wrap(&uMinor, static_cast<gss_ctx_id_t>(m_pContext), bConfidential ? 1 : 0,
                 GSS_C_QOP_DEFAULT, &input, &nConf, &output);
    std::vector<std::uint8_t> body = takeBuffer(output, false, gss_release_buffer);
    if (uMajor != GSS_S_COMPLETE) {
        return std::unexpected(statusText("gss_wrap", uMajor, uMinor));
    }
    return frame(kWrapped, kNone, 0, body);
}

}  // namespace testdb
