// The image check and load: any file as the image. The engine must refuse exactly the files
// that are no valid image, each with its message and without a byte on the line, and send a
// valid one exactly: its header as read, every packet built from its data. The image's own
// arithmetic (packet count, estimate, packet building) gets the file's fields as they are.
//
// Input: the file.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine_run.h"
#include "test_image.h"
#include "transfer/messages.h"
#include "transfer/protocol.h"
#include "transfer/upgrade_image.h"

namespace {

struct Fixture {
    CTestImages images;
    std::string path = images.Dir() + "/image.auc";
    CEngineRun run;
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// What the engine must say about a file, judged here from the layout alone; empty: valid.
std::string Refusal(const std::uint8_t* data, std::size_t size) {
    if (size < IMAGE_HEADER_SIZE) return MSG_READ_ERROR;
    const std::uint32_t magic = Le32(data + IMAGE_MAGIC_OFFSET);
    if (magic != MAGIC_IRD_UPGRADE && magic != MAGIC_BOOT_UPGRADE) return MSG_BAD_MAGIC;
    const std::uint64_t claimed = Le32(data + IMAGE_SIZE_OFFSET);
    if (size != claimed + IMAGE_HEADER_SIZE) return MSG_BAD_SIZE;
    if (claimed > MAX_IMAGE_DATA_SIZE) return MSG_TOO_LARGE;
    return "";
}

// A receiver that takes the whole image: answers, asks for the header and each packet,
// acknowledges all, and ends with the terminate request.
std::vector<std::uint8_t> GoodReceiver(std::uint32_t packets) {
    std::vector<std::uint8_t> script = {CMD_CONNECT_ACK, CMD_HEADER_REQ, CMD_HEADER_ACK};
    for (std::uint32_t i = 0; i < packets; ++i) {
        script.push_back(CMD_DATA_REQ);
        script.push_back(CMD_DATA_ACK);
    }
    script.push_back(CMD_TERMINATE_REQ);
    return script;
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FuzzCheck(fd >= 0, "the image file could not be written");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        FuzzCheck(n > 0, "the image file could not be written");
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// The arithmetic on the header's own fields, whatever they say.
void CheckArithmetic(const std::uint8_t* data, std::size_t size) {
    if (size < IMAGE_HEADER_SIZE) return;
    const std::uint32_t claimed = ReadLe32(data + IMAGE_SIZE_OFFSET);
    FuzzCheck(claimed == Le32(data + IMAGE_SIZE_OFFSET), "ReadLe32 is not little-endian");
    if (claimed <= MAX_IMAGE_DATA_SIZE)
        FuzzCheck(LastPacketIndex(claimed) == claimed / DATA_PAYLOAD_SIZE,
                  "a final packet index that is not size / 1021");
    const std::string time = FormatMinutesSeconds(ExpectedSeconds(claimed));
    const std::size_t colon = time.find(':');
    FuzzCheck(colon != std::string::npos && colon >= 2 && time.size() == colon + 3,
              "an estimate not shown as minutes:seconds");
    for (std::size_t i = 0; i < time.size(); ++i)
        FuzzCheck(i == colon || std::isdigit(static_cast<unsigned char>(time[i])),
                  "an estimate with a character that is no digit");

    // Packets of the bytes that follow the header, at the index the size field's low bits
    // name: the builder reads only its data (the input buffer is exactly that long).
    const std::uint32_t length = static_cast<std::uint32_t>(size - IMAGE_HEADER_SIZE);
    const std::uint32_t last = length / DATA_PAYLOAD_SIZE;
    const std::vector<std::uint8_t> dataBytes(data + IMAGE_HEADER_SIZE, data + size);
    for (std::uint32_t index : {0u, last, claimed & 0xFF, claimed >> 16}) {
        std::uint8_t packet[DATA_PACKET_SIZE];
        FillDataPacket(packet, data + IMAGE_HEADER_SIZE, length, index, last);
        if (index <= last) {
            const std::vector<std::uint8_t> expected =
                CEngineRun::ReferencePacket(dataBytes, index);
            FuzzCheck(std::equal(packet, packet + DATA_PACKET_SIZE, expected.begin()),
                      "a packet that differs from the layout");
            FuzzCheck(PacketChecksum(packet) ==
                          (packet[DATA_CHECKSUM_OFFSET] << 8 | packet[DATA_CHECKSUM_OFFSET + 1]),
                      "a packet whose checksum is not its payload's sum");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = TheFixture();
    CheckArithmetic(data, size);
    WriteFile(f.path, data, size);

    const std::string refusal = Refusal(data, size);
    std::vector<std::uint8_t> image;
    std::uint32_t packets = 0;
    if (refusal.empty()) {
        image.assign(data, data + size);
        packets = static_cast<std::uint32_t>(size - IMAGE_HEADER_SIZE) / DATA_PAYLOAD_SIZE + 1;
    }
    const std::vector<std::uint8_t> script = GoodReceiver(packets);
    const CEngineRun::Result result =
        f.run.Run(f.path, image, script.data(), script.size(), CEngineRun::End::RunOut, 0);
    if (refusal.empty()) {
        FuzzCheck(result.nStarted == 1, "a valid image refused");
        FuzzCheck(result.nProgressRange == static_cast<int>(packets),
                  "a progress range that is not the packet count");
        FuzzCheck(result.boxes.size() == 1 && result.boxes[0] == MSG_SUCCESS,
                  "a valid image not sent to its end");
    } else {
        FuzzCheck(result.nStarted == 0, "a file that is no image started a transfer");
        FuzzCheck(result.boxes.size() == 1 && result.boxes[0] == refusal,
                  "a refused image without its one message");
    }
    return 0;
}
