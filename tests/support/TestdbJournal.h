// Reading the journal of the quendral-testdb program (--journal: one JSON object a line, a
// message as the server read it, before it acts on it) the way its rules match messages.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport {

// Whether a journal entry is the message jMatch names as a rule would: its "kind", and its
// "connection" (the entry's "conn") and "text_contains" (in the entry's "text") when given.
inline bool journalEntryMatches(const nlohmann::json& jEntry, const nlohmann::json& jMatch) {
    if (jEntry.value("kind", "") != jMatch.value("kind", ""))
        return false;
    if (jMatch.contains("connection") && jEntry.value("conn", 0) != jMatch["connection"].get<int>())
        return false;
    return !jMatch.contains("text_contains") ||
           jEntry.value("text", "").find(jMatch["text_contains"].get<std::string>()) !=
               std::string::npos;
}

// The entries a journal file gains, read as they come: each call hands out the complete
// lines written since the one before.
class JournalTail {
public:
    explicit JournalTail(std::string sPath) : m_sPath(std::move(sPath)) {}

    std::vector<nlohmann::json> next() {
        std::vector<nlohmann::json> a;
        std::ifstream in(m_sPath, std::ios::binary);
        if (!in)
            return a;
        in.seekg(static_cast<std::streamoff>(m_uRead));
        std::string sChunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t uStart = 0;
        for (std::size_t uEnd; (uEnd = sChunk.find('\n', uStart)) != std::string::npos;
             uStart = uEnd + 1) {
            auto j = nlohmann::json::parse(sChunk.substr(uStart, uEnd - uStart), nullptr, false);
            if (!j.is_discarded())
                a.push_back(std::move(j));
        }
        m_uRead += uStart;  // a line still being written is read next time
        return a;
    }

private:
    std::string m_sPath;
    std::size_t m_uRead = 0;
};

}  // namespace testsupport
