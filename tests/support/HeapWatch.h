// A watch over this program's heap for one secret text, or for any piece of it of a given
// length: every block is searched for it just before it is freed, and the blocks still in use
// can be searched at any time. A test that
// links this file replaces the process's allocator hooks (the C library's allocation
// functions, or the sanitizer's hooks in a sanitized build), so only test programs of their
// own link it.
//
//     HeapWatch::arm(sPassword);          // the watch's own copy lives outside the heap
//     HeapWatch::arm(sToken, 16);         // or: any 16 consecutive bytes of the token
//     HeapWatch::arm({sToken, sCode}, 16);   // or of either of them
//     ... open and close a session ...
//     EXPECT_EQ(HeapWatch::freedHits(), 0u) << HeapWatch::report();
//     EXPECT_EQ(HeapWatch::liveHits(), 0u) << HeapWatch::report();
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace testsupport {

class HeapWatch {
public:
    // Up to this many bytes are watched for, all needles together.
    static constexpr std::size_t kMaxNeedle = 256;

    // Starts the watch for the bytes (1..kMaxNeedle of them, any values) and clears the
    // counts. With uPiece (1..the needle's length) a block counts when it holds any uPiece
    // consecutive bytes of the needle; 0 looks for the whole needle.
    static void arm(std::string_view sNeedle, std::size_t uPiece = 0);
    // The same for several needles: a block counts when it holds any uPiece consecutive bytes
    // of one of them (0, or more than the shortest needle's length: that length).
    static void arm(std::initializer_list<std::string_view> asNeedles, std::size_t uPiece);
    static void disarm();
    // arm() and disarm() may run while other threads allocate and free: their hooks never see
    // the needles half written.
    // Blocks freed since arm() that held the bytes.
    static std::size_t freedHits();
    // Blocks in use now that hold the bytes (each is also noted for report()).
    static std::size_t liveHits();
    // The call stacks of the first hits, as "binary(+offset)" lines.
    static std::string report();
    // False when the table of blocks in use overflowed: liveHits() then cannot tell.
    static bool complete();
};

}  // namespace testsupport
