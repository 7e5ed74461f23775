/*
 * Builds the parcel in which the client describes itself to the database: host, process, user,
 * program, settings, addresses and transport security. composeClientAttributesParcel gathers the
 * values from the connection and its parameters and appends them to one byte buffer as items of
 * id, 16-bit length and value. The serialize functions each write one item form, text, port or
 * letter, and share no state beyond that buffer. An end marker closes the list before the buffer
 * is wrapped as a parcel.
 */
#include "quendralsql/ClientAttributes.h"

#include <unistd.h>

#include <algorithm>

#include "quendralsql/ConcurrentConnect.h"
#include "quendralsql/Config.h"
#include "quendralsql/Gateway.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/StartupState.h"
#include "quendralsql/Util.h"
#include "quendralsql/Version.h"

namespace quendralsql {

namespace {

constexpr std::uint8_t kCharsetCodeUTF8 = 0xBF;

std::string yesNo(bool b) {
    return b ? "Y" : "N";
}

// Item 10: program path, then the client stack and the compact call stack of
// the code opening the session, each after a blank when present.
std::string programText(const quendralConnection& con) {
    std::string s = con.getOSProgramName();
    if (!con.m_params->M_sClientStack.empty())
        s += " " + con.m_params->M_sClientStack;
    const std::string sStack = simpleCallStack(" ");
    if (!sStack.empty())
        s += " " + sStack;
    return s;
}

std::string orDefault(const std::string& s, std::string_view sDefault) {
    return s.empty() ? std::string(sDefault) : s;
}

}  // namespace

// Returns at most the first n characters of s, cutting between characters rather than inside one.
// With n = 2, "aéb" advances by 1 and then 2 bytes, so the 3 bytes of "aé" are returned. Text with
// fewer characters comes back whole.
std::string substringToRune(std::string_view s, std::size_t n) {
    std::size_t uPos = 0;
    for (std::size_t uRunes = 0; uRunes < n && uPos < s.size(); ++uRunes) {
        const auto [r, uWidth] = decodeRuneUTF8(s.substr(uPos));
        (void)r;
        // Counting a width of zero as one byte keeps the position moving, so a character of n is
        // never spent without progress.
        uPos += std::max<std::size_t>(uWidth, 1);
    }
    return std::string(s.substr(0, uPos));
}

void serializeStringAttribute(Bytes& aby, std::uint16_t uId, std::string_view sText) {
    const std::string s = substringToRune(sText, kMaxClientAttributeRunes);
    // 500 characters of at most 4 bytes each always fit the 16-bit length.
    appendU16(aby, uId);
    // The length covers the charset byte as well as the text: "G" is written with length 2, and
    // empty text still makes an item of length 1.
    appendU16(aby, static_cast<std::uint16_t>(s.size() + 1));
    aby.push_back(kCharsetCodeUTF8);
    aby.insert(aby.end(), s.begin(), s.end());
}

void serializePortAttribute(Bytes& aby, std::uint16_t uId, std::uint16_t uPort) {
    appendU16(aby, uId);
    appendU16(aby, 2);
    appendU16(aby, uPort);
}

// Unlike a text item, the value is the bare letter without a charset byte, hence the fixed length
// of 1.
void serializeLetterAttribute(Bytes& aby, std::uint16_t uId, char cLetter) {
    appendU16(aby, uId);
    appendU16(aby, 1);
    aby.push_back(static_cast<std::uint8_t>(cLetter));
}

std::string clientSettingsText(const quendralConnection& con) {
    const ConParams& p = *con.m_params;
    const config* pConfig = con.m_config.get();
    // The feature is reported as "Y" only if the parameter asks for it and the configuration shows
    // support; without a configuration it is "N".
    const bool bLOB = p.M_bLOBSupport && pConfig && pConfig->M_uMultipartParcelAndLOBSupport > 0;
    const bool bSIP = p.M_bSIPSupport && pConfig && pConfig->M_uSIPResponseSupport > 0;
    // The extra text goes in front unchanged and no separator is added, so it must bring its own
    // closing ";" to stay apart from "VR=".
    std::string s = p.M_sClientExtra;
    s += "VR=" + runtimeDescription() + ";";
    s += "SCS=UTF8;CCS=UTF8;";
    s += "LOB=" + yesNo(bLOB) + ";";
    s += "SIP=" + yesNo(bSIP) + ";";
    s += std::string("TM=") + (con.isAnsiMode() ? "A" : "T") + ";";
    s += "ENC=" + yesNo(p.M_bEncryptData) + ";";
    s += "DP=" + format10Uint32(p.M_uDbsPort) + ";";
    s += "HP=" + format10Uint32(p.M_uHTTPSPort) + ";";
    s += "SSL=" + formatText("%v", p.m_nSSLModeLevel) + ";";
    s += "SSLM=" + p.M_sSSLMode + ";";
    s += "CERT=" + orDefault(con.m_sCertStatus, "U") + ";";
    s += "BA=" + yesNo(con.m_bBrowserAuth) + ";";
    return s;
}

// Picks the letter by the first rule that fits, so the order matters: the two verifying levels
// answer from the configured level alone, then a TLS socket gives 'R'. The remaining letters
// describe a connection without TLS, split by level and by whether data encryption is requested.
// For example, kSSLAllow without TLS but with encryption gives 'E', while a level not named here
// gives 'F'.
char transportSecurityLetter(const quendralConnection& con) {
    const std::intptr_t nLevel = con.m_params->m_nSSLModeLevel;
    const bool bTLS = isTLSSocket(con.m_socket.get());
    const bool bEncrypted = !bTLS && con.m_params->M_bEncryptData;
    if (nLevel == kSSLVerifyFull)
        return 'V';
    if (nLevel == kSSLVerifyCA)
        return 'C';
    if (bTLS)
        return 'R';
    if (nLevel == kSSLDisable || nLevel == kSSLAllow)
        return bEncrypted ? 'E' : 'U';
    return bEncrypted ? 'F' : 'H';
}

Bytes composeClientAttributesParcel(const quendralConnection& con) {
    const ConParams& p = *con.m_params;
    const std::string sProgram = programText(con);

    // Without a socket both addresses keep their default values, and items 31 to 34 are still
    // written from them.
    platform::NetAddress local;
    platform::NetAddress remote;
    if (con.m_socket) {
        local = con.m_socket->localAddress();
        remote = con.m_socket->remoteAddress();
    }

    Bytes body;
    serializeStringAttribute(body, 7, p.M_sHostName);
    serializeStringAttribute(body, 8, format10Uint64(static_cast<std::uint64_t>(::getpid())));
    serializeStringAttribute(body, 9, getOSUserName());
    serializeStringAttribute(body, 10, sProgram);
    serializeStringAttribute(body, 11, orDefault(p.M_sClientOsName, platformText()));
    serializeStringAttribute(body, 22, orDefault(p.M_sClientVmName, runtimeDescription()));
    serializeStringAttribute(body, 28, orDefault(p.M_sClientKind, "G"));
    serializeStringAttribute(body, 29, G_sVersionNumber.get());
    serializeStringAttribute(body, 30, clientSettingsText(con));
    serializeStringAttribute(body, 31, local.m_sHost);
    serializePortAttribute(body, 32, local.m_uPort);
    serializeStringAttribute(body, 33, remote.m_sHost);
    serializePortAttribute(body, 34, remote.m_uPort);
    // Item 45 is left out when the connected name is empty or merely repeats the host name already
    // sent as item 7.
    if (!con.m_sConnectedHostName.empty() && con.m_sConnectedHostName != p.M_sHostName)
        serializeStringAttribute(body, 45, con.m_sConnectedHostName);
    serializeLetterAttribute(body, 58, transportSecurityLetter(con));
    // The end marker has the same id and length layout as the other items, with length zero, and
    // must stay last.
    appendU16(body, kClientAttributeEnd);
    appendU16(body, 0);
    return makeParcel(PCLCLIENTATTRIBUTES, {ByteView(body)});
}

}  // namespace quendralsql
