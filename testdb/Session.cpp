/*
 * Serves one client connection from the first message to the close. run() takes messages from the
 * queue or the socket, handle() unprotects, journals and matches them against the misbehaviour
 * rules, and dispatch() passes them to a handler that checks the session state. A Start is parsed
 * parcel by parcel and run on a worker thread while this thread keeps reading for an Abort; other
 * messages read meanwhile wait in m_aPending. Its response is kept as a Spool under the request
 * number and sent in chunks, the rest on Continue. Replies go through send(), where the rules of
 * the current message can delay, alter or replace them.
 */
#include "testdb/Session.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "testdb/Prepare.h"
#include "testdb/Procedure.h"
#include "testdb/Server.h"
#include "testdb/TypeCodes.inc.h"

namespace testdb {

namespace {

// The client-settings text (attribute 30: a charset byte, then the text) of a
// Connect message's client-attributes parcel, for the journal; it holds no
// credential. Attributes are {id u16, length u16, data}, ended by id 0.
std::optional<std::string> clientSettingsOf(const std::vector<Parcel>& aParcels) {
    constexpr std::uint16_t kAttrClientSettings = 30;
    for (const auto& p : aParcels) {
        if (p.uFlavor != kPclClientAttributes) {
            continue;
        }
        Reader r(ByteView(p.body.data(), p.body.size()));
        while (r.remaining() >= 4) {
            const std::uint16_t uId = r.u16();
            const std::uint16_t uLen = r.u16();
            // The end mark, a cut header or a length beyond the parcel stops this parcel quietly:
            // the text is for the journal, and a bad attribute list is no reason to refuse the
            // logon here.
            if (uId == 0 || r.failed() || uLen > r.remaining()) {
                break;
            }
            if (uId == kAttrClientSettings && uLen >= 1) {
                // Skips the charset byte. The length is at least 1 here, so the subtraction below
                // cannot wrap; a length of exactly 1 gives an empty text.
                r.skip(1);
                std::string s = r.text(uLen - 1u);
                // The journal is JSON: keep it printable ASCII.
                for (char& c : s) {
                    if (static_cast<unsigned char>(c) < 0x20 ||
                        static_cast<unsigned char>(c) > 0x7E) {
                        c = '?';
                    }
                }
                return s;
            }
            r.skip(uLen);
        }
    }
    return std::nullopt;
}

// The caller passes codes from 832 to 848 with the two low bits cleared, so the default stands for
// 848 alone.
std::uint64_t periodByteCount(std::uint16_t uCode) {
    switch (uCode) {
        case 832:
            return 8;
        case 836:
            return 12;
        case 840:
            return 16;
        case 844:
            return 20;
        default:
            return 24;
    }
}

// Reads both forms of the description. The wide one has a u32 count, u32 precision and scale and
// u64 lengths; the narrow one has a u16 count, single bytes for precision and scale and u16
// lengths. The field types are u16 in both.
std::expected<std::vector<BindField>, std::string> parseDataInfo(const Parcel& p) {
    const bool bWide = p.uFlavor == kPclDataInfoX;
    Reader r(p.body);
    const std::uint32_t uCount = bWide ? r.u32() : r.u16();
    // A cheap upper bound before the loop: a field takes at least four bytes, so a count above the
    // body's size cannot be true.
    if (r.failed() || uCount > p.body.size()) {
        return std::unexpected("data description field count does not fit the parcel");
    }
    std::vector<BindField> a;
    for (std::uint32_t i = 0; i < uCount; ++i) {
        BindField f;
        f.uRawType = r.u16();
        // The two low bits are not part of the type: raw 485 and 484 both give code 484. The raw
        // value is kept for the journal and the error texts.
        f.uCode = static_cast<std::uint16_t>(f.uRawType & ~3u);
        const bool bPrecScale =
            f.uCode == 484 || f.uCode == 604 || (f.uCode >= 832 && f.uCode <= 848);
        if (bPrecScale) {
            f.uPrecision = static_cast<std::uint8_t>(bWide ? r.u32() : r.u8());
            f.uScale = static_cast<std::uint8_t>(bWide ? r.u32() : r.u8());
            // These types send precision and scale where the others send a length, so the byte
            // count has to be derived; for 604 it is left at 0.
            f.uByteCount = f.uCode == 484   ? byteCountFromDecimalPrecision(f.uPrecision)
                           : f.uCode == 604 ? 0
                                            : periodByteCount(f.uCode);
        } else {
            f.uByteCount = bWide ? r.u64() : r.u16();
        }
        if (r.failed()) {
            return std::unexpected("data description ends inside field " + std::to_string(i + 1));
        }
        if (typeCodeInfo(f.uCode) == nullptr) {
            return std::unexpected("data description field " + std::to_string(i + 1) +
                                   " has unknown type " + std::to_string(f.uRawType));
        }
        a.push_back(f);
    }
    // Left-over bytes mean that the count and the fields disagree, and then the data rows would be
    // decoded by a wrong description.
    if (r.remaining() != 0) {
        return std::unexpected("data description has trailing bytes");
    }
    return a;
}

// Reads items of {layout u16, content u16, length u16, data} until the end item of layout 4. That
// item is required: a list that just stops, or an empty parcel, is an error.
std::expected<std::vector<BindField>, std::string> parseStatementInfo(const Parcel& p) {
    Reader r(p.body);
    std::vector<BindField> a;
    while (r.remaining() > 0) {
        const std::uint16_t uLayout = r.u16();
        const std::uint16_t uContent = r.u16();
        const std::uint16_t uLen = r.u16();
        ByteView data = r.bytes(uLen);
        if (r.failed()) {
            return std::unexpected("statement information item runs past the parcel");
        }
        if (uLayout == 4) {
            if (r.remaining() != 0) {
                return std::unexpected("statement information continues after its end item");
            }
            return a;
        }
        if ((uLayout != 2 && uLayout != 5) || uContent != 8) {
            return std::unexpected("unexpected statement information item layout " +
                                   std::to_string(uLayout) + " content " +
                                   std::to_string(uContent));
        }
        // A reader of its own for the item's data, so that a short item cannot read into the next
        // one.
        Reader d(data);
        BindField f;
        f.uRawType = d.u16();
        f.uCode = static_cast<std::uint16_t>(f.uRawType & ~3u);
        f.uByteCount = d.u64();
        f.uPrecision = static_cast<std::uint8_t>(d.u16());
        (void)d.u16();  // interval digits
        f.uScale = static_cast<std::uint8_t>(d.u16());
        // Type 2, length 8 and three u16 values make the 16 bytes of layout 2. Layout 5 has 24, of
        // which the last 8 are not looked at.
        if (d.failed() || (uLayout == 2 && uLen != 16) || (uLayout == 5 && uLen != 24)) {
            return std::unexpected("statement information item of the wrong length");
        }
        if (typeCodeInfo(f.uCode) == nullptr) {
            return std::unexpected("statement information names unknown type " +
                                   std::to_string(f.uRawType));
        }
        // The length sent for a decimal is replaced by the one its precision gives, so both kinds
        // of description lead to the same decoding.
        if (f.uCode == 484) {
            f.uByteCount = byteCountFromDecimalPrecision(f.uPrecision);
        }
        a.push_back(f);
    }
    return std::unexpected("statement information has no end item");
}

// The parcels of a Start request in order, read front to back.
class ParcelCursor {
public:
    // Keeps a reference, so the parcels must outlive the cursor.
    explicit ParcelCursor(const std::vector<Parcel>& a) : m_a(a) {}
    // The flavor of the parcel k places ahead, 0 past the end.
    std::uint16_t flavor(std::size_t k = 0) const {
        return m_uPos + k < m_a.size() ? m_a[m_uPos + k].uFlavor : 0;
    }
    // Has no range check: callers look at flavor(k) first, which is 0 past the end.
    const Parcel& parcel(std::size_t k = 0) const { return m_a[m_uPos + k]; }
    void advance(std::size_t n = 1) { m_uPos += n; }
    std::size_t position() const { return m_uPos; }
    bool atEnd() const { return m_uPos >= m_a.size(); }

private:
    const std::vector<Parcel>& m_a;
    std::size_t m_uPos = 0;
};

using StepResult = std::expected<void, std::string>;

// The optional options parcel and the request text that must follow it.
StepResult readRequestText(ParcelCursor& c, StartRequest& req) {
    // Behind an options parcel just the indicator form of the request parcel will do; without
    // options either form is taken.
    if (c.flavor() == kPclOptions) {
        req.m_abyOptions.assign(c.parcel().body.begin(), c.parcel().body.end());
        c.advance();
        if (c.flavor() != kPclIndicReq) {
            return std::unexpected("options parcel must be followed by the request text parcel");
        }
    }
    if (c.flavor() != kPclIndicReq && c.flavor() != kPclRequest) {
        return std::unexpected("the request text parcel is missing (first parcel " +
                               std::to_string(c.flavor()) + ")");
    }
    req.m_sText.assign(c.parcel().body.begin(), c.parcel().body.end());
    c.advance();
    return {};
}

// The optional description of the bound fields: statement information with its end
// parcel, or a data information parcel. Returns whether one was present.
std::expected<bool, std::string> readDataDescription(ParcelCursor& c, StartRequest& req) {
    // A true result tells readDataRows() that rows may follow. The fields are stored before the
    // rows are read, because a row cannot be decoded without them.
    if (c.flavor() == kPclStatementInfo) {
        auto f = parseStatementInfo(c.parcel());
        if (!f) {
            return std::unexpected(f.error());
        }
        req.m_aFields = std::move(*f);
        if (c.flavor(1) != kPclStatementInfoEnd || !c.parcel(1).body.empty()) {
            return std::unexpected("statement information must be followed by an empty end parcel");
        }
        c.advance(2);
        return true;
    }
    if (c.flavor() == kPclDataInfo || c.flavor() == kPclDataInfoX) {
        auto f = parseDataInfo(c.parcel());
        if (!f) {
            return std::unexpected(f.error());
        }
        req.m_aFields = std::move(*f);
        c.advance();
        return true;
    }
    return false;
}

// One data parcel: the null indicators, then each field as described; deferred LOB fields
// are noted for the upload that follows.
StepResult readDataRow(const Parcel& p, StartRequest& req) {
    Reader r(p.body);
    const std::size_t uFields = req.m_aFields.size();
    // One bit for each field, in whole bytes: 8 fields take 1 byte, 9 take 2. With no fields there
    // is still one byte, which the formula alone would get wrong since 0 - 1 wraps.
    const std::size_t uIndicators = uFields == 0 ? 1 : (uFields - 1) / 8 + 1;
    ByteView indicators = r.bytes(uIndicators);
    if (r.failed()) {
        return std::unexpected("data parcel shorter than its null indicators");
    }
    std::vector<SqlValue> row;
    for (std::size_t k = 0; k < uFields; ++k) {
        // The bits run from the highest down: field 0 is 0x80 of byte 0, and field 9 is 0x40 of
        // byte 1.
        const bool bNull = (indicators[k / 8] & (0x80 >> (k % 8))) != 0;
        std::int32_t nToken = 0;
        auto v = decodeBoundValue(req.m_aFields[k], bNull, r, &nToken);
        if (!v) {
            return std::unexpected("row " + std::to_string(req.m_aRows.size() + 1) + " field " +
                                   std::to_string(k + 1) + ": " + v.error());
        }
        // The row is appended after the loop, so the present size of m_aRows is this row's index.
        // The token ties the later upload to the field.
        if (!bNull && isDeferredLobCode(req.m_aFields[k].uCode)) {
            req.m_aDeferred.push_back({req.m_aRows.size(), k, nToken});
        }
        row.push_back(std::move(*v));
    }
    // Bytes left over mean that the row and its description do not agree, even though each field
    // could be read.
    if (r.remaining() != 0) {
        return std::unexpected("data parcel has " + std::to_string(r.remaining()) +
                               " bytes after its last field");
    }
    req.m_aRows.push_back(std::move(row));
    return {};
}

// The data parcels, a multipart one followed by its end parcel; they need a description.
StepResult readDataRows(ParcelCursor& c, bool bDescribed, StartRequest& req) {
    while (c.flavor() == kPclIndicData || c.flavor() == kPclMultipartIndicData) {
        if (!bDescribed) {
            return std::unexpected("data parcel without a data description");
        }
        // Noted before the cursor moves on, because the end parcel is due just after a multipart
        // row.
        const bool bMultipart = c.flavor() == kPclMultipartIndicData;
        if (auto row = readDataRow(c.parcel(), req); !row) {
            return row;
        }
        c.advance();
        if (bMultipart) {
            if (c.flavor() != kPclEndMultipartIndicData) {
                return std::unexpected("multipart data parcel without its end parcel");
            }
            c.advance();
        }
    }
    return {};
}

// The response size parcel, which must be the last one.
StepResult readResponseSize(ParcelCursor& c, StartRequest& req) {
    const std::uint16_t uFlavor = c.flavor();
    // The body length is part of the test, so a size parcel of the right flavor with a wrong
    // length is reported as unexpected rather than read short.
    if (uFlavor == kPclResp && c.parcel().body.size() == 2) {
        req.m_uResponseFlavor = kPclResp;
        req.m_uResponseLimit = Reader(c.parcel().body).u16();
    } else if ((uFlavor == kPclBigResp || uFlavor == kPclBigKeepResp) &&
               c.parcel().body.size() == 4) {
        req.m_uResponseFlavor = uFlavor;
        req.m_uResponseLimit = Reader(c.parcel().body).u32();
    } else {
        return std::unexpected(!c.atEnd() ? "unexpected parcel " + std::to_string(uFlavor) +
                                                " at position " + std::to_string(c.position() + 1)
                                          : std::string("the response size parcel is missing"));
    }
    c.advance();
    if (!c.atEnd()) {
        return std::unexpected("parcel " + std::to_string(c.flavor()) +
                               " after the response size parcel");
    }
    return {};
}

}  // namespace

// Parses the parcels in their one valid order: options, text, description, rows, response size.
// Each step consumes what it knows and leaves the cursor on the first parcel it does not, so a
// misplaced parcel surfaces in the last step, which names its flavor and position.
std::expected<StartRequest, std::string> parseStartRequest(const std::vector<Parcel>& a) {
    StartRequest req;
    ParcelCursor c(a);
    if (auto text = readRequestText(c, req); !text) {
        return std::unexpected(text.error());
    }
    auto bDescribed = readDataDescription(c, req);
    if (!bDescribed) {
        return std::unexpected(bDescribed.error());
    }
    if (auto rows = readDataRows(c, *bDescribed, req); !rows) {
        return std::unexpected(rows.error());
    }
    if (auto size = readResponseSize(c, req); !size) {
        return std::unexpected(size.error());
    }
    return req;
}

namespace {

const char* responseFlavorName(std::uint16_t uFlavor) {
    switch (uFlavor) {
        case kPclResp:
            return "RESP";
        case kPclBigResp:
            return "BIGRESP";
        case kPclBigKeepResp:
            return "BIGKEEPRESP";
        case kPclCancel:
            return "CANCEL";
        case kPclAbort:
            return "ABORT";
        case kPclUcAbort:
            return "UCABORT";
        default:
            return "other";
    }
}

// The response parcel's limit, when the parcel is one.
std::optional<std::uint32_t> responseLimit(const Parcel& p) {
    // Unlike readResponseSize(), a parcel that does not fit is no error here but simply gives no
    // limit, since this serves the journal.
    if (p.uFlavor == kPclResp && p.body.size() == 2) {
        return Reader(p.body).u16();
    }
    if ((p.uFlavor == kPclBigResp || p.uFlavor == kPclBigKeepResp) && p.body.size() == 4) {
        return Reader(p.body).u32();
    }
    return std::nullopt;
}

}  // namespace

// Adds what the journal shows beyond the flavors. It runs before the message is validated, so it
// has to cope with malformed parcels: it leaves out what it cannot read and reports no error.
void addParcelDetails(std::uint8_t uKind, const std::vector<Parcel>& aParcels, nlohmann::json& j) {
    if (uKind == kKindStart) {
        std::size_t uData = 0;
        std::size_t uDataBytes = 0;
        for (const auto& p : aParcels) {
            if (p.uFlavor == kPclMultiTsr && p.body.size() == 3) {
                Reader r(p.body);
                j["segment"] = r.u16();
                j["last_segment"] = r.u8() == 1;
                j["segment_long_form"] = p.bLongForm;
            } else if (p.uFlavor == kPclOptions) {
                j["options"] = hexOf(p.body);
            } else if (p.uFlavor == kPclDataInfo || p.uFlavor == kPclDataInfoX ||
                       p.uFlavor == kPclStatementInfo) {
                auto fields =
                    p.uFlavor == kPclStatementInfo ? parseStatementInfo(p) : parseDataInfo(p);
                nlohmann::json aBind = nlohmann::json::array();
                // A description that cannot be parsed is journaled as an empty list; the handler
                // reports the error itself. The conditional makes a copy that lives as long as the
                // loop.
                for (const auto& f : fields ? *fields : std::vector<BindField>{}) {
                    aBind.push_back({{"type", f.uRawType},
                                     {"bytes", f.uByteCount},
                                     {"precision", f.uPrecision},
                                     {"scale", f.uScale}});
                }
                j["bind"] = aBind;
            } else if (p.uFlavor == kPclIndicData || p.uFlavor == kPclMultipartIndicData ||
                       p.uFlavor == kPclData) {
                ++uData;
                uDataBytes += p.body.size();
            } else if (auto uLimit = responseLimit(p)) {
                j["response_flavor"] = p.uFlavor;
                j["response_limit"] = *uLimit;
            }
        }
        // Written for every Start, so a request without data shows zeros rather than lacking the
        // keys.
        j["data_parcels"] = uData;
        j["data_bytes"] = uDataBytes;
    } else if (uKind == kKindConnect) {
        for (const auto& p : aParcels) {
            if (p.uFlavor != kPclConnect) {
                continue;
            }
            Reader r(p.body);
            std::string sPartition = r.text(16);
            const std::uint32_t uSequence = r.u32();
            const std::uint16_t uFunction = r.u16();
            if (!r.failed()) {
                // With nothing but blanks find_last_not_of gives npos, npos + 1 is 0, and the
                // whole text is erased, as it should be.
                sPartition.erase(sPartition.find_last_not_of(' ') + 1);
                for (char& c : sPartition) {
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                }
                j["partition"] = sPartition;
                j["logon_sequence_number"] = uSequence;
                j["connect_function"] = uFunction;
            }
        }
    } else if ((uKind == kKindContinue || uKind == kKindAbort) && !aParcels.empty()) {
        const Parcel& p = aParcels.front();
        j[uKind == kKindContinue ? "continue" : "abort"] = responseFlavorName(p.uFlavor);
        if (auto uLimit = responseLimit(p)) {
            j["response_limit"] = *uLimit;
        }
    }
}

// ---- the session --------------------------------------------------------------------------

Session::Session(Server& server, int nConnection, Stream& stream, bool bWebSocket)
    : m_server(server),
      m_nConnection(nConnection),
      m_channel(stream, bWebSocket, server.settings().m_uMaxMessageBody),
      m_settings(server.settings()),
      m_engine(m_settings, server.stopping()),
      m_commands(m_engine, m_settings),
      m_bulk(server.loads(), server.logonSequences(), m_engine, m_settings),
      m_bWebSocket(bWebSocket),
      m_uSessionNumber(server.nextSessionNumber()) {
    // Each statement is offered to the bulk load first, then to the export, then to the built-in
    // commands; the first one that returns a result has handled it. The hooks hold this, so the
    // session must stay where it was constructed.
    m_engine.setStatementHook([this](const std::string& sStmt) -> std::optional<StatementResult> {
        if (auto r = m_bulk.statement(sStmt)) {
            return r;
        }
        if (auto r = drainStatement(sStmt)) {
            return r;
        }
        return m_commands.statement(sStmt);
    });
    m_engine.setTableGuard([this](const std::string& sTable) { return m_bulk.tableGuard(sTable); });
    // The mode used until the Connect message names one. A setting that is absent, not a string or
    // other than "A" gives T.
    const std::string sMode =
        m_settings.configValue("DefaultTransactionSemantics").is_string()
            ? m_settings.configValue("DefaultTransactionSemantics").get<std::string>()
            : "T";
    m_engine.setTransactionMode(sMode == "A" ? 'A' : 'T');
}

// Runs for a session that was cut off as well as for one that logged off, so whatever the session
// holds in the server's registries is given up in either case.
Session::~Session() {
    endStartedSequence();
    if (m_bExportSession) {
        m_server.drains().leaveData(m_bulk.logonSequence(), m_uSessionNumber);
    }
}

// Called at Logoff and again by the destructor; the zero makes the second call do nothing.
void Session::endStartedSequence() {
    if (m_uStartedSequence != 0) {
        // the sequence ends with the session that started it: its load is orphaned, its
        // export dropped
        m_server.logonSequences().end(m_uStartedSequence);
        m_server.drains().dropSequence(m_uStartedSequence);
        m_uStartedSequence = 0;
    }
}

void Session::log(const std::string& sLine) {
    m_server.log(m_nConnection, sLine);
}

void Session::run() {
    if (auto r = m_engine.open(m_server.databaseFile()); !r) {
        log(r.error());
        return;
    }
    while (!m_bClose && !m_server.stopping()) {
        Incoming in;
        // Messages read while an earlier request ran come before the socket, which keeps the order
        // the client sent them in.
        if (!m_aPending.empty()) {
            in = std::move(m_aPending.front());
            m_aPending.pop_front();
        } else {
            auto r = m_channel.read();
            if (!r) {
                // A plain close needs no answer. After another read error the next message
                // boundary is unknown, so the session answers once and ends instead of reading on.
                if (r.error().m_kind == ReadError::Kind::Closed) {
                    log("connection closed: " + r.error().m_sText);
                } else {
                    // the stream is out of step: answer once and close
                    log("refused message: " + r.error().m_sText);
                    nlohmann::json j = {{"conn", m_nConnection}, {"error", r.error().m_sText}};
                    m_server.journal().record(j);
                    MessageHeader h;
                    // With no header read, the answer is built from a default one and so refers to
                    // no request of the client's.
                    if (r.error().m_bHaveHeader) {
                        h = r.error().m_header;
                    }
                    Bytes body = failureParcel(kPclFailure, 1, kErrMalformed, r.error().m_sText);
                    (void)send(h, body, false);
                }
                return;
            }
            in = std::move(*r);
        }
        if (!handle(in)) {
            return;
        }
    }
}

// Writes one record for a received message. pParcels is null when the parcels could not be split;
// the flavors are then an empty list, and sError tells why.
void Session::journal(const Incoming& in, const std::vector<Parcel>* pParcels,
                      const std::string& sText, const std::string& sError) {
    nlohmann::json j = {
        {"conn", m_nConnection},
        {"kind", messageKindName(in.m_header.uKind)},
        {"class", in.m_header.uClass & 0x7F},
        {"request", in.m_header.uRequestNumber},
    };
    if (m_bReplyProtected) {
        j["protected"] = true;
    }
    // A Connect is left out because addParcelDetails() records the partition and sequence it asks
    // for, which need not be the ones in force.
    if (m_bulk.logonSequence() != 0 && in.m_header.uKind != kKindConnect) {
        j["partition"] = m_sPartition;
        j["logon_sequence_number"] = m_bulk.logonSequence();
    }
    nlohmann::json aFlavors = nlohmann::json::array();
    if (pParcels != nullptr) {
        for (const auto& p : *pParcels) {
            aFlavors.push_back(p.uFlavor);
        }
    }
    j["flavors"] = aFlavors;
    if (pParcels != nullptr && in.m_header.uKind == kKindConnect) {
        if (auto sSettings = clientSettingsOf(*pParcels)) {
            j["client_settings"] = *sSettings;
        }
    }
    if (pParcels != nullptr) {
        addParcelDetails(in.m_header.uKind, *pParcels, j);
    }
    if (m_bExportSession && pParcels != nullptr && in.m_header.uKind == kKindStart) {
        // a block request's text is its binary payload
        for (const auto& p : *pParcels) {
            if (p.uFlavor == kPclRequest) {
                j["payload"] = hexOf(p.body);
            }
        }
    } else if (!sText.empty()) {
        j["text"] = sText;
    }
    if (!sError.empty()) {
        j["error"] = sError;
    }
    m_server.journal().record(j);
}

// Replaces the protected message in place by its clear form. The first 24 bytes travel in the
// clear and the rest is the token, so the header is complete just after this has run.
bool Session::unwrap(Incoming& in, std::string& sError) {
    if (!m_pAcceptor || !m_bExchangeComplete) {
        sError = "protected message without a completed security context";
        return false;
    }
    auto clear = m_pAcceptor->unwrap(ByteView(in.m_abyMessage).subspan(24));
    if (!clear) {
        sError = "cannot unprotect the message: " + clear.error();
        return false;
    }
    // The clear part must at least finish the header, or there would be nothing for parseHeader()
    // to read.
    if (clear->size() < kHeaderLength - 24) {
        sError = "unprotected message shorter than its header";
        return false;
    }
    in.m_abyMessage.resize(24);
    in.m_abyMessage.insert(in.m_abyMessage.end(), clear->begin(), clear->end());
    // Protection bit and length still describe the protected form. Both are put right before the
    // header is parsed, because parseHeader() has to see a length that fits the clear bytes.
    in.m_abyMessage[1] &= 0x7F;
    setBodyLength(in.m_abyMessage);
    auto h = parseHeader(in.m_abyMessage, m_settings.m_uMaxMessageBody);
    if (!h) {
        sError = "unprotected message has a bad header: " + h.error();
        return false;
    }
    in.m_header = *h;
    return true;
}

namespace {

// What is wrong with the header of a message for this session, empty when nothing is.
std::string headerProblem(const MessageHeader& h, std::uint32_t uSessionNumber) {
    if (h.uCharset != kCharsetUtf8) {
        return "character set code " + std::to_string(h.uCharset) + " instead of " +
               std::to_string(kCharsetUtf8);
    }
    // Zero is accepted, since a client does not know its session number before the first reply has
    // told it.
    if (h.uSessionNumber != 0 && h.uSessionNumber != uSessionNumber) {
        return "session number " + std::to_string(h.uSessionNumber) + " is not this session's " +
               std::to_string(uSessionNumber);
    }
    return {};
}

// The SQL text of a Start message, which the journal and the statement rules see; empty for
// every other kind.
std::string requestText(std::uint8_t uKind, const std::vector<Parcel>& aParcels) {
    if (uKind != kKindStart) {
        return {};
    }
    for (const auto& p : aParcels) {
        if (p.uFlavor == kPclIndicReq || p.uFlavor == kPclRequest) {
            return std::string(p.body.begin(), p.body.end());
        }
    }
    return {};
}

}  // namespace

// Takes one message through fixed stages: unprotect, check the header, split into parcels,
// journal, match rules, check the protection policy, dispatch. The journal comes before the rules
// and the refusals, so a message that is refused later still shows up. A false result ends the
// session.
bool Session::handle(Incoming& in) {
    // Counted before the rules are matched, so a rule for message 1 means the first one. Aborts
    // taken while a request is served do not pass here and are not counted.
    ++m_nMessages;
    // an Abort belongs to the request it came for
    m_engine.resetAbort();
    m_bDelayedBeforeRun = false;
    // Read before unwrap(), which clears the bit in the header. It decides how the reply is
    // protected.
    m_bReplyProtected = (in.m_header.uClass & kClassProtected) != 0;
    if (m_bReplyProtected) {
        std::string sError;
        if (!unwrap(in, sError)) {
            return refuseUnreadable(in, sError);
        }
    }
    if (const std::string sHeaderError = headerProblem(in.m_header, m_uSessionNumber);
        !sHeaderError.empty()) {
        journal(in, nullptr, "", sHeaderError);
        log(sHeaderError);
        // The rules still held are those of the previous message; left in place they would shape
        // this reply.
        m_aCurrentRules.clear();
        return replyFailure(in, kErrMalformed, "Malformed message: " + sHeaderError);
    }
    auto parcels = splitParcels(ByteView(in.m_abyMessage).subspan(kHeaderLength));
    if (!parcels) {
        journal(in, nullptr, "", parcels.error());
        log(std::string("malformed ") + messageKindName(in.m_header.uKind) +
            " message: " + parcels.error());
        m_aCurrentRules.clear();
        return replyFailure(in, kErrMalformed, "Malformed message: " + parcels.error());
    }
    if (in.m_header.uKind == kKindStart) {
        // The highest Start number seen lets routeAbort() tell a request that is over from one
        // still to come.
        m_uServedStart = std::max(m_uServedStart, in.m_header.uRequestNumber);
    }
    const std::string sText = requestText(in.m_header.uKind, *parcels);
    // the Connect message carries the logon credential: its parcels are journaled, never its text
    journal(in, &*parcels, sText, heldResponseProblem(in));
    // Matching uses up the rules' counts, so it must happen once for each message; everything
    // later reads the copies in m_aCurrentRules.
    m_aCurrentRules = m_server.matchRules(m_nConnection, m_nMessages, in.m_header.uKind, sText);
    if (std::any_of(m_aCurrentRules.begin(), m_aCurrentRules.end(),
                    [](const Rule& r) { return r.m_action == Rule::Action::Unreadable; })) {
        return refuseAsUnreadable(in);
    }

    const std::uint8_t uClass = in.m_header.uClass & 0x7F;
    // Elicit messages may have another class; dispatch() still refuses them, since no upload is
    // open at that point.
    if (uClass != kClassRequest && in.m_header.uKind != kKindElicit) {
        return replyFailure(in, kErrMalformed, "Request messages must have class 1");
    }
    if (const std::string sProblem = protectionProblem(in); !sProblem.empty()) {
        log("unprotected message refused: " + sProblem);
        return replyFailure(in, kErrProtection, sProblem);
    }
    return dispatch(in, *parcels);
}

// The journal and the reply both work on the stripped message, so neither names a request number
// that could not be read.
bool Session::refuseUnreadable(const Incoming& in, const std::string& sError) {
    const Incoming refused = unreadableAnswer(in);
    journal(refused, nullptr, "", sError);
    log(sError);
    return replyFailure(refused, kErrMalformed, sError);
}

bool Session::refuseAsUnreadable(const Incoming& in) {
    // as if its protection could not be undone: nothing of the message is done (a Continue
    // does not move its response on), and the answer names no request
    log("rule: the message is treated as one that could not be unprotected");
    // Dropped so that no other rule of the same message delays or alters this answer.
    m_aCurrentRules.clear();
    journalFault(in.m_header, "unreadable", 0, 0);
    return replyFailure(unreadableAnswer(in), kErrMalformed,
                        "The message could not be unprotected");
}

Incoming Session::unreadableAnswer(const Incoming& in) {
    // bytes 24 on are the protection token: no request number can be read from them
    Incoming refused;
    refused.m_header = in.m_header;
    // Number 0 names no request. The reply goes out in the clear, and since m_bReplyProtected
    // changes here, this has to run before the journal record and the reply.
    refused.m_header.uRequestNumber = 0;
    m_bReplyProtected = false;
    return refused;
}

std::string Session::protectionProblem(const Incoming& in) const {
    // Cases with nothing to demand: lax settings, a message that was protected, a WebSocket
    // session, which runs inside TLS, or no finished security context to protect with.
    if (!m_settings.m_bStrict || m_bReplyProtected || m_bWebSocket || !m_pAcceptor ||
        !m_bExchangeComplete) {
        return {};
    }
    switch (in.m_header.uKind) {
        case kKindAssign:
        case kKindReassign:
        case kKindConfig:
        case kKindAuthMethods:
        case kKindSSO:
            return {};
        case kKindConnect:
        case kKindReconnect:
            return "The Connect message must be protected on this connection";
        default:
            // Other messages need protection just after the logon, and just when the settings
            // require it; the Connect above needs it regardless of that setting, as it carries the
            // credential.
            if (m_state == State::LoggedOn && m_settings.m_uSecurityRequired != 0) {
                return std::string(
                           "The security policy of this session requires protected "
                           "messages; the ") +
                       messageKindName(in.m_header.uKind) + " message was not protected";
            }
            return {};
    }
}

// Used twice for the same Continue: by handle() for the journal and by handleContinue() for the
// reply, so both give the same text.
std::string Session::heldResponseProblem(const Incoming& in) const {
    const std::uint32_t uRequest = in.m_header.uRequestNumber;
    if (in.m_header.uKind != kKindContinue || m_mapSpools.contains(uRequest)) {
        return {};
    }
    return "No response is held for request " + std::to_string(uRequest);
}

// Picks the handler by message kind; each handler checks for itself whether the session state
// allows the message.
bool Session::dispatch(const Incoming& in, const std::vector<Parcel>& aParcels) {
    switch (in.m_header.uKind) {
        case kKindConfig:
            return handleConfig(in, aParcels);
        case kKindAssign:
            return handleAssign(in, aParcels);
        case kKindSSO:
            return handleSso(in, aParcels);
        case kKindConnect:
            return handleConnect(in, aParcels);
        case kKindStart:
            return handleStart(in, aParcels);
        case kKindContinue:
            return handleContinue(in, aParcels);
        case kKindAbort:
            // no request is being served: an Abort is answered in the reply of the request it
            // ends, when it ends one
            (void)routeAbort(in.m_header.uRequestNumber, std::nullopt);
            // An Abort gets no reply of its own, so the session simply goes on with the next
            // message.
            return true;
        case kKindLogoff:
            return handleLogoff(in, aParcels);
        case kKindElicit:
            return replyFailure(in, kErrState, "No data was elicited");
        default:
            return replyFailure(
                in, kErrState,
                std::string("Unsupported message kind ") + messageKindName(in.m_header.uKind));
    }
}

namespace {

// The reply a Garbage rule sends: m_uBytes random bytes (at least one) whose first byte is never
// a protocol version, or with keep_header the reply's header followed by random bytes of its
// body's length. A seed gives the same bytes every time.
Bytes garbageFor(const Rule& r, const Bytes& message) {
    const bool bKeep = r.m_bKeepHeader && message.size() >= kHeaderLength;
    // At least one byte, so that garbage[0] exists below even when the rule asks for none.
    Bytes garbage = bKeep ? message : Bytes(std::max<std::uint64_t>(r.m_uBytes, 1));
    const std::size_t uFrom = bKeep ? kHeaderLength : 0;
    if (r.m_optSeed) {
        // The low byte of each number is taken, so the same seed and length give the same bytes.
        std::mt19937_64 gen(*r.m_optSeed);
        for (std::size_t i = uFrom; i < garbage.size(); ++i) {
            garbage[i] = static_cast<std::uint8_t>(gen());
        }
    } else if (garbage.size() > uFrom) {
        RAND_bytes(garbage.data() + uFrom, static_cast<int>(garbage.size() - uFrom));
    }
    if (!bKeep) {
        garbage[0] = 0xFF;  // never a valid protocol version
    }
    return garbage;
}

}  // namespace

// Sleeps in steps of 5 ms so that stopping the server is not held up by a long delay rule.
void Session::pauseFor(std::uint32_t uMs) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(uMs);
    while (std::chrono::steady_clock::now() < tEnd && !m_server.stopping()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Waits like pauseFor() but keeps reading. True means that this request was aborted; false covers
// the time running out, the server stopping and a lost client, and for the last m_bClose is set as
// well, so callers who care must look at it.
bool Session::abortedWhilePausing(const MessageHeader& request, std::uint32_t uMs) {
    using Clock = std::chrono::steady_clock;
    const auto tEnd = Clock::now() + std::chrono::milliseconds(uMs);
    while (!m_server.stopping()) {
        const auto tNow = Clock::now();
        if (tNow >= tEnd) {
            return false;
        }
        // The cast rounds down, and the added 1 keeps the last fraction of a millisecond from
        // becoming a zero timeout that spins. With 30.5 ms left it gives 31, which is cut to 20 so
        // that a server stop is noticed soon.
        const auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - tNow).count() + 1;
        switch (readWhileServing(request.uRequestNumber,
                                 static_cast<int>(std::min<std::int64_t>(nLeft, 20)))) {
            case Interjection::AbortOfServed:
                log("request " + std::to_string(request.uRequestNumber) +
                    " aborted while its reply was delayed");
                return true;
            case Interjection::Lost:
                m_bClose = true;  // the client went away
                return false;
            case Interjection::None:
                break;
        }
    }
    return false;
}

// Takes at most one message from the client while a request is served. An Abort is acted on here,
// whatever else arrives is queued for run(), and a read error is reported as Lost.
Session::Interjection Session::readWhileServing(std::uint32_t uServed, int nTimeoutMs) {
    std::size_t uPendingBytes = 0;
    for (const Incoming& m : m_aPending) {
        uPendingBytes += m.m_abyMessage.size();
    }
    // Bounds the memory a client can fill during a long request. The price is that an Abort behind
    // the queued messages is not seen until some of them were served. The sleep keeps the caller's
    // loop from spinning.
    if (m_aPending.size() >= kMaxPendingMessages || uPendingBytes >= kMaxPendingBytes) {
        // what the client sends stays in the socket until the messages read are served
        std::this_thread::sleep_for(std::chrono::milliseconds(nTimeoutMs));
        return Interjection::None;
    }
    if (!m_channel.waitReadable(nTimeoutMs)) {
        return Interjection::None;
    }
    auto next = m_channel.read();
    if (!next) {
        return Interjection::Lost;
    }
    if (next->m_header.uKind != kKindAbort) {
        m_aPending.push_back(std::move(*next));
        return Interjection::None;
    }
    return takeAbort(*next, uServed) ? Interjection::AbortOfServed : Interjection::None;
}

// Journals an Abort that came while a request is served and finds out whom it concerns. The
// request number lies in the protected part, so an Abort that cannot be unwrapped ends nothing.
bool Session::takeAbort(Incoming& abort, std::uint32_t uServed) {
    std::string sError;
    const bool bReadable = (abort.m_header.uClass & kClassProtected) == 0 || unwrap(abort, sError);
    auto parcels = splitParcels(ByteView(abort.m_abyMessage).subspan(kHeaderLength));
    journal(abort, parcels ? &*parcels : nullptr, "", sError);
    if (!bReadable) {
        log("Abort message not unprotected, so it names no request: " + sError);
        return false;
    }
    return routeAbort(abort.m_header.uRequestNumber, uServed);
}

// True just when the Abort names the request being served. With no request served it is false in
// every case, and the caller in dispatch() ignores it.
bool Session::routeAbort(std::uint32_t uNamed, std::optional<std::uint32_t> optServed) {
    if (optServed && uNamed == *optServed) {
        return true;
    }
    const std::string sWhile =
        optServed ? " while request " + std::to_string(*optServed) + " is served" : "";
    // request numbers grow: a Start of a higher number than any served is still to come
    if (uNamed > m_uServedStart && m_setAbortedAhead.size() < kMaxPendingMessages) {
        m_setAbortedAhead.insert(uNamed);
        log("Abort names request " + std::to_string(uNamed) + sWhile +
            "; it ends when it would start");
    } else {
        log("Abort names request " + std::to_string(uNamed) + sWhile +
            ", which has ended (or was never sent); nothing to end");
    }
    return false;
}

// Ends a Start whose Abort overtook it, and gives nothing when there was none, so the request goes
// on as usual.
std::optional<bool> Session::answerAbortedAhead(const Incoming& in) {
    const std::uint32_t uRequest = in.m_header.uRequestNumber;
    // a request number passed by is not coming any more
    m_setAbortedAhead.erase(m_setAbortedAhead.begin(), m_setAbortedAhead.lower_bound(uRequest));
    // With 4 and 7 remembered, a Start 5 drops 4 and runs; a Start 7 drops 4, takes out 7 and is
    // answered as aborted.
    if (m_setAbortedAhead.erase(uRequest) == 0) {
        return std::nullopt;
    }
    log("request " + std::to_string(uRequest) + " ended by the Abort that came before it");
    m_aCurrentRules.clear();
    // A procedure text collected so far goes too, as the aborted request may have been one of its
    // segments.
    m_procedure.reset();
    return replyAborted(in);
}

// Records what a rule did to a reply, so that a test can compare it with what the client saw: the
// size of the true reply against the bytes sent.
void Session::journalFault(const MessageHeader& request, const char* pszAction,
                           std::size_t uReplyBytes, std::size_t uSent,
                           const nlohmann::json& jMore) {
    nlohmann::json j = {{"conn", m_nConnection},
                        {"kind", "Fault"},
                        {"message_number", m_nMessages},
                        {"reply_to", messageKindName(request.uKind)},
                        {"action", pszAction},
                        {"reply_bytes", uReplyBytes},
                        {"sent", uSent}};
    // Merged last, so a key in jMore would replace one of the same name above.
    j.update(jMore);
    m_server.journal().record(j);
}

namespace {

// The body a plain_reply rule sends in the clear, and whether the bytes it replaces were found.
struct PlainReply {
    Bytes m_abyBody;
    bool m_bChanged = false;
    std::optional<bool> m_optInTransaction;  // the header's flag, in place of the session's
    std::optional<std::uint32_t> m_optRequestNumber;     // the header's, in place of the request's
    std::optional<std::uint32_t> m_optRealReplyAfterMs;  // the real reply follows this late
};

// The reply the first plain_reply rule of the message makes of body; none when no rule applies
// to it (a rule for the last reply only, and this one is not the last chunk of a response).
std::optional<PlainReply> plainReplyFor(const std::vector<Rule>& aRules, ByteView body,
                                        bool bLastChunk) {
    // The first fitting rule decides, and later ones of the same kind are ignored for this reply.
    for (const auto& r : aRules) {
        if (r.m_action != Rule::Action::PlainReply || (r.m_bLast && !bLastChunk)) {
            continue;
        }
        PlainReply out;
        out.m_optInTransaction = r.m_optInTransaction;
        out.m_optRequestNumber = r.m_optRequestNumber;
        // Two forms: a made-up failure in place of the body, or the true body, possibly with some
        // bytes exchanged. The delayed real reply belongs to the first form alone.
        if (r.m_bFailure) {
            out.m_optRealReplyAfterMs = r.m_optRealReplyAfterMs;
            const std::string sMessage =
                r.m_sMessage.empty() ? "The message could not be unprotected" : r.m_sMessage;
            out.m_abyBody = failureParcel(kPclFailure, 1, r.m_uCode, sMessage);
            appendParcel(out.m_abyBody, kPclEndRequest);
            return out;
        }
        out.m_abyBody.assign(body.begin(), body.end());
        if (!r.m_sReplace.empty()) {
            auto it = std::search(out.m_abyBody.begin(), out.m_abyBody.end(), r.m_sReplace.begin(),
                                  r.m_sReplace.end());
            if (it != out.m_abyBody.end()) {
                std::copy(r.m_sWith.begin(), r.m_sWith.end(), it);
                out.m_bChanged = true;
            }
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace

// Builds a complete reply, header and body, and protects it when asked. send() calls it a second
// time for the real reply behind a forged one. Nothing comes back when the wrapping fails, and
// then no reply may be sent.
std::optional<Bytes> Session::replyMessage(const MessageHeader& request, ByteView body, bool bWrap,
                                           const ReplyHeader& fields) {
    MessageHeader h;
    h.uClass = kClassResponse;
    h.uKind = request.uKind;
    h.uSessionNumber = m_uSessionNumber;
    h.uRequestNumber = fields.m_optRequestNumber.value_or(request.uRequestNumber);
    // The flag tells the client whether a transaction is open as of now, so it is read when the
    // reply is built and not when the request ended.
    h.uFlags = (m_state == State::LoggedOn && m_engine.inTransaction()) ? 1 : 0;
    if (fields.m_optInTransaction) {
        h.uFlags = *fields.m_optInTransaction ? 1 : 0;
    }
    Bytes message = buildMessage(h, body);
    if (bWrap && m_pAcceptor) {
        // a reply is never protected less than its request: encrypted whatever the request was
        auto token = m_pAcceptor->wrap(ByteView(message).subspan(24), true);
        if (!token) {
            log("cannot protect the reply: " + token.error());
            return std::nullopt;
        }
        // The first 24 bytes stay readable and the token takes the place of the rest. Bit and
        // length are set afterwards, mirroring what unwrap() undoes; the length has to count the
        // token, not the clear bytes.
        message.resize(24);
        message.insert(message.end(), token->begin(), token->end());
        message[1] |= kClassProtected;
        setBodyLength(message);
    }
    return message;
}

// The one place where replies to requests are written and where the rules act on them. Rules run
// in their order and can add up, such as a delay followed by a corrupted byte, until one of them
// returns. A false result ends the session.
bool Session::send(const MessageHeader& request, ByteView body, bool bWrap) {
    m_bReplyAborted = false;
    // A plain_reply rule sends the reply in the clear, as a forger without the session's keys
    // would; the real reply, when it follows, is the one the rule replaced.
    const ByteView realBody = body;
    const bool bRealWrap = bWrap;
    const std::optional<PlainReply> plain =
        plainReplyFor(m_aCurrentRules, body, m_bSendingLastChunk);
    // Left empty the header follows the request and the session; a plain_reply rule may override
    // both the number and the flag.
    ReplyHeader fields;
    if (plain) {
        body = plain->m_abyBody;
        bWrap = false;
        fields = {plain->m_optRequestNumber, plain->m_optInTransaction};
    }
    std::optional<Bytes> built = replyMessage(request, body, bWrap, fields);
    if (!built) {
        return false;
    }
    Bytes& message = *built;
    for (const auto& r : m_aCurrentRules) {
        using A = Rule::Action;
        switch (r.m_action) {
            case A::Delay: {
                // The rule asks not to hold up the exchange of deferred data, so just the final
                // reply waits.
                if (r.m_bSkipUploads && m_bUploading) {
                    break;
                }
                // Just Start and Continue can be cut short by an Abort; for other kinds the delay
                // is waited out by pauseFor().
                const bool bStoppable = r.m_bAbortable && (request.uKind == kKindStart ||
                                                           request.uKind == kKindContinue);
                if (bStoppable && m_bDelayedBeforeRun) {
                    break;  // waited before the request ran
                }
                // the request has run and its reply waits: journalled, so that a client
                // can act while the reply is held rather than guess when that is
                m_server.journal().record({{"conn", m_nConnection},
                                           {"kind", "Held"},
                                           {"reply_to", messageKindName(request.uKind)},
                                           {"request", request.uRequestNumber},
                                           {"delay_ms", r.m_uDelayMs}});
                if (!bStoppable) {
                    pauseFor(r.m_uDelayMs);
                } else if (abortedWhilePausing(request, r.m_uDelayMs)) {
                    // the request ends with the abort's failure in place of its reply; its
                    // transaction with it, unless that has ended already (its own COMMIT / ET,
                    // or one after it): the session's transaction is then another's
                    m_aCurrentRules.clear();
                    // Rolls back unless the response is for a Continue whose transaction has
                    // already ended; a rollback then would hit work of a later request.
                    if (request.uKind != kKindContinue ||
                        !settledResponse(request.uRequestNumber)) {
                        endAbortedTransaction();
                    }
                    Bytes aborted = failureParcel(kPclFailure, 1, kErrAborted, kAbortedText);
                    appendParcel(aborted, kPclEndRequest);
                    // Calls itself with the rules cleared, so the failure goes out without a
                    // second delay. The rule r is gone by now and must not be read any more.
                    const bool bSent = send(request, aborted, m_bReplyProtected);
                    // Set after the nested call, because send() resets the flag on entry.
                    // sendChunk() reads it to drop the response.
                    m_bReplyAborted = true;
                    return bSent;
                }
                break;
            }
            case A::Close:
                log("rule: closing instead of replying");
                journalFault(request, "close", message.size(), 0);
                m_bClose = true;
                return false;
            case A::CloseAfterBytes: {
                log("rule: closing after " + std::to_string(r.m_uBytes) + " bytes");
                Bytes frame = message;
                // A count above the reply's size sends the whole reply and then closes.
                frame.resize(std::min<std::size_t>(frame.size(), r.m_uBytes));
                journalFault(request, "close_after_bytes", message.size(), frame.size());
                (void)m_channel.writeRaw(frame);
                // The connection stays open and silent for this long, so the client meets a
                // stalled reply before it meets the end of the stream.
                pauseFor(r.m_uHoldMs);
                m_bClose = true;
                return false;
            }
            case A::PauseAfterBytes: {
                // A WebSocket frame cannot be split: it waits whole.
                const std::size_t uFirst =
                    m_channel.webSocket() ? 0 : std::min<std::size_t>(message.size(), r.m_uBytes);
                log("rule: pausing after " + std::to_string(uFirst) + " bytes");
                journalFault(request, "pause_after_bytes", message.size(), message.size());
                const ByteView whole(message);
                if (!m_channel.writeRaw(whole.first(uFirst))) {
                    return false;
                }
                pauseFor(r.m_uHoldMs);
                // For a WebSocket nothing was written before the pause, so the complete message
                // goes through the framing write; otherwise the remaining bytes follow raw.
                return uFirst == 0 ? m_channel.write(message)
                                   : m_channel.writeRaw(whole.subspan(uFirst));
            }
            case A::ClearProtection:
            case A::CorruptProtected:
                // Applies to replies that really are protected and have bytes past the header; on
                // others the rule does nothing and leaves no fault record.
                if (message.size() > kHeaderLength && (message[1] & kClassProtected) != 0) {
                    const bool bClear = r.m_action == A::ClearProtection;
                    log(bClear ? "rule: protection bit cleared"
                               : "rule: protected reply corrupted");
                    journalFault(request, bClear ? "clear_protection" : "corrupt_protected",
                                 message.size(), message.size());
                    if (bClear) {
                        message[1] &= static_cast<std::uint8_t>(~kClassProtected);
                    } else {
                        // Flips bits in the last byte, which lies in the token; the length stays
                        // right, so the client receives a complete message whose protection does
                        // not verify.
                        message.back() ^= 0x5A;
                    }
                }
                break;
            case A::Garbage: {
                log("rule: sending garbage");
                Bytes garbage = garbageFor(r, message);
                journalFault(request, "garbage", message.size(), garbage.size());
                // Cleared after garbageFor() has read r, which refers into this list.
                m_aCurrentRules.clear();
                return m_channel.writeRaw(garbage);
            }
            // The other actions take effect elsewhere, when the response is built or the request
            // runs.
            default:
                break;
        }
    }
    // With an empty original body there is nothing real to send afterwards.
    const bool bRealFollows = plain && plain->m_optRealReplyAfterMs && !realBody.empty();
    if (plain) {
        log("rule: reply sent unprotected");
        nlohmann::json jMore = {{"protected_request", m_bReplyProtected}};
        if (plain->m_bChanged) {
            jMore["changed"] = true;
        }
        if (bRealFollows) {
            jMore["real_reply_follows"] = true;
        }
        journalFault(request, "plain_reply", message.size(), message.size(), jMore);
    }
    if (!m_channel.write(message)) {
        log("cannot send the reply");
        return false;
    }
    if (bRealFollows) {
        // the database's own answer, late behind the one sent in its place
        pauseFor(*plain->m_optRealReplyAfterMs);
        // Built after the pause from the untouched body, with the request's own number and the
        // protection first asked for. realBody is a view of the caller's bytes, which live until
        // send() returns.
        const std::optional<Bytes> real = replyMessage(request, realBody, bRealWrap, {});
        log("rule: the real reply follows the plain one");
        if (!real || !m_channel.write(*real)) {
            log("cannot send the reply");
            return false;
        }
    }
    return true;
}

// The reply is protected when its request was. A setting makes an exception for Connect and
// Reconnect, whose replies then go in the clear.
bool Session::reply(const Incoming& in, ByteView body) {
    const bool bConnect = in.m_header.uKind == kKindConnect || in.m_header.uKind == kKindReconnect;
    return send(in.m_header, body,
                m_bReplyProtected && !(bConnect && m_settings.m_bPlainConnectReply));
}

// The failure is a normal reply: the current rules apply to it, and the result is that of sending
// it, so a refused request does not end the session.
bool Session::replyFailure(const Incoming& in, std::uint16_t uCode, const std::string& sMessage,
                           std::uint16_t uStatement) {
    Bytes body = failureParcel(kPclFailure, uStatement, uCode, sMessage);
    appendParcel(body, kPclEndRequest);
    return reply(in, body);
}

void Session::endAbortedTransaction() {
    if (!m_engine.abortTransaction()) {
        log("the transaction could not be rolled back after an Abort");
    }
}

// The rollback comes first, so the reply's header already shows that no transaction is open.
bool Session::replyAborted(const Incoming& in) {
    endAbortedTransaction();
    return replyFailure(in, kErrAborted, kAbortedText);
}

namespace {

// What is wrong with a client configuration body: a u32 1, then items {u16 id, u16 length,
// value} that fill it exactly, each id once, the client version (item 1) among them.
std::string clientConfigProblem(ByteView body) {
    Reader r(body);
    if (r.u32() != 1 || r.failed()) {
        return "it does not begin with 00 00 00 01";
    }
    std::set<std::uint16_t> setIds;
    while (r.remaining() > 0) {
        const std::uint16_t uId = r.u16();
        const std::uint16_t uLen = r.u16();
        // Skipped before the check, so a cut item header and a value that is too short are both
        // caught by the one test.
        r.skip(uLen);
        if (r.failed()) {
            return "item " + std::to_string(uId) + " runs past the parcel";
        }
        if (!setIds.insert(uId).second) {
            return "item " + std::to_string(uId) + " comes twice";
        }
    }
    if (!setIds.contains(1)) {
        return "the client version item is missing";
    }
    return {};
}

// The body of an SSO response parcel: four zero bytes, the u16 token length, the token.
// A token its length field cannot hold has no body.
std::optional<Bytes> ssoResponseBody(const Bytes& abyToken) {
    // The length field is a u16: 65535 bytes still fit, while 65536 would be written as 0 by the
    // cast below.
    if (abyToken.size() > 0xFFFF)
        return std::nullopt;
    Writer sso;
    sso.u32(0).u16(static_cast<std::uint16_t>(abyToken.size())).bytes(abyToken);
    return sso.data();
}

std::string tokenTooLongText(std::size_t nBytes) {
    return "The logon mechanism produced a token of " + std::to_string(nBytes) +
           " bytes, more than an SSO response parcel holds (65535)";
}

// The step number and token of an SSO request parcel: byte 0 zero, byte 1 the step, u16
// token length, the token filling the rest.
struct SsoRequest {
    std::uint8_t uFlags = 0;
    std::uint8_t uStep = 0;
    ByteView token;
};

std::optional<SsoRequest> parseSsoRequest(ByteView body) {
    Reader r(body);
    SsoRequest q;
    q.uFlags = r.u8();
    q.uStep = r.u8();
    q.token = r.bytes(r.u16());
    // The token must fill the parcel exactly, so a length that is too small is refused as well as
    // one that is too large.
    if (r.failed() || r.remaining() != 0) {
        return std::nullopt;
    }
    return q;
}

}  // namespace

// Moves the session to Configured, which Assign requires. A repeated Config before the Assign is
// answered again; once the logon has begun it is refused.
bool Session::handleConfig(const Incoming& in, const std::vector<Parcel>& aParcels) {
    if (aParcels.size() != 1 || aParcels[0].uFlavor != kPclClientConfig) {
        return replyFailure(in, kErrMalformed,
                            "Config message must hold one client configuration parcel");
    }
    if (m_state == State::LoggedOn || m_state == State::Assigned) {
        return replyFailure(in, kErrState, "Config message after the logon began");
    }
    if (m_settings.m_bStrict) {
        if (const std::string sProblem = clientConfigProblem(aParcels[0].body); !sProblem.empty()) {
            return replyFailure(in, kErrMalformed, "Malformed client configuration: " + sProblem);
        }
    }
    m_state = State::Configured;
    return reply(in, buildConfigReplyBody(m_settings));
}

// Starts the logon: makes a fresh acceptor, gives it the client's first token and returns its
// answer. When the mechanism refuses, the acceptor is dropped and the state stays Configured, so
// the client may send another Assign.
bool Session::handleAssign(const Incoming& in, const std::vector<Parcel>& aParcels) {
    if (m_state != State::Configured) {
        return replyFailure(in, kErrState, "Assign message before the Config message or twice");
    }
    if (aParcels.size() != 2 || aParcels[0].uFlavor != kPclAssign ||
        aParcels[0].body.size() != 32 || aParcels[1].uFlavor != kPclSsoReq) {
        return replyFailure(in, kErrMalformed,
                            "Assign message must hold an assign parcel and an SSO request parcel");
    }
    auto request = parseSsoRequest(aParcels[1].body);
    if (!request) {
        return replyFailure(in, kErrMalformed,
                            "SSO request token length does not match the parcel");
    }
    // The step is checked under strict settings alone; otherwise the token is used whatever its
    // number.
    if (m_settings.m_bStrict && (request->uFlags != 0 || request->uStep != 0)) {
        return replyFailure(in, kErrMalformed,
                            "The SSO request of the Assign message must be step 0, not step " +
                                std::to_string(request->uStep));
    }
    m_uSsoStep = 0;
    const ByteView token = request->token;
    const AcceptorFactory& factory = m_server.options().m_acceptorFactory;
    if (!factory) {
        log("logon refused: no logon mechanism is available");
        return replyFailure(in, kErrLogon, "No logon mechanism is available on this server");
    }
    m_pAcceptor = factory();
    auto step = m_pAcceptor->accept(token);
    if (!step) {
        log("logon refused by the mechanism: " + step.error());
        m_pAcceptor.reset();
        return replyFailure(in, kErrLogon, "The logon was refused: " + step.error());
    }
    m_state = State::Assigned;
    // A mechanism may be done after a single token, and then the Connect can follow without an SSO
    // message.
    m_bExchangeComplete = step->m_bComplete;
    Writer assign;
    assign.zeros(92).u16(m_settings.m_uHostId);
    Bytes body = makeParcel(kPclAssignRsp, assign.data());
    const auto sso = ssoResponseBody(step->m_abyToken);
    if (!sso) {
        m_pAcceptor.reset();
        return replyFailure(in, kErrLogon, tokenTooLongText(step->m_abyToken.size()));
    }
    appendParcel(body, kPclSsoResp, *sso);
    return reply(in, body);
}

// Carries each further token of the exchange to the acceptor that Assign made. It can run several
// times, until the acceptor reports completion.
bool Session::handleSso(const Incoming& in, const std::vector<Parcel>& aParcels) {
    if (m_state != State::Assigned || !m_pAcceptor) {
        return replyFailure(in, kErrState, "SSO message outside a logon exchange");
    }
    if (aParcels.size() != 1 || aParcels[0].uFlavor != kPclSsoReq) {
        return replyFailure(in, kErrMalformed, "SSO message must hold one SSO request parcel");
    }
    auto request = parseSsoRequest(aParcels[0].body);
    if (!request) {
        return replyFailure(in, kErrMalformed,
                            "SSO request token length does not match the parcel");
    }
    // The client counts in steps of two from the Assign's step 0, so 2 and then 4 are expected.
    // The cast lets the count wrap from 254 to 0 as the one-byte field does.
    const auto uExpected = static_cast<std::uint8_t>(m_uSsoStep + 2);
    if (m_settings.m_bStrict && (request->uFlags != 0 || request->uStep != uExpected)) {
        return replyFailure(in, kErrMalformed,
                            "SSO request step " + std::to_string(request->uStep) +
                                " out of order: step " + std::to_string(uExpected) +
                                " was expected");
    }
    // Takes over the client's number, which without strict checking may differ from the expected
    // one.
    m_uSsoStep = request->uStep;
    auto step = m_pAcceptor->accept(request->token);
    if (!step) {
        log("logon refused by the mechanism: " + step.error());
        return replyFailure(in, kErrLogon, "The logon was refused: " + step.error());
    }
    m_bExchangeComplete = step->m_bComplete;
    const auto sso = ssoResponseBody(step->m_abyToken);
    if (!sso)
        return replyFailure(in, kErrLogon, tokenTooLongText(step->m_abyToken.size()));
    return reply(in, makeParcel(kPclSsoResp, *sso));
}

namespace {

// Splits the logon credential "user","password",'account' into its parts.
struct Credential {
    std::string sUser;
    std::string sPassword;
    std::string sAccount;
};

// Splits at commas outside quotes, with either quote character. Text outside quotes is taken as it
// stands, blanks included, and missing parts stay empty.
std::expected<Credential, std::string> parseCredential(const std::string& s) {
    Credential c;
    // Starts with one part, so that aParts[0] exists even for an empty credential.
    std::vector<std::string> aParts(1);
    std::size_t i = 0;
    while (i < s.size()) {
        const char q = s[i];
        if (q == '"' || q == '\'') {
            ++i;
            for (;;) {
                if (i >= s.size()) {
                    return std::unexpected("unterminated quoted name in the logon credential");
                }
                // Inside quotes a doubled quote stands for one: "a""b","p" gives the user a"b and
                // the password p. A single one ends the quoted text.
                if (s[i] == q) {
                    if (i + 1 < s.size() && s[i + 1] == q) {
                        aParts.back() += q;
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                aParts.back() += s[i++];
            }
        } else if (q == ',') {
            aParts.emplace_back();
            ++i;
        } else {
            aParts.back() += s[i++];
        }
    }
    if (aParts.size() > 3) {
        return std::unexpected("too many parts in the logon credential");
    }
    c.sUser = aParts[0];
    if (aParts.size() > 1) {
        c.sPassword = aParts[1];
    }
    if (aParts.size() > 2) {
        c.sAccount = aParts[2];
    }
    return c;
}

bool sameSecret(const std::string& a, const std::string& b) {
    // The sizes are compared first, because CRYPTO_memcmp reads the same number of bytes from
    // both. Its running time does not depend on where the contents differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// What is wrong with the parcels after the connect parcel: ClientAttributesParcelSupport 0
// wants the client text (DATA) alone, 1 the client text and then the client attributes, 2 or
// more the client attributes alone.
std::string Session::connectParcelsProblem(const std::vector<Parcel>& aParcels) const {
    std::vector<std::uint16_t> aTail;
    // The first three parcels have fixed places, which the caller has already checked.
    for (std::size_t i = 3; i < aParcels.size(); ++i) {
        aTail.push_back(aParcels[i].uFlavor);
    }
    const auto jSupport = m_settings.configValue("ClientAttributesParcelSupport");
    // A setting that is absent or not a number counts as 0.
    const std::uint64_t uSupport = jSupport.is_number() ? jSupport.get<std::uint64_t>() : 0;
    const std::vector<std::uint16_t> aWanted =
        uSupport == 0   ? std::vector<std::uint16_t>{kPclData}
        : uSupport == 1 ? std::vector<std::uint16_t>{kPclData, kPclClientAttributes}
                        : std::vector<std::uint16_t>{kPclClientAttributes};
    // Compares whole lists, so a wrong order or a repeated parcel is refused just like a missing
    // one.
    if (aTail == aWanted) {
        return {};
    }
    const char* sWanted = uSupport == 0   ? "the client text parcel alone"
                          : uSupport == 1 ? "the client text parcel and then the client "
                                            "attributes parcel"
                                          : "the client attributes parcel alone";
    return "With client attributes support " + std::to_string(uSupport) +
           " the Connect message must end with " + sWanted;
}

// Ends the logon. Order and shape of the message are checked first, then who the user is, then the
// partition and the transaction mode; the state becomes LoggedOn when nothing can refuse any more.
// With m_bTrust a finished exchange is not required.
bool Session::handleConnect(const Incoming& in, const std::vector<Parcel>& aParcels) {
    const bool bTrust = m_server.options().m_bTrust;
    if (m_state == State::LoggedOn || m_state == State::Fresh) {
        return replyFailure(in, kErrState, "Connect message out of order");
    }
    if (!(m_bExchangeComplete || bTrust)) {
        return replyFailure(in, kErrState, "The logon exchange is not complete");
    }
    // The count is tested first, which makes the indexing after it valid.
    if (aParcels.size() < 3 || aParcels[0].uFlavor != kPclLogon ||
        aParcels[1].uFlavor != kPclSessOpt || aParcels[1].body.size() != 10 ||
        aParcels[2].uFlavor != kPclConnect || aParcels[2].body.size() != 24) {
        return replyFailure(in, kErrMalformed,
                            "Connect message must begin with logon, session option and connect "
                            "parcels");
    }
    for (std::size_t i = 3; i < aParcels.size(); ++i) {
        if (aParcels[i].uFlavor != kPclData && aParcels[i].uFlavor != kPclClientAttributes) {
            return replyFailure(in, kErrMalformed,
                                "unexpected parcel " + std::to_string(aParcels[i].uFlavor) +
                                    " in the Connect message");
        }
    }
    if (m_settings.m_bStrict) {
        if (const std::string sProblem = connectParcelsProblem(aParcels); !sProblem.empty()) {
            return replyFailure(in, kErrMalformed, sProblem);
        }
    }
    auto cred = parseCredential(std::string(aParcels[0].body.begin(), aParcels[0].body.end()));
    if (!cred) {
        return replyFailure(in, kErrLogon, "The UserId, Password or Account is invalid.");
    }
    // A user named by the mechanism wins over the one in the credential. The password is looked at
    // just when the mechanism names nobody, the server does not trust its clients and a user list
    // is configured.
    std::string sUser = m_pAcceptor ? m_pAcceptor->authenticatedUser() : std::string();
    if (sUser.empty()) {
        sUser = cred->sUser;
        const auto& users = m_server.options().m_mapUsers;
        if (!bTrust && !users.empty()) {
            auto it = users.find(cred->sUser);
            // An unknown user and a wrong password get the same text, so the reply does not tell
            // which user names exist.
            if (it == users.end() || !sameSecret(it->second, cred->sPassword)) {
                log("logon refused for user " + cred->sUser);
                return replyFailure(in, kErrLogon, "The UserId, Password or Account is invalid.");
            }
        }
    }
    // Wiped right after its last use, so that the clear password does not linger in freed memory.
    OPENSSL_cleanse(cred->sPassword.data(), cred->sPassword.size());
    if (auto sRefusal = takePartition(aParcels[2].body)) {
        log("Connect refused: " + *sRefusal);
        return replyFailure(in, kErrPartition, *sRefusal);
    }
    m_sUser = sUser;
    const char cMode = static_cast<char>(aParcels[1].body[0]);
    // D keeps the mode the constructor took from the settings, A and T replace it, and another
    // byte is refused.
    if (cMode == 'A' || cMode == 'T') {
        m_engine.setTransactionMode(cMode);
    } else if (cMode != 'D') {
        return replyFailure(in, kErrMalformed, "unknown transaction mode in the session options");
    }
    m_state = State::LoggedOn;
    if (m_pAcceptor && !m_pAcceptor->authenticatedUser().empty()) {
        // the mechanism named the user: record who it was and the logon data it carried
        m_server.journal().record({{"conn", m_nConnection},
                                   {"kind", "Logon"},
                                   {"class", 0},
                                   {"request", 0},
                                   {"flavors", nlohmann::json::array()},
                                   {"user", m_sUser},
                                   {"logon_data", m_pAcceptor->logonData()}});
    }
    log("logged on as " + (m_sUser.empty() ? std::string("(no user)") : m_sUser) +
        ", transaction mode " + m_engine.transactionMode());
    // The reply is a success parcel, then the logon sequence number if there is one, then the
    // security policy if a mechanism was used, then the end parcel.
    Bytes body = successParcel(1, 0, 0, 0, 0, "");
    if (m_uStartedSequence != 0 || m_settings.m_uLogonSequenceNumber != 0) {
        Writer lsn;
        // A sequence this session started goes before the fixed number from the settings.
        lsn.u32(m_uStartedSequence != 0 ? m_uStartedSequence : m_settings.m_uLogonSequenceNumber);
        appendParcel(body, kPclLsn, lsn.data());
    }
    if (m_pAcceptor) {
        Writer policy;
        policy.u8(m_settings.m_uSecurityRequired)
            .u8(m_settings.m_uConfidentialityRequired)
            .u16(0)
            .u32(m_settings.m_uSecurityLevel);
        appendParcel(body, kPclSecurityPolicy, policy.data());
    }
    appendParcel(body, kPclEndRequest);
    return reply(in, body);
}

bool Session::handleLogoff(const Incoming& in, const std::vector<Parcel>& aParcels) {
    // A trusting server lets a client skip the logon, so Logoff and Start are also accepted right
    // after the Config message.
    const bool bTrusted = m_state == State::Configured && m_server.options().m_bTrust;
    if (m_state != State::LoggedOn && !bTrusted) {
        return replyFailure(in, kErrState, "Logoff without a logon");
    }
    if (aParcels.size() != 1 || aParcels[0].uFlavor != kPclLogoff) {
        return replyFailure(in, kErrMalformed, "Logoff message must hold one logoff parcel");
    }
    // The session has ended once its Logoff is answered: so has the logon sequence it
    // started (a load of it can be taken over at once).
    endStartedSequence();
    Bytes body = successParcel(1, 0, 0, 0, 0, "");
    appendParcel(body, kPclEndRequest);
    const bool bOk = reply(in, body);
    // Set after the reply was sent; run() checks it before it reads the next message.
    m_bClose = true;
    log("logged off");
    return bOk;
}

// Checks a request in stages and leaves at the first that applies: state, size, an Abort that came
// early, the special session types, procedure segments. What is left is an ordinary request, which
// is parsed, completed with uploaded data, run and answered.
bool Session::handleStart(const Incoming& in, const std::vector<Parcel>& aParcels) {
    const bool bAllowed =
        m_state == State::LoggedOn || (m_state == State::Configured && m_server.options().m_bTrust);
    if (!bAllowed) {
        return replyFailure(in, kErrState, "Request before the session was logged on");
    }
    // The setting has to be a number: on another JSON type get throws, and the exception ends the
    // session.
    const std::uint64_t uMaxRequest =
        m_settings.configValue("MaxRequestSizeInBytes").get<std::uint64_t>();
    // Counts the body after unwrapping, so the overhead of the protection does not use up the
    // allowance.
    const std::uint64_t uBody = in.m_abyMessage.size() - kHeaderLength;
    if (uBody > uMaxRequest) {
        log("request of " + std::to_string(uBody) + " bytes refused");
        return replyFailure(in, kErrTooLarge,
                            "The request of " + std::to_string(uBody) +
                                " bytes exceeds the maximum request size of " +
                                std::to_string(uMaxRequest) + " bytes.");
    }
    // Comes before the session types are told apart, so an early Abort ends a data or block
    // request too.
    if (auto aborted = answerAbortedAhead(in)) {
        return *aborted;
    }
    if (m_bDataSession) {
        return handleDataRequest(in, aParcels);
    }
    if (m_bExportSession) {
        return handleBlockRequest(in, aParcels);
    }
    if (!aParcels.empty() && aParcels.front().uFlavor == kPclMultiTsr) {
        return handleProcedureSegment(in, aParcels);
    }
    // A request between two segments breaks off the text. The expected number is read before the
    // reset, which would lose it.
    if (m_procedure.inProgress()) {
        const std::uint16_t uExpected = m_procedure.expected();
        m_procedure.reset();
        log("request between the segments of a procedure text refused");
        return replyFailure(in, kErrState,
                            "A procedure text is being sent in segments: segment " +
                                std::to_string(uExpected) +
                                " was expected; the procedure text is dropped.");
    }
    auto req = parseStartRequest(aParcels);
    if (!req) {
        log("malformed Start message: " + req.error());
        return replyFailure(in, kErrMalformed, "Malformed request: " + req.error());
    }
    // Asked before the request runs, so a request that could not have its response held changes
    // nothing in the database.
    if (auto refused = refuseResponse(in)) {
        return *refused;
    }
    if (req->m_abyOptions.size() > 1 && req->m_abyOptions[1] == 'S') {
        // prepare: nothing runs; the statements and their parameters are described
        const std::uint32_t uRequest = in.m_header.uRequestNumber;
        const ResponseOptions opts = responseOptions(*req, uRequest);
        // Goes into the same map as a real response, so a long description is read with Continue
        // like rows are. It is not kept once read to its end.
        m_mapSpools[uRequest] = std::make_unique<Spool>(
            prepareResponse(m_engine, req->m_sText, opts), opts.m_record, replyShape(), false);
        return sendChunk(in, uRequest, req->m_uResponseLimit);
    }
    // Settled before an upload is asked for or a statement runs, so a refused export has no
    // effect.
    const auto bExport = isExportSelect(*req);
    if (!bExport) {
        log("request refused: " + bExport.error().m_sMessage);
        return replyFailure(in, bExport.error().m_uCode, bExport.error().m_sMessage);
    }
    // elicit() fetches the deferred field values. If it fails, this request is over, but the
    // session goes on unless m_bClose was set.
    if (!elicit(in, *req)) {
        return !m_bClose;
    }
    // Comes after the uploads and before the run, so the engine sees values where the client sent
    // locators.
    if (auto r = resolveLocators(*req); !r) {
        return replyFailure(in, kErrLocator, r.error());
    }
    std::vector<Engine::RowFailure> aFailed;
    auto results = runRequest(in, *req, aFailed);
    // No result means that the request was aborted; replyAborted() rolls the transaction back and
    // answers.
    if (!results) {
        return replyAborted(in);
    }
    if (*bExport) {
        exportResults(*results);
    }
    return respond(in, *req, std::move(*results), aFailed);
}

std::optional<bool> Session::refuseResponse(const Incoming& in) {
    // a request number used again releases its earlier response
    dropResponse(in.m_header.uRequestNumber);
    // The response of the same number is dropped before the count, so with a limit of 16 and 16
    // held a client can still reuse one of its numbers.
    if (m_mapSpools.size() >= m_settings.m_uMaxOpenResponses) {
        log("request refused: " + std::to_string(m_mapSpools.size()) + " responses held open");
        return replyFailure(in, kErrResponses,
                            "Too many open responses: this session holds " +
                                std::to_string(m_mapSpools.size()) +
                                " responses; read them to their end or cancel them.");
    }
    return std::nullopt;
}

// Takes one piece of a procedure text sent over several requests. Each piece gets its own reply,
// and the procedure is defined when the last one has arrived. Malformed or refused pieces drop the
// text collected so far.
bool Session::handleProcedureSegment(const Incoming& in, const std::vector<Parcel>& aParcels) {
    auto seg = parseProcedureSegment(aParcels);
    if (!seg) {
        m_procedure.reset();
        log("malformed procedure segment: " + seg.error());
        return replyFailure(in, kErrMalformed, "Malformed procedure segment: " + seg.error());
    }
    if (auto refused = refuseResponse(in)) {
        m_procedure.reset();
        return *refused;
    }
    StartRequest req;
    // The options come with segment 1 alone; later segments use the ones remembered from it.
    req.m_abyOptions =
        seg->m_uNumber == 1 ? seg->m_abyOptions.value_or(Bytes()) : m_procedure.options();
    req.m_uResponseFlavor = seg->m_uResponseFlavor;
    req.m_uResponseLimit = seg->m_uResponseLimit;
    // Copied because the segment is moved into m_procedure further down while the number is still
    // needed for the log.
    const std::uint16_t uNumber = seg->m_uNumber;
    // Tested before add(), so an abandoning segment cannot complete the text.
    if (m_procedure.abandons(*seg)) {
        // what came of the text is dropped: no procedure is created or replaced
        m_procedure.reset();
        log("procedure text abandoned in segment " + std::to_string(uNumber));
        return replyFailure(in, kErrProcedureNotStored,
                            "The procedure text was abandoned after segment " +
                                std::to_string(uNumber - 1) +
                                "; no procedure is created or replaced.");
    }
    // The largest message body also serves as the limit for the collected text. The result holds
    // the whole text once the last segment is in, and is empty before that.
    auto added = m_procedure.add(std::move(*seg), m_settings.m_uMaxMessageBody);
    if (!added) {
        log("procedure segment refused: " + added.error());
        return replyFailure(in, kErrState, added.error());
    }
    StatementResult res;
    if (*added) {
        log("procedure text of " + std::to_string((*added)->size()) + " bytes in " +
            std::to_string(uNumber) + " segments");
        // the client files the whole text names (an external procedure's sources) are asked
        // for once it is complete
        req.m_sText = **added;
        if (!elicit(in, req)) {
            return !m_bClose;
        }
        if (abortedBeforeRunning(in)) {
            return replyAborted(in);
        }
        // Set for this one call and taken back after it, so a slow rule does not reach the next
        // request.
        m_engine.setSlowdown(slowdown());
        res = m_engine.defineProcedure(**added);
        m_engine.setSlowdown({});
    } else {
        // a segment that is not the last one is taken and answered at once
        res.m_uActivityType = procedureActivityType(m_procedure.text());
    }
    std::vector<StatementResult> aResults;
    aResults.push_back(std::move(res));
    return respond(in, req, std::move(aResults), {});
}

namespace {

// Whether a COMMIT or ET of the request's own ran: with no transaction standing after the
// request, that statement ended it and the work it held is committed.
bool endsWithOwnCommit(const std::vector<StatementResult>& aResults) {
    // Failed statements do not count, since a COMMIT that failed has committed nothing.
    return std::ranges::any_of(aResults, [](const StatementResult& r) {
        return !r.m_bFailed && (r.m_uActivityType == kActivityCommit ||
                                r.m_uActivityType == kActivityEndTransaction);
    });
}

}  // namespace

// Turns the results into a held response and sends its first chunk. The spool is stored even when
// one chunk is enough; sendChunk() removes it again.
bool Session::respond(const Incoming& in, const StartRequest& req,
                      std::vector<StatementResult> aResults,
                      const std::vector<Engine::RowFailure>& aFailed) {
    const std::uint32_t uRequest = in.m_header.uRequestNumber;
    const ResponseOptions opts = responseOptions(req, uRequest);
    const bool bKeep = req.m_uResponseFlavor == kPclBigKeepResp;
    // Worked out before the results are moved into buildResponse() below.
    const bool bSettled = !m_engine.inTransaction() && endsWithOwnCommit(aResults);
    m_mapSpools[uRequest] = std::make_unique<Spool>(
        buildResponse(std::move(aResults), aFailed, opts), opts.m_record, replyShape(), bKeep);
    // Notes how the response relates to its transaction. An Abort during a later Continue must not
    // roll back a transaction that is not this request's, and settledResponse() answers that from
    // these notes.
    if (bSettled) {
        m_mapSpools[uRequest]->markSettled();
    } else if (m_engine.inTransaction()) {
        m_mapSpools[uRequest]->noteOpenTransaction(m_engine.transactionsEnded());
    }
    // first chunk now, the rest on Continue
    return sendChunk(in, uRequest, req.m_uResponseLimit);
}

// True when the request committed its own work, or when the transaction open at its end has ended
// since. A response that is no longer held gives false.
bool Session::settledResponse(std::uint32_t uRequest) const {
    const auto it = m_mapSpools.find(uRequest);
    return it != m_mapSpools.end() && (it->second->settled() || it->second->transactionEndedSince(
                                                                    m_engine.transactionsEnded()));
}

// Collects the rules that change how the response is cut into messages and parcels. With two
// CutReply rules the later one sets the parcels per message, while the cut points of both apply.
ReplyShape Session::replyShape() const {
    ReplyShape shape;
    for (const auto& r : m_aCurrentRules) {
        if (r.m_action == Rule::Action::CutReply) {
            shape.m_uParcelsPerMessage = r.m_uParcels;
            shape.m_setCutAfter.insert(r.m_aCutAfter.begin(), r.m_aCutAfter.end());
        } else if (r.m_action == Rule::Action::LongParcels) {
            shape.m_bLongForm = true;
        } else if (r.m_action == Rule::Action::ParcelFlavor) {
            shape.m_mapRecordFlavor[r.m_uRecord] = r.m_uFlavor;
        }
    }
    return shape;
}

ResponseOptions Session::responseOptions(const StartRequest& req, std::uint32_t uRequestNumber) {
    const Bytes& o = req.m_abyOptions;
    const bool bLobMode = !o.empty() && o[0] == 'M';
    // The options parcel may be of any length, so each position is tested against the size before
    // it is read; a missing byte means that the option is off.
    const bool bWantSip = o.size() > 5 && o[5] == 'Y';
    const bool bBigRows = o.size() > 20 && o[20] == 1;
    ResponseOptions opts;
    opts.m_sMetadata = m_settings.m_sMetadata;
    if (opts.m_sMetadata == "auto") {
        opts.m_sMetadata = bWantSip ? "statementinfo" : "datainfo";
    }
    opts.m_bWide = bLobMode;
    opts.m_bResultSetParcel = m_settings.m_bResultSetParcel;
    // In LOB mode a row that does not fit a short parcel goes as multipart records, unless the
    // request takes big rows (long parcels); outside LOB mode it goes in the long form.
    if (bLobMode && !bBigRows) {
        // A short parcel's length is a u16 that also covers four bytes of header, which leaves
        // 65531 bytes for a row.
        opts.m_record.m_uMultipartBytes = 0xFFFF - 4;
    }
    if (bLobMode && o.size() > 2 && o[2] != 'I') {
        // the request asks for LOBs by locator
        opts.m_record.m_locator = [this, uRequestNumber](const SqlValue& v, bool) {
            return makeLocator(uRequestNumber, v);
        };
    }
    using A = Rule::Action;
    for (const auto& r : m_aCurrentRules) {
        switch (r.m_action) {
            case A::Error:
            case A::Warning3514:
            case A::StatementStatus:
            case A::SuccessWarning:
            case A::ColumnType:
            case A::Messages:
            case A::Metadata:
            case A::ActivityCount:
                opts.m_aRules.push_back(r);
                break;
            // Overrides the limit set above, in LOB mode and outside it, so tests can force
            // multipart rows with little data.
            case A::MultipartRows:
                opts.m_record.m_uMultipartBytes = r.m_uBytes;
                break;
            default:
                break;
        }
    }
    return opts;
}

// A locator: the session number, the request number of the response holding the value, and
// the value's number in this session.
Bytes Session::makeLocator(std::uint32_t uRequestNumber, const SqlValue& value) {
    // The value is copied into m_mapLobs under a number that grows over the session, and it stays
    // there until dropResponse() releases the response. The locator is three u32 values, 12 bytes.
    const std::uint32_t uLob = m_uNextLob++;
    m_mapLobs[uLob] = {uRequestNumber, value};
    Writer w;
    w.u32(m_uSessionNumber).u32(uRequestNumber).u32(uLob);
    return w.take();
}

// Replaces the locators in the bound rows by the values they stand for. One that is not valid
// fails the whole request, before a statement has run.
std::expected<void, std::string> Session::resolveLocators(StartRequest& req) const {
    for (std::size_t f = 0; f < req.m_aFields.size(); ++f) {
        const std::uint16_t uCode = req.m_aFields[f].uCode;
        if (uCode != 408 && uCode != 424) {
            continue;
        }
        for (auto& row : req.m_aRows) {
            const auto* pLocator = std::get_if<Bytes>(&row[f]);
            if (pLocator == nullptr) {
                continue;  // NULL
            }
            Reader r(*pLocator);
            const std::uint32_t uSession = r.u32();
            const std::uint32_t uRequest = r.u32();
            const std::uint32_t uLob = r.u32();
            auto it = m_mapLobs.find(uLob);
            // All three numbers must agree and the length must be exact. A locator of a released
            // response fails because its value has left the map, even if its request number is in
            // use again.
            if (r.failed() || r.remaining() != 0 || uSession != m_uSessionNumber ||
                it == m_mapLobs.end() || it->second.m_uRequestNumber != uRequest) {
                return std::unexpected("Field " + std::to_string(f + 1) +
                                       " holds a LOB locator that is not valid in this session "
                                       "or whose response was released.");
            }
            // Overwrites the bytes pLocator points to, so it must come after the last read of
            // them.
            row[f] = it->second.m_value;
        }
    }
    return {};
}

// Removes the spool together with the values its locators name. Erasing both here keeps a locator
// from outliving its response.
void Session::dropResponse(std::uint32_t uRequestNumber) {
    m_mapSpools.erase(uRequestNumber);
    std::erase_if(m_mapLobs, [uRequestNumber](const auto& e) {
        return e.second.m_uRequestNumber == uRequestNumber;
    });
}

// Finds which rows of this request the FailRows rules refuse. The rules count rows over the whole
// session, not within one request, so that a load sent in many requests can fail at a given row.
Engine::ForcedFailures Session::forcedRowFailures(std::size_t uRows) {
    Engine::ForcedFailures mapForced;
    if (uRows == 0) {
        return mapForced;
    }
    for (const auto& r : m_aCurrentRules) {
        if (r.m_action != Rule::Action::FailRows) {
            continue;
        }
        std::uint64_t& uCounted = m_mapRowsCounted[r.m_uPosition];
        for (const std::uint64_t uRow : r.m_aRows) {
            // Rule row 5, requests of 3 and 4 rows: in the first, 5 is beyond the 3 rows. In the
            // second 3 rows are counted, 5 - 3 = 2 is within 4, and index 5 - 3 - 1 = 1 is the
            // second row.
            if (uRow > uCounted && uRow - uCounted <= uRows) {
                const std::string sMessage = r.m_sMessage.empty()
                                                 ? "Row " + std::to_string(uRow) + " was refused."
                                                 : r.m_sMessage;
                // If two rules name the same row, the first one keeps it.
                mapForced.try_emplace(static_cast<std::size_t>(uRow - uCounted - 1),
                                      Engine::ForcedFailure{r.m_uCode, sMessage});
            }
        }
        // Advanced after the loop, as the comparisons above need the count from before this
        // request.
        uCounted += uRows;
    }
    return mapForced;
}

// Gives the engine a function that tells, by statement number, whether a rule ends the request
// there. The rules are copied into it, so it does not depend on m_aCurrentRules, and without such
// rules an empty function is returned.
Engine::StatementEnds Session::statementEnds() const {
    std::vector<Rule> aRules;
    using A = Rule::Action;
    for (const auto& r : m_aCurrentRules) {
        if (r.m_action == A::Error || r.m_action == A::Warning3514 ||
            r.m_action == A::StatementStatus || r.m_action == A::SuccessWarning) {
            aRules.push_back(r);
        }
    }
    if (aRules.empty()) {
        return {};
    }
    return [aRules = std::move(aRules)](
               std::uint32_t uStatement) -> std::optional<Engine::StatementEnd> {
        const Rule* p = statementRule(
            aRules, uStatement, {A::Error, A::Warning3514, A::StatementStatus, A::SuccessWarning});
        if (!p) {
            return std::nullopt;
        }
        if (p->m_action == A::Error) {
            return Engine::StatementEnd{false, {p->m_uCode, p->m_sMessage}};
        }
        if (p->m_action == A::Warning3514) {
            return Engine::StatementEnd{false, {3514, "User-generated transaction ABORT."}};
        }
        // a warning that is an error ends the request once the statement ran
        if (isErrorWarning(p->m_uCode)) {
            return Engine::StatementEnd{true, {p->m_uCode, p->m_sMessage}};
        }
        return std::nullopt;
    };
}

Engine::Slowdown Session::slowdown() const {
    Engine::Slowdown slow;
    for (const auto& r : m_aCurrentRules) {
        if (r.m_action == Rule::Action::Slow) {
            std::uint32_t& uMs =
                r.m_slowAt == Rule::SlowAt::Commit ? slow.m_uCommitMs : slow.m_uStatementMs;
            // Several rules do not add up: the longest delay wins, for commits and statements
            // apart.
            uMs = std::max(uMs, r.m_uDelayMs);
            if (r.m_slowAt == Rule::SlowAt::Statement && r.m_nStatement > 0) {
                slow.m_uStatementOnly = static_cast<std::uint32_t>(r.m_nStatement);
            }
        }
    }
    return slow;
}

// Waits out the abortable delays before the request runs, so an Abort during them finds nothing to
// undo. A lost client gives true as well, so its request is not run.
bool Session::abortedBeforeRunning(const Incoming& in) {
    // send() would otherwise apply the same delay rule a second time to the reply.
    m_bDelayedBeforeRun = true;  // the reply, whatever it is, does not wait again
    for (const auto& r : m_aCurrentRules) {
        if (r.m_action == Rule::Action::Delay && r.m_bAbortable &&
            (abortedWhilePausing(in.m_header, r.m_uDelayMs) || m_bClose)) {
            return true;
        }
    }
    return false;
}

// Runs the SQL on a worker thread while this one watches the connection. No result means that the
// request was aborted and nothing it committed has to be reported; the caller then rolls back and
// answers with the abort failure.
std::optional<std::vector<StatementResult>> Session::runRequest(
    const Incoming& in, const StartRequest& req, std::vector<Engine::RowFailure>& aFailed) {
    if (abortedBeforeRunning(in)) {
        return std::nullopt;
    }
    // Comes after the delay and before the rows are counted, so a refused request does not move
    // the FailRows counts on.
    if (const Rule* pRefuse = refusingRule(m_aCurrentRules)) {
        log("request " + std::to_string(in.m_header.uRequestNumber) + " refused by a rule");
        return std::vector<StatementResult>{statementFailed(
            req.m_sText, static_cast<std::uint16_t>(pRefuse->m_uCode),
            pRefuse->m_sMessage.empty() ? "The request was refused." : pRefuse->m_sMessage)};
    }
    const bool bIndependent = req.m_abyOptions.size() > 14 && req.m_abyOptions[14] == 'Y';
    const Engine::ForcedFailures mapForced = forcedRowFailures(req.m_aRows.size());
    const Engine::StatementEnds ends = statementEnds();
    // Cleared before the worker starts; a later reset could wipe out an Abort meant for this
    // request.
    m_engine.resetAbort();
    m_engine.setSlowdown(slowdown());
    m_engine.setBoundFields(req.m_aFields);
    std::vector<StatementResult> aResults;
    std::atomic<bool> bDone{false};
    // The worker uses locals of this function by reference, so it has to be joined before the
    // function returns, which is why the loop below leaves by break.
    std::thread worker([&] {
        aResults =
            m_engine.execute(req.m_sText, req.m_aRows, bIndependent, aFailed, mapForced, ends);
        // Set after the results were assigned, so a loop that sees it true knows that the worker
        // has finished its work.
        bDone = true;
    });
    bool bAborted = false;
    while (!bDone) {
        if (m_server.stopping()) {
            m_engine.abort();
            break;
        }
        // Once aborted, nothing more is read here: further messages stay in the socket, and the
        // loop just waits for the worker to stop.
        if (bAborted) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // Waits up to 20 ms for input, so the end of a request may be noticed that much later.
        const Interjection i = readWhileServing(in.m_header.uRequestNumber, 20);
        if (i == Interjection::Lost) {
            // the client went away: stop the work and close afterwards
            m_engine.abort();
            m_bClose = true;
            break;
        }
        if (i == Interjection::AbortOfServed) {
            m_engine.abort();
            bAborted = true;
        }
    }
    worker.join();
    m_engine.setSlowdown({});
    if (bAborted) {
        // An Abort can lose the race against the end of the request. It counts just when a
        // statement really failed with the abort code; otherwise the full results are returned as
        // if no Abort had come.
        for (const auto& r : aResults) {
            if (r.m_bFailed && r.m_uErrorCode == kErrAborted) {
                log("request " + std::to_string(in.m_header.uRequestNumber) + " aborted");
                // what the request committed itself before the Abort is answered with it
                return m_engine.committedInRequest() ? std::optional(std::move(aResults))
                                                     : std::nullopt;
            }
        }
        log("Abort came after the request had finished");
    }
    return aResults;
}

// Sends the next chunk of a held response, or releases it on Cancel. The parcel in the message
// brings the limit for this chunk, which may differ from the one in the Start.
bool Session::handleContinue(const Incoming& in, const std::vector<Parcel>& aParcels) {
    if (aParcels.size() != 1) {
        return replyFailure(in, kErrMalformed, "Continue message must hold one parcel");
    }
    const Parcel& p = aParcels[0];
    const std::uint32_t uRequest = in.m_header.uRequestNumber;
    auto it = m_mapSpools.find(uRequest);
    if (it == m_mapSpools.end()) {
        return replyFailure(in, kErrState, heldResponseProblem(in));
    }
    if (p.uFlavor == kPclCancel) {
        if (!p.body.empty()) {
            return replyFailure(in, kErrMalformed, "Cancel parcel with a body");
        }
        // A Cancel drops the response and its locators, and leaves the transaction as it is.
        dropResponse(uRequest);
        Bytes body = successParcel(1, 0, 0, 0, 0, "");
        appendParcel(body, kPclEndRequest);
        return reply(in, body);
    }
    std::uint32_t uLimit = 0;
    if ((p.uFlavor == kPclBigResp || p.uFlavor == kPclBigKeepResp) && p.body.size() == 4) {
        uLimit = Reader(p.body).u32();
    } else if (p.uFlavor == kPclResp && p.body.size() == 2) {
        uLimit = Reader(p.body).u16();
    } else {
        return replyFailure(
            in, kErrMalformed,
            "unexpected parcel " + std::to_string(p.uFlavor) + " in the Continue message");
    }
    // Just a response of the keeping kind gets here, as others are dropped with their last chunk.
    // It still counts as an open response until it is cancelled.
    if (it->second->complete()) {
        return replyFailure(in, kErrState,
                            "The response of request " + std::to_string(uRequest) +
                                " has been sent completely; it is kept until it is cancelled");
    }
    return sendChunk(in, uRequest, uLimit);
}

// Sends one chunk and decides whether the response lives on. The spool must exist: respond() and
// the prepare path have just stored it, and handleContinue() has looked it up.
bool Session::sendChunk(const Incoming& in, std::uint32_t uRequestNumber, std::uint32_t uLimit) {
    Spool& spool = *m_mapSpools.at(uRequestNumber);
    const Bytes body = spool.nextChunk(uLimit);
    // Read into a local because the spool may be destroyed below, before the reply is sent.
    const bool bLast = spool.complete();
    // a failure ends the request: nothing is held for a Cancel after it
    if ((bLast && !spool.keep()) || spool.failed()) {
        dropResponse(uRequestNumber);
    }
    // Tells send() whether this is the end of the response, for plain_reply rules meant for the
    // last reply alone. It is reset right after, so replies of other kinds do not look like a last
    // chunk.
    m_bSendingLastChunk = bLast;
    const bool bSent = reply(in, body);
    m_bSendingLastChunk = false;
    if (m_bReplyAborted) {
        dropResponse(uRequestNumber);  // the abort ended the request
    }
    return bSent;
}

}  // namespace testdb
