// The trust files the connection parameters name: the PEM file of sslca and
// the "*.pem" files of the sslcapath directory. Every path that needs them
// (the server certificate check of each TLS connect attempt, the signature
// check of a CRL, the browser logon's exchanges with the identity provider)
// reads them here, with the same rules:
//
//   - only a regular file is read. A FIFO, a device, a socket or a directory
//     is refused without being read or waited on: the file is opened without
//     blocking, and its kind checked on the open descriptor;
//   - the sslca file may hold at most kMaxTrustFileBytes, and so may the .pem
//     files of sslcapath together; a larger file is refused from its size,
//     before it is read, and one that grows past the limit while it is read
//     is refused too;
//   - reading and parsing stop at the deadline given (the open's, when it has
//     one): a file not read by then is a failure;
//   - the sslca file must hold a certificate, and the .pem files of sslcapath
//     together must hold one: a trust source without any would only make every
//     verification against it fail, without saying why;
//   - each failure is a driver error: "Unable to read PEM file <path>", with a
//     cause that starts with the parameter's name, or for the directory one of
//     "Unable to access directory <dir>", "<dir> is not a directory", "Unable
//     to read directory <dir>", "No .pem files found in directory <dir>" and
//     "No certificate found in the .pem files of directory <dir>".
//
// The files are read again on every use, so that a changed file counts from
// the next connect on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/TlsConnection.h"
#include "platform/Transport.h"
#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

class quendralConnection;

// A set of trusted certificates. The system pool (certpoolSystem,
// CertChecker.h) holds nothing itself: passing it as a trust source means the
// platform's system trust store.
struct CertPool {
    std::vector<platform::X509Ptr> m_aCerts;
    bool m_bSystem = false;
};

// The most the sslca file may hold, and the most the .pem files of sslcapath
// may hold together. A bundle of every public root is about a twentieth of it.
inline constexpr std::size_t kMaxTrustFileBytes = 4 * 1024 * 1024;

inline constexpr std::string_view kParamCAFile = "sslca";
inline constexpr std::string_view kParamCAPath = "sslcapath";

// The certificates of one PEM text: every "CERTIFICATE" block without headers
// that parses as X.509; everything else is skipped. A deadline that passes
// while the text is parsed ends it: the result then says so instead.
std::vector<platform::X509Ptr> parsePEMCertificates(std::string_view sPEM);
Result<std::vector<platform::X509Ptr>> parsePEMCertificates(std::string_view sPEM,
                                                            platform::Deadline deadline);

// One trust file, whole: a regular file of at most uMaxBytes, read before the
// deadline (none: no time limit). The failure's text names the file.
Result<std::string> readTrustFile(const std::string& sPath, std::size_t uMaxBytes,
                                  platform::Deadline deadline);

// The pool of an sslca file (none for an empty path).
Result<std::optional<CertPool>> readCAFilePool(const quendralConnection& con,
                                               const std::string& sPath,
                                               platform::Deadline deadline);
// The pool of an sslcapath directory's "*.pem" files (not recursive, in byte
// order of name, names starting with a dot included; none for an empty
// path). A .pem file without a certificate adds nothing; a subdirectory named
// *.pem is refused as any other file that is not a regular one.
Result<std::optional<CertPool>> readCAPathPool(const quendralConnection& con,
                                               const std::string& sDir,
                                               platform::Deadline deadline);

// Both, as the connection's parameters name them, as one connect attempt or
// one exchange uses them.
struct TrustPools {
    std::optional<CertPool> poolCA;    // sslca
    std::optional<CertPool> poolPath;  // sslcapath

    // Every certificate of both pools, the sslca file's first.
    std::vector<const X509*> certificates() const;
};
Result<TrustPools> readTrustPools(const quendralConnection& con, platform::Deadline deadline);

}  // namespace quendralsql
