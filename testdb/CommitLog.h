// The commits of one database file, numbered in the order they were made, each with the tables
// it wrote, shared by every session of the file. A transaction that read and has not written
// yet asks it, when others committed since it began to read, whether one of them wrote a table
// it read: only then has what it read changed, and it cannot write.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace testdb {

// Table names as SQLite compares them: ASCII letters in lower case.
using TableSet = std::set<std::string>;
std::string tableKey(const char* pszTable);

class CommitLog {
public:
    // The log of a database file (by its full path): one per file while any session uses it; an
    // empty path (a database in memory) has one of its own.
    static std::shared_ptr<CommitLog> forDatabase(const std::string& sFile);

    // A session's number of its own, never given out again.
    static std::uint64_t newSession();

    // A commit about to become visible (SQLite's commit hook, its writer holding the write
    // lock): its number. uBy names the session.
    std::uint64_t committing(std::uint64_t uBy, TableSet setWritten);
    // The commit of that number (and every one before it) is visible from now on.
    void visible(std::uint64_t uNumber);
    // Every commit up to this number is visible to a transaction that begins to read now.
    std::uint64_t visibleUpTo() const;
    // The number of the last commit (the newest snapshot of a writer that holds the lock).
    std::uint64_t latest() const;
    // Whether a commit after uSince by another session than uBy wrote one of setRead, or
    // may have (the log no longer holds it).
    bool changedSince(std::uint64_t uSince, std::uint64_t uBy, const TableSet& setRead) const;

    // The commits kept; older ones count as having changed everything.
    static constexpr std::size_t kKept = 4096;

private:
    struct Commit {
        std::uint64_t m_uNumber;
        std::uint64_t m_uBy;
        TableSet m_setWritten;
    };
    mutable std::mutex m_mutex;
    std::deque<Commit> m_aCommits;  // by number, the newest last
    std::uint64_t m_uLatest = 0;
    std::uint64_t m_uVisible = 0;
};

}  // namespace testdb
