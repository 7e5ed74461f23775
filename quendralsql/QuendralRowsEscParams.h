// Parameters whose SQL type the request declared with the quendral_parameter
// escape function: the host value is converted to a typed value of the
// declared type before the usual bind checks run.
//
// Contract of convertMappedValue (validateMappedValue has already admitted
// the host value's kind for the declared type):
//   - a NULL host value gives a typed NULL of the declared type with the
//     declared byte count (CHAR, BYTE), scale (time, timestamp, period),
//     interval digits and scale (INTERVAL), precision and scale (DECIMAL);
//   - BYTEINT, SMALLINT and INTEGER take the integer big-endian in 1, 2 or 4
//     bytes when it fits the type's signed range; an integer that does not
//     fit is refused (the value carries the error) and never truncated;
//   - CHAR(n) is n characters: padded with blanks, or cut after n characters
//     (never inside one) where the database would cut it, refused in ANSI
//     mode (bAnsiMode) where it would refuse; BYTE padded with zero bytes
//     (never cut);
//   - DECIMAL text is parsed and rescaled or widened to the declared
//     precision and scale; FLOAT, NUMBER, DATE, PERIOD texts are parsed;
//     DATE (748), TIME(n) and TIMESTAMP(n) texts, with or without a zone,
//     travel as they are once read as a valid value of the type (hh:mm:ss,
//     at most n fraction digits after a point, a zone of at most 14 hours);
//     interval texts travel as they are (their lengths are checked later);
//   - the two dataset types become deferred LOBs (BLOB 404 for AVRO, CLOB
//     420 for CSV) whose bytes are handed to registerDeferredLob, and their
//     bindMetadata announces server data type 513 or 517.
// The conversion returns no error of its own: a failure (a parse error, an
// integer out of range, a failed registration) is kept in the returned value
// (Err()), which bind validation reports as "Parameter %v is an invalid
// value". It touches nothing but its arguments and the callback.
#pragma once

#include <cstdint>

#include "platform/sql_value.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralRowsBind.h"
#include "quendralsql/QuendralValue.h"

namespace quendralsql {

QuendralValue convertMappedValue(const escParamDataTypeMetadata& declared, bindMetadata& bm,
                                 const platform::sql::Value& v,
                                 const RegisterDeferredLob& registerDeferredLob,
                                 bool bAnsiMode = false);

}  // namespace quendralsql
