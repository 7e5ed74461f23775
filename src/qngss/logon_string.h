/*
 * Logon-string component parsing (module qngssparse).
 *
 * A logon string names one or more principals, separated by '/':
 *
 *   entry    = user [ "@" realm ] [ "@@" password ]
 *
 * A backslash makes the next character ordinary. Inside a realm the escapes
 * of '/', '0' and ':' are refused; a backslash at the very end of an entry is
 * refused. The parser keeps a private copy of the input (zeroed before it is
 * freed, since it may hold passwords); every field is a view into that copy
 * and is NUL-terminated there.
 *
 * A second form parses the same grammar from UTF-16 text in the machine's
 * byte order; its field lengths are in octets and each field also carries
 * its character count (a surrogate pair counts once).
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_LOGON_STRING_H
#define QNGSS_LOGON_STRING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Which fields get their escapes resolved. */
typedef enum qnat_flags_enum {
    QNAT_FLAG_NONE = 0,
    QNAT_FLAG_UNESCAPE_USER = 1,
    QNAT_FLAG_UNESCAPE_PASSWORD = 2,
    QNAT_FLAG_UNESCAPE_REALM = 4,
    QNAT_FLAG_UNESCAPE_ALL = 7
} qnat_flags_t;

typedef enum qnat_state_enum {
    qnat_st_user = 0,
    qnat_st_realm = 1,
    qnat_st_password = 2,
    qnat_st_done = 3
} qnat_state_t;

typedef enum UTFMinorError_enum {
    UTFSourceComplete = 0,
    UTFInvalidParameter = 1,
    UTFSourceIllegal = 2,
    UTFSourceExhausted = 3
} UTFMinorError;

/* One field: a view into the parsed logon's copy. An absent field has a NULL
 * value and length 0. kb_characters is kept by the UTF-16 form only. */
typedef struct qnat_buffer_struct {
    void* kb_value;
    size_t kb_length;
    size_t kb_characters;
} qnat_buffer_t;

typedef struct kb_info_struct {
    qnat_buffer_t ki_user;
    qnat_buffer_t ki_password;
    qnat_buffer_t ki_realm;
} kb_info_t;

#define QNAT_LOGON_GROWTH 10u

typedef struct qnat_logon_s {
    uint32_t kl_max;         /* capacity of kl_component (10, grown by 10) */
    uint32_t kl_cur;         /* entries parsed */
    uint32_t kl_utf;         /* 1 when parsed from UTF-16 text */
    size_t kl_buflen;        /* octets of kl_buf */
    char* kl_buf;            /* private copy of the input */
    kb_info_t* kl_component; /* the entries */
} qnat_logon_s, *qnat_logon_t;

qnat_logon_t qnat_parse(const char* text, qnat_flags_t flags);
qnat_logon_t qnat_parse_utf16(const void* text, size_t octets, qnat_flags_t flags);

uint32_t qnat_get_count(const qnat_logon_s* logon);
qnat_buffer_t* qnat_get_user(qnat_logon_t logon, uint32_t index);
qnat_buffer_t* qnat_get_password(qnat_logon_t logon, uint32_t index);
qnat_buffer_t* qnat_get_realm(qnat_logon_t logon, uint32_t index);
int qnat_in_utf16(const qnat_logon_s* logon);
void qnat_free(qnat_logon_t logon);

/* Resolve the escapes of one field in place; 0 done, -1 for a NULL field. */
int qnat_unescape(qnat_buffer_t* field);
int qnat_utf16_unescape(qnat_buffer_t* field);

/* Parse one entry [start, end) of the copy; *end must be a NUL unit. Return 0
 * when the entry was added, -1 when it is refused. */
int qnat_parse_component(qnat_logon_t logon, char* start, char* end, qnat_flags_t flags);
int qnat_parse_utf16_component(qnat_logon_t logon, char* start, char* end, qnat_flags_t flags);

/* Octets of the next UTF-16 character at position (2 or 4), or 0 with the
 * reason in *error. */
size_t GetSizeOfNextUtf16Char(const void* position, const void* end, UTFMinorError* error);

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_LOGON_STRING_H */
