// Helpers of the codec tests: byte strings written as spaced hexadecimal
// ("00 55 00 0E") in known-answer tables, and the message of a driver error
// without its head and stack.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qsqltest {

// "00 55 0e" (any case, blanks optional) to bytes.
inline std::vector<std::uint8_t> hexBytes(std::string_view s) {
    std::vector<std::uint8_t> a;
    int nHigh = -1;
    for (char c : s) {
        int n = -1;
        if (c >= '0' && c <= '9')
            n = c - '0';
        else if (c >= 'a' && c <= 'f')
            n = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            n = c - 'A' + 10;
        if (n < 0)
            continue;
        if (nHigh < 0) {
            nHigh = n;
        } else {
            a.push_back(static_cast<std::uint8_t>(nHigh * 16 + n));
            nHigh = -1;
        }
    }
    return a;
}

// Bytes as "00 55 00 0E".
inline std::string spacedHex(std::span<const std::uint8_t> aby) {
    static constexpr char s_ac[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t b : aby) {
        if (!s.empty())
            s += ' ';
        s += s_ac[b >> 4];
        s += s_ac[b & 15];
    }
    return s;
}

// The text up to the first line break.
inline std::string firstLine(const std::string& s) {
    return s.substr(0, s.find('\n'));
}

// The message of a driver error: its first line after "[Quendral SQL Driver] ".
inline std::string driverMessage(const std::string& sError) {
    const std::string s = firstLine(sError);
    static constexpr std::string_view s_sHead = "[Quendral SQL Driver] ";
    const std::size_t u = s.find(s_sHead);
    return u == std::string::npos ? s : s.substr(u + s_sHead.size());
}

}  // namespace qsqltest
