// Fuzzes the configuration image validation and the Tcfg reader: any input
// that opens is walked completely through the query functions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qngss/cfg_image.h"
#include "qngss/cfg_image_check.h"

namespace {

// For lists whose strings are separate allocations, as TcfgGetDataEx_r returns them. The strings
// go first, since the array holds the only pointers to them.
void FreeWords(TokenList_t* list, int n) {
    for (int k = 0; k < n; ++k) {
        std::free(list[k].pszToken);
    }
    std::free(list);
}

// Runs the queries on one element, then recurses into its children. An element without a name ends
// its branch, as does a depth above 100000.
void Walk(tcfg_handle_t h, int id, int depth) {
    char* name = nullptr;
    if (TcfgGetElementName_r(h, id, &name) != 0 || name == nullptr || depth > 100000) {
        return;
    }
    char* value = nullptr;
    int n = 0;
    NameValueList_t* attrs = nullptr;
    // The strlen calls read each string up to its terminator, so one that runs past the image is
    // noticed. Only the array is freed, not its strings.
    if (TcfgEnumAttributes_r(h, id, &n, &attrs) == 0) {
        for (int k = 0; k < n; ++k) {
            TcfgGetAttribute_r(h, id, attrs[k].pszName, &value);
            (void)std::strlen(attrs[k].pszValue);
        }
        std::free(attrs);
    }
    TokenList_t* data = nullptr;
    if (TcfgGetData_r(h, id, &n, &data) == 0) {
        for (int k = 0; k < n; ++k) {
            (void)std::strlen(data[k].pszToken);
        }
        std::free(data);
    }
    if (TcfgGetDataEx_r(h, id, &n, &data) == 0) {
        FreeWords(data, n);
    }
    TcfgGetDataCount_r(h, id, &n);

    int* ids = nullptr;
    if (TcfgGetChildElements_r(h, id, name, &ids, &n) == 0) {
        std::free(ids);
    }
    ElementList_t* children = nullptr;
    if (TcfgEnumElements_r(h, id, &n, &children) == 0) {
        // Recursion takes the enumerated id, not the one looked up by name, so siblings sharing a
        // name are each visited. The array must stay allocated until the loop ends.
        for (int k = 0; k < n; ++k) {
            int child = -1;
            TcfgGetChildElement_r(h, id, children[k].pszElementName, &child);
            Walk(h, children[k].ElementId, depth + 1);
        }
        std::free(children);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size heap copy, so that any read past the input is caught.
    auto* copy = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
    // At least one byte is requested, so null means a failed allocation and not an empty input.
    if (copy == nullptr) {
        return 0;
    }
    if (size != 0) {
        std::memcpy(copy, data, size);
    }
    (void)qngss::CheckCfgImage({copy, size});
    // Opening is tried whatever the check above returned, so the reader also meets images that the
    // check rejects.
    tcfg_handle_t h = TcfgOpenMappedImageSized(copy, size);
    if (h != nullptr) {
        int root = -1;
        if (TcfgGetRootElement_r(h, &root) == 0) {
            Walk(h, root, 0);
        }
        TcfgLock(h);
        TcfgUnlock(h);
        TcfgCloseFile(h);
    }
    std::free(copy);
    return 0;
}
