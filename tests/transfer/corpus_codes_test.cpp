// The fuzz corpus script reads the control codes from protocol.h's text, the compiler from its
// code: both must read the same table. (Linux only: the Windows test programs run under Wine.)
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "transfer/protocol.h"

namespace {

TEST(ControlCodes, CorpusScriptReadsTheSameTable) {
    const std::string command = std::string("python3 ") + QUORVEL_CORPUS_SCRIPT + " --codes";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string got;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) got += buf;
    ASSERT_EQ(pclose(pipe), 0) << got;

    std::string want;
    for (const ControlCode& row : CONTROL_CODES) {
        char value[8];
        std::snprintf(value, sizeof value, "0x%02X", row.value);
        want += std::string(value) + " " + row.name + " " +
                (row.sender == CodeSender::Host ? "Host" : "Receiver") + "\n";
    }
    EXPECT_EQ(got, want);
}

}  // namespace
