// Configuration image reader: handles, reloads and tree queries.
//
// Every image is validated (CheckCfgImage) against the number of bytes that
// are actually readable before a handle takes it; queries then read a private
// working copy. Element ids from callers are range-checked against that copy.
#include "qngss/cfg_image.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include "qngss/cfg_image_check.h"

// The on-disk record sizes are those of the public structures.
static_assert(sizeof(QngssHeader_t) == QNGSS_HEADER_SIZE);
static_assert(sizeof(QngssElement_t) == QNGSS_ELEMENT_SIZE);
static_assert(sizeof(QngssAttribute_t) == QNGSS_ATTRIBUTE_SIZE);
static_assert(sizeof(QngssData_t) == QNGSS_DATA_SIZE);

extern "C" {
// TcfgCloseFile sets this back to null when the handle it closes is the one stored here, so the
// global does not keep pointing at a freed handle.
tcfg_handle_t pTcfgHandle = nullptr;
// Base of the image that the handle-less queries read. They check only for null and the version,
// take no mutex and do not run CheckCfgImage, so whoever sets it must supply an image that is
// already valid and keep it alive while queries run.
QngssHeader_t* FileHeader = nullptr;
}

namespace {

using qngss::CfgImageFault;

// ---- reading a validated image -------------------------------------------

std::int32_t Le32(const std::uint8_t* p) {
    // Built byte by byte, so the result depends neither on the host's byte order nor on the
    // alignment of p. The bytes 01 02 00 00 give 0x0201 = 513. Each byte is widened to unsigned
    // before its shift, because shifting a set top bit into a signed int's sign bit is best
    // avoided.
    std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                      static_cast<std::uint32_t>(p[2]) << 16 |
                      static_cast<std::uint32_t>(p[3]) << 24;
    return static_cast<std::int32_t>(v);
}

// A run of consecutive records in one of the image's tables: index is the first record and count
// the length, so the records are index to index + count - 1. With count 0 there is no record to
// read at index.
struct Range {
    std::int32_t index;
    std::int32_t count;
};

// Read access to an image that passed validation.
class ImageView {
public:
    // Neither copies nor checks the bytes. The view is a bare pointer, cheap to build for each
    // query, and it must not be used after the buffer behind it is freed or replaced.
    explicit ImageView(const void* image) : m_p(static_cast<const std::uint8_t*>(image)) {}

    std::int32_t Version() const { return Le32(m_p); }
    std::uint32_t Sequence() const { return static_cast<std::uint32_t>(Le32(m_p + 4)); }
    std::int32_t LastElement() const { return Le32(m_p + 12); }
    // LastElement is the highest valid id, not a count, hence the inclusive comparison: with
    // LastElement 4 the ids 0 to 4 are accepted. The queries call this before any accessor that
    // takes an element id, since the accessors do no range check.
    bool HasElement(int id) const { return id >= 0 && id <= LastElement(); }

    // The header word at offset 8 is the byte offset of the element table, and records have a
    // fixed size, so an id is simply an array index. The id is widened to size_t first so that the
    // multiplication is not done in int.
    const std::uint8_t* Element(int id) const {
        return m_p + Le32(m_p + 8) + static_cast<std::size_t>(id) * QNGSS_ELEMENT_SIZE;
    }
    char* ElementName(int id) const { return String(Le32(Element(id) + 8)); }
    Range Children(int id) const { return {Le32(Element(id) + 12), Le32(Element(id) + 16)}; }
    Range Attributes(int id) const { return {Le32(Element(id) + 20), Le32(Element(id) + 24)}; }
    Range Data(int id) const { return {Le32(Element(id) + 28), Le32(Element(id) + 32)}; }

    char* AttributeName(int rec) const { return String(Le32(Attribute(rec))); }
    char* AttributeValue(int rec) const { return String(Le32(Attribute(rec) + 4)); }
    char* DataText(int rec) const {
        return String(Le32(m_p + Le32(m_p + 24) + static_cast<std::size_t>(rec) * QNGSS_DATA_SIZE));
    }

private:
    const std::uint8_t* Attribute(int rec) const {
        return m_p + Le32(m_p + 16) + static_cast<std::size_t>(rec) * QNGSS_ATTRIBUTE_SIZE;
    }
    // Header word 32 is the start of the string area and off is relative to it. The result points
    // into the image itself, so names and values given to callers through a handle last only as
    // long as its working copy: a reload during TcfgLock or a TcfgCloseFile ends them. The const
    // is cast away because the public functions return char pointers.
    char* String(std::int32_t off) const {
        const std::uint8_t* s = m_p + Le32(m_p + 32) + static_cast<std::uint32_t>(off);
        return const_cast<char*>(reinterpret_cast<const char*>(s));
    }

    const std::uint8_t* m_p;
};

// The gate for all images that a handle takes or reloads. The null test comes first so that the
// checker is never given a null pointer with a nonzero length.
bool ImageOk(const void* p, std::size_t n) {
    return p != nullptr &&
           qngss::CheckCfgImage({static_cast<const std::uint8_t*>(p), n}) == CfgImageFault::None;
}

// The total size that the image states for itself. A negative answer from CfgImageClaimedSize
// becomes 0, which callers can treat as "no usable size" without the sign turning into a huge
// size_t.
std::size_t ClaimedSize(const void* p, std::size_t n) {
    std::int64_t s = qngss::CfgImageClaimedSize({static_cast<const std::uint8_t*>(p), n});
    return s < 0 ? 0 : static_cast<std::size_t>(s);
}

void* CopyBytes(const void* p, std::size_t n) {
    // At least one byte is requested, because malloc(0) may return null and a null result here has
    // to mean out of memory.
    void* c = std::malloc(n == 0 ? 1 : n);
    if (c != nullptr && n != 0) {
        std::memcpy(c, p, n);
    }
    return c;
}

// ---- handle helpers -------------------------------------------------------

bool IsOpen(tcfg_handle_t h) {
    // Both marks must match, one at each end of the check. NewHandle sets them and FreeHandle
    // clears them before it releases anything.
    return h != nullptr && h->iHeader == static_cast<std::int32_t>(TCFG_HANDLE_TAG) &&
           h->iTrailer == static_cast<std::int32_t>(TCFG_HANDLE_TAG);
}

// A handle whose working copy was handed out by TcfgGetFileHeader answers no
// queries.
bool Queryable(tcfg_handle_t h) {
    return IsOpen(h) && h->pFileHdr != nullptr;
}

pthread_mutex_t* NewMutex() {
    auto* m = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
    // An initialisation failure frees the memory again, so callers have one case to test: null
    // means no mutex, anything else is ready to lock. Null attributes give a mutex of the default
    // type, which its holder must not lock a second time.
    if (m != nullptr && pthread_mutex_init(m, nullptr) != 0) {
        std::free(m);
        m = nullptr;
    }
    return m;
}

// Also cleans up half-built handles: NewHandle zeroes all fields, and the ones not yet filled are
// null, which free accepts. The mutex must not be held when this runs.
void FreeHandle(tcfg_handle_t h) {
    if (h == nullptr) {
        return;
    }
    h->iHeader = 0;
    h->iTrailer = 0;
    if (h->Mutex != nullptr) {
        pthread_mutex_destroy(static_cast<pthread_mutex_t*>(h->Mutex));
        std::free(h->Mutex);
    }
    // Only file handles own pImage. For a memory image it is the caller's memory and must not be
    // freed here.
    if (h->bReleaseImage) {
        std::free(h->pImage);
    }
    std::free(h->pFileHdr);
    std::free(h->pszFileName);
    std::free(h);
}

tcfg_handle_t NewHandle() {
    // Zeroed memory matters beyond the marks: it leaves bReleaseImage at 0, the callback unset and
    // the pointers null, and the open functions rely on this for whatever they do not assign.
    auto* h = static_cast<tcfg_handle_t>(std::calloc(1, sizeof(tcfg_context_desc)));
    if (h != nullptr) {
        h->iHeader = static_cast<std::int32_t>(TCFG_HANDLE_TAG);
        h->iTrailer = static_cast<std::int32_t>(TCFG_HANDLE_TAG);
    }
    return h;
}

// ---- files ----------------------------------------------------------------

struct FileContents {
    // Plain malloc memory without a destructor. Whoever holds the structure must either free pData
    // or hand it to a handle as its working copy.
    void* pData = nullptr;
    std::size_t uSize = 0;
    struct timespec mtime {};
};

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // Closing early lets callers test the result, which the destructor cannot report. The member
    // is set to -1 before the call, so the destructor does not close the same number again, by
    // then possibly in use for another file. Closing twice counts as success.
    bool Close() {
        int fd = m_fd;
        m_fd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};

int OpenForReading(const char* path) {
    // Non-blocking so that a FIFO in place of the file cannot stall the open;
    // only regular files are read.
    return ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

bool StatRegular(int fd, struct stat* st) {
    return ::fstat(fd, st) == 0 && S_ISREG(st->st_mode);
}

// Reads exactly `size` bytes; a read that returns nothing before that, or
// an error, fails.
void* ReadAll(int fd, std::size_t size) {
    auto* buf = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (buf == nullptr) {
        return nullptr;
    }
    // read may deliver fewer bytes than asked for, so the loop continues from done until size is
    // reached. A file that shrank after its size was taken yields 0 early and fails; bytes
    // appended after that are not read.
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, buf + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            std::free(buf);
            return nullptr;
        }
        done += static_cast<std::size_t>(n);
    }
    return buf;
}

bool ReadContents(int fd, FileContents* out) {
    struct stat st {};
    // The size limit is applied before memory is requested. Converting to unsigned also turns a
    // negative st_size into a very large number, which the same comparison rejects.
    if (!StatRegular(fd, &st) || static_cast<std::uint64_t>(st.st_size) > TCFG_MAX_FILE_BYTES) {
        return false;
    }
    out->uSize = static_cast<std::size_t>(st.st_size);
    // Size and time come from the same fstat, so the time recorded in the handle describes the
    // file as it was just before the bytes were read.
    out->mtime = st.st_mtim;
    out->pData = ReadAll(fd, out->uSize);
    return out->pData != nullptr;
}

// Shared whole-file record lock. Waits a bounded time for a writer to let go
// so that a stuck writer cannot hang the reader.
bool LockShared(int fd) {
    // Start and length stay 0 from the initialiser, which for fcntl means from the beginning of
    // the file to its end, however long it grows.
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    for (int attempt = 0; attempt < 500; ++attempt) {
        // F_SETLK returns at once instead of waiting. With 500 attempts and 10 ms between them,
        // the total wait is about 5 seconds. Only a conflicting lock or an interrupted call is
        // retried; other errors end the loop immediately.
        if (::fcntl(fd, F_SETLK, &fl) == 0) {
            return true;
        }
        if (errno != EACCES && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        ::usleep(10000);
    }
    return false;
}

bool Unlock(int fd) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &fl) == 0;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Reload routine of file handles: reread the file when its modification time
// changed; a file that cannot be read or no longer validates leaves the
// working copy as it was.
int ReloadFile(tcfg_handle_t h) {
    // The return value is 0 on every path, so a failed reload is not visible to the caller: the
    // handle just keeps its earlier data.
    if (h->pszFileName == nullptr) {
        return 0;
    }
    Fd fd(OpenForReading(h->pszFileName));
    struct stat st {};
    // This check comes before the lock, so an unchanged file costs one open and one fstat and
    // never waits for a writer.
    if (fd.get() < 0 || !StatRegular(fd.get(), &st) || SameTime(st.st_mtim, h->timeLastMod)) {
        return 0;
    }
    if (!LockShared(fd.get())) {
        return 0;
    }
    FileContents fc;
    // Takes size and time again, now under the lock. The values from the earlier fstat may be out
    // of date if a writer finished while LockShared was waiting.
    bool read = ReadContents(fd.get(), &fc);
    bool released = Unlock(fd.get());
    bool closed = fd.Close();
    if (!read || !released || !closed || !ImageOk(fc.pData, fc.uSize)) {
        std::free(fc.pData);
        return 0;
    }
    // The second buffer is obtained before anything in the handle is touched. If it cannot be had,
    // both old buffers are still in place and the handle stays usable.
    void* image = CopyBytes(fc.pData, fc.uSize);
    if (image == nullptr) {
        std::free(fc.pData);
        return 0;
    }
    // From here on nothing can fail. The handle takes over fc.pData as its working copy, and
    // strings that earlier queries returned from the old copy become invalid.
    std::free(h->pFileHdr);
    h->pFileHdr = static_cast<QngssHeader_t*>(fc.pData);
    h->ulFileHdrSize = fc.uSize;
    h->timeLastMod = fc.mtime;
    std::free(h->pImage);
    h->pImage = image;
    h->ulImageSize = fc.uSize;
    if (h->fUpdateProc != nullptr) {
        // Called after all fields are replaced, so the callback sees the new contents. On the way
        // through TcfgLock a dynamic handle's mutex is held at this point, so the callback must
        // not call TcfgLock on the same handle.
        h->fUpdateProc(TCFG_UPDATE_UPDATE, h->pClosure);
    }
    return 0;
}

// Reload routine of memory-image handles: copy the image again while its
// Sequence differs from the working copy's. Any failure (invalid image, no
// memory) keeps the working copy and stops.
int ReloadImage(tcfg_handle_t h) {
    // The working copy is null once TcfgGetFileHeader has given it away; there is then no Sequence
    // to compare and no buffer to refill.
    if (h->pImage == nullptr || h->pFileHdr == nullptr) {
        return 0;
    }
    // The comparison is repeated after each copy, so an image that changed again in the meantime
    // is copied again. The loop ends when the two Sequence values agree or a pass could not copy.
    while (ImageView(h->pFileHdr).Sequence() != ImageView(h->pImage).Sequence()) {
        if (h->fUpdateProc != nullptr) {
            // The result is not used: the registered image stays the source.
            h->fUpdateProc(TCFG_UPDATE_LOCK, h->pClosure);
        }
        // ulImageSize 0: an image whose own header is trusted for its size.
        std::size_t limit =
            h->ulImageSize != 0 ? h->ulImageSize : ClaimedSize(h->pImage, QNGSS_HEADER_SIZE);
        bool copied = false;
        // The registered memory belongs to the caller and may hold different contents than at
        // opening, so each pass validates it anew before its size is used for a copy.
        if (ImageOk(h->pImage, limit)) {
            std::size_t need = ClaimedSize(h->pImage, limit);
            // The buffer grows but does not shrink here, so ulFileHdrSize is its capacity. From
            // 400 bytes, an image of 600 gets a new buffer; a later one of 500 reuses those 600.
            // The old contents are dropped without copying because the memcpy below overwrites the
            // whole image range.
            if (need > h->ulFileHdrSize) {
                void* bigger = std::malloc(need);
                if (bigger != nullptr) {
                    std::free(h->pFileHdr);
                    h->pFileHdr = static_cast<QngssHeader_t*>(bigger);
                    h->ulFileHdrSize = need;
                }
            }
            if (need <= h->ulFileHdrSize) {
                std::memcpy(h->pFileHdr, h->pImage, need);
                copied = true;
            }
        }
        if (h->fUpdateProc != nullptr) {
            // Sent whether or not the copy succeeded, so that each LOCK notice is paired with an
            // UNLOCK. UPDATE follows only when there is new data to look at.
            h->fUpdateProc(TCFG_UPDATE_UNLOCK, h->pClosure);
            if (copied) {
                h->fUpdateProc(TCFG_UPDATE_UPDATE, h->pClosure);
            }
        }
        if (!copied) {
            // Without this exit the Sequence values would still differ and the loop would repeat
            // the same failing attempt.
            break;
        }
    }
    return 0;
}

// `size` readable bytes at `image`; `trusted` records that the size came from
// the image's own header (so a reload may take a new size from it).
tcfg_handle_t OpenImage(const void* image, std::size_t size, bool trusted) {
    if (!ImageOk(image, size)) {
        return nullptr;
    }
    // Only the bytes the image claims are copied. The caller's region may be larger, for example a
    // mapping with unused space after the image.
    std::size_t need = ClaimedSize(image, size);
    tcfg_handle_t h = NewHandle();
    if (h == nullptr) {
        return nullptr;
    }
    h->pFileHdr = static_cast<QngssHeader_t*>(CopyBytes(image, need));
    h->ulFileHdrSize = need;
    // Borrowed, not copied: ReloadImage and TcfgIsUpdateNeeded read this memory later, so the
    // caller has to keep it readable until the handle is closed.
    h->pImage = const_cast<void*>(image);
    // 0 serves as the marker for "take the size from the header". ReloadImage and
    // TcfgDuplicateHandle test for it; a nonzero size remains the upper limit for all later
    // reloads.
    h->ulImageSize = trusted ? 0 : size;
    h->Mutex = NewMutex();
    h->fLocalUpdate = ReloadImage;
    h->iFlags = TCFG_OPEN_DYNAMIC;
    if (h->pFileHdr == nullptr || h->Mutex == nullptr) {
        FreeHandle(h);
        return nullptr;
    }
    return h;
}

// ---- queries over a view --------------------------------------------------

int RootOf(const ImageView& v, int* id) {
    // The root is element 0 by definition of the format, so nothing is searched; the version check
    // is what can fail here.
    if (id == nullptr || v.Version() != QNGSS_CONFIG_VERSION) {
        return TCFG_INVALID;
    }
    *id = 0;
    return TCFG_OK;
}

int NameOf(const ImageView& v, int id, char** name) {
    if (name == nullptr || !v.HasElement(id)) {
        return TCFG_INVALID;
    }
    *name = v.ElementName(id);
    return TCFG_OK;
}

int ChildOf(const ImageView& v, int id, const char* name, int* child) {
    if (child == nullptr || !v.HasElement(id)) {
        return TCFG_INVALID;
    }
    *child = -1;
    // A null name is not an error. As with a name that matches no child, the answer is TCFG_OK
    // with -1, so callers must test the id as well as the return code.
    if (name == nullptr) {
        return TCFG_OK;
    }
    Range r = v.Children(id);
    for (int k = 0; k < r.count; ++k) {
        // Matching is case-sensitive, and with several children of the same name the first in
        // table order wins. ChildrenOf finds them all.
        if (std::strcmp(v.ElementName(r.index + k), name) == 0) {
            *child = r.index + k;
            break;
        }
    }
    return TCFG_OK;
}

int ChildrenOf(const ImageView& v, int id, const char* name, int** ids, int* count) {
    if (ids == nullptr || count == nullptr || !v.HasElement(id)) {
        return TCFG_INVALID;
    }
    *ids = nullptr;
    *count = 0;
    Range r = v.Children(id);
    if (r.count == 0) {
        return TCFG_OK;
    }
    // Sized for all children, since the number of matches is not known yet. If there are children
    // but none match, or name is null, the caller receives a non-null array with count 0 and still
    // has to free it.
    auto* out = static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(r.count)));
    if (out == nullptr) {
        return TCFG_NOMEM;
    }
    int n = 0;
    for (int k = 0; k < r.count; ++k) {
        if (name != nullptr && std::strcmp(v.ElementName(r.index + k), name) == 0) {
            out[n++] = r.index + k;
        }
    }
    *ids = out;
    *count = n;
    return TCFG_OK;
}

int EnumChildren(const ImageView& v, int id, int* count, ElementList_t** list) {
    if (count == nullptr || list == nullptr || !v.HasElement(id)) {
        return TCFG_INVALID;
    }
    *count = 0;
    *list = nullptr;
    Range r = v.Children(id);
    if (r.count == 0) {
        return TCFG_OK;
    }
    // One allocation holds the list, but the names in it point into the image. The caller frees
    // only the list and must not free the names.
    auto* out = static_cast<ElementList_t*>(
        std::malloc(sizeof(ElementList_t) * static_cast<std::size_t>(r.count)));
    if (out == nullptr) {
        return TCFG_NOMEM;
    }
    for (int k = 0; k < r.count; ++k) {
        out[k].ElementId = r.index + k;
        out[k].pszElementName = v.ElementName(r.index + k);
    }
    *count = r.count;
    *list = out;
    return TCFG_OK;
}

int AttributeOf(const ImageView& v, int id, const char* name, char** value) {
    if (value == nullptr || !v.HasElement(id)) {
        return TCFG_INVALID;
    }
    *value = nullptr;
    // An absent attribute and a null name both give TCFG_OK with a null value, while an attribute
    // present with empty text gives a pointer to an empty string.
    if (name == nullptr) {
        return TCFG_OK;
    }
    Range r = v.Attributes(id);
    for (int k = 0; k < r.count; ++k) {
        if (std::strcmp(v.AttributeName(r.index + k), name) == 0) {
            *value = v.AttributeValue(r.index + k);
            break;
        }
    }
    return TCFG_OK;
}

int EnumAttrs(const ImageView& v, int id, int* count, NameValueList_t** list) {
    if (count == nullptr || list == nullptr || !v.HasElement(id)) {
        return TCFG_INVALID;
    }
    *count = 0;
    *list = nullptr;
    Range r = v.Attributes(id);
    if (r.count == 0) {
        return TCFG_OK;
    }
    // Reached only with at least one attribute, so null from malloc means out of memory and not an
    // empty request. The outputs were already set to 0 and null, which is what the caller sees
    // after that failure.
    auto* out = static_cast<NameValueList_t*>(
        std::malloc(sizeof(NameValueList_t) * static_cast<std::size_t>(r.count)));
    if (out == nullptr) {
        return TCFG_NOMEM;
    }
    for (int k = 0; k < r.count; ++k) {
        out[k].pszName = v.AttributeName(r.index + k);
        out[k].pszValue = v.AttributeValue(r.index + k);
    }
    *count = r.count;
    *list = out;
    return TCFG_OK;
}

int DataOf(const ImageView& v, int id, int* count, TokenList_t** list) {
    if (count == nullptr || list == nullptr || !v.HasElement(id)) {
        return TCFG_INVALID;
    }
    *count = 0;
    *list = nullptr;
    Range r = v.Data(id);
    if (r.count == 0) {
        return TCFG_OK;
    }
    auto* out = static_cast<TokenList_t*>(
        std::malloc(sizeof(TokenList_t) * static_cast<std::size_t>(r.count)));
    if (out == nullptr) {
        return TCFG_NOMEM;
    }
    for (int k = 0; k < r.count; ++k) {
        // Each data record becomes one entry with its text unsplit, pointing into the image.
        // DataExOf differs on both points: it splits at white space and returns separately
        // allocated words.
        out[k].pszToken = v.DataText(r.index + k);
    }
    *count = r.count;
    *list = out;
    return TCFG_OK;
}

bool IsSpace(char c) {
    // isspace is defined only for unsigned char values and EOF. Without the cast, a byte such as
    // 0xE9 would be passed as -23 where char is signed.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The element's single data text ("" without data); false with more than one
// data record.
bool SingleText(const ImageView& v, int id, const char** text) {
    Range r = v.Data(id);
    if (r.count > 1) {
        return false;
    }
    *text = r.count == 0 ? "" : v.DataText(r.index);
    return true;
}

int DataCountOf(const ImageView& v, int id, int* count) {
    if (count == nullptr || !v.HasElement(id)) {
        return TCFG_INVALID;
    }
    const char* text = nullptr;
    if (!SingleText(v, id, &text)) {
        return TCFG_NOMEM;
    }
    *count = TcfCountTokens(text);
    return TCFG_OK;
}

// Frees the first n words and then the array. DataExOf passes the number of words finished so far,
// so entries not yet filled are left alone.
void FreeWords(TokenList_t* list, int n) {
    for (int k = 0; k < n; ++k) {
        std::free(list[k].pszToken);
    }
    std::free(list);
}

int DataExOf(const ImageView& v, int id, int* count, TokenList_t** list) {
    if (count == nullptr || list == nullptr || !v.HasElement(id)) {
        return TCFG_INVALID;
    }
    const char* text = nullptr;
    if (!SingleText(v, id, &text)) {
        return TCFG_NOMEM;
    }
    // The array is sized by TcfCountTokens and filled by the loop below. Both use IsSpace to find
    // word boundaries, and they must keep agreeing, or the loop would produce empty words or miss
    // some.
    int words = TcfCountTokens(text);
    *count = 0;
    *list = nullptr;
    if (words == 0) {
        return TCFG_OK;
    }
    auto* out = static_cast<TokenList_t*>(
        std::calloc(static_cast<std::size_t>(words), sizeof(TokenList_t)));
    if (out == nullptr) {
        return TCFG_NOMEM;
    }
    const char* p = text;
    for (int k = 0; k < words; ++k) {
        // For the text "ab  cde" words is 2. The first pass takes start at 0 and length 2; the
        // second skips two blanks and takes length 3 from position 4. This inner loop needs no
        // test for the terminator, which is not a space and stops it.
        while (IsSpace(*p)) {
            ++p;
        }
        const char* start = p;
        while (*p != '\0' && !IsSpace(*p)) {
            ++p;
        }
        std::size_t len = static_cast<std::size_t>(p - start);
        char* word = static_cast<char*>(std::malloc(len + 1));
        if (word == nullptr) {
            FreeWords(out, k);
            return TCFG_NOMEM;
        }
        std::memcpy(word, start, len);
        word[len] = '\0';
        out[k].pszToken = word;
    }
    *count = words;
    *list = out;
    return TCFG_OK;
}

// The handle-less variants read FileHeader, which its setter vouches for.
bool GlobalView(ImageView* v) {
    // The version is read through the structure, whereas ImageView decodes bytes. On failure the
    // view is left unassigned and must not be read.
    if (FileHeader == nullptr || FileHeader->QngssConfigVersion != QNGSS_CONFIG_VERSION) {
        return false;
    }
    *v = ImageView(FileHeader);
    return true;
}

}  // namespace

extern "C" {

tcfg_handle_t TcfgOpenFile(const char* path, tcfg_openflags_t flags) {
    if (path == nullptr) {
        return nullptr;
    }
    Fd fd(OpenForReading(path));
    if (fd.get() < 0) {
        return nullptr;
    }
    FileContents fc;
    // ImageOk runs only if the read succeeded. After a failed read pData is null, so the free
    // below is harmless in both cases.
    if (!ReadContents(fd.get(), &fc) || !ImageOk(fc.pData, fc.uSize)) {
        std::free(fc.pData);
        return nullptr;
    }
    tcfg_handle_t h = NewHandle();
    if (h == nullptr) {
        std::free(fc.pData);
        return nullptr;
    }
    // The buffer just read becomes the working copy, so from here FreeHandle releases it and
    // fc.pData must not be freed separately.
    h->pFileHdr = static_cast<QngssHeader_t*>(fc.pData);
    h->ulFileHdrSize = fc.uSize;
    h->fLocalUpdate = ReloadFile;
    h->pszFileName = strdup(path);
    h->iFlags = flags;
    h->pImage = CopyBytes(fc.pData, fc.uSize);
    h->ulImageSize = fc.uSize;
    h->bReleaseImage = 1;  // the copy of the file's contents belongs to the handle
    h->timeLastMod = fc.mtime;
    if ((flags & TCFG_OPEN_DYNAMIC) != 0) {
        // Only dynamic handles get a mutex. For the others TcfgLock and TcfgUnlock skip the
        // locking step and give no mutual exclusion between threads.
        h->Mutex = NewMutex();
    }
    // The allocations above are checked together here; FreeHandle copes with whichever of them are
    // missing.
    bool ok = h->pszFileName != nullptr && h->pImage != nullptr &&
              ((flags & TCFG_OPEN_DYNAMIC) == 0 || h->Mutex != nullptr);
    if (!fd.Close() || !ok) {
        FreeHandle(h);
        return nullptr;
    }
    return h;
}

tcfg_handle_t TcfgOpenMappedImage(const void* image) {
    if (image == nullptr) {
        return nullptr;
    }
    // Reads the fixed header before any size is known, so the caller must guarantee that many
    // readable bytes, and after that as many as the header claims. TcfgOpenMappedImageSized avoids
    // relying on the header by taking the size from the caller.
    std::size_t claimed = ClaimedSize(image, QNGSS_HEADER_SIZE);
    return claimed == 0 ? nullptr : OpenImage(image, claimed, true);
}

tcfg_handle_t TcfgOpenMappedImageSized(const void* image, size_t size) {
    return OpenImage(image, size, false);
}

int TcfgIsImage(tcfg_handle_t h, int* isImage) {
    if (!IsOpen(h) || isImage == nullptr) {
        return TCFG_INVALID;
    }
    *isImage = h->pszFileName == nullptr ? 1 : 0;
    return TCFG_OK;
}

tcfg_handle_t TcfgDuplicateHandle(tcfg_handle_t h) {
    if (!IsOpen(h)) {
        return nullptr;
    }
    if (h->pszFileName != nullptr) {
        // The duplicate is opened from the source again, not cloned from the working copy, so it
        // may hold newer contents and fails if the file is gone or no longer valid. A registered
        // update callback is not carried over.
        return TcfgOpenFile(h->pszFileName, static_cast<tcfg_openflags_t>(h->iFlags));
    }
    if (h->ulImageSize == 0) {
        return TcfgOpenMappedImage(h->pImage);
    }
    return OpenImage(h->pImage, h->ulImageSize, false);
}

QngssHeader_t* TcfgGetFileHeader(tcfg_handle_t h) {
    if (!IsOpen(h)) {
        return nullptr;
    }
    // Ownership of the working copy passes to the caller, who must free it. The handle stays open
    // and can be closed, but Queryable now turns its queries away.
    QngssHeader_t* copy = h->pFileHdr;
    h->pFileHdr = nullptr;
    h->ulFileHdrSize = 0;
    return copy;
}

int TcfgCloseFile(tcfg_handle_t h) {
    if (!IsOpen(h)) {
        return TCFG_INVALID;
    }
    if (h == pTcfgHandle) {
        pTcfgHandle = nullptr;
    }
    FreeHandle(h);
    return TCFG_OK;
}

int TcfgRegisterUpdateCallback(tcfg_handle_t h, tcfg_updatecb_f proc, void* closure) {
    if (!IsOpen(h)) {
        return TCFG_INVALID;
    }
    // Replaces an earlier callback, and a null proc switches notices off. The closure is kept as a
    // bare pointer and must stay valid as long as it is registered.
    h->fUpdateProc = proc;
    h->pClosure = closure;
    return TCFG_OK;
}

int TcfgIsUpdateNeeded(tcfg_handle_t h) {
    if (!IsOpen(h) || h->pFileHdr == nullptr || h->pImage == nullptr) {
        return 0;
    }
    // Compares the Sequence numbers only. A memory image changed without a new Sequence counts as
    // current, here and in ReloadImage.
    return ImageView(h->pFileHdr).Sequence() != ImageView(h->pImage).Sequence() ? 1 : 0;
}

int TcfgLock(tcfg_handle_t h) {
    if (!IsOpen(h)) {
        return TCFG_INVALID;
    }
    // The mutex is taken before the reload, so the working copy is not replaced while another
    // thread holds the lock. The _r queries do not lock by themselves: callers sharing a handle
    // put them, and their use of returned strings, between TcfgLock and TcfgUnlock.
    if (h->Mutex != nullptr && pthread_mutex_lock(static_cast<pthread_mutex_t*>(h->Mutex)) != 0) {
        return TCFG_INVALID;
    }
    if (h->fLocalUpdate != nullptr) {
        // The result is ignored because a failed reload leaves usable older data. TCFG_OK
        // therefore means the lock step succeeded, not that the contents are the newest.
        h->fLocalUpdate(h);
    }
    return TCFG_OK;
}

int TcfgUnlock(tcfg_handle_t h) {
    if (!IsOpen(h)) {
        return TCFG_INVALID;
    }
    if (h->Mutex != nullptr && pthread_mutex_unlock(static_cast<pthread_mutex_t*>(h->Mutex)) != 0) {
        return TCFG_INVALID;
    }
    return TCFG_OK;
}

int TcfgGetRootElement_r(tcfg_handle_t h, int* id) {
    // Like the other _r functions, this builds a view of the current working copy for a single
    // call, so a query after a reload sees the new image.
    return Queryable(h) ? RootOf(ImageView(h->pFileHdr), id) : TCFG_INVALID;
}

int TcfgGetElementName_r(tcfg_handle_t h, int id, char** name) {
    return Queryable(h) ? NameOf(ImageView(h->pFileHdr), id, name) : TCFG_INVALID;
}

int TcfgGetChildElement_r(tcfg_handle_t h, int id, const char* name, int* childId) {
    return Queryable(h) ? ChildOf(ImageView(h->pFileHdr), id, name, childId) : TCFG_INVALID;
}

int TcfgGetChildElements_r(tcfg_handle_t h, int id, const char* name, int** ids, int* count) {
    return Queryable(h) ? ChildrenOf(ImageView(h->pFileHdr), id, name, ids, count) : TCFG_INVALID;
}

int TcfgEnumElements_r(tcfg_handle_t h, int id, int* count, ElementList_t** list) {
    return Queryable(h) ? EnumChildren(ImageView(h->pFileHdr), id, count, list) : TCFG_INVALID;
}

int TcfgGetAttribute_r(tcfg_handle_t h, int id, const char* name, char** value) {
    return Queryable(h) ? AttributeOf(ImageView(h->pFileHdr), id, name, value) : TCFG_INVALID;
}

int TcfgEnumAttributes_r(tcfg_handle_t h, int id, int* count, NameValueList_t** list) {
    return Queryable(h) ? EnumAttrs(ImageView(h->pFileHdr), id, count, list) : TCFG_INVALID;
}

int TcfgGetData_r(tcfg_handle_t h, int id, int* count, TokenList_t** list) {
    return Queryable(h) ? DataOf(ImageView(h->pFileHdr), id, count, list) : TCFG_INVALID;
}

int TcfgGetDataCount_r(tcfg_handle_t h, int id, int* count) {
    return Queryable(h) ? DataCountOf(ImageView(h->pFileHdr), id, count) : TCFG_INVALID;
}

int TcfgGetDataEx_r(tcfg_handle_t h, int id, int* count, TokenList_t** list) {
    return Queryable(h) ? DataExOf(ImageView(h->pFileHdr), id, count, list) : TCFG_INVALID;
}

int TcfCountTokens(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    int n = 0;
    bool inWord = false;
    for (const char* p = text; *p != '\0'; ++p) {
        bool space = IsSpace(*p);
        // A word is counted at its first character, on the change from space to non-space. In " a
        // bc" the count rises at a and at b, giving 2; c follows a non-space and adds nothing.
        // Leading, trailing and repeated blanks have no effect.
        if (!space && !inWord) {
            ++n;
        }
        inWord = !space;
    }
    return n;
}

int TcfgGetRootElement(int* id) {
    // A null placeholder that GlobalView replaces. The conditional below reads the view only after
    // GlobalView has returned true, here and in the other handle-less functions.
    ImageView v(nullptr);
    return GlobalView(&v) ? RootOf(v, id) : TCFG_INVALID;
}

int TcfgGetElementName(int id, char** name) {
    ImageView v(nullptr);
    return GlobalView(&v) ? NameOf(v, id, name) : TCFG_INVALID;
}

int TcfgGetChildElement(int id, const char* name, int* childId) {
    ImageView v(nullptr);
    return GlobalView(&v) ? ChildOf(v, id, name, childId) : TCFG_INVALID;
}

int TcfgGetChildElements(int id, const char* name, int** ids, int* count) {
    ImageView v(nullptr);
    return GlobalView(&v) ? ChildrenOf(v, id, name, ids, count) : TCFG_INVALID;
}

int TcfgEnumElements(int id, int* count, ElementList_t** list) {
    ImageView v(nullptr);
    return GlobalView(&v) ? EnumChildren(v, id, count, list) : TCFG_INVALID;
}

int TcfgGetAttribute(int id, const char* name, char** value) {
    ImageView v(nullptr);
    return GlobalView(&v) ? AttributeOf(v, id, name, value) : TCFG_INVALID;
}

int TcfgEnumAttributes(int id, int* count, NameValueList_t** list) {
    ImageView v(nullptr);
    return GlobalView(&v) ? EnumAttrs(v, id, count, list) : TCFG_INVALID;
}

int TcfgGetData(int id, int* count, TokenList_t** list) {
    ImageView v(nullptr);
    return GlobalView(&v) ? DataOf(v, id, count, list) : TCFG_INVALID;
}

int TcfgGetDataCount(int id, int* count) {
    ImageView v(nullptr);
    return GlobalView(&v) ? DataCountOf(v, id, count) : TCFG_INVALID;
}

int TcfgGetDataEx(int id, int* count, TokenList_t** list) {
    ImageView v(nullptr);
    return GlobalView(&v) ? DataExOf(v, id, count, list) : TCFG_INVALID;
}

}  // extern "C"
