// CREATE PROCEDURE and REPLACE PROCEDURE requests, whose text may be far
// larger than one message carries: the text goes in segments, one Start
// message each, and the database compiles the procedure when the last one
// arrives.
//
// A segment's Start message carries, in order:
//   PCLMULTITSR (128)   segment number (u16, from 1), then 1 for the last
//                       segment or 0; in the long parcel form for every
//                       segment when the whole text plus 4 exceeds 65,535
//                       bytes, else the short form
//   PCLOPTIONS (85)     first segment only: the options body (response mode E)
//   PCLINDICREQ (69)    the segment's bytes (empty for a closing segment)
//   PCLSPOPTIONS (129)  first segment only: "NY"
//   PCLBIGRESP (153)    the response limit
//
// Segments hold at most 999,500 bytes; a longer remainder is cut after
// 999,496 bytes, moved forward to the next UTF-8 character start, so a cut
// segment holds 999,496 to 999,499 bytes and no character is split.
//
// Pure functions over byte views; sending and the replies are the caller's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "quendralsql/WireProtocol.h"

namespace quendralsql {

inline constexpr std::size_t kMaxProcedureSegment = 999500;  // MAX_APH_SEG_SIZE

// Whether the text, split at runs of white space into at most three pieces,
// has three pieces whose first is CREATE or REPLACE and second PROCEDURE
// (ignoring case).
bool isCreateProcedure(std::string_view sNativeSQL);

// The long-header flag of a text of that many bytes, fixed for all its segments.
bool altHeaderRequired(std::size_t uTextLength);

struct ProcedureSegment {
    std::size_t uOffset = 0;
    std::size_t uLength = 0;
    bool bLast = false;
};
// The segments of the text in order; an empty text is one empty last segment.
std::vector<ProcedureSegment> procedureSegments(std::string_view sText);

Bytes composeMultiTSRParcel(std::uint16_t uSegment, bool bLast, bool bLongHeader);
Bytes composeSPOptionsParcel();

// The parcels of one segment's Start message in their order. optionsBody is
// the options body of the request (built with response mode E); it and
// PCLSPOPTIONS go only with segment 1.
std::vector<Bytes> composeTSRStartParcels(ByteView segment, std::uint16_t uSegment, bool bLast,
                                          bool bLongHeader, ByteView optionsBody,
                                          std::uint32_t uResponseLimit);

}  // namespace quendralsql
