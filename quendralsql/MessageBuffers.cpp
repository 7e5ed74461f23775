#include "quendralsql/MessageBuffers.h"

namespace quendralsql {

namespace {

std::size_t roundedCapacity(std::size_t uSize) {
    if (uSize < kMessageBufferPage)
        return uSize;
    const std::size_t uUnit = uSize < kMessageBufferGranule ? kMessageBufferPage
                                                            : kMessageBufferGranule;
    const std::size_t uRounded = (uSize + uUnit - 1) / uUnit;
    return uRounded > SIZE_MAX / uUnit ? uSize : uRounded * uUnit;
}

}  // namespace

MessageBufferPool::Buffer MessageBufferPool::takeSized(std::size_t uSize) {
    Buffer aby;
    {
        std::lock_guard lock(m_mutex);
        if (!m_aSpare.empty()) {
            aby = std::move(m_aSpare.back());
            m_aSpare.pop_back();
        }
    }
    // Storage too small for the message is let go before the new storage is
    // taken (a resize would hold both while it copies bytes nobody reads).
    // New storage is rounded up, so that the replies of a long result, each
    // a little longer or shorter than the one before, all fit the one buffer
    // (storage made to the byte would be let go and taken anew for every
    // longer one, and the heap would keep the old pages beside the new).
    if (aby.capacity() < uSize) {
        Buffer().swap(aby);
        aby.reserve(roundedCapacity(uSize));
    }
    aby.resize(uSize);
    return aby;
}

MessageBufferPool::Buffer MessageBufferPool::take() {
    Buffer aby = takeSized(0);
    return aby;
}

// A shared buffer, in one block with its count, and the pool it goes back to
// with its last holder.
struct MessageBufferPool::SharedBuffer {
    SharedBuffer(Buffer abyShared, std::shared_ptr<MessageBufferPool> pOwner)
        : aby(std::move(abyShared)), pPool(std::move(pOwner)) {}
    SharedBuffer(const SharedBuffer&) = delete;
    SharedBuffer& operator=(const SharedBuffer&) = delete;
    ~SharedBuffer() {
        try {
            pPool->give(std::move(aby));
        } catch (...) {
            // Not kept: freed with this.
        }
    }

    Buffer aby;
    std::shared_ptr<MessageBufferPool> pPool;
};

std::shared_ptr<const MessageBufferPool::Buffer> MessageBufferPool::share(Buffer aby) {
    auto pShared = std::make_shared<SharedBuffer>(std::move(aby), shared_from_this());
    return std::shared_ptr<const Buffer>(pShared, &pShared->aby);
}

std::size_t MessageBufferPool::spareCount() const {
    std::lock_guard lock(m_mutex);
    return m_aSpare.size();
}

void MessageBufferPool::give(Buffer aby) {
    if (aby.capacity() == 0 || aby.capacity() > kMaxRecycledMessageBytes)
        return;
    // The bytes stay: takeSized hands them out to be overwritten.
    std::lock_guard lock(m_mutex);
    if (m_aSpare.size() < kMaxSpareMessageBuffers)
        m_aSpare.push_back(std::move(aby));
}

}  // namespace quendralsql
