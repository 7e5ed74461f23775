// The host's JSON texts: goCombineJSON's merge, and the connection parameters
// as every host entry reads them. The merge encodes its result compactly with
// the keys in ascending byte order, "<", ">" and "&" escaped as \u003c, \u003e
// and \u0026, and every number with the text it came with. The texts carry
// passwords: every copy made on the way is wiped, and so is the result.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/SecretText.h"
#include "quendralsql/ConParams.h"

namespace hostapi {

// The members of the second object replace those of the first with exactly
// the same key; a whole-text null counts as an empty object, as the first
// text or as the second (which then changes nothing).
std::expected<platform::SecretText, std::string> combineJSON(std::string_view sFirst,
                                                             std::string_view sSecond);

// The defaults of a host's connection: rows deliver typed values
// ("quendral_values" true); every other parameter has the parser's default.
const quendralsql::ConParams& hostConnectionDefaults();

// The connection parameters as every host entry reads them (goParseParams,
// goCreateConnection and their jsgo and rgo forms): one parse of the text over
// the host's defaults, so that all of them take the same values from a text
// (of a key given twice, in any letter case, the later value) and refuse the
// same texts with the same error.
quendralsql::Result<quendralsql::ConParams> parseHostConParams(std::string_view sText);

}  // namespace hostapi
