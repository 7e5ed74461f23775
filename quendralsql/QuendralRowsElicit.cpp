// Uploads the database asks for while it runs a request: deferred LOB values
// (ELICITDATA) and client files (ELICITFILE), each sent in chunks as Elicit
// response messages.
//
//   chunk message   class 2, kind 13, the request's number:
//                   MULTIPARTDATA (140) [8 zero bytes on a LOB's first chunk]
//                   the bytes; after the last chunk ENDMULTIPARTDATA (141)
//   chunk size      LOB: min(length, MaxUsingDataSizeInBytes - 100)
//                   file: min(size, MaxRequestSizeInBytes - 100)
//                   a limit the database did not report (or one of 100 or
//                   less) falls back to the request's message limit
//
// A client file is read only when the request text itself names it: as the
// string literal argument of a client_file(...) call (in the SQL or in one of
// its comments, as a procedure text names its sources; never inside another
// string literal), the two paths compared after both are made absolute and
// normalised; and only when it is a regular file. The database cannot make
// the driver read a file the application did not name, and a request marked
// QUENDRAL_UNTRUSTED names none. The file is opened by the request's own
// spelling of its path, and read up to the size it had when it was opened.
//
// An upload the driver cannot make - a file that is not named, cannot be
// opened or read, or ends before that size; a deferred value the request did
// not register or sent already - ends the request on the database with an
// unconditional Abort, as an interrupted upload does, so that nothing of the
// request is stored; the request fails with driver error 574 whose cause is
// the reason.
//
// A database that refuses a chunk (a FAILURE or ERROR parcel in place of the
// acknowledgement) has ended the request: the upload stops and that reply is
// the request's response, so the caller sees the database's own error.
//
// The database may ask for any number of uploads in one request, files and
// values in any order; each ask is answered in turn until its reply is
// something else. The request's context bounds every wait for a chunk's
// reply: a cancel or the deadline stops the upload with an unconditional
// abort (530 / 531), whether it comes between chunks or while a reply is
// awaited.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "quendralsql/ClientFile.h"
#include "quendralsql/Config.h"
#include "quendralsql/Log.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuendralRowsElicit.h"
#include "quendralsql/QuendralRowsExecute.h"
#include "quendralsql/Util.h"

namespace quendralsql {

namespace {

inline constexpr std::uint32_t kChunkReserve = 100;
inline constexpr std::size_t kLobLengthPrefix = 8;

// Never zero: an unreported or tiny limit falls back to the message limit.
std::uint64_t chunkSize(std::uint32_t uLimit, const QuendralRows& rows) {
    if (uLimit > kChunkReserve)
        return uLimit - kChunkReserve;
    if (rows.m_uRequestLimit > kChunkReserve)
        return rows.m_uRequestLimit - kChunkReserve;
    const std::uint32_t uBody = rows.con().m_params->M_uMaxMessageBodySize;
    return uBody > kChunkReserve ? uBody - kChunkReserve : 1;
}

ElicitOutcome abandonUpload(QuendralRows& rows, const platform::ContextPtr& ctx) {
    quendralConnection& con = rows.con();
    ExchangeResult r = abortEndedContext(con, ctx, rows.m_uRequestNumber, true);
    rows.m_bAbortSent = rows.m_bAbortSent || r.bAbortSent;
    noteExchangeEnd(rows, r);
    if (r.err)
        return {.errCon = r.err};
    // The Abort found the request finished: its reply says what is left of the response.
    if (auto parcels = checkMessageParcels(r.reply, con.errorOrigin()))
        rows.m_response.noteReply(messageRequestNumber(r.reply), *parcels);
    return {.errCon = con.makeInterruptError(ctx->err(), r.bAbortSent)};
}

// The upload the database waits for cannot be made (why): an unconditional
// Abort ends the request on the database, and the request fails with 574.
ElicitOutcome refuseUpload(QuendralRows& rows, const platform::ContextPtr& ctx, const Error& why) {
    quendralConnection& con = rows.con();
    if (auto st = requireSocket(con); !st)
        return {.errCon = st.error()};
    ExchangeResult r = abortRefusedUpload(con, ctx, rows.m_uRequestNumber);
    rows.m_bAbortSent = rows.m_bAbortSent || r.bAbortSent;
    noteExchangeEnd(rows, r);
    if (r.bAbortEnded)
        return {.errCon = con.makeDriverErrorCode(
                    why, kErrUploadRefused,
                    "The upload the Quendral Database asked for could not be made, so the "
                    "request was ended on the database with an Abort and nothing of it is stored")};
    if (r.err)
        return {.errCon = con.makeDriverErrorCode(
                    con.chainErrors(why, r.err), kErrUploadRefused,
                    "The upload the Quendral Database asked for could not be made, and the Abort "
                    "that was to end the request on the database failed: whether the database "
                    "stored any of it is unknown")};
    // The Abort found the request finished: its reply says what is left of the response.
    if (auto parcels = checkMessageParcels(r.reply, con.errorOrigin()))
        rows.m_response.noteReply(messageRequestNumber(r.reply), *parcels);
    return {.errCon = con.makeDriverErrorCode(
                why, kErrUploadRefused,
                "The upload the Quendral Database asked for could not be made, but the database "
                "had finished the request before the Abort that was to end it reached it")};
}

// The reply to a chunk that is not the last is the request's response: the
// database refused the upload and ended the request.
bool endsRequest(const ElicitOutcome& out) {
    if (out.parcels.first.empty())
        return false;
    const std::uint16_t uFlavor = cookedParcelFlavor(out.parcels.first);
    return uFlavor == PCLFAILURE || uFlavor == PCLERROR;
}

Error systemError(int nErrno) {
    return Error(errnoText(nErrno));
}

struct ElicitFileRequest {
    std::uint8_t uLanguage = 0;
    std::uint8_t uFileType = 0;
    std::uint8_t uFileSupplied = 0;
    std::string sFileName;
};

Result<ElicitFileRequest> parseElicitFile(const quendralConnection& con, ByteView parcel) {
    auto body = parcelBody(parcel, con.errorOrigin());
    if (!body)
        return fail(body.error());
    if (body->size() < 6)
        return fail(con.makeDriverError(std::nullopt,
                                        "The Quendral Database provided a malformed %v parcel",
                                        flavorName(PCLELICITFILE)));
    const std::size_t uNameLength = getU16(*body, 4);
    if (uNameLength > body->size() - 6)
        return fail(con.makeDriverError(
            std::nullopt, "The Quendral Database provided a file name of %v bytes in %v bytes",
            uNameLength, body->size() - 6));
    ElicitFileRequest req;
    req.uLanguage = (*body)[0];
    req.uFileType = (*body)[1];
    req.uFileSupplied = (*body)[2];
    req.sFileName.assign(reinterpret_cast<const char*>(body->data() + 6), uNameLength);
    return req;
}

// The path as the request's path is compared: absolute and lexically
// normal, so that "./a" and "a", or "d/../a" and "a", are one path.
std::string comparablePath(const std::string& sPath) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(sPath, ec);
    if (ec)
        p = sPath;
    return p.lexically_normal().string();
}

// The request's own spelling of the path the database asked for, or none
// when the request does not name it.
std::optional<std::string> namedByRequest(const QuendralRows& rows, const std::string& sAsked) {
    if (rows.m_bUntrusted || sAsked.empty() || sAsked.find('\0') != std::string::npos)
        return std::nullopt;
    const std::string sWanted = comparablePath(sAsked);
    for (const std::string& sNamed : clientFilesNamed(rows.m_sNativeSQL))
        if (sNamed.find('\0') == std::string::npos && comparablePath(sNamed) == sWanted)
            return sNamed;
    return std::nullopt;
}

// The open file and its size, or the error the database is told nothing of.
struct OpenedFile {
    platform::UniqueFd fd;
    std::uint64_t uSize = 0;
    MaybeError err;
};

OpenedFile openElicitedFile(const QuendralRows& rows, const std::string& sName) {
    const quendralConnection& con = rows.con();
    auto cannotOpen = [&](const Error& cause) {
        return OpenedFile{.err = con.makeDriverError(
                              cause,
                              "File %v was requested by the Quendral Database and could not "
                              "be opened",
                              sName)};
    };
    const std::optional<std::string> sNamed = namedByRequest(rows, sName);
    if (!sNamed)
        return cannotOpen(Error(rows.m_bUntrusted
                                    ? "the request is marked with QUENDRAL_UNTRUSTED, which names "
                                      "no client file"
                                    : "not named by the request as the argument of client_file"));
    // Never waits, so that a FIFO or device cannot hold the session.
    auto file = ClientFile::open(*sNamed, FileAccess::Read);
    if (!file) {
        if (file.error().step == ClientFileRefusal::Step::Check)
            return {.err = con.makeDriverError(systemError(file.error().nErrno),
                                               "Could not obtain information for file %v", sName)};
        return cannotOpen(Error(file.error().reason()));
    }
    const struct stat& st = file->status();
    platform::UniqueFd fd = file->releaseFd();
    return {.fd = std::move(fd), .uSize = static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

namespace {

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#';
}

// The end of the quoted run that opens at uStart (quote q, a doubled quote
// standing for one); its text in *psText when wanted. npos: not closed.
std::size_t quotedEnd(std::string_view s, std::size_t uStart, char q, std::string* psText) {
    for (std::size_t i = uStart + 1; i < s.size(); ++i) {
        if (s[i] != q) {
            if (psText)
                *psText += s[i];
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == q) {
            if (psText)
                *psText += q;
            ++i;
            continue;
        }
        return i + 1;
    }
    return std::string_view::npos;
}

std::size_t skipBlanks(std::string_view s, std::size_t i) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    return i;
}

// After the name client_file at i: "( 'path' )"; the position after it and
// the path, or npos.
std::size_t clientFileCall(std::string_view s, std::size_t i, std::string& sPath) {
    i = skipBlanks(s, i);
    if (i >= s.size() || s[i] != '(')
        return std::string_view::npos;
    i = skipBlanks(s, i + 1);
    if (i >= s.size() || s[i] != '\'')
        return std::string_view::npos;
    i = quotedEnd(s, i, '\'', &sPath);
    if (i == std::string_view::npos)
        return i;
    i = skipBlanks(s, i);
    return i < s.size() && s[i] == ')' ? i + 1 : std::string_view::npos;
}

// The calls in s; in a comment's text (bInComment) comment marks are text.
void collectClientFiles(std::string_view s, bool bInComment, std::vector<std::string>& aPaths) {
    static constexpr std::string_view kCall = "client_file";
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '\'' || c == '"') {
            i = quotedEnd(s, i, c, nullptr);
        } else if (!bInComment && s.substr(i, 2) == "--") {
            const std::size_t uEnd = std::min(s.find('\n', i), s.size());
            collectClientFiles(s.substr(i + 2, uEnd - i - 2), true, aPaths);
            i = uEnd;
        } else if (!bInComment && s.substr(i, 2) == "/*") {
            const std::size_t uClose = s.find("*/", i + 2);
            const std::size_t uEnd = uClose == std::string_view::npos ? s.size() : uClose;
            collectClientFiles(s.substr(i + 2, uEnd - i - 2), true, aPaths);
            i = uClose == std::string_view::npos ? s.size() : uClose + 2;
        } else if (isNameChar(c)) {
            std::size_t uEnd = i;
            while (uEnd < s.size() && isNameChar(s[uEnd]))
                ++uEnd;
            std::string sPath;
            const std::size_t uAfter = equalFoldASCII(s.substr(i, uEnd - i), kCall)
                                           ? clientFileCall(s, uEnd, sPath)
                                           : std::string_view::npos;
            if (uAfter != std::string_view::npos && !sPath.empty())
                aPaths.push_back(std::move(sPath));
            i = uAfter != std::string_view::npos ? uAfter : uEnd;
        } else {
            ++i;
        }
    }
}

}  // namespace

std::vector<std::string> clientFilesNamed(std::string_view sText) {
    std::vector<std::string> aPaths;
    collectClientFiles(sText, false, aPaths);
    return aPaths;
}

ElicitOutcome sendElicitedChunk(QuendralRows& rows, const platform::ContextPtr& ctx, ByteView chunk,
                                ByteView prefix, bool bEnd) {
    TraceScope trace(rows.logMask(), "sendElicitedChunk");
    trace.enter("%v len=%v eof=%v", &rows, chunk.size(), bEnd);
    quendralConnection& con = rows.con();
    if (auto st = requireSocket(con); !st)
        return {.errCon = st.error()};
    // The database waits for this chunk: an upload that stops here tells it so.
    if (wasInterrupted(ctx))
        return abandonUpload(rows, ctx);
    std::vector<Bytes> aParcels;
    aParcels.push_back(makeParcel(PCLMULTIPARTDATA, {prefix, chunk}));
    if (bEnd)
        aParcels.push_back(makeParcel(PCLENDMULTIPARTDATA, {}));
    const Bytes message =
        makeMessage(con, kClassResponse, kKindElicit, rows.m_uRequestNumber, aParcels);
    // Interrupted while the reply is awaited, the exchange sends the
    // unconditional abort and reads its answer.
    ExchangeResult r =
        socketSendAndReceiveContext(con, con.m_socket.get(), ctx, message, true, true);
    // A cancel that landed after the check above: the chunk did not go out, and the
    // database still waits for it.
    if (r.bNothingSent)
        return abandonUpload(rows, ctx);
    rows.m_bAbortSent = rows.m_bAbortSent || r.bAbortSent;
    noteExchangeEnd(rows, r);
    if (r.err)
        return {.errCon = r.err};
    ElicitOutcome out;
    out.pReply = std::make_shared<const Bytes>(std::move(r.reply));
    auto parcels = checkMessageParcels(*out.pReply, con.errorOrigin());
    if (!parcels)
        return {.errCon = parcels.error()};
    debugLogReplyParcels(con, "sendElicitedChunk", *out.pReply);
    // the reply may end the request (or be the one an Abort brought)
    rows.m_response.noteReply(messageRequestNumber(*out.pReply), *parcels);
    out.parcels = *parcels;
    trace.leave("%v len=%v eof=%v", &rows, chunk.size(), bEnd);
    return out;
}

namespace {

// A chunk of a client file: its lines frame those of the chunk it sends.
ElicitOutcome sendElicitedFileChunk(QuendralRows& rows, const platform::ContextPtr& ctx,
                                    ByteView chunk, bool bEnd) {
    TraceScope trace(rows.logMask(), "sendElicitedFileChunk");
    trace.enter("%v len=%v eof=%v", &rows, chunk.size(), bEnd);
    return sendElicitedChunk(rows, ctx, chunk, {}, bEnd);
}

}  // namespace

ElicitOutcome processElicitDataParcel(QuendralRows& rows, const platform::ContextPtr& ctx,
                                      ByteView parcel) {
    TraceScope trace(rows.logMask(), "processElicitDataParcel");
    trace.enter("%v", &rows);
    quendralConnection& con = rows.con();
    auto body = parcelBody(parcel, con.errorOrigin());
    if (!body)
        return {.errCon = body.error()};
    if (body->size() < 4)
        return {.errCon = con.makeDriverError(
                    std::nullopt, "The Quendral Database provided a malformed %v parcel",
                    flavorName(PCLELICITDATA))};
    const auto nToken = static_cast<std::int32_t>(getU32(*body, 0));
    // Only a value of this request that has not gone yet; any other ask ends the
    // request, so that the database stores no value the application never gave.
    std::optional<std::vector<std::uint8_t>> lob;
    if (rows.m_setRequestLobTokens.erase(nToken) == 1)
        lob = takeDeferredLob(con, nToken);
    if (!lob)
        return refuseUpload(rows, ctx,
                            con.makeDriverError(std::nullopt,
                                                "The Quendral Database asked for deferred LOB "
                                                "value %v, which the request did not register or "
                                                "had sent already",
                                                nToken));
    const std::vector<std::uint8_t> aby = std::move(*lob);
    const std::uint64_t uChunk =
        std::min<std::uint64_t>(std::max<std::uint64_t>(aby.size(), 1),
                                chunkSize(configOf(con).M_uMaxUsingDataSizeInBytes, rows));
    QSQL_DEBUG(&con,
               "processElicitFileData: %v %v uStatementNumber=%v nDeferredLobToken=%v "
               "uDeferredLobLen=%v, uBufferLen=%v",
               &con, flavorName(PCLELICITDATA), rows.m_response.m_uStatementNumber, nToken,
               aby.size(), uChunk);
    static constexpr std::uint8_t s_abyPrefix[kLobLengthPrefix] = {};
    ElicitOutcome out;
    bool bEnd = false;
    for (std::uint64_t uOffset = 0; !bEnd;) {
        std::uint64_t uEnd = uOffset + uChunk;
        bEnd = uEnd >= aby.size();
        uEnd = std::min<std::uint64_t>(uEnd, aby.size());
        const ByteView prefix = uOffset == 0 ? ByteView(s_abyPrefix) : ByteView();
        out = sendElicitedChunk(rows, ctx, ByteView(aby).subspan(uOffset, uEnd - uOffset), prefix,
                                bEnd);
        if (out.errCon || (!bEnd && endsRequest(out)))
            return out;
        if (!bEnd && (out.parcels.first.empty() ||
                      cookedParcelFlavor(out.parcels.first) != PCLELICITDATARECEIVED))
            return {.errCon = con.makeDriverError(std::nullopt,
                                                  "The Quendral Database did not provide "
                                                  "expected Received Elicit Data parcel")};
        uOffset = uEnd;
    }
    return out;
}

ElicitOutcome processElicitFileParcel(QuendralRows& rows, const platform::ContextPtr& ctx,
                                      ByteView parcel) {
    TraceScope trace(rows.logMask(), "processElicitFileParcel");
    trace.enter("%v", &rows);
    quendralConnection& con = rows.con();
    auto req = parseElicitFile(con, parcel);
    if (!req)
        return {.errCon = req.error()};
    QSQL_DEBUG(&con,
               "processElicitFileParcel: %v %v uStatementNumber=%v uLanguage=%v uFileType=%v "
               "uFileSupplied=%v sFileName=%v",
               &con, flavorName(PCLELICITFILE), rows.m_response.m_uStatementNumber, req->uLanguage,
               req->uFileType, req->uFileSupplied, req->sFileName);
    OpenedFile file = openElicitedFile(rows, req->sFileName);
    if (file.err)
        return refuseUpload(rows, ctx, *file.err);
    if (file.uSize == 0)
        return sendElicitedFileChunk(rows, ctx, {}, true);
    // The file goes as it was when it was opened: a file that grows meanwhile
    // goes up to that size, one that ends before it ends the request.
    const std::uint64_t uChunk =
        std::min(file.uSize, chunkSize(configOf(con).M_uMaxRequestSizeInBytes, rows));
    std::vector<std::uint8_t> abyBuffer(uChunk);
    ElicitOutcome out;
    for (std::uint64_t uRemaining = file.uSize; uRemaining > 0;) {
        const std::size_t uWant = std::min<std::uint64_t>(abyBuffer.size(), uRemaining);
        const ssize_t n = ::read(file.fd.get(), abyBuffer.data(), uWant);
        if (n <= 0) {
            const Error cause =
                n < 0 ? systemError(errno)
                      : Error(formatText("the file ended after %v of the %v bytes it had when it "
                                         "was opened",
                                         file.uSize - uRemaining, file.uSize));
            return refuseUpload(
                rows, ctx,
                con.makeDriverError(cause, "Failure reading from resource %v", req->sFileName));
        }
        uRemaining -= static_cast<std::uint64_t>(n);
        out = sendElicitedFileChunk(
            rows, ctx, ByteView(abyBuffer.data(), static_cast<std::size_t>(n)), uRemaining == 0);
        if (out.errCon || endsRequest(out))
            return out;
    }
    return out;
}

Status answerElicits(QuendralRows& rows, const platform::ContextPtr& ctx, SharedBytes& pReply,
                     MessageParcels& parcels) {
    while (!parcels.first.empty()) {
        const std::uint16_t uFlavor = cookedParcelFlavor(parcels.first);
        if (uFlavor != PCLELICITFILE && uFlavor != PCLELICITDATA)
            return ok();
        ElicitOutcome out = uFlavor == PCLELICITFILE
                                ? processElicitFileParcel(rows, ctx, parcels.first)
                                : processElicitDataParcel(rows, ctx, parcels.first);
        if (out.errCon)
            return fail(*out.errCon);
        pReply = std::move(out.pReply);
        parcels = out.parcels;
    }
    return ok();
}

}  // namespace quendralsql
