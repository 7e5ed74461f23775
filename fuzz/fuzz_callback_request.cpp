// Fuzzes the callback listener's request reader with hostile local bytes: a
// decision, once made, stays the same however many more bytes arrive, and a
// callback's parameters are pieces of its request line.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "quendralsql/HttpServer.h"

namespace {

constexpr std::string_view kPrefix = "/openid-callback?";

bool sameRequest(const quendralsql::CallbackRequest& a, const quendralsql::CallbackRequest& b) {
    return a.kind == b.kind && a.params == b.params;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quendralsql::RequestKind;
    if (size == 0)
        return 0;
    // The first byte picks the head bound, small enough to be reached.
    const std::size_t uMax = 16 + data[0] % 240;
    const std::span<const std::uint8_t> in(data + 1, std::min<std::size_t>(size - 1, 1024));
    const auto whole = quendralsql::readCallbackRequest(in, kPrefix, uMax);
    if (whole.kind != RequestKind::Callback && !whole.params.empty())
        std::abort();

    // Every prefix: incomplete until the decision, then the decision itself.
    bool bDecided = false;
    for (std::size_t len = 0; len <= in.size(); ++len) {
        const auto part = quendralsql::readCallbackRequest(in.first(len), kPrefix, uMax);
        if (part.kind == RequestKind::Incomplete) {
            if (bDecided)
                std::abort();
            continue;
        }
        bDecided = true;
        if (!sameRequest(part, whole))
            std::abort();
    }
    if (bDecided != (whole.kind != RequestKind::Incomplete))
        std::abort();
    if (whole.kind == RequestKind::Incomplete && in.size() >= uMax)
        std::abort();

    if (whole.kind == RequestKind::Callback) {
        const std::string_view sIn(reinterpret_cast<const char*>(in.data()), in.size());
        const std::string_view sLine = sIn.substr(0, std::min(sIn.find('\n'), sIn.size()));
        if (!sLine.starts_with("GET ") || sLine.find(kPrefix) != 4)
            std::abort();
        for (const auto& [sKey, sValue] : whole.params) {
            const std::string sPiece = sKey + "=" + std::string(sValue.view());
            if (sLine.find(sPiece) == std::string_view::npos)
                std::abort();
        }
    }
    return 0;
}
