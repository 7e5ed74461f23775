// Known answers kept as files in tests/quendralsql/golden/: the text of one,
// without the line ends that close it; empty when the file cannot be read.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace qsqltest {

inline std::string readGolden(const std::string& sName) {
    std::ifstream f(std::string(QSQL_SOURCE_DIR) + "/tests/quendralsql/golden/" + sName);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

}  // namespace qsqltest
