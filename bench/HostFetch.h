// Fetching a whole result through the exported functions, for the benchmarks
// that time it.
#pragma once

#include <quendralsql.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Fetches every row of the rows handle through goFetchRow, hands each row
// buffer to fnRow(row, bytes, row number from 1) and frees it. A fetch error
// ends the benchmark: its figures would mean nothing. The number of rows.
template <class RowFn>
std::uint64_t fetchEveryRow(std::uint64_t uRows, RowFn&& fnRow) {
    char* pcError = nullptr;
    std::uint64_t n = 0;
    for (;;) {
        void* pRow = nullptr;
        std::int32_t nBytes = 0;
        goFetchRow(0, uRows, &pcError, &nBytes, &pRow);
        if (pcError) {
            std::fprintf(stderr, "fetch: %s\n", pcError);
            std::exit(1);
        }
        if (!pRow)
            return n;
        fnRow(static_cast<const std::uint8_t*>(pRow), nBytes, ++n);
        goFreePointer(0, pRow);
    }
}
