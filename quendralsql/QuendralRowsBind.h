// Bound parameter values: the host's values of one row turned into typed
// values in wire form, checked, and described by one bindMetadata record per
// parameter.
//
//   host value          typed value
//   no value (NULL)     NULL VARCHAR
//   int8/16/32/64       BYTEINT / SMALLINT / INTEGER / BIGINT
//   double              FLOAT
//   text                VARCHAR (its UTF-8 bytes)
//   byte string         VARBYTE (shares the host's bytes)
//   QuendralValue       itself; without statement information the time,
//                       timestamp and interval values travel as VARCHAR text
//   QuendralHostValue   the QuendralValue it stands for (a typed item of the
//                       host's buffer, see QuendralValueBlock.h), likewise
//
// A text longer than 32,000 bytes (a byte string longer than 64,000) does not
// travel in the row: its bytes are registered with the session and the row
// carries a 4-byte token of the matching deferred LOB type in its place.
//
// Everything here is a pure function of its arguments; the session's part
// (registering a deferred LOB, converting an escape-typed parameter) comes in
// through BindContext.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/sql_value.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralValue.h"

namespace quendralsql {

// How a parameter is described to the database. It fits every value the
// parameter carries across the rows of a batch: the type code is fixed by
// the first value, the sizes only grow.
struct bindMetadata {
    std::uint16_t m_uCookedDataType = 0;
    std::uint16_t m_uNullableDataType = 0;  // the code sent: cooked code | 1
    std::uint64_t m_uByteCount = 0;
    std::uint8_t m_uPrecision = 0;
    std::uint8_t m_uScale = 0;
    std::uint16_t m_uIntervalDigits = 0;
    std::uint16_t m_uServerDataType = 0;  // 0: none; else announced with the long item form

    friend bool operator==(const bindMetadata&, const bindMetadata&) = default;
};
std::string toText(const bindMetadata& bm);

// The type a request declared for one parameter through the quendral_parameter
// escape function; all zero when it declared none.
struct escParamDataTypeMetadata {
    std::uint16_t m_uDataType = 0;
    std::uint16_t m_uIntervalDigits = 0;
    std::uint64_t m_uByteCount = 0;
    std::uint8_t m_uPrecision = 0;
    std::uint8_t m_uScale = 0;

    bool operator==(const escParamDataTypeMetadata&) const = default;
};
std::string toText(const escParamDataTypeMetadata& m);

// Text and byte values above these sizes are sent as deferred LOBs.
inline constexpr std::uint64_t kMaxInlineTextBytes = 32000;
inline constexpr std::uint64_t kMaxInlineVarbyteBytes = 64000;
// At most this many values in one row.
inline constexpr std::size_t kMaxBindValues = 0xFFFF;

// Whether the value is a present VARCHAR, XML or JSON of more than 32,000
// bytes or a present VARBYTE of more than 64,000.
bool useDeferredLob(const QuendralValue& v);

// The checks a typed value passes before it is described and sent: a
// bindable type, a length within the type's length prefix, and the DECIMAL,
// NUMBER, time and interval widths. iParam counts from 0. The checks, the
// folding and the conversion check below write their log lines about
// log's subject (the rows object).
Status validateQuendralValue(const ErrorOrigin& origin, const QuendralValue& v, int iParam,
                             const LogSubject& log = {});

// Folds one value into its parameter's record (see bindMetadata). bSendSIP:
// the request sends statement information, which describes INTERVAL
// parameters by their digits and scale.
void setBindMetadata(const QuendralValue& v, bindMetadata& bm,
                     const escParamDataTypeMetadata& declared, bool bSendSIP,
                     const LogSubject& log = {});

// The check that a host value may be converted to the type the request
// declared for parameter nParameter (1-based).
Status validateMappedValue(const ErrorOrigin& origin, int nParameter, std::uint16_t uDataType,
                           const platform::sql::Value& v, const LogSubject& log = {});

// Keeps the bytes of a deferred LOB with the session and returns its token.
using RegisterDeferredLob = std::function<Result<std::uint32_t>(platform::sql::Bytes)>;

// A host value of the kinds in the table above as a typed value; nothing for
// a kind outside it. A typed value with a parse error is returned as it is.
std::optional<QuendralValue> quendralValueFromHost(const platform::sql::Value& v, bool bWantSIP);

// The session's part in validating a row.
struct BindContext {
    ErrorOrigin origin;
    std::uint64_t uLogMask = 0;  // TRACE / DEBUG lines of the batch validation
    std::string sSubject;        // the rows object's text form, for its TRACE lines
    bool bWantSIP = false;       // statement information wanted: typed values travel as they are
    bool bSendSIP = false;       // the request describes its parameters with statement information
    // Parameter number (1-based) -> declared type; may be empty.
    const std::map<int, escParamDataTypeMetadata>* pParameterDataTypes = nullptr;
    // Keeps the bytes of a deferred LOB and returns its token. Unset where no
    // upload can follow the request: sInlineOnly then names that place (a
    // send-only request, a BulkFill job) for the error of a longer value.
    RegisterDeferredLob registerDeferredLob;
    std::string sInlineOnly = "this request";
    // The call's context: the validation of many rows or long values stops
    // once it has ended (530 / 531, nothing sent). May be null.
    platform::ContextPtr ctx;
    // Converts a host value to the declared type; a failure is kept in the
    // returned value. Without it a declared parameter is only checked.
    std::function<QuendralValue(const escParamDataTypeMetadata&, bindMetadata&,
                                const platform::sql::Value&)>
        convertMappedValue;
};

// Driver error 575: the value of parameter uParam (1-based) is past the
// inline limit of its type where it cannot be uploaded (ctx.sInlineOnly).
Error valueTooLongInline(const BindContext& ctx, std::size_t uParam, const QuendralValue& v);
// The interrupt error (530 / 531, nothing sent) once the call's context has
// ended; never waits.
Status checkNotInterrupted(const BindContext& ctx);

// Converts and checks one row in place: on success every value of the row
// is a QuendralValue and the result holds one record per value.
Result<std::vector<bindMetadata>> validateBindValues(const BindContext& ctx,
                                                     std::vector<platform::sql::Value>& aValues);

// The host value kind as it is named in messages.
std::string hostTypeName(const platform::sql::Value& v);

}  // namespace quendralsql
