// Helpers of the end-to-end logon tests: the search of a log text for a
// secret (as text, contiguous hex or inside hex-dump lines), the end of a logged-on session
// short of its Logoff, and HS256 JSON Web Tokens for the JWT logons.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "platform/Transport.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/SecurityShim.h"
#include "quendralsql/WireProtocol.h"

namespace logon_test {

using quendralsql::Bytes;
using quendralsql::ByteView;

// Every byte of every hex-dump run in a log text ("%08zx  xx xx ... |text|" lines), one
// byte string per run of consecutive dump lines.
inline std::vector<Bytes> hexDumpRuns(const std::string& sLog) {
    std::vector<Bytes> aRuns(1);
    std::istringstream in(sLog);
    std::string sLine;
    auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    while (std::getline(in, sLine)) {
        bool bDump = sLine.size() > 12 && sLine.compare(8, 2, "  ") == 0;
        for (std::size_t i = 0; bDump && i < 8; ++i) {
            bDump = isHex(sLine[i]);
        }
        if (!bDump) {
            if (!aRuns.back().empty()) {
                aRuns.emplace_back();
            }
            continue;
        }
        const std::size_t uBar = sLine.find(" |", 10);
        std::istringstream hex(sLine.substr(10, uBar == std::string::npos ? 50 : uBar - 10));
        std::string sByte;
        while (hex >> sByte) {
            if (sByte.size() == 2 && isHex(sByte[0]) && isHex(sByte[1])) {
                aRuns.back().push_back(static_cast<std::uint8_t>(std::stoul(sByte, nullptr, 16)));
            }
        }
    }
    return aRuns;
}

inline std::string toHex(ByteView aby, bool bUpper) {
    static const char* const kLower = "0123456789abcdef";
    static const char* const kUpper = "0123456789ABCDEF";
    const char* const kHex = bUpper ? kUpper : kLower;
    std::string s;
    for (std::uint8_t b : aby) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

inline bool contains(const Bytes& hay, ByteView needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Where in the log any 8-byte window of the secret shows, as text, as contiguous hex or
// inside a hex dump; empty when nowhere.
inline std::string findSecret(const std::string& sLog, ByteView secret) {
    const std::vector<Bytes> aRuns = hexDumpRuns(sLog);
    const std::size_t uWindow = std::min<std::size_t>(8, secret.size());
    for (std::size_t i = 0; i + uWindow <= secret.size(); ++i) {
        const ByteView w = secret.subspan(i, uWindow);
        for (bool bUpper : {false, true}) {
            if (sLog.find(toHex(w, bUpper)) != std::string::npos) {
                return "contiguous hex at secret offset " + std::to_string(i);
            }
        }
        for (const Bytes& run : aRuns) {
            if (contains(run, w)) {
                return "hex dump at secret offset " + std::to_string(i);
            }
        }
    }
    return {};
}

// Ends a logged-on session the way its close does, short of the Logoff: the shim's state
// released, the socket closed.
inline void endSession(quendralsql::quendralConnection& con) {
    std::uint32_t uMinor = 0;
    if (con.m_pSecurity != nullptr) {
        quendralsql::securityShim()->term(&con.m_pSecurity, 0, &uMinor);
    }
    if (con.m_socket) {
        con.m_socket->close();
    }
}

inline std::string base64Url(const std::string& s) {
    static const char* const kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned uBits = 0;
    int nBits = 0;
    for (unsigned char c : s) {
        uBits = (uBits << 8) | c;
        nBits += 8;
        while (nBits >= 6) {
            nBits -= 6;
            out += kAlphabet[(uBits >> nBits) & 63];
        }
    }
    if (nBits > 0) {
        out += kAlphabet[(uBits << (6 - nBits)) & 63];
    }
    return out;
}

// A JSON Web Token over the payload, signed HS256 with the key.
inline std::string makeJwt(const std::string& sKey, const nlohmann::json& payload) {
    const std::string sSigned =
        base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64Url(payload.dump());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int uMac = 0;
    HMAC(EVP_sha256(), sKey.data(), static_cast<int>(sKey.size()),
         reinterpret_cast<const unsigned char*>(sSigned.data()), sSigned.size(), mac, &uMac);
    return sSigned + "." + base64Url(std::string(reinterpret_cast<const char*>(mac), uMac));
}

}  // namespace logon_test
