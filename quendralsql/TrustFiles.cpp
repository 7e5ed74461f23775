/*
 * Turns the trust sources named by a connection's parameters into pools of parsed certificates.
 * readTrustPools fills the file pool and then the directory pool; both send each path through
 * readTrustFileCertificates, which fetches the bytes with readTrustFile and hands them to
 * parsePEMCertificates. The reader and the parser fail with plain errors, and the functions that
 * know the connection wrap these as driver errors naming the parameter. One deadline travels
 * through the whole chain and is looked at between steps, so a call already blocked in the system
 * is not interrupted by it. Nothing is cached between calls.
 */
#include "quendralsql/TrustFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/TcpConnection.h"
#include "quendralsql/ClientFile.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/UtilFormat.h"
#include "quendralsql/X509Handles.h"

namespace quendralsql {

namespace {

// Read in pieces, so that the deadline is looked at between them.
constexpr std::size_t kReadPiece = 64 * 1024;

// An empty deadline means no time limit. Reaching the exact deadline already counts as passed.
bool deadlinePassed(platform::Deadline deadline) {
    return deadline && platform::Clock::now() >= *deadline;
}

Error deadlineError(std::string_view sWhat) {
    return Error(formatText("%v: the open's deadline passed before it was read", sWhat));
}

Error notRegularError(const std::string& sPath, mode_t mode) {
    return Error(formatText("%v is %v; only a regular file is read", sPath, fileKindText(mode)));
}

// Refuses what is larger than the limit.
MaybeError checkFileSize(const std::string& sPath, const struct stat& st, std::size_t uMaxBytes) {
    // A file of exactly uMaxBytes is accepted. The cast to unsigned turns a negative st_size into
    // a huge value, which is refused too.
    if (static_cast<unsigned long long>(st.st_size) > uMaxBytes)
        return Error(formatText("%v holds %v bytes, more than the %v bytes that may be read", sPath,
                                static_cast<long long>(st.st_size), uMaxBytes));
    return std::nullopt;
}

// The "*.pem" entries of the directory, joined to its path, in byte order of
// name; the failure is a driver error with the directory's fixed texts.
Result<std::vector<std::string>> listPEMDirectory(const quendralConnection& con,
                                                  const std::string& sDir,
                                                  platform::Deadline deadline) {
    // The separate stat lets a path that can't be reached and a path that is no directory fail
    // with different texts, before opendir is tried.
    struct stat st {};
    if (::stat(sDir.c_str(), &st) != 0) {
        Error cause(formatText("%v: stat %v: %v", kParamCAPath, sDir, errnoText(errno)));
        return fail(con.makeDriverError(cause, "Unable to access directory %v", sDir));
    }
    if (!S_ISDIR(st.st_mode))
        return fail(con.makeDriverError(std::nullopt, "%v is not a directory", sDir));
    // The smart pointer closes the directory on each of the returns below.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(sDir.c_str()), &::closedir);
    if (!dir) {
        Error cause(formatText("%v: open %v: %v", kParamCAPath, sDir, errnoText(errno)));
        return fail(con.makeDriverError(cause, "Unable to read directory %v", sDir));
    }
    std::vector<std::string> asNames;
    // readdir returns null both at the end of the directory and on failure, and only errno
    // separates the two, so it is zeroed before the loop and tested after it.
    errno = 0;
    while (const dirent* pEntry = ::readdir(dir.get())) {
        // The match is case-sensitive: "a.pem" and a bare ".pem" are taken, "a.PEM" is not.
        if (::fnmatch("*.pem", pEntry->d_name, 0) == 0)
            asNames.emplace_back(pEntry->d_name);
        // Tested after each entry, so that a very large or slow directory can't hold the open past
        // its deadline.
        if (deadlinePassed(deadline)) {
            Error cause(formatText("%v: %v", kParamCAPath, deadlineError(sDir).text()));
            return fail(con.makeDriverError(cause, "Unable to read directory %v", sDir));
        }
    }
    if (errno != 0) {
        Error cause(formatText("%v: readdirent %v: %v", kParamCAPath, sDir, errnoText(errno)));
        return fail(con.makeDriverError(cause, "Unable to read directory %v", sDir));
    }
    if (asNames.empty())
        return fail(con.makeDriverError(std::nullopt, "No .pem files found in directory %v", sDir));
    // readdir's order depends on the file system. Sorting makes the order of the pool repeatable,
    // and also which file is the first to fail or to exceed the shared byte limit.
    std::sort(asNames.begin(), asNames.end());
    // back() needs a non-empty string; readCAPathPool returns before calling here when the path is
    // empty. "certs" and "certs/" both give "certs/a.pem".
    const bool bSlash = sDir.back() == '/';
    for (std::string& s : asNames)
        s = sDir + (bSlash ? "" : "/") + s;
    return asNames;
}

// The certificates of one trust file, within what is left of its parameter's
// byte limit; the failure names the parameter and the file.
Result<std::vector<platform::X509Ptr>> readTrustFileCertificates(const quendralConnection& con,
                                                                 std::string_view sParameter,
                                                                 const std::string& sPath,
                                                                 std::size_t& uBytesLeft,
                                                                 platform::Deadline deadline) {
    // Puts the parameter's name in front of the cause. The errors of readTrustFile name the file
    // already, while the parser knows no path, so its error gets the path added below.
    auto unreadable = [&](const Error& why) {
        return fail(con.makeDriverError(Error(formatText("%v: %v", sParameter, why.text())),
                                        "Unable to read PEM file %v", sPath));
    };
    Result<std::string> text = readTrustFile(sPath, uBytesLeft, deadline);
    if (!text)
        return unreadable(text.error());
    // This can't wrap below zero, because readTrustFile returns at most uBytesLeft bytes. Once
    // nothing is left, just an empty file still passes.
    uBytesLeft -= text->size();
    auto certs = parsePEMCertificates(*text, deadline);
    if (!certs)
        return unreadable(Error(formatText("%v: %v", sPath, certs.error().text())));
    return certs;
}

}  // namespace

// ---- PEM ------------------------------------------------------------------------------

Result<std::vector<platform::X509Ptr>> parsePEMCertificates(std::string_view sPEM,
                                                            platform::Deadline deadline) {
    // Reads block after block until the text ends or the reader is stuck. A text without
    // certificates gives an empty vector and no error; the callers decide whether that is
    // acceptable. The one failure returned here is the passed deadline.
    std::vector<platform::X509Ptr> aCerts;
    if (sPEM.empty())
        return aCerts;
    // The BIO reads the caller's bytes in place without copying them, so sPEM must stay alive
    // until the loop ends. The length is given explicitly and no terminating zero is needed; it
    // has to fit an int, which text within kMaxTrustFileBytes does.
    std::unique_ptr<BIO, BioDeleter> bio(
        BIO_new_mem_buf(sPEM.data(), static_cast<int>(sPEM.size())));
    if (!bio)
        return aCerts;
    for (;;) {
        // Blocks skipped earlier may have left entries in OpenSSL's per-thread error queue. They
        // are cleared before returning, or a later OpenSSL call on this thread could report them
        // as its own.
        if (deadlinePassed(deadline)) {
            ERR_clear_error();
            return fail(Error(
                formatText("the open's deadline passed after %v certificates", aCerts.size())));
        }
        const long nBefore = BIO_pending(bio.get());
        char* pName = nullptr;
        char* pHeader = nullptr;
        unsigned char* pData = nullptr;
        long nLen = 0;
        const int rc = PEM_read_bio(bio.get(), &pName, &pHeader, &pData, &nLen);
        // PEM_read_bio allocates these three buffers and the caller must free them. After a failed
        // read the pointers are still null, which the smart pointers accept.
        std::unique_ptr<char, OpenSslFree> name(pName), header(pHeader);
        std::unique_ptr<unsigned char, OpenSslFree> data(pData);
        if (rc == 1) {
            // A non-empty header marks a block with extra fields, such as an encrypted one, whose
            // data is not plain DER.
            if (std::strcmp(pName, "CERTIFICATE") == 0 && pHeader != nullptr && *pHeader == '\0') {
                // d2i_X509 moves the pointer it is given past what it consumed, so it gets a copy.
                // Comparing that copy with the end of the data rejects a block with bytes left
                // over after the certificate.
                const unsigned char* p = pData;
                platform::X509Ptr cert(d2i_X509(nullptr, &p, nLen));
                if (cert && p == pData + nLen)
                    aCerts.push_back(std::move(cert));
            }
            continue;
        }
        // A damaged block is skipped; stop at the end of the text or when the
        // reader no longer moves forward.
        const long nAfter = BIO_pending(bio.get());
        // With 500 bytes pending before the read and 300 after, a damaged block was passed and the
        // loop tries again. With 500 before and after it would spin forever, so it stops.
        if (nAfter <= 0 || nAfter >= nBefore)
            break;
    }
    // Reaching the end of the text is itself reported by OpenSSL as an error, so even a clean
    // parse leaves an entry to clear.
    ERR_clear_error();
    return aCerts;
}

// The result is dereferenced without a test because the other overload fails only on a passed
// deadline, and none is given here. A new failure path there would have to be handled here as
// well.
std::vector<platform::X509Ptr> parsePEMCertificates(std::string_view sPEM) {
    return std::move(*parsePEMCertificates(sPEM, std::nullopt));
}

// ---- one file -------------------------------------------------------------------------

Result<std::string> readTrustFile(const std::string& sPath, std::size_t uMaxBytes,
                                  platform::Deadline deadline) {
    // What the path names is looked at before it is opened (opening a device
    // may do something), and again on the open descriptor (the path may have
    // been replaced in between).
    auto file = ClientFile::open(sPath, FileAccess::Read);
    if (!file) {
        const ClientFileRefusal& why = file.error();
        // The step at which the open was refused picks the text; steps not listed are reported as
        // a failed stat.
        switch (why.step) {
            case ClientFileRefusal::Step::Kind:
                return fail(notRegularError(sPath, why.mode));
            case ClientFileRefusal::Step::Open:
            case ClientFileRefusal::Step::Replaced:
                return fail(Error(formatText("open %v: %v", sPath, why.reason())));
            default:
                return fail(Error(formatText("stat %v: %v", sPath, why.reason())));
        }
    }
    // From here on fd closes the descriptor on every return. The status still lives in file, which
    // therefore has to outlast st.
    const platform::UniqueFd fd = file->releaseFd();
    const struct stat& st = file->status();
    if (MaybeError err = checkFileSize(sPath, st, uMaxBytes))
        return fail(*err);

    std::string s;
    // The size check above bounds this allocation. The size serves just as a hint: the loop reads
    // until read returns 0, whatever stat said.
    s.reserve(static_cast<std::size_t>(st.st_size));
    for (;;) {
        if (deadlinePassed(deadline))
            return fail(deadlineError(sPath));
        // One byte over the limit is enough to know the file grew past it.
        const std::size_t uWant = std::min(kReadPiece, uMaxBytes + 1 - s.size());
        // At this point s holds at most uMaxBytes bytes, so uWant is at least 1 and a read of 0
        // bytes can only mean the end of the file. With a limit of 10 and 10 bytes read, uWant is
        // 1: a result of 0 accepts the file, a result of 1 makes 11 bytes and refuses it.
        const std::size_t uOld = s.size();
        s.resize(uOld + uWant);
        const ssize_t n = ::read(fd.get(), s.data() + uOld, uWant);
        // A signal interrupted the read. The string is cut back first, so that the retry writes at
        // the same offset and no filler bytes remain.
        if (n < 0 && errno == EINTR) {
            s.resize(uOld);
            continue;
        }
        if (n < 0) {
            // Saved at once, since building the message could change errno.
            const int nErr = errno;
            return fail(Error(formatText("read %v: %v", sPath, errnoText(nErr))));
        }
        // A read may deliver less than asked for; the unused tail is cut off.
        s.resize(uOld + static_cast<std::size_t>(n));
        if (n == 0)
            break;
        if (s.size() > uMaxBytes)
            return fail(
                Error(formatText("%v grew past the %v bytes that may be read while it was "
                                 "read",
                                 sPath, uMaxBytes)));
    }
    return s;
}

// ---- the parameters' pools --------------------------------------------------------------

Result<std::optional<CertPool>> readCAFilePool(const quendralConnection& con,
                                               const std::string& sPath,
                                               platform::Deadline deadline) {
    // An empty path is a success without a pool, which callers can tell from a failure.
    if (sPath.empty())
        return std::optional<CertPool>();
    std::size_t uBytesLeft = kMaxTrustFileBytes;
    auto certs = readTrustFileCertificates(con, kParamCAFile, sPath, uBytesLeft, deadline);
    if (!certs)
        return fail(certs.error());
    if (certs->empty()) {
        Error cause(
            formatText("%v: %v holds no certificate (no PEM \"CERTIFICATE\" block that "
                       "parses)",
                       kParamCAFile, sPath));
        return fail(con.makeDriverError(cause, "Unable to read PEM file %v", sPath));
    }
    // The false marks a pool that holds its own certificates instead of standing for the system
    // store.
    return std::optional<CertPool>(CertPool{std::move(*certs), false});
}

Result<std::optional<CertPool>> readCAPathPool(const quendralConnection& con,
                                               const std::string& sDir,
                                               platform::Deadline deadline) {
    if (sDir.empty())
        return std::optional<CertPool>();
    auto asFiles = listPEMDirectory(con, sDir, deadline);
    if (!asFiles)
        return fail(asFiles.error());
    CertPool pool;
    // One allowance for all files of the directory: after a file of 3 MiB, one of 2 MiB is refused
    // because 1 MiB is left, though either would fit alone.
    std::size_t uBytesLeft = kMaxTrustFileBytes;
    for (const std::string& sPath : *asFiles) {
        auto certs = readTrustFileCertificates(con, kParamCAPath, sPath, uBytesLeft, deadline);
        if (!certs)
            return fail(certs.error());
        // Certificates are appended in file order, and duplicates across files are kept.
        for (auto& cert : *certs)
            pool.m_aCerts.push_back(std::move(cert));
    }
    if (pool.m_aCerts.empty()) {
        Error cause(
            formatText("%v: none of %v .pem files holds a PEM \"CERTIFICATE\" block that "
                       "parses",
                       kParamCAPath, asFiles->size()));
        return fail(con.makeDriverError(cause,
                                        "No certificate found in the .pem files of "
                                        "directory %v",
                                        sDir));
    }
    return std::optional<CertPool>(std::move(pool));
}

// The file is read before the directory, so when both are bad the error is about sslca. Both share
// the one deadline, so time spent on the first is missing for the second.
Result<TrustPools> readTrustPools(const quendralConnection& con, platform::Deadline deadline) {
    TrustPools pools;
    auto poolCA = readCAFilePool(con, con.m_params->M_sSSLCAFile, deadline);
    if (!poolCA)
        return fail(poolCA.error());
    pools.poolCA = std::move(*poolCA);
    auto poolPath = readCAPathPool(con, con.m_params->M_sSSLCAPath, deadline);
    if (!poolPath)
        return fail(poolPath.error());
    pools.poolPath = std::move(*poolPath);
    return pools;
}

// The pointers are borrowed and no reference is added: they are valid only while this TrustPools
// and its vectors stay alive and unchanged.
std::vector<const X509*> TrustPools::certificates() const {
    std::vector<const X509*> a;
    for (const auto* pPool : {&poolCA, &poolPath}) {
        if (*pPool) {
            for (const auto& cert : (*pPool)->m_aCerts)
                a.push_back(cert.get());
        }
    }
    return a;
}

}  // namespace quendralsql
