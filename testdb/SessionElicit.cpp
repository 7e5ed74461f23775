// Uploads the server asks for before it runs a request: the client files the request names
// (client_file('NAME') in its text, or the name an elicit_file rule gives) and the deferred
// LOB values it bound. Each is asked for with an ELICITFILE (151) or ELICITDATA (150) parcel
// and comes back as Elicit messages of the request's number, one MULTIPARTDATA (140) chunk
// each, the last one followed by ENDMULTIPARTDATA (141); every other chunk is acknowledged
// with ELICITDATARECEIVED (152). A LOB's first chunk begins with an 8-byte length field
// (sent as zero). A chunk above the limit (MaxRequestSizeInBytes for files,
// MaxUsingDataSizeInBytes for LOBs) and a message out of step end the request with a
// failure. Every upload is journaled with its chunk and byte counts and its SHA-256.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "testdb/Server.h"
#include "testdb/Session.h"

namespace testdb {

namespace {

inline constexpr std::size_t kLobLengthField = 8;

std::string sha256Hex(ByteView data) {
    unsigned char abyDigest[EVP_MAX_MD_SIZE];
    unsigned int uLength = 0;
    if (EVP_Digest(data.data(), data.size(), abyDigest, &uLength, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    return hexOf(ByteView(abyDigest, uLength));
}

const Rule* findRule(const std::vector<Rule>& aRules, Rule::Action action) {
    for (const auto& r : aRules) {
        if (r.m_action == action) {
            return &r;
        }
    }
    return nullptr;
}

// The limit a chunk is checked against: the rule's, else the configuration's (0: none).
std::uint64_t chunkLimit(const Rule* pRule, const Settings& settings, const char* pszField) {
    if (pRule != nullptr && pRule->m_uBytes != 0) {
        return pRule->m_uBytes;
    }
    return settings.configValue(pszField).get<std::uint64_t>();
}

}  // namespace

std::vector<std::string> clientFileNames(const std::string& sText) {
    static constexpr std::string_view s_sCall = "client_file";
    std::string sLower(sText);
    for (char& c : sLower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::vector<std::string> aNames;
    for (std::size_t uPos = sLower.find(s_sCall); uPos != std::string::npos;
         uPos = sLower.find(s_sCall, uPos + 1)) {
        std::size_t i = uPos + s_sCall.size();
        auto skipBlanks = [&] {
            while (i < sText.size() && std::isspace(static_cast<unsigned char>(sText[i]))) {
                ++i;
            }
        };
        skipBlanks();
        if (i >= sText.size() || sText[i] != '(') {
            continue;
        }
        ++i;
        skipBlanks();
        if (i >= sText.size() || sText[i] != '\'') {
            continue;
        }
        std::string sName;
        bool bClosed = false;
        for (++i; i < sText.size(); ++i) {
            if (sText[i] == '\'') {
                if (i + 1 < sText.size() && sText[i + 1] == '\'') {
                    sName += '\'';
                    ++i;
                    continue;
                }
                bClosed = true;
                break;
            }
            sName += sText[i];
        }
        if (bClosed && !sName.empty() &&
            std::find(aNames.begin(), aNames.end(), sName) == aNames.end()) {
            aNames.push_back(std::move(sName));
        }
    }
    return aNames;
}

void Session::takeElicitRules() {
    for (Rule& r : m_server.matchRules(m_nConnection, m_nMessages, kKindElicit, "")) {
        if (r.m_sKind == messageKindName(kKindElicit) && r.m_action == Rule::Action::PlainReply) {
            m_aCurrentRules.push_back(std::move(r));
        }
    }
}

Session::UploadEnd Session::receiveUpload(const Incoming& in, const UploadLimits& limits,
                                          const nlohmann::json& jWhat, Upload& up) {
    bool bLengthField = limits.m_bLob;
    for (;;) {
        auto next = m_channel.read();
        if (!next) {
            log("connection lost during an elicited upload: " + next.error().m_sText);
            m_bClose = true;
            return UploadEnd::Lost;
        }
        if ((next->m_header.uClass & kClassProtected) != 0) {
            std::string sError;
            if (!unwrap(*next, sError)) {
                journal(*next, nullptr, "", sError);
                journalUpload(in, jWhat, up, UploadEnd::Answered);
                replyFailure(in, kErrMalformed, sError);
                return UploadEnd::Answered;
            }
        }
        auto parcels = splitParcels(ByteView(next->m_abyMessage).subspan(kHeaderLength));
        journal(*next, parcels ? &*parcels : nullptr, "", parcels ? "" : parcels.error());
        if (next->m_header.uKind == kKindAbort) {
            if (!routeAbort(next->m_header.uRequestNumber, in.m_header.uRequestNumber)) {
                continue;  // it names another request
            }
            log("elicited upload of request " + std::to_string(in.m_header.uRequestNumber) +
                " aborted");
            journalUpload(in, jWhat, up, UploadEnd::Answered);
            replyAborted(in);
            return UploadEnd::Answered;
        }
        if (!parcels || next->m_header.uKind != kKindElicit ||
            next->m_header.uRequestNumber != in.m_header.uRequestNumber || parcels->empty() ||
            parcels->front().uFlavor != kPclMultipartData ||
            (parcels->size() == 2 && (*parcels)[1].uFlavor != kPclEndMultipartData) ||
            parcels->size() > 2) {
            // The message that came out of step gets the refusal, so that its sender reads
            // the answer it waits for; the request whose upload it interrupted ends.
            log("message out of step during the elicited upload of request " +
                std::to_string(in.m_header.uRequestNumber));
            journalUpload(in, jWhat, up, UploadEnd::Answered);
            replyFailure(*next, kErrMalformed,
                         "Expected an elicited data chunk of request " +
                             std::to_string(in.m_header.uRequestNumber) + "; the " +
                             messageKindName(next->m_header.uKind) + " message came out of step");
            return UploadEnd::Answered;
        }
        takeElicitRules();
        ByteView chunk = parcels->front().body;
        if (limits.m_uChunk != 0 && chunk.size() > limits.m_uChunk) {
            log("elicited chunk of " + std::to_string(chunk.size()) + " bytes refused");
            journalUpload(in, jWhat, up, UploadEnd::Answered);
            replyFailure(in, kErrTooLarge,
                         "The elicited chunk of " + std::to_string(chunk.size()) +
                             " bytes exceeds the " + limits.m_sLimitName + " of " +
                             std::to_string(limits.m_uChunk) + " bytes.");
            return UploadEnd::Answered;
        }
        if (bLengthField) {
            if (chunk.size() < kLobLengthField) {
                journalUpload(in, jWhat, up, UploadEnd::Answered);
                replyFailure(in, kErrMalformed, "First elicited chunk lacks its length field");
                return UploadEnd::Answered;
            }
            chunk = chunk.subspan(kLobLengthField);
            bLengthField = false;
        }
        if (up.m_abyData.size() + chunk.size() > limits.m_uTotal) {
            journalUpload(in, jWhat, up, UploadEnd::Answered);
            replyFailure(in, kErrMalformed, "Elicited value exceeds the LOB size limit");
            return UploadEnd::Answered;
        }
        up.m_abyData.insert(up.m_abyData.end(), chunk.begin(), chunk.end());
        ++up.m_uChunks;
        if (parcels->size() == 2) {
            journalUpload(in, jWhat, up, UploadEnd::Complete);
            return UploadEnd::Complete;
        }
        if (limits.m_bNoAck) {
            // the misbehaviour: the request ends without the acknowledgement, unrun
            log("rule: elicited chunk answered without ELICITDATARECEIVED");
            Bytes body = successParcel(1, 0, 0, 0, 0, "");
            appendParcel(body, kPclEndRequest);
            journalUpload(in, jWhat, up, UploadEnd::Answered);
            return reply(in, body) ? UploadEnd::Answered : UploadEnd::Lost;
        }
        if (limits.m_uAckDelayMs != 0) {
            pauseFor(limits.m_uAckDelayMs);
        }
        if (const Rule* pPlain = findRule(m_aCurrentRules, Rule::Action::PlainReply);
            pPlain != nullptr && pPlain->m_bFailure) {
            // the failure in the clear ends the request, as a database's would
            journalUpload(in, jWhat, up, UploadEnd::Answered);
            return reply(in, {}) ? UploadEnd::Answered : UploadEnd::Lost;
        }
        if (!reply(in, makeParcel(kPclElicitDataReceived))) {
            m_bClose = true;
            return UploadEnd::Lost;
        }
        if (m_bReplyAborted) {
            // an Abort during the acknowledgement's delay ended the request in its place
            journalUpload(in, jWhat, up, UploadEnd::Answered);
            return UploadEnd::Answered;
        }
    }
}

void Session::journalUpload(const Incoming& in, nlohmann::json j, const Upload& up, UploadEnd end) {
    j["conn"] = m_nConnection;
    j["kind"] = "Upload";
    j["class"] = 0;
    j["request"] = in.m_header.uRequestNumber;
    j["flavors"] = nlohmann::json::array();
    j["chunks"] = up.m_uChunks;
    j["bytes"] = up.m_abyData.size();
    j["sha256"] = sha256Hex(up.m_abyData);
    j["complete"] = end == UploadEnd::Complete;
    m_server.journal().record(j);
}

Session::UploadEnd Session::elicitUpload(const Incoming& in, ByteView ask,
                                         const UploadLimits& limits, const nlohmann::json& jWhat,
                                         Upload& up) {
    if (!reply(in, ask)) {
        m_bClose = true;
        return UploadEnd::Lost;
    }
    if (m_bReplyAborted) {
        return UploadEnd::Answered;  // an Abort during its delay ended the request in its place
    }
    return receiveUpload(in, limits, jWhat, up);
}

bool Session::elicit(const Incoming& in, StartRequest& req) {
    // the asks, acknowledgements and refusals sent from here on belong to the upload
    struct Uploading {
        bool& m_b;
        explicit Uploading(bool& b) : m_b(b) { m_b = true; }
        ~Uploading() { m_b = false; }
        Uploading(const Uploading&) = delete;
        Uploading& operator=(const Uploading&) = delete;
    } uploading(m_bUploading);
    const Rule* pFileRule = findRule(m_aCurrentRules, Rule::Action::ElicitFile);
    const Rule* pDataRule = findRule(m_aCurrentRules, Rule::Action::ElicitData);
    const std::uint64_t uMaxValue = std::min<std::uint64_t>(
        m_settings.configValue("MaxLOBSizeInBytes").get<std::uint64_t>(), std::uint64_t{1} << 30);
    const auto ackDelay = [](const Rule* pRule) {
        return pRule != nullptr ? pRule->m_uAckDelayMs : 0;
    };

    // client files first, unless a rule asks for them after the LOB values
    auto askForFiles = [&] {
        std::map<std::string, Bytes> mapFiles;
        const std::vector<std::string> aNames = pFileRule != nullptr && !pFileRule->m_sFile.empty()
                                                    ? std::vector<std::string>{pFileRule->m_sFile}
                                                    : clientFileNames(req.m_sText);
        const UploadLimits fileLimits{
            .m_bLob = false,
            .m_uChunk = chunkLimit(pFileRule, m_settings, "MaxRequestSizeInBytes"),
            .m_uTotal = uMaxValue,
            .m_bNoAck = false,
            .m_uAckDelayMs = ackDelay(pFileRule),
            .m_sLimitName = "request size limit"};
        for (const auto& sName : aNames) {
            if (sName.size() > 0xFFFF - 6) {
                replyFailure(in, kErrMalformed, "The client file name is too long");
                return false;
            }
            Writer ask;
            // language code, file type, file-supplied flag, a spare byte, the name
            ask.u8(0).u8(0).u8(1).u8(0).u16(static_cast<std::uint16_t>(sName.size())).text(sName);
            Upload up;
            if (elicitUpload(in, makeParcel(kPclElicitFile, ask.data()), fileLimits,
                             {{"file", sName}}, up) != UploadEnd::Complete) {
                return false;
            }
            mapFiles[sName] = std::move(up.m_abyData);
        }
        m_engine.setClientFiles(std::move(mapFiles));
        return true;
    };

    // the deferred LOB values, each token once (twice with a repeat rule)
    auto askForValues = [&] {
        const UploadLimits dataLimits{
            .m_bLob = true,
            .m_uChunk = chunkLimit(pDataRule, m_settings, "MaxUsingDataSizeInBytes"),
            .m_uTotal = uMaxValue,
            .m_bNoAck = pDataRule != nullptr && pDataRule->m_bNoAck,
            .m_uAckDelayMs = ackDelay(pDataRule),
            .m_sLimitName = "using-data limit"};
        auto askForToken = [&](std::int32_t nToken, Upload& up) {
            Writer token;
            token.u32(static_cast<std::uint32_t>(nToken));
            return elicitUpload(in, makeParcel(kPclElicitData, token.data()), dataLimits,
                                {{"token", nToken}}, up);
        };
        if (pDataRule != nullptr && pDataRule->m_optToken && !req.m_aDeferred.empty()) {
            Upload up;  // a token the request did not bind: whatever comes is dropped
            if (askForToken(*pDataRule->m_optToken, up) != UploadEnd::Complete) {
                return false;
            }
        }
        for (const auto& d : req.m_aDeferred) {
            Upload up;
            if (askForToken(d.m_nToken, up) != UploadEnd::Complete) {
                return false;
            }
            if (pDataRule != nullptr && pDataRule->m_bRepeat) {
                Upload again;  // the value came already: the repeated upload is only journaled
                if (askForToken(d.m_nToken, again) != UploadEnd::Complete) {
                    return false;
                }
            }
            SqlValue& v = req.m_aRows[d.m_uRow][d.m_uField];
            if (req.m_aFields[d.m_uField].uCode == 404) {
                v = std::move(up.m_abyData);
            } else {
                v = std::string(up.m_abyData.begin(), up.m_abyData.end());
            }
        }
        return true;
    };

    if (pFileRule != nullptr && pFileRule->m_bAfterData) {
        return askForValues() && askForFiles();
    }
    return askForFiles() && askForValues();
}

}  // namespace testdb
