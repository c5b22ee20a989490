// quorvel-paced-line: serial lines between two pseudo-terminals, carrying bytes at the pace of a
// real 8N1 line, for putting any host against any receiver as they would meet on a cable.
//
// Each line has a host side (a new pty, whose slave path is printed for the host to open) and a
// receiver side (the receiver's own pty named with --receiver, or a second new pty). Each
// direction is a CPacedLine, the simulator's own timing: every byte takes ten bit times,
// queued behind the bytes before it in the same direction.
//
// What one side wrote together (one read here) is handed to the other side in one write, the
// moment its last byte would have arrived: a stop-and-wait host's packet or a receiver's code
// arrives exactly when it would on a cable, and a line costs a wake-up per message, not per
// byte. So one thread carries every line, and 128 lines fit on a processor or two. Only a
// byte's place within a message is not timed: a receiver that answers a frame's whole, as
// every receiver of this protocol does, cannot tell.
//
// Timestamps are taken here, on the line, so every host is measured the same way: a turnaround
// is the time from the receiver's last byte handed to the host to the host's first byte seen
// here. On SIGTERM, SIGINT or end of input each line prints one JSON object with its figures.
//
//   quorvel-paced-line [--baud N] [--receiver PATH]... [--pty-lines N] [--queue BYTES]
// prints "line K HOSTPATH RECEIVERPATH" per line, then "ready"; "host K" the moment the host's
// first byte reaches line K, so a driver can tell the host's start-up from its work.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "sim/paced_line.h"

namespace {

// The driver's output queue on a real port: a writer that runs ahead of the line waits here.
std::size_t QUEUE_BYTES = 4096;

int g_stopPipe[2] = {-1, -1};

SimTime Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return SimTime(static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec);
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

// One direction of a line: the bytes on their way and where each message ends.
struct Direction {
    struct Message {
        SimTime end;       // when its last byte has arrived at the far side
        std::size_t left;  // its bytes not yet handed over
    };
    int from = -1;
    int to = -1;
    CPacedLine line;
    std::deque<Message> messages;  // oldest first
    std::uint64_t bytes = 0;
    bool bFarFull = false;  // the last write found no room: wait for room, not for the clock
    bool bFarGone = false;  // the far side hung up: what is on its way to it is dropped

    // When the next message is due at the far side, or SimTime::max().
    SimTime NextDue() const {
        return messages.empty() || bFarFull || bFarGone ? SimTime::max() : messages.front().end;
    }
    // The bytes of the messages whole by now.
    std::size_t DueBytes(SimTime now) const {
        std::size_t n = 0;
        for (auto it = messages.begin(); it != messages.end() && it->end <= now; ++it)
            n += it->left;
        return n;
    }
    void Taken(std::size_t count) {
        line.Consume(count);
        while (count > 0 && !messages.empty()) {
            const std::size_t n = std::min(count, messages.front().left);
            messages.front().left -= n;
            count -= n;
            if (messages.front().left == 0) messages.pop_front();
        }
    }
};

struct LineFigures {
    SimTime firstByte{0};
    SimTime lastByte{0};
    SimTime firstReceiverByte{0};  // a receiver that speaks first starts its clock here
    SimTime firstHostByte{0};
    std::vector<std::int64_t> hostTurns;      // receiver's byte delivered -> host's byte seen
    std::vector<std::int64_t> receiverTurns;  // host's byte delivered -> receiver's byte seen
};

class CLine {
public:
    bool Setup(std::size_t nIndex, const std::string& receiverPath, std::int64_t baud,
               std::string& hostPath, std::string& rxPath) {
        m_nIndex = nIndex;
        if (!NewPty(m_hostMaster, m_hostSlave, hostPath)) return false;
        if (receiverPath.empty()) {
            if (!NewPty(m_rxMaster, m_rxSlave, rxPath)) return false;
        } else {
            rxPath = receiverPath;
            m_rxMaster = open(receiverPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (m_rxMaster < 0 || !MakeRaw(m_rxMaster)) return false;
        }
        m_dir[UP].from = m_dir[DOWN].to = m_hostMaster;
        m_dir[UP].to = m_dir[DOWN].from = m_rxMaster;
        for (Direction& d : m_dir) d.line.SetBaud(static_cast<int>(baud));
        return true;
    }

    int Fd(int side) const { return side == UP ? m_hostMaster : m_rxMaster; }

    // What the line waits for on a side's descriptor: bytes while its direction has room, and
    // room when the other direction's last write found none.
    std::uint32_t Events(int side) const {
        const Direction& in = m_dir[side];
        const Direction& out = m_dir[1 - side];
        return (in.line.Held() < QUEUE_BYTES ? EPOLLIN : 0u) | (out.bFarFull ? EPOLLOUT : 0u);
    }

    SimTime NextDue() const { return std::min(m_dir[UP].NextDue(), m_dir[DOWN].NextDue()); }

    // The side's descriptor is ready (seen at woke). Returns false once it hung up for good.
    bool Ready(int side, std::uint32_t events, SimTime woke, std::vector<std::uint8_t>& buf) {
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) m_dir[1 - side].bFarFull = false;
        const bool got = (events & EPOLLIN) && Read(side, woke, buf);
        if ((events & (EPOLLHUP | EPOLLERR)) && !got) {
            // Only a receiver's own pty hangs up (the host side's slave is held here): what it
            // sent still goes to the host, what the host sends is dropped.
            m_dir[1 - side].bFarGone = true;
            return false;
        }
        return true;
    }

    // Hands over every message whose last byte has arrived by now.
    void Deliver(SimTime now, std::vector<std::uint8_t>& buf) {
        for (int k : {UP, DOWN}) {
            Direction& d = m_dir[k];
            if (d.NextDue() > now) continue;
            const std::size_t count =
                d.line.Complete(now, buf.data(), std::min(buf.size(), d.DueBytes(now)));
            if (count == 0) continue;
            const ssize_t w = write(d.to, buf.data(), count);
            if (w <= 0) {
                // Full: wait for room. Gone: a hang-up shows in the wait, and the next write
                // says so again.
                d.bFarFull = w < 0 && errno == EAGAIN;
                continue;
            }
            d.Taken(static_cast<std::size_t>(w));
            const SimTime done = Now();
            m_fig.lastByte = done;
            if (!d.line.Holding()) {
                m_bAwait[1 - k] = true;  // the far side's next byte is its turnaround
                m_bAwait[k] = false;
                m_delivered[k] = done;
            }
        }
    }

    void Print() const {
        std::printf(
            "{\"line\":%zu,\"host_bytes\":%llu,\"receiver_bytes\":%llu,\"wall_s\":%.6f,"
            "\"wall_from_receiver_s\":%.6f,\"receiver_first_at_s\":%.6f,",
            m_nIndex, static_cast<unsigned long long>(m_dir[UP].bytes),
            static_cast<unsigned long long>(m_dir[DOWN].bytes), Seconds(m_fig.firstByte),
            Seconds(m_fig.firstReceiverByte),
            static_cast<double>(m_fig.firstReceiverByte.count()) / 1e9);
        PrintTurns("host_turn", m_fig.hostTurns);
        std::printf(",");
        PrintTurns("receiver_turn", m_fig.receiverTurns);
        std::printf("}\n");
    }

private:
    static constexpr int UP = 0;    // host to receiver
    static constexpr int DOWN = 1;  // receiver to host

    // Whether bytes came.
    bool Read(int side, SimTime woke, std::vector<std::uint8_t>& buf) {
        Direction& d = m_dir[side];
        const std::size_t room = QUEUE_BYTES - std::min(QUEUE_BYTES, d.line.Held());
        if (room == 0) return true;
        const ssize_t n = read(d.from, buf.data(), std::min(room, buf.size()));
        if (n <= 0) return false;
        if (m_fig.firstByte.count() == 0) m_fig.firstByte = woke;
        if (side == UP && m_fig.firstHostByte.count() == 0) {
            m_fig.firstHostByte = woke;
            std::printf("host %zu\n", m_nIndex);
            std::fflush(stdout);
        }
        if (side == DOWN && m_fig.firstReceiverByte.count() == 0) m_fig.firstReceiverByte = woke;
        if (m_bAwait[side]) {
            (side == UP ? m_fig.hostTurns : m_fig.receiverTurns)
                .push_back((woke - m_delivered[1 - side]).count());
            m_bAwait[side] = false;
        }
        if (d.bFarGone) return true;
        d.line.Arrived(buf.data(), static_cast<std::size_t>(n), woke);
        d.messages.push_back({d.line.LastDue(), static_cast<std::size_t>(n)});
        d.bytes += static_cast<std::uint64_t>(n);
        return true;
    }

    double Seconds(SimTime from) const {
        return from.count() ? static_cast<double>((m_fig.lastByte - from).count()) / 1e9 : 0.0;
    }

    static void PrintTurns(const char* name, std::vector<std::int64_t> v) {
        std::sort(v.begin(), v.end());
        std::int64_t sum = 0;
        for (auto x : v) sum += x;
        auto at = [&](double q) -> double {
            if (v.empty()) return 0;
            std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
            return static_cast<double>(v[std::min(i, v.size() - 1)]) / 1000.0;
        };
        std::printf(
            "\"%s\":{\"count\":%zu,\"sum_us\":%.1f,\"median_us\":%.1f,\"p99_us\":%.1f,"
            "\"max_us\":%.1f}",
            name, v.size(), static_cast<double>(sum) / 1000.0, at(0.5), at(0.99),
            v.empty() ? 0.0 : static_cast<double>(v.back()) / 1000.0);
    }

    std::size_t m_nIndex = 0;
    int m_hostMaster = -1, m_hostSlave = -1, m_rxMaster = -1, m_rxSlave = -1;
    Direction m_dir[2];
    bool m_bAwait[2] = {false, false};  // the side's next byte ends a turnaround
    SimTime m_delivered[2] = {SimTime(0), SimTime(0)};  // when each direction last emptied
    LineFigures m_fig;
};

void OnSignal(int) {
    char c = 's';
    if (write(g_stopPipe[1], &c, 1) < 0) {
    }
}

// The descriptors the wait watches, and what each stands for.
constexpr std::uint64_t STOP_TAG = ~std::uint64_t{0};
constexpr std::uint64_t INPUT_TAG = STOP_TAG - 1;

std::uint64_t Tag(std::size_t line, int side) {
    return static_cast<std::uint64_t>(line) * 2 + static_cast<std::uint64_t>(side);
}

// Carries every line on this thread until a signal or the end of input.
void Carry(std::vector<CLine>& lines) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return;
    const auto add = [ep](int fd, std::uint32_t events, std::uint64_t tag) {
        epoll_event e{};
        e.events = events;
        e.data.u64 = tag;
        return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) == 0;
    };
    add(g_stopPipe[0], EPOLLIN, STOP_TAG);
    // End of input ends the lines too, so a driver that dies leaves nothing behind (a file or
    // a terminal as input cannot be waited on: then only a signal does).
    add(0, EPOLLIN, INPUT_TAG);
    // What each descriptor is registered for, so it is changed only when it must be.
    std::vector<std::uint32_t> registered(lines.size() * 2, 0);
    std::vector<bool> gone(lines.size() * 2, false);
    for (std::size_t k = 0; k < lines.size(); ++k)
        for (int side : {0, 1}) {
            registered[Tag(k, side)] = lines[k].Events(side);
            add(lines[k].Fd(side), registered[Tag(k, side)], Tag(k, side));
        }
    std::vector<std::uint8_t> buf(std::max<std::size_t>(QUEUE_BYTES, 1));
    std::vector<epoll_event> events(lines.size() * 2 + 2);
    // Each line's next message, kept up to date for the lines an iteration touched, so an
    // iteration costs what happened in it, not a look at every line.
    std::vector<SimTime> due(lines.size(), SimTime::max());
    std::vector<std::size_t> touched;
    std::vector<bool> isTouched(lines.size(), false);
    const auto touch = [&](std::size_t k) {
        if (!isTouched[k]) touched.push_back(k);
        isTouched[k] = true;
    };
    for (;;) {
        const SimTime next = *std::min_element(due.begin(), due.end());
        timespec wait{};
        const timespec* pWait = nullptr;
        if (next != SimTime::max()) {
            const std::int64_t left = std::max<std::int64_t>(0, (next - Now()).count());
            wait.tv_sec = static_cast<time_t>(left / 1'000'000'000LL);
            wait.tv_nsec = static_cast<long>(left % 1'000'000'000LL);
            pWait = &wait;
        }
        // epoll_pwait2: a timeout to the nanosecond; epoll_wait's milliseconds would hold each
        // message up to one more.
        const int n = epoll_pwait2(ep, events.data(), static_cast<int>(events.size()), pWait,
                                   nullptr);
        if (n < 0 && errno != EINTR) break;
        const SimTime woke = Now();
        bool stop = false;
        // Messages due first: their timing is what the line is for.
        for (std::size_t k = 0; k < lines.size(); ++k) {
            if (due[k] > woke) continue;
            lines[k].Deliver(woke, buf);
            touch(k);
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
            if (tag == STOP_TAG) {
                stop = true;
                continue;
            }
            if (tag == INPUT_TAG) {
                char c[64];
                const ssize_t r = read(0, c, sizeof c);
                if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) stop = true;
                continue;
            }
            CLine& line = lines[tag / 2];
            const int side = static_cast<int>(tag % 2);
            if (!line.Ready(side, events[static_cast<std::size_t>(i)].events, woke, buf)) {
                epoll_ctl(ep, EPOLL_CTL_DEL, line.Fd(side), nullptr);
                gone[tag] = true;
            }
            touch(tag / 2);
        }
        if (stop) break;
        const SimTime now = Now();
        for (const std::size_t k : touched) {
            isTouched[k] = false;
            lines[k].Deliver(now, buf);
            due[k] = lines[k].NextDue();
            for (int side : {0, 1}) {
                const std::uint64_t tag = Tag(k, side);
                const std::uint32_t want = lines[k].Events(side);
                if (gone[tag] || want == registered[tag]) continue;
                epoll_event e{};
                e.events = want;
                e.data.u64 = tag;
                epoll_ctl(ep, EPOLL_CTL_MOD, lines[k].Fd(side), &e);
                registered[tag] = want;
            }
        }
        touched.clear();
    }
    close(ep);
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
            QUEUE_BYTES = static_cast<std::size_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--pty-lines" && i + 1 < argc) {
            ptyLines = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr,
                         "usage: quorvel-paced-line [--baud N] [--receiver PATH]... "
                         "[--pty-lines N] [--queue BYTES]\n");
            return 64;
        }
    }
    for (int k = 0; k < ptyLines; ++k) receivers.emplace_back();
    if (receivers.empty()) receivers.emplace_back();

    // Every wake-up on time: the default slack of 50 us would stretch each message's delivery.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    std::vector<CLine> lines(receivers.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
        std::string host, rx;
        if (!lines[k].Setup(k, receivers[k], baud, host, rx)) {
            std::fprintf(stderr, "quorvel-paced-line: line %zu: %s\n", k, std::strerror(errno));
            return 1;
        }
        std::printf("line %zu %s %s\n", k, host.c_str(), rx.c_str());
    }
    std::printf("ready\n");
    std::fflush(stdout);

    Carry(lines);

    for (const CLine& line : lines) line.Print();
    std::fflush(stdout);
    return 0;
}
