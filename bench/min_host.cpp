// quorvel-min-host PORT FILE: the least a host can do, as the floor the sender is read against.
// It blocks in poll, answers each of the receiver's codes with one write and prints nothing:
// whatever its turnaround is, this machine's ptys and wake-ups cost it, not the protocol.
// Exit status 0 after the receiver's terminate request, 1 after a fail request, 2 otherwise.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "transfer/protocol.h"
#include "transfer/upgrade_image.h"

namespace {

bool WriteAll(int fd, const std::uint8_t* bytes, size_t count) {
    while (count > 0) {
        ssize_t n = write(fd, bytes, count);
        if (n > 0) {
            bytes += n;
            count -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 1000);
    }
    return true;
}

bool WriteCode(int fd, std::uint8_t code) {
    return WriteAll(fd, &code, 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quorvel-min-host PORT FILE\n");
        return 64;
    }
    FILE* f = std::fopen(argv[2], "rb");
    if (f == nullptr) return 3;
    std::vector<std::uint8_t> image;
    std::uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        image.insert(image.end(), chunk, chunk + n);
    std::fclose(f);
    if (image.size() < IMAGE_HEADER_SIZE) return 3;
    const std::uint32_t dataSize = static_cast<std::uint32_t>(image.size() - IMAGE_HEADER_SIZE);
    const std::uint32_t lastPacket = LastPacketIndex(dataSize);
    const std::uint8_t* data = image.data() + IMAGE_HEADER_SIZE;

    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 4;
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetspeed(&tio, B115200);
        tio.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd, TCSANOW, &tio);
    }
    tcflush(fd, TCIOFLUSH);

    std::uint8_t packet[DATA_PACKET_SIZE];
    std::uint32_t next = 0, sent = 0;
    bool connected = false;
    int status = 2;
    for (;;) {
        if (!connected && !WriteCode(fd, CMD_CONNECT_REQ)) break;
        pollfd p{fd, POLLIN, 0};
        // Calling: the same 50 ms a call as the sender. Connected: the receiver sets the pace.
        const int r = poll(&p, 1, connected ? 10'000 : 50);
        if (r == 0) {
            if (connected) break;
            continue;
        }
        if (r < 0 || (p.revents & (POLLHUP | POLLERR))) break;
        std::uint8_t byte;
        if (read(fd, &byte, 1) != 1) continue;
        const std::uint8_t code = byte | CMD_RECEIVED_MASK;
        bool ok = true;
        if (code == CMD_CONNECT_ACK && !connected) {
            connected = true;
            ok = WriteCode(fd, CMD_CONNECT_RE_ACK);
        } else if (code == CMD_HEADER_REQ) {
            ok = WriteAll(fd, image.data(), IMAGE_HEADER_SIZE);
        } else if (code == CMD_HEADER_ACK || code == CMD_HEADER_NACK) {
            ok = WriteCode(fd, CMD_HEADER_TRANSFER_ACK);
        } else if (code == CMD_DATA_REQ) {
            FillDataPacket(packet, data, dataSize, next, lastPacket);
            sent = next;
            ok = WriteAll(fd, packet, DATA_PACKET_SIZE);
        } else if (code == CMD_DATA_ACK || code == CMD_DATA_NACK) {
            if (code == CMD_DATA_ACK) next = sent == lastPacket ? 0 : sent + 1;
            ok = WriteCode(fd, CMD_DATA_TRANSFER_ACK);
        } else if (code == CMD_TERMINATE_REQ || code == CMD_TERMINATE_FAIL_REQ) {
            WriteCode(fd, CMD_TERMINATE_ACK);
            status = code == CMD_TERMINATE_REQ ? 0 : 1;
            break;
        }
        if (!ok) break;
    }
    tcdrain(fd);
    usleep(5000);  // a pty's last byte can still be in flight when the descriptor closes
    close(fd);
    return status;
}
