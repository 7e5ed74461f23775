// Reply buffers handed back for reuse.
//
// A long result arrives as a stream of replies of up to a few megabytes
// each. Receiving every one of them into fresh memory costs page faults and
// zeroing of new pages for each message; the pool hands the storage of a
// reply whose last holder let go to the next receive instead.
//
//   Bytes aby = pool->take();              // empty, with recycled capacity
//   ... receive into aby ...
//   SharedBytes p = pool->share(std::move(aby));
//   // when the last copy of p goes, its storage returns to the pool
//
// The pool keeps at most kMaxSpareMessageBuffers buffers of at most
// kMaxRecycledMessageBytes each; larger ones are freed as usual. It may be
// used from several threads, and outlives the buffers it shared (each holds
// the pool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quendralsql {

inline constexpr std::size_t kMaxSpareMessageBuffers = 2;
inline constexpr std::size_t kMaxRecycledMessageBytes = std::size_t{8} << 20;
// Storage of a buffer this long or longer is taken in whole granules; of a
// shorter one from kMessageBufferPage on, in whole pages (a bulk export's
// blocks of a thousand rows come in replies of some tens of kilobytes).
inline constexpr std::size_t kMessageBufferGranule = std::size_t{64} << 10;
inline constexpr std::size_t kMessageBufferPage = std::size_t{4} << 10;

class MessageBufferPool : public std::enable_shared_from_this<MessageBufferPool> {
public:
    using Buffer = std::vector<std::uint8_t>;

    // An empty buffer: a recycled one when the pool has one.
    Buffer take();
    // A buffer of uSize bytes to be overwritten whole: a recycled one keeps
    // its old bytes (only storage it never had is zeroed), so a receive into
    // it does not clear megabytes first.
    Buffer takeSized(std::size_t uSize);
    // The buffer, shared; its storage comes back to the pool with the last
    // copy.
    std::shared_ptr<const Buffer> share(Buffer aby);
    std::size_t spareCount() const;

private:
    struct SharedBuffer;
    void give(Buffer aby);

    mutable std::mutex m_mutex;
    std::vector<Buffer> m_aSpare;
};

}  // namespace quendralsql
