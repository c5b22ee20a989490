// Building every packet of a large image, as the engine does once per packet sent.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "test_image.h"
#include "transfer/upgrade_image.h"

namespace {

void BM_FillDataPacket(benchmark::State& state) {
    const auto dataSize = static_cast<std::uint32_t>(state.range(0)) * 1024u * 1024u;
    const std::vector<std::uint8_t> data = CTestImages::Pattern(dataSize, 3);
    const std::uint32_t lastPacket = LastPacketIndex(dataSize);
    const std::uint32_t packets = lastPacket + 1;
    std::uint8_t packet[DATA_PACKET_SIZE];
    std::uint32_t sum = 0;

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (std::uint32_t k = 0; k < packets; ++k) {
            FillDataPacket(packet, data.data(), dataSize, k, lastPacket);
            benchmark::DoNotOptimize(packet);
            // The checksum bytes are the packet's last work; reading them keeps every fill live.
            sum += packet[DATA_CHECKSUM_OFFSET];
        }
        benchmark::ClobberMemory();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(sum);

    const auto iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * dataSize);
    // Plain figures rather than rate counters, which would print "MB/s=...k/s".
    state.counters["MB/s"] = iterations * dataSize / 1e6 / seconds;
    state.counters["packets/s"] = iterations * packets / seconds;
    state.counters["packets"] = packets;
}
// 8 MiB: an image well beyond any cache, as the largest real images are.
BENCHMARK(BM_FillDataPacket)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
