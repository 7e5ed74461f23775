// Result metadata: the columns of a statement's result (and the parameters
// of a request) as the database describes them ahead of the rows.
//
// DataInfo (71) / DataInfoX (146):
//   u16 / u32 column count, then per column: u16 raw type, and a length field
//   of 2 / 8 bytes: for DECIMAL byte 0 / 3 precision and byte 1 / 7 scale, for
//   the PERIOD types byte 0 / 3 byte count and byte 1 / 7 scale, else the byte
//   count.
// PrepInfo (86) / PrepInfoX (125):
//   8 bytes unread, u16 summary item count (must be 0), u16 column count,
//   then per column: u16 raw type, the length field as above, u8 server
//   character set, flags (0x80 case sensitive), name, format, title (each a
//   u16 byte count and the bytes).
// StatementInfo (169): items [u16 layout][u16 content][u16 N][N bytes] that
//   fill the body; LimitedContent (2) and FullContent (1) items of a
//   parameter marker (1) or a result column (2, 4, 5, 6) add an entry.
//
// Raw codes of 900 and above describe procedure parameters (code + 500);
// input parameters (low bits 00) are not result columns and are skipped.
//
// Every parser is a pure function over the parcel's bytes. Each checks its
// lengths before it reads and before it reserves: a count that the body
// cannot hold, an item that runs past the body or a field that runs past its
// item is a malformed parcel, reported as an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "quendralsql/Log.h"
#include "quendralsql/StartupState.h"
#include "quendralsql/WireProtocol.h"

namespace quendralsql {

// One result column or parameter.
struct columnMetadata {
    bool m_bHasPrecScale = false;
    bool m_bHasVarLength = false;
    std::uint16_t M_uRawDataType = 0;
    std::uint16_t M_uCookedDataType = 0;
    bool M_bNullable = false;
    std::string M_sTypeName;
    std::string M_sName;
    std::string M_sTitle;
    std::string M_sFormat;
    std::uint64_t M_uByteCount = 0;
    std::uint8_t M_uPrecision = 0;
    std::uint8_t M_uScale = 0;
    std::uint8_t M_uServerCharsetCode = 0;
    bool M_bCaseSensitive = false;
    std::string M_sDatabaseName;
    std::string M_sObjectName;
    std::uint16_t M_uPosition = 0;
    std::string M_sAsClauseName;
    std::string M_sDefaultValue;
    bool M_bIdentityColumn = false;
    bool M_bDefinitelyWritable = false;
    bool M_bMayBeNull = false;
    bool M_bSearchable = false;
    bool M_bWritable = false;
    std::uint16_t M_uUDTKind = 0;
    std::string M_sUDTName;
    std::string M_sDataTypeMiscInfo;
    std::uint16_t M_uIntervalDigits = 0;
    std::uint64_t M_uMaxCharacterCount = 0;
    bool M_bSigned = false;
    bool M_bKeyColumn = false;
    bool M_bUnique = false;
    bool M_bExpression = false;
    bool M_bSortable = false;
    std::uint16_t M_uServerDataType = 0;

    friend bool operator==(const columnMetadata&, const columnMetadata&) = default;
};

// "{Name:value ...}" with every member, for log lines.
std::string toText(const columnMetadata& cm);
// The JSON text of a list (keys without the M_ prefix and type letter, as
// "RawDataType"); an empty list gives "null".
std::string columnMetadataJson(const std::vector<columnMetadata>& a);

// What one metadata parcel describes: parameters and result columns with
// their labels and scan types (the three column lists run in parallel).
struct ResultMetadata {
    std::vector<columnMetadata> m_aParamMetadata;
    std::vector<columnMetadata> m_aColumnMetadata;
    std::vector<std::string> m_asColumnNames;
    std::vector<ScanType> m_atColumnScanTypes;

    void clear();
};

// The choices that shape what the parsers record.
struct MetadataOptions {
    ErrorOrigin origin;
    // The parsers' TRACE and DEBUG lines: the mask, and the rows object's
    // text form while either is on.
    std::uint64_t uLogMask = 0;
    std::string sLogSubject;
    bool bQuendralValues = false;  // every column scans as a typed value
    bool bColumnName = false;      // label columns by their names, not AS-clause names or titles
};

// Each takes the whole parcel (header and body) and appends to md.
Status parseStatementInfoParcel(const MetadataOptions& opt, ByteView parcel, ResultMetadata& md);
Status parseDataInfoParcel(const MetadataOptions& opt, std::uint16_t uFlavor, ByteView parcel,
                           ResultMetadata& md);
Status parsePrepInfoParcel(const MetadataOptions& opt, std::uint16_t uFlavor, ByteView parcel,
                           ResultMetadata& md);

}  // namespace quendralsql
