// A connection that serves a fuzz input in small pieces of varying size, so
// that every header splits at every position across reads, then reports end
// of stream; writes vanish.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/Transport.h"

namespace fuzzing {

class ByteSource : public platform::Connection {
public:
    ByteSource(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    platform::TransportResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (m_pos >= m_size) {
            return std::unexpected(
                platform::makeTransportError(platform::TransportErrorKind::EndOfStream, "eof"));
        }
        // Vary the piece size so that headers split at every position.
        const std::size_t piece = 1 + (m_pos * 31 + m_size) % 7;
        const std::size_t n = std::min({buf.size(), m_size - m_pos, piece});
        std::memcpy(buf.data(), m_data + m_pos, n);
        m_pos += n;
        return n;
    }
    platform::TransportResult<void> writeAll(std::span<const std::uint8_t>) override { return {}; }
    using platform::Connection::writeAll;
    void setReadDeadline(platform::Deadline) override {}
    void setWriteDeadline(platform::Deadline) override {}
    platform::Deadline readDeadline() const override { return std::nullopt; }
    const platform::NetAddress& localAddress() const override { return m_addr; }
    const platform::NetAddress& remoteAddress() const override { return m_addr; }
    platform::TransportResult<void> close() override { return {}; }
    bool isOpen() const override { return true; }

    // The bytes served so far.
    std::size_t position() const { return m_pos; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
    platform::NetAddress m_addr;
};

}  // namespace fuzzing
