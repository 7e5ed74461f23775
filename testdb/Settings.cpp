/*
 * Reads a JSON configuration into a Settings object and encodes such an object as the body of a
 * configuration reply. Loading runs from applySettingsJson through applySetting, one key at a
 * time, with a shared SettingReader that collects value errors while other problems come back as
 * std::unexpected. Building runs from buildConfigReplyBody, which joins the configuration
 * response, an optional gateway parcel and one parcel per authentication mechanism. Both halves
 * depend on the same field widths: loading checks values against them, and building then narrows
 * numbers to them without a check of its own. Loading must therefore have succeeded before a reply
 * is built.
 */
#include "testdb/Settings.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "testdb/ConfigItems.inc.h"
#include "testdb/SettingsValues.h"

namespace testdb {

using nlohmann::json;

namespace {

// Values that configValue uses when the "config" setting has no entry of that name. nlohmann turns
// a list of pairs whose first elements are strings into an object, so lookups go by name. A
// value's kind must suit its field's width: a number for a positive width, a string for a
// character or text. num and str turn a value of the wrong kind into 0 or an empty string without
// an error.
const json& configDefaults() {
    static const json s_j = {
        {"FirstSessionNumber", 1000},
        {"FirstRequestNumber", 1},
        {"MaxSessionCount", 120},
        {"AMPCount", 4},
        {"DefaultCharsetCode", kCharsetUtf8},
        {"InDoubtSessionsExist", "N"},
        {"DefaultTransactionSemantics", "T"},
        {"ANSIDateTimeSupport", 1},
        {"DefaultDateForm", "I"},
        {"DefaultRowSize", "L"},
        {"MaxRowSizeInBytes", 1048500},
        {"MaxLOBSizeInBytes", 2097088000},
        {"MaxRequestSizeInBytes", 7340032},
        {"MaxResponseSizeInBytes", 7340032},
        {"MaxSPParameterCount", 2048},
        {"MaxColumnsInGroupBy", 64},
        {"MaxColumnsInOrderBy", 64},
        {"MaxColumnsInSelect", 2048},
        {"MaxColumnsInTable", 2048},
        {"MaxObjectNameLengthInChars", 128},
        {"MaxTablesInSelect", 128},
        {"MaxUsingFieldCount", 2536},
        {"MaxUsingDataSizeInBytes", 1048500},
        {"MaxByteLiteralLengthInChars", 64000},
        {"MaxCharLiteralLengthInChars", 31000},
        {"MaxDecimalPrecision", 38},
        {"MaxColumnDataSizeInBytes", 64000},
        {"MaxVarcharLengthInChars", 64000},
        {"MaxCharLengthInChars", 64000},
        {"MaxVarbyteSizeInBytes", 64000},
        {"MaxByteSizeInBytes", 64000},
        {"MaxParameterCountInRequest", 2536},
        {"MaxTimeScale", 6},
        {"MaxTimestampScale", 6},
        {"MaxIntervalToSecondScale", 6},
        {"MaxDeferredByNameFileNameBytes", 1024},
        {"MaxAvailableBytesInResponseRow", 1048500},
        {"MaxJsonByteCount", 16776192},
        {"MaxRequestTextByteCount", 1048500},
        {"MaxRecordCountInIteratedRequest", 16383},
        {"SSOSupported", 1},
        {"LargeDecimalAndBigintSupport", 1},
        {"XMLDataTypeAndXQuerySupport", 1},
        {"JSONDataTypeSupport", 1},
        {"MultipartParcelAndLOBSupport", 1},
        {"APHRequestSupport", 1},
        {"1MBExtendedResponseSupport", 1},
        {"APHResponseSupport", 1},
        {"SIPResponseSupport", 1},
        {"SIPRequestSupport", 1},
        {"PeriodDataTypeSupport", 1},
        {"ClientAttributesParcelSupport", 1},
        {"StatementIndependenceSupport", 1},
        {"NumberDataTypeSupport", 1},
        {"EnhancedStatementStatusSupport", 1},
        {"PDEVersion", "20.00.01.02"},
        {"DatabaseVersion", "20.00.01.02"},
    };
    return s_j;
}

// Gateway values used when the "gateway" setting has no entry of that name. UTF16Credentials,
// RecoverableProtocol, ControlData and Redrive have no entry here, so buildGatewayConfigParcel
// reads them as null and leaves their items out unless the configuration turns them on.
const json& gatewayDefaults() {
    static const json s_j = {
        {"SSOSupport", 1},       {"QNGSSVersion", "20.00.00.01"},
        {"GatewayNodeId", 1},    {"SecurityPolicy", 0},
        {"NegoMech", 1},         {"SupportsTLS", true},
        {"OffersLegacyPort", 1}, {"OffersHTTPSPort", 1},
    };
    return s_j;
}

// Turns a JSON value into an unsigned number without failing: true counts as 1, while null,
// strings and fractions count as 0. The unsigned test has to come first, because is_number_integer
// is also true for unsigned values and a number above the signed 64-bit maximum would then be read
// through the wrong type.
std::uint64_t num(const json& j) {
    if (j.is_number_unsigned()) {
        return j.get<std::uint64_t>();
    }
    // The defaults written as int literals are stored as signed numbers, so they take this branch,
    // while the nlohmann parser stores a non-negative number as unsigned. A negative number would
    // wrap around, -1 becoming the largest 64-bit value.
    if (j.is_number_integer()) {
        return static_cast<std::uint64_t>(j.get<std::int64_t>());
    }
    if (j.is_boolean()) {
        return j.get<bool>() ? 1 : 0;
    }
    return 0;
}

// Gives an empty string for a value that is no string, including the null or 0 that stands for a
// missing setting. Callers test for empty and choose their own filler.
std::string str(const json& j) {
    return j.is_string() ? j.get<std::string>() : std::string();
}

// Writes v in nWidth bytes and keeps the low bits of a value that is too large: 65537 in width 2
// would go out as 1. checkField refuses such values at load time. A width other than 1, 2 or 4 is
// written as 8 bytes.
void putNumber(Writer& w, std::uint64_t v, int nWidth) {
    switch (nWidth) {
        case 1:
            w.u8(static_cast<std::uint8_t>(v));
            break;
        case 2:
            w.u16(static_cast<std::uint16_t>(v));
            break;
        case 4:
            w.u32(static_cast<std::uint32_t>(v));
            break;
        default:
            w.u64(v);
    }
}

}  // namespace

// Looks in the loaded "config" fields first, then in the defaults. A name found in neither gives
// the number 0, which num reads as 0 and str as an empty string, so the reply builder needs no
// case for a missing field.
json Settings::configValue(const std::string& sName) const {
    if (m_jConfig.contains(sName)) {
        return m_jConfig.at(sName);
    }
    const json& d = configDefaults();
    return d.contains(sName) ? d.at(sName) : json(0);
}

// Encodes a dotted OID as the content octets of its BER form, without tag and length. The first
// two arcs share one number, 40 times the first plus the second, and later arcs follow in base
// 128. For example, "1.2.840" becomes 42 (0x2A) and then 840 = 6 * 128 + 72, written 0x86 0x48.
// Text that is not a valid dotted OID gives an error.
std::expected<Bytes, std::string> oidContent(const std::string& sDotted) {
    std::vector<std::uint64_t> a;
    std::size_t i = 0;
    // The test is <= so that an empty string, or the place after a trailing dot, still yields one
    // empty part. That part is then refused below: "1.2." fails instead of passing as "1.2".
    while (i <= sDotted.size()) {
        const std::size_t uDot = sDotted.find('.', i);
        const std::string sPart =
            sDotted.substr(i, uDot == std::string::npos ? std::string::npos : uDot - i);
        // A limit of 18 digits keeps std::stoull from overflowing and throwing, since
        // 999999999999999999 is well below the 64-bit maximum. Longer arcs are refused, leading
        // zeros counting towards the length.
        if (sPart.empty() || sPart.size() > 18 ||
            sPart.find_first_not_of("0123456789") != std::string::npos) {
            return std::unexpected("invalid OID '" + sDotted + "'");
        }
        a.push_back(std::stoull(sPart));
        if (uDot == std::string::npos) {
            break;
        }
        i = uDot + 1;
    }
    // The root arc is 0, 1 or 2, and below roots 0 and 1 the second arc must stay under 40, or the
    // combined first number would be ambiguous: 1.40 would encode as 80, the same as 2.0.
    if (a.size() < 2 || a[0] > 2 || (a[0] < 2 && a[1] >= 40)) {
        return std::unexpected("invalid OID '" + sDotted + "'");
    }
    Bytes out;
    // Collects groups of seven bits from the low end, then writes them in reverse so that the
    // highest group goes first. Ten bytes of scratch space are enough for 64 bits. The do loop
    // runs at least once, so an arc of 0 still gives one zero byte.
    auto putArc = [&](std::uint64_t v) {
        std::uint8_t tmp[10];
        int n = 0;
        do {
            tmp[n++] = static_cast<std::uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        // The test lowers n before the body runs, so n is the index of the group being written.
        // The high bit marks that more groups follow and is left off the last one, where n is 0.
        while (n-- > 0) {
            out.push_back(static_cast<std::uint8_t>(tmp[n] | (n > 0 ? 0x80 : 0)));
        }
    };
    putArc(a[0] * 40 + a[1]);
    for (std::size_t k = 2; k < a.size(); ++k) {
        putArc(a[k]);
    }
    return out;
}

// Writes a fixed part in a set order, then the extension items driven by g_aConfigItemFields. The
// fixed part carries no field names or lengths except its counts, so moving a line here shifts
// whatever follows it. A new field of an extension item belongs in the table and not in this
// function.
Bytes buildConfigResponseBody(const Settings& s) {
    Writer w;
    const auto uAmps = static_cast<std::uint16_t>(num(s.configValue("AMPCount")));
    w.u32(static_cast<std::uint32_t>(num(s.configValue("FirstSessionNumber"))));
    w.u32(static_cast<std::uint32_t>(num(s.configValue("FirstRequestNumber"))));
    w.u16(static_cast<std::uint16_t>(num(s.configValue("MaxSessionCount"))));
    w.u16(1);  // one interface processor: number 1, state 1
    w.u16(1).u8(1).u8(0);
    // The AMP count is followed by that many 16-bit numbers starting at 0. The default of 4 gives
    // 4, 0, 1, 2, 3, which is ten bytes. Count and loop use the same narrowed value, so they
    // cannot disagree.
    w.u16(uAmps);
    for (std::uint16_t i = 0; i < uAmps; ++i) {
        w.u16(i);
    }
    w.u8(static_cast<std::uint8_t>(num(s.configValue("DefaultCharsetCode")))).u8(0);
    // The character-set count has to match the entries that follow, each made of a code byte, a
    // zero byte and a name written with width 30. Another character set needs both a new entry and
    // a higher count.
    w.u16(2);
    w.u8(127).u8(0).fixedText("ASCII", 30);
    w.u8(kCharsetUtf8).u8(0).fixedText("UTF8", 30);
    // One character goes on the wire, the first of the text. An empty text falls back to N, which
    // keeps this byte present and the fields after it in place.
    const std::string sInDoubt = str(s.configValue("InDoubtSessionsExist"));
    w.u8(sInDoubt.empty() ? 'N' : static_cast<std::uint8_t>(sInDoubt[0]));
    w.u8(1);  // extension area follows

    // items, each [u16 id][u16 value length][value], in the order of the field table
    int nCurrentItem = 0;
    Writer item;
    // Writes the collected item with its number and length in front, then starts an empty one. The
    // value is gathered in a separate writer because its length goes out before it. Number 0 means
    // that no item has begun, so the first call writes nothing, and a table entry numbered 0 would
    // be dropped.
    auto flush = [&] {
        if (nCurrentItem != 0) {
            w.u16(static_cast<std::uint16_t>(nCurrentItem))
                .u16(static_cast<std::uint16_t>(item.size()));
            w.bytes(item.data());
        }
        // Without a fresh writer the next item would also carry the bytes of this one.
        item = Writer();
    };
    // Neighbouring table entries with the same item number form one item, and a change of number
    // ends it. Entries of one item must therefore stand together: numbers 3, 3, 5 give two items,
    // whereas 3, 5, 3 would send item 3 twice.
    for (const auto& f : g_aConfigItemFields) {
        if (f.nItem != nCurrentItem) {
            flush();
            nCurrentItem = f.nItem;
        }
        // Width -1 marks a single zero byte with no setting behind it. It must be tested before
        // the general negative case, which would take it for a text of one byte. A one-character
        // setting uses width 0 instead.
        if (f.nWidth == -1) {
            item.u8(0);
        } else if (f.nWidth == 0) {
            const std::string v = str(s.configValue(f.sName));
            item.u8(v.empty() ? ' ' : static_cast<std::uint8_t>(v[0]));
        } else if (f.nWidth < 0) {
            item.fixedText(str(s.configValue(f.sName)), static_cast<std::size_t>(-f.nWidth));
        } else {
            putNumber(item, num(s.configValue(f.sName)), f.nWidth);
        }
    }
    // The loop flushes when the item number changes, so the last item is still waiting here and
    // would be lost without this call.
    flush();
    return w.take();
}

// Writes the gateway items in rising order of their ids and wraps them in a parcel. Some items are
// sent in every case, some appear only when a flag is set, and the text items depend on a text
// being present.
Bytes buildGatewayConfigParcel(const Settings& s) {
    // A loaded value hides the default even when it is 0 or false. A name found in neither place
    // gives null, which num reads as 0 and str as an empty string, so an optional item stays out.
    auto val = [&](const char* sName) -> json {
        if (s.m_jGateway.contains(sName)) {
            return s.m_jGateway.at(sName);
        }
        const json& d = gatewayDefaults();
        return d.contains(sName) ? d.at(sName) : json();
    };
    Writer body;
    body.u32(1);
    // items: [u16 id][u16 length including these 4 bytes][value]
    auto item = [&](std::uint16_t uId, const Bytes& value) {
        body.u16(uId).u16(static_cast<std::uint16_t>(value.size() + 4)).bytes(value);
    };
    auto lpText = [](const std::string& t) {
        Writer v;
        v.varchar(t);
        return v.take();
    };
    item(1, {static_cast<std::uint8_t>(num(val("SSOSupport")))});
    {
        // checked when the settings were loaded
        const auto parts = versionBytes(str(val("QNGSSVersion"))).value_or(std::array<std::uint8_t, 4>{});
        item(2, Bytes(parts.begin(), parts.end()));
    }
    // This item has no value, so its presence alone says that the flag is set. It has to be left
    // out, and not sent with a zero, when the flag is off. Items 5, 6 and 7 work in the same way.
    if (num(val("UTF16Credentials"))) {
        item(3, {});
    }
    {
        Writer v;
        v.u16(static_cast<std::uint16_t>(num(val("GatewayNodeId"))));
        item(4, v.take());
    }
    if (num(val("RecoverableProtocol"))) {
        item(5, {});
    }
    if (num(val("ControlData"))) {
        item(6, {});
    }
    if (num(val("Redrive"))) {
        item(7, {});
    }
    item(10, {static_cast<std::uint8_t>(num(val("SecurityPolicy")))});
    item(12, {static_cast<std::uint8_t>(num(val("NegoMech")))});
    const std::string sClient = str(val("IdentityProviderClientID"));
    const std::string sUrl = str(val("IdentityProviderURL"));
    // Both texts go into the item as soon as one of them is set. The empty one is written too, as
    // a zero length, so that the second text can be told from the first by position.
    if (!sClient.empty() || !sUrl.empty()) {
        Bytes v = lpText(sClient);
        Bytes v2 = lpText(sUrl);
        v.insert(v.end(), v2.begin(), v2.end());
        item(15, v);
    }
    // The two port offers travel inside the TLS item, so they are not sent when SupportsTLS is
    // off, whatever their own values are.
    if (num(val("SupportsTLS"))) {
        item(16, {static_cast<std::uint8_t>(num(val("OffersLegacyPort"))),
                  static_cast<std::uint8_t>(num(val("OffersHTTPSPort")))});
    }
    const std::string sScope = str(val("OIDCScope"));
    if (!sScope.empty()) {
        item(17, lpText(sScope));
    }
    return makeParcel(kPclGtwConfig, body.data());
}

// Joins the parcels in this order: configuration response, gateway configuration if the setting is
// on, then one parcel per mechanism in the order of m_aAuthMechs. The parts are appended to one
// buffer with nothing between them.
Bytes buildConfigReplyBody(const Settings& s) {
    Bytes out;
    appendParcel(out, kPclConfigResp, buildConfigResponseBody(s));
    if (s.m_bGateway) {
        const Bytes g = buildGatewayConfigParcel(s);
        out.insert(out.end(), g.begin(), g.end());
    }
    for (const auto& mech : s.m_aAuthMechs) {
        auto oid = oidContent(mech.m_sOid);
        if (!oid) {
            continue;  // refused when the settings were loaded
        }
        Writer body;
        // The first word says whether property records follow the OID, so it must be 1 exactly
        // when one of the two blocks below writes a record. A third kind of property has to be
        // added to this test as well.
        const bool bProps = mech.m_bDefault || mech.m_bNegoDefault;
        body.u32(bProps ? 1 : 0).u32(static_cast<std::uint32_t>(oid->size())).bytes(*oid);
        // property records: u16 id, u16 record length, 4-byte type, u32 value
        if (mech.m_bDefault) {
            // The record length of 12 counts the whole record: 2 bytes of id, 2 of length, 4 of
            // type and 4 of value. A default mechanism with a five-byte OID thus has a body of 4 +
            // 4 + 5 + 12 = 25 bytes.
            body.u16(16).u16(12).u32(0).u32(1);
        }
        if (mech.m_bNegoDefault) {
            body.u16(112).u16(12).u32(0).u32(1);
        }
        appendParcel(out, kPclAuthMech, body.data());
    }
    return out;
}

// The names the "metadata" setting accepts. A rule's "mode" uses the same test but refuses "auto"
// in addition, so a new name added here becomes valid in both places.
bool isMetadataMode(const std::string& s) {
    return s == "auto" || s == "statementinfo" || s == "datainfo" || s == "prepinfo" ||
           s == "prepinfo_datainfo";
}

// Reads one rule in two passes. The loop stores the keys one by one and stops at the first unknown
// key or bad value; the checks after it compare keys with the action. They have to wait, because
// nlohmann hands out keys in sorted order and "abortable", for one, comes before "action". A key
// that the chosen action has no use for is accepted as long as its value is valid.
std::expected<Rule, std::string> ruleFromJson(const json& j) {
    if (!j.is_object()) {
        return std::unexpected("a rule must be an object");
    }
    static const std::map<std::string, Rule::Action> s_mapActions = {
        {"delay", Rule::Action::Delay},
        {"close_after_bytes", Rule::Action::CloseAfterBytes},
        {"pause_after_bytes", Rule::Action::PauseAfterBytes},
        {"garbage", Rule::Action::Garbage},
        {"close", Rule::Action::Close},
        {"error", Rule::Action::Error},
        {"warning_3514", Rule::Action::Warning3514},
        {"statement_status", Rule::Action::StatementStatus},
        {"success_warning", Rule::Action::SuccessWarning},
        {"cut_reply", Rule::Action::CutReply},
        {"multipart_rows", Rule::Action::MultipartRows},
        {"long_parcels", Rule::Action::LongParcels},
        {"column_type", Rule::Action::ColumnType},
        {"messages", Rule::Action::Messages},
        {"metadata", Rule::Action::Metadata},
        {"fail_rows", Rule::Action::FailRows},
        {"activity_count", Rule::Action::ActivityCount},
        {"elicit_file", Rule::Action::ElicitFile},
        {"elicit_data", Rule::Action::ElicitData},
        {"block_rows", Rule::Action::BlockRows},
        {"block_error", Rule::Action::BlockError},
        {"plain_reply", Rule::Action::PlainReply},
        {"unreadable", Rule::Action::Unreadable},
        {"parcel_flavor", Rule::Action::ParcelFlavor},
        {"clear_protection", Rule::Action::ClearProtection},
        {"corrupt_protected", Rule::Action::CorruptProtected},
        {"slow", Rule::Action::Slow},
        {"refuse", Rule::Action::Refuse},
    };
    Rule r;
    bool bAction = false;
    SettingReader in("rule key");
    try {
        for (const auto& [sKey, v] : j.items()) {
            if (sKey == "action") {
                const std::string sAction = in.text(v, sKey);
                auto it = s_mapActions.find(sAction);
                if (it == s_mapActions.end()) {
                    // A value the reader could not take as text also ends up here, since the text
                    // it yields is looked up all the same. The reader's error then wins over the
                    // message about an unknown action.
                    return std::unexpected(in.failed() ? in.error()
                                                       : "unknown rule action '" + sAction + "'");
                }
                r.m_action = it->second;
                bAction = true;
            } else if (sKey == "connection") {
                r.m_nConnection = in.whole<int>(v, sKey, 0);
            } else if (sKey == "kind") {
                r.m_sKind = in.text(v, sKey);
            } else if (sKey == "text_contains") {
                r.m_sTextContains = in.text(v, sKey);
            } else if (sKey == "statement") {
                r.m_nStatement = in.whole<int>(v, sKey, 0);
            } else if (sKey == "times") {
                // The lower bound is -1 here, while the other int keys of a rule start at 0.
                r.m_nTimes = in.whole<int>(v, sKey, -1);
            } else if (sKey == "message_number") {
                r.m_nMessageNumber = in.whole<int>(v, sKey, 0);
            } else if (sKey == "skip") {
                r.m_nSkip = in.whole<int>(v, sKey, 0);
            } else if (sKey == "hold_ms") {
                r.m_uHoldMs = in.whole<std::uint32_t>(v, sKey);
            } else if (sKey == "keep_header") {
                r.m_bKeepHeader = in.flag(v, sKey);
            } else if (sKey == "seed") {
                // An optional keeps a key that was not given apart from one given as 0, so a seed
                // of 0 is still a seed. The same holds for "request_number", "real_reply_after_ms"
                // and "token", and for "in_transaction" with false.
                r.m_optSeed = in.whole<std::uint64_t>(v, sKey);
            } else if (sKey == "delay_ms") {
                r.m_uDelayMs = in.whole<std::uint32_t>(v, sKey);
            } else if (sKey == "at") {
                const std::string sAt = in.text(v, sKey);
                if (sAt != "commit" && sAt != "statement") {
                    return std::unexpected("a slow rule's \"at\" is \"commit\" or \"statement\"");
                }
                r.m_slowAt = sAt == "commit" ? Rule::SlowAt::Commit : Rule::SlowAt::Statement;
            } else if (sKey == "abortable") {
                r.m_bAbortable = in.flag(v, sKey);
            } else if (sKey == "skip_uploads") {
                r.m_bSkipUploads = in.flag(v, sKey);
            } else if (sKey == "failure") {
                r.m_bFailure = in.flag(v, sKey);
            } else if (sKey == "replace") {
                r.m_sReplace = in.text(v, sKey);
            } else if (sKey == "with") {
                r.m_sWith = in.text(v, sKey);
            } else if (sKey == "last") {
                r.m_bLast = in.flag(v, sKey);
            } else if (sKey == "in_transaction") {
                r.m_optInTransaction = in.flag(v, sKey);
            } else if (sKey == "request_number") {
                r.m_optRequestNumber = in.whole<std::uint32_t>(v, sKey);
            } else if (sKey == "real_reply_after_ms") {
                r.m_optRealReplyAfterMs = in.whole<std::uint32_t>(v, sKey);
            } else if (sKey == "bytes") {
                r.m_uBytes = in.whole<std::uint64_t>(v, sKey);
            } else if (sKey == "code") {
                r.m_uCode = in.whole<std::uint16_t>(v, sKey);
            } else if (sKey == "message") {
                r.m_sMessage = in.text(v, sKey);
            } else if (sKey == "error_parcel") {
                r.m_bErrorParcel = in.flag(v, sKey);
            } else if (sKey == "status") {
                r.m_uStatus = in.whole<std::uint8_t>(v, sKey);
            } else if (sKey == "parcels") {
                r.m_uParcels = in.whole<std::uint64_t>(v, sKey);
            } else if (sKey == "after") {
                r.m_aCutAfter = in.wholes<std::uint64_t>(v, sKey);
            } else if (sKey == "column") {
                r.m_nColumn = in.whole<int>(v, sKey, 0);
            } else if (sKey == "type") {
                r.m_uType = in.whole<std::uint16_t>(v, sKey);
            } else if (sKey == "lines") {
                r.m_aLines = in.texts(v, sKey);
            } else if (sKey == "title") {
                r.m_sTitle = in.text(v, sKey);
            } else if (sKey == "mode") {
                r.m_sMetadata = in.text(v, sKey);
                if (!isMetadataMode(r.m_sMetadata) || r.m_sMetadata == "auto") {
                    return std::unexpected("unknown metadata mode '" + r.m_sMetadata + "'");
                }
            } else if (sKey == "resultset_parcel") {
                r.m_bResultSetParcel = in.flag(v, sKey);
            } else if (sKey == "rows") {
                r.m_aRows = in.wholes<std::uint64_t>(v, sKey);
            } else if (sKey == "count") {
                r.m_uCount = in.whole<std::uint64_t>(v, sKey);
            } else if (sKey == "file") {
                r.m_sFile = in.text(v, sKey);
            } else if (sKey == "token") {
                r.m_optToken = in.whole<std::int32_t>(v, sKey);
            } else if (sKey == "repeat") {
                r.m_bRepeat = in.flag(v, sKey);
            } else if (sKey == "no_ack") {
                r.m_bNoAck = in.flag(v, sKey);
            } else if (sKey == "after_data") {
                r.m_bAfterData = in.flag(v, sKey);
            } else if (sKey == "ack_delay_ms") {
                r.m_uAckDelayMs = in.whole<std::uint32_t>(v, sKey);
            } else if (sKey == "requests") {
                r.m_aRequests = in.wholes<std::uint64_t>(v, sKey);
            } else if (sKey == "record") {
                r.m_uRecord = in.whole<std::uint64_t>(v, sKey);
            } else if (sKey == "flavor") {
                r.m_uFlavor = in.whole<std::uint16_t>(v, sKey);
            } else {
                return std::unexpected("unknown rule key '" + sKey + "'");
            }
            // The reader records a bad value instead of throwing, so it is asked after each key.
            // This way the error is returned before another key is read or the checks below see a
            // half-read rule.
            if (in.failed()) {
                return std::unexpected(in.error());
            }
        }
    } catch (const json::exception& e) {
        return std::unexpected(std::string("invalid rule: ") + e.what());
    }
    if (!bAction) {
        return std::unexpected("a rule needs an action");
    }
    if (r.m_action == Rule::Action::MultipartRows && r.m_uBytes == 0) {
        return std::unexpected("a multipart_rows rule needs \"bytes\" above 0");
    }
    // Zero is refused for both numbers, so leaving one of them out at zero cannot pass as a
    // choice. The upper bound 0x7FFF is 32767 and keeps the top bit of the 16-bit flavor clear.
    if (r.m_action == Rule::Action::ParcelFlavor &&
        (r.m_uRecord == 0 || r.m_uFlavor == 0 || r.m_uFlavor > 0x7FFF)) {
        return std::unexpected(
            "a parcel_flavor rule needs \"record\" above 0 and a \"flavor\" from 1 to 32767");
    }
    if (r.m_action == Rule::Action::CutReply && r.m_uParcels == 0 && r.m_aCutAfter.empty()) {
        return std::unexpected("a cut_reply rule needs \"parcels\" or \"after\"");
    }
    // The longest name that passes has 65535 - 6 = 65529 bytes. This check and the next two do not
    // look at the action, so they hold for a rule of another kind that carries these keys.
    if (r.m_sFile.size() > 0xFFFF - 6) {
        return std::unexpected("an elicit_file rule's \"file\" does not fit its parcel");
    }
    // With equal lengths, putting one text in place of the other changes no byte count. Giving one
    // key without the other fails too, unless the given text is empty.
    if (r.m_sReplace.size() != r.m_sWith.size()) {
        return std::unexpected("a plain_reply rule's \"replace\" and \"with\" must be as long");
    }
    if (r.m_optRealReplyAfterMs && (!r.m_bFailure || r.m_sKind == "Elicit")) {
        return std::unexpected(
            "a plain_reply rule's \"real_reply_after_ms\" needs \"failure\" and a kind other "
            "than Elicit");
    }
    // Code 0 means that none was chosen, so it is replaced by a default here, and an explicit
    // "code": 0 gets the same default. A refuse rule has no default, which is why it is rejected
    // further down when its code is 0.
    if ((r.m_action == Rule::Action::Error || r.m_action == Rule::Action::FailRows ||
         r.m_action == Rule::Action::BlockError) &&
        r.m_uCode == 0) {
        r.m_uCode = 3807;
    }
    if (r.m_action == Rule::Action::PlainReply && r.m_uCode == 0) {
        r.m_uCode = 8019;
    }
    // Rows count from 1, so a 0 in the list is an error and not the first row: [1, 3] passes, [0,
    // 2] and an empty list do not.
    if (r.m_action == Rule::Action::FailRows &&
        (r.m_aRows.empty() ||
         std::find(r.m_aRows.begin(), r.m_aRows.end(), 0u) != r.m_aRows.end())) {
        return std::unexpected("a fail_rows rule needs \"rows\": 1-based row numbers");
    }
    // The presence of "at" is looked up in the JSON because m_slowAt is an enum whose value cannot
    // show whether the key was given.
    if (r.m_action == Rule::Action::Slow && (!j.contains("at") || r.m_uDelayMs == 0)) {
        return std::unexpected("a slow rule needs \"at\" and \"delay_ms\" above 0");
    }
    if (r.m_action == Rule::Action::Refuse && r.m_uCode == 0) {
        return std::unexpected("a refuse rule needs \"code\"");
    }
    // Zero is a valid activity count, so the key itself is looked for. The block_rows check below
    // can test the value instead, because there 0 is refused anyway.
    if (r.m_action == Rule::Action::ActivityCount && !j.contains("count")) {
        return std::unexpected("an activity_count rule needs \"count\"");
    }
    if (r.m_action == Rule::Action::BlockRows && r.m_uCount == 0) {
        return std::unexpected("a block_rows rule needs \"count\" above 0");
    }
    if (r.m_action == Rule::Action::BlockError &&
        (r.m_aRequests.empty() ||
         std::find(r.m_aRequests.begin(), r.m_aRequests.end(), 0u) != r.m_aRequests.end())) {
        return std::unexpected("a block_error rule needs \"requests\": 1-based ordinals");
    }
    return r;
}

// Returns the first refuse rule in list order, or null if there is none. The pointer refers to an
// element of aRules, so it becomes invalid when that vector is destroyed or reallocates, for
// example because a rule is added.
const Rule* refusingRule(const std::vector<Rule>& aRules) {
    const auto it = std::find_if(aRules.begin(), aRules.end(),
                                 [](const Rule& r) { return r.m_action == Rule::Action::Refuse; });
    return it == aRules.end() ? nullptr : &*it;
}

namespace {

// The largest lock wait: an hour.
constexpr std::uint32_t kMaxLockWaitMs = 3600000;
// The most columns a HELP SESSION row may have (MaxColumnsInSelect).
constexpr std::uint32_t kMaxHelpSessionColumns = 2048;

// A configuration-reply field by its JSON name: its width as in g_aConfigItemFields (1, 2, 4,
// 8 bytes for a number, 0 for one character, -n for a text of at most n bytes), also for the
// fields of the reply's fixed part; nullopt for a name that is none.
std::optional<int> configFieldWidth(const std::string& sName) {
    static const std::map<std::string, int, std::less<>> s_mapFixed = {
        {"FirstSessionNumber", 4}, {"FirstRequestNumber", 4}, {"MaxSessionCount", 2},
        {"AMPCount", 2},           {"DefaultCharsetCode", 1}, {"InDoubtSessionsExist", 0},
    };
    // The fixed part of the reply is written by hand in buildConfigResponseBody and not from the
    // item table, so its widths are repeated here. They have to follow the casts made there:
    // MaxSessionCount is sent as 16 bits and has width 2.
    if (const auto it = s_mapFixed.find(sName); it != s_mapFixed.end()) {
        return it->second;
    }
    for (const auto& f : g_aConfigItemFields) {
        // Entries of width -1 are padding without a setting, so a configuration must not be able
        // to name them.
        if (f.nWidth != -1 && sName == f.sName) {
            return f.nWidth;
        }
    }
    return std::nullopt;
}

// The gateway-configuration fields by JSON name, with their widths as for the configuration
// reply (a number may also be true or false).
std::optional<int> gatewayFieldWidth(const std::string& sName) {
    static const std::map<std::string, int, std::less<>> s_map = {
        {"SSOSupport", 1},         {"QNGSSVersion", -15},
        {"UTF16Credentials", 1},   {"GatewayNodeId", 2},
        {"RecoverableProtocol", 1}, {"ControlData", 1},
        {"Redrive", 1},            {"SecurityPolicy", 1},
        {"NegoMech", 1},           {"IdentityProviderClientID", -65535},
        {"IdentityProviderURL", -65535}, {"SupportsTLS", 1},
        {"OffersLegacyPort", 1},   {"OffersHTTPSPort", 1},
        // an item's 16-bit length counts its 4 header bytes and the text's 2-byte length
        {"OIDCScope", -(65535 - 4 - 2)},
    };
    const auto it = s_map.find(sName);
    return it == s_map.end() ? std::nullopt : std::optional<int>(it->second);
}

// The most bytes the two identity-provider texts of gateway item 15 may hold together: the
// item's 16-bit length counts its 4 header bytes and each text's 2-byte length too.
constexpr std::size_t kMaxIdentityProviderBytes = 65535 - 4 - 2 - 2;

// A field's value checked against its width (see configFieldWidth).
void checkField(SettingReader& in, const std::string& sName, const json& v, int nWidth,
                bool bFlags) {
    if (nWidth > 0) {
        // Width 8 is a case of its own because shifting a 64-bit one by 64 bits is undefined in
        // C++. For the smaller widths the shift gives the limit directly: width 1 leads to 256 - 1
        // = 255.
        const std::uint64_t uMax =
            nWidth == 8 ? std::numeric_limits<std::uint64_t>::max() : (1ULL << (8 * nWidth)) - 1;
        (void)in.whole<std::uint64_t>(v, sName, 0, uMax, bFlags);
    } else {
        (void)in.text(v, sName, nWidth == 0 ? 1 : static_cast<std::size_t>(-nWidth),
                      nWidth == 0 ? 1 : 0);
    }
}

// The fields of an object setting ("config", "gateway"), each checked against its width; a
// name fnWidth does not know is refused.
std::expected<void, std::string> checkFields(SettingReader& in, const std::string& sSetting,
                                             const json& v,
                                             std::optional<int> (*fnWidth)(const std::string&)) {
    if (!in.isObject(v, sSetting)) {
        return {};
    }
    for (const auto& [sName, value] : v.items()) {
        const std::optional<int> optWidth = fnWidth(sName);
        if (!optWidth) {
            return std::unexpected("unknown " + sSetting + " field '" + sName + "'");
        }
        checkField(in, sSetting + "." + sName, value, *optWidth, true);
    }
    return {};
}

// Fields are copied one by one, so names set earlier in m_jConfig stay unless they are given
// again. The copy waits until the whole object has passed, since buildConfigResponseBody relies on
// the checked widths.
std::expected<void, std::string> applyConfigFields(Settings& s, SettingReader& in, const json& v) {
    auto r = checkFields(in, "config", v, configFieldWidth);
    if (r && !in.failed()) {
        for (const auto& [sName, value] : v.items()) {
            s.m_jConfig[sName] = value;
        }
    }
    return r;
}

// A JSON null switches the gateway parcel off and leaves the stored fields alone. An object
// switches it on, even an empty one, which then uses the defaults. Unlike "config", the object
// replaces the earlier fields as a whole.
std::expected<void, std::string> applyGatewayFields(Settings& s, SettingReader& in, const json& v) {
    s.m_bGateway = !v.is_null();
    if (v.is_null()) {
        return {};
    }
    auto r = checkFields(in, "gateway", v, gatewayFieldWidth);
    if (r && !in.failed()) {
        // checkFields has to run before this: it has made sure that the value is a string, so get
        // and the get_ref calls below cannot throw a type error. What is left to check is the
        // form, four parts from 0 to 255.
        if (const auto it = v.find("QNGSSVersion"); it != v.end() && !versionBytes(it->get<std::string>())) {
            in.refuse("gateway.QNGSSVersion", *it, "a version of four parts from 0 to 255 (20.00.00.01)");
        }
        // Item 15 carries both texts under one 16-bit length, so their sum counts. Texts of 40000
        // and 30000 bytes pass alone, but their 70000 bytes exceed the 65527 that fit and are
        // refused.
        std::size_t uIdentityBytes = 0;
        for (const char* sName : {"IdentityProviderClientID", "IdentityProviderURL"}) {
            if (const auto it = v.find(sName); it != v.end()) {
                uIdentityBytes += it->get_ref<const std::string&>().size();
            }
        }
        if (uIdentityBytes > kMaxIdentityProviderBytes) {
            // The error needs one key to point at. A sum above the limit means that at least one
            // of the two is present, so v.at finds the name chosen here.
            const char* sName =
                v.contains("IdentityProviderURL") ? "IdentityProviderURL" : "IdentityProviderClientID";
            in.refuse(std::string("gateway.") + sName, v.at(sName),
                      "a string that fits with the other identity-provider text in " +
                          std::to_string(kMaxIdentityProviderBytes) + " bytes");
        }
    }
    s.m_jGateway = v;
    return r;
}

// The list replaces the mechanisms set before and keeps the order of the array, which is also the
// order of their parcels in the reply. A missing "default" or "nego_default" counts as false.
void applyAuthMechs(Settings& s, SettingReader& in, const json& v) {
    if (!in.isArray(v, "auth_mechs")) {
        return;
    }
    s.m_aAuthMechs.clear();
    for (const auto& m : v) {
        if (!in.isObject(m, "auth_mechs", {"oid", "default", "nego_default"})) {
            return;
        }
        AuthMechOffer o;
        o.m_sOid = in.text(m.contains("oid") ? m.at("oid") : json(), "auth_mechs.oid");
        o.m_bDefault = m.contains("default") && in.flag(m.at("default"), "auth_mechs.default");
        o.m_bNegoDefault =
            m.contains("nego_default") && in.flag(m.at("nego_default"), "auth_mechs.nego_default");
        // The OID is encoded here just to see whether it is valid; buildConfigReplyBody encodes
        // the stored text again. Both use oidContent, so what passes here can be encoded there.
        if (!in.failed() && !oidContent(o.m_sOid)) {
            in.refuse("auth_mechs.oid", m.at("oid"), "an OID in dotted form");
        }
        s.m_aAuthMechs.push_back(o);
    }
}

// Maps column numbers, written as JSON object keys, to texts. Entries are added to the ones
// already in the map, and a column given again gets the new text.
void applyHelpSession(Settings& s, SettingReader& in, const json& v) {
    if (!in.isObject(v, "help_session")) {
        return;
    }
    for (const auto& [sColumn, value] : v.items()) {
        const std::string sName = "help_session." + sColumn;
        int nColumn = -1;
        // The length limit comes before std::stoi, so the number cannot overflow an int, and the
        // digit test keeps out signs and spaces. What fails leaves nColumn at -1 and is refused
        // below. Leading zeros are accepted: "0007" and "7" name the same column, and "7" wins
        // because it sorts later.
        if (!sColumn.empty() && sColumn.size() <= 4 &&
            sColumn.find_first_not_of("0123456789") == std::string::npos) {
            nColumn = std::stoi(sColumn);
        }
        if (nColumn < 0 || nColumn >= static_cast<int>(kMaxHelpSessionColumns)) {
            in.refuse(sName, sColumn,
                      "a column number from 0 to " + std::to_string(kMaxHelpSessionColumns - 1));
            return;
        }
        s.m_mapHelpSession[nColumn] = in.text(value, sName);
    }
}

// Rules are appended to those already in the settings, in array order, which refusingRule depends
// on when it picks the first match. The error message counts rules from 1, so v[0] is reported as
// rule 1.
std::expected<void, std::string> applyRules(Settings& s, SettingReader& in, const json& v) {
    if (!in.isArray(v, "rules")) {
        return {};
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto r = ruleFromJson(v[i]);
        if (!r) {
            return std::unexpected("setting \"rules\", rule " + std::to_string(i + 1) + ": " +
                                   r.error());
        }
        s.m_aRules.push_back(*r);
    }
    return {};
}

// One key of the configuration file read into the settings; an unknown key, or a value the
// setting cannot take, is refused (the latter as the reader's error).
std::expected<void, std::string> applySetting(Settings& s, SettingReader& in,
                                              const std::string& sKey, const json& v) {
    if (sKey == "config") {
        return applyConfigFields(s, in, v);
    }
    if (sKey == "gateway") {
        return applyGatewayFields(s, in, v);
    }
    if (sKey == "rules") {
        return applyRules(s, in, v);
    }
    if (sKey == "auth_mechs") {
        applyAuthMechs(s, in, v);
    } else if (sKey == "mech_policy") {
        // The new policy replaces the old one as a whole. Names given twice for a user collapse in
        // the set. The map entry is made when a name is inserted, so a user with an empty list
        // gets no entry.
        s.m_mapMechPolicy.clear();
        if (in.isObject(v, sKey)) {
            for (const auto& [sUser, names] : v.items()) {
                for (std::string& sMech : in.texts(names, sKey + "." + sUser)) {
                    s.m_mapMechPolicy[sUser].insert(std::move(sMech));
                }
            }
        }
    } else if (sKey == "help_session") {
        applyHelpSession(s, in, v);
    } else if (sKey == "help_session_columns") {
        s.m_uHelpSessionColumns = in.whole<std::uint32_t>(v, sKey, 1, kMaxHelpSessionColumns);
    } else if (sKey == "databases") {
        const std::vector<std::string> aNames = in.texts(v, sKey);
        s.m_setDatabases = std::set<std::string>(aNames.begin(), aNames.end());
    } else if (sKey == "security_policy") {
        if (in.isObject(v, sKey, {"required", "confidentiality", "level"})) {
            // The three parts are set together: one that is left out becomes 0 and does not keep
            // its earlier value.
            s.m_uSecurityRequired =
                in.whole<std::uint8_t>(v.value("required", json(0)), "security_policy.required");
            s.m_uConfidentialityRequired = in.whole<std::uint8_t>(
                v.value("confidentiality", json(0)), "security_policy.confidentiality");
            s.m_uSecurityLevel =
                in.whole<std::uint32_t>(v.value("level", json(0)), "security_policy.level");
        }
    } else if (sKey == "check_workload") {
        if (in.isObject(v, sKey, {"answer", "sessions"})) {
            s.m_sCheckWorkloadAnswer = in.text(v.value("answer", json("N")), "check_workload.answer", 1);
            s.m_uCheckWorkloadSessions =
                in.whole<std::uint32_t>(v.value("sessions", json(0)), "check_workload.sessions");
            // The reader was given a maximum of one character, so this catches the empty text. The
            // length can differ from 1 only if "answer" was given, because its default is "N", so
            // v.at finds the key.
            if (!in.failed() && s.m_sCheckWorkloadAnswer.size() != 1) {
                in.refuse("check_workload.answer", v.at("answer"), "one character");
            }
        }
    } else if (sKey == "logon_sequence_number") {
        s.m_uLogonSequenceNumber = in.whole<std::uint32_t>(v, sKey);
    } else if (sKey == "host_id") {
        s.m_uHostId = in.whole<std::uint16_t>(v, sKey);
    } else if (sKey == "max_message_body") {
        s.m_uMaxMessageBody = in.whole<std::uint32_t>(v, sKey, 1);
    } else if (sKey == "metadata") {
        s.m_sMetadata = in.text(v, sKey);
        // The failed test comes first so that a value already refused as no text is not refused a
        // second time for its name.
        if (!in.failed() && !isMetadataMode(s.m_sMetadata)) {
            in.refuse(sKey, v, "auto, statementinfo, datainfo, prepinfo or prepinfo_datainfo");
        }
    } else if (sKey == "resultset_parcel") {
        s.m_bResultSetParcel = in.flag(v, sKey);
    } else if (sKey == "drain_block_rows") {
        s.m_uDrainBlockRows = in.whole<std::uint64_t>(v, sKey, 1);
    } else if (sKey == "drain_dealing") {
        s.m_sDrainDealing = in.text(v, sKey);
        if (!in.failed() && s.m_sDrainDealing != "arrival" && s.m_sDrainDealing != "sessions") {
            in.refuse(sKey, v, "arrival or sessions");
        }
    } else if (sKey == "stream_after_rows") {
        s.m_uStreamAfterRows = in.whole<std::uint64_t>(v, sKey);
    } else if (sKey == "max_open_responses") {
        s.m_uMaxOpenResponses = in.whole<std::uint32_t>(v, sKey, 1, 65535);
    } else if (sKey == "lock_wait_ms") {
        s.m_uLockWaitMs = in.whole<std::uint32_t>(v, sKey, 0, kMaxLockWaitMs);
    } else if (sKey == "strict") {
        s.m_bStrict = in.flag(v, sKey);
    } else if (sKey == "value_checks") {
        s.m_bValueChecks = in.flag(v, sKey);
    } else if (sKey == "plain_connect_reply") {
        s.m_bPlainConnectReply = in.flag(v, sKey);
    } else {
        return std::unexpected("unknown configuration key '" + sKey + "'");
    }
    return {};
}

}  // namespace

// Applies the keys in the sorted order of nlohmann's object, not in file order, and stops at the
// first error. Unknown keys and rule errors arrive as the result of applySetting, bad values
// through the reader, so both are checked after each key. Keys applied before the error stay in s.
// Settings the JSON does not mention keep their values.
std::expected<void, std::string> applySettingsJson(Settings& s, const json& j) {
    if (!j.is_object()) {
        return std::unexpected("the configuration must be a JSON object");
    }
    SettingReader in("setting");
    for (const auto& [sKey, v] : j.items()) {
        if (auto r = applySetting(s, in, sKey, v); !r) {
            return r;
        }
        if (in.failed()) {
            return std::unexpected(in.error());
        }
    }
    return {};
}

}  // namespace testdb
