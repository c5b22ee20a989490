// A program that records for the kill test: it begins one transfer and leaves it running, then
// records whole transfers one after another, saying each id once it is committed, until it is
// killed.
//
//   quorvel-record-child FILE

#include <chrono>
#include <cstdio>

#include "record/flash_record.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 64;
    }
    std::string error;
    auto rec = CFlashRecord::Open(argv[1], error, "kill-bench");
    if (!rec) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    FlashStart start;
    start.strPort = "/dev/pts/running";
    start.strImageFile = "main.auc";
    start.strImageKind = FLASH_KIND_IRD;
    start.nDataSize = 1021;
    start.strSha256 = std::string(64, 'b');
    std::string running = rec->Begin(start);
    if (!rec->WaitCommitted(std::chrono::seconds(30))) return 1;
    std::printf("started %s\n", running.c_str());
    std::fflush(stdout);
    start.strPort = "/dev/pts/done";
    FlashEnd end;
    end.strOutcome = "success";
    end.nExitCode = 0;
    end.nPackets = end.nAcknowledged = 2;
    for (;;) {
        std::string id = rec->Record(start, end);
        if (!rec->WaitCommitted(std::chrono::seconds(30))) return 1;
        std::printf("committed %s\n", id.c_str());
        std::fflush(stdout);
    }
}
