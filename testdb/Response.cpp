/*
 * Turns statement results into response parcels and hands them out in chunks. buildResponse walks
 * the results in order, lets the matching rules alter or fail each one, and puts the parcels in a
 * head; a result with a cursor ends the head, and the closing parcels go into a tail. Spool takes
 * those parts over and sends the head, then one encoded row at a time from the cursor, then the
 * tail. A failure drops whatever was still to come and leaves just the failure and an
 * end-of-request parcel. Metadata and records go through the same locator substitution, so the
 * described types agree with the bytes sent.
 */
#include "testdb/Response.h"

#include <algorithm>

namespace testdb {

// The second field is a statement number for Failure and Error parcels, but buildResponse passes a
// row number there for the per-row StmtError parcels.
Bytes failureParcel(std::uint16_t uFlavor, std::uint16_t uStatement, std::uint16_t uCode,
                    const std::string& sMessage) {
    Writer w;
    w.u16(uStatement).u16(0).u16(uCode).varchar(sMessage);
    return makeParcel(uFlavor, w.data());
}

// The count field has 32 bits, so a larger activity count is sent as 4294967295 instead of
// wrapping round. The Statement Status parcel carries the same count in 64 bits.
Bytes successParcel(std::uint32_t uStatement, std::uint64_t uCount, std::uint16_t uWarningCode,
                    std::uint16_t uFieldCount, std::uint16_t uActivity,
                    const std::string& sWarning) {
    Writer w;
    w.u16(static_cast<std::uint16_t>(uStatement))
        .u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(uCount, 0xFFFFFFFFu)))
        .u16(uWarningCode)
        .u16(uFieldCount)
        .u16(uActivity)
        .varchar(sWarning);
    return makeParcel(kPclSuccess, w.data());
}

// The parcel must hold at least its complete header, since the first bytes are read unchecked. A
// parcel already in the long form comes out unchanged, which nextChunk relies on when it converts
// a parcel that then has to wait for the next chunk.
Bytes longFormParcel(ByteView parcel) {
    const bool bLong = (parcel[0] & 0x80) != 0;
    const std::size_t uHeader = bLong ? 8 : 4;
    Writer w;
    // The top bit of the flavor marks the long form, so flavor 8 is written as 0x8008. The length
    // counts the new 8-byte header: a 14-byte short parcel has 10 body bytes and gets length 14 -
    // 4 + 8 = 18.
    w.u16(static_cast<std::uint16_t>(((parcel[0] << 8) | parcel[1]) | 0x8000))
        .u16(0)
        .u32(static_cast<std::uint32_t>(parcel.size() - uHeader + 8))
        .bytes(parcel.subspan(uHeader));
    return w.take();
}

namespace {

// The code field stays 0 for status 0 even when a warning code is given; the code then travels
// just in the warning item. That item is added when there is a code or a text, so a text with code
// 0 is still sent.
Bytes statementStatusParcel(std::uint8_t uStatus, std::uint32_t uStatement,
                            std::uint16_t uFieldCount, std::uint16_t uActivity,
                            std::uint64_t uCount, std::uint16_t uWarningCode,
                            const std::string& sWarning) {
    Writer w;
    w.u8(uStatus).u8(0).u16(0).u32(uStatement).u16(uFieldCount).u16(uActivity).u64(uCount);
    w.u32(uStatus == 0 ? 0 : uWarningCode).u32(0);
    if (uWarningCode != 0 || !sWarning.empty()) {
        // one warning item: type 1, data = code, component, message length, message
        w.u16(1).u32(static_cast<std::uint32_t>(8 + sWarning.size()));
        // The 8 in the item length covers the code, component and message length fields (2 + 2 +
        // 4), so a 5-byte text gives an item of 13 bytes.
        w.u16(uWarningCode).u16(0).u32(static_cast<std::uint32_t>(sWarning.size())).text(sWarning);
    }
    return makeParcel(kPclStmtStatus, w.data());
}

bool isCharType(std::uint16_t uCode) {
    return uCode == 448 || uCode == 452 || uCode == 456 || uCode == 416 || uCode == 880 ||
           uCode == 852 || uCode == 748 || (uCode >= 760 && uCode <= 824);
}

// The type code the metadata gives a column: its nullable form (the code plus 1), or for a
// procedure's parameter the code plus 500 with the direction in the low bits (IN 0, INOUT 1,
// OUT 2; the nullable flag of the full StatementInfo item tells whether it may be NULL).
std::uint16_t rawCode(const ResultColumn& c) {
    const ColumnType& t = c.m_type;
    switch (c.m_mode) {
        case ParameterMode::None:
            // With code 448 a nullable column gives 449, while an IN parameter gives 948 whether
            // or not it is nullable.
            return static_cast<std::uint16_t>(t.uCode + (t.bNullable ? 1 : 0));
        case ParameterMode::In:
            return static_cast<std::uint16_t>(t.uCode + 500);
        case ParameterMode::InOut:
            return static_cast<std::uint16_t>(t.uCode + 501);
        case ParameterMode::Out:
            return static_cast<std::uint16_t>(t.uCode + 502);
    }
    // Reached when m_mode holds none of the four values handled above; the code then goes out
    // without any marking.
    return t.uCode;
}

// The length field of a column in DataInfo and PrepInfo: precision and scale for DECIMAL,
// byte count and scale for the PERIOD types, else the byte count; 2 bytes, or 8 in the wide
// form (precision or count in the first u32, scale in the second).
void lengthField(Writer& w, const ColumnType& t, bool bWide) {
    // With precision 10 and scale 2, a DECIMAL is sent as the bytes 10 and 2, or as two 32-bit
    // numbers in the wide form. A reader must know the type code before it can interpret this
    // field.
    const bool bDecimal = t.uCode == 484;
    const bool bPeriod = t.uCode >= 832 && t.uCode <= 848;
    if (bWide) {
        if (bDecimal) {
            w.u32(t.uPrecision).u32(t.uScale);
        } else if (bPeriod) {
            w.u32(static_cast<std::uint32_t>(t.uByteCount)).u32(t.uScale);
        } else {
            w.u64(t.uByteCount);
        }
    } else if (bDecimal) {
        w.u8(t.uPrecision).u8(t.uScale);
    } else if (bPeriod) {
        w.u8(static_cast<std::uint8_t>(t.uByteCount)).u8(t.uScale);
    } else {
        // A byte count above 65535 is sent as 65535, since the narrow field cannot hold more; the
        // wide form sends the full count.
        w.u16(static_cast<std::uint16_t>(std::min<std::uint64_t>(t.uByteCount, 0xFFFF)));
    }
}

Bytes dataInfoParcel(const std::vector<ResultColumn>& aColumns, bool bWide) {
    Writer w;
    // The wide form widens the column count as well as the length fields, and has a parcel flavor
    // of its own so that the client can tell the two layouts apart.
    if (bWide) {
        w.u32(static_cast<std::uint32_t>(aColumns.size()));
    } else {
        w.u16(static_cast<std::uint16_t>(aColumns.size()));
    }
    for (const auto& c : aColumns) {
        w.u16(rawCode(c));
        lengthField(w, c.m_type, bWide);
    }
    return makeParcel(bWide ? kPclDataInfoX : kPclDataInfo, w.data());
}

// PrepInfo: 8 bytes of cost estimate, no summary items, the column count, then per column
// its type, length field, character set, flags (0x80 case sensitive), name, format, title.
Bytes prepInfoParcel(const std::vector<ResultColumn>& aColumns, bool bWide) {
    Writer w;
    // Unlike DataInfo, the column count keeps 16 bits in the wide form; there only the length
    // fields grow.
    w.u64(0).u16(0).u16(static_cast<std::uint16_t>(aColumns.size()));
    for (const auto& c : aColumns) {
        w.u16(rawCode(c));
        lengthField(w, c.m_type, bWide);
        w.u8(isCharType(c.m_type.uCode) ? kCharsetUtf8 : 0).u8(0);
        w.varchar(c.m_sName).varchar("").varchar(c.m_sName);
    }
    return makeParcel(bWide ? kPclPrepInfoX : kPclPrepInfo, w.data());
}

using Action = Rule::Action;

// The Failure or Error parcel that ends the request at this statement: the statement
// failed, or a rule makes it fail; none otherwise.
std::optional<Bytes> statementFailure(const StatementResult& res, const Rule* pRule,
                                      std::uint32_t uStmt) {
    // A rule can fail a statement that succeeded, and its code and text also replace those of a
    // statement that really failed. A failed statement without such a rule keeps its own code and
    // message in a Failure parcel.
    const bool bRuleFails =
        pRule && (pRule->m_action == Action::Error || pRule->m_action == Action::Warning3514);
    if (!res.m_bFailed && !bRuleFails) {
        return std::nullopt;
    }
    std::uint16_t uFlavor = kPclFailure;
    std::uint16_t uCode = res.m_uErrorCode;
    std::string sMsg = res.m_sErrorMessage;
    if (pRule && pRule->m_action == Action::Error) {
        uFlavor = pRule->m_bErrorParcel ? kPclError : kPclFailure;
        uCode = pRule->m_uCode;
        sMsg = pRule->m_sMessage;
    } else if (pRule && pRule->m_action == Action::Warning3514) {
        uFlavor = pRule->m_bErrorParcel ? kPclError : kPclFailure;
        // This action always reports 3514 and ignores the rule's own code; the rule can still
        // replace the text and choose the parcel flavor.
        uCode = 3514;
        sMsg = pRule->m_sMessage.empty() ? "User-generated transaction ABORT." : pRule->m_sMessage;
    }
    return failureParcel(uFlavor, static_cast<std::uint16_t>(uStmt), uCode, sMsg);
}

// The Success parcel of a statement, or its Statement Status parcel when a rule asks for
// one; a warning rule adds its code and text.
Bytes statementSuccess(const StatementResult& res, const Rule* pRule, std::uint32_t uStmt) {
    const auto uFields = static_cast<std::uint16_t>(res.m_aColumns.size());
    std::uint16_t uWarn = 0;
    std::string sWarn;
    // Only these two actions contribute a warning. The caller has already dealt with the failing
    // actions through statementFailure, so they do not get this far.
    if (pRule &&
        (pRule->m_action == Action::SuccessWarning || pRule->m_action == Action::StatementStatus)) {
        uWarn = pRule->m_uCode;
        sWarn = pRule->m_sMessage;
    }
    if (pRule && pRule->m_action == Action::StatementStatus) {
        return statementStatusParcel(pRule->m_uStatus, uStmt, uFields, res.m_uActivityType,
                                     res.m_uActivityCount, uWarn, sWarn);
    }
    return successParcel(uStmt, res.m_uActivityCount, uWarn, uFields, res.m_uActivityType, sWarn);
}

bool isInlineLob(std::uint16_t uCode) {
    return uCode == 400 || uCode == 416;
}

// The type a column is sent as: a locator in place of an inline LOB when locators are asked
// for.
ColumnType sentType(const ColumnType& t, const RecordOptions& options) {
    if (!options.m_locator || !isInlineLob(t.uCode)) {
        return t;
    }
    // Name, nullability and the other properties of the column are kept; only the code, size and
    // type name change. The byte count must equal the length of the locators that m_locator makes,
    // as the metadata announces it.
    ColumnType l = t;
    l.uCode = t.uCode == 416 ? 424 : 408;
    l.uByteCount = kLocatorBytes;
    l.sTypeName = t.uCode == 416 ? "LOCATOR(CLOB)" : "LOCATOR(BLOB)";
    return l;
}

// The columns as the metadata describes them: locator types, and the type a column_type
// rule names.
std::vector<ResultColumn> describedColumns(const std::vector<ResultColumn>& aColumns,
                                           const RecordOptions& record, const Rule* pTypeRule) {
    // Works on a copy, because the records are still encoded from the real columns. A type rule
    // therefore changes what the client is told and not the bytes of the rows.
    std::vector<ResultColumn> a = aColumns;
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i].m_type = sentType(a[i].m_type, record);
        if (pTypeRule && (pTypeRule->m_nColumn == 0 ||
                          static_cast<std::size_t>(pTypeRule->m_nColumn) == i + 1)) {
            // the raw code as given: its low bit says nullable
            a[i].m_type.uCode = static_cast<std::uint16_t>(pTypeRule->m_uType & ~1u);
            // A raw code of 449 is split into 448 and nullable, which rawCode joins to 449 again
            // for a plain result column.
            a[i].m_type.bNullable = (pTypeRule->m_uType & 1u) != 0;
        }
    }
    return a;
}

// aParameters (a CALL's): StatementInfo and PrepInfo describe every parameter of the
// procedure, DataInfo the columns of the parameter row alone.
void appendMetadata(const std::vector<ResultColumn>& aColumns, const ResponseOptions& options,
                    const std::string& sMode, const std::vector<ResultColumn>& aMarkers,
                    const std::vector<ResultColumn>& aParameters, std::vector<Bytes>& out) {
    // A CALL's parameters take the place of both the markers and the columns here. Without
    // parameters the parcel describes the markers and then the columns.
    if (sMode == "statementinfo" && !aParameters.empty()) {
        out.push_back(statementInfoParcel(aParameters, kContentProcedureParameter));
        out.push_back(makeParcel(kPclStatementInfoEnd));
    } else if (sMode == "statementinfo") {
        out.push_back(statementInfoParcel(aMarkers, aColumns));
        out.push_back(makeParcel(kPclStatementInfoEnd));
    } else if (sMode == "prepinfo" || sMode == "prepinfo_datainfo") {
        out.push_back(
            prepInfoParcel(aParameters.empty() ? aColumns : aParameters, options.m_bWide));
        if (sMode == "prepinfo_datainfo") {
            out.push_back(dataInfoParcel(aColumns, options.m_bWide));
        }
    } else {
        // Any mode not recognised above ends up here, so DataInfo is the fallback as well as the
        // default.
        out.push_back(dataInfoParcel(aColumns, options.m_bWide));
    }
}

// A messages rule turns the statement's result into one column of lines.
void applyMessagesRule(StatementResult& res, const Rule& rule) {
    // Starts at 1 so that a rule without lines, or with empty ones, still declares VARCHAR(1) and
    // not a length of 0.
    std::size_t uLongest = 1;
    for (const auto& s : rule.m_aLines) {
        uLongest = std::max(uLongest, s.size());
    }
    ResultColumn col;
    col.m_sName = rule.m_sTitle;
    col.m_type = *parseDeclaredType("VARCHAR(" + std::to_string(uLongest) + ")");
    res.m_bResultSet = true;
    res.m_aColumns = {col};
    res.m_aRows.clear();
    // Dropping the cursor is what keeps the statement's real rows out of the response; otherwise
    // buildResponse would hand it on and its rows would follow the rule's lines.
    res.m_pCursor.reset();
    for (const auto& s : rule.m_aLines) {
        res.m_aRows.push_back({SqlValue(s)});
    }
    res.m_uActivityCount = res.m_aRows.size();
}

// The items of one content type, then the end of their list.
void appendStatementInfoItems(const std::vector<ResultColumn>& aColumns, std::uint16_t uContent,
                              Writer& body) {
    // Positions are 1-based and start again for each list, so markers and result columns are
    // numbered independently.
    std::uint16_t uPosition = 0;
    for (const auto& c : aColumns) {
        const ColumnType& t = c.m_type;
        // Each item is built in its own writer because its length goes in front of it and is known
        // only once the item is complete.
        Writer d;
        auto flag = [&d](bool b) { d.u8(b ? 'Y' : 'N'); };
        d.varchar(c.m_sDatabase)
            .varchar(c.m_sTable)
            .varchar(c.m_sColumn.empty() ? c.m_sName : c.m_sColumn);
        d.u16(++uPosition);
        d.varchar(c.m_sName).varchar(c.m_sName).varchar("").varchar("");
        flag(false);                // identity column
        flag(false);                // definitely writable
        flag(t.bNullable);          // nullable
        flag(t.bNullable);          // may be null
        flag(true);                 // searchable
        flag(!c.m_sTable.empty());  // writable
        d.u16(rawCode(c)).u16(0).varchar("").varchar("");
        d.u64(t.uByteCount).u16(t.uPrecision).u16(t.uIntervalDigits).u16(t.uScale);
        d.u8(isCharType(t.uCode) ? kCharsetUtf8 : 0);
        d.u64(isCharType(t.uCode) ? t.uByteCount : 0);
        flag(false);                                // case sensitive
        flag(isNumericCode(t.uCode));               // signed
        flag(false);                                // key column
        flag(false);                                // unique
        flag(c.m_sTable.empty());                   // expression
        flag(true);                                 // sortable
        d.u8(static_cast<std::uint8_t>(c.m_mode));  // parameter direction: 1 IN, 2 INOUT, 3 OUT
        d.u16(0).u8(0).varchar("").u16(0);  // structure depth, temporal, attribute, server type
        d.u16(0);                           // no array dimensions
        body.u16(1).u16(uContent).u16(static_cast<std::uint16_t>(d.size())).bytes(d.data());
    }
    // The end item is written even for an empty list, so a list without columns still appears as a
    // bare end item.
    body.u16(4).u16(uContent).u16(0);  // end of list
}

}  // namespace

// The order of the rules decides, not the order of the actions passed in. The result points into
// aRules, so it is valid only while that vector lives and is not changed; null means that no rule
// applies.
const Rule* statementRule(const std::vector<Rule>& aRules, std::uint32_t uStatement,
                          std::initializer_list<Action> actions) {
    for (const auto& r : aRules) {
        const bool bAction = std::find(actions.begin(), actions.end(), r.m_action) != actions.end();
        if (bAction &&
            (r.m_nStatement == 0 || static_cast<std::uint32_t>(r.m_nStatement) == uStatement)) {
            return &r;
        }
    }
    return nullptr;
}

Bytes statementInfoParcel(const std::vector<ResultColumn>& aColumns, std::uint16_t uContent) {
    Writer body;
    appendStatementInfoItems(aColumns, uContent, body);
    return makeParcel(kPclStatementInfo, body.data());
}

Bytes statementInfoParcel(const std::vector<ResultColumn>& aMarkers,
                          const std::vector<ResultColumn>& aColumns) {
    Writer body;
    // Without markers their end item is left out too, so the parcel starts directly with the
    // result columns.
    if (!aMarkers.empty()) {
        appendStatementInfoItems(aMarkers, kContentParameterMarker, body);
    }
    appendStatementInfoItems(aColumns, kContentResultColumn, body);
    return makeParcel(kPclStatementInfo, body.data());
}

void appendResultMetadata(const std::vector<ResultColumn>& aColumns, std::uint32_t uStmt,
                          const ResponseOptions& options, std::vector<Bytes>& out,
                          const std::vector<ResultColumn>& aMarkers,
                          const std::vector<ResultColumn>& aParameters) {
    // The request's options give the defaults. A metadata rule may replace the mode, but an empty
    // mode in the rule keeps the default, and the rule can add the RESULTSET parcel but not take
    // it away.
    std::string sMode = options.m_sMetadata;
    bool bResultSetParcel = options.m_bResultSetParcel;
    if (const Rule* pMeta = statementRule(options.m_aRules, uStmt, {Action::Metadata})) {
        if (!pMeta->m_sMetadata.empty()) {
            sMode = pMeta->m_sMetadata;
        }
        bResultSetParcel = bResultSetParcel || pMeta->m_bResultSetParcel;
    }
    if (bResultSetParcel) {
        out.push_back(makeParcel(kPclResultSet));
    }
    const Rule* pTypeRule = statementRule(options.m_aRules, uStmt, {Action::ColumnType});
    // A column type rule is applied to the result columns alone; a procedure's parameters get the
    // locator types but no rule.
    appendMetadata(describedColumns(aColumns, options.m_record, pTypeRule), options, sMode,
                   aMarkers, describedColumns(aParameters, options.m_record, nullptr), out);
}

// The row must hold at least as many values as there are columns, as they are read by column index
// without a check. On an encoding error no parcel of the row is returned.
std::expected<std::vector<Bytes>, ValueError> recordParcels(
    const std::vector<ResultColumn>& aColumns, const std::vector<SqlValue>& row,
    const RecordOptions& options) {
    const std::size_t n = aColumns.size();
    Writer w;
    // One bit per column, rounded up to whole bytes, and one byte when there are no columns: 9
    // columns take (9 + 7) / 8 = 2 bytes. The first column has the highest bit, so a NULL in the
    // ninth sets 0x80 in the second byte.
    Bytes ind(n == 0 ? 1 : (n + 7) / 8, 0);
    for (std::size_t c = 0; c < n; ++c) {
        if (std::holds_alternative<SqlNull>(row[c])) {
            ind[c / 8] |= static_cast<std::uint8_t>(0x80 >> (c % 8));
        }
    }
    w.bytes(ind);
    for (std::size_t c = 0; c < n; ++c) {
        const ColumnType& t = aColumns[c].m_type;
        std::expected<void, ValueError> e;
        if (options.m_locator && isInlineLob(t.uCode)) {
            const bool bNull = std::holds_alternative<SqlNull>(row[c]);
            // The locator function is not called for a NULL, so no locator is made for a value
            // that does not exist.
            const SqlValue locator =
                bNull ? SqlValue(SqlNull{}) : SqlValue(options.m_locator(row[c], t.uCode == 416));
            e = encodeColumnValue(sentType(t, options), locator, w);
        } else {
            e = encodeColumnValue(t, row[c], w);
        }
        if (!e) {
            return std::unexpected(e.error());
        }
    }
    std::vector<Bytes> out;
    const Bytes& body = w.data();
    if (options.m_uMultipartBytes == 0 || body.size() <= options.m_uMultipartBytes) {
        out.push_back(makeParcel(kPclRecord, body));
        return out;
    }
    // With a limit of 100, a body of 250 bytes goes as parts of 100, 100 and 50 followed by the
    // end parcel, while a body of exactly 100 stays a single RECORD. The indicator bytes count
    // towards the limit.
    for (std::size_t uPos = 0; uPos < body.size(); uPos += options.m_uMultipartBytes) {
        const std::size_t uLen =
            std::min<std::size_t>(options.m_uMultipartBytes, body.size() - uPos);
        out.push_back(makeParcel(kPclMultipartRecord, ByteView(body).subspan(uPos, uLen)));
    }
    out.push_back(makeParcel(kPclEndMultipartRecord));
    return out;
}

// The results are taken by value because rules change them in place. An empty list gives a
// response of just the end-of-request parcel.
ResponseParts buildResponse(std::vector<StatementResult> aResults,
                            const std::vector<Engine::RowFailure>& aFailedRows,
                            const ResponseOptions& options) {
    ResponseParts parts;
    std::vector<Bytes>& out = parts.m_aHead;
    for (std::size_t i = 0; i < aResults.size(); ++i) {
        StatementResult& res = aResults[i];
        // A result without a number of its own takes its position in the list, counted from 1, and
        // rules are matched against that number.
        const std::uint32_t uStmt = res.m_uStatementNumber != 0 ? res.m_uStatementNumber
                                                                : static_cast<std::uint32_t>(i + 1);
        const Rule* pRule = statementRule(
            options.m_aRules, uStmt,
            {Action::Error, Action::Warning3514, Action::StatementStatus, Action::SuccessWarning});
        if (auto failure = statementFailure(res, pRule, uStmt)) {
            out.push_back(std::move(*failure));
            break;  // a failed statement ends the request
        }
        if (const Rule* pMessages = statementRule(options.m_aRules, uStmt, {Action::Messages})) {
            applyMessagesRule(res, *pMessages);
        }
        // Runs after the messages rule, which sets the count to its number of lines, so that an
        // explicit count has the last word.
        if (const Rule* pCount = statementRule(options.m_aRules, uStmt, {Action::ActivityCount})) {
            res.m_uActivityCount = pCount->m_uCount;
        }
        // The statement's parcels are gathered apart from the head so that a row that fails to
        // encode can replace them all with one Failure parcel.
        std::vector<Bytes> aStmt{statementSuccess(res, pRule, uStmt)};
        // The rows that failed are reported once for the request, directly after the first
        // statement's success parcel.
        if (i == 0) {
            for (const auto& f : aFailedRows) {
                aStmt.push_back(failureParcel(kPclStmtError, f.m_uRow, f.m_uCode, f.m_sMessage));
            }
        }
        bool bFailed = false;
        if (res.m_bResultSet) {
            appendResultMetadata(res.m_aColumns, uStmt, options, aStmt, {}, res.m_aParameters);
            for (const auto& row : res.m_aRows) {
                auto record = recordParcels(res.m_aColumns, row, options.m_record);
                if (!record) {
                    out.push_back(failureParcel(kPclFailure, static_cast<std::uint16_t>(uStmt),
                                                record.error().uCode, record.error().sMessage));
                    bFailed = true;  // the statement's parcels so far are dropped with it
                    break;
                }
                for (auto& p : *record) {
                    aStmt.push_back(std::move(p));
                }
            }
        }
        if (bFailed) {
            break;
        }
        for (auto& p : aStmt) {
            out.push_back(std::move(p));
        }
        if (res.m_pCursor) {
            // the rows are read as the response is sent; only ends follow them
            parts.m_pCursor = res.m_pCursor;
            parts.m_aCursorColumns = res.m_aColumns;
            parts.m_uCursorStatement = uStmt;
            parts.m_aTail.push_back(makeParcel(kPclEndStatement));
            parts.m_aTail.push_back(makeParcel(kPclEndRequest));
            return parts;
        }
        out.push_back(makeParcel(kPclEndStatement));
    }
    // Also reached after a failure, which is then followed by the end of the request without an
    // end of the statement.
    out.push_back(makeParcel(kPclEndRequest));
    return parts;
}

// The record options should be those given to buildResponse: the head already describes LOB
// columns according to them, and rows encoded with others would not match that metadata.
Spool::Spool(ResponseParts parts, RecordOptions record, ReplyShape shape, bool bKeep)
    : m_aReady(std::make_move_iterator(parts.m_aHead.begin()),
               std::make_move_iterator(parts.m_aHead.end())),
      m_pCursor(std::move(parts.m_pCursor)),
      m_aCursorColumns(std::move(parts.m_aCursorColumns)),
      m_uCursorStatement(parts.m_uCursorStatement),
      m_aTail(std::move(parts.m_aTail)),
      m_record(std::move(record)),
      m_shape(std::move(shape)),
      m_bKeep(bKeep) {}

// Reads the next row only when no parcel is waiting, so at most one row is held encoded. The end
// of the rows, a row that cannot be encoded and a failed cursor all drop the cursor and the tail,
// so later calls return false once the last parcels are gone.
bool Spool::fill() {
    if (!m_aReady.empty()) {
        return true;
    }
    if (!m_pCursor) {
        return false;
    }
    if (auto row = m_pCursor->next()) {
        auto record = recordParcels(m_aCursorColumns, *row, m_record);
        if (record) {
            for (auto& p : *record) {
                m_aReady.push_back(std::move(p));
            }
            return true;
        }
        m_aReady.push_back(failureParcel(kPclFailure,
                                         static_cast<std::uint16_t>(m_uCursorStatement),
                                         record.error().uCode, record.error().sMessage));
        m_aReady.push_back(makeParcel(kPclEndRequest));
    } else if (m_pCursor->failed()) {
        m_aReady.push_back(failureParcel(kPclFailure,
                                         static_cast<std::uint16_t>(m_uCursorStatement),
                                         m_pCursor->errorCode(), m_pCursor->errorMessage()));
        m_aReady.push_back(makeParcel(kPclEndRequest));
    } else {
        for (auto& p : m_aTail) {
            m_aReady.push_back(std::move(p));
        }
    }
    m_aTail.clear();
    m_pCursor.reset();
    return !m_aReady.empty();
}

bool Spool::complete() {
    // Not a mere query: it may read and encode the next row to find out whether anything remains.
    // That row stays queued for the next chunk.
    return !fill();
}

Bytes Spool::nextChunk(std::uint32_t uLimit) {
    Bytes body;
    std::uint64_t uParcels = 0;
    while (fill()) {
        if (m_shape.m_uParcelsPerMessage != 0 && uParcels >= m_shape.m_uParcelsPerMessage) {
            break;
        }
        Bytes& front = m_aReady.front();
        // Taken before the flavor can be replaced below, and without the long form bit, so that
        // the comparisons with the parcel constants hold in either form.
        const std::uint16_t uFlavor = ((front[0] << 8) | front[1]) & 0x7FFF;
        if (m_shape.m_bLongForm) {
            front = longFormParcel(front);
        }
        // The conversion comes first so that the size compared is the size sent. With a limit of
        // 100, parcels of 60 and 30 fit and a following one of 20 waits; a first parcel larger
        // than the limit is sent alone.
        if (!body.empty() && body.size() + front.size() > uLimit) {
            break;
        }
        if (uFlavor == kPclRecord || uFlavor == kPclMultipartRecord) {
            // Counted after the checks that can postpone a parcel, so a record held back for the
            // next chunk is not counted twice. Each part of a multipart record counts as one.
            auto it = m_shape.m_mapRecordFlavor.find(++m_uRecordsSent);
            if (it != m_shape.m_mapRecordFlavor.end()) {
                // Keeps the long form bit of the parcel, since the header layout stays as it is
                // and only the flavor changes.
                const auto uRaw = static_cast<std::uint16_t>((front[0] & 0x80) << 8 | it->second);
                front[0] = static_cast<std::uint8_t>(uRaw >> 8);
                front[1] = static_cast<std::uint8_t>(uRaw);
            }
        }
        // only a failure that goes out in this chunk ends the request
        m_bFailed = m_bFailed || uFlavor == kPclFailure || uFlavor == kPclError;
        body.insert(body.end(), front.begin(), front.end());
        m_aReady.pop_front();
        ++uParcels;
        ++m_uSent;
        // m_uSent runs over the whole response and not over one chunk, so a cut after parcel 5
        // takes effect once, in whichever chunk that parcel goes out.
        if (m_shape.m_setCutAfter.contains(m_uSent)) {
            break;
        }
    }
    return body;
}

}  // namespace testdb
