// A working copy of text or bytes that may hold a password or other logon secret: wiped when it
// goes out of scope (C++ only). A caller that builds it piece by piece reserves the final size
// first, so that no reallocation leaves a copy behind.
//
// The driver's platform area keeps its own SecretText, compiled into that area's library: this
// library does not link the platform area and the platform area does not depend on this
// library, so one shared class would add a dependency between them one way or the other.
#ifndef QNGSS_SECRET_TEXT_H
#define QNGSS_SECRET_TEXT_H

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <string>

class SecretText {
public:
    SecretText() = default;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { Wipe(); }
    std::string& Get() { return m_s; }
    void Wipe() {
        if (!m_s.empty()) {
            OPENSSL_cleanse(m_s.data(), m_s.size());
        }
        m_s.clear();
    }

    // The byte view of the working copy.
    void Reserve(std::size_t uBytes) { m_s.reserve(uBytes); }
    void Append(const std::uint8_t* pbyFrom, std::size_t uBytes) {
        m_s.append(reinterpret_cast<const char*>(pbyFrom), uBytes);
    }
    void PushBack(std::uint8_t by) { m_s.push_back(static_cast<char>(by)); }
    std::uint8_t* Bytes() { return reinterpret_cast<std::uint8_t*>(m_s.data()); }
    std::size_t Size() const { return m_s.size(); }

private:
    std::string m_s;
};

#endif  // QNGSS_SECRET_TEXT_H
