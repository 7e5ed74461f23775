// CALL of a stored procedure: its arguments, its body's statements run as statements of the
// calling request, and the answer with its parameter row.
#include <utility>

#include "testdb/Engine.h"
#include "testdb/StoredValue.h"

namespace testdb {

namespace {

// A SELECT ... INTO (or a SET whose expression is a query) that finds more than one row.
constexpr std::uint16_t kErrSelectIntoRows = 7627;

}  // namespace

StatementResult Engine::callProcedure(const std::string& sStmt, const ProcedureCall& call,
                                      const std::vector<SqlValue>* pRow, std::size_t& uNextParam) {
    const std::optional<std::string> sText = procedureText(call.m_sName);
    if (!sText) {
        return failure(sStmt, 3807, "Object does not exist: procedure " + call.m_sName);
    }
    const auto def = compileProcedure(*sText);
    if (!def) {
        // a text stored before this server ran procedures
        return failure(sStmt, kErrProcedureNotStored,
                       "The procedure " + call.m_sName + " cannot run: " + def.error() + ".");
    }
    const std::vector<ProcedureParameter>& aParams = def->m_aParameters;
    if (call.m_asArguments.size() != aParams.size()) {
        return failure(sStmt, kErrSyntax,
                       "Syntax error: the procedure " + call.m_sName + " takes " +
                           std::to_string(aParams.size()) + " arguments, not " +
                           std::to_string(call.m_asArguments.size()) + ".");
    }
    const LongStrings longStrings = longStringsIn(m_cMode);
    std::vector<SqlValue> aValues(aParams.size(), SqlNull{});
    // Puts a value into a parameter as its type keeps it.
    auto assign = [&](std::size_t uParam, const SqlValue& v) -> std::optional<StatementResult> {
        auto kept = storedValue(aParams[uParam].m_type, v, longStrings);
        if (!kept) {
            return failure(sStmt, kept.error().uCode, kept.error().sMessage);
        }
        aValues[uParam] = std::move(*kept);
        return std::nullopt;
    };
    // The IN and INOUT arguments, evaluated in one SELECT (their markers in order); an OUT
    // parameter's argument is a name.
    std::string sArguments;
    std::vector<std::size_t> auArguments;
    for (std::size_t k = 0; k < aParams.size(); ++k) {
        const std::string& sArg = call.m_asArguments[k];
        if (aParams[k].m_mode == ParameterMode::Out) {
            if (!isPlainName(sArg)) {
                return failure(sStmt, kErrSyntax,
                               "Syntax error: the argument of the OUT parameter " +
                                   aParams[k].m_sName + " is a name, not " + sArg + ".");
            }
            continue;
        }
        sArguments += (sArguments.empty() ? "SELECT " : ", ") + sArg;
        auArguments.push_back(k);
    }
    if (!sArguments.empty()) {
        const StatementResult r = runOne(sArguments, pRow, uNextParam, false);
        if (r.m_bFailed) {
            return failure(sStmt, r.m_uErrorCode, r.m_sErrorMessage);
        }
        if (r.m_aRows.size() != 1 || r.m_aRows[0].size() != auArguments.size()) {
            return failure(sStmt, kErrSyntax,
                           "Syntax error: an argument of the procedure " + call.m_sName +
                               " is not one value.");
        }
        for (std::size_t j = 0; j < auArguments.size(); ++j) {
            if (auto refused = assign(auArguments[j], r.m_aRows[0][j])) {
                return std::move(*refused);
            }
        }
    }
    // the body's markers are the procedure's parameters, not the request's bound fields, whose
    // descriptions are set aside while it runs
    struct FieldsAside {
        std::vector<BindField>& m_aFields;
        std::vector<BindField> m_aKept;
        explicit FieldsAside(std::vector<BindField>& aFields)
            : m_aFields(aFields), m_aKept(std::exchange(aFields, {})) {}
        ~FieldsAside() { m_aFields = std::move(m_aKept); }
        FieldsAside(const FieldsAside&) = delete;
        FieldsAside& operator=(const FieldsAside&) = delete;
    } aside(m_aBoundFields);
    for (const ProcedureStatement& st : def->m_aBody) {
        std::vector<SqlValue> aMarked;
        for (const std::size_t uParam : st.m_auMarkers) {
            aMarked.push_back(aValues[uParam]);
        }
        std::size_t uNext = 0;
        const StatementResult r =
            runOne(st.m_sSql, aMarked.empty() ? nullptr : &aMarked, uNext, false);
        if (r.m_bFailed) {
            return failure(sStmt, r.m_uErrorCode, r.m_sErrorMessage);
        }
        if (st.m_kind == ProcedureStatement::Kind::Sql || r.m_aRows.empty()) {
            continue;  // a SELECT INTO without a row leaves its parameters as they were
        }
        if (r.m_aRows.size() > 1) {
            return failure(sStmt, kErrSelectIntoRows,
                           "A SELECT INTO in the procedure " + call.m_sName +
                               " found more than one row.");
        }
        if (r.m_aColumns.size() != st.m_auTargets.size()) {
            return failure(sStmt, kErrSyntax,
                           "Syntax error: a SELECT INTO in the procedure " + call.m_sName +
                               " selects " + std::to_string(r.m_aColumns.size()) +
                               " values into " + std::to_string(st.m_auTargets.size()) +
                               " parameters.");
        }
        for (std::size_t j = 0; j < st.m_auTargets.size(); ++j) {
            if (auto refused = assign(st.m_auTargets[j], r.m_aRows[0][j])) {
                return std::move(*refused);
            }
        }
    }
    StatementResult answer = statementDone(sStmt, kActivityCall);
    std::vector<SqlValue> row;
    for (std::size_t k = 0; k < aParams.size(); ++k) {
        ResultColumn col;
        col.m_sName = aParams[k].m_sName;
        col.m_type = aParams[k].m_type;
        col.m_mode = aParams[k].m_mode;
        if (col.m_mode != ParameterMode::In) {
            answer.m_aColumns.push_back(col);
            row.push_back(std::move(aValues[k]));
        }
        answer.m_aParameters.push_back(std::move(col));
    }
    if (!row.empty()) {
        answer.m_bResultSet = true;
        answer.m_uActivityCount = 1;
        answer.m_aRows.push_back(std::move(row));
    }
    return answer;
}

}  // namespace testdb
