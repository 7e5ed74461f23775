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
#include <string>
#include <string_view>

namespace platform {

// Overwrites every byte the text's storage holds (its whole capacity, the small buffer
// included) and empties it; the storage itself stays with the text.
void wipeString(std::string& s) noexcept;
// Overwrites the bytes.
void wipeBytes(void* p, std::size_t n) noexcept;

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
