#include "quendralsql/CallStack.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace quendralsql {

namespace {

// ---- capture ----------------------------------------------------------------------

struct UnwindWalk {
    std::array<std::uintptr_t, kMaxStackAddresses> auAddresses{};
    std::size_t uCount = 0;
    int nSkip = 0;
};

_Unwind_Reason_Code onUnwindFrame(_Unwind_Context* pContext, void* pData) {
    auto* pWalk = static_cast<UnwindWalk*>(pData);
    int bBeforeInstruction = 0;
    std::uintptr_t uAddress = _Unwind_GetIPInfo(pContext, &bBeforeInstruction);
    if (uAddress == 0)
        return _URC_END_OF_STACK;
    if (pWalk->nSkip > 0) {
        --pWalk->nSkip;
        return _URC_NO_REASON;
    }
    // A return address points after its call; a signal frame's address at
    // the interrupted instruction itself.
    if (!bBeforeInstruction)
        --uAddress;
    pWalk->auAddresses[pWalk->uCount++] = uAddress;
    return pWalk->uCount == kMaxStackAddresses ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// ---- loaded modules ---------------------------------------------------------------

class ModuleSymbols;

// A module mapped in the process: its file, where it was loaded and the
// address ranges of its code.
struct LoadedModule {
    std::string sPath;         // empty for the program
    std::uintptr_t uBias = 0;  // load address less link-time address
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> aCode;  // [start, end)

    bool contains(std::uintptr_t u) const {
        return std::any_of(aCode.begin(), aCode.end(),
                           [u](const auto& r) { return u >= r.first && u < r.second; });
    }
};

std::string_view baseName(std::string_view sPath) {
    const std::size_t i = sPath.find_last_of('/');
    return i == std::string_view::npos ? sPath : sPath.substr(i + 1);
}

// The file a module's symbols are read from: its path, or the program's own;
// none for a name without a folder (the kernel's virtual object).
std::string moduleFile(const std::string& sPath) {
    if (sPath.empty())
        return "/proc/self/exe";
    return sPath.find('/') == std::string::npos ? std::string() : sPath;
}

// The name a module goes by in stack lines: the base name of its file.
std::string moduleName(const std::string& sPath) {
    if (!sPath.empty())
        return std::string(baseName(sPath));
    std::array<char, 4096> acTarget{};
    const ssize_t n = ::readlink("/proc/self/exe", acTarget.data(), acTarget.size() - 1);
    return std::string(
        baseName(std::string_view(acTarget.data(), n > 0 ? static_cast<std::size_t>(n) : 0)));
}

// Which file a path named when it was opened: a file replaced, rewritten or
// grown since is another one.
struct FileIdentity {
    dev_t uDevice = 0;
    ino_t uInode = 0;
    off_t nSize = 0;
    std::int64_t nModifiedSeconds = 0;
    std::int64_t nModifiedNanoseconds = 0;

    bool operator==(const FileIdentity&) const = default;
};

// ---- symbol tables ---------------------------------------------------------------

// A file opened for reading (without waiting, should the path name a FIFO),
// closed with the object.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& sPath)
        : m_fd(sPath.empty() ? -1 : ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    ~ReadOnlyFile() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    int fd() const { return m_fd; }
    std::uint64_t size() const {
        const auto id = identity();
        return id ? static_cast<std::uint64_t>(id->nSize) : 0;
    }
    // None unless the file is open and a regular file.
    std::optional<FileIdentity> identity() const {
        struct stat st {};
        if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))
            return std::nullopt;
        return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                            st.st_mtim.tv_nsec};
    }
    // n bytes at the offset, all of them or false.
    bool read(std::uint64_t uOffset, void* p, std::size_t n) const {
        auto* pc = static_cast<char*>(p);
        while (n) {
            const ssize_t r = ::pread(m_fd, pc, n, static_cast<off_t>(uOffset));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            pc += r;
            n -= static_cast<std::size_t>(r);
            uOffset += static_cast<std::uint64_t>(r);
        }
        return true;
    }

private:
    int m_fd;
};

// A read-only mapping of part of a file, unmapped with the object.
class FileView {
public:
    FileView() = default;
    FileView(const ReadOnlyFile& file, std::uint64_t uOffset, std::size_t uSize) {
        const auto uPage = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        const std::uint64_t uStart = uOffset - uOffset % uPage;
        const std::size_t uLength = static_cast<std::size_t>(uOffset - uStart) + uSize;
        void* p =
            ::mmap(nullptr, uLength, PROT_READ, MAP_PRIVATE, file.fd(), static_cast<off_t>(uStart));
        if (p == MAP_FAILED)
            return;
        m_pMap = p;
        m_uMapLength = uLength;
        m_pData = static_cast<const char*>(p) + (uOffset - uStart);
        m_uSize = uSize;
    }
    ~FileView() {
        if (m_pMap)
            ::munmap(m_pMap, m_uMapLength);
    }
    FileView(const FileView&) = delete;
    FileView& operator=(const FileView&) = delete;

    const char* data() const { return m_pData; }
    std::size_t size() const { return m_uSize; }

private:
    void* m_pMap = nullptr;
    std::size_t m_uMapLength = 0;
    const char* m_pData = nullptr;
    std::size_t m_uSize = 0;
};

bool within(std::uint64_t uOffset, std::uint64_t uSize, std::uint64_t uFileSize) {
    return uOffset <= uFileSize && uSize <= uFileSize - uOffset;
}

bool nativeElf(const ElfW(Ehdr) & eh) {
    constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    constexpr unsigned char kData =
        __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    return std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == kClass &&
           eh.e_ident[EI_DATA] == kData && eh.e_shentsize == sizeof(ElfW(Shdr));
}

// The section headers of an ELF file of this process's kind; none when the
// file is of another kind or its headers lie outside it.
std::vector<ElfW(Shdr)> sectionHeaders(const ReadOnlyFile& file, std::uint64_t uFileSize) {
    ElfW(Ehdr) eh{};
    if (uFileSize < sizeof eh || !file.read(0, &eh, sizeof eh) || !nativeElf(eh))
        return {};
    const std::uint64_t uBytes = std::uint64_t{eh.e_shnum} * sizeof(ElfW(Shdr));
    if (!within(eh.e_shoff, uBytes, uFileSize))
        return {};
    std::vector<ElfW(Shdr)> aHeaders(eh.e_shnum);
    if (!file.read(eh.e_shoff, aHeaders.data(), static_cast<std::size_t>(uBytes)))
        return {};
    return aHeaders;
}

// The symbol table to read: the full one, else the dynamic one; its string
// table's index in *puStrings. Null when there is none that lies in the file.
const ElfW(Shdr) * symbolSection(const std::vector<ElfW(Shdr)>& aHeaders, std::uint64_t uFileSize,
                                 std::size_t* puStrings) {
    for (const ElfW(Word) uType : {SHT_SYMTAB, SHT_DYNSYM}) {
        for (const ElfW(Shdr) & sh : aHeaders) {
            if (sh.sh_type != uType)
                continue;
            if (sh.sh_entsize != sizeof(ElfW(Sym)) || sh.sh_offset % alignof(ElfW(Sym)) != 0 ||
                sh.sh_link >= aHeaders.size() || !within(sh.sh_offset, sh.sh_size, uFileSize))
                return nullptr;
            const ElfW(Shdr)& strings = aHeaders[sh.sh_link];
            if (strings.sh_type != SHT_STRTAB || strings.sh_size == 0 ||
                !within(strings.sh_offset, strings.sh_size, uFileSize))
                return nullptr;
            *puStrings = sh.sh_link;
            return &sh;
        }
    }
    return nullptr;
}

bool isFunction(const ElfW(Sym) & sym) {
    const unsigned uType = sym.st_info & 0xFu;  // the same packing in 32 and 64 bits
    return (uType == STT_FUNC || uType == STT_GNU_IFUNC) && sym.st_shndx != SHN_UNDEF &&
           sym.st_value != 0;
}

// A function of a symbol table: its entry, and the name of the source file
// the table lists it under (local functions only; 0 for none).
struct FunctionEntry {
    std::uint32_t uSymbol = 0;
    std::uint32_t uFile = 0;
};

// The function symbols of one module, read in place from a mapping of its
// file (the loader does not map the full symbol table): only a sorted index
// is made, and only the pages of the names looked up are read.
class ModuleSymbols {
public:
    // The module's (program's, for an empty path) symbols from its file.
    explicit ModuleSymbols(const std::string& sPath)
        : ModuleSymbols(sPath, ReadOnlyFile(moduleFile(sPath))) {}

    // The same from the module's file opened already.
    ModuleSymbols(const std::string& sPath, const ReadOnlyFile& file)
        : m_bSharedObject(!sPath.empty()), m_sName(moduleName(sPath)) {
        const std::uint64_t uFileSize = file.size();
        const std::vector<ElfW(Shdr)> aHeaders = sectionHeaders(file, uFileSize);
        std::size_t uStrings = 0;
        const ElfW(Shdr)* pSymbols = symbolSection(aHeaders, uFileSize, &uStrings);
        if (!pSymbols)
            return;
        const ElfW(Shdr)& strings = aHeaders[uStrings];
        const std::uint64_t uStart = std::min(pSymbols->sh_offset, strings.sh_offset);
        const std::uint64_t uEnd =
            std::max(pSymbols->sh_offset + pSymbols->sh_size, strings.sh_offset + strings.sh_size);
        m_view.emplace(file, uStart, static_cast<std::size_t>(uEnd - uStart));
        if (!m_view->data())
            return;
        m_aSymbols = {
            reinterpret_cast<const ElfW(Sym)*>(m_view->data() + (pSymbols->sh_offset - uStart)),
            static_cast<std::size_t>(pSymbols->sh_size / sizeof(ElfW(Sym)))};
        m_sStrings = {m_view->data() + (strings.sh_offset - uStart),
                      static_cast<std::size_t>(strings.sh_size)};
        index();
    }

    const std::string& name() const { return m_sName; }

    // The qualified name of the function (functionName of its symbol), made
    // once per function.
    const std::string& qualifiedName(const FunctionEntry& f) {
        auto [it, bNew] = m_mapNames.try_emplace(f.uSymbol);
        if (bNew)
            it->second = functionName(symbolName(f));
        return it->second;
    }

    // The function whose code holds the link-time address; null when none does.
    const FunctionEntry* find(std::uintptr_t uAddress) const {
        auto it = std::upper_bound(m_aByAddress.begin(), m_aByAddress.end(), uAddress,
                                   [this](std::uintptr_t u, const FunctionEntry& f) {
                                       return u < m_aSymbols[f.uSymbol].st_value;
                                   });
        if (it == m_aByAddress.begin())
            return nullptr;
        --it;
        const ElfW(Sym)& sym = m_aSymbols[it->uSymbol];
        if (sym.st_size != 0 && uAddress - sym.st_value >= sym.st_size)
            return nullptr;
        return &*it;
    }

    std::string_view symbolName(const FunctionEntry& f) const {
        return string(m_aSymbols[f.uSymbol].st_name);
    }
    std::string_view sourceFile(const FunctionEntry& f) const { return string(f.uFile); }
    // A global function of default visibility of a shared object.
    bool exported(const FunctionEntry& f) const {
        const ElfW(Sym)& sym = m_aSymbols[f.uSymbol];
        const unsigned uBind = sym.st_info >> 4;
        return m_bSharedObject && (uBind == STB_GLOBAL || uBind == STB_WEAK) &&
               (sym.st_other & 0x3u) == STV_DEFAULT;
    }

private:
    void index() {
        const std::size_t uCount = static_cast<std::size_t>(
            std::count_if(m_aSymbols.begin(), m_aSymbols.end(), isFunction));
        m_aByAddress.reserve(uCount);
        std::uint32_t uFile = 0;
        for (std::size_t i = 0;
             i < m_aSymbols.size() && i <= std::numeric_limits<std::uint32_t>::max(); ++i) {
            const ElfW(Sym)& sym = m_aSymbols[i];
            if ((sym.st_info & 0xFu) == STT_FILE)
                uFile = sym.st_name;
            else if (isFunction(sym))
                m_aByAddress.push_back(
                    {static_cast<std::uint32_t>(i), (sym.st_info >> 4) == STB_LOCAL ? uFile : 0});
        }
        std::sort(m_aByAddress.begin(), m_aByAddress.end(),
                  [this](const FunctionEntry& a, const FunctionEntry& b) {
                      const ElfW(Sym)& x = m_aSymbols[a.uSymbol];
                      const ElfW(Sym)& y = m_aSymbols[b.uSymbol];
                      return x.st_value != y.st_value ? x.st_value < y.st_value
                                                      : x.st_size > y.st_size;
                  });
    }

    // The string at an offset of the string table ("" when it does not end
    // inside the table).
    std::string_view string(std::uint64_t uOffset) const {
        if (uOffset == 0 || uOffset >= m_sStrings.size())
            return {};
        const std::string_view s = m_sStrings.substr(static_cast<std::size_t>(uOffset));
        const std::size_t uEnd = s.find('\0');
        return uEnd == std::string_view::npos ? std::string_view() : s.substr(0, uEnd);
    }

    const bool m_bSharedObject;
    std::string m_sName;
    std::optional<FileView> m_view;  // the symbol and string tables of the file
    std::span<const ElfW(Sym)> m_aSymbols;
    std::string_view m_sStrings;
    std::vector<FunctionEntry> m_aByAddress;
    std::unordered_map<std::uint32_t, std::string> m_mapNames;
};

// The modules of the process and the symbol tables read from their files. The
// list of modules is made again only when the loader has loaded or unloaded one
// since (its counts tell). A table is kept for a module while it stays loaded
// at the same place and its file is the one read (device, inode, size and
// modification time, checked once per list of modules), at most
// kMaxSymbolTables of them, the least recently used let go first; a table is
// read again whenever it is needed and not kept. One lock over all of it: a
// stack is named under it in one go.
class ModuleRegistry {
public:
    // Calls fn(function, module, offset, source file, library export) for
    // each address that names a function, in order. With bAtLeastOne, when
    // none does, once for the first address: function "??", its module's name
    // and offset, or "??" and the address itself when it lies in no module.
    template <class Fn>
    void visitFrames(std::span<const std::uintptr_t> auAddresses, bool bAtLeastOne, Fn&& fn) {
        std::lock_guard lock(m_mutex);
        refresh();
        const auto uHere = reinterpret_cast<std::uintptr_t>(&symbolizeStack);
        bool bNamed = false;
        for (const std::uintptr_t uAddress : auAddresses) {
            const LoadedModule* pModule = find(uAddress);
            if (!pModule)
                continue;
            const std::shared_ptr<ModuleSymbols> pSymbols = symbolsOf(*pModule);
            const std::uintptr_t uOffset = uAddress - pModule->uBias;
            const FunctionEntry* pFunction = pSymbols->find(uOffset);
            if (!pFunction)
                continue;
            const std::string& sFunction = pSymbols->qualifiedName(*pFunction);
            if (sFunction.empty())
                continue;
            bNamed = true;
            fn(sFunction, pSymbols->name(), uOffset, baseName(pSymbols->sourceFile(*pFunction)),
               pSymbols->exported(*pFunction) && pModule->contains(uHere));
        }
        if (bNamed || !bAtLeastOne || auAddresses.empty())
            return;
        const std::uintptr_t uAddress = auAddresses.front();
        const LoadedModule* pModule = find(uAddress);
        const std::string sModule = pModule ? moduleName(pModule->sPath) : std::string("??");
        fn(std::string("??"), sModule, pModule ? uAddress - pModule->uBias : uAddress,
           std::string_view(), false);
    }

    std::size_t keptTables() {
        std::lock_guard lock(m_mutex);
        return m_mapKept.size();
    }

private:
    struct Scan {
        ModuleRegistry* pRegistry = nullptr;
        bool bFirst = true;
        bool bChanged = false;
        std::vector<LoadedModule> aModules;
    };

    // Where a module is loaded: its path and load bias.
    using Place = std::pair<std::string, std::uintptr_t>;

    struct KeptTable {
        std::optional<FileIdentity> identity;  // of the file the table was read from
        std::shared_ptr<ModuleSymbols> pSymbols;
        std::uint64_t uList = 0;  // the list of modules the identity was checked for
        std::uint64_t uUsed = 0;  // when it was last used
    };

    static int onModule(dl_phdr_info* pInfo, std::size_t uSize, void* pData) {
        auto* pScan = static_cast<Scan*>(pData);
        if (pScan->bFirst) {
            pScan->bFirst = false;
            constexpr std::size_t kCounts =
                offsetof(dl_phdr_info, dlpi_subs) + sizeof(pInfo->dlpi_subs);
            ModuleRegistry& r = *pScan->pRegistry;
            const bool bCounted = uSize >= kCounts;
            if (bCounted && r.m_bCounted && pInfo->dlpi_adds == r.m_uAdds &&
                pInfo->dlpi_subs == r.m_uSubs)
                return 1;  // nothing loaded or unloaded since the last scan
            pScan->bChanged = true;
            r.m_bCounted = bCounted;
            r.m_uAdds = bCounted ? pInfo->dlpi_adds : 0;
            r.m_uSubs = bCounted ? pInfo->dlpi_subs : 0;
        }
        LoadedModule m;
        // The program comes first, without a name.
        if (!pScan->aModules.empty() && pInfo->dlpi_name)
            m.sPath = pInfo->dlpi_name;
        m.uBias = pInfo->dlpi_addr;
        for (ElfW(Half) i = 0; i < pInfo->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = pInfo->dlpi_phdr[i];
            if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X))
                m.aCode.emplace_back(m.uBias + ph.p_vaddr, m.uBias + ph.p_vaddr + ph.p_memsz);
        }
        pScan->aModules.push_back(std::move(m));
        return 0;
    }

    // A new list of modules lets go of the tables of modules no longer loaded
    // where they were.
    void refresh() {
        Scan scan;
        scan.pRegistry = this;
        ::dl_iterate_phdr(onModule, &scan);
        if (!scan.bChanged)
            return;
        m_aModules = std::move(scan.aModules);
        ++m_uList;
        std::set<Place> setLoaded;
        for (const LoadedModule& m : m_aModules)
            setLoaded.emplace(m.sPath, m.uBias);
        std::erase_if(m_mapKept, [&](const auto& kv) { return !setLoaded.contains(kv.first); });
    }

    const LoadedModule* find(std::uintptr_t uAddress) const {
        const auto it = std::find_if(m_aModules.begin(), m_aModules.end(),
                                     [&](const LoadedModule& m) { return m.contains(uAddress); });
        return it == m_aModules.end() ? nullptr : &*it;
    }

    // The module's table: the one kept when its file is still the one read,
    // else read now (and kept when the file is a regular one).
    std::shared_ptr<ModuleSymbols> symbolsOf(const LoadedModule& m) {
        const Place place{m.sPath, m.uBias};
        auto it = m_mapKept.find(place);
        if (it != m_mapKept.end() && it->second.uList == m_uList) {
            it->second.uUsed = ++m_uUses;
            return it->second.pSymbols;
        }
        const ReadOnlyFile file(moduleFile(m.sPath));
        const std::optional<FileIdentity> identity = file.identity();
        if (it != m_mapKept.end() && identity && it->second.identity == identity) {
            it->second.uList = m_uList;
            it->second.uUsed = ++m_uUses;
            return it->second.pSymbols;
        }
        auto pSymbols = std::make_shared<ModuleSymbols>(m.sPath, file);
        if (!identity) {
            if (it != m_mapKept.end())
                m_mapKept.erase(it);
            return pSymbols;
        }
        if (it == m_mapKept.end()) {
            makeRoom();
            it = m_mapKept.emplace(place, KeptTable{}).first;
        }
        it->second = KeptTable{identity, pSymbols, m_uList, ++m_uUses};
        return pSymbols;
    }

    // Lets go of the least recently used table when as many as allowed are kept.
    void makeRoom() {
        if (m_mapKept.size() < kMaxSymbolTables)
            return;
        const auto it = std::min_element(
            m_mapKept.begin(), m_mapKept.end(),
            [](const auto& a, const auto& b) { return a.second.uUsed < b.second.uUsed; });
        m_mapKept.erase(it);
    }

    std::mutex m_mutex;
    bool m_bCounted = false;
    unsigned long long m_uAdds = 0;
    unsigned long long m_uSubs = 0;
    std::vector<LoadedModule> m_aModules;
    std::uint64_t m_uList = 0;  // counts the lists of modules made
    std::uint64_t m_uUses = 0;  // counts the uses of kept tables
    std::map<Place, KeptTable> m_mapKept;
};

ModuleRegistry& moduleRegistry() {
    static ModuleRegistry s_registry;
    return s_registry;
}

// ---- names -----------------------------------------------------------------------

std::string demangle(std::string_view sSymbol) {
    const std::string s(sSymbol);
    if (s.starts_with("_Z")) {
        int status = 0;
        std::unique_ptr<char, decltype(&std::free)> p(
            abi::__cxa_demangle(s.c_str(), nullptr, nullptr, &status), &std::free);
        if (p && status == 0)
            return p.get();
    }
    return s;
}

// "ns::Type::method(int, char const*) const" -> "ns::Type::method".
std::string stripParameters(std::string s) {
    for (;;) {
        bool bStripped = false;
        for (std::string_view sQual : {" const", " volatile", " &&", " &", " noexcept"}) {
            if (s.size() > sQual.size() && s.ends_with(sQual)) {
                s.resize(s.size() - sQual.size());
                bStripped = true;
            }
        }
        if (!bStripped)
            break;
    }
    if (!s.empty() && s.back() == ')') {
        int nDepth = 0;
        for (std::size_t i = s.size(); i-- > 0;) {
            if (s[i] == ')')
                ++nDepth;
            else if (s[i] == '(' && --nDepth == 0) {
                s.resize(i);
                break;
            }
        }
    }
    // Template functions come with their return type in front
    // ("quendralsql::Error quendralsql::makeDriverError<int>"): keep the name
    // after the last blank outside brackets, unless it belongs to an operator.
    int nDepth = 0;
    for (std::size_t i = s.size(); i-- > 0;) {
        const char c = s[i];
        if (c == '>' || c == ')' || c == ']' || c == '}')
            ++nDepth;
        else if (c == '<' || c == '(' || c == '[' || c == '{')
            --nDepth;
        else if (c == ' ' && nDepth == 0) {
            if (std::string_view(s).substr(0, i).ends_with("operator"))
                continue;
            return s.substr(i + 1);
        }
    }
    return s;
}

std::string hexText(std::uintptr_t u) {
    std::array<char, 2 * sizeof u> ac{};
    const auto [pEnd, ec] = std::to_chars(ac.data(), ac.data() + ac.size(), u, 16);
    (void)ec;
    return std::string(ac.data(), pEnd);
}

}  // namespace

// ---- capture -------------------------------------------------------------------------

CallStack CallStack::capture(int nSkip) {
    // The walk's first frame is this function's own.
    UnwindWalk walk;
    walk.nSkip = nSkip + 1;
    _Unwind_Backtrace(onUnwindFrame, &walk);
    CallStack stack;
    stack.m_auAddresses.assign(walk.auAddresses.begin(), walk.auAddresses.begin() + walk.uCount);
    // A walk that found no frame still has its caller's call.
    if (stack.m_auAddresses.empty())
        stack.m_auAddresses.push_back(
            reinterpret_cast<std::uintptr_t>(
                __builtin_extract_return_addr(__builtin_return_address(0))) -
            1);
    return stack;
}

CallStack::CallStack(std::vector<std::uintptr_t> auAddresses)
    : m_auAddresses(std::move(auAddresses)) {
    if (m_auAddresses.size() > kMaxStackAddresses)
        m_auAddresses.resize(kMaxStackAddresses);
}

// ---- names ---------------------------------------------------------------------------

std::string functionName(std::string_view sSymbol) {
    if (!sSymbol.starts_with("_Z")) {
        // A C name, perhaps of a part the compiler split off ("f.cold", "f.part.0").
        return std::string(sSymbol.substr(0, sSymbol.find('.')));
    }
    std::string s = demangle(sSymbol);
    if (const std::size_t i = s.find(" [clone "); i != std::string::npos)
        s.resize(i);
    return stripParameters(std::move(s));
}

std::string functionAtAddress(const std::string& sFile, std::uintptr_t uAddress) {
    if (sFile.empty())
        return {};
    const ModuleSymbols symbols(sFile);
    const FunctionEntry* pFunction = symbols.find(uAddress);
    return pFunction ? functionName(symbols.symbolName(*pFunction)) : std::string();
}

std::vector<StackFrame> symbolizeStack(const CallStack& stack) {
    std::vector<StackFrame> aFrames;
    if (stack.empty())
        return aFrames;
    moduleRegistry().visitFrames(
        stack.addresses(), false,
        [&](const std::string& sFunction, const std::string& sModule, std::uintptr_t uOffset,
            std::string_view sSourceFile, bool bLibraryExport) {
            aFrames.push_back(
                StackFrame{sFunction, sModule, uOffset, std::string(sSourceFile), bLibraryExport});
        });
    return aFrames;
}

std::size_t keptSymbolTables() {
    return moduleRegistry().keptTables();
}

std::string stackText(const CallStack& stack) {
    std::string s;
    if (stack.empty())
        return s;
    moduleRegistry().visitFrames(stack.addresses(), true,
                                 [&](const std::string& sFunction, const std::string& sModule,
                                     std::uintptr_t uOffset, std::string_view, bool) {
                                     s += "\n at ";
                                     s += sFunction;
                                     s += ' ';
                                     s += sModule;
                                     s += ":0x";
                                     s += hexText(uOffset);
                                 });
    return s;
}

}  // namespace quendralsql
