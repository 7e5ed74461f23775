// Call stacks: the addresses taken, the frames named from symbol tables, the
// stack text, and the symbol-table reader on well-formed and damaged files.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quendralsql/CallStack.h"
#include "quendralsql/ErrorUtil.h"
#include "support/TempDir.h"

using namespace quendralsql;

namespace probe {

// Each keeps its own frame: the asm statement after the call rules out a
// tail call.
__attribute__((noinline)) CallStack inner(int nSkip) {
    CallStack stack = CallStack::capture(nSkip);
    asm volatile("" ::: "memory");
    return stack;
}
__attribute__((noinline)) CallStack outer(int nSkip) {
    CallStack stack = inner(nSkip);
    asm volatile("" ::: "memory");
    return stack;
}
__attribute__((noinline)) CallStack deep(int nDepth) {
    CallStack stack = nDepth == 0 ? CallStack::capture(0) : deep(nDepth - 1);
    asm volatile("" ::: "memory");
    return stack;
}

}  // namespace probe

namespace {

__attribute__((noinline)) CallStack fileLocal() {
    CallStack stack = CallStack::capture(0);
    asm volatile("" ::: "memory");
    return stack;
}

std::string programName() {
    return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

// The function's address less its module's load address.
std::uintptr_t offsetOf(const void* pFunction) {
    Dl_info info{};
    EXPECT_NE(::dladdr(pFunction, &info), 0);
    return reinterpret_cast<std::uintptr_t>(pFunction) -
           reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

}  // namespace

TEST(CallStack, FramesNameTheCallersInnermostFirst) {
    const std::vector<StackFrame> aFrames = symbolizeStack(probe::outer(0));
    ASSERT_GE(aFrames.size(), 3u);
    EXPECT_EQ(aFrames[0].sFunction, "probe::inner");
    EXPECT_EQ(aFrames[1].sFunction, "probe::outer");
    EXPECT_EQ(aFrames[2].sFunction, "CallStack_FramesNameTheCallersInnermostFirst_Test::TestBody");
    for (const StackFrame& f : aFrames)
        EXPECT_FALSE(f.sFunction.empty() || f.sModule.empty()) << f.sFunction << " " << f.sModule;
    // The offset is the call's, inside the calling function of the program.
    EXPECT_EQ(aFrames[0].sModule, programName());
    const std::uintptr_t uInner = offsetOf(reinterpret_cast<const void*>(&probe::inner));
    EXPECT_GT(aFrames[0].uOffset, uInner);
    EXPECT_LT(aFrames[0].uOffset, uInner + 256);
    // No host interface in a program linked with the code itself.
    EXPECT_FALSE(aFrames[0].bLibraryExport);
}

TEST(CallStack, SkipLeavesOutTheInnerFrames) {
    const std::vector<StackFrame> aFrames = symbolizeStack(probe::outer(1));
    ASSERT_FALSE(aFrames.empty());
    EXPECT_EQ(aFrames[0].sFunction, "probe::outer");
}

TEST(CallStack, AtMostSixtyFourAddresses) {
    EXPECT_EQ(probe::deep(100).addresses().size(), kMaxStackAddresses);
    EXPECT_LT(probe::deep(3).addresses().size(), kMaxStackAddresses);
}

TEST(CallStack, FileLocalFunctionsKeepTheirSourceFile) {
    const std::vector<StackFrame> aFrames = symbolizeStack(fileLocal());
    ASSERT_FALSE(aFrames.empty());
    EXPECT_EQ(aFrames[0].sFunction, "(anonymous namespace)::fileLocal");
    EXPECT_EQ(aFrames[0].sSourceFile, "test_call_stack.cpp");
    // A global function is not tied to a file.
    const std::vector<StackFrame> aGlobal = symbolizeStack(probe::outer(0));
    ASSERT_FALSE(aGlobal.empty());
    EXPECT_EQ(aGlobal[0].sSourceFile, "");
}

TEST(CallStack, TextHasOneLinePerFrame) {
    const CallStack stack = probe::outer(0);
    const std::string s = stackText(stack);
    EXPECT_EQ(s.rfind("\n at probe::inner " + programName() + ":0x", 0), 0u) << s;
    const std::regex line(R"(^ at \S.* [^ ]+:0x[0-9a-f]+$)");
    std::size_t nLines = 0;
    for (std::size_t i = 1; i < s.size();) {
        const std::size_t j = std::min(s.find('\n', i), s.size());
        EXPECT_TRUE(std::regex_match(s.substr(i, j - i), line)) << s.substr(i, j - i);
        ++nLines;
        i = j + 1;
    }
    EXPECT_EQ(nLines, symbolizeStack(stack).size());
    EXPECT_EQ(stackText(CallStack()), "");
}

TEST(CallStack, NamedAlikeFromManyThreadsAtOnce) {
    const CallStack stack = probe::outer(0);
    const std::string sExpected = stackText(stack);
    std::vector<std::string> aTexts(8);
    std::vector<std::thread> aThreads;
    for (std::string& s : aTexts)
        aThreads.emplace_back([&stack, &s] { s = stackText(stack) + stackText(probe::outer(0)); });
    for (std::thread& t : aThreads)
        t.join();
    for (const std::string& s : aTexts)
        EXPECT_EQ(s.substr(0, sExpected.size()), sExpected);
}

TEST(FunctionName, SymbolNamesAsQualifiedNames) {
    struct Case {
        const char* szSymbol;
        const char* szName;
    } cases[] = {
        {"_ZN2ns4Type6methodEi", "ns::Type::method"},
        {"_ZNK2ns4Type3getEv", "ns::Type::get"},
        {"_ZN2ns1fEv.constprop.0", "ns::f"},
        {"_ZN2ns1fEv.cold", "ns::f"},
        {"_ZN2ns1fEv.isra.0.cold", "ns::f"},
        {"_ZN2nsltERKNS_1AES2_", "ns::operator<"},
        {"_ZN2ns4makeIiEENS_5ErrorEv", "ns::make<int>"},
        {"_ZN12_GLOBAL__N_14stepEv", "(anonymous namespace)::step"},
        {"goCreateConnection", "goCreateConnection"},
        {"goCreateConnection.cold", "goCreateConnection"},
        {"_Zbroken", "_Zbroken"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(functionName(c.szSymbol), c.szName) << c.szSymbol;
}

// ---- the symbol-table reader --------------------------------------------------------

namespace {

// A small ELF file of this process's kind with a full symbol table:
//   1 FILE "a.cpp" (local)       2 FUNC (anonymous namespace)::step  0x1000, 0x20 bytes (local)
//   3 FUNC ns::Type::method      0x1100, 0x80 bytes
//   4 FUNC plain_c               0x1200, size unknown
//   5 OBJECT table               0x3000, 8 bytes
//   6 FUNC printf                undefined
// Sections: 0 null, 1 .strtab, 2 .symtab, 3 .shstrtab.
class ElfFixture {
public:
    ElfFixture() {
        addString("");
        const std::uint32_t uFile = addString("a.cpp");
        const std::uint32_t uStep = addString("_ZN12_GLOBAL__N_14stepEv");
        const std::uint32_t uMethod = addString("_ZN2ns4Type6methodEi");
        const std::uint32_t uPlain = addString("plain_c");
        const std::uint32_t uTable = addString("table");
        const std::uint32_t uPrintf = addString("printf");
        m_aSymbols = {
            {},
            symbol(uFile, STB_LOCAL, STT_FILE, SHN_ABS, 0, 0),
            symbol(uStep, STB_LOCAL, STT_FUNC, 5, 0x1000, 0x20),
            symbol(uMethod, STB_GLOBAL, STT_FUNC, 5, 0x1100, 0x80),
            symbol(uPlain, STB_GLOBAL, STT_FUNC, 5, 0x1200, 0),
            symbol(uTable, STB_GLOBAL, STT_OBJECT, 6, 0x3000, 8),
            symbol(uPrintf, STB_GLOBAL, STT_FUNC, SHN_UNDEF, 0, 0),
        };
        layOut();
    }

    std::string bytes() const { return m_sBytes; }
    // Where the section headers and the symbol table start in the file.
    std::size_t sectionHeaders() const { return m_uSections; }
    std::size_t symbols() const { return m_uSymbols; }
    std::size_t strings() const { return m_uStrings; }
    std::size_t stringsSize() const { return m_sStrings.size(); }

    static ElfW(Shdr) & header(std::string& s, std::size_t uAt, int nSection) {
        return *reinterpret_cast<ElfW(Shdr)*>(s.data() + uAt + nSection * sizeof(ElfW(Shdr)));
    }

private:
    std::uint32_t addString(const std::string& s) {
        const auto u = static_cast<std::uint32_t>(m_sStrings.size());
        m_sStrings += s;
        m_sStrings += '\0';
        return u;
    }
    static ElfW(Sym) symbol(std::uint32_t uName, unsigned uBind, unsigned uType,
                            std::uint16_t uSection, std::uint64_t uValue, std::uint64_t uSize) {
        ElfW(Sym) sym{};
        sym.st_name = uName;
        sym.st_info = static_cast<unsigned char>((uBind << 4) | uType);
        sym.st_shndx = uSection;
        sym.st_value = uValue;
        sym.st_size = uSize;
        return sym;
    }
    void append(const void* p, std::size_t n) { m_sBytes.append(static_cast<const char*>(p), n); }
    void align() {
        while (m_sBytes.size() % 8)
            m_sBytes += '\0';
    }

    void layOut() {
        ElfW(Ehdr) eh{};
        std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
        eh.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
        eh.e_ident[EI_DATA] = ELFDATA2LSB;
        eh.e_ident[EI_VERSION] = EV_CURRENT;
        eh.e_type = ET_DYN;
        eh.e_version = EV_CURRENT;
        eh.e_ehsize = sizeof eh;
        eh.e_shentsize = sizeof(ElfW(Shdr));
        eh.e_shnum = 4;
        eh.e_shstrndx = 3;
        append(&eh, sizeof eh);
        m_uStrings = m_sBytes.size();
        m_sBytes += m_sStrings;
        align();
        m_uSymbols = m_sBytes.size();
        append(m_aSymbols.data(), m_aSymbols.size() * sizeof(ElfW(Sym)));
        const std::size_t uNames = m_sBytes.size();
        const std::string sNames = std::string("\0.strtab\0.symtab\0.shstrtab\0", 27);
        m_sBytes += sNames;
        align();
        m_uSections = m_sBytes.size();
        ElfW(Shdr) aHeaders[4]{};
        aHeaders[1].sh_name = 1;
        aHeaders[1].sh_type = SHT_STRTAB;
        aHeaders[1].sh_offset = m_uStrings;
        aHeaders[1].sh_size = m_sStrings.size();
        aHeaders[2].sh_name = 9;
        aHeaders[2].sh_type = SHT_SYMTAB;
        aHeaders[2].sh_offset = m_uSymbols;
        aHeaders[2].sh_size = m_aSymbols.size() * sizeof(ElfW(Sym));
        aHeaders[2].sh_link = 1;
        aHeaders[2].sh_info = 3;
        aHeaders[2].sh_entsize = sizeof(ElfW(Sym));
        aHeaders[3].sh_name = 17;
        aHeaders[3].sh_type = SHT_STRTAB;
        aHeaders[3].sh_offset = uNames;
        aHeaders[3].sh_size = sNames.size();
        append(aHeaders, sizeof aHeaders);
        reinterpret_cast<ElfW(Ehdr)*>(m_sBytes.data())->e_shoff = m_uSections;
    }

    std::string m_sStrings;
    std::vector<ElfW(Sym)> m_aSymbols;
    std::string m_sBytes;
    std::size_t m_uStrings = 0;
    std::size_t m_uSymbols = 0;
    std::size_t m_uSections = 0;
};

}  // namespace

TEST(SymbolTableReader, FunctionsByAddress) {
    qsqltest::TempDir dir;
    const std::string sFile = dir.path("fixture.so");
    qsqltest::TempDir::writeFile(sFile, ElfFixture().bytes());
    struct Case {
        std::uintptr_t uAddress;
        const char* szName;
    } cases[] = {
        {0x0FFF, ""},  // before every function
        {0x1000, "(anonymous namespace)::step"},
        {0x101F, "(anonymous namespace)::step"},
        {0x1020, ""},  // past its size, before the next
        {0x1100, "ns::Type::method"},
        {0x117F, "ns::Type::method"},
        {0x1180, ""},
        {0x1200, "plain_c"},
        {0x2FFF, "plain_c"},  // a size that is not known runs on to the next function
        {0x3000, "plain_c"},  // data objects and undefined symbols are no functions
    };
    for (const Case& c : cases)
        EXPECT_EQ(functionAtAddress(sFile, c.uAddress), c.szName) << std::hex << c.uAddress;
}

TEST(SymbolTableReader, DamagedFilesNameNothing) {
    qsqltest::TempDir dir;
    const ElfFixture fixture;
    using Damage = std::function<void(std::string&)>;
    const std::size_t uSections = fixture.sectionHeaders();
    const auto symtab = [uSections](std::string& s) -> ElfW(Shdr) &
    { return ElfFixture::header(s, uSections, 2); };
    struct Case {
        const char* szName;
        Damage damage;
        std::uintptr_t uAddress;
    } cases[] = {
        {"empty", [](std::string& s) { s.clear(); }, 0x1000},
        {"header cut", [](std::string& s) { s.resize(20); }, 0x1000},
        {"section headers cut", [&](std::string& s) { s.resize(uSections + 10); }, 0x1000},
        {"not ELF", [](std::string& s) { s[1] = 'X'; }, 0x1000},
        {"other class",
         [](std::string& s) { s[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64; },
         0x1000},
        {"section headers beyond the end",
         [](std::string& s) { reinterpret_cast<ElfW(Ehdr)*>(s.data())->e_shoff = 1u << 30; },
         0x1000},
        {"many sections",
         [](std::string& s) { reinterpret_cast<ElfW(Ehdr)*>(s.data())->e_shnum = 0xFFFF; }, 0x1000},
        {"symbols beyond the end", [&](std::string& s) { symtab(s).sh_offset = 1u << 30; }, 0x1000},
        {"symbols longer than the file", [&](std::string& s) { symtab(s).sh_size = 1u << 30; },
         0x1000},
        {"misaligned symbols", [&](std::string& s) { symtab(s).sh_offset += 1; }, 0x1000},
        {"other entry size", [&](std::string& s) { symtab(s).sh_entsize = 0; }, 0x1000},
        {"string table out of range", [&](std::string& s) { symtab(s).sh_link = 40; }, 0x1000},
        {"string table of another type", [&](std::string& s) { symtab(s).sh_link = 2; }, 0x1000},
        {"name beyond the strings",
         [&](std::string& s) {
             reinterpret_cast<ElfW(Sym)*>(s.data() + fixture.symbols())[3].st_name = 1u << 20;
         },
         0x1100},
        {"unterminated last name",
         [&](std::string& s) {
             // "printf\0" is last: drop its terminator from the table.
             ElfFixture::header(s, uSections, 1).sh_size = fixture.stringsSize() - 1;
             reinterpret_cast<ElfW(Sym)*>(s.data() + fixture.symbols())[3].st_name =
                 static_cast<std::uint32_t>(fixture.stringsSize() - 7);
         },
         0x1100},
    };
    for (const Case& c : cases) {
        std::string s = fixture.bytes();
        c.damage(s);
        const std::string sFile = dir.path(std::string(c.szName) + ".so");
        qsqltest::TempDir::writeFile(sFile, s);
        EXPECT_EQ(functionAtAddress(sFile, c.uAddress), "") << c.szName;
    }
    EXPECT_EQ(functionAtAddress(dir.path("missing.so"), 0x1000), "");
    EXPECT_EQ(functionAtAddress(dir.dir(), 0x1000), "");  // a directory
}

// ---- modules loaded, unloaded and replaced ---------------------------------------------

namespace {

// A build of the stack plugin loaded from a file, unloaded with the object.
class LoadedPlugin {
public:
    explicit LoadedPlugin(const std::string& sPath)
        : m_sPath(sPath), m_p(::dlopen(sPath.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        EXPECT_NE(m_p, nullptr) << ::dlerror();
    }
    ~LoadedPlugin() { unload(); }
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    bool loaded() const { return m_p != nullptr; }

    // Unloads the module, and makes sure that the loader let go of it.
    void unload() {
        if (!m_p)
            return;
        EXPECT_EQ(::dlclose(m_p), 0);
        m_p = nullptr;
        EXPECT_EQ(::dlopen(m_sPath.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << m_sPath;
    }

    std::uintptr_t loadAddress() const { return info().first; }

    // The text of an error made with a frame of the plugin's on its stack.
    std::string errorText() const {
        using Callback = void (*)(void*);
        const auto pfCall =
            reinterpret_cast<void (*)(Callback, void*)>(::dlsym(m_p, "stack_plugin_call"));
        std::string s;
        if (pfCall)
            pfCall(
                [](void* p) {
                    *static_cast<std::string*>(p) = formatError(std::nullopt, "probe").text();
                },
                &s);
        return s;
    }

    // Checks that the text names the plugin's frame from the file loaded now: its module's
    // name and an offset inside its function.
    void expectFrameIn(const std::string& sText) const {
        const std::string sModule = std::filesystem::path(m_sPath).filename().string();
        const std::regex line("\n at stack_plugin_call " +
                              std::regex_replace(sModule, std::regex(R"([.])"), R"(\.)") +
                              ":0x([0-9a-f]+)");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(sText, m, line)) << sText;
        const std::uintptr_t uOffset = std::stoull(m[1].str(), nullptr, 16);
        const std::uintptr_t uFunction = info().second;
        EXPECT_GT(uOffset, uFunction) << sText;
        EXPECT_LT(uOffset, uFunction + 64) << sText;
    }

private:
    // The load address, and the offset of stack_plugin_call in the module.
    std::pair<std::uintptr_t, std::uintptr_t> info() const {
        void* pf = m_p ? ::dlsym(m_p, "stack_plugin_call") : nullptr;
        Dl_info i{};
        if (!pf || ::dladdr(pf, &i) == 0) {
            ADD_FAILURE() << "stack_plugin_call not found in " << m_sPath;
            return {};
        }
        const auto uBase = reinterpret_cast<std::uintptr_t>(i.dli_fbase);
        return {uBase, reinterpret_cast<std::uintptr_t>(pf) - uBase};
    }

    std::string m_sPath;
    void* m_p;
};

ino_t inodeOf(const std::string& sPath) {
    struct stat st {};
    EXPECT_EQ(::stat(sPath.c_str(), &st), 0) << sPath;
    return st.st_ino;
}

// Names a stack of this test's own, so that the module list is read again.
void nameAStack() {
    EXPECT_NE(formatError(std::nullopt, "probe").text().find("\n at "), std::string::npos);
}

}  // namespace

TEST(CallStackModules, AModuleReplacedInPlaceIsNamedFromItsNewFile) {
    // The large build is loaded and named, unloaded, overwritten in place (same file, same
    // inode) by the small build and loaded again, at the same address when the loader gives
    // it that. Its old symbol table lay past the new end of the file: reading it there would
    // kill the process with SIGBUS; the frame is named from the new file.
    qsqltest::TempDir dir;
    const std::string sPath = dir.path("stack_plugin.so");
    qsqltest::TempDir::writeFile(sPath, qsqltest::TempDir::readFile(QSQL_STACK_PLUGIN_LARGE));
    const ino_t uInode = inodeOf(sPath);
    std::uintptr_t uFirstAddress = 0;
    {
        LoadedPlugin plugin(sPath);
        ASSERT_TRUE(plugin.loaded());
        uFirstAddress = plugin.loadAddress();
        plugin.expectFrameIn(plugin.errorText());
    }
    const std::string sSmall = qsqltest::TempDir::readFile(QSQL_STACK_PLUGIN_SMALL);
    ASSERT_LT(sSmall.size() + 64 * 1024, std::filesystem::file_size(sPath));
    qsqltest::TempDir::writeFile(sPath, sSmall);
    ASSERT_EQ(inodeOf(sPath), uInode);
    ASSERT_EQ(std::filesystem::file_size(sPath), sSmall.size());

    LoadedPlugin plugin(sPath);
    ASSERT_TRUE(plugin.loaded());
    if (plugin.loadAddress() != uFirstAddress)
        std::cout << "note: the loader put the new build at another address\n";
    plugin.expectFrameIn(plugin.errorText());
    plugin.expectFrameIn(plugin.errorText());
}

TEST(CallStackModules, ModulesLoadedAndUnloadedLeaveNoSymbolTablesBehind) {
    // A thousand loads of the plugin, each from a file of its own and named once: once
    // unloaded, a module's table is let go.
    qsqltest::TempDir dir;
    const std::string sSmall = qsqltest::TempDir::readFile(QSQL_STACK_PLUGIN_SMALL);
    nameAStack();
    const std::size_t uBefore = keptSymbolTables();
    EXPECT_GT(uBefore, 0u);
    for (int i = 0; i < 1000; ++i) {
        const std::string sPath = dir.path("plugin_" + std::to_string(i) + ".so");
        qsqltest::TempDir::writeFile(sPath, sSmall);
        {
            LoadedPlugin plugin(sPath);
            ASSERT_TRUE(plugin.loaded());
            plugin.expectFrameIn(plugin.errorText());
        }
        std::filesystem::remove(sPath);
    }
    nameAStack();
    EXPECT_EQ(keptSymbolTables(), uBefore);
}

TEST(CallStackModules, ManyModulesLoadedAtOnceKeepAtMostTheLimit) {
    // More modules loaded at once than tables are kept: each is named right all the same,
    // the first ones again after the later ones pushed them out.
    qsqltest::TempDir dir;
    const std::string sSmall = qsqltest::TempDir::readFile(QSQL_STACK_PLUGIN_SMALL);
    std::vector<std::unique_ptr<LoadedPlugin>> aPlugins;
    for (std::size_t i = 0; i < kMaxSymbolTables + 8; ++i) {
        const std::string sPath = dir.path("many_" + std::to_string(i) + ".so");
        qsqltest::TempDir::writeFile(sPath, sSmall);
        aPlugins.push_back(std::make_unique<LoadedPlugin>(sPath));
        ASSERT_TRUE(aPlugins.back()->loaded());
        aPlugins.back()->expectFrameIn(aPlugins.back()->errorText());
        EXPECT_LE(keptSymbolTables(), kMaxSymbolTables);
    }
    for (const auto& p : aPlugins)
        p->expectFrameIn(p->errorText());
    EXPECT_LE(keptSymbolTables(), kMaxSymbolTables);
}

TEST(CallStack, TextHasALineWhenNoFrameIsNamed) {
    // Addresses in no function of any symbol table still give the text one line: the
    // innermost address, in no module here (a heap block), as is.
    const auto pBlock = std::make_unique<char[]>(64);
    const auto uAddress = reinterpret_cast<std::uintptr_t>(pBlock.get());
    const CallStack stack(std::vector<std::uintptr_t>{uAddress, uAddress + 8});
    EXPECT_TRUE(symbolizeStack(stack).empty());
    std::ostringstream os;
    os << std::hex << uAddress;
    EXPECT_EQ(stackText(stack), "\n at ?? ??:0x" + os.str());
}
