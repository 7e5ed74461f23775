// A connection that serves a script of received pieces, with read time-outs
// between them where the script says so, then end of stream; writes vanish.
// It stands for a socket that delivers a stream in any cuts, and one whose
// close reports a failure where the script says so.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/Transport.h"

namespace quendralsql::testing {

class ScriptedStream : public platform::Connection {
public:
    // The next bytes arrive in reads of at most uPiece bytes (0: as asked).
    ScriptedStream& bytes(std::span<const std::uint8_t> aby, std::size_t uPiece = 0) {
        for (std::size_t u = 0; u < aby.size();) {
            const std::size_t n = uPiece == 0 ? aby.size() - u : std::min(uPiece, aby.size() - u);
            m_aSteps.push_back({std::vector<std::uint8_t>(aby.begin() + u, aby.begin() + u + n)});
            u += n;
        }
        return *this;
    }
    // The next read fails with a read time-out.
    ScriptedStream& timeout() {
        m_aSteps.push_back({{}, true});
        return *this;
    }
    // The close lets the connection go but reports this I/O failure (as a
    // system's close may report the failure of the last writes).
    ScriptedStream& closeFails(std::string sText) {
        m_optCloseFailure = std::move(sText);
        return *this;
    }

    platform::TransportResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty())
            return 0;
        if (m_aSteps.empty())
            return std::unexpected(
                platform::makeTransportError(platform::TransportErrorKind::EndOfStream, "eof"));
        Step& step = m_aSteps.front();
        if (step.bTimeout) {
            m_aSteps.pop_front();
            return std::unexpected(
                platform::makeTransportError(platform::TransportErrorKind::Timeout, "i/o timeout"));
        }
        const std::size_t n = std::min(buf.size(), step.aby.size() - step.uPos);
        std::memcpy(buf.data(), step.aby.data() + step.uPos, n);
        step.uPos += n;
        if (step.uPos == step.aby.size())
            m_aSteps.pop_front();
        return n;
    }
    platform::TransportResult<void> writeAll(std::span<const std::uint8_t>) override { return {}; }
    using Connection::writeAll;
    void setReadDeadline(platform::Deadline) override {}
    void setWriteDeadline(platform::Deadline) override {}
    platform::Deadline readDeadline() const override { return std::nullopt; }
    const platform::NetAddress& localAddress() const override { return m_addr; }
    const platform::NetAddress& remoteAddress() const override { return m_addr; }
    platform::TransportResult<void> close() override {
        const bool bWasOpen = std::exchange(m_bOpen, false);
        if (bWasOpen && m_optCloseFailure)
            return std::unexpected(
                platform::makeTransportError(platform::TransportErrorKind::Io, *m_optCloseFailure));
        return {};
    }
    bool isOpen() const override { return m_bOpen; }

private:
    struct Step {
        std::vector<std::uint8_t> aby;
        bool bTimeout = false;
        std::size_t uPos = 0;
    };
    std::deque<Step> m_aSteps;
    bool m_bOpen = true;
    std::optional<std::string> m_optCloseFailure;
    platform::NetAddress m_addr;
};

}  // namespace quendralsql::testing
