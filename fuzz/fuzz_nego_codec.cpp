// Feeds arbitrary octets to the negotiation token readers. Each must fail
// cleanly or give records that write back and read again to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "gssp2qnnego/nego_codec.h"

namespace {

void CheckMechs(std::vector<qnnego::NegMech> mechs) {
    for (qnnego::NegMech& m : mechs) {
        // Written back as a changed entry so that every field read travels.
        m.m_bMechStateChanged = true;
        const auto der = qnnego::EncodeNegMech(m);
        const auto back = qnnego::DecodeNegMech(der);
        if (!back || back->m_abyMechOid != m.m_abyMechOid || back->m_nMechState != m.m_nMechState ||
            back->m_abyToken != m.m_abyToken) {
            std::abort();
        }
    }
    std::vector<qnnego::NegMech> local;
    for (qnnego::NegMech& m : mechs) {
        if (!qnnego::ProcessNegMech(local, m, true))
            continue;
    }
    (void)qnnego::EncodeNegMechList(local);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    if (auto m = qnnego::DecodeNegMech(in))
        CheckMechs({*m});
    if (auto l = qnnego::DecodeNegMechList(in))
        CheckMechs(*l);
    if (auto t = qnnego::DecodeNegTokenInit(in))
        CheckMechs(t->m_aNegMech);
    for (std::int32_t policy : {0, 1}) {
        if (auto t = qnnego::DecodeNegTokenResp(in, policy)) {
            if (t->m_nNegState == qnnego::kNegCompleted && t->m_abySelectedOid.empty()) {
                std::abort();
            }
            (void)qnnego::FindSelectedEntry(t->m_aNegMech, t->m_abySelectedOid);
            CheckMechs(t->m_aNegMech);
        }
    }
    return 0;
}
