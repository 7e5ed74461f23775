/*
 * Numbers the commits of a database and remembers which tables each wrote, so that a session can
 * learn whether tables it read have changed since a given number. A commit gets its number from
 * committing; visible separately raises the mark that visibleUpTo reports. The change check goes
 * by the latest number, not by that mark.
 */
#include "testdb/CommitLog.h"

#include <algorithm>
#include <atomic>
#include <map>

namespace testdb {

// Folds ASCII letters only, as SQLite does when it compares table names.
std::string tableKey(const char* pszTable) {
    std::string s = pszTable == nullptr ? std::string() : std::string(pszTable);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

std::shared_ptr<CommitLog> CommitLog::forDatabase(const std::string& sFile) {
    if (sFile.empty()) {
        return std::make_shared<CommitLog>();
    }
    static std::mutex s_mutex;
    static std::map<std::string, std::weak_ptr<CommitLog>> s_mapLogs;
    const std::lock_guard lock(s_mutex);
    // The map holds weak pointers, so a log lives only as long as its users; dropping dead entries
    // here keeps the map from growing.
    std::erase_if(s_mapLogs, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<CommitLog>& weak = s_mapLogs[sFile];
    std::shared_ptr<CommitLog> pLog = weak.lock();
    if (!pLog) {
        pLog = std::make_shared<CommitLog>();
        weak = pLog;
    }
    return pLog;
}

std::uint64_t CommitLog::newSession() {
    static std::atomic<std::uint64_t> s_uNext{1};
    return s_uNext++;
}

std::uint64_t CommitLog::committing(std::uint64_t uBy, TableSet setWritten) {
    const std::lock_guard lock(m_mutex);
    // Numbering and appending under one lock keeps the list ascending and without gaps, which
    // changedSince relies on.
    const std::uint64_t uNumber = ++m_uLatest;
    m_aCommits.push_back({uNumber, uBy, std::move(setWritten)});
    if (m_aCommits.size() > kKept) {
        m_aCommits.pop_front();
    }
    return uNumber;
}

void CommitLog::visible(std::uint64_t uNumber) {
    const std::lock_guard lock(m_mutex);
    // A late call cannot lower the mark: 7 followed by 6 leaves 7.
    m_uVisible = std::max(m_uVisible, uNumber);
}

std::uint64_t CommitLog::visibleUpTo() const {
    const std::lock_guard lock(m_mutex);
    return m_uVisible;
}

std::uint64_t CommitLog::latest() const {
    const std::lock_guard lock(m_mutex);
    return m_uLatest;
}

bool CommitLog::changedSince(std::uint64_t uSince, std::uint64_t uBy, const TableSet& setRead) const {
    const std::lock_guard lock(m_mutex);
    if (uSince >= m_uLatest) {
        return false;
    }
    // If the oldest kept commit is 5, uSince 4 can still be answered, but uSince 3 needs the
    // dropped commit 4, so a change is assumed.
    if (m_aCommits.empty() || m_aCommits.front().m_uNumber > uSince + 1) {
        return true;  // a commit the log no longer holds
    }
    for (auto it = m_aCommits.rbegin(); it != m_aCommits.rend() && it->m_uNumber > uSince; ++it) {
        if (it->m_uBy == uBy) {
            continue;  // the session's own commit: it read after it
        }
        const bool bMet = std::ranges::any_of(
            it->m_setWritten, [&](const std::string& s) { return setRead.contains(s); });
        if (bMet) {
            return true;
        }
    }
    return false;
}

}  // namespace testdb
