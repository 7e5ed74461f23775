// Call stacks of the calling thread: taken cheaply when an error value is
// made, named only when a text is written.
//
// CallStack::capture keeps the return addresses and nothing else (a walk of
// the thread's frames through the unwind tables), so a stack that is never
// written costs that walk alone. symbolizeStack names the addresses from the
// symbol table of the module each falls in (the program or a shared object);
// a module's table is read from its file on first need and kept while the
// module stays loaded and its file unchanged (device, inode, size and
// modification time), at most kMaxSymbolTables of them. Debug information is
// never read: a frame names its function, its module and the offset of the
// call in that module, from which
//
//     addr2line -f -C -i -e <module> <offset>
//
// gives the source file and line (the installed library's debug information is
// in .debug/ beside it).
//
//     const CallStack stack = CallStack::capture(0);  // from the caller outwards
//     std::string s = stackText(stack);               // "\n at f libx.so.1:0x1c2d3" lines
//
// Every function here is safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quendralsql {

inline constexpr std::size_t kMaxStackAddresses = 64;

class CallStack {
public:
    CallStack() = default;
    // A stack of call addresses taken elsewhere, innermost first; at most
    // kMaxStackAddresses of them are kept.
    explicit CallStack(std::vector<std::uintptr_t> auAddresses);

    // Up to kMaxStackAddresses call addresses of the calling thread, innermost
    // first, starting at the function that called capture, nSkip frames of it
    // and its callers left out; at least the call of capture's caller when the
    // walk finds no frame.
    [[gnu::noinline]] static CallStack capture(int nSkip);

    std::span<const std::uintptr_t> addresses() const noexcept { return m_auAddresses; }
    bool empty() const noexcept { return m_auAddresses.empty(); }

private:
    // Each the address of a call instruction (a return address less one), so
    // that a call at the very end of a function names that function.
    std::vector<std::uintptr_t> m_auAddresses;
};

struct StackFrame {
    std::string sFunction;       // qualified name without parameters ("ns::Type::method")
    std::string sModule;         // base name of the program or shared object
    std::uintptr_t uOffset = 0;  // the call's address less the module's load address
    // The base name of the source file where the symbol table ties the
    // function to one (functions local to their file); empty otherwise.
    std::string sSourceFile;
    // A function that the shared library holding this code exports (its host
    // interface); never in a program linked with this code itself.
    bool bLibraryExport = false;
};

// The frames of the stack, innermost first; an address that falls in no
// function of a readable symbol table is left out.
std::vector<StackFrame> symbolizeStack(const CallStack& stack);

// "\n at <function> <module>:0x<offset>" for each frame of the stack. A stack
// with addresses has at least one line: when no frame is named, its innermost
// address as "\n at ?? <module>:0x<offset>", or "\n at ?? ??:0x<address>"
// outside every module.
std::string stackText(const CallStack& stack);

// At most this many modules' symbol tables are kept at once; a table let go is
// read again when a stack needs it.
inline constexpr std::size_t kMaxSymbolTables = 32;

// The number of modules whose symbol tables are kept now (for tests).
std::size_t keptSymbolTables();

// The qualified name of the function at a link-time address of an ELF file,
// read as stack frames are named: from the full symbol table, else the
// dynamic one. Empty when the file is not a readable ELF file of this
// process's kind, has no such table, or names no function there.
std::string functionAtAddress(const std::string& sFile, std::uintptr_t uAddress);

// A symbol name from a symbol table as a qualified function name: demangled,
// without parameters, qualifiers, return type or compiler clone suffixes
// ("_ZN2ns4Type6methodEi.constprop.0" -> "ns::Type::method").
std::string functionName(std::string_view sSymbol);

}  // namespace quendralsql
