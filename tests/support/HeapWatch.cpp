#include "support/HeapWatch.h"

#include <execinfo.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QSQL_HEAPWATCH_SANITIZER 1
// The sanitizer runtime's allocator interface (its header is not shipped with every
// compiler).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*pfMalloc)(const volatile void*, std::size_t),
                                              void (*pfFree)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace testsupport {

namespace {

// ---- the blocks in use: an open-addressing table outside the heap -----------------------

struct Slot {
    std::uintptr_t uAddress;
    std::size_t uSize;
};

constexpr std::size_t kSlots = std::size_t{1} << 21;

class SpinLock {
public:
    void lock() {
        while (m_flag.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock() { m_flag.clear(std::memory_order_release); }

private:
    std::atomic_flag m_flag = ATOMIC_FLAG_INIT;
};

struct Guard {
    explicit Guard(SpinLock& l) : m_l(l) { m_l.lock(); }
    ~Guard() { m_l.unlock(); }
    SpinLock& m_l;
};

SpinLock g_lock;
Slot* g_pSlots = nullptr;
bool g_bTableFailed = false;
std::atomic<bool> g_bOverflow{false};

std::size_t slotOf(std::uintptr_t u) {
    return static_cast<std::size_t>((u >> 4) * 0x9E3779B97F4A7C15ull) & (kSlots - 1);
}

// Called with the lock held.
bool ensureTable() {
    if (g_pSlots != nullptr)
        return true;
    if (g_bTableFailed)
        return false;
    void* p = ::mmap(nullptr, kSlots * sizeof(Slot), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        g_bTableFailed = true;
        return false;
    }
    g_pSlots = static_cast<Slot*>(p);
    return true;
}

std::size_t g_uUsed = 0;

void remember(const void* p, std::size_t n) {
    if (p == nullptr)
        return;
    Guard guard(g_lock);
    if (!ensureTable())
        return;
    if (g_uUsed * 10 >= kSlots * 9) {
        g_bOverflow = true;
        return;
    }
    const auto u = reinterpret_cast<std::uintptr_t>(p);
    std::size_t i = slotOf(u);
    while (g_pSlots[i].uAddress != 0 && g_pSlots[i].uAddress != u)
        i = (i + 1) & (kSlots - 1);
    if (g_pSlots[i].uAddress == 0)
        ++g_uUsed;
    g_pSlots[i] = Slot{u, n};
}

// Removes the block (backward-shift deletion keeps every probe chain whole).
void forget(const void* p) {
    if (p == nullptr)
        return;
    Guard guard(g_lock);
    if (g_pSlots == nullptr)
        return;
    const auto u = reinterpret_cast<std::uintptr_t>(p);
    std::size_t i = slotOf(u);
    while (g_pSlots[i].uAddress != u) {
        if (g_pSlots[i].uAddress == 0)
            return;
        i = (i + 1) & (kSlots - 1);
    }
    std::size_t j = i;
    for (;;) {
        j = (j + 1) & (kSlots - 1);
        if (g_pSlots[j].uAddress == 0)
            break;
        const std::size_t k = slotOf(g_pSlots[j].uAddress);
        // Move j into the hole at i when its home k does not lie cyclically in (i, j].
        const bool bStays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (!bStays) {
            g_pSlots[i] = g_pSlots[j];
            i = j;
        }
    }
    g_pSlots[i] = Slot{0, 0};
    --g_uUsed;
}

// ---- the needles and the hits ----------------------------------------------------------

// arm() rewrites what the hooks search for while other threads free blocks. It takes the
// watch off (g_uNeedle 0), waits until no hook is searching any more, writes, and publishes the
// new needles with a release store of their length. A hook counts itself among the searchers
// before it looks at that length (both sequentially consistent), so either arm() sees it and
// waits for it, or the hook sees the watch off or the new needles whole.
std::array<char, HeapWatch::kMaxNeedle> g_acNeedle{};  // the needles, one after another
std::atomic<std::size_t> g_uNeedle{0};                 // their length together; 0: off
std::atomic<std::size_t> g_uSearching{0};
// The length of the pieces looked for, and where each piece starts in g_acNeedle.
std::size_t g_uPiece = 0;
std::size_t g_uPieces = 0;
std::array<std::size_t, HeapWatch::kMaxNeedle> g_auPieceAt{};
std::atomic<std::size_t> g_uFreedHits{0};

// The pieces are found with a rolling hash: each block position costs one hash update and one
// look into a bitmap of the pieces' hashes; only a position whose hash is the hash of a piece
// is compared.
constexpr std::uint64_t kHashBase = 0x100000001B3ull;
constexpr std::size_t kFilterBits = std::size_t{1} << 12;
std::array<std::uint64_t, HeapWatch::kMaxNeedle> g_auPieceHash{};
std::array<std::uint64_t, kFilterBits / 64> g_auFilter{};
std::uint64_t g_uTopPower = 1;  // kHashBase to the power g_uPiece - 1

std::size_t filterBit(std::uint64_t uHash) {
    return static_cast<std::size_t>(uHash >> 52);
}

std::uint64_t hashOf(const unsigned char* p, std::size_t n) {
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < n; ++i)
        u = u * kHashBase + p[i];
    return u;
}

// Runs search() while the needles stay as they are; false (search not run) while the watch is
// off. A free while the watch is off costs one load.
template <class F>
bool whileArmed(F search) {
    if (g_uNeedle.load(std::memory_order_relaxed) == 0)
        return false;
    g_uSearching.fetch_add(1, std::memory_order_seq_cst);
    const bool bArmed = g_uNeedle.load(std::memory_order_seq_cst) != 0;
    if (bArmed)
        search();
    g_uSearching.fetch_sub(1, std::memory_order_release);
    return bArmed;
}

// Takes the watch off and waits for the searches under way: the needles are then the
// caller's to rewrite.
void stopSearches() {
    g_uNeedle.store(0, std::memory_order_seq_cst);
    while (g_uSearching.load(std::memory_order_seq_cst) != 0)
        ::sched_yield();
}

// Where the block holds one of the pieces (nullptr: nowhere); *puLength is the length of what
// was found. Called only inside whileArmed().
const char* findNeedle(const void* pv, std::size_t n, std::size_t* puLength) {
    const std::size_t uPiece = g_uPiece;
    *puLength = uPiece;
    if (pv == nullptr || uPiece == 0 || n < uPiece)
        return nullptr;
    if (g_uPieces == 1)
        return static_cast<const char*>(
            ::memmem(pv, n, g_acNeedle.data() + g_auPieceAt[0], uPiece));
    const auto* p = static_cast<const unsigned char*>(pv);
    std::uint64_t uHash = hashOf(p, uPiece);
    for (std::size_t i = 0;; ++i) {
        const std::size_t uBit = filterBit(uHash);
        if ((g_auFilter[uBit / 64] >> (uBit % 64)) & 1) {
            for (std::size_t k = 0; k < g_uPieces; ++k) {
                if (g_auPieceHash[k] == uHash &&
                    std::memcmp(p + i, g_acNeedle.data() + g_auPieceAt[k], uPiece) == 0)
                    return reinterpret_cast<const char*>(p + i);
            }
        }
        if (i + uPiece >= n)
            return nullptr;
        uHash = (uHash - p[i] * g_uTopPower) * kHashBase + p[i + uPiece];
    }
}

constexpr std::size_t kStacks = 8;
constexpr int kFrames = 24;
struct Stack {
    int nFrames;
    std::array<void*, kFrames> apFrames;
};
std::array<Stack, kStacks> g_aStacks{};
std::atomic<std::size_t> g_uStacks{0};

thread_local bool t_bInWatch = false;

// What the last liveHits() found: the bytes around the text ('@' in its place).
struct Preview {
    std::size_t uSize;
    std::size_t uLength;
    std::array<char, 128> ac;
};
std::array<Preview, kStacks> g_aLive{};
std::size_t g_uLive = 0;

void noteStack() {
    const std::size_t i = g_uStacks.fetch_add(1);
    if (i >= kStacks)
        return;
    g_aStacks[i].nFrames = ::backtrace(g_aStacks[i].apFrames.data(), kFrames);
}

// Runs before the block goes back: its bytes are still the ones the program left there.
void beforeFree(const void* p, std::size_t n) {
    forget(p);
    if (t_bInWatch)
        return;
    whileArmed([p, n] {
        std::size_t uLength = 0;
        if (findNeedle(p, n, &uLength) == nullptr)
            return;
        t_bInWatch = true;
        g_uFreedHits.fetch_add(1);
        noteStack();
        t_bInWatch = false;
    });
}

}  // namespace

// ---- the hooks --------------------------------------------------------------------------

#ifdef QSQL_HEAPWATCH_SANITIZER

namespace {

void sanitizerMallocHook(const volatile void* p, std::size_t n) {
    remember(const_cast<const void*>(p), n);
}

void sanitizerFreeHook(const volatile void* pv) {
    const void* p = const_cast<const void*>(pv);
    beforeFree(p, p != nullptr ? __sanitizer_get_allocated_size(p) : 0);
}

[[maybe_unused]] const int g_nHooks =
    __sanitizer_install_malloc_and_free_hooks(&sanitizerMallocHook, &sanitizerFreeHook);

}  // namespace

#endif

}  // namespace testsupport

#ifndef QSQL_HEAPWATCH_SANITIZER

// The C library's allocator with every block noted and, before it is freed, searched. realloc
// always moves, so the block it leaves behind is searched like any other.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
    void* p = __libc_malloc(n);
    testsupport::remember(p, n);
    return p;
}

void* calloc(std::size_t uCount, std::size_t uSize) {
    void* p = __libc_calloc(uCount, uSize);
    testsupport::remember(p, uCount * uSize);
    return p;
}

void free(void* p) {
    if (p == nullptr)
        return;
    testsupport::beforeFree(p, ::malloc_usable_size(p));
    __libc_free(p);
}

void* realloc(void* p, std::size_t n) {
    if (p == nullptr)
        return malloc(n);
    if (n == 0) {
        free(p);
        return nullptr;
    }
    void* q = malloc(n);
    if (q == nullptr)
        return nullptr;
    const std::size_t uOld = ::malloc_usable_size(p);
    std::memcpy(q, p, uOld < n ? uOld : n);
    free(p);
    return q;
}

void* memalign(std::size_t uAlign, std::size_t n) {
    void* p = __libc_memalign(uAlign, n);
    testsupport::remember(p, n);
    return p;
}

void* aligned_alloc(std::size_t uAlign, std::size_t n) {
    return memalign(uAlign, n);
}

int posix_memalign(void** pp, std::size_t uAlign, std::size_t n) {
    if (uAlign < sizeof(void*) || (uAlign & (uAlign - 1)) != 0)
        return EINVAL;
    void* p = memalign(uAlign, n);
    if (p == nullptr)
        return ENOMEM;
    *pp = p;
    return 0;
}

void* valloc(std::size_t n) {
    return memalign(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), n);
}

void* pvalloc(std::size_t n) {
    const auto uPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return memalign(uPage, (n + uPage - 1) / uPage * uPage);
}
}

#endif

namespace testsupport {

namespace {

// Called with the lock held, inside whileArmed().
std::size_t searchLiveBlocks() {
    std::size_t uHits = 0;
    for (std::size_t i = 0; i < kSlots; ++i) {
        const Slot s = g_pSlots[i];
        const auto* p = reinterpret_cast<const char*>(s.uAddress);
        std::size_t uFound = 0;
        const char* pHit = s.uAddress != 0 ? findNeedle(p, s.uSize, &uFound) : nullptr;
        if (pHit == nullptr)
            continue;
        if (uHits < g_aLive.size()) {
            const std::size_t uAt = static_cast<std::size_t>(pHit - p);
            const std::size_t uFrom = uAt > 40 ? uAt - 40 : 0;
            const std::size_t uTo = std::min(s.uSize, uAt + uFound + 40);
            Preview& v = g_aLive[uHits];
            v.uSize = s.uSize;
            v.uLength = 0;
            for (std::size_t k = uFrom; k < uTo && v.uLength + 1 < v.ac.size(); ++k) {
                if (k == uAt) {
                    v.ac[v.uLength++] = '@';
                    k += uFound - 1;
                    continue;
                }
                const auto c = static_cast<unsigned char>(p[k]);
                v.ac[v.uLength++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
            }
        }
        ++uHits;
    }
    return uHits;
}

}  // namespace

void HeapWatch::arm(std::string_view sNeedle, std::size_t uPiece) {
    arm({sNeedle}, uPiece);
}

void HeapWatch::arm(std::initializer_list<std::string_view> asNeedles, std::size_t uPiece) {
    // The unwinder loads itself on its first use: that happens here, not inside a hook.
    void* apWarm[2];
    (void)::backtrace(apWarm, 2);
    stopSearches();
    // The needles one after another, as many bytes as fit; the pieces are the shortest
    // needle's length at most.
    std::array<std::string_view, kMaxNeedle> asCopied{};
    std::size_t uNeedles = 0;
    std::size_t uTotal = 0;
    std::size_t uShortest = kMaxNeedle;
    for (std::string_view s : asNeedles) {
        const std::size_t n = std::min(s.size(), kMaxNeedle - uTotal);
        if (n == 0)
            continue;
        std::memcpy(g_acNeedle.data() + uTotal, s.data(), n);
        asCopied[uNeedles++] = std::string_view(g_acNeedle.data() + uTotal, n);
        uTotal += n;
        uShortest = std::min(uShortest, n);
    }
    g_uPiece = uTotal == 0 ? 0 : uPiece == 0 || uPiece > uShortest ? uShortest : uPiece;
    g_uPieces = 0;
    g_auFilter.fill(0);
    g_uTopPower = 1;
    for (std::size_t i = 1; i < g_uPiece; ++i)
        g_uTopPower *= kHashBase;
    for (std::size_t j = 0; j < uNeedles && g_uPiece != 0; ++j) {
        const std::size_t uAt = static_cast<std::size_t>(asCopied[j].data() - g_acNeedle.data());
        for (std::size_t k = 0; k + g_uPiece <= asCopied[j].size(); ++k) {
            const auto* pby = reinterpret_cast<const unsigned char*>(g_acNeedle.data() + uAt + k);
            g_auPieceAt[g_uPieces] = uAt + k;
            g_auPieceHash[g_uPieces] = hashOf(pby, g_uPiece);
            const std::size_t uBit = filterBit(g_auPieceHash[g_uPieces]);
            g_auFilter[uBit / 64] |= std::uint64_t{1} << (uBit % 64);
            ++g_uPieces;
        }
    }
    g_uFreedHits = 0;
    g_uStacks = 0;
    g_uNeedle.store(uTotal, std::memory_order_release);
}

void HeapWatch::disarm() {
    stopSearches();
    ::explicit_bzero(g_acNeedle.data(), g_acNeedle.size());
    ::explicit_bzero(g_auPieceHash.data(), sizeof g_auPieceHash);
}

std::size_t HeapWatch::freedHits() {
    return g_uFreedHits.load();
}

std::size_t HeapWatch::liveHits() {
    // The blocks are searched under the lock, so none of them can go away meanwhile; the
    // bytes around the text tell which buffer each one is.
    std::size_t uHits = 0;
    Guard guard(g_lock);
    if (g_pSlots == nullptr)
        return 0;
    whileArmed([&uHits] { uHits = searchLiveBlocks(); });
    g_uLive = uHits;
    return uHits;
}

std::string HeapWatch::report() {
    std::string s;
    const std::size_t n = g_uStacks.load() < kStacks ? g_uStacks.load() : kStacks;
    for (std::size_t i = 0; i < n; ++i) {
        s += "freed block holding the text:\n";
        char** apsz = ::backtrace_symbols(g_aStacks[i].apFrames.data(), g_aStacks[i].nFrames);
        for (int f = 0; apsz != nullptr && f < g_aStacks[i].nFrames; ++f) {
            s += "  ";
            s += apsz[f];
            s += '\n';
        }
        std::free(apsz);
    }
    for (std::size_t i = 0; i < g_uLive && i < g_aLive.size(); ++i) {
        s += "block of " + std::to_string(g_aLive[i].uSize) + " bytes in use: ";
        s.append(g_aLive[i].ac.data(), g_aLive[i].uLength);
        s += '\n';
    }
    return s;
}

bool HeapWatch::complete() {
    return !g_bOverflow.load() && !g_bTableFailed;
}

}  // namespace testsupport
