// A working copy of text that may hold a password or other logon secret: wiped when it
// goes out of scope (C++ only).
#ifndef QNGSS_SECRET_TEXT_H
#define QNGSS_SECRET_TEXT_H

#include <openssl/crypto.h>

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

private:
    std::string m_s;
};

#endif  // QNGSS_SECRET_TEXT_H
