#include "platform/SecretText.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace platform {

void wipeString(std::string& s) noexcept {
    // The storage holds capacity() bytes and the terminator after them.
    OPENSSL_cleanse(s.data(), s.capacity());
    s.clear();
}

void wipeBytes(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0)
        OPENSSL_cleanse(p, n);
}

SecretText::SecretText(std::string_view s) {
    m_s.reserve(s.size());
    m_s.append(s);
}

SecretText::SecretText(std::string&& s) noexcept : m_s(std::move(s)) {
    // A text in the small buffer was copied, not moved: the source still holds it.
    wipeString(s);
}

SecretText::SecretText(SecretText&& o) noexcept : m_s(std::move(o.m_s)) {
    wipeString(o.m_s);
}

SecretText& SecretText::operator=(SecretText&& o) noexcept {
    if (this != &o) {
        // The assignment may hand this text's old storage to the source.
        wipeString(m_s);
        m_s = std::move(o.m_s);
        wipeString(o.m_s);
    }
    return *this;
}

SecretText::~SecretText() {
    wipeString(m_s);
}

void SecretText::reserve(std::size_t n) {
    if (n <= m_s.capacity())
        return;
    std::string sLarger;
    sLarger.reserve(n);
    sLarger.append(m_s);
    wipeString(m_s);
    m_s.swap(sLarger);
}

void SecretText::makeRoom(std::size_t uMore) {
    const std::size_t uNeeded = m_s.size() + uMore;
    if (uNeeded > m_s.capacity())
        reserve(std::max(uNeeded, 2 * m_s.capacity()));
}

SecretText& SecretText::append(std::string_view s) {
    makeRoom(s.size());
    m_s.append(s);
    return *this;
}

SecretText& SecretText::push_back(char c) {
    makeRoom(1);
    m_s.push_back(c);
    return *this;
}

void SecretText::clear() noexcept {
    wipeString(m_s);
}

}  // namespace platform
