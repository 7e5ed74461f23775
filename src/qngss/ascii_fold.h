// Texts compared with the ASCII letters folded to one case and every other byte as it is,
// whatever the process locale: the one such comparison of the security library and of the
// driver, which links the library (C++ only).
#ifndef QNGSS_ASCII_FOLD_H
#define QNGSS_ASCII_FOLD_H

#include <cstddef>
#include <string_view>

namespace qngss {

constexpr char foldASCII(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the texts are equal with the ASCII letters compared ignoring case.
constexpr bool equalFoldASCII(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (foldASCII(a[i]) != foldASCII(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace qngss

#endif  // QNGSS_ASCII_FOLD_H
