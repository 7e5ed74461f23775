// How the client opens the files it reads and writes: encrypted-password and
// key files, trust files, uploaded client files, CSV imports and exports, and
// the check made on an export's target while the request text is translated.
// Every one of them goes through open() here, with the same rules:
//
//   - what the path names is taken hold of without being opened (O_PATH,
//     with O_NOFOLLOW where a last link is refused) and looked at (fstat):
//     anything but a regular file is refused before it is opened, as opening
//     a device may do something and a FIFO may wait;
//   - only that very file is then opened, through /proc/self/fd, so that
//     nothing put in the path's place in between is ever opened; the open
//     never waits (O_NONBLOCK), and is made with O_NOCTTY and O_CLOEXEC;
//   - the open descriptor is looked at again: it must be a regular file and
//     the file looked at (same device and inode), or it is closed unused.
//
// The file an export writes before it takes the target's place is made here
// too (makeTemporaryBeside): ".NAME.qsqltmp.XXXXXX" beside the target, locked (flock)
// for as long as its writer holds it, so that a later export of the same
// target can tell the file of a writer that is gone (its lock went with its
// process) from one being written, and remove it (removeStaleTemporaries).
// Where the file system keeps no locks, the file is written unlocked, and a
// dead writer's file is left alone.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "platform/TcpConnection.h"
#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

// The system's text of an errno value ("No such file or directory").
std::string errnoText(int nErrno);
// "OP PATH: <the errno's text>".
Error fileError(std::string_view sOp, std::string_view sPath, int nErrno);
// What a file of this mode is: "a directory", "a FIFO", "a character device",
// "a block device", "a socket", else "not a regular file".
std::string fileKindText(mode_t mode);

enum class FileAccess { Read, Write };
// Whether a symbolic link at the end of the path is followed or refused.
enum class FileLinks { Follow, Refuse };

// Why open() gave no file.
struct ClientFileRefusal {
    enum class Step {
        Look,      // stat or lstat of the path failed (nErrno)
        Open,      // the open failed (nErrno)
        Check,     // fstat of the open descriptor failed (nErrno)
        Kind,      // not a regular file (mode), seen before or after the open
        Replaced,  // the path named another file when it was opened
    };
    Step step = Step::Open;
    int nErrno = 0;
    mode_t mode = 0;

    // The reason alone: the errno's text, "not a regular file", or "the file
    // was replaced while it was opened".
    std::string reason() const;
    // "stat PATH: <reason>" for a failed fstat, else "open PATH: <reason>".
    Error error(std::string_view sPath) const;
};

// An open regular file of the client.
class ClientFile {
public:
    // The file at sPath, opened for reading or for writing (never created or
    // truncated) as described above.
    static std::expected<ClientFile, ClientFileRefusal> open(const std::string& sPath,
                                                             FileAccess access,
                                                             FileLinks links = FileLinks::Follow);

    int fd() const { return m_fd.get(); }
    // The file's status, taken from the open descriptor.
    const struct stat& status() const { return m_st; }
    platform::UniqueFd releaseFd() { return std::move(m_fd); }

private:
    ClientFile(platform::UniqueFd fd, const struct stat& st) : m_fd(std::move(fd)), m_st(st) {}

    platform::UniqueFd m_fd;
    struct stat m_st {};
};

// Whether the file can be written, without changing anything: an existing
// regular file (links followed) is opened for writing and closed again, and
// anything else is refused before it is opened; for a missing one its folder
// must let a file be made. Nothing is created.
Status ensureWritableFile(std::string_view sFileName);

// A new file beside sTarget for its writer, open for writing.
struct TemporaryFile {
    std::string sPath;
    platform::UniqueFd fd;
    // Holds the file's lock until it is closed: the written descriptor may be
    // closed first (to see the error of its last write) and the lock kept.
    platform::UniqueFd fdLock;
};

// Makes ".NAME.qsqltmp.XXXXXX" in the directory of sTarget (NAME its last
// element, cut to 200 bytes), new (O_EXCL) with the mode given before the
// umask, and holds its lock (none where locks are not kept: fdLock is then
// not valid). The failure is the errno of the last attempt; a file that was
// made and could not be locked is removed.
std::expected<TemporaryFile, int> makeTemporaryBeside(const std::string& sTarget, mode_t mode);

// Removes the ".NAME.qsqltmp.XXXXXX" files beside sTarget that are regular
// files of this user's known by no other name (one link), and whose writer is
// gone (their lock can be taken). Nothing else is touched; a
// file that cannot be looked at, opened or removed is left as it is.
void removeStaleTemporaries(const std::string& sTarget);

}  // namespace quendralsql
