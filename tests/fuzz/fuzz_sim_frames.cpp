// The receiver simulator's frame parser: any bytes from the host, in any state. The simulator
// must answer only with receiver codes, never keep more of an image than its header announced,
// and call an image verified only when it is exactly as long as announced.
//
// Input: byte 0 sets the receiver's manner (bit 0 masks every code, bit 1 ends with the fail
// terminate, bits 2-3 refuse that many headers, bit 4 refuses packet 0 once), then the host's
// bytes, handed over in pieces of up to 256 bytes with the replies read in between.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sim/ird_simulator.h"
#include "transfer/code_names.h"
#include "transfer/protocol.h"

namespace {

void Check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "broken rule: %s\n", what);
    std::abort();
}

void CheckResult(const SimSessionResult& r) {
    if (r.image.empty()) return;
    Check(r.image.size() >= IMAGE_HEADER_SIZE, "an image shorter than its header");
    Check(r.image.size() <= static_cast<std::uint64_t>(r.nDataSize) + IMAGE_HEADER_SIZE,
          "more image kept than the header announced");
    if (r.bVerified)
        Check(r.image.size() == static_cast<std::uint64_t>(r.nDataSize) + IMAGE_HEADER_SIZE,
              "a verified image of the wrong length");
    Check(r.counters.nPacketsAccepted <= r.counters.nPackets, "more packets accepted than came");
}

// Reads every reply waiting on the slave.
void DrainReplies(int fd) {
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i)
            Check(IsReceiverCode(static_cast<std::uint8_t>(buf[i] | CMD_RECEIVED_MASK)),
                  "a reply that is no receiver code");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return -1;
    CIrdSimulator sim;
    Check(sim.Open() == 1, "the simulator's pseudo-terminal");
    SimOptions options;
    options.bMaskAllCodes = (data[0] & 1) != 0;
    options.bFailTerminate = (data[0] & 2) != 0;
    options.nHeaderNacks = (data[0] >> 2) & 3;
    if (data[0] & 16) options.nackPackets.insert(0);
    sim.SetOptions(options);

    const int host = ::open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    Check(host >= 0, "the host's side of the pseudo-terminal");
    for (std::size_t at = 1; at < size;) {
        const std::size_t piece = std::min<std::size_t>(256, size - at);
        sim.Feed(data + at, piece);
        DrainReplies(host);
        at += piece;
    }
    ::close(host);

    const int ended = sim.SessionsFinished();
    for (int n = 1; n <= ended; ++n)
        if (auto r = sim.Result(n)) CheckResult(*r);
    CheckResult(sim.Current());
    return 0;
}
