// JSON texts from the host: goCombineJSON's merge and the defaults that
// goCreateConnection adds. Input: the first text, a NUL, the second text.
// Whatever merges is compact JSON that merges again with itself unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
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
        if (*s != "null") {
            auto again = combineJSON(*s, "{}");
            if (!again || *again != *s)
                std::abort();
        }
    }
    static const std::map<std::string, std::string> s_mapDefaults{{"quendral_values", "true"},
                                                                  {"log", "0"}};
    if (auto s = addDefaultValuesToJSON(sFirst, s_mapDefaults)) {
        auto again = addDefaultValuesToJSON(*s, s_mapDefaults);
        if (!again || *again != *s)
            std::abort();
    }
    return 0;
}
