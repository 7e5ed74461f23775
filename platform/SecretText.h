// The driver's names for the secret-text types of qngss/secret_text.h (one type, shared with
// the security library), and the byte vector and parameter map built on its wiping allocator.
//
//     platform::SecretText sParams(std::string_view(pcConnectParams));   // a wiped copy
//     platform::SecretMap map = params.getDelegatedConParams();          // wiped nodes and values
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qngss/secret_text.h"

namespace platform {

using qngss::SecretText;
using qngss::wipeBytes;
using qngss::WipedString;
using qngss::wipeString;
using qngss::WipingAllocator;

// Bytes that may hold a secret (an answer with a token in it): every storage the vector
// leaves when it grows, and its last one when it goes, is wiped.
using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Texts by name, some of them secret: the values' storage and the nodes (with the short names
// inside them) are wiped when released.
using SecretMap = std::map<std::string, WipedString, std::less<>,
                           WipingAllocator<std::pair<const std::string, WipedString>>>;

}  // namespace platform
