// The journal: one JSON object per message the server received, kept in memory for
// in-process tests and, when a file is named, appended to it as one line per message.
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
    Journal() = default;
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    std::expected<void, std::string> openFile(const std::string& sPath);
    void record(const nlohmann::json& jEntry);
    std::vector<nlohmann::json> entries() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<nlohmann::json> m_aEntries;
    std::FILE* m_pFile = nullptr;
};

}  // namespace testdb
