// JSON texts from the host: goCombineJSON's merge. Input: the first text, a
// NUL, the second text. Whatever merges is compact JSON that merges again with
// itself unchanged, and merges with null unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostapi/HostJSON.h"

using namespace hostapi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view sAll(reinterpret_cast<const char*>(data), size);
    const std::size_t uCut = sAll.find('\0');
    const std::string_view sFirst = sAll.substr(0, uCut);
    const std::string_view sSecond =
        uCut == std::string_view::npos ? std::string_view("{}") : sAll.substr(uCut + 1);

    if (auto s = combineJSON(sFirst, sSecond)) {
        auto again = combineJSON(*s, "{}");
        if (!again || *again != *s)
            std::abort();
        auto withNull = combineJSON(*s, "null");
        if (!withNull || *withNull != *s)
            std::abort();
    }
    return 0;
}
