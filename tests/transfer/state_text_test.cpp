// The engine's state texts are the window's status line; the benchmark and the front ends read
// them from CDownloader::StateText, so each state must give its own text and the end states none.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "transfer/downloader.h"

namespace {

TEST(StateText, TheStatusLineTexts) {
    EXPECT_STREQ(CDownloader::StateText(STATUS_SEND_CONNECT_REQ), "Sending connect request");
    EXPECT_STREQ(CDownloader::StateText(STATUS_SEND_HEADER), "Sending header request");
    EXPECT_STREQ(CDownloader::StateText(STATUS_SEND_DATA), "Sendig data packet");
    EXPECT_STREQ(CDownloader::StateText(STATUS_WAIT_DATA_ACK), "Waiting data ACK");
    EXPECT_STREQ(CDownloader::StateText(STATUS_SEND_FAIL_TERMINATE_ACK),
                 "Sending fail terminate ACK");
}

TEST(StateText, EveryStepHasItsOwnTextAndTheEndsNone) {
    std::set<std::string> texts;
    for (int n = STATUS_SEND_CONNECT_REQ; n < STATUS_END; ++n) {
        const std::string text = CDownloader::StateText(static_cast<TransferState>(n));
        EXPECT_FALSE(text.empty()) << n;
        EXPECT_TRUE(texts.insert(text).second) << text << " twice";
    }
    for (TransferState s : {STATUS_END, STATUS_ERREND, STATUS_IDLE, static_cast<TransferState>(-1),
                            static_cast<TransferState>(STATUS_IDLE + 1)})
        EXPECT_STREQ(CDownloader::StateText(s), "") << s;
}

}  // namespace
