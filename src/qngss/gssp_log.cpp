// The logging switch of the security library: a level (0 delivers nothing,
// 1-5 deliver messages of that level and below) and a list of callbacks that
// receive each formatted message.
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"

using gssp_internal::fail;
using gssp_internal::ok;

// Delivers formatted log messages to a linked list of registered callbacks. One reader/writer
// lock, created on first use, guards the list and changes to the level. Registering, unregistering
// and setting the level take it exclusively, while delivery holds it shared for the whole walk, so
// no node can be freed under it. Callbacks therefore run with the lock held and must not call
// anything that takes it exclusively. gssp_log only packs its arguments for gssp_vlog, which
// formats once and passes the same text to each callback.
struct gssp_logging_callback_node {
    OM_uint32* pMinorStatus;
    gssp_logging_callback_f callback_functor;
    void* callback_var;
    gssp_logging_callback_node* next;
};

namespace {

// Includes the terminating NUL. A longer text is cut to 1023 characters and still delivered, since
// only a negative vsnprintf result counts as a failure.
constexpr std::size_t kMessageSize = 1024;

// Written under the exclusive lock; also read without it (atomic, so that
// such reads are well defined).
std::atomic<int> gssp_logging_level{0};
// Newest registration first. g_pLast is the oldest one, and both are null when the list is empty;
// both change only under the exclusive lock.
gssp_logging_callback_node* g_pHead = nullptr;
gssp_logging_callback_node* g_pLast = nullptr;
gssp_lock_t logrwlock = nullptr;
pthread_once_t g_logOnce = PTHREAD_ONCE_INIT;

void create_log_lock() {
    if (gssp_lock_create(nullptr, &logrwlock) != QNGSS_S_COMPLETE) {
        logrwlock = nullptr;
        // The logging path itself cannot carry this; say it once on stderr.
        std::fputs("security library: the logging lock could not be created\n", stderr);
    }
}

// pthread_once makes concurrent first callers wait until the lock has been created. A failed
// creation is not retried: the pointer stays null and later calls find logging not ready.
bool log_ready() {
    pthread_once(&g_logOnce, create_log_lock);
    return logrwlock != nullptr;
}

OM_uint32 not_ready(OM_uint32* pMinorStatus) {
    return fail(pMinorStatus, QNGSS_MIN_NO_LOGGING_CALLBACK, QNGSS_S_UNAVAILABLE);
}

}  // namespace

extern "C" {

// Calling this first is optional, because the functions that need the lock create it on demand
// through log_ready.
OM_uint32 gssp_logging_init(OM_uint32* pMinorStatus) {
    if (!log_ready()) {
        return fail(pMinorStatus, QNGSS_MIN_LOCK_BAD, QNGSS_S_FAILURE);
    }
    return ok(pMinorStatus);
}

OM_uint32 gssp_set_logging_level(OM_uint32* pMinorStatus, int Level) {
    if (!log_ready()) {
        return not_ready(pMinorStatus);
    }
    if (Level < 0 || Level > GSSP_LOG_LEVEL_MAX) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_FAILURE);
    }
    OM_uint32 major = gssp_lock_exclusive(pMinorStatus, logrwlock);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    gssp_logging_level = Level;
    major = gssp_lock_release(pMinorStatus, logrwlock, 0);
    return major != QNGSS_S_COMPLETE ? major : ok(pMinorStatus);
}

OM_uint32 gssp_get_logging_level(OM_uint32* pMinorStatus, int* pLevel) {
    if (!log_ready()) {
        return not_ready(pMinorStatus);
    }
    if (pLevel == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    OM_uint32 major = gssp_lock_shared(pMinorStatus, logrwlock);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    *pLevel = gssp_logging_level;
    major = gssp_lock_release(pMinorStatus, logrwlock, 1);
    return major != QNGSS_S_COMPLETE ? major : ok(pMinorStatus);
}

// Takes no lock and cannot fail, so it also works before the lock exists; it gives 0 until a level
// has been set.
int gssp_INT_get_logging_level(void) {
    return gssp_logging_level;
}

OM_uint32 gssp_register_logging_callback(OM_uint32* pMinorStatus, gssp_logging_callback_f pCallback,
                                         void* pClosure) {
    if (!log_ready()) {
        return not_ready(pMinorStatus);
    }
    if (pCallback == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NULL_LOGGING_CALLBACK, QNGSS_S_FAILURE);
    }
    // Allocated and filled before locking, which keeps the exclusive section down to the pointer
    // changes. If locking fails, the node is not yet linked and can simply be freed.
    auto* node = static_cast<gssp_logging_callback_node*>(
        std::calloc(1, sizeof(gssp_logging_callback_node)));
    if (node == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    node->pMinorStatus = pMinorStatus;
    node->callback_functor = pCallback;
    node->callback_var = pClosure;
    OM_uint32 major = gssp_lock_exclusive(pMinorStatus, logrwlock);
    if (major != QNGSS_S_COMPLETE) {
        std::free(node);
        return major;
    }
    // Pushed at the front, so after registering A and then B, B receives each message before A.
    // Duplicates are not filtered: a function registered twice is called twice.
    node->next = g_pHead;
    g_pHead = node;
    if (g_pLast == nullptr) {
        g_pLast = node;
    }
    major = gssp_lock_release(pMinorStatus, logrwlock, 0);
    return major != QNGSS_S_COMPLETE ? major : ok(pMinorStatus);
}

OM_uint32 gssp_unregister_logging_callback(OM_uint32* pMinorStatus,
                                           gssp_logging_callback_f pCallback) {
    if (!log_ready()) {
        return not_ready(pMinorStatus);
    }
    if (pCallback == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NULL_LOGGING_CALLBACK, QNGSS_S_FAILURE);
    }
    OM_uint32 major = gssp_lock_exclusive(pMinorStatus, logrwlock);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    const bool wasEmpty = g_pHead == nullptr;
    bool removed = false;
    gssp_logging_callback_node* prev = nullptr;
    // The walk continues after a match, so one call removes all registrations of the function,
    // whatever their closures. The successor is saved first because the node may be freed.
    for (gssp_logging_callback_node* node = g_pHead; node != nullptr;) {
        gssp_logging_callback_node* next = node->next;
        if (node->callback_functor == pCallback) {
            (prev == nullptr ? g_pHead : prev->next) = next;
            // When the tail goes, the last node kept becomes the tail. Removing C from C, A, C
            // first moves the head to A, then ends the list at A and sets g_pLast to A; if no node
            // is kept, prev is null and so is g_pLast.
            if (g_pLast == node) {
                g_pLast = prev;
            }
            std::free(node);
            removed = true;
        } else {
            // Only a kept node becomes the predecessor, so neighbouring matches are all unlinked
            // from the same place.
            prev = node;
        }
        node = next;
    }
    major = gssp_lock_release(pMinorStatus, logrwlock, 0);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    if (wasEmpty || !removed) {
        return fail(pMinorStatus, QNGSS_MIN_NO_LOGGING_CALLBACK, QNGSS_S_FAILURE);
    }
    return ok(pMinorStatus);
}

OM_uint32 gssp_vlog(int Level, const char* pszFormat, va_list args) {
    if (!log_ready()) {
        return QNGSS_S_UNAVAILABLE;
    }
    if (Level > gssp_logging_level && Level <= GSSP_LOG_LEVEL_MAX) {
        gssp_set_logging_level(nullptr, Level);
    }
    // Level 0, a level out of range or a null format delivers nothing, yet counts as success.
    if (Level <= 0 || Level > GSSP_LOG_LEVEL_MAX || pszFormat == nullptr) {
        return QNGSS_S_COMPLETE;
    }
    if (gssp_lock_shared(nullptr, logrwlock) != QNGSS_S_COMPLETE) {
        return QNGSS_S_FAILURE;
    }
    OM_uint32 major = QNGSS_S_COMPLETE;
    if (g_pHead != nullptr && gssp_logging_level >= Level) {
        char message[kMessageSize];
        std::memset(message, 0, sizeof message);
        if (std::vsnprintf(message, sizeof message, pszFormat, args) < 0) {
            major = QNGSS_S_FAILURE;
        } else {
            // A va_list can be consumed only once, so all callbacks share this one formatted text.
            // It lives on the stack, and a callback that needs it after returning must copy it.
            for (gssp_logging_callback_node* node = g_pHead; node != nullptr; node = node->next) {
                node->callback_functor(message, node->callback_var);
            }
        }
    }
    gssp_lock_release(nullptr, logrwlock, 1);
    return major;
}

OM_uint32 gssp_log(int Level, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    const OM_uint32 major = gssp_vlog(Level, pszFormat, args);
    va_end(args);
    return major;
}

}  // extern "C"
