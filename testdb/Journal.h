// The journal: one JSON object per message the server received, kept in memory for
// in-process tests (unless told not to keep them) and, when a file is named, appended to it
// as one line per message. A server that runs long journals to its file alone, so that
// what it received does not pile up in memory.
#pragma once

#include <cstdio>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testdb {

class Journal {
public:
    // bKeepEntries: entries() gives every entry recorded (else it is always empty)
    explicit Journal(bool bKeepEntries = true) : m_bKeepEntries(bKeepEntries) {}
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    std::expected<void, std::string> openFile(const std::string& sPath);
    void record(const nlohmann::json& jEntry);
    std::vector<nlohmann::json> entries() const;
    void clear();

private:
    const bool m_bKeepEntries;
    mutable std::mutex m_mutex;
    std::vector<nlohmann::json> m_aEntries;
    std::FILE* m_pFile = nullptr;
};

}  // namespace testdb
