// This process's resident set, as the benchmarks that report memory read it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// A "kB" line of /proc/self/status in MB ("VmRSS:" the resident set, "VmHWM:"
// its peak, "RssAnon:" the heap and stacks part); 0 when the line is missing.
inline double statusMb(const char* sKey) {
    std::ifstream f("/proc/self/status");
    std::string sLine;
    const std::size_t uKey = std::strlen(sKey);
    while (std::getline(f, sLine))
        if (sLine.rfind(sKey, 0) == 0)
            return std::strtod(sLine.c_str() + uKey, nullptr) / 1024.0;
    return 0;
}

inline double rssMb() {
    return statusMb("VmRSS:");
}

inline double peakRssMb() {
    return statusMb("VmHWM:");
}

// Sets the peak back to the present resident set.
inline void resetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
