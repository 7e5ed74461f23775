// A fresh directory under /tmp for tests that write files, removed with
// everything in it when the object goes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qsqltest {

class TempDir {
public:
    TempDir() {
        char szDir[] = "/tmp/qsql_test_XXXXXX";
        if (::mkdtemp(szDir) == nullptr)
            ADD_FAILURE() << "cannot make a temporary directory";
        else
            m_sDir = szDir;
    }
    ~TempDir() {
        if (!m_sDir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_sDir, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& dir() const { return m_sDir; }
    std::string path(const std::string& sName) const { return m_sDir + "/" + sName; }

    static void writeFile(const std::string& sPath, const std::string& sData) {
        std::ofstream(sPath, std::ios::binary) << sData;
    }
    static std::string readFile(const std::string& sPath) {
        std::ostringstream os;
        os << std::ifstream(sPath, std::ios::binary).rdbuf();
        return os.str();
    }

private:
    std::string m_sDir;
};

}  // namespace qsqltest
