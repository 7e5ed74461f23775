// Reader/writer locks with guard words, used for the framework's shared state.
#include <pthread.h>

#include <cstdlib>
#include <new>

#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"

using gssp_internal::fail;
using gssp_internal::ok;

// Wraps a pthread reader/writer lock between two guard words, so that later calls can check the
// block they were handed before touching the lock inside. Creation marks both words alive once the
// pthread lock exists; taking, releasing and destroying test them first and report
// QNGSS_MIN_LOCK_BAD on a mismatch. Each failing step has its own minor code beside the major
// status. The block lives on the heap from create until destroy frees it and clears the caller's
// handle.
struct gssp_lock_struct {
    OM_uint32 header;
    pthread_rwlock_t prwlock;
    OM_uint32 trailer;
};

namespace {

// Dereferences the pointer, so callers must rule out null first. Both words have to match, since
// damage from one side may reach only one of them.
bool alive(const gssp_lock_struct* lock) {
    return lock->header == GSSP_LOCK_ALIVE && lock->trailer == GSSP_LOCK_ALIVE;
}

}  // namespace

extern "C" {

OM_uint32 gssp_lock_create(OM_uint32* pMinorStatus, gssp_lock_t* ppLock) {
    if (ppLock == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_MEMORY_INACCESSIBLE, QNGSS_S_FAILURE);
    }
    auto* lock = static_cast<gssp_lock_struct*>(std::calloc(1, sizeof(gssp_lock_struct)));
    if (lock == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
    if (pthread_rwlock_init(&lock->prwlock, nullptr) != 0) {
        std::free(lock);
        return fail(pMinorStatus, QNGSS_MIN_LOCK_ALLOC_FAILED, QNGSS_S_FAILURE);
    }
    // Marked alive only after pthread_rwlock_init has succeeded; calloc left both words zero until
    // here.
    lock->header = GSSP_LOCK_ALIVE;
    lock->trailer = GSSP_LOCK_ALIVE;
    *ppLock = lock;
    return ok(pMinorStatus);
}

OM_uint32 gssp_lock_shared(OM_uint32* pMinorStatus, gssp_lock_t pLock) {
    if (pLock == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_MEMORY_INACCESSIBLE, QNGSS_S_FAILURE);
    }
    if (!alive(pLock)) {
        return fail(pMinorStatus, QNGSS_MIN_LOCK_BAD, QNGSS_S_FAILURE);
    }
    if (pthread_rwlock_rdlock(&pLock->prwlock) != 0) {
        return fail(pMinorStatus, QNGSS_MIN_LOCK_SHARED_FAILED, QNGSS_S_FAILURE);
    }
    return ok(pMinorStatus);
}

OM_uint32 gssp_lock_exclusive(OM_uint32* pMinorStatus, gssp_lock_t pLock) {
    if (pLock == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_MEMORY_INACCESSIBLE, QNGSS_S_FAILURE);
    }
    if (!alive(pLock)) {
        return fail(pMinorStatus, QNGSS_MIN_LOCK_BAD, QNGSS_S_FAILURE);
    }
    if (pthread_rwlock_wrlock(&pLock->prwlock) != 0) {
        return fail(pMinorStatus, QNGSS_MIN_LOCK_EXCLUSIVE_FAILED, QNGSS_S_FAILURE);
    }
    return ok(pMinorStatus);
}

// The mode flag is ignored because pthread_rwlock_unlock drops whichever hold the thread has,
// shared or exclusive.
OM_uint32 gssp_lock_release(OM_uint32* pMinorStatus, gssp_lock_t pLock, int /*fShared*/) {
    if (pLock == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_MEMORY_INACCESSIBLE, QNGSS_S_FAILURE);
    }
    if (!alive(pLock)) {
        return fail(pMinorStatus, QNGSS_MIN_LOCK_BAD, QNGSS_S_FAILURE);
    }
    if (pthread_rwlock_unlock(&pLock->prwlock) != 0) {
        return fail(pMinorStatus, QNGSS_MIN_LOCK_UNLOCK_FAILED, QNGSS_S_FAILURE);
    }
    return ok(pMinorStatus);
}

OM_uint32 gssp_lock_destroy(OM_uint32* pMinorStatus, gssp_lock_t* ppLock) {
    if (ppLock == nullptr || *ppLock == nullptr) {
        return fail(pMinorStatus, QNGSS_MIN_MEMORY_INACCESSIBLE, QNGSS_S_FAILURE);
    }
    gssp_lock_struct* lock = *ppLock;
    if (!alive(lock)) {
        return fail(pMinorStatus, QNGSS_MIN_LOCK_BAD, QNGSS_S_FAILURE);
    }
    // If this fails, the block stays allocated, its guards stay alive and the caller's handle is
    // unchanged.
    if (pthread_rwlock_destroy(&lock->prwlock) != 0) {
        return fail(pMinorStatus, QNGSS_MIN_LOCK_DESTROY_FAILED, QNGSS_S_FAILURE);
    }
    lock->header = GSSP_LOCK_DEAD;
    lock->trailer = GSSP_LOCK_DEAD;
    std::free(lock);
    *ppLock = nullptr;
    return ok(pMinorStatus);
}

}  // extern "C"
