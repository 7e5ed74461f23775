/*
 * Gathers a message in two phases, header then body, told apart by m_bBody: startBody() points
 * space() and received() at the message instead of the header array, and takeMessage() or reset()
 * points them back.
 */
#include "quendralsql/MessageReader.h"

#include <algorithm>
#include <utility>

namespace quendralsql {

std::span<std::uint8_t> MessageReader::space() {
    if (!m_bBody)
        return std::span(m_abyHeader).subspan(m_uHeaderHave);
    return std::span(m_abyMessage).subspan(m_uBodyHave);
}

void MessageReader::received(std::size_t uCount) {
    if (!m_bBody) {
        m_uHeaderHave = std::min(m_uHeaderHave + uCount, kMessageHeaderLength);
    } else {
        m_uBodyHave = std::min(m_uBodyHave + uCount, m_abyMessage.size());
    }
}

Bytes MessageReader::takeHeader() {
    Bytes out(m_abyHeader.begin(),
              m_abyHeader.begin() + static_cast<std::ptrdiff_t>(m_uHeaderHave));
    m_uHeaderHave = 0;
    return out;
}

void MessageReader::startBody(Bytes message) {
    m_abyMessage = std::move(message);
    // The header already stands in message, so its 52 bytes count as received: a 100-byte message
    // leaves 48 bytes of space().
    m_uBodyHave = std::min(m_abyMessage.size(), kMessageHeaderLength);
    m_bBody = true;
}

Bytes MessageReader::takeMessage() {
    Bytes out = std::move(m_abyMessage);
    reset();
    return out;
}

void MessageReader::reset() {
    m_uHeaderHave = 0;
    m_bBody = false;
    m_abyMessage = Bytes();
    m_uBodyHave = 0;
}

}  // namespace quendralsql
