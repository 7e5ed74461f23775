// Merging JSON objects for the host: goCombineJSON and the defaults that
// goCreateConnection adds to the connection parameters. Both encode the
// result compactly with the keys in ascending byte order, "<", ">" and "&"
// escaped as \u003c, \u003e and \u0026, and every number as the shortest
// text that reads back as the same 64-bit floating-point value. The texts
// carry passwords: every copy made on the way is wiped, and so is the result.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "platform/SecretText.h"

namespace hostapi {

// The members of the second object replace those of the first with exactly
// the same key; a whole-text null as the second text yields "null", as the
// first text it counts as an empty object.
std::expected<platform::SecretText, std::string> combineJSON(std::string_view sFirst,
                                                             std::string_view sSecond);

// The text with each default added whose key the text lacks; a key of the
// text that matches a default's key in any letter case counts as present.
std::expected<platform::SecretText, std::string> addDefaultValuesToJSON(
    std::string_view sInput, const std::map<std::string, std::string>& mapDefaults);

// The defaults goCreateConnection adds to the host's connection parameters:
// rows of a host connection deliver typed values ("quendral_values").
const std::map<std::string, std::string>& hostConnectionDefaults();

}  // namespace hostapi
