/*
 * A stand-in for the system GSS-API library that exports only some of its
 * entry points, for the Kerberos mechanism's binding tests. Its context
 * legs are scripted:
 *
 *   init_sec_context, first call   -> token "AP-REQ", CONTINUE_NEEDED
 *   later call with token "AP-REP" -> no token, COMPLETE
 *   later call with anything else  -> FAILURE, minor 0x96C73A22
 *
 * wrap puts "W:" before the message; unwrap takes it off again. The library
 * has no get_mic, verify_mic, export_name, inquire_context and others.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Imitates a GSS-API library with plain heap objects and fixed answers, using its own type
   declarations instead of a system header, so their layout must match what the caller passes.
   Names are structs holding text, while credentials and contexts are one-byte allocations that
   serve only as non-null handles. Tokens and texts are allocated with malloc and go back through
   gss_release_buffer. The exported fake_ variables record arguments and live names for a test to
   read; they are plain globals without locking. */
typedef uint32_t OM_uint32;
typedef struct {
    size_t length;
    void* value;
} buffer_t;
typedef struct {
    OM_uint32 length;
    void* elements;
} oid_t;

/* Keeps a symbol visible to dynamic lookup even if the library is built with hidden visibility by
   default. */
#define EXPORT __attribute__((visibility("default")))

static int fill(buffer_t* b, const void* p, size_t n) {
    /* malloc(0) may return NULL, which would look like a failed allocation, so an empty result
       still gets one byte. On failure the length is left as it was. */
    b->value = malloc(n ? n : 1);
    if (b->value == NULL) {
        return 0;
    }
    memcpy(b->value, p, n);
    b->length = n;
    return 1;
}

EXPORT OM_uint32 gss_release_buffer(OM_uint32* minor, buffer_t* b) {
    *minor = 0;
    /* Clearing both fields after the free makes a second release of the same buffer harmless. */
    if (b != NULL) {
        free(b->value);
        b->value = NULL;
        b->length = 0;
    }
    return 0;
}

EXPORT OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status, int type, oid_t* mech,
                                    OM_uint32* context, buffer_t* out) {
    (void)mech;
    (void)type;
    *minor = 0;
    *context = 0;
    /* This is the minor code that a failing init_sec_context leg sets, so its text can be followed
       from the failure to the caller's message. The context is already 0, which tells the caller
       there is only one message. */
    if (status == 0x96C73A22u) {
        /* The length excludes the terminating zero. 0x000D0000 is the GSS routine error for a
           general failure, returned here when memory runs out. */
        return fill(out, "Fake ticket refused", 19) ? 0 : 0x000D0000u;
    }
    return fill(out, "Unknown code", 12) ? 0 : 0x000D0000u;
}

struct name {
    /* Holds up to 127 characters and a terminating zero. The fake_last_ name arrays have the same
       size, which keeps the strcpy calls into them within bounds. */
    char text[128];
};

/* The names imported and not yet released. */
EXPORT int fake_live_names;

EXPORT OM_uint32 gss_import_name(OM_uint32* minor, buffer_t* in, oid_t* type, void** out) {
    (void)type;
    /* The zeroed memory supplies the terminator, since the incoming buffer is counted and only its
       length bytes are copied. */
    struct name* n = calloc(1, sizeof *n);
    *minor = 0;
    /* A name of 128 bytes or more is refused because no room for the terminator would remain. free
       accepts the NULL of a failed calloc. */
    if (n == NULL || in->length >= sizeof n->text) {
        free(n);
        return 0x000D0000u;
    }
    memcpy(n->text, in->value, in->length);
    *out = n;
    /* Counted only after success, so the counter returns to 0 exactly when each imported name has
       been released. */
    ++fake_live_names;
    return 0;
}

EXPORT OM_uint32 gss_release_name(OM_uint32* minor, void** name) {
    *minor = 0;
    /* Releasing a NULL name is allowed and must not lower the counter. */
    if (*name != NULL) {
        --fake_live_names;
    }
    free(*name);
    *name = NULL;
    return 0;
}

EXPORT OM_uint32 gss_display_name(OM_uint32* minor, void* name, buffer_t* out, oid_t** type) {
    const struct name* n = name;
    *minor = 0;
    if (type != NULL) {
        *type = NULL;
    }
    return fill(out, n->text, strlen(n->text)) ? 0 : 0x000D0000u;
}

/* The name the last acquire_cred and init_sec_context calls were given. */
EXPORT char fake_last_cred_name[128];
EXPORT char fake_last_target_name[128];
EXPORT OM_uint32 fake_last_req_flags;

EXPORT OM_uint32 gss_acquire_cred(OM_uint32* minor, void* name, OM_uint32 time, void* mechs,
                                  int usage, void** cred, void** actual, OM_uint32* time_rec) {
    (void)time;
    (void)mechs;
    (void)usage;
    (void)actual;
    (void)time_rec;
    *minor = 0;
    /* The text is copied and the pointer is not kept, so a test can still read it after the caller
       has released the name. */
    strcpy(fake_last_cred_name, name != NULL ? ((struct name*)name)->text : "");
    *cred = malloc(1);
    return 0;
}

EXPORT OM_uint32 gss_release_cred(OM_uint32* minor, void** cred) {
    *minor = 0;
    free(*cred);
    *cred = NULL;
    return 0;
}

EXPORT OM_uint32 gss_init_sec_context(OM_uint32* minor, void* cred, void** ctx, void* target,
                                      oid_t* mech, OM_uint32 flags, OM_uint32 time, void* bindings,
                                      buffer_t* input, oid_t** actual, buffer_t* output,
                                      OM_uint32* ret_flags, OM_uint32* time_rec) {
    (void)cred;
    (void)mech;
    (void)time;
    (void)bindings;
    (void)actual;
    (void)ret_flags;
    (void)time_rec;
    *minor = 0;
    /* Cleared on each leg, so the legs that send no token leave a buffer the caller can release. */
    output->length = 0;
    output->value = NULL;
    /* Flags and target are recorded on each leg, so after several calls the values belong to the
       last one. */
    fake_last_req_flags = flags;
    strcpy(fake_last_target_name, target != NULL ? ((struct name*)target)->text : "");
    /* A NULL context marks the first leg, so the caller must start with NULL and pass the same
       handle back afterwards. The return value 1 is CONTINUE_NEEDED. */
    if (*ctx == NULL) {
        *ctx = malloc(1);
        return fill(output, "AP-REQ", 6) ? 1 : 0x000D0000u;
    }
    /* The input is read only on later legs, so the first one may come without an input buffer. */
    if (input->length == 6 && memcmp(input->value, "AP-REP", 6) == 0) {
        return 0;
    }
    *minor = 0x96C73A22u;
    return 0x000D0000u;
}

EXPORT OM_uint32 gss_delete_sec_context(OM_uint32* minor, void** ctx, buffer_t* out) {
    (void)out;
    *minor = 0;
    /* A context left by a failed leg is also freed here, since init_sec_context does not release
       it itself. */
    free(*ctx);
    *ctx = NULL;
    return 0;
}

EXPORT OM_uint32 gss_wrap(OM_uint32* minor, void* ctx, int conf, OM_uint32 qop, buffer_t* in,
                          int* conf_state, buffer_t* out) {
    (void)ctx;
    (void)qop;
    *minor = 0;
    /* The requested protection is merely echoed; the message stays readable in the output, so a
       test can compare it directly. */
    if (conf_state != NULL) {
        *conf_state = conf;
    }
    /* Two extra bytes for the prefix: "abc" with length 3 becomes "W:abc" with length 5. */
    out->value = malloc(in->length + 2);
    if (out->value == NULL) {
        return 0x000D0000u;
    }
    memcpy(out->value, "W:", 2);
    /* An empty message may have a NULL value, which must not be passed to memcpy. */
    if (in->length != 0) {
        memcpy((char*)out->value + 2, in->value, in->length);
    }
    out->length = in->length + 2;
    return 0;
}

EXPORT OM_uint32 gss_unwrap(OM_uint32* minor, void* ctx, buffer_t* in, buffer_t* out,
                            int* conf_state, OM_uint32* qop) {
    (void)ctx;
    *minor = 0;
    /* Reports 1 whatever value was given to wrap, because the wrapped bytes do not record it. */
    if (conf_state != NULL) {
        *conf_state = 1;
    }
    if (qop != NULL) {
        *qop = 0;
    }
    /* The length is tested first so that the comparison never reads past a shorter buffer. */
    if (in->length < 2 || memcmp(in->value, "W:", 2) != 0) {
        return 0x00060000u; /* bad MIC */
    }
    /* A bare "W:" leaves a length of 0, which fill turns into a valid empty buffer. */
    return fill(out, (char*)in->value + 2, in->length - 2) ? 0 : 0x000D0000u;
}
