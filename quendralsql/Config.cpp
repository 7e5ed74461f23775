/*
 * Runs the configuration exchange of a session and turns the reply into two records, config and
 * gtwConfig. configMessageHandshake sends the client's parcel, requires the config reply first,
 * stores the decoded record in the session, then walks the reply's parcels for the gateway
 * configuration and the security mechanisms. The fixed part of the config reply is read by hand;
 * the numbered items after it, and those of the gateway parcel, go through decodeItem and one
 * field table per record. The same tables drive the text and JSON forms, so a row decides how a
 * member is read, printed and exported. Row order within an item is the byte order on the wire.
 */
#include "quendralsql/Config.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <span>
#include <type_traits>
#include <variant>

#include "quendralsql/Log.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/SecurityShim.h"
#include "quendralsql/Util.h"
#include "quendralsql/UtilFormat.h"

namespace quendralsql {

// Falls back to one shared record with default values until a handshake has stored a real one, so
// callers need no null test. A reference to the session's own record should not be kept across
// another handshake, which replaces the object behind it.
const config& configOf(const quendralConnection& con) {
    static const config s_empty{};
    return con.m_config ? *con.m_config : s_empty;
}

// Same fallback as configOf. It also applies after a successful handshake whose reply had no
// PCLGTWCONFIG parcel, because nothing else in the handshake sets m_gtwConfig.
const gtwConfig& gtwConfigOf(const quendralConnection& con) {
    static const gtwConfig s_empty{};
    return con.m_gtwConfig ? *con.m_gtwConfig : s_empty;
}

// One lock for the whole process, not one per session: handshakes running on different threads
// take turns in appendCommonMechsList.
std::mutex mutexAppendMech;

namespace {

using ordered_json = nlohmann::ordered_json;

// A one-byte character field: the byte taken as a code point, in UTF-8.
std::string charField(std::uint8_t by) {
    std::string s;
    // Values below 0x80 are the same single byte in UTF-8; the rest need two bytes.
    if (by < 0x80) {
        s.push_back(static_cast<char>(by));
    } else {
        // The lead byte carries the top two bits and the next byte the low six. For 0xE9 that
        // gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29). A byte cannot exceed 0xFF, so two bytes
        // are enough.
        s.push_back(static_cast<char>(0xC0 | (by >> 6)));
        s.push_back(static_cast<char>(0x80 | (by & 0x3F)));
    }
    return s;
}

bool isSpace(unsigned char c) {
    // Space and the range from tab to carriage return, fixed here so that the result does not
    // depend on the locale. A zero byte is not white space, so zero padding would stay in the
    // text.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A fixed-width text field without its leading and trailing white space.
std::string fixedText(ByteView v) {
    // The text kept is the half-open range from b to e. In a field of blanks only, b runs up to e
    // and the result is an empty string.
    std::size_t b = 0, e = v.size();
    while (b < e && isSpace(v[b]))
        ++b;
    // The test against b comes first, so that v[e - 1] is not read once the range is empty.
    while (e > b && isSpace(v[e - 1]))
        --e;
    return std::string(v.begin() + static_cast<std::ptrdiff_t>(b),
                       v.begin() + static_cast<std::ptrdiff_t>(e));
}

// Reads a number of the item value only when the value still holds it; a
// number too wide for what remains stays 0 and the next field is tried.
template <class T>
bool optionalNumber(ParcelCursor& cur, T& field) {
    // Testing before reading leaves the bytes for a narrower field further down the table: with
    // two bytes left, a four-byte field is passed over and a two-byte field after it takes them.
    if (!cur.has(sizeof(T)))
        return false;
    // The width comes from the member's type and is chosen at compile time. Changing that type in
    // the record therefore changes how many bytes are taken, and shifts the fields behind it in
    // the same item.
    if constexpr (sizeof(T) == 1)
        field = cur.consumeByte();
    if constexpr (sizeof(T) == 2)
        field = cur.consumeShort();
    if constexpr (sizeof(T) == 4)
        field = cur.consumeInt();
    if constexpr (sizeof(T) == 8)
        field = cur.consumeLong();
    return true;
}

// Callers pass the size of the whole parcel body, even when a single item is at fault, so the
// number in the message is not the item's length.
Error malformed(const ErrorOrigin& origin, std::string_view sParcel, std::string_view sWhat,
                std::size_t uSize) {
    return makeDriverError(origin, std::nullopt, "Malformed %v parcel: %v (body of %v bytes)",
                           sParcel, sWhat, uSize);
}

// ---- the field tables ---------------------------------------------------------------

// How a field is read from the reply.
enum class Wire : std::uint8_t {
    Fixed,    // with the fixed part of the configuration reply, before the items
    Number,   // an unsigned big-endian number as wide as the member
    Char,     // one byte taken as a code point
    Text,     // uWidth bytes of text, without the white space around it
    Varchar,  // a u16 byte count and the text; kept only when the item holds it whole
    Bytes,    // as many bytes as the member holds
    Present,  // no bytes: true once the item is there
    Unused,   // one byte that carries nothing (no member)
    Derived,  // made by pfnDerive from the field before it, once that one was read
};

// The member types a table row can point to. monostate comes first, so a row that names no member
// gets it by default. A new member type needs an alternative here and a branch in readMember and
// fits.
template <class R>
using Member = std::variant<std::monostate, std::uint8_t R::*, std::uint16_t R::*,
                            std::uint32_t R::*, std::uint64_t R::*, bool R::*, std::string R::*,
                            std::array<std::uint8_t, 4> R::*, std::vector<vproc> R::*,
                            std::vector<std::uint16_t> R::*, std::vector<charset> R::*>;

// One member of a record: the item that carries it (0: the fixed part), how it
// is read, its name in the text form and the member. A member named M_ is in
// the JSON form too, named without M_ and its type prefix ("M_uMaxTimeScale":
// "MaxTimeScale"). Inside an item the fields are read in table order, each
// one while the item still holds it.
template <class R>
struct Field {
    std::uint16_t uItem = 0;
    Wire wire = Wire::Fixed;
    std::string_view sName;
    Member<R> member;
    std::size_t uWidth = 0;           // Text
    void (*pfnDerive)(R&) = nullptr;  // Derived

    constexpr std::string_view jsonName() const {
        // Members named m_ yield an empty name, which recordJSON takes as the sign to leave them
        // out.
        if (!sName.starts_with("M_"))
            return {};
        std::string_view s = sName.substr(2);
        // Strips lower-case letters up to the first other character, digits included:
        // "M_byOffersHTTPSPort" gives "OffersHTTPSPort" and "M_u1MBExtendedResponseSupport" gives
        // "1MBExtendedResponseSupport". Two members that differ in the type prefix alone would
        // share one key, and the later row would overwrite the earlier.
        while (!s.empty() && s.front() >= 'a' && s.front() <= 'z')
            s.remove_prefix(1);
        return s;
    }
};

// The value a field's member holds in the record, given to fn; nothing for a
// field without a member.
template <class R, class Rec, class F>
void withMember(const Field<R>& f, Rec& rec, F&& fn) {
    // fn is compiled for every alternative of Member, so it has to accept each of those types even
    // if the table at hand never uses one. Rec may be const: the decoder passes a record to write,
    // the text and JSON forms one to read.
    std::visit(
        [&](auto pm) {
            if constexpr (!std::is_same_v<decltype(pm), std::monostate>)
                fn(rec.*pm);
        },
        f.member);
}

// The way the field is read fits the type of its member.
template <class R>
constexpr bool fits(const Field<R>& f) {
    return std::visit(
        [&](auto pm) {
            if constexpr (std::is_same_v<decltype(pm), std::monostate>) {
                // A row without a member has to be nameless too, because the text and JSON forms
                // recognise it by its empty name.
                return f.wire == Wire::Unused && f.sName.empty();
            } else {
                using T = std::remove_cvref_t<decltype(std::declval<R&>().*pm)>;
                switch (f.wire) {
                    case Wire::Fixed:
                        // Any member type will do, since decodeConfigResponse assigns these
                        // members itself and the table only supplies their name and place in the
                        // output.
                        return !f.sName.empty();
                    case Wire::Number:
                        // bool counts as an unsigned type in C++, hence the extra exclusion; a
                        // bool member is read as Present.
                        return std::is_unsigned_v<T> && !std::is_same_v<T, bool>;
                    case Wire::Char:
                    case Wire::Varchar:
                        return std::is_same_v<T, std::string>;
                    case Wire::Text:
                        return std::is_same_v<T, std::string> && f.uWidth > 0;
                    case Wire::Bytes:
                        return std::is_same_v<T, std::array<std::uint8_t, 4>>;
                    case Wire::Present:
                        return std::is_same_v<T, bool>;
                    case Wire::Derived:
                        // The member's type is not tested because pfnDerive writes the record
                        // itself, but a missing function would be called through a null pointer in
                        // readField.
                        return f.pfnDerive != nullptr;
                    case Wire::Unused:
                        return false;
                }
                return false;
            }
        },
        f.member);
}

// Every field fits its member and the table names uMembers members.
template <class R>
constexpr bool wellFormed(std::span<const Field<R>> aFields, std::size_t uMembers) {
    // Only named rows are counted, so the Unused ones do not disturb the comparison with the
    // member count.
    std::size_t uNamed = 0;
    for (const Field<R>& f : aFields) {
        if (!fits(f))
            return false;
        uNamed += f.sName.empty() ? 0 : 1;
    }
    return uNamed == uMembers;
}

// Reads one field into its member; false when the item does not hold it.
template <class R, class T>
bool readMember(const Field<R>& f, ParcelCursor& cur, T& value) {
    // The member's type selects the branch at compile time; only for strings does the wire kind
    // still have to decide, because Char, Text and Varchar all fill one.
    if constexpr (std::is_same_v<T, std::string>) {
        if (f.wire == Wire::Char && cur.has(1)) {
            value = charField(cur.consumeByte());
            return true;
        }
        // A fixed-width text is taken whole or not at all. When fewer than uWidth bytes are left,
        // nothing is consumed and the member keeps its value.
        if (f.wire == Wire::Text && cur.has(f.uWidth)) {
            value = fixedText(cur.consumeBytes(f.uWidth));
            return true;
        }
        if (f.wire == Wire::Varchar) {
            // Read into a local first, so that a text cut off by the end of the item does not
            // replace what the member held.
            std::string s = cur.deserializeVarchar();
            if (cur.ok())
                value = std::move(s);
            return cur.ok();
        }
        return false;
    } else if constexpr (std::is_same_v<T, bool>) {
        // Consumes nothing: an item with an empty value already sets the flag, and the fields
        // after it start at the same byte.
        value = true;
        return true;
    } else if constexpr (std::is_same_v<T, std::array<std::uint8_t, 4>>) {
        if (!cur.has(value.size()))
            return false;
        const ByteView v = cur.consumeBytes(value.size());
        std::copy(v.begin(), v.end(), value.begin());
        return true;
    } else if constexpr (std::is_unsigned_v<T>) {
        return optionalNumber(cur, value);
    } else {
        // Needed although no item carries a list, because withMember compiles this function for
        // the vector members as well.
        return false;  // the lists are read with the fixed part
    }
}

template <class R>
bool readField(const Field<R>& f, bool bPreviousRead, ParcelCursor& cur, R& rec) {
    switch (f.wire) {
        case Wire::Fixed:
            // The fixed rows have item number 0. Should an item with that number arrive, it
            // matches them, and this keeps it from touching what was decoded by hand.
            return false;
        case Wire::Unused:
            // The byte has no meaning here but must be stepped over, or the fields behind it would
            // be read one byte too early.
            if (!cur.has(1))
                return false;
            cur.skipByte();
            return true;
        case Wire::Derived:
            // Passing the flag on as the result lets a second Derived row follow the first and
            // depend on the same source.
            if (bPreviousRead)
                f.pfnDerive(rec);
            return bPreviousRead;
        default: {
            bool bRead = false;
            withMember(f, rec, [&](auto& value) { bRead = readMember(f, cur, value); });
            return bRead;
        }
    }
}

// Reads the fields of item uId from its value; an item the table does not
// know is skipped whole.
template <class R>
void decodeItem(std::span<const Field<R>> aFields, std::uint16_t uId, ParcelCursor& cur, R& rec) {
    // Holds the outcome of the previous row of this same item; rows of other items leave it alone.
    // That is what a Derived row tests, so it has to stand directly after the field it is made
    // from.
    bool bRead = false;
    for (const Field<R>& f : aFields) {
        // There is no early exit when a field does not fit, since a narrower one may still be
        // filled. Bytes left over at the end are ignored, which lets an item grow at its tail.
        // When an item comes twice, the later one overwrites what it holds.
        if (f.uItem == uId)
            bRead = readField(f, bRead, cur, rec);
    }
}

// Called through the Derived row after M_sDatabaseVersion, so the text is already trimmed and in
// place. When the item is too short for that text, this does not run and the number keeps its
// default.
void databaseVersionNumber(config& c) {
    c.M_uDatabaseVersionNumber = composeParseAllUint32(c.M_sDatabaseVersion, 2, 3);
}

// The four bytes as two-digit decimal numbers joined by dots ("17.20.00.04").
void dottedSecurityVersion(gtwConfig& g) {
    const std::array<std::uint8_t, 4>& a = g.m_abyQNGSSVersion;
    g.M_sQNGSSVersion = formatText("%02d.%02d.%02d.%02d", a[0], a[1], a[2], a[3]);
}

// A row of a field table: the member named once, for its text name and as
// the member of the table's Record.
#define QSQL_FIELD(item, how, name, ...) \
    { .uItem = item, .wire = Wire::how, .sName = #name, .member = &Record::name, __VA_ARGS__ }

// Item numbers are specific to this parcel: item 1 here fills M_sDefaultTransactionSemantics, in
// the gateway table M_uSSOSupport. The span stays valid for the life of the program because the
// table is static.
std::span<const Field<config>> configFields() {
    using Record = config;
    // Within an item, a row put in the middle or moved makes the rows after it read the wrong
    // bytes, so new fields belong at the item's end. The order across the table is also the order
    // of the text and JSON output. The fixed rows follow the order in which decodeConfigResponse
    // reads them.
    static constexpr Field<Record> s_aFields[] = {
        QSQL_FIELD(0, Fixed, M_uFirstSessionNumber),
        QSQL_FIELD(0, Fixed, M_uFirstRequestNumber),
        QSQL_FIELD(0, Fixed, M_uMaxSessionCount),
        QSQL_FIELD(0, Fixed, M_uIFPCount),
        QSQL_FIELD(0, Fixed, M_aVProcs),
        QSQL_FIELD(0, Fixed, M_uAMPCount),
        QSQL_FIELD(0, Fixed, M_auAMPNumbers),
        QSQL_FIELD(0, Fixed, M_uDefaultCharsetCode),
        QSQL_FIELD(0, Fixed, M_uCharsetCount),
        QSQL_FIELD(0, Fixed, M_aCharsets),
        QSQL_FIELD(0, Fixed, M_sInDoubtSessionsExist),
        QSQL_FIELD(0, Fixed, m_uExtensionAreaFollows),
        QSQL_FIELD(1, Char, M_sDefaultTransactionSemantics),
        QSQL_FIELD(6, Number, M_uANSIDateTimeSupport),
        QSQL_FIELD(6, Char, M_sDefaultDateForm),
        QSQL_FIELD(7, Char, M_sDefaultRowSize),
        {.uItem = 7, .wire = Wire::Unused},
        QSQL_FIELD(7, Number, M_uMaxMultiTSRSegmentCount),
        QSQL_FIELD(7, Number, M_uMaxMultiTSRSegmentSize),
        QSQL_FIELD(7, Number, M_uMaxRowSizeInBytes),
        QSQL_FIELD(7, Number, M_uMaxLOBSizeInBytes),
        QSQL_FIELD(7, Number, M_uMaxRequestSizeInBytes),
        QSQL_FIELD(7, Number, M_uMaxResponseSizeInBytes),
        QSQL_FIELD(7, Number, M_uMaxSPParameterCount),
        QSQL_FIELD(7, Number, M_uMaxColumnsInGroupBy),
        QSQL_FIELD(7, Number, M_uMaxColumnsInOrderBy),
        QSQL_FIELD(7, Number, M_uMaxColumnsInSelect),
        QSQL_FIELD(7, Number, M_uMaxColumnsInTable),
        QSQL_FIELD(7, Number, M_uMaxObjectNameLengthInChars),
        QSQL_FIELD(7, Number, M_uMaxTablesInSelect),
        QSQL_FIELD(7, Number, M_uMaxUsingFieldCount),
        QSQL_FIELD(7, Number, M_uMaxUsingDataSizeInBytes),
        QSQL_FIELD(7, Number, M_uMaxByteLiteralLengthInChars),
        QSQL_FIELD(7, Number, M_uMaxCharLiteralLengthInChars),
        QSQL_FIELD(7, Number, M_uMaxDecimalPrecision),
        QSQL_FIELD(7, Number, M_uMaxColumnDataSizeInBytes),
        QSQL_FIELD(7, Number, M_uMaxVarcharLengthInChars),
        QSQL_FIELD(7, Number, M_uMaxCharLengthInChars),
        QSQL_FIELD(7, Number, M_uMaxGraphicLengthInChars),
        QSQL_FIELD(7, Number, M_uMaxVargraphicLengthInChars),
        QSQL_FIELD(7, Number, M_uMaxVarbyteSizeInBytes),
        QSQL_FIELD(7, Number, M_uMaxByteSizeInBytes),
        QSQL_FIELD(7, Number, M_uMaxParameterCountInRequest),
        QSQL_FIELD(7, Number, M_uMaxTimeScale),
        QSQL_FIELD(7, Number, M_uMaxTimestampScale),
        QSQL_FIELD(7, Number, M_uMaxIntervalToSecondScale),
        QSQL_FIELD(7, Number, M_uMaxDeferredByNameFileNameBytes),
        QSQL_FIELD(7, Number, M_uMaxAvailableBytesInResponseRow),
        QSQL_FIELD(7, Number, M_uMaxJsonByteCount),
        QSQL_FIELD(7, Number, M_uMaxRequestTextByteCount),
        QSQL_FIELD(7, Number, M_uMaxRecordCountInIteratedRequest),
        QSQL_FIELD(9, Number, M_uSSOSupported),
        QSQL_FIELD(10, Number, M_uAtomicUpsertSupport),
        QSQL_FIELD(10, Number, M_uDMLArraySupport),
        QSQL_FIELD(10, Number, M_uMergeIntoSupport),
        QSQL_FIELD(10, Number, M_uOUTParamArgMarkerSupport),
        QSQL_FIELD(10, Number, M_uLargeDecimalAndBigintSupport),
        QSQL_FIELD(10, Number, M_uAGKRSupport),
        QSQL_FIELD(10, Number, M_uQueryBandSupport),
        QSQL_FIELD(10, Number, M_uFullANSIMergeSupport),
        QSQL_FIELD(10, Number, M_uLoggingErrorsSupport),
        QSQL_FIELD(10, Number, M_uColumnCorrelationSupport),
        QSQL_FIELD(10, Number, M_uTemporalSemanticsSupport),
        QSQL_FIELD(10, Number, M_uQueryBandProxyUserSupport),
        QSQL_FIELD(10, Number, M_uUserDefinedIndexSupport),
        QSQL_FIELD(10, Number, M_uTrustedSQLRequestSupport),
        QSQL_FIELD(10, Number, M_uMandatoryAccessControlSupport),
        QSQL_FIELD(10, Number, M_uUserDefinedOperatorSupport),
        QSQL_FIELD(10, Number, M_uXMLDataTypeAndXQuerySupport),
        QSQL_FIELD(10, Number, M_uTemporalEnabledLevel),
        {.uItem = 10, .wire = Wire::Unused},
        QSQL_FIELD(10, Number, M_uPartitionLevelLockingSupport),
        QSQL_FIELD(10, Number, M_uBooleanDataTypeSupport),
        QSQL_FIELD(10, Number, M_uJSONDataTypeSupport),
        QSQL_FIELD(10, Number, M_uSecureZonesSupport),
        QSQL_FIELD(10, Number, M_uUnicodePassThroughSupport),
        QSQL_FIELD(10, Number, M_uAvroDatasetDataTypeSupport),
        QSQL_FIELD(10, Number, M_uCSVDatasetDataTypeSupport),
        QSQL_FIELD(11, Number, M_uMultipartParcelAndLOBSupport),
        QSQL_FIELD(11, Number, M_uAPHRequestSupport),
        QSQL_FIELD(11, Number, M_u1MBExtendedResponseSupport),
        QSQL_FIELD(11, Number, M_uSSRCursorPositioningSupport),
        QSQL_FIELD(11, Number, M_uUDTSupport),
        {.uItem = 11, .wire = Wire::Unused},
        QSQL_FIELD(11, Number, M_uAPHResponseSupport),
        QSQL_FIELD(11, Number, M_uSIPResponseSupport),
        QSQL_FIELD(11, Number, M_uIncreasedHashBucketsSupport),
        QSQL_FIELD(11, Number, M_uSPDynamicResultSetsSupport),
        QSQL_FIELD(11, Number, M_uMSRCursorPositioningSupport),
        QSQL_FIELD(11, Number, M_uSIPRequestSupport),
        QSQL_FIELD(11, Number, M_uStructSupport),
        QSQL_FIELD(11, Number, M_uPeriodDataTypeSupport),
        QSQL_FIELD(11, Number, M_uElicitByNameSupport),
        QSQL_FIELD(11, Number, M_uClientAttributesParcelSupport),
        QSQL_FIELD(11, Number, M_uFetchRowCountParcelSupport),
        QSQL_FIELD(11, Number, M_uStatementIndependenceSupport),
        QSQL_FIELD(11, Number, M_uRNPSupport),
        QSQL_FIELD(11, Number, M_uArrayDataTypeSupport),
        QSQL_FIELD(11, Number, M_uRowDataTypeSupport),
        QSQL_FIELD(11, Number, M_uRedriveSupport),
        QSQL_FIELD(11, Number, M_uControlDataSupport),
        QSQL_FIELD(11, Number, M_uOverrideGeneratedValuesSupport),
        QSQL_FIELD(11, Number, M_uNumberDataTypeSupport),
        QSQL_FIELD(11, Number, M_uEnhancedStatementStatusSupport),
        QSQL_FIELD(11, Number, M_uQNWMFailFastSupport),
        QSQL_FIELD(11, Number, M_uAmbrelClientAttributesSupport),
        QSQL_FIELD(11, Number, M_uQNWMAmbrelSupport),
        QSQL_FIELD(11, Number, M_uAmbrelStoredProcedureSupport),
        QSQL_FIELD(11, Number, M_uSLOBClientToServerSupport),
        QSQL_FIELD(11, Number, M_uSLOBServerToClientSupport),
        QSQL_FIELD(11, Number, M_uAmbrelCDCSupport),
        QSQL_FIELD(12, Number, M_uLoadIdentityColumnSupport),
        QSQL_FIELD(12, Number, M_uBulkDrainNoSpoolSupport),
        QSQL_FIELD(12, Number, M_uCheckWorkloadSupport),
        QSQL_FIELD(12, Number, M_uVfillXProtocolSupport),
        QSQL_FIELD(12, Number, M_uMonitorPartitionAsyncAbort),
        QSQL_FIELD(12, Number, M_uMultipleTransformSupport),
        QSQL_FIELD(13, Text, M_sPDEVersion, .uWidth = 30),
        QSQL_FIELD(13, Text, M_sDatabaseVersion, .uWidth = 32),
        QSQL_FIELD(13, Derived, M_uDatabaseVersionNumber, .pfnDerive = &databaseVersionNumber),
        QSQL_FIELD(14, Number, M_uExtendedObjectNamesOnDisk),
        QSQL_FIELD(14, Number, M_uExtendedObjectNamesInViews),
        QSQL_FIELD(14, Number, M_uExtendedObjectNameProcessing),
        QSQL_FIELD(14, Number, M_uExtendedObjectNamesInParcels),
    };
    // Stops the build when a row's wire kind does not suit its member, or when the number of named
    // rows and kConfigMemberCount part ways, as after adding a member without its row.
    static_assert(wellFormed<Record>(s_aFields, kConfigMemberCount));
    return s_aFields;
}

// Numbers without a row, such as 8 or 9, are skipped by decodeItem. Item 16 shows the mixed form:
// its presence alone sets M_bSupportsTLS, and the two port bytes are read only if the value holds
// them.
std::span<const Field<gtwConfig>> gtwConfigFields() {
    using Record = gtwConfig;
    static constexpr Field<Record> s_aFields[] = {
        QSQL_FIELD(1, Number, M_uSSOSupport),
        QSQL_FIELD(2, Bytes, m_abyQNGSSVersion),
        QSQL_FIELD(2, Derived, M_sQNGSSVersion, .pfnDerive = &dottedSecurityVersion),
        QSQL_FIELD(3, Present, M_bUTF16Credentials),
        QSQL_FIELD(4, Number, M_uGatewayNodeId),
        QSQL_FIELD(5, Present, M_bRecoverableProtocol),
        QSQL_FIELD(6, Present, M_bControlData),
        QSQL_FIELD(7, Present, M_bRedrive),
        QSQL_FIELD(10, Number, M_uSecurityPolicy),
        QSQL_FIELD(12, Number, M_uNegoMech),
        QSQL_FIELD(15, Varchar, M_sIdentityProviderClientID),
        QSQL_FIELD(15, Varchar, M_sIdentityProviderURL),
        QSQL_FIELD(16, Present, M_bSupportsTLS),
        QSQL_FIELD(16, Number, M_byOffersLegacyPort),
        QSQL_FIELD(16, Number, M_byOffersHTTPSPort),
        QSQL_FIELD(17, Varchar, M_sOIDCScope),
    };
    static_assert(wellFormed<Record>(s_aFields, kGtwConfigMemberCount));
    return s_aFields;
}

#undef QSQL_FIELD

// ---- JSON and text forms ------------------------------------------------------------

ordered_json jsonValue(const vproc& v) {
    // This overload and the next have to be declared before the generic jsonValue, whose call for
    // list elements finds them by ordinary lookup. For an exact match a plain function is
    // preferred to the template.
    ordered_json j;
    j["Number"] = v.M_uVProcNumber;
    j["State"] = v.M_uVProcState;
    return j;
}

// m_uInternationalHash is left out here; charset::String() does show it.
ordered_json jsonValue(const charset& cs) {
    ordered_json j;
    j["Name"] = cs.M_sCharsetName;
    j["Code"] = cs.M_uCharsetCode;
    return j;
}

// Separates the lists from strings and the four-byte array, which are containers too but are
// handed to the JSON library as they are.
template <class T>
constexpr bool kIsVector = false;
template <class T>
constexpr bool kIsVector<std::vector<T>> = true;

// A list that received no element is null.
template <class T>
ordered_json jsonValue(const T& value) {
    if constexpr (kIsVector<T>) {
        if (value.empty())
            return nullptr;
        ordered_json j = ordered_json::array();
        for (const auto& e : value)
            j.push_back(jsonValue(e));
        return j;
    } else {
        // Numbers, flags and strings convert directly. The four-byte array has to compile here as
        // well, though its m_ name keeps it out of the JSON.
        return value;
    }
}

std::string dumpJson(const ordered_json& j) {
    // Texts from the wire need not be valid UTF-8: replace, never throw.
    const std::string sCompact = j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    // Like the usual JSON writers of web services, <, > and & (and the two
    // line separators that end a script line) are escaped, so that the text
    // can be embedded in HTML. Outside strings compact JSON has none of them.
    std::string s;
    // The size without escapes, so a lower bound: each escaped character makes the text longer and
    // the string may still grow.
    s.reserve(sCompact.size());
    for (std::size_t i = 0; i < sCompact.size(); ++i) {
        // Working byte by byte is sound because no byte of a multi-byte UTF-8 character equals
        // '<', '>' or '&'. The two line separators are E2 80 A8 and E2 80 A9, so all three bytes
        // must match. compare accepts a start at the very end of the text, and the length is
        // tested before the third byte is read.
        const char c = sCompact[i];
        if (c == '<')
            s += "\\u003c";
        else if (c == '>')
            s += "\\u003e";
        else if (c == '&')
            s += "\\u0026";
        else if (c == '\xE2' && sCompact.compare(i + 1, 1, "\x80") == 0 &&
                 i + 2 < sCompact.size() &&
                 (sCompact[i + 2] == '\xA8' || sCompact[i + 2] == '\xA9')) {
            s += sCompact[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // Passes over the second and third byte; the loop's own step takes care of the first.
            i += 2;
        } else
            s.push_back(c);
    }
    return s;
}

// The exported members in table order.
template <class R>
std::string recordJSON(std::span<const Field<R>> aFields, const R& rec) {
    // Starting from an object makes a record with no exported member print as {} and not as null.
    ordered_json j = ordered_json::object();
    for (const Field<R>& f : aFields) {
        const std::string_view sKey = f.jsonName();
        if (!sKey.empty())
            withMember(f, rec, [&](const auto& value) { j[std::string(sKey)] = jsonValue(value); });
    }
    return dumpJson(j);
}

// "{name:value ...}": every member in table order, lists as "[a b]".
template <class R>
std::string recordText(std::span<const Field<R>> aFields, const R& rec) {
    std::string s = "{";
    for (const Field<R>& f : aFields) {
        if (f.sName.empty())
            continue;
        // Longer than the opening brace means that a member has been written already, so no space
        // precedes the first one.
        if (s.size() > 1)
            s += ' ';
        s += f.sName;
        s += ':';
        withMember(f, rec, [&](const auto& value) {
            using T = std::remove_cvref_t<decltype(value)>;
            // A string is a range as well and would otherwise be printed as a list of its
            // characters.
            if constexpr (std::ranges::range<T> && !std::is_same_v<T, std::string>)
                s += listText(value);
            else
                s += toText(value);
        });
    }
    return s + "}";
}

}  // namespace

std::string vproc::String() const {
    return formatText("{M_uVProcNumber:%v M_uVProcState:%v}", M_uVProcNumber, M_uVProcState);
}

std::string charset::String() const {
    return formatText("{M_sCharsetName:%v M_uCharsetCode:%v m_uInternationalHash:%v}",
                      M_sCharsetName, M_uCharsetCode, m_uInternationalHash);
}

std::string config::String() const {
    return recordText(configFields(), *this);
}

std::string gtwConfig::String() const {
    return recordText(gtwConfigFields(), *this);
}

// Unlike String(), this leaves out m_uExtensionAreaFollows, whose name does not start with M_.
std::string configToJSON(const config& c) {
    return recordJSON(configFields(), c);
}

// The security version appears only as its dotted text, M_sQNGSSVersion; the raw bytes in
// m_abyQNGSSVersion show up in the text form alone.
std::string gtwConfigToJSON(const gtwConfig& g) {
    return recordJSON(gtwConfigFields(), g);
}

// ---- decoders -------------------------------------------------------------------------

Result<config> decodeConfigResponse(ByteView body, const ErrorOrigin& origin) {
    constexpr std::string_view kParcel = "PCLCONFIGRESP";
    // Reading goes strictly forward: four numbers, then three counted lists with a few single
    // fields between them, then the items. Each count is checked against the bytes left before its
    // list is reserved or read, so a wrong count ends in an error and not in a large allocation.
    ParcelCursor cur(body);
    config c;
    c.M_uFirstSessionNumber = cur.consumeInt();
    c.M_uFirstRequestNumber = cur.consumeInt();
    c.M_uMaxSessionCount = cur.consumeShort();
    c.M_uIFPCount = cur.consumeShort();
    // An entry takes four bytes: number (2), state (1) and one skipped. Three processors therefore
    // need 12 bytes. ok() covers the four reads above, which are not tested one by one.
    if (!cur.ok() || !cur.has(std::size_t{c.M_uIFPCount} * 4)) {
        return fail(malformed(origin, kParcel, "the virtual processor list runs past the end",
                              body.size()));
    }
    c.M_aVProcs.reserve(c.M_uIFPCount);
    for (std::uint16_t i = 0; i < c.M_uIFPCount; ++i) {
        vproc v;
        v.M_uVProcNumber = cur.consumeShort();
        v.M_uVProcState = cur.consumeByte();
        cur.skipByte();
        c.M_aVProcs.push_back(v);
    }
    c.M_uAMPCount = cur.consumeShort();
    // Two bytes per number. ok() is tested first because the count itself may have run past the
    // end.
    if (!cur.ok() || !cur.has(std::size_t{c.M_uAMPCount} * 2)) {
        return fail(malformed(origin, kParcel, "the AMP list runs past the end", body.size()));
    }
    c.M_auAMPNumbers.reserve(c.M_uAMPCount);
    for (std::uint16_t i = 0; i < c.M_uAMPCount; ++i)
        c.M_auAMPNumbers.push_back(cur.consumeShort());
    c.M_uDefaultCharsetCode = cur.consumeByte();
    // One byte between the default code and the count carries nothing that is kept.
    cur.skipByte();
    c.M_uCharsetCount = cur.consumeShort();
    // An entry is 32 bytes: code (1), hash (1) and name (30). The extra 2 cover the two single
    // bytes read after the list, so nothing up to the items needs another check. Two character
    // sets require 66 bytes.
    if (!cur.ok() || !cur.has(std::size_t{c.M_uCharsetCount} * 32 + 2)) {
        return fail(
            malformed(origin, kParcel, "the character set list runs past the end", body.size()));
    }
    c.M_aCharsets.reserve(c.M_uCharsetCount);
    for (std::uint16_t i = 0; i < c.M_uCharsetCount; ++i) {
        charset cs;
        cs.M_uCharsetCode = cur.consumeByte();
        cs.m_uInternationalHash = cur.consumeByte();
        cs.M_sCharsetName = fixedText(cur.consumeBytes(30));
        c.M_aCharsets.push_back(std::move(cs));
    }
    c.M_sInDoubtSessionsExist = charField(cur.consumeByte());
    c.m_uExtensionAreaFollows = cur.consumeByte();

    // Fewer than four bytes cannot hold an item header and are ignored, so a reply without items
    // is valid. The loop goes by the bytes that remain and does not consult
    // m_uExtensionAreaFollows.
    while (cur.has(4)) {
        const std::uint16_t uId = cur.consumeShort();
        const std::uint16_t uLength = cur.consumeShort();
        // The length counts the value alone here, without the four header bytes, unlike in the
        // gateway parcel. An item that does not fit fails the whole decode.
        if (!cur.has(uLength)) {
            return fail(malformed(origin, kParcel,
                                  formatText("item %v of %v bytes runs past the end", uId, uLength),
                                  body.size()));
        }
        // A cursor of its own confines the fields to this item: a short item cannot read into the
        // next one, and the outer cursor is already at the next header whatever decodeItem
        // consumed.
        ParcelCursor item(cur.consumeBytes(uLength));
        decodeItem(configFields(), uId, item, c);
    }
    return c;
}

Result<gtwConfig> decodeGtwConfig(ByteView parcel, const ErrorOrigin& origin) {
    constexpr std::string_view kParcel = "PCLGTWCONFIG";
    // Takes the parcel with its header, whereas decodeConfigResponse expects the body alone;
    // mixing up the two arguments would shift every read.
    auto body = parcelBody(parcel, origin);
    if (!body)
        return fail(body.error());
    ParcelCursor cur(*body);
    gtwConfig g;
    const std::uint32_t uPresent = cur.consumeInt();
    if (!cur.ok())
        return fail(malformed(origin, kParcel, "no configuration word", body->size()));
    // A zero word means an empty configuration, which is a success with default values; bytes
    // after it are not looked at.
    if (uPresent == 0)
        return g;
    while (cur.has(4)) {
        const std::uint16_t uId = cur.consumeShort();
        const std::uint16_t uLength = cur.consumeShort();
        // The item length counts its own 4 header bytes.
        if (uLength < 4 || !cur.has(uLength - 4u)) {
            return fail(malformed(origin, kParcel,
                                  formatText("item %v has the bad length %v", uId, uLength),
                                  body->size()));
        }
        ParcelCursor item(cur.consumeBytes(uLength - 4u));
        decodeItem(gtwConfigFields(), uId, item, g);
    }
    return g;
}

// Wraps the decoder with trace and debug output. The session serves for logging and as the origin
// of errors; storing the result is left to the caller.
Result<config> parseConfigResponse(quendralConnection& con, ByteView body) {
    TraceScope trace(con.logMask(), "parseConfigResponse");
    trace.enter("%v", &con);
    auto c = decodeConfigResponse(body, con.errorOrigin());
    if (c)
        QSQL_DEBUG(&con, "Config Response = %v", *c);
    return c;
}

// Logging goes by content, not by the configuration word: a record that equals the default one,
// for instance because it held unknown items only, is not logged either.
Result<gtwConfig> parseGtwConfig(quendralConnection& con, ByteView parcel) {
    TraceScope trace(con.logMask(), "parseGtwConfig");
    trace.enter("%v", &con);
    auto g = decodeGtwConfig(parcel, con.errorOrigin());
    // An empty record (a zero configuration word) is not logged.
    if (g && g->String() != gtwConfig().String())
        QSQL_DEBUG(&con, "GtwConfig Response = %v", *g);
    return g;
}

// ---- the handshake --------------------------------------------------------------------

Bytes makeClientConfigParcel() {
    // An item here is a two-byte number, a two-byte length and the value. The length leaves out
    // the four header bytes, as in the config reply, so whoever changes a value has to adjust its
    // length by hand.
    static constexpr std::uint8_t kBody[] = {
        0x00, 0x00, 0x00, 0x01,                          // one configuration
        0x00, 0x02, 0x00, 0x04, 0x0E, 0x0A, 0x00, 0x01,  // item 2
        0x00, 0x01, 0x00, 0x0C, 'V',  'J',  'Q',  ' ',
        '1',  '5',  '.',  '0',  '0',  '.',  '0',  '0',  // item 1
        0x00, 0x04, 0x00, 0x00,                         // item 4
        0x00, 0x08, 0x00, 0x01, 0x01,                   // item 8
        0x00, 0x0B, 0x00, 0x01, 0x01,                   // item 11
        0x00, 0x0E, 0x00, 0x00,                         // item 14
        0x00, 0x0F, 0x00, 0x00,                         // item 15
    };
    return makeParcel(PCLCLIENTCONFIG, {ByteView(kBody)});
}

// The exchange runs on the socket given, which need not be the session's own. Results are stored
// step by step: when a later parcel fails, the new m_config, and perhaps m_gtwConfig, are already
// in the session although an error is returned.
Status configMessageHandshake(quendralConnection& con, platform::Connection* socket,
                              const platform::ContextPtr& ctx) {
    const Bytes aParcels[] = {makeClientConfigParcel()};
    const Bytes request = makeMessage(con, kClassRequest, kKindConfig, 0, aParcels);
    ExchangeResult ex = socketSendAndReceiveContext(con, socket, ctx, request, false, false);
    if (ex.err)
        return fail(*ex.err);

    auto aViews = getParcelHeadersFromMessage(ex.reply, con.errorOrigin());
    if (!aViews)
        return fail(aViews.error());
    // The config reply has to be the first parcel; one further back is not searched for. The test
    // for an empty list must come first, as front() needs an element.
    if (aViews->empty() || cookedParcelFlavor(aViews->front()) != PCLCONFIGRESP) {
        return fail(con.makeDriverError(
            std::nullopt,
            "The Quendral Database did not provide the expected Config Response parcel"));
    }
    auto body = parcelBody(aViews->front(), con.errorOrigin());
    if (!body)
        return fail(body.error());
    auto c = parseConfigResponse(con, *body);
    if (!c)
        return fail(c.error());
    // A new object replaces the pointer and the old record is not modified, so whoever shares
    // ownership of the earlier one keeps it unchanged.
    con.m_config = std::make_shared<config>(std::move(*c));

    const std::size_t uCount = aViews->size();
    // Starts at the first parcel again so that it is logged with the others. It matches neither
    // branch below, and parcels of other flavors are likewise only logged.
    for (std::size_t i = 0; i < uCount; ++i) {
        ByteView view = (*aViews)[i];
        const std::uint16_t uFlavor = cookedParcelFlavor(view);
        QSQL_DEBUG(&con, "Parcel %v of %v %v %v", i + 1, uCount, flavorName(uFlavor), uFlavor);
        if (uFlavor == PCLGTWCONFIG) {
            auto g = parseGtwConfig(con, view);
            if (!g)
                return fail(g.error());
            // If the reply carries several gateway parcels, the last one stays.
            con.m_gtwConfig = std::make_shared<gtwConfig>(std::move(*g));
        } else if (uFlavor == PCLAUTHMECH) {
            std::uint32_t uMinor = 0;
            std::uint32_t uMajor = 0;
            {
                // The lock covers this one call. Both status codes are kept in locals declared
                // outside the block, so that building the error and logging happen after it is
                // released.
                std::lock_guard lock(mutexAppendMech);
                // Passes the address of the session's security handle, and the parcel from its
                // header on as a bare pointer with no length beside it.
                uMajor = securityShim()->appendCommonMechsList(
                    &con.m_pSecurity, static_cast<std::uint32_t>(con.logMask()), &uMinor,
                    view.data());
            }
            // A nonzero major status ends the handshake at once, and parcels behind this one are
            // not processed.
            if (uMajor != 0)
                return fail(con.makeSecurityError("gss_append_common_mechs_list", uMajor, uMinor));
            QSQL_DEBUG(&con, "gss_append_common_mechs_list SUCCESS");
        }
    }
    return ok();
}

}  // namespace quendralsql
