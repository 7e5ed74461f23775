// Text that holds a secret (a password, logon data, a token, key material): every storage it
// ever used is overwritten before it goes back to the heap, also when it grows, moves, is
// reassigned or cleared, and its small in-object buffer when it is dropped. What is wiped is
// always the whole storage (its capacity), never only the bytes the text uses at the time.
//
//     SecretText sParams(std::string_view(pcConnectParams));   // a wiped copy
//     sParams.append(",");                                       // grows without a stale copy
//     for (char c : sValue) sParams.push_back(c);                // each growth wipes the old one
//     consume(sParams.view());
//
// Code that must hand the text on as a std::string reads str(); a copy made from it is the
// copier's to wipe (wipeString).
//
// Header-only: the security library and the driver share it without either linking the
// other. Its only dependency is OpenSSL's OPENSSL_cleanse, which both link.
#ifndef QNGSS_SECRET_TEXT_H
#define QNGSS_SECRET_TEXT_H

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qngss {

// Overwrites the bytes.
inline void wipeBytes(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0)
        OPENSSL_cleanse(p, n);
}

// Overwrites every byte the text's storage holds (its whole capacity, the small buffer
// included) and empties it; the storage itself stays with the text.
inline void wipeString(std::string& s) noexcept {
    // The storage holds capacity() bytes and the terminator after them.
    OPENSSL_cleanse(s.data(), s.capacity());
    s.clear();
}

// An allocator that wipes every block before it goes back to the heap: a container that uses
// it leaves no copy behind when it grows, moves its elements or goes. A std::string keeps a
// short text inside the object, so a container of texts needs it for its own nodes too.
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

// Text whose every byte lives in storage of the wiping allocator, from its first one on. A
// std::string keeps a short text (up to 15 bytes with libstdc++) inside the object, where no
// allocator sees it: dropping, moving, reassigning or growing such a string leaves the text in
// the object's own bytes. This one reserves allocator storage before it takes its first byte,
// so the object holds only where its text is, and every storage it leaves is wiped when it is
// released. Unlike SecretText it can be copied (each copy wipes its own).
//
//     platform::SecretMap map;
//     map["password"] = sPassword;          // no copy of it stays in the map's node
class WipedString {
public:
    WipedString() noexcept = default;
    // Implicit, as from a literal into a std::string.
    WipedString(const char* psz) : WipedString(std::string_view(psz)) {}
    explicit WipedString(std::string_view s) { assign(s); }
    WipedString(const WipedString& o) : WipedString(o.view()) {}
    // The source is left empty: its storage goes with the text.
    WipedString(WipedString&& o) noexcept = default;
    WipedString& operator=(const WipedString& o) {
        if (this != &o)
            assign(o.view());
        return *this;
    }
    // The source may keep this text's old storage; it wipes it when it releases it.
    WipedString& operator=(WipedString&& o) noexcept = default;
    WipedString& operator=(std::string_view s) { return assign(s); }
    WipedString& operator=(const char* psz) { return assign(psz); }
    ~WipedString() = default;

    // s may point into this text.
    WipedString& assign(std::string_view s) {
        makeRoom(s.size());
        m_s.assign(s.data(), s.size());
        return *this;
    }
    // s may point into this text.
    WipedString& append(std::string_view s) {
        makeRoom(m_s.size() + s.size());
        m_s.append(s.data(), s.size());
        return *this;
    }
    WipedString& push_back(char c) {
        makeRoom(m_s.size() + 1);
        m_s.push_back(c);
        return *this;
    }
    // Wipes the text and empties it; the storage stays for what comes next.
    void clear() noexcept {
        // The storage holds capacity() bytes and the terminator after them.
        wipeBytes(m_s.data(), m_s.capacity());
        m_s.clear();
    }

    std::string_view view() const noexcept { return {m_s.data(), m_s.size()}; }
    operator std::string_view() const noexcept { return view(); }
    const char* c_str() const noexcept { return m_s.c_str(); }
    const char* data() const noexcept { return m_s.data(); }
    std::size_t size() const noexcept { return m_s.size(); }
    std::size_t capacity() const noexcept { return m_s.capacity(); }
    bool empty() const noexcept { return m_s.empty(); }

    friend bool operator==(const WipedString& a, const WipedString& b) noexcept {
        return a.view() == b.view();
    }
    friend bool operator==(const WipedString& a, std::string_view b) noexcept {
        return a.view() == b;
    }
    friend bool operator==(const WipedString& a, const char* b) noexcept {
        return a.view() == std::string_view(b);
    }

private:
    using Storage = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

    // The most a string holds inside the object.
    static std::size_t inlineCapacity() noexcept { return Storage().capacity(); }

    // Moves an empty text that has never held a byte onto the allocator's storage before its
    // first byte comes; growth beyond that is the string's own, and each storage it leaves is
    // wiped by the allocator. Only an empty text is ever inside the object (a new one, or one
    // whose storage moved away), so the move copies no text.
    void makeRoom(std::size_t uNeeded) {
        if (m_s.capacity() <= inlineCapacity())
            m_s.reserve(std::max(uNeeded, inlineCapacity() + 1));
    }

    Storage m_s;
};

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view s) { append(s); }
    // Takes the text over; the source is left empty and wiped.
    explicit SecretText(std::string&& s) noexcept : m_s(std::move(s)) {
        // A text in the small buffer was copied, not moved: the source still holds it.
        wipeString(s);
    }
    SecretText(SecretText&& o) noexcept : m_s(std::move(o.m_s)) { wipeString(o.m_s); }
    SecretText& operator=(SecretText&& o) noexcept {
        if (this != &o) {
            // The assignment may hand this text's old storage to the source.
            wipeString(m_s);
            m_s = std::move(o.m_s);
            wipeString(o.m_s);
        }
        return *this;
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { wipeString(m_s); }

    const std::string& str() const noexcept { return m_s; }
    std::string_view view() const noexcept { return m_s; }
    operator std::string_view() const noexcept { return m_s; }
    const char* c_str() const noexcept { return m_s.c_str(); }
    // The bytes, to change in place (never to grow).
    char* data() noexcept { return m_s.data(); }
    std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(m_s.data()); }
    const std::uint8_t* bytes() const noexcept {
        return reinterpret_cast<const std::uint8_t*>(m_s.data());
    }
    std::size_t size() const noexcept { return m_s.size(); }
    std::size_t capacity() const noexcept { return m_s.capacity(); }
    bool empty() const noexcept { return m_s.empty(); }

    // Room for n bytes; a move to larger storage wipes the old one.
    void reserve(std::size_t n) {
        if (n <= m_s.capacity())
            return;
        std::string sLarger;
        sLarger.reserve(n);
        sLarger.append(m_s);
        wipeString(m_s);
        m_s.swap(sLarger);
    }
    // s must not point into this text.
    SecretText& append(std::string_view s) {
        makeRoom(s.size());
        m_s.append(s);
        return *this;
    }
    SecretText& append(const std::uint8_t* pby, std::size_t n) {
        return append(std::string_view(reinterpret_cast<const char*>(pby), n));
    }
    SecretText& push_back(char c) {
        makeRoom(1);
        m_s.push_back(c);
        return *this;
    }
    // Wipes the text and takes s in its place; s must not point into this text.
    SecretText& assign(std::string_view s) {
        clear();
        return append(s);
    }
    // Wipes the text and empties it; the storage stays for what comes next.
    void clear() noexcept { wipeString(m_s); }

    friend bool operator==(const SecretText& a, const SecretText& b) { return a.m_s == b.m_s; }
    friend bool operator==(const SecretText& a, std::string_view b) { return a.m_s == b; }

private:
    // Grows by doubling, as a string does, so that a text built a character at a time moves
    // (and wipes) its storage only a logarithmic number of times.
    void makeRoom(std::size_t uMore) {
        const std::size_t uNeeded = m_s.size() + uMore;
        if (uNeeded > m_s.capacity())
            reserve(std::max(uNeeded, 2 * m_s.capacity()));
    }

    std::string m_s;
};

}  // namespace qngss

#endif  // QNGSS_SECRET_TEXT_H
