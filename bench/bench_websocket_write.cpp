// Writing one message as a WebSocket frame, per message size (64 B to 4 MiB), into a
// connection that takes the bytes and does nothing with them, so that only the framing is
// timed:
//  - WebSocketWrite: WebSocketConnection::writeAll, which leaves no copy of the message in
//    memory (a message of up to 16 KiB is joined with its header on the stack and wiped after
//    the write; a longer one follows its header straight from the caller's buffer);
//  - HeapFrameWrite: the frame built in a fresh heap buffer with encodeWebSocketFrame and
//    written in one call, which is how a frame was written before (that buffer went back to
//    the heap unwiped).
// Both report bytes per second; the first also writes how many writes a message took.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/Transport.h"
#include "platform/WebSocket.h"

namespace {

// Takes every byte written and keeps only a count (and one byte, so the writes are not left
// out).
class SinkConnection : public platform::Connection {
public:
    platform::TransportResult<std::size_t> read(std::span<std::uint8_t>) override {
        return std::unexpected(
            platform::makeTransportError(platform::TransportErrorKind::EndOfStream, "sink"));
    }
    platform::TransportResult<void> writeAll(std::span<const std::uint8_t> data) override {
        m_uBytes += data.size();
        ++m_uWrites;
        if (!data.empty())
            m_uLast ^= data.back();
        return {};
    }
    void setReadDeadline(platform::Deadline) override {}
    void setWriteDeadline(platform::Deadline) override {}
    platform::Deadline readDeadline() const override { return std::nullopt; }
    const platform::NetAddress& localAddress() const override { return m_address; }
    const platform::NetAddress& remoteAddress() const override { return m_address; }
    platform::TransportResult<void> close() override { return {}; }
    bool isOpen() const override { return true; }

    std::uint64_t m_uBytes = 0;
    std::uint64_t m_uWrites = 0;
    std::uint8_t m_uLast = 0;

private:
    platform::NetAddress m_address;
};

std::vector<std::uint8_t> message(std::size_t n) {
    std::vector<std::uint8_t> aby(n);
    for (std::size_t i = 0; i < n; ++i)
        aby[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return aby;
}

void WebSocketWrite(benchmark::State& state) {
    const auto aby = message(static_cast<std::size_t>(state.range(0)));
    auto sink = std::make_unique<SinkConnection>();
    SinkConnection* pSink = sink.get();
    platform::WebSocketConnection ws(std::move(sink));
    for (auto _ : state) {
        if (!ws.writeAll(std::span<const std::uint8_t>(aby)))
            state.SkipWithError("write failed");
    }
    benchmark::DoNotOptimize(pSink->m_uLast);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.counters["writes_per_message"] =
        static_cast<double>(pSink->m_uWrites) / static_cast<double>(state.iterations());
}

void HeapFrameWrite(benchmark::State& state) {
    const auto aby = message(static_cast<std::size_t>(state.range(0)));
    SinkConnection sink;
    for (auto _ : state) {
        const std::vector<std::uint8_t> frame = platform::encodeWebSocketFrame(aby);
        if (!sink.writeAll(std::span<const std::uint8_t>(frame)))
            state.SkipWithError("write failed");
    }
    benchmark::DoNotOptimize(sink.m_uLast);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(WebSocketWrite)->RangeMultiplier(4)->Range(64, 4 << 20);
BENCHMARK(HeapFrameWrite)->RangeMultiplier(4)->Range(64, 4 << 20);

}  // namespace

BENCHMARK_MAIN();
