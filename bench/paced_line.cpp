// quorvel-paced-line: serial lines between two pseudo-terminals, carrying bytes at the pace of a
// real 8N1 line, for putting any host against any receiver as they would meet on a cable.
//
// Each line has a host side (a new pty, whose slave path is printed for the host to open) and a
// receiver side (the receiver's own pty named with --receiver, or a second new pty). Every byte
// takes ten bit times on its way, queued behind the bytes before it in the same direction, and
// is handed to the other side when its last bit would have arrived.
//
// Timestamps are taken here, on the line, so every host is measured the same way: a turnaround
// is the time from the receiver's last byte handed to the host to the host's first byte seen
// here. On SIGTERM, SIGINT or end of input each line prints one JSON object with its figures.
//
//   quorvel-paced-line [--baud N] [--receiver PATH]... [--pty-lines N]
// prints "line K HOSTPATH RECEIVERPATH" per line, then "ready"; "host K" the moment the host's
// first byte reaches line K, so a driver can tell the host's start-up from its work.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

// The driver's output queue on a real port: a writer that runs ahead of the line waits here.
size_t QUEUE_BYTES = 4096;

std::atomic<bool> g_stop{false};
int g_stopPipe[2] = {-1, -1};

std::int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

bool MakeRaw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// A new pty: the master for this program, the slave kept open so the master never sees a hang-up
// while the far program comes and goes.
bool NewPty(int& master, int& slave, std::string& path) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    const char* name = ptsname(master);
    if (name == nullptr) return false;
    path = name;
    slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return slave >= 0 && MakeRaw(slave);
}

struct Pending {
    std::int64_t due;  // when its last bit arrives at the far side
    std::uint8_t byte;
};

// One direction of a line.
struct Direction {
    int from = -1;
    int to = -1;
    std::int64_t lineFree = 0;
    std::deque<Pending> queue;
    std::uint64_t bytes = 0;
    bool bFarFull = false;  // the last write found no room: wait for room, not for the clock
};

struct LineFigures {
    std::int64_t firstByte = 0;
    std::int64_t lastByte = 0;
    std::int64_t firstReceiverByte = 0;  // a receiver that speaks first starts its clock here
    std::int64_t firstHostByte = 0;
    std::uint64_t hostBytes = 0;
    std::uint64_t receiverBytes = 0;
    std::vector<std::int64_t> hostTurns;      // receiver's byte delivered -> host's byte seen
    std::vector<std::int64_t> receiverTurns;  // host's byte delivered -> receiver's byte seen
};

class CLine {
public:
    bool Setup(size_t nIndex, const std::string& receiverPath, std::string& hostPath,
               std::string& rxPath) {
        m_nIndex = nIndex;
        if (!NewPty(m_hostMaster, m_hostSlave, hostPath)) return false;
        if (receiverPath.empty()) {
            if (!NewPty(m_rxMaster, m_rxSlave, rxPath)) return false;
        } else {
            rxPath = receiverPath;
            m_rxMaster = open(receiverPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (m_rxMaster < 0 || !MakeRaw(m_rxMaster)) return false;
        }
        m_up.from = m_hostMaster;
        m_up.to = m_rxMaster;
        m_down.from = m_rxMaster;
        m_down.to = m_hostMaster;
        return true;
    }

    void Run(std::int64_t byteNs) {
        std::vector<std::uint8_t> store(QUEUE_BYTES);
        std::uint8_t* buf = store.data();
        bool awaitHost = false, awaitReceiver = false;
        std::int64_t downDone = 0, upDone = 0;
        while (!g_stop.load()) {
            // A direction whose far side is full waits for room and one whose queue is full stops
            // reading: either would otherwise come round again at once, and the line would spin.
            std::int64_t next = -1;
            for (Direction* d : {&m_up, &m_down})
                if (!d->queue.empty() && !d->bFarFull)
                    next = next < 0 ? d->queue.front().due : std::min(next, d->queue.front().due);
            const auto events = [](const Direction& in, const Direction& out) {
                return static_cast<short>((in.queue.size() < QUEUE_BYTES ? POLLIN : 0) |
                                          (out.bFarFull ? POLLOUT : 0));
            };
            pollfd p[3] = {{m_hostMaster, events(m_up, m_down), 0},
                           {m_rxMaster, events(m_down, m_up), 0},
                           {g_stopPipe[0], POLLIN, 0}};
            timespec wait{};
            timespec* pWait = nullptr;
            if (next >= 0) {
                std::int64_t left = std::max<std::int64_t>(0, next - NowNs());
                wait.tv_sec = static_cast<time_t>(left / 1'000'000'000LL);
                wait.tv_nsec = static_cast<long>(left % 1'000'000'000LL);
                pWait = &wait;
            }
            int r = ppoll(p, 3, pWait, nullptr);
            if (r < 0 && errno != EINTR) break;
            const std::int64_t now = NowNs();
            if (p[2].revents) break;
            if (p[1].revents & (POLLOUT | POLLERR | POLLHUP)) m_up.bFarFull = false;
            if (p[0].revents & (POLLOUT | POLLERR | POLLHUP)) m_down.bFarFull = false;
            for (int k = 0; k < 2; ++k) {
                if (!(p[k].revents & POLLIN)) continue;
                Direction& d = k == 0 ? m_up : m_down;
                ssize_t n = read(d.from, buf, QUEUE_BYTES - d.queue.size());
                if (n <= 0) continue;
                if (m_fig.firstByte == 0) m_fig.firstByte = now;
                if (k == 0 && m_fig.firstHostByte == 0) {
                    m_fig.firstHostByte = now;
                    std::printf("host %zu\n", m_nIndex);
                    std::fflush(stdout);
                }
                if (k == 1 && m_fig.firstReceiverByte == 0) m_fig.firstReceiverByte = now;
                if (k == 0 && awaitHost) {
                    m_fig.hostTurns.push_back(now - downDone);
                    awaitHost = false;
                }
                if (k == 1 && awaitReceiver) {
                    m_fig.receiverTurns.push_back(now - upDone);
                    awaitReceiver = false;
                }
                for (ssize_t i = 0; i < n; ++i) {
                    const std::int64_t start = std::max(now, d.lineFree);
                    d.lineFree = start + byteNs;
                    d.queue.push_back({d.lineFree, buf[i]});
                }
                d.bytes += static_cast<std::uint64_t>(n);
            }
            for (int k = 0; k < 2; ++k) {
                Direction& d = k == 0 ? m_up : m_down;
                const std::int64_t t = NowNs();
                size_t count = 0;
                while (count < d.queue.size() && count < store.size() && d.queue[count].due <= t) {
                    buf[count] = d.queue[count].byte;
                    ++count;
                }
                if (count == 0) continue;
                if (d.bFarFull) continue;
                ssize_t w = write(d.to, buf, count);
                if (w <= 0) {
                    // Full: wait for room. Gone: a hang-up shows in the poll, and the next
                    // write says so again.
                    d.bFarFull = w < 0 && errno == EAGAIN;
                    continue;
                }
                d.queue.erase(d.queue.begin(), d.queue.begin() + w);
                const std::int64_t done = NowNs();
                m_fig.lastByte = done;
                if (d.queue.empty()) {
                    if (k == 0) {
                        upDone = done;
                        awaitReceiver = true;
                        awaitHost = false;
                    } else {
                        downDone = done;
                        awaitHost = true;
                        awaitReceiver = false;
                    }
                }
            }
        }
        m_fig.hostBytes = m_up.bytes;
        m_fig.receiverBytes = m_down.bytes;
    }

    const LineFigures& Figures() const { return m_fig; }

private:
    size_t m_nIndex = 0;
    int m_hostMaster = -1, m_hostSlave = -1, m_rxMaster = -1, m_rxSlave = -1;
    Direction m_up, m_down;
    LineFigures m_fig;
};

void PrintTurns(const char* name, std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    std::int64_t sum = 0;
    for (auto x : v) sum += x;
    auto at = [&](double q) -> double {
        if (v.empty()) return 0;
        size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
        return static_cast<double>(v[std::min(i, v.size() - 1)]) / 1000.0;
    };
    std::printf(
        "\"%s\":{\"count\":%zu,\"sum_us\":%.1f,\"median_us\":%.1f,\"p99_us\":%.1f,"
        "\"max_us\":%.1f}",
        name, v.size(), static_cast<double>(sum) / 1000.0, at(0.5), at(0.99),
        v.empty() ? 0.0 : static_cast<double>(v.back()) / 1000.0);
}

void OnSignal(int) {
    g_stop = true;
    char c = 's';
    if (write(g_stopPipe[1], &c, 1) < 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    long baud = 115200;
    int ptyLines = 0;
    std::vector<std::string> receivers;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--baud" && i + 1 < argc) {
            baud = std::strtol(argv[++i], nullptr, 10);
        } else if (a == "--receiver" && i + 1 < argc) {
            receivers.push_back(argv[++i]);
        } else if (a == "--queue" && i + 1 < argc) {
            QUEUE_BYTES = static_cast<size_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--pty-lines" && i + 1 < argc) {
            ptyLines = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr,
                         "usage: quorvel-paced-line [--baud N] [--receiver PATH]... "
                         "[--pty-lines N]\n");
            return 64;
        }
    }
    for (int k = 0; k < ptyLines; ++k) receivers.emplace_back();
    if (receivers.empty()) receivers.emplace_back();
    // 8N1: ten bit times a byte; 0 carries bytes as fast as the ptys do.
    const std::int64_t byteNs = baud > 0 ? 10'000'000'000LL / baud : 0;

    // Every wake-up on time: the default slack of 50 us would stretch each byte's delivery.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    std::vector<CLine> lines(receivers.size());
    for (size_t k = 0; k < lines.size(); ++k) {
        std::string host, rx;
        if (!lines[k].Setup(k, receivers[k], host, rx)) {
            std::fprintf(stderr, "quorvel-paced-line: line %zu: %s\n", k, std::strerror(errno));
            return 1;
        }
        std::printf("line %zu %s %s\n", k, host.c_str(), rx.c_str());
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<std::thread> threads;
    for (auto& line : lines) threads.emplace_back([&line, byteNs] { line.Run(byteNs); });
    // End of input ends the lines too, so a driver that dies leaves nothing behind.
    std::thread watcher([] {
        char c;
        while (!g_stop.load()) {
            ssize_t n = read(0, &c, 1);
            if (n == 0 || (n < 0 && errno != EINTR)) {
                OnSignal(0);
                break;
            }
        }
    });
    watcher.detach();
    for (auto& t : threads) t.join();

    for (size_t k = 0; k < lines.size(); ++k) {
        const LineFigures& f = lines[k].Figures();
        std::printf(
            "{\"line\":%zu,\"host_bytes\":%llu,\"receiver_bytes\":%llu,\"wall_s\":%.6f,"
            "\"wall_from_receiver_s\":%.6f,\"receiver_first_at_s\":%.6f,",
            k, static_cast<unsigned long long>(f.hostBytes),
            static_cast<unsigned long long>(f.receiverBytes),
            f.firstByte ? static_cast<double>(f.lastByte - f.firstByte) / 1e9 : 0.0,
            f.firstReceiverByte ? static_cast<double>(f.lastByte - f.firstReceiverByte) / 1e9 : 0.0,
            static_cast<double>(f.firstReceiverByte) / 1e9);
        PrintTurns("host_turn", f.hostTurns);
        std::printf(",");
        PrintTurns("receiver_turn", f.receiverTurns);
        std::printf("}\n");
    }
    std::fflush(stdout);
    return 0;
}
