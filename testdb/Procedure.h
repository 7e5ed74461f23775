// Stored-procedure texts that arrive in segments: the parcels of one segment's Start
// message, and the reassembly of the text over the Start messages of one procedure.
//
// A segment's Start message holds, in this order: MULTITSR (128: u16 segment number, then
// 1 for the last segment or 0), the options parcel (first segment only), the text parcel
// (INDICREQ or REQUEST; may be empty), SPOPTIONS (129, two bytes, first segment only) and
// the response size parcel. Segments are numbered from 1 and must come in order, each in
// the same MULTITSR form (short or long) as the first; any other request between them is
// out of step. A procedure in progress is dropped when a segment is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "testdb/Types.h"
#include "testdb/Wire.h"

namespace testdb {

struct ProcedureSegment {
    std::uint16_t m_uNumber = 0;
    bool m_bLast = false;
    bool m_bLongHeader = false;  // MULTITSR in the long form
    std::optional<Bytes> m_abyOptions;
    bool m_bSpOptions = false;
    std::string m_sText;
    std::uint16_t m_uResponseFlavor = 0;
    std::uint32_t m_uResponseLimit = 0;
};

// The parcels of a Start message whose first parcel is MULTITSR.
std::expected<ProcedureSegment, std::string> parseProcedureSegment(const std::vector<Parcel>& a);

class ProcedureAssembly {
public:
    bool inProgress() const { return m_uNext != 0; }
    // The number of the segment the procedure in progress waits for (1: none in progress).
    std::uint16_t expected() const { return m_uNext == 0 ? 1 : m_uNext; }
    // The options parcel body of the first segment.
    const Bytes& options() const { return m_abyOptions; }
    // The text received so far.
    const std::string& text() const { return m_sText; }

    // Adds the segment; the whole text once its last segment is in, nullopt while more are
    // to come. A segment out of step, or a text above uMaxBytes, is refused with the reason
    // and drops the procedure in progress.
    std::expected<std::optional<std::string>, std::string> add(ProcedureSegment seg,
                                                               std::size_t uMaxBytes);
    // Whether the segment gives the text in progress up: a last segment without text that
    // follows segments in step (a client interrupted between its segments closes the text so;
    // a text cut into segments never ends with an empty one).
    bool abandons(const ProcedureSegment& seg) const;
    void reset();

private:
    std::uint16_t m_uNext = 0;  // 0: none in progress
    bool m_bLongHeader = false;
    Bytes m_abyOptions;
    std::string m_sText;
};

// CREATE PROCEDURE (104) or REPLACE PROCEDURE (107), by the text's first word.
std::uint16_t procedureActivityType(const std::string& sText);

// The procedures the server runs:
//
//   CREATE|REPLACE PROCEDURE name ( [IN|OUT|INOUT] param TYPE, ... ) BEGIN statement; ... END;
//
// A body statement is `SET param = expression` (an OUT or INOUT parameter), `SELECT ... INTO
// param, ... [FROM ...]` (one row at most), or an INSERT, UPDATE or DELETE. A parameter is
// written :param in a statement, and also by its bare name in the expression of a SET.

enum class ParameterMode : std::uint8_t { None, In, InOut, Out };

struct ProcedureParameter {
    ParameterMode m_mode = ParameterMode::In;
    std::string m_sName;  // as written
    ColumnType m_type;
};

struct ProcedureStatement {
    enum class Kind { Sql, Set, SelectInto };
    Kind m_kind = Kind::Sql;
    // Sql: the statement; Set: SELECT of the expression; SelectInto: the SELECT without its
    // INTO list. Parameters in it are markers (?), standing for m_auMarkers in order.
    std::string m_sSql;
    std::vector<std::size_t> m_auMarkers;  // parameter indexes
    std::vector<std::size_t> m_auTargets;  // the parameters assigned, in order
};

struct ProcedureDefinition {
    std::string m_sName;  // upper case
    std::vector<ProcedureParameter> m_aParameters;
    std::vector<ProcedureStatement> m_aBody;
};

// A procedure text compiled, or why it cannot be.
std::expected<ProcedureDefinition, std::string> compileProcedure(const std::string& sText);

// CALL name ( argument, ... ): the name (upper case) and the argument texts.
struct ProcedureCall {
    std::string m_sName;
    std::vector<std::string> m_asArguments;
};
// nullopt when the statement is no CALL; a CALL that cannot be read gives the reason.
std::optional<std::expected<ProcedureCall, std::string>> parseProcedureCall(
    const std::string& sStmt);

// Whether an argument text is a plain name (what an OUT parameter's argument is).
bool isPlainName(const std::string& s);

}  // namespace testdb
