// Runs the benchmarks with the machine's own serial ports out of reach: every benchmark talks
// to a pseudo-terminal, and a slip that named COM1..COM4 must meet /dev/null, not the console.
#include <benchmark/benchmark.h>

#include "serial/port_map.h"

int main(int argc, char** argv) {
    for (int n = 1; n <= CPortMap::COM_PORT_COUNT; ++n) CPortMap::Redirect(n, "/dev/null");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
