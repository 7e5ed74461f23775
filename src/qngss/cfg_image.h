/*
 * Configuration image reader of the security-services library.
 *
 * A configuration image is a tree of named elements, each with attributes
 * (name and value texts) and data texts, stored as one flat little-endian
 * byte block:
 *
 *   header (44 bytes) | element table | attribute table | data table | strings
 *
 * All integers are 32-bit little-endian; offsets, counts and indexes are
 * signed, string offsets are unsigned and relative to the string area. The
 * Count of each table descriptor is the index of its last record (number of
 * records minus one). The string area begins with a NUL byte, so string
 * offset 0 is the empty string, and the image ends with the string area.
 *
 * The Tcfg functions open an image file or a memory image, validate it, and
 * answer tree queries over a private working copy. A handle may be locked,
 * which reloads a changed file (or a changed memory image) under the
 * handle's mutex.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_CFG_IMAGE_H
#define QNGSS_CFG_IMAGE_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- image format ------------------------------------------------------- */

#define QNGSS_CONFIG_VERSION 2
#define TCFG_HANDLE_TAG 0x13579BDF

typedef uint32_t stroffset_t;

typedef struct tblptr_struct {
    int32_t offset; /* byte offset of the table from the start of the image */
    int32_t Count;  /* index of the last record */
} tblptr_t;

typedef struct strptr_struct {
    int32_t offset; /* byte offset of the string area */
    int32_t Count;  /* number of distinct strings (informational) */
    int32_t Size;   /* size of the string area in bytes */
} strptr_t;

typedef struct QngssHeader_struct {
    int32_t QngssConfigVersion; /* must be 2 */
    uint32_t Sequence;          /* change counter; compared to detect a changed memory image */
    tblptr_t Element;
    tblptr_t Attribute;
    tblptr_t Data;
    strptr_t Strings;
} QngssHeader_t;

typedef struct tblindex_struct {
    int32_t index; /* first record of the range */
    int32_t Count; /* number of records in the range */
} tblindex_t;

typedef struct QngssElement_struct {
    int32_t Depth;
    int32_t ParentId;
    stroffset_t ElementName;
    tblindex_t Element; /* children */
    tblindex_t Attribute;
    tblindex_t Data;
} QngssElement_t;

typedef struct QngssAttribute_struct {
    stroffset_t AttributeName;
    stroffset_t AttributeValue;
} QngssAttribute_t;

typedef struct QngssData_struct {
    stroffset_t DataToken;
} QngssData_t;

/* Record sizes on disk (the structures above have exactly these sizes). */
#define QNGSS_HEADER_SIZE 44
#define QNGSS_ELEMENT_SIZE 36
#define QNGSS_ATTRIBUTE_SIZE 8
#define QNGSS_DATA_SIZE 4

/* ---- handles ------------------------------------------------------------ */

typedef enum tcfg_openflags_enum {
    TCFG_OPEN_NONE = 0,
    TCFG_OPEN_DYNAMIC = 1 /* give the handle a mutex */
} tcfg_openflags_t;

typedef enum tcfg_phase_enum {
    TCFG_UPDATE_LOCK = 0,
    TCFG_UPDATE_UNLOCK = 1,
    TCFG_UPDATE_UPDATE = 2
} tcfg_phase_t;

/* Update callback: only the result of the TCFG_UPDATE_LOCK phase is looked
 * at; null stands for the image registered with the handle. */
typedef QngssHeader_t* (*tcfg_updatecb_f)(tcfg_phase_t phase, void* closure);

typedef void* tcfg_mutex_t; /* a heap-allocated POSIX mutex */

typedef struct tcfg_context_desc tcfg_context_desc;
typedef tcfg_context_desc* tcfg_handle_t;

typedef int (*tcfg_reload_f)(tcfg_handle_t handle);

struct tcfg_context_desc {
    int32_t iHeader;             /* TCFG_HANDLE_TAG while open, 0 after close */
    size_t ulFileHdrSize;        /* size in bytes of the working copy */
    QngssHeader_t* pFileHdr;     /* the working copy; every query reads it */
    void* pImage;                /* file: copy of the contents; memory: the caller's image */
    size_t ulImageSize;          /* bytes readable at pImage; 0: as its own header says */
    tcfg_mutex_t Mutex;          /* or NULL */
    tcfg_updatecb_f fUpdateProc; /* or NULL */
    void* pClosure;
    void* pFile;       /* never set; closed at close when set */
    char* pszFileName; /* NULL for a memory image */
    int iFlags;        /* tcfg_openflags_t */
    int bReleaseImage; /* never set; when set, close frees pImage */
    struct timespec timeLastMod;
    tcfg_reload_f fLocalUpdate; /* run by TcfgLock */
    int32_t iTrailer;           /* TCFG_HANDLE_TAG while open, 0 after close */
};

/* ---- result lists (malloc'd; the caller frees the array) ---------------- */

typedef struct ElementList_struct {
    int ElementId;
    char* pszElementName;
} ElementList_t;

typedef struct NameValueList_struct {
    char* pszName;
    char* pszValue;
} NameValueList_t;

typedef struct TokenList_struct {
    char* pszToken;
} TokenList_t;

/* Return codes of the int functions. */
#define TCFG_OK 0
#define TCFG_INVALID (-1) /* invalid handle or element, wrong version, mutex failure */
#define TCFG_NOMEM 1      /* memory exhausted, or data the element cannot answer */

/* ---- process-wide ------------------------------------------------------- */

/* The handle of the library's active configuration. */
extern tcfg_handle_t pTcfgHandle;
/* Header used by the handle-less query variants; unset (NULL) makes them
 * answer TCFG_INVALID. Whoever sets it vouches that the whole image
 * (Strings.offset + Strings.Size bytes) is readable behind it. */
extern QngssHeader_t* FileHeader;

/* ---- opening and closing ----------------------------------------------- */

/* A configuration file is a regular file of at most this many bytes: a larger
 * one is refused before anything of it is read (real images hold kilobytes),
 * so that opening one costs a bounded time and memory. */
#define TCFG_MAX_FILE_BYTES (16u * 1024u * 1024u)

tcfg_handle_t TcfgOpenFile(const char* path, tcfg_openflags_t flags);
/* Wraps a memory image; the image must outlive the handle. The image's
 * readable size is taken from its own header, so only images the caller
 * trusts (such as the built-in one) may be passed here. */
tcfg_handle_t TcfgOpenMappedImage(const void* image);
/* As TcfgOpenMappedImage, for an image of which exactly `size` bytes are
 * known to be readable: the header is validated against that size. */
tcfg_handle_t TcfgOpenMappedImageSized(const void* image, size_t size);
int TcfgIsImage(tcfg_handle_t handle, int* isImage);
tcfg_handle_t TcfgDuplicateHandle(tcfg_handle_t handle);
QngssHeader_t* TcfgGetFileHeader(tcfg_handle_t handle);
int TcfgCloseFile(tcfg_handle_t handle);

/* ---- updates ------------------------------------------------------------ */

int TcfgRegisterUpdateCallback(tcfg_handle_t handle, tcfg_updatecb_f proc, void* closure);
int TcfgIsUpdateNeeded(tcfg_handle_t handle);
int TcfgLock(tcfg_handle_t handle);
int TcfgUnlock(tcfg_handle_t handle);

/* ---- tree queries -------------------------------------------------------- */

int TcfgGetRootElement_r(tcfg_handle_t handle, int* elementId);
int TcfgGetElementName_r(tcfg_handle_t handle, int elementId, char** name);
int TcfgGetChildElement_r(tcfg_handle_t handle, int elementId, const char* name, int* childId);
int TcfgGetChildElements_r(tcfg_handle_t handle, int elementId, const char* name, int** ids,
                           int* count);
int TcfgEnumElements_r(tcfg_handle_t handle, int elementId, int* count, ElementList_t** list);
int TcfgGetAttribute_r(tcfg_handle_t handle, int elementId, const char* name, char** value);
int TcfgEnumAttributes_r(tcfg_handle_t handle, int elementId, int* count, NameValueList_t** list);
int TcfgGetData_r(tcfg_handle_t handle, int elementId, int* count, TokenList_t** list);
int TcfgGetDataCount_r(tcfg_handle_t handle, int elementId, int* count);
int TcfgGetDataEx_r(tcfg_handle_t handle, int elementId, int* count, TokenList_t** list);
int TcfCountTokens(const char* text);

/* Handle-less variants over FileHeader. */
int TcfgGetRootElement(int* elementId);
int TcfgGetElementName(int elementId, char** name);
int TcfgGetChildElement(int elementId, const char* name, int* childId);
int TcfgGetChildElements(int elementId, const char* name, int** ids, int* count);
int TcfgEnumElements(int elementId, int* count, ElementList_t** list);
int TcfgGetAttribute(int elementId, const char* name, char** value);
int TcfgEnumAttributes(int elementId, int* count, NameValueList_t** list);
int TcfgGetData(int elementId, int* count, TokenList_t** list);
int TcfgGetDataCount(int elementId, int* count);
int TcfgGetDataEx(int elementId, int* count, TokenList_t** list);

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_CFG_IMAGE_H */
