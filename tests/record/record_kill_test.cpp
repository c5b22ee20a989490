// A recording process killed with SIGKILL: every row it said was committed is in the file, and
// the next start marks the transfer it left running as interrupted.

#include <signal.h>

#include <set>
#include <sstream>

#include "child_process.h"
#include "record/flash_history.h"
#include "record/flash_record.h"
#include "record_fixture.h"

using namespace std::chrono_literals;

using RecordKill = RecordDir;

TEST_F(RecordKill, CommittedRowsSurviveAndTheRunningOneIsMarked) {
    std::string file = Path("r.sqlite");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        CChildProcess child;
        ASSERT_TRUE(child.Start(QUORVEL_RECORD_CHILD, {file}));
        ASSERT_TRUE(child.WaitForOutput("started ", 30s)) << child.Err();
        // Killed while it writes: between commits or inside one, wherever it happens to be.
        ASSERT_TRUE(child.WaitForOutput("committed ", 30s)) << child.Err();
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
        child.Signal(SIGKILL);
        ASSERT_EQ(child.Wait(30s), 128 + SIGKILL);

        std::string running;
        std::set<std::string> said;
        std::istringstream out(child.Out());
        std::string word, id;
        while (out >> word >> id) {
            if (id.size() != 36) break;  // a line cut by the kill
            if (word == "started") running = id;
            if (word == "committed") said.insert(id);
        }
        ASSERT_FALSE(running.empty());
        ASSERT_FALSE(said.empty());

        std::string error;
        auto rec = CFlashRecord::Open(file, error, "kill-bench");
        ASSERT_TRUE(rec) << error;
        EXPECT_EQ(rec->InterruptedAtOpen(), 1);
        rec.reset();
        std::vector<FlashRow> rows;
        ASSERT_EQ(ReadFlashHistory(file, {}, rows, error), 1) << error;
        std::set<std::string> have;
        for (const FlashRow& r : rows) {
            if (r.strId == running) {
                EXPECT_EQ(r.strState, FLASH_STATE_INTERRUPTED);
            }
            have.insert(r.strId);
        }
        EXPECT_TRUE(have.count(running));
        for (const std::string& s : said) EXPECT_TRUE(have.count(s)) << s;
    }
}
