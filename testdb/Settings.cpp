#include "testdb/Settings.h"

#include <algorithm>
#include <cstdio>

#include "testdb/ConfigItems.inc.h"

namespace testdb {

using nlohmann::json;

namespace {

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

const json& gatewayDefaults() {
    static const json s_j = {
        {"SSOSupport", 1},       {"QNGSSVersion", "20.00.00.01"},
        {"GatewayNodeId", 1},    {"SecurityPolicy", 0},
        {"NegoMech", 1},         {"SupportsTLS", true},
        {"OffersLegacyPort", 1}, {"OffersHTTPSPort", 1},
    };
    return s_j;
}

std::uint64_t num(const json& j) {
    if (j.is_number_unsigned()) {
        return j.get<std::uint64_t>();
    }
    if (j.is_number_integer()) {
        return static_cast<std::uint64_t>(j.get<std::int64_t>());
    }
    if (j.is_boolean()) {
        return j.get<bool>() ? 1 : 0;
    }
    return 0;
}

std::string str(const json& j) {
    return j.is_string() ? j.get<std::string>() : std::string();
}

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

json Settings::configValue(const std::string& sName) const {
    if (m_jConfig.contains(sName)) {
        return m_jConfig.at(sName);
    }
    const json& d = configDefaults();
    return d.contains(sName) ? d.at(sName) : json(0);
}

std::expected<Bytes, std::string> oidContent(const std::string& sDotted) {
    std::vector<std::uint64_t> a;
    std::size_t i = 0;
    while (i <= sDotted.size()) {
        const std::size_t uDot = sDotted.find('.', i);
        const std::string sPart =
            sDotted.substr(i, uDot == std::string::npos ? std::string::npos : uDot - i);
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
    if (a.size() < 2 || a[0] > 2 || (a[0] < 2 && a[1] >= 40)) {
        return std::unexpected("invalid OID '" + sDotted + "'");
    }
    Bytes out;
    auto putArc = [&](std::uint64_t v) {
        std::uint8_t tmp[10];
        int n = 0;
        do {
            tmp[n++] = static_cast<std::uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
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

Bytes buildConfigResponseBody(const Settings& s) {
    Writer w;
    const auto uAmps = static_cast<std::uint16_t>(num(s.configValue("AMPCount")));
    w.u32(static_cast<std::uint32_t>(num(s.configValue("FirstSessionNumber"))));
    w.u32(static_cast<std::uint32_t>(num(s.configValue("FirstRequestNumber"))));
    w.u16(static_cast<std::uint16_t>(num(s.configValue("MaxSessionCount"))));
    w.u16(1);  // one interface processor: number 1, state 1
    w.u16(1).u8(1).u8(0);
    w.u16(uAmps);
    for (std::uint16_t i = 0; i < uAmps; ++i) {
        w.u16(i);
    }
    w.u8(static_cast<std::uint8_t>(num(s.configValue("DefaultCharsetCode")))).u8(0);
    w.u16(2);
    w.u8(127).u8(0).fixedText("ASCII", 30);
    w.u8(kCharsetUtf8).u8(0).fixedText("UTF8", 30);
    const std::string sInDoubt = str(s.configValue("InDoubtSessionsExist"));
    w.u8(sInDoubt.empty() ? 'N' : static_cast<std::uint8_t>(sInDoubt[0]));
    w.u8(1);  // extension area follows

    // items, each [u16 id][u16 value length][value], in the order of the field table
    int nCurrentItem = 0;
    Writer item;
    auto flush = [&] {
        if (nCurrentItem != 0) {
            w.u16(static_cast<std::uint16_t>(nCurrentItem))
                .u16(static_cast<std::uint16_t>(item.size()));
            w.bytes(item.data());
        }
        item = Writer();
    };
    for (const auto& f : g_aConfigItemFields) {
        if (f.nItem != nCurrentItem) {
            flush();
            nCurrentItem = f.nItem;
        }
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
    flush();
    return w.take();
}

Bytes buildGatewayConfigParcel(const Settings& s) {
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
        unsigned a[4] = {0, 0, 0, 0};
        std::sscanf(str(val("QNGSSVersion")).c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]);
        item(2, {static_cast<std::uint8_t>(a[0]), static_cast<std::uint8_t>(a[1]),
                 static_cast<std::uint8_t>(a[2]), static_cast<std::uint8_t>(a[3])});
    }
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
    if (!sClient.empty() || !sUrl.empty()) {
        Bytes v = lpText(sClient);
        Bytes v2 = lpText(sUrl);
        v.insert(v.end(), v2.begin(), v2.end());
        item(15, v);
    }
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
        const bool bProps = mech.m_bDefault || mech.m_bNegoDefault;
        body.u32(bProps ? 1 : 0).u32(static_cast<std::uint32_t>(oid->size())).bytes(*oid);
        // property records: u16 id, u16 record length, 4-byte type, u32 value
        if (mech.m_bDefault) {
            body.u16(16).u16(12).u32(0).u32(1);
        }
        if (mech.m_bNegoDefault) {
            body.u16(112).u16(12).u32(0).u32(1);
        }
        appendParcel(out, kPclAuthMech, body.data());
    }
    return out;
}

bool isMetadataMode(const std::string& s) {
    return s == "auto" || s == "statementinfo" || s == "datainfo" || s == "prepinfo" ||
           s == "prepinfo_datainfo";
}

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
    try {
        for (const auto& [sKey, v] : j.items()) {
            if (sKey == "action") {
                auto it = s_mapActions.find(v.get<std::string>());
                if (it == s_mapActions.end()) {
                    return std::unexpected("unknown rule action '" + v.get<std::string>() + "'");
                }
                r.m_action = it->second;
                bAction = true;
            } else if (sKey == "connection") {
                r.m_nConnection = v.get<int>();
            } else if (sKey == "kind") {
                r.m_sKind = v.get<std::string>();
            } else if (sKey == "text_contains") {
                r.m_sTextContains = v.get<std::string>();
            } else if (sKey == "statement") {
                r.m_nStatement = v.get<int>();
            } else if (sKey == "times") {
                r.m_nTimes = v.get<int>();
            } else if (sKey == "message_number") {
                r.m_nMessageNumber = v.get<int>();
            } else if (sKey == "skip") {
                r.m_nSkip = v.get<int>();
            } else if (sKey == "hold_ms") {
                r.m_uHoldMs = v.get<std::uint32_t>();
            } else if (sKey == "keep_header") {
                r.m_bKeepHeader = v.get<bool>();
            } else if (sKey == "seed") {
                r.m_optSeed = v.get<std::uint64_t>();
            } else if (sKey == "delay_ms") {
                r.m_uDelayMs = v.get<std::uint32_t>();
            } else if (sKey == "at") {
                const std::string sAt = v.get<std::string>();
                if (sAt != "commit" && sAt != "statement") {
                    return std::unexpected("a slow rule's \"at\" is \"commit\" or \"statement\"");
                }
                r.m_slowAt = sAt == "commit" ? Rule::SlowAt::Commit : Rule::SlowAt::Statement;
            } else if (sKey == "abortable") {
                r.m_bAbortable = v.get<bool>();
            } else if (sKey == "skip_uploads") {
                r.m_bSkipUploads = v.get<bool>();
            } else if (sKey == "failure") {
                r.m_bFailure = v.get<bool>();
            } else if (sKey == "replace") {
                r.m_sReplace = v.get<std::string>();
            } else if (sKey == "with") {
                r.m_sWith = v.get<std::string>();
            } else if (sKey == "last") {
                r.m_bLast = v.get<bool>();
            } else if (sKey == "in_transaction") {
                r.m_optInTransaction = v.get<bool>();
            } else if (sKey == "request_number") {
                r.m_optRequestNumber = v.get<std::uint32_t>();
            } else if (sKey == "real_reply_after_ms") {
                r.m_optRealReplyAfterMs = v.get<std::uint32_t>();
            } else if (sKey == "bytes") {
                r.m_uBytes = v.get<std::uint64_t>();
            } else if (sKey == "code") {
                r.m_uCode = v.get<std::uint16_t>();
            } else if (sKey == "message") {
                r.m_sMessage = v.get<std::string>();
            } else if (sKey == "error_parcel") {
                r.m_bErrorParcel = v.get<bool>();
            } else if (sKey == "status") {
                r.m_uStatus = v.get<std::uint8_t>();
            } else if (sKey == "parcels") {
                r.m_uParcels = v.get<std::uint64_t>();
            } else if (sKey == "after") {
                r.m_aCutAfter = v.get<std::vector<std::uint64_t>>();
            } else if (sKey == "column") {
                r.m_nColumn = v.get<int>();
            } else if (sKey == "type") {
                r.m_uType = v.get<std::uint16_t>();
            } else if (sKey == "lines") {
                r.m_aLines = v.get<std::vector<std::string>>();
            } else if (sKey == "title") {
                r.m_sTitle = v.get<std::string>();
            } else if (sKey == "mode") {
                r.m_sMetadata = v.get<std::string>();
                if (!isMetadataMode(r.m_sMetadata) || r.m_sMetadata == "auto") {
                    return std::unexpected("unknown metadata mode '" + r.m_sMetadata + "'");
                }
            } else if (sKey == "resultset_parcel") {
                r.m_bResultSetParcel = v.get<bool>();
            } else if (sKey == "rows") {
                r.m_aRows = v.get<std::vector<std::uint64_t>>();
            } else if (sKey == "count") {
                r.m_uCount = v.get<std::uint64_t>();
            } else if (sKey == "file") {
                r.m_sFile = v.get<std::string>();
            } else if (sKey == "token") {
                r.m_optToken = v.get<std::int32_t>();
            } else if (sKey == "repeat") {
                r.m_bRepeat = v.get<bool>();
            } else if (sKey == "no_ack") {
                r.m_bNoAck = v.get<bool>();
            } else if (sKey == "after_data") {
                r.m_bAfterData = v.get<bool>();
            } else if (sKey == "ack_delay_ms") {
                r.m_uAckDelayMs = v.get<std::uint32_t>();
            } else if (sKey == "requests") {
                r.m_aRequests = v.get<std::vector<std::uint64_t>>();
            } else if (sKey == "record") {
                r.m_uRecord = v.get<std::uint64_t>();
            } else if (sKey == "flavor") {
                r.m_uFlavor = v.get<std::uint16_t>();
            } else {
                return std::unexpected("unknown rule key '" + sKey + "'");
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
    if (r.m_action == Rule::Action::ParcelFlavor &&
        (r.m_uRecord == 0 || r.m_uFlavor == 0 || r.m_uFlavor > 0x7FFF)) {
        return std::unexpected(
            "a parcel_flavor rule needs \"record\" above 0 and a \"flavor\" from 1 to 32767");
    }
    if (r.m_action == Rule::Action::CutReply && r.m_uParcels == 0 && r.m_aCutAfter.empty()) {
        return std::unexpected("a cut_reply rule needs \"parcels\" or \"after\"");
    }
    if (r.m_sFile.size() > 0xFFFF - 6) {
        return std::unexpected("an elicit_file rule's \"file\" does not fit its parcel");
    }
    if (r.m_sReplace.size() != r.m_sWith.size()) {
        return std::unexpected("a plain_reply rule's \"replace\" and \"with\" must be as long");
    }
    if (r.m_optRealReplyAfterMs && (!r.m_bFailure || r.m_sKind == "Elicit")) {
        return std::unexpected(
            "a plain_reply rule's \"real_reply_after_ms\" needs \"failure\" and a kind other "
            "than Elicit");
    }
    if ((r.m_action == Rule::Action::Error || r.m_action == Rule::Action::FailRows ||
         r.m_action == Rule::Action::BlockError) &&
        r.m_uCode == 0) {
        r.m_uCode = 3807;
    }
    if (r.m_action == Rule::Action::PlainReply && r.m_uCode == 0) {
        r.m_uCode = 8019;
    }
    if (r.m_action == Rule::Action::FailRows &&
        (r.m_aRows.empty() ||
         std::find(r.m_aRows.begin(), r.m_aRows.end(), 0u) != r.m_aRows.end())) {
        return std::unexpected("a fail_rows rule needs \"rows\": 1-based row numbers");
    }
    if (r.m_action == Rule::Action::Slow && (!j.contains("at") || r.m_uDelayMs == 0)) {
        return std::unexpected("a slow rule needs \"at\" and \"delay_ms\" above 0");
    }
    if (r.m_action == Rule::Action::Refuse && r.m_uCode == 0) {
        return std::unexpected("a refuse rule needs \"code\"");
    }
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

const Rule* refusingRule(const std::vector<Rule>& aRules) {
    const auto it = std::find_if(aRules.begin(), aRules.end(),
                                 [](const Rule& r) { return r.m_action == Rule::Action::Refuse; });
    return it == aRules.end() ? nullptr : &*it;
}

std::expected<void, std::string> applySettingsJson(Settings& s, const json& j) {
    if (!j.is_object()) {
        return std::unexpected("the configuration must be a JSON object");
    }
    try {
        for (const auto& [sKey, v] : j.items()) {
            if (sKey == "config") {
                if (!v.is_object()) {
                    return std::unexpected("\"config\" must be an object");
                }
                const json& d = configDefaults();
                for (const auto& [sName, value] : v.items()) {
                    bool bKnown = d.contains(sName);
                    for (const auto& f : g_aConfigItemFields) {
                        bKnown = bKnown || sName == f.sName;
                    }
                    if (!bKnown) {
                        return std::unexpected("unknown configuration field '" + sName + "'");
                    }
                    s.m_jConfig[sName] = value;
                }
            } else if (sKey == "gateway") {
                if (v.is_null()) {
                    s.m_bGateway = false;
                } else {
                    s.m_bGateway = true;
                    s.m_jGateway = v;
                }
            } else if (sKey == "auth_mechs") {
                s.m_aAuthMechs.clear();
                for (const auto& m : v) {
                    AuthMechOffer o;
                    o.m_sOid = m.at("oid").get<std::string>();
                    o.m_bDefault = m.value("default", false);
                    o.m_bNegoDefault = m.value("nego_default", false);
                    if (auto oid = oidContent(o.m_sOid); !oid) {
                        return std::unexpected(oid.error());
                    }
                    s.m_aAuthMechs.push_back(o);
                }
            } else if (sKey == "mech_policy") {
                s.m_mapMechPolicy.clear();
                for (const auto& [sUser, names] : v.items()) {
                    auto& allowed = s.m_mapMechPolicy[sUser];
                    for (const auto& n : names) {
                        allowed.insert(n.get<std::string>());
                    }
                }
            } else if (sKey == "help_session") {
                for (const auto& [sCol, value] : v.items()) {
                    s.m_mapHelpSession[std::stoi(sCol)] = value.get<std::string>();
                }
            } else if (sKey == "help_session_columns") {
                s.m_uHelpSessionColumns = v.get<std::uint32_t>();
            } else if (sKey == "databases") {
                s.m_setDatabases = v.get<std::set<std::string>>();
            } else if (sKey == "security_policy") {
                s.m_uSecurityRequired = v.value("required", std::uint8_t{0});
                s.m_uConfidentialityRequired = v.value("confidentiality", std::uint8_t{0});
                s.m_uSecurityLevel = v.value("level", std::uint32_t{0});
            } else if (sKey == "check_workload") {
                s.m_sCheckWorkloadAnswer = v.value("answer", std::string("N"));
                s.m_uCheckWorkloadSessions = v.value("sessions", std::uint32_t{0});
                if (s.m_sCheckWorkloadAnswer.size() != 1) {
                    return std::unexpected("check_workload.answer must be one character");
                }
            } else if (sKey == "logon_sequence_number") {
                s.m_uLogonSequenceNumber = v.get<std::uint32_t>();
            } else if (sKey == "host_id") {
                s.m_uHostId = v.get<std::uint16_t>();
            } else if (sKey == "max_message_body") {
                s.m_uMaxMessageBody = v.get<std::uint32_t>();
            } else if (sKey == "metadata") {
                s.m_sMetadata = v.get<std::string>();
                if (!isMetadataMode(s.m_sMetadata)) {
                    return std::unexpected(
                        "\"metadata\" must be auto, statementinfo, datainfo, prepinfo or "
                        "prepinfo_datainfo");
                }
            } else if (sKey == "resultset_parcel") {
                s.m_bResultSetParcel = v.get<bool>();
            } else if (sKey == "drain_block_rows") {
                s.m_uDrainBlockRows = v.get<std::uint64_t>();
                if (s.m_uDrainBlockRows == 0) {
                    return std::unexpected("\"drain_block_rows\" must be above 0");
                }
            } else if (sKey == "drain_dealing") {
                s.m_sDrainDealing = v.get<std::string>();
                if (s.m_sDrainDealing != "arrival" && s.m_sDrainDealing != "sessions") {
                    return std::unexpected("\"drain_dealing\" must be arrival or sessions");
                }
            } else if (sKey == "stream_after_rows") {
                s.m_uStreamAfterRows = v.get<std::uint64_t>();
            } else if (sKey == "max_open_responses") {
                s.m_uMaxOpenResponses = v.get<std::uint32_t>();
            } else if (sKey == "lock_wait_ms") {
                s.m_uLockWaitMs = v.get<std::uint32_t>();
            } else if (sKey == "strict") {
                s.m_bStrict = v.get<bool>();
            } else if (sKey == "value_checks") {
                s.m_bValueChecks = v.get<bool>();
            } else if (sKey == "plain_connect_reply") {
                s.m_bPlainConnectReply = v.get<bool>();
            } else if (sKey == "rules") {
                for (const auto& jr : v) {
                    auto r = ruleFromJson(jr);
                    if (!r) {
                        return std::unexpected(r.error());
                    }
                    s.m_aRules.push_back(*r);
                }
            } else {
                return std::unexpected("unknown configuration key '" + sKey + "'");
            }
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string("invalid configuration: ") + e.what());
    }
    return {};
}

}  // namespace testdb
