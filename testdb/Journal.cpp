/*
 * Turns each entry into one line of JSON text that feeds both the in-memory list and the open
 * file. One mutex guards both, so they keep the same order.
 */
#include "testdb/Journal.h"

#include <cerrno>
#include <cstring>

namespace testdb {

Journal::~Journal() {
    if (m_pFile != nullptr) {
        std::fclose(m_pFile);
    }
}

std::expected<void, std::string> Journal::openFile(const std::string& sPath) {
    // Opened before the old file is closed, so a failed open leaves the journal writing to the
    // previous one.
    std::FILE* p = std::fopen(sPath.c_str(), "a");
    if (p == nullptr) {
        return std::unexpected("cannot open journal " + sPath + ": " + std::strerror(errno));
    }
    std::lock_guard lock(m_mutex);
    if (m_pFile != nullptr) {
        std::fclose(m_pFile);
    }
    m_pFile = p;
    return {};
}

void Journal::record(const nlohmann::json& jEntry) {
    // replace invalid UTF-8 rather than throw: request texts come from the network
    const std::string sLine = jEntry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard lock(m_mutex);
    if (m_bKeepEntries) {
        // Parsed back from the line, so the kept entry has the same repaired text as the file.
        m_aEntries.push_back(nlohmann::json::parse(sLine));
    }
    if (m_pFile != nullptr) {
        std::fprintf(m_pFile, "%s\n", sLine.c_str());
        std::fflush(m_pFile);
    }
}

std::vector<nlohmann::json> Journal::entries() const {
    std::lock_guard lock(m_mutex);
    return m_aEntries;
}

void Journal::clear() {
    std::lock_guard lock(m_mutex);
    m_aEntries.clear();
}

}  // namespace testdb
