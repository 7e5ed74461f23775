// Readable names for the cases of a parameterised test whose case is best named by a text
// it holds (an input, say): "<index>_<the text with every other character than a letter or a
// digit as _>", the index keeping two cases of similar texts apart.
//
//     INSTANTIATE_TEST_SUITE_P(Items, MyTable, ::testing::Values(...),
//                              [](const auto& info) {
//                                  return testsupport::paramName(info.index, info.param.text);
//                              });
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

inline std::string paramName(std::size_t uIndex, std::string_view sText) {
    std::string s = std::to_string(uIndex) + "_";
    for (const char c : sText) {
        const bool bKept =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        s.push_back(bKept ? c : '_');
    }
    return s;
}

}  // namespace testsupport
