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
// A client file is read only when the request text itself names it (the whole
// name, set off by blanks, quotes, brackets or separators), and only
// when it is a regular file: the database cannot make the driver read a file
// the application did not mention. Whatever goes wrong with a file, the
// database still gets a final (empty) chunk so the exchange stays in step,
// and the file's failure becomes the request's.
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
#include <optional>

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

// The reply to a chunk that is not the last is the request's response: the
// database refused the upload and ended the request.
bool endsRequest(const ElicitOutcome& out) {
    if (out.parcels.first.empty())
        return false;
    const std::uint16_t uFlavor = cookedParcelFlavor(out.parcels.first);
    return uFlavor == PCLFAILURE || uFlavor == PCLERROR;
}

Error systemError(int nErrno) {
    return Error(std::strerror(nErrno));
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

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

// Characters that can stand beside a file name in a request text without
// being part of it: blanks, quotes, brackets and separators.
bool delimitsName(char c) {
    return std::isspace(static_cast<unsigned char>(c)) ||
           std::string_view("'\"`(){},;=").find(c) != std::string_view::npos;
}

// The file is named by the request's own text: the name stands there whole,
// not as a piece of a longer name ("/data/x" is not named by "/data/x.bak").
bool namedByRequest(const QuendralRows& rows, const std::string& sFileName) {
    if (sFileName.empty() || sFileName.find('\0') != std::string::npos)
        return false;
    const std::string_view sText = rows.m_sNativeSQL;
    for (std::size_t uPos = sText.find(sFileName); uPos != std::string_view::npos;
         uPos = sText.find(sFileName, uPos + 1)) {
        const std::size_t uEnd = uPos + sFileName.size();
        if ((uPos == 0 || delimitsName(sText[uPos - 1])) &&
            (uEnd == sText.size() || delimitsName(sText[uEnd])))
            return true;
    }
    return false;
}

// The open file and its size, or the error the database is told nothing of.
struct OpenedFile {
    std::unique_ptr<FileDescriptor> fd;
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
    if (!namedByRequest(rows, sName))
        return cannotOpen(Error("not named by the request"));
    // Non-blocking, so that a FIFO or device cannot hold the session.
    auto fd = std::make_unique<FileDescriptor>(
        ::open(sName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd->get() < 0)
        return cannotOpen(systemError(errno));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return {.err = con.makeDriverError(systemError(errno),
                                           "Could not obtain information for file %v", sName)};
    if (!S_ISREG(st.st_mode))
        return cannotOpen(Error("not a regular file"));
    return {.fd = std::move(fd), .uSize = static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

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
    // A token the request did not register, or whose value went already, is
    // answered with an empty value to keep the exchange in step; the database
    // then holds an empty value the application never gave, so the request
    // fails whatever the database reports.
    std::optional<std::vector<std::uint8_t>> lob = takeDeferredLob(con, nToken);
    MaybeError errToken;
    if (!lob)
        errToken = con.makeDriverError(std::nullopt,
                                       "The Quendral Database asked for deferred LOB value %v, "
                                       "which the request did not register or had sent already",
                                       nToken);
    const std::vector<std::uint8_t> aby = lob ? std::move(*lob) : std::vector<std::uint8_t>();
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
    out.errFile = errToken;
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
    // A failed file still ends with an empty final chunk.
    auto endWithFailure = [&](const MaybeError& errFile) {
        ElicitOutcome out = sendElicitedFileChunk(rows, ctx, {}, true);
        out.errFile = errFile;
        return out;
    };
    OpenedFile file = openElicitedFile(rows, req->sFileName);
    if (file.err)
        return endWithFailure(file.err);
    if (file.uSize == 0)
        return sendElicitedFileChunk(rows, ctx, {}, true);
    const std::uint64_t uChunk =
        std::min(file.uSize, chunkSize(configOf(con).M_uMaxRequestSizeInBytes, rows));
    std::vector<std::uint8_t> abyBuffer(uChunk);
    ElicitOutcome out;
    for (std::uint64_t uRemaining = file.uSize; uRemaining > 0;) {
        const std::size_t uWant = std::min<std::uint64_t>(abyBuffer.size(), uRemaining);
        const ssize_t n = ::read(file.fd->get(), abyBuffer.data(), uWant);
        if (n <= 0) {
            const Error cause = n < 0 ? systemError(errno) : Error("end of file");
            return endWithFailure(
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
                     MessageParcels& parcels, MaybeError& errFile) {
    quendralConnection& con = rows.con();
    while (!parcels.first.empty()) {
        const std::uint16_t uFlavor = cookedParcelFlavor(parcels.first);
        if (uFlavor != PCLELICITFILE && uFlavor != PCLELICITDATA)
            return ok();
        ElicitOutcome out = uFlavor == PCLELICITFILE
                                ? processElicitFileParcel(rows, ctx, parcels.first)
                                : processElicitDataParcel(rows, ctx, parcels.first);
        if (out.errCon)
            return fail(*out.errCon);
        errFile = con.chainErrors(errFile, out.errFile);
        pReply = std::move(out.pReply);
        parcels = out.parcels;
    }
    return ok();
}

}  // namespace quendralsql
