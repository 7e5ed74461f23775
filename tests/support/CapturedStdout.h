// Standard output into a temporary file while it lives (or until restore()), for tests
// that read the library's log lines. text() reads what was written so far, also while the
// capture goes on. Nothing else may write to standard output meanwhile.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace testsupport {

class CapturedStdout {
public:
    CapturedStdout() {
        std::fflush(stdout);
        m_pFile = std::tmpfile();
        if (!m_pFile)
            return;
        m_nSaved = ::dup(STDOUT_FILENO);
        ::dup2(::fileno(m_pFile), STDOUT_FILENO);
    }
    ~CapturedStdout() {
        restore();
        if (m_pFile)
            std::fclose(m_pFile);
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    // Standard output is the old one again.
    void restore() {
        if (m_nSaved < 0)
            return;
        std::fflush(stdout);
        ::dup2(m_nSaved, STDOUT_FILENO);
        ::close(m_nSaved);
        m_nSaved = -1;
    }

    std::string text() const {
        std::string s;
        if (!m_pFile)
            return s;
        char ac[4096];
        for (off_t nOffset = 0;;) {
            const ssize_t n = ::pread(::fileno(m_pFile), ac, sizeof ac, nOffset);
            if (n <= 0)
                return s;
            s.append(ac, static_cast<std::size_t>(n));
            nOffset += n;
        }
    }

private:
    std::FILE* m_pFile = nullptr;
    int m_nSaved = -1;
};

}  // namespace testsupport
