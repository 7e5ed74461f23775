/*
 * Turns negotiation tokens and the mechanism records in them into DER and back, and merges a
 * peer's records into the local list. Encoding works from the inside out: records form a list at
 * tag 0, the token's own fields follow it, and an outer element wraps them, with tag 0 for an init
 * token and tag 1 for a response. Decoding reads the same layout through ReadElement and answers
 * malformed input with a minor code. The entry list carries state between tokens: merging marks a
 * newly rejected mechanism as changed, and encoding the list sends it and clears the mark.
 */
#include "gssp2qnnego/nego_codec.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "qngss/der_codec.h"

namespace qnnego {
namespace {

namespace der = qngss::der;

// Class PRIVATE in the identifier's top two bits.
constexpr std::uint32_t kClassPrivate = 3;

// One child element: its tag, whether it is constructed, and its contents.
struct Element {
    std::uint32_t tag = 0;
    bool constructed = false;
    ByteView contents;
};

// Reads one definite-length element at the start of `in`. The indefinite form
// is not DER and is refused.
std::optional<Element> ReadElement(ByteView in, std::size_t* pConsumed) {
    const der::HeaderResult r = der::ReadHeader(in);
    if (!r.header)
        return std::nullopt;
    const der::Header& h = *r.header;
    if (h.headerLength < 2 || in[h.headerLength - 1] == 0x80)
        return std::nullopt;
    // Every element here is of class PRIVATE, even integers and byte strings. The tag says which
    // field it is, and the reader knows the type from that, so an element of any other class
    // cannot belong to the structure.
    if (h.cls != kClassPrivate)
        return std::nullopt;
    Element e;
    e.tag = h.tag;
    e.constructed = h.constructed;
    // This is a view into `in`, not a copy, so the input must outlive the elements read from it.
    e.contents = in.subspan(h.headerLength, static_cast<std::size_t>(h.length));
    // The consumed size covers header and contents: a 2-byte header with 5 bytes of contents gives
    // 7.
    if (pConsumed)
        *pConsumed = h.headerLength + static_cast<std::size_t>(h.length);
    return e;
}

// Splits the contents of a constructed element into its children. Any child
// that is not a well-formed PRIVATE element fails the whole structure.
std::optional<std::vector<Element>> ReadChildren(ByteView contents) {
    std::vector<Element> out;
    // Each accepted element has a header of at least 2 bytes, so the view shrinks on every pass
    // and the loop ends. Empty contents give an empty vector, which is not an error at this level.
    while (!contents.empty()) {
        std::size_t used = 0;
        auto e = ReadElement(contents, &used);
        if (!e)
            return std::nullopt;
        out.push_back(*e);
        contents = contents.subspan(used);
    }
    return out;
}

// First child with the given tag, as a primitive item.
const Element* FindItem(const std::vector<Element>& children, std::uint32_t tag) {
    // The first match wins, so a repeated tag is ignored after its first use, and tags nobody asks
    // for are skipped. The form is not tested here: ReadInt and ReadBytes refuse a constructed
    // element, while ReadTokenList insists on one. The pointer is good only as long as the vector
    // is.
    for (const Element& e : children) {
        if (e.tag == tag)
            return &e;
    }
    return nullptr;
}

// Missing and malformed are kept apart so that callers can let an optional field be absent (they
// refuse only kBad) while a required one must be kOk.
enum class Field { kMissing, kBad, kOk };

// *pOut is written only on kOk, so a field that is missing keeps the value its struct started
// with.
Field ReadInt(const std::vector<Element>& children, std::uint32_t tag, std::int32_t* pOut) {
    const Element* e = FindItem(children, tag);
    if (!e)
        return Field::kMissing;
    if (e->constructed)
        return Field::kBad;
    const auto v = der::DecodeInteger(e->contents);
    // The decoded integer is wider than the field, so it is checked before the cast; 2147483648 is
    // refused, not wrapped to a negative number.
    if (!v || *v < std::numeric_limits<std::int32_t>::min() ||
        *v > std::numeric_limits<std::int32_t>::max()) {
        return Field::kBad;
    }
    *pOut = static_cast<std::int32_t>(*v);
    return Field::kOk;
}

// The bytes are copied, so the decoded record does not depend on the input buffer. An element with
// no contents is kOk with an empty result, and callers that need a value must test for that.
Field ReadBytes(const std::vector<Element>& children, std::uint32_t tag, Bytes* pOut) {
    const Element* e = FindItem(children, tag);
    if (!e)
        return Field::kMissing;
    if (e->constructed)
        return Field::kBad;
    pOut->assign(e->contents.begin(), e->contents.end());
    return Field::kOk;
}

// The length goes out before the contents, so the contents must be complete by then. That is why
// the encoders fill a separate body first and wrap it last.
void PutElement(Bytes& out, std::uint32_t tag, bool constructed, ByteView contents) {
    der::AppendIdentifier(out, kClassPrivate, constructed, tag);
    der::AppendLength(out, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
}

void PutInt(Bytes& out, std::uint32_t tag, std::int32_t value) {
    const Bytes c = der::IntegerContents(value);
    PutElement(out, tag, false, c);
}

// Unsigned 32-bit status words travel as the same 32 bits read as signed.
void PutWord(Bytes& out, std::uint32_t tag, std::uint32_t value) {
    // 0x80000000, for example, is written as -2147483648, and DecodeNegMech casts it back to the
    // same 32 bits. Written as a positive number it would fail the range check in ReadInt.
    PutInt(out, tag, static_cast<std::int32_t>(value));
}

// An available mechanism is offered in every token. One in any other state is sent only after a
// change, and then once, because EncodeNegMechList clears the flag.
bool Qualifies(const NegMech& m) {
    return m.m_bMechStateChanged || m.m_nMechState == kMechAvailable;
}

}  // namespace

// The tag numbers used here must stay in step with DecodeNegMech, which finds the fields by tag
// alone.
Bytes EncodeNegMech(const NegMech& mech) {
    Bytes body;
    PutElement(body, 0, false, mech.m_abyMechOid);
    PutInt(body, 1, mech.m_nMechState);
    if (mech.m_bMechStateChanged)
        PutInt(body, 2, mech.m_nMechReason);
    // The three status fields go out together, the text even when it is empty, because
    // DecodeNegMech demands all three when the reason is a GSS-API error.
    if (mech.m_uGssMajorStatus >= kMajorStatusSent) {
        PutWord(body, 3, mech.m_uGssMajorStatus);
        PutWord(body, 4, mech.m_uGssMinorStatus);
        PutElement(body, 5, false, mech.m_abyGssMinorStatusText);
    }
    // An empty token is left out, so the reader cannot tell an empty one from none at all.
    if (!mech.m_abyToken.empty())
        PutElement(body, 6, false, mech.m_abyToken);
    if (!mech.m_abySsoAuthenticationId.empty()) {
        PutElement(body, 7, false, mech.m_abySsoAuthenticationId);
    }
    Bytes out;
    PutElement(out, 0, true, body);
    return out;
}

// This changes the caller's entries: a second call on the same list can give a shorter result, or
// kMinorNothingToEncode, because the change flags are gone.
std::expected<Bytes, std::uint32_t> EncodeNegMechList(std::span<NegMech> entries) {
    Bytes body;
    bool any = false;
    for (NegMech& m : entries) {
        if (!Qualifies(m))
            continue;
        const Bytes one = EncodeNegMech(m);
        body.insert(body.end(), one.begin(), one.end());
        // The flag may be cleared only after EncodeNegMech has run, since that call reads it to
        // decide whether to write the reason.
        m.m_bMechStateChanged = false;
        any = true;
    }
    if (!any)
        return std::unexpected(kMinorNothingToEncode);
    Bytes out;
    PutElement(out, 0, true, body);
    return out;
}

std::expected<Bytes, std::uint32_t> EncodeNegTokenInit(std::span<NegMech> entries,
                                                       const NegTokenInit& token) {
    // All checks on the arguments stand before the list is encoded, because that step clears
    // change flags. A token refused here leaves the entries as they were.
    if (token.m_nNegState != kNegIncomplete && token.m_nNegState != kNegRequestMic) {
        return std::unexpected(kMinorBadNegState);
    }
    if (entries.empty())
        return std::unexpected(kMinorListEmpty);
    // Single sign-on and an authentication ID exclude each other, and the next check demands one
    // of them. Exactly one of tags 2 and 3 is therefore written below.
    if (token.m_nIsSso != 0 && !token.m_abyAuthenticationId.empty()) {
        return std::unexpected(kMinorNoAuthIdWithSso);
    }
    if (token.m_nIsSso == 0 && token.m_abyAuthenticationId.empty()) {
        return std::unexpected(kMinorNoAuthId);
    }
    auto list = EncodeNegMechList(entries);
    if (!list)
        return std::unexpected(list.error());
    // The encoded list is already a complete element with tag 0, so it serves as the first field,
    // and the others are appended behind it.
    Bytes body = std::move(*list);
    PutInt(body, 1, token.m_nNegState);
    if (token.m_nIsSso == 0)
        PutElement(body, 2, false, token.m_abyAuthenticationId);
    if (token.m_nIsSso != 0)
        PutInt(body, 3, token.m_nIsSso);
    if (!token.m_abyUserName.empty())
        PutElement(body, 4, false, token.m_abyUserName);
    if (!token.m_abyProfileName.empty())
        PutElement(body, 5, false, token.m_abyProfileName);
    Bytes out;
    PutElement(out, 0, true, body);
    return out;
}

std::expected<Bytes, std::uint32_t> EncodeNegTokenResp(std::span<NegMech> entries,
                                                       std::int32_t negState, ByteView selectedOid,
                                                       std::int32_t isPolicyApplied) {
    // This range test relies on the numeric order of the state constants, with kNegCompleted
    // lowest and kNegRequestMic highest.
    if (negState < kNegCompleted || negState > kNegRequestMic) {
        return std::unexpected(kMinorBadNegState);
    }
    if (entries.empty())
        return std::unexpected(kMinorListEmpty);
    // A selected mechanism is demanded only for a completed negotiation. In the other states
    // selectedOid is not an error, but it is not written either.
    if (negState == kNegCompleted && selectedOid.empty()) {
        return std::unexpected(kMinorInvalidInput);
    }
    auto list = EncodeNegMechList(entries);
    if (!list)
        return std::unexpected(list.error());
    Bytes body = std::move(*list);
    PutInt(body, 1, negState);
    if (negState == kNegCompleted)
        PutElement(body, 2, false, selectedOid);
    // Zero is expressed by leaving the field out; DecodeNegTokenResp records in m_bPolicyRead
    // whether it was there.
    if (isPolicyApplied != 0)
        PutInt(body, 3, isPolicyApplied);
    Bytes out;
    PutElement(out, 1, true, body);
    return out;
}

std::expected<NegMech, std::uint32_t> DecodeNegMech(ByteView der) {
    // The consumed size is not asked for, so bytes after the record go unnoticed here.
    // DecodeListContents passes in exactly one element.
    const auto outer = ReadElement(der, nullptr);
    if (!outer || !outer->constructed || outer->tag != 0) {
        return std::unexpected(kMinorBadNegMech);
    }
    const auto children = ReadChildren(outer->contents);
    if (!children)
        return std::unexpected(kMinorBadNegMech);
    NegMech m;
    // The OID must be present but may be empty at this level; ProcessNegMech is what refuses an
    // empty one.
    if (ReadBytes(*children, 0, &m.m_abyMechOid) != Field::kOk) {
        return std::unexpected(kMinorBadNegMech);
    }
    if (ReadInt(*children, 1, &m.m_nMechState) != Field::kOk) {
        return std::unexpected(kMinorBadNegMech);
    }
    // The reason is optional, matching EncodeNegMech, which writes it only for a changed state.
    const Field reason = ReadInt(*children, 2, &m.m_nMechReason);
    if (reason == Field::kBad)
        return std::unexpected(kMinorBadNegMech);
    // The status fields are required only when the reason names a GSS-API error;
    // otherwise any that are present must still be well formed.
    const bool statusRequired = reason == Field::kOk && m.m_nMechReason == kReasonGssError;
    std::int32_t major = 0;
    std::int32_t minor = 0;
    const Field f3 = ReadInt(*children, 3, &major);
    const Field f4 = ReadInt(*children, 4, &minor);
    const Field f5 = ReadBytes(*children, 5, &m.m_abyGssMinorStatusText);
    for (Field f : {f3, f4, f5}) {
        if (f == Field::kBad || (statusRequired && f != Field::kOk)) {
            return std::unexpected(kMinorBadNegMech);
        }
    }
    m.m_uGssMajorStatus = static_cast<std::uint32_t>(major);
    m.m_uGssMinorStatus = static_cast<std::uint32_t>(minor);
    // A GSS-API error travels with the major status of the failed call, and a writer sends
    // the status fields only for a major of a failure. A record that claims the error with a
    // major below that is not one any writer makes: written back, it would lose its status
    // fields and no longer read.
    if (statusRequired && m.m_uGssMajorStatus < kMajorStatusSent)
        return std::unexpected(kMinorBadNegMech);
    // Neither field is required, so only a malformed one fails the record.
    if (ReadBytes(*children, 6, &m.m_abyToken) == Field::kBad ||
        ReadBytes(*children, 7, &m.m_abySsoAuthenticationId) == Field::kBad) {
        return std::unexpected(kMinorBadNegMech);
    }
    return m;
}

namespace {

// The NegMech elements inside a NegMechList, one after another.
std::expected<std::vector<NegMech>, std::uint32_t> DecodeListContents(ByteView rest) {
    std::vector<NegMech> out;
    while (!rest.empty()) {
        std::size_t used = 0;
        // This read only measures the record. DecodeNegMech then parses the same bytes again and
        // checks the tag and form.
        if (!ReadElement(rest, &used))
            return std::unexpected(kMinorBadNegMech);
        auto m = DecodeNegMech(rest.first(used));
        if (!m)
            return std::unexpected(m.error());
        // The test stands before the append, so a list of exactly kMaxNegMechs records is accepted
        // and one more fails the whole list.
        if (out.size() == kMaxNegMechs)
            return std::unexpected(kMinorBadNegMech);
        out.push_back(std::move(*m));
        rest = rest.subspan(used);
    }
    // A list without records is well formed but useless, and it gets its own minor code so that it
    // can be told from damaged input.
    if (out.empty())
        return std::unexpected(kMinorListEmpty);
    return out;
}

}  // namespace

std::expected<std::vector<NegMech>, std::uint32_t> DecodeNegMechList(ByteView der) {
    const auto outer = ReadElement(der, nullptr);
    if (!outer || !outer->constructed || outer->tag != 0) {
        return std::unexpected(kMinorBadNegMech);
    }
    return DecodeListContents(outer->contents);
}

namespace {

// Outer element of a token and its fields; `badMinor` for a wrong outer shape
// or for bytes after the outer element, which no sender writes.
std::expected<std::vector<Element>, std::uint32_t> ReadTokenFields(ByteView der, std::uint32_t tag,
                                                                   std::uint32_t badMinor) {
    std::size_t uUsed = 0;
    const auto outer = ReadElement(der, &uUsed);
    // The element must fill the input exactly: with 40 bytes given, one that ends at byte 38 is
    // refused. The tag test is what keeps a response from being read as an init token and the
    // reverse.
    if (!outer || uUsed != der.size() || !outer->constructed || outer->tag != tag ||
        outer->contents.empty()) {
        return std::unexpected(badMinor);
    }
    auto children = ReadChildren(outer->contents);
    if (!children)
        return std::unexpected(badMinor);
    return std::move(*children);
}

// The NegMechList at tag 0 of a token.
std::expected<std::vector<NegMech>, std::uint32_t> ReadTokenList(const std::vector<Element>& fields,
                                                                 std::uint32_t badMinor) {
    const Element* e = FindItem(fields, 0);
    // The form is checked here because FindItem does not do it. A failure inside the list keeps
    // its own minor code and is not replaced by `badMinor`.
    if (!e || !e->constructed)
        return std::unexpected(badMinor);
    return DecodeListContents(e->contents);
}

}  // namespace

std::expected<NegTokenInit, std::uint32_t> DecodeNegTokenInit(ByteView der) {
    auto fields = ReadTokenFields(der, 0, kMinorBadInitToken);
    if (!fields)
        return std::unexpected(fields.error());
    NegTokenInit t;
    auto list = ReadTokenList(*fields, kMinorBadInitToken);
    if (!list)
        return std::unexpected(list.error());
    t.m_aNegMech = std::move(*list);
    if (ReadInt(*fields, 1, &t.m_nNegState) != Field::kOk) {
        return std::unexpected(kMinorBadInitToken);
    }
    // An init token that already says completed is accepted, with the change noted in
    // m_bPeerChangedState. A request for a MIC is a known state that is not handled, so it gets a
    // different code from an unknown number.
    switch (t.m_nNegState) {
        case kNegCompleted:
            t.m_bPeerChangedState = true;
            break;
        case kNegIncomplete:
            break;
        case kNegRequestMic:
            return std::unexpected(kMinorNegStateUnsupported);
        default:
            return std::unexpected(kMinorBadNegState);
    }
    // All four fields may be absent and then keep their initial values; only a malformed one is an
    // error.
    if (ReadBytes(*fields, 2, &t.m_abyAuthenticationId) == Field::kBad ||
        ReadInt(*fields, 3, &t.m_nIsSso) == Field::kBad ||
        ReadBytes(*fields, 4, &t.m_abyUserName) == Field::kBad ||
        ReadBytes(*fields, 5, &t.m_abyProfileName) == Field::kBad) {
        return std::unexpected(kMinorBadInitToken);
    }
    return t;
}

std::expected<NegTokenResp, std::uint32_t> DecodeNegTokenResp(ByteView der,
                                                              std::int32_t readerPolicyApplied) {
    auto fields = ReadTokenFields(der, 1, kMinorBadRespToken);
    if (!fields)
        return std::unexpected(fields.error());
    NegTokenResp t;
    auto list = ReadTokenList(*fields, kMinorBadRespToken);
    if (!list)
        return std::unexpected(list.error());
    t.m_aNegMech = std::move(*list);
    if (ReadInt(*fields, 1, &t.m_nNegState) != Field::kOk) {
        return std::unexpected(kMinorBadRespToken);
    }
    if (t.m_nNegState < kNegCompleted || t.m_nNegState > kNegRequestMic) {
        return std::unexpected(kMinorBadNegState);
    }
    // This state passes the range check above but is not handled, so it is reported as
    // unsupported, not as invalid.
    if (t.m_nNegState == kNegRequestMic)
        return std::unexpected(kMinorNegStateUnsupported);
    // The selected OID is read only for a completed negotiation, where it must be present and not
    // empty. In the incomplete state the field is ignored even if the peer sent it.
    if (t.m_nNegState == kNegCompleted) {
        if (ReadBytes(*fields, 2, &t.m_abySelectedOid) != Field::kOk ||
            t.m_abySelectedOid.empty()) {
            return std::unexpected(kMinorNoSelectedMech);
        }
    }
    // When the reader has already applied a policy, the peer's field is not looked at, so even a
    // malformed one does not fail the token.
    if (readerPolicyApplied == 0) {
        const Field f = ReadInt(*fields, 3, &t.m_nIsPolicyApplied);
        if (f == Field::kBad)
            return std::unexpected(kMinorBadRespToken);
        t.m_bPolicyRead = f == Field::kOk;
    }
    return t;
}

std::expected<std::size_t, std::uint32_t> FindSelectedEntry(std::span<const NegMech> entries,
                                                            ByteView oid) {
    // Without this test an empty OID would match an entry whose own OID is empty.
    if (oid.empty())
        return std::unexpected(kMinorNoSelectedMech);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Length and bytes must both agree, so an OID that is only a prefix of another does not
        // match. The first match is returned.
        if (std::ranges::equal(entries[i].m_abyMechOid, oid))
            return i;
    }
    return std::unexpected(kMinorSelectedNotFound);
}

// A peer record for a known mechanism updates the local entry: the local entry
// learns that the peer has it, and takes the peer's state only when the local
// side still offers it as Available and the peer moved it elsewhere; such a
// change is not echoed back. A record for an unknown mechanism is appended as
// Rejected so that the rejection travels back in the next token.
std::expected<void, std::uint32_t> ProcessNegMech(std::vector<NegMech>& entries, NegMech peer,
                                                  bool initiator) {
    // An empty OID could not be matched to a mechanism, and appending it would send a meaningless
    // rejection back.
    if (peer.m_abyMechOid.empty())
        return std::unexpected(kMinorBadNegMech);
    const auto it = std::ranges::find_if(entries, [&](const NegMech& m) {
        return std::ranges::equal(m.m_abyMechOid, peer.m_abyMechOid);
    });
    if (it != entries.end()) {
        NegMech& local = *it;
        local.m_bMechInPeer = true;
        // Reason 0 counts as none given. Filling in the local reason keeps the copy below from
        // wiping it out when the peer changes the state without saying why.
        if (peer.m_nMechReason == 0)
            peer.m_nMechReason = local.m_nMechReason;
        // If the local entry is Available and the peer says Rejected, the local entry becomes
        // Rejected. If the local entry is already Rejected and the peer says Available, nothing
        // changes, so a mechanism once given up is not revived by the peer.
        if (peer.m_nMechState != local.m_nMechState && peer.m_nMechState != kMechAvailable &&
            local.m_nMechState == kMechAvailable) {
            local.m_nMechState = peer.m_nMechState;
            local.m_nMechReason = peer.m_nMechReason;
            local.m_uGssMajorStatus = peer.m_uGssMajorStatus;
            local.m_uGssMinorStatus = peer.m_uGssMinorStatus;
            local.m_abyGssMinorStatusText = std::move(peer.m_abyGssMinorStatusText);
            local.m_bMechStateChanged = false;
        }
        // The token and the sign-on ID are replaced whether or not the state changed, even by
        // empty ones, so nothing from an earlier round is left over.
        local.m_abyToken = std::move(peer.m_abyToken);
        local.m_abySsoAuthenticationId = std::move(peer.m_abySsoAuthenticationId);
        return {};
    }
    // The record came from the peer, so everything in it apart from the OID is reset before it
    // joins the local list.
    peer.m_bMechInPeer = true;
    peer.m_bMechLocal = false;
    peer.m_bEstablished = false;
    peer.m_abyGssMinorStatusText.clear();
    peer.m_abyToken.clear();
    peer.m_abySsoAuthenticationId.clear();
    peer.m_nMechState = kMechRejected;
    // The reason names the side that lacks the mechanism, which is this one: the initiator answers
    // as the client, the acceptor as the server.
    peer.m_nMechReason = initiator ? kReasonNotAtClient : kReasonNotAtServer;
    peer.m_uGssMajorStatus = 0;
    peer.m_uGssMinorStatus = 0;
    // A rejected entry is sent only when it is marked as changed, and the mark also makes
    // EncodeNegMech include the reason.
    peer.m_bMechStateChanged = true;
    try {
        // Growing the list may move its entries, so pointers or spans into it that the caller took
        // earlier are no longer good. An exception while growing is turned into a minor code.
        entries.push_back(std::move(peer));
    } catch (...) {
        return std::unexpected(kMinorListGrow);
    }
    return {};
}

}  // namespace qnnego
