/*
 * Decodes the client's negotiation tokens, steps one inner acceptor per mechanism and encodes the
 * reply, with the whole session held in one State. accept runs a fixed sequence: readInit for the
 * first token or readResp for a later one, then applyPolicy, applyAuthorizationRule, runAcceptors,
 * select and, while the peer is still negotiating, writeResp. The steps share the Entry list,
 * whose order is the order of preference, so an entry rejected in one step is passed over by the
 * next ones. After the selection, wrap, unwrap, authenticatedUser and logonData go to the chosen
 * entry's acceptor.
 */
#include "testdb/NegoAcceptor.h"

#include <algorithm>
#include <optional>

#include "testdb/Settings.h"

namespace testdb {

namespace {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// Mechanism states, reasons and negotiation states as the tokens carry them.
constexpr std::int32_t kAvailable = 1;
constexpr std::int32_t kSelected = 2;
constexpr std::int32_t kRejected = 3;
constexpr std::int32_t kReasonAvailable = 1;
constexpr std::int32_t kReasonError = 2;
constexpr std::int32_t kReasonNotAtClient = 3;
constexpr std::int32_t kReasonNotAtServer = 4;
constexpr std::int32_t kReasonPolicy = 5;
constexpr std::int32_t kReasonRank = 6;
constexpr std::int32_t kReasonAuthorization = 9;
constexpr std::int32_t kCompleted = 1;
constexpr std::int32_t kIncomplete = 2;
constexpr std::int32_t kReject = 3;
// The major status sent for a mechanism that failed on a check of this server's own, which
// has no library status (its minor is then 0).
constexpr std::uint32_t kFailureMajor = 0x000D0000;
// Longest status text sent back for a failed mechanism.
constexpr std::size_t kMaxStatusText = 512;

// Indexed by reason minus 1, so the order must follow the kReason values: kReasonPolicy (5) reads
// index 4, "Due to Policy". Reasons 7 and 8 have no constant above because this code does not set
// them, but a client's record can bring them in.
const char* const kReasonNames[] = {"Available",
                                    "GSSAPI Error",
                                    "Not Available at Client",
                                    "Not Available at Server",
                                    "Due to Policy",
                                    "Due to Rank",
                                    "Single Sign-On Required",
                                    "Authentication ID not Available",
                                    "Authorization Required"};

// ---- DER with IMPLICIT [PRIVATE n] tags -----------------------------------------------

void putLength(Bytes& out, std::size_t n) {
    // Short form: a length up to 127 is its own single octet. Anything longer gets a count octet
    // with the top bit set, then the length in big-endian order.
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
        return;
    }
    // The octets are collected lowest first and written back in reverse. For 300 (0x12C) tmp holds
    // 2C 01 and k is 2, so the output is 82 01 2C. Eight octets are enough for a 64-bit size.
    std::uint8_t tmp[8];
    int k = 0;
    while (n != 0) {
        tmp[k++] = static_cast<std::uint8_t>(n & 0xFF);
        n >>= 8;
    }
    out.push_back(static_cast<std::uint8_t>(0x80 | k));
    while (k > 0) {
        out.push_back(tmp[--k]);
    }
}

void putElement(Bytes& out, std::uint8_t tag, bool bConstructed, View contents) {
    // 0xC0 is the PRIVATE class and 0x20 the constructed bit, so tag 0 constructed is E0 and tag 6
    // primitive is C6. The tag must stay below 31: those five bits all set announce a multi-octet
    // tag, which children refuses.
    out.push_back(static_cast<std::uint8_t>((bConstructed ? 0xE0 : 0xC0) | tag));
    putLength(out, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
}

void putInt(Bytes& out, std::uint8_t tag, std::int32_t v) {
    Bytes c;
    // From the highest octet down, since DER integers are big-endian. 5 starts as 00 00 00 05 and
    // shrinks to 05, while 128 must keep one zero octet (00 80), or it would read back as -128.
    for (int shift = 24; shift >= 0; shift -= 8) {
        c.push_back(static_cast<std::uint8_t>((static_cast<std::uint32_t>(v) >> shift) & 0xFF));
    }
    // minimal two's complement: drop leading bytes that only repeat the sign
    while (c.size() > 1 &&
           ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xFF && (c[1] & 0x80) != 0))) {
        c.erase(c.begin());
    }
    putElement(out, tag, false, c);
}

// A decoded element. body is a view into the token being read, not a copy, so a Tlv must not
// outlive the buffer passed to accept; readBytes makes the copies that stay.
struct Tlv {
    std::uint8_t uTag = 0;
    bool bConstructed = false;
    View body;
};

// The PRIVATE-class children of a constructed element's contents; nullopt for anything else.
std::optional<std::vector<Tlv>> children(View in) {
    // Empty input gives an empty list, not nullopt, so callers that need at least one child check
    // for that themselves.
    std::vector<Tlv> out;
    std::size_t i = 0;
    while (i < in.size()) {
        const std::uint8_t id = in[i++];
        // Refuses other tag classes, the multi-octet tag form and an identifier with no length
        // octet after it.
        if ((id & 0xC0) != 0xC0 || (id & 0x1F) == 0x1F || i >= in.size()) {
            return std::nullopt;
        }
        std::size_t len = in[i++];
        if (len & 0x80) {
            // Long form: the low seven bits count the length octets that follow, so 82 01 2C is
            // 300. A count of 0 would be the indefinite length, which DER does not have, and more
            // than 4 is refused, which keeps len within 32 bits.
            const std::size_t k = len & 0x7F;
            if (k == 0 || k > 4 || in.size() - i < k) {
                return std::nullopt;
            }
            len = 0;
            for (std::size_t j = 0; j < k; ++j) {
                len = (len << 8) | in[i++];
            }
        }
        // Compared with what is left rather than as i + len, which could wrap around where size_t
        // has 32 bits. i never exceeds in.size(), so the subtraction cannot go below zero.
        if (len > in.size() - i) {
            return std::nullopt;
        }
        out.push_back(
            Tlv{static_cast<std::uint8_t>(id & 0x1F), (id & 0x20) != 0, in.subspan(i, len)});
        i += len;
    }
    return out;
}

// The first element with the tag wins; repeated and unknown tags are ignored without an error. The
// pointer goes into the caller's vector and is valid only as long as that vector is alive and
// unchanged.
const Tlv* find(const std::vector<Tlv>& a, std::uint8_t tag) {
    for (const Tlv& t : a) {
        if (t.uTag == tag) {
            return &t;
        }
    }
    return nullptr;
}

// An INTEGER whose value fits 32 bits. Leading octets that only repeat the sign are read
// past, as a DER reader does (00 00 0d 00 00 is 0x000D0000, ff e3 00 02 c0 is 0xE30002C0
// read as signed); a value outside the signed 32-bit range is refused.
std::optional<std::int32_t> readInt(const Tlv* t) {
    // A missing field and a malformed one give the same nullopt. Callers for which the difference
    // matters, such as the optional reason in readList, test find first.
    if (t == nullptr || t->bConstructed || t->body.empty()) {
        return std::nullopt;
    }
    const View body = t->body;
    const bool bNegative = (body[0] & 0x80) != 0;
    const std::uint8_t uSign = bNegative ? 0xFF : 0x00;
    std::size_t i = 0;
    while (body.size() - i > 4 && body[i] == uSign) {
        ++i;
    }
    // After skipping, the first octet kept must still show the original sign. 00 80 00 00 00 is
    // 2147483648: one octet is skipped, the next has its top bit set although the number is
    // positive, and the value is refused instead of turning negative.
    if (body.size() - i > 4 || (i > 0 && ((body[i] & 0x80) != 0) != bNegative)) {
        return std::nullopt;
    }
    // Starting from all ones extends the sign of a short negative number: the single octet FE
    // becomes FFFFFFFE, which is -2.
    std::uint32_t v = bNegative ? 0xFFFFFFFFu : 0;
    for (; i < body.size(); ++i) {
        v = (v << 8) | body[i];
    }
    return static_cast<std::int32_t>(v);
}

Bytes readBytes(const Tlv* t) {
    // Copies the octets, so the result outlives the token. An absent field and an empty one both
    // come back empty.
    return t != nullptr ? Bytes(t->body.begin(), t->body.end()) : Bytes{};
}

// One mechanism record of a token.
struct PeerMech {
    Bytes abyOid;
    std::int32_t nState = 0;
    // 0 means the record carried no reason; merge then keeps the reason the entry already has.
    std::int32_t nReason = 0;
    Bytes abyToken;
    Bytes abySso;
};

// Decodes the mechanism list that both token kinds carry in field 0. One bad record refuses the
// whole list, so merge is not handed a partly read one.
std::expected<std::vector<PeerMech>, std::string> readList(const Tlv* list) {
    if (list == nullptr || !list->bConstructed) {
        return std::unexpected("the negotiation token has no mechanism list");
    }
    auto items = children(list->body);
    if (!items || items->empty()) {
        return std::unexpected("the negotiation token's mechanism list is empty or malformed");
    }
    std::vector<PeerMech> out;
    for (const Tlv& item : *items) {
        // Each record has to be a constructed element with tag 0; any other item in the list
        // counts as malformed.
        auto fields = item.bConstructed && item.uTag == 0 ? children(item.body) : std::nullopt;
        if (!fields) {
            return std::unexpected("a mechanism record of the negotiation token is malformed");
        }
        PeerMech m;
        const Tlv* oid = find(*fields, 0);
        const auto state = readInt(find(*fields, 1));
        if (oid == nullptr || oid->bConstructed || oid->body.empty() || !state) {
            return std::unexpected("a mechanism record lacks its OID or state");
        }
        m.abyOid = readBytes(oid);
        m.nState = *state;
        if (const Tlv* r = find(*fields, 2); r != nullptr) {
            const auto reason = readInt(r);
            if (!reason) {
                return std::unexpected("a mechanism record has a malformed reason");
            }
            m.nReason = *reason;
        }
        // An error reason is accepted only together with its major status, minor status and text
        // (fields 3, 4 and 5). They are checked for presence but not kept.
        if (m.nReason == kReasonError &&
            (!readInt(find(*fields, 3)) || !readInt(find(*fields, 4)) || !find(*fields, 5))) {
            return std::unexpected("a mechanism record reports an error without its status");
        }
        // Both tokens are optional and stay empty when absent. runAcceptors takes an empty token,
        // once the acceptor exists, as nothing to do yet.
        m.abyToken = readBytes(find(*fields, 6));
        m.abySso = readBytes(find(*fields, 7));
        out.push_back(std::move(m));
    }
    return out;
}

std::string toText(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

}  // namespace

// One mechanism of the negotiation, configured here or named only by the client. It starts
// available and moves to selected or rejected; neither merge nor the steps after it return it to
// available.
struct NegoAcceptor::Entry {
    std::string m_sName;  // empty for a mechanism only the client knows
    Bytes m_abyOid;
    bool m_bAuthentication = false;
    bool m_bAuthorization = false;
    AcceptorFactory m_factory;
    std::int32_t m_nState = kAvailable;
    std::int32_t m_nReason = kReasonAvailable;
    // Marks a state the client has not been told yet. It starts true so the first reply gives the
    // reason for each entry, and writeResp clears it once the record is written.
    bool m_bChanged = true;
    std::string m_sStatusText;
    bool m_bStatus = false;
    std::uint32_t m_uGssMajor = 0;
    std::uint32_t m_uGssMinor = 0;
    // The client's token waiting for this mechanism: merge fills it and runAcceptors empties it
    // after handing it to the acceptor.
    Bytes m_abyIn;
    Bytes m_abyOut;
    bool m_bInPeer = false;
    bool m_bEstablished = false;
    Bytes m_abySso;
    // Created by the first runAcceptors pass that reaches the entry and dropped if the exchange
    // fails. For the selected mechanism it lives on to serve wrap and unwrap.
    std::unique_ptr<SecurityAcceptor> m_pAcceptor;

    // Setting m_bChanged here is what puts the rejection into the next reply; a state assigned
    // directly would have to set it as well.
    void reject(std::int32_t nReason) {
        m_nState = kRejected;
        m_nReason = nReason;
        m_bChanged = true;
    }
    std::string label() const { return m_sName.empty() ? std::string("(unknown)") : m_sName; }
};

// Everything that has to survive between two calls of accept. nNegState is this side's verdict and
// nPeerState the one last read from the client; they can differ.
struct NegoAcceptor::State {
    std::vector<Entry> aEntries;
    MechPolicy policy;
    std::int32_t nNegState = kIncomplete;
    std::int32_t nPeerState = kIncomplete;
    // An index and not a pointer, because merge may append to aEntries and move the entries in
    // memory. -1 until a mechanism is chosen.
    int nSelected = -1;
    bool bPolicyApplied = false;
    bool bStarted = false;
    bool bFailed = false;
    std::string sAuthId;
    std::string sUser;
    std::string sProfile;
    bool bSso = false;

    // The peer's records merged into the list: a known mechanism learns the peer's token and
    // takes the peer's rejection or selection; an unknown one is rejected and sent back.
    void merge(std::vector<PeerMech> peers) {
        for (PeerMech& p : peers) {
            // Looked up afresh for each record, since the push_back below can invalidate
            // iterators. Mechanisms are matched by OID alone, and a second record with the same
            // OID overwrites the tokens of the first.
            auto it = std::find_if(aEntries.begin(), aEntries.end(),
                                   [&](const Entry& e) { return e.m_abyOid == p.abyOid; });
            if (it == aEntries.end()) {
                Entry e;
                e.m_abyOid = std::move(p.abyOid);
                e.m_bInPeer = true;
                e.reject(kReasonNotAtServer);
                aEntries.push_back(std::move(e));
                continue;
            }
            it->m_bInPeer = true;
            // The client's verdict counts only while the entry is still available here, so it
            // cannot bring back a mechanism this side has rejected. m_bChanged becomes false
            // because the client already knows its own decision: a rejection it sent is then left
            // out of the reply.
            if (p.nState != it->m_nState && p.nState != kAvailable && it->m_nState == kAvailable) {
                it->m_nState = p.nState;
                it->m_nReason = p.nReason != 0 ? p.nReason : it->m_nReason;
                it->m_bChanged = false;
            }
            // Assigned even when empty, so the entry holds just what the latest record carried.
            it->m_abyIn = std::move(p.abyToken);
            it->m_abySso = std::move(p.abySso);
        }
    }

    std::expected<void, std::string> readInit(View token) {
        auto outer = children(token);
        // The token must be exactly one constructed element with tag 0 and some contents; trailing
        // elements are refused too. readResp makes the same test with tag 1.
        if (!outer || outer->size() != 1 || (*outer)[0].uTag != 0 || !(*outer)[0].bConstructed ||
            (*outer)[0].body.empty()) {
            return std::unexpected("the first negotiation token is not a NegTokenInit");
        }
        auto fields = children((*outer)[0].body);
        if (!fields) {
            return std::unexpected("the NegTokenInit is malformed");
        }
        auto list = readList(find(*fields, 0));
        if (!list) {
            return std::unexpected(list.error());
        }
        const auto state = readInt(find(*fields, 1));
        if (!state || (*state != kCompleted && *state != kIncomplete)) {
            return std::unexpected(
                "the NegTokenInit carries a negotiation state this server "
                "does not accept");
        }
        merge(std::move(*list));
        // Set to incomplete whichever of the two accepted states the token carried, so accept
        // always writes a reply to a first token that gets through selection.
        nPeerState = kIncomplete;
        sAuthId = toText(readBytes(find(*fields, 2)));
        bSso = readInt(find(*fields, 3)).value_or(0) != 0;
        sUser = toText(readBytes(find(*fields, 4)));
        sProfile = toText(readBytes(find(*fields, 5)));
        return {};
    }

    std::expected<void, std::string> readResp(View token) {
        auto outer = children(token);
        if (!outer || outer->size() != 1 || (*outer)[0].uTag != 1 || !(*outer)[0].bConstructed ||
            (*outer)[0].body.empty()) {
            return std::unexpected("a later negotiation token is not a NegTokenResp");
        }
        auto fields = children((*outer)[0].body);
        if (!fields) {
            return std::unexpected("the NegTokenResp is malformed");
        }
        auto list = readList(find(*fields, 0));
        if (!list) {
            return std::unexpected(list.error());
        }
        const auto state = readInt(find(*fields, 1));
        if (!state || *state < kCompleted || *state > kReject) {
            return std::unexpected(
                "the NegTokenResp carries a negotiation state this server "
                "does not accept");
        }
        merge(std::move(*list));
        nPeerState = *state;
        // A completed state must name its mechanism in field 2. The OID is looked up in this
        // side's list, and a missing one, read as empty, matches no entry.
        if (nPeerState == kCompleted) {
            const Bytes oid = readBytes(find(*fields, 2));
            auto it = std::find_if(aEntries.begin(), aEntries.end(), [&](const Entry& e) {
                return !oid.empty() && e.m_abyOid == oid;
            });
            if (it == aEntries.end()) {
                return std::unexpected("the client selected a mechanism this server does not know");
            }
            nSelected = static_cast<int>(it - aEntries.begin());
        }
        return {};
    }

    void applyPolicy() {
        // Set before any early return, so the policy counts as applied even when it has nothing to
        // say about this user. writeResp reports the flag to the client.
        bPolicyApplied = true;
        std::string sWho = sUser;
        // The name to look up is the explicit user if there is one. Without it, a single sign-on
        // logon uses the name sent with the first entry not yet rejected, and any other logon uses
        // the authentication ID.
        if (sWho.empty() && bSso) {
            for (const Entry& e : aEntries) {
                if (e.m_nState != kRejected) {
                    sWho = toText(e.m_abySso);
                    break;
                }
            }
        } else if (sWho.empty()) {
            sWho = sAuthId;
        }
        auto it = policy.find(sWho);
        // A user without a policy entry is not restricted. A user with an empty set of mechanisms,
        // by contrast, loses all of them.
        if (sWho.empty() || it == policy.end()) {
            return;
        }
        for (Entry& e : aEntries) {
            if (e.m_nState != kRejected && !it->second.contains(e.m_sName)) {
                e.reject(kReasonPolicy);
            }
        }
    }

    void applyAuthorizationRule() {
        // Only a logon that names a user or a profile needs a mechanism that can also authorize.
        // Without either, mechanisms that just authenticate stay available.
        if (sUser.empty() && sProfile.empty()) {
            return;
        }
        for (Entry& e : aEntries) {
            if (e.m_nState != kRejected && e.m_bAuthentication && !e.m_bAuthorization) {
                e.reject(kReasonAuthorization);
            }
        }
    }

    void runAcceptors() {
        for (Entry& e : aEntries) {
            if (e.m_nState == kRejected || e.m_bEstablished) {
                continue;
            }
            // Cleared before the step, so a mechanism that now waits or fails does not send its
            // previous token again.
            e.m_abyOut.clear();
            if (!e.m_factory) {
                e.reject(kReasonNotAtServer);
                continue;
            }
            // The test needs an existing acceptor: on the first pass one is created and stepped
            // even if the client sent no token for the mechanism.
            if (e.m_pAcceptor && e.m_abyIn.empty()) {
                continue;  // waiting for the client's next token of this mechanism
            }
            if (!e.m_pAcceptor) {
                e.m_pAcceptor = e.m_factory();
            }
            auto step = e.m_pAcceptor->accept(e.m_abyIn);
            e.m_abyIn.clear();
            if (!step) {
                // The status has to be fetched before the reset destroys the acceptor that holds
                // it.
                const auto status = e.m_pAcceptor->failureStatus();
                e.m_pAcceptor.reset();
                e.reject(kReasonError);
                e.m_bStatus = true;
                e.m_uGssMajor = status ? status->m_uMajor : kFailureMajor;
                e.m_uGssMinor = status ? status->m_uMinor : 0;
                e.m_sStatusText = step.error().substr(0, kMaxStatusText);
                continue;
            }
            e.m_abyOut = std::move(step->m_abyToken);
            e.m_bEstablished = step->m_bComplete;
        }
    }

    std::expected<void, std::string> select() {
        // The client has made the choice, and readResp has stored it in nSelected. It stands only
        // if the exchange also finished on this side.
        if (nPeerState == kCompleted) {
            if (nSelected < 0 || !aEntries[static_cast<std::size_t>(nSelected)].m_bEstablished) {
                return std::unexpected(
                    "the client selected a mechanism whose exchange is not "
                    "complete here");
            }
            aEntries[static_cast<std::size_t>(nSelected)].m_nState = kSelected;
            nNegState = kCompleted;
            return {};
        }
        auto first = std::find_if(aEntries.begin(), aEntries.end(),
                                  [](const Entry& e) { return e.m_nState == kAvailable; });
        if (first == aEntries.end()) {
            nNegState = kReject;
            return std::unexpected("no logon mechanism is usable: " + reasons());
        }
        // The best available mechanism is waited for even when a lower one has finished. With A
        // still exchanging and B established, nothing is selected; if A is rejected in a later
        // round, B becomes first and is taken then.
        if (!first->m_bEstablished || !bPolicyApplied) {
            return {};
        }
        nSelected = static_cast<int>(first - aEntries.begin());
        nNegState = kCompleted;
        for (Entry& e : aEntries) {
            if (e.m_nState == kAvailable) {
                // The other available entries lose by rank, and the winner carries the same
                // reason. All are marked changed so that the final reply lists them.
                e.m_nState = &e == &*first ? kSelected : kRejected;
                e.m_nReason = kReasonRank;
                e.m_bChanged = true;
            }
        }
        return {};
    }

    // Builds the text for a logon with no mechanism left, for example "A Due to Policy; B GSSAPI
    // Error (text)". A reason outside 1 to 9 prints as "?" because kReasonNames has no such slot.
    std::string reasons() const {
        std::string s;
        for (const Entry& e : aEntries) {
            if (e.m_nState != kRejected) {
                continue;
            }
            s += (s.empty() ? "" : "; ") + e.label() + " ";
            s += e.m_nReason >= 1 && e.m_nReason <= 9 ? kReasonNames[e.m_nReason - 1] : "?";
            if (e.m_bStatus) {
                s += " (" + e.m_sStatusText + ")";
            }
        }
        return s;
    }

    Bytes writeResp() {
        Bytes list;
        for (Entry& e : aEntries) {
            // Available mechanisms are repeated in each reply, while a selected or rejected one is
            // sent just once, in the reply after it changed.
            if (!e.m_bChanged && e.m_nState != kAvailable) {
                continue;
            }
            Bytes m;
            putElement(m, 0, false, e.m_abyOid);
            putInt(m, 1, e.m_nState);
            if (e.m_bChanged) {
                putInt(m, 2, e.m_nReason);
            }
            if (e.m_bStatus) {
                // The cast keeps the bit pattern: a status with its top bit set goes out as a
                // negative INTEGER, and readInt turns such a number back into the same 32 bits.
                putInt(m, 3, static_cast<std::int32_t>(e.m_uGssMajor));
                putInt(m, 4, static_cast<std::int32_t>(e.m_uGssMinor));
                putElement(m, 5, false,
                           View(reinterpret_cast<const std::uint8_t*>(e.m_sStatusText.data()),
                                e.m_sStatusText.size()));
            }
            if (!e.m_abyOut.empty()) {
                putElement(m, 6, false, e.m_abyOut);
            }
            putElement(list, 0, true, m);
            e.m_bChanged = false;
        }
        Bytes body;
        putElement(body, 0, true, list);
        putInt(body, 1, nNegState);
        if (nNegState == kCompleted) {
            // nSelected is a valid index here, since select sets nNegState to completed only after
            // an entry has been chosen.
            putElement(body, 2, false, aEntries[static_cast<std::size_t>(nSelected)].m_abyOid);
        }
        if (bPolicyApplied) {
            putInt(body, 3, 1);
        }
        Bytes out;
        putElement(out, 1, true, body);
        return out;
    }

    // The chosen entry's acceptor, still owned by the entry, or null before completion. Only
    // established entries are selected, and an entry becomes established only through its
    // acceptor, so a completed negotiation has one.
    SecurityAcceptor* selected() const {
        if (nNegState != kCompleted || nSelected < 0) {
            return nullptr;
        }
        return aEntries[static_cast<std::size_t>(nSelected)].m_pAcceptor.get();
    }
};

NegoAcceptor::NegoAcceptor(std::vector<LogonMechanism> aMechs, MechPolicy policy)
    : m_pState(std::make_unique<State>()) {
    m_pState->policy = std::move(policy);
    // The order returned here decides the selection, as select takes the first available entry.
    for (LogonMechanism& m : negotiationOrder(std::move(aMechs))) {
        auto oid = oidContent(m.m_sOid);
        // A mechanism whose OID cannot be encoded is left out; if the client offers it, merge
        // treats it as unknown.
        if (!oid) {
            continue;
        }
        Entry e;
        e.m_sName = m.m_sName;
        e.m_abyOid = std::move(*oid);
        e.m_bAuthentication = m.m_bAuthentication;
        e.m_bAuthorization = m.m_bAuthorization;
        e.m_factory = std::move(m.m_factory);
        m_pState->aEntries.push_back(std::move(e));
    }
}

// Defined here because unique_ptr needs the complete State to destroy it, and the header only
// declares that type.
NegoAcceptor::~NegoAcceptor() = default;

std::expected<SecurityAcceptor::Step, std::string> NegoAcceptor::accept(
    std::span<const std::uint8_t> token) {
    State& s = *m_pState;
    if (s.bFailed) {
        return std::unexpected("the negotiation already failed on this session");
    }
    if (s.nNegState == kCompleted) {
        return std::unexpected("the negotiation is already complete");
    }
    // Any failure past this point is final: bFailed makes each later call return an error, so a
    // half-processed list is not used again.
    auto fail = [&](std::string sWhy) -> std::expected<Step, std::string> {
        s.bFailed = true;
        return std::unexpected("QNNEGO: " + sWhy);
    };
    if (!s.bStarted) {
        s.bStarted = true;
        if (auto r = s.readInit(token); !r) {
            return fail(r.error());
        }
        // Done for the first token only. Later tokens may leave out mechanisms, as this side's own
        // replies do, without that meaning the client lacks them.
        for (Entry& e : s.aEntries) {
            if (!e.m_bInPeer && e.m_nState != kRejected) {
                e.reject(kReasonNotAtClient);
            }
        }
    } else if (auto r = s.readResp(token); !r) {
        return fail(r.error());
    }
    if (!s.bPolicyApplied) {
        s.applyPolicy();
    }
    // Both rules run before the acceptors, so a mechanism barred by policy or by the authorization
    // rule is not stepped in this round.
    s.applyAuthorizationRule();
    s.runAcceptors();
    if (auto r = s.select(); !r) {
        return fail(r.error());
    }
    Step step;
    // A client that reported completion gets no further token; the step is then complete with an
    // empty one.
    if (s.nPeerState == kIncomplete) {
        step.m_abyToken = s.writeResp();
    }
    step.m_bComplete = s.nNegState == kCompleted;
    return step;
}

std::expected<std::vector<std::uint8_t>, std::string> NegoAcceptor::unwrap(
    std::span<const std::uint8_t> token) {
    SecurityAcceptor* p = m_pState->selected();
    if (p == nullptr) {
        return std::unexpected("no mechanism has been negotiated");
    }
    return p->unwrap(token);
}

std::expected<std::vector<std::uint8_t>, std::string> NegoAcceptor::wrap(
    std::span<const std::uint8_t> clear, bool bConfidential) {
    SecurityAcceptor* p = m_pState->selected();
    if (p == nullptr) {
        return std::unexpected("no mechanism has been negotiated");
    }
    return p->wrap(clear, bConfidential);
}

std::string NegoAcceptor::authenticatedUser() const {
    const SecurityAcceptor* p = m_pState->selected();
    return p != nullptr ? p->authenticatedUser() : std::string();
}

std::string NegoAcceptor::logonData() const {
    const SecurityAcceptor* p = m_pState->selected();
    return p != nullptr ? p->logonData() : std::string();
}

std::string NegoAcceptor::selectedMechanism() const {
    const State& s = *m_pState;
    if (s.nNegState != kCompleted || s.nSelected < 0) {
        return {};
    }
    return s.aEntries[static_cast<std::size_t>(s.nSelected)].m_sName;
}

}  // namespace testdb
