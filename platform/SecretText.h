// Text that holds a secret (a password, logon data, a token, key material): every storage it
// ever used is overwritten before it goes back to the heap, also when it grows, moves or is
// cleared, and its small in-object buffer when it is dropped.
//
//     SecretText sParams(std::string_view(pcConnectParams));   // a wiped copy
//     sParams.append(",");                                       // grows without a stale copy
//     consume(sParams.view());
//
// Code that must hand the text on as a std::string reads str(); a copy made from it is the
// copier's to wipe (wipeString).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// Overwrites every byte the text's storage holds (its whole capacity, the small buffer
// included) and empties it; the storage itself stays with the text.
void wipeString(std::string& s) noexcept;
// Overwrites the bytes.
void wipeBytes(void* p, std::size_t n) noexcept;

// An allocator that wipes every block before it goes back to the heap: a container that uses
// it leaves no copy behind when it grows, moves its elements or goes. A std::string keeps a
// short text inside the object, so a container of texts needs it for its own nodes too
// (SecretMap).
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipeBytes(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// Text whose storage is wiped whenever it is released; unlike SecretText it can be copied
// (each copy wipes its own) and has the whole interface of a string.
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Texts by name, some of them secret: the nodes (with the short texts inside them) and the
// values' storage are wiped when released.
using SecretMap = std::map<std::string, WipedString, std::less<>,
                           WipingAllocator<std::pair<const std::string, WipedString>>>;

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view s);
    // Takes the text over; the source is left empty and wiped.
    explicit SecretText(std::string&& s) noexcept;
    SecretText(SecretText&& o) noexcept;
    SecretText& operator=(SecretText&& o) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText();

    const std::string& str() const noexcept { return m_s; }
    std::string_view view() const noexcept { return m_s; }
    operator std::string_view() const noexcept { return m_s; }
    const char* c_str() const noexcept { return m_s.c_str(); }
    std::size_t size() const noexcept { return m_s.size(); }
    bool empty() const noexcept { return m_s.empty(); }

    // Room for n bytes; a move to larger storage wipes the old one.
    void reserve(std::size_t n);
    // s must not point into this text.
    SecretText& append(std::string_view s);
    SecretText& push_back(char c);
    // Wipes the text and empties it.
    void clear() noexcept;

    friend bool operator==(const SecretText& a, const SecretText& b) { return a.m_s == b.m_s; }
    friend bool operator==(const SecretText& a, std::string_view b) { return a.m_s == b; }

private:
    void makeRoom(std::size_t uMore);

    std::string m_s;
};

}  // namespace platform
