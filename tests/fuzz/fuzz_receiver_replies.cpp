// The engine fed arbitrary receiver replies: every state, every code, silence anywhere, and a
// Stop or Cancel after any number of reads. The engine runs unchanged on the scripted line;
// CEngineRun checks what it sends and how it ends.
//
// Input: byte 0 picks the image (sizes around the packet boundaries), byte 1 how the transfer
// ends (low two bits: 1 Stop, 2 Cancel, else run to the end of the script; the rest: after how
// many reads), then the receiver's bytes, 0x00 meaning a read that timed out. A Stop or Cancel
// is followed by a second, clean transfer on the same engine.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine_run.h"
#include "test_image.h"
#include "transfer/messages.h"
#include "transfer/protocol.h"

namespace {

// Empty, one byte, around one packet's payload and two packets, four packets.
constexpr std::uint32_t IMAGE_SIZES[] = {0, 1, 1020, 1021, 1022, 2041, 2042, 2043, 4084};
constexpr std::size_t IMAGE_COUNT = sizeof IMAGE_SIZES / sizeof IMAGE_SIZES[0];

struct Fixture {
    CTestImages images;
    std::vector<std::string> paths;
    std::vector<std::vector<std::uint8_t>> files;
    CEngineRun run;

    Fixture() {
        for (std::size_t i = 0; i < IMAGE_COUNT; ++i) {
            const std::uint32_t magic = i % 2 ? MAGIC_BOOT_UPGRADE : MAGIC_IRD_UPGRADE;
            std::vector<std::uint8_t> data =
                CTestImages::Pattern(IMAGE_SIZES[i], static_cast<std::uint32_t>(i + 1));
            std::vector<std::uint8_t> file = CTestImages::Header(magic, IMAGE_SIZES[i]);
            file.insert(file.end(), data.begin(), data.end());
            paths.push_back(images.WriteImage("image" + std::to_string(i), data, magic));
            files.push_back(std::move(file));
        }
    }
};

// A receiver that takes the whole image of fileSize bytes and ends with the terminate request.
std::vector<std::uint8_t> GoodReceiver(std::size_t fileSize) {
    std::vector<std::uint8_t> script = {CMD_CONNECT_ACK, CMD_HEADER_REQ, CMD_HEADER_ACK};
    const std::size_t packets = (fileSize - IMAGE_HEADER_SIZE) / DATA_PAYLOAD_SIZE + 1;
    for (std::size_t i = 0; i < packets; ++i) {
        script.push_back(CMD_DATA_REQ);
        script.push_back(CMD_DATA_ACK);
    }
    script.push_back(CMD_TERMINATE_REQ);
    return script;
}

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return -1;
    Fixture& f = TheFixture();
    const std::size_t image = data[0] % IMAGE_COUNT;
    CEngineRun::End end = CEngineRun::End::RunOut;
    if ((data[1] & 3) == 1) end = CEngineRun::End::Stop;
    if ((data[1] & 3) == 2) end = CEngineRun::End::Cancel;
    const std::size_t afterReads = data[1] >> 2;

    const CEngineRun::Result result =
        f.run.Run(f.paths[image], f.files[image], data + 2, size - 2, end, afterReads);
    FuzzCheck(result.nStarted == 1, "a valid image refused");

    // After a Stop or a Cancel the next transfer must find the worker parked and run as on a
    // fresh engine: a worker left running would step while the link is reopened.
    if (end != CEngineRun::End::RunOut) {
        const std::vector<std::uint8_t> good = GoodReceiver(f.files[image].size());
        const CEngineRun::Result next = f.run.Run(f.paths[image], f.files[image], good.data(),
                                                  good.size(), CEngineRun::End::RunOut, 0);
        FuzzCheck(next.boxes.size() == 1 && next.boxes[0] == MSG_SUCCESS,
                  "the transfer after a Stop or Cancel did not run to its end");
    }
    return 0;
}
