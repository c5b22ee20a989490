// The outcome table: the words the sender's JSON and the flash record carry, and the exit
// statuses scripts test, are a contract; the docs and the record's readers rely on them.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "transfer/messages.h"
#include "transfer/transfer_outcome.h"

namespace {

// The expected values are written out as literals rather than taken from the table under test, so
// a changed word or status there fails instead of changing both sides.
struct Expected {
    TransferOutcome outcome;
    const char* word;
    int nExitStatus;
};

// Exit statuses repeat, words do not: None, Fail and Stopped all give 1, PortGone and PortNotOpen
// both 4, so just the word tells those apart.
const Expected CONTRACT[] = {
    {TransferOutcome::None, "none", 1},
    {TransferOutcome::Success, "success", 0},
    {TransferOutcome::Incomplete, "incomplete", 6},
    {TransferOutcome::Fail, "fail", 1},
    {TransferOutcome::NoResponse, "no_response", 2},
    {TransferOutcome::PortGone, "port_gone", 4},
    {TransferOutcome::Cancelled, "cancelled", 5},
    {TransferOutcome::Stopped, "stopped", 1},
    {TransferOutcome::PortNotOpen, "port_not_open", 4},
    {TransferOutcome::ImageRefused, "image_refused", 3},
    {TransferOutcome::NoWorker, "no_worker", 70},
};

TEST(OutcomeTable, WordsAndExitStatusesAreThePublishedOnes) {
    for (const Expected& e : CONTRACT) {
        const OutcomeFacts& facts = OutcomeFactsOf(e.outcome);
        // Catches a lookup that lands on another outcome's row, even where the two share an exit
        // status.
        EXPECT_EQ(facts.outcome, e.outcome) << e.word;
        EXPECT_STREQ(facts.word, e.word);
        EXPECT_STREQ(OutcomeWord(e.outcome), e.word);
        EXPECT_EQ(facts.nExitStatus, e.nExitStatus) << e.word;
    }
}

TEST(OutcomeTable, EveryOutcomeHasItsOwnWord) {
    std::set<std::string> words;
    // Walks the values by number, so it relies on the outcomes running from 0 to
    // TRANSFER_OUTCOME_COUNT - 1 without gaps.
    for (int n = 0; n < TRANSFER_OUTCOME_COUNT; ++n) {
        const std::string word = OutcomeWord(static_cast<TransferOutcome>(n));
        EXPECT_FALSE(word.empty()) << n;
        // npos means no character outside the set was found: "port_gone" passes, while "Port gone"
        // would stop at index 0.
        EXPECT_EQ(word.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos)
            << word;
        // The set's insert gives false in second when the word is already there, which is how a
        // duplicate shows.
        EXPECT_TRUE(words.insert(word).second) << word << " twice";
    }
}

TEST(OutcomeTable, FixedMessagesAreTheEnginesTexts) {
    EXPECT_STREQ(OutcomeFactsOf(TransferOutcome::Success).message, MSG_SUCCESS);
    EXPECT_STREQ(OutcomeFactsOf(TransferOutcome::Fail).message, MSG_FAIL);
    EXPECT_STREQ(OutcomeFactsOf(TransferOutcome::NoResponse).message, MSG_NO_RESPONSE);
    EXPECT_STREQ(OutcomeFactsOf(TransferOutcome::Cancelled).message, MSG_CANCELLED);
    EXPECT_STREQ(OutcomeFactsOf(TransferOutcome::PortGone).message, MSG_PORT_GONE);
    EXPECT_STREQ(OutcomeFactsOf(TransferOutcome::NoWorker).message, MSG_THREAD_CREATE_FAIL);
    // The start of IncompleteMessage's text, whatever the counts.
    EXPECT_STREQ(OutcomeFactsOf(TransferOutcome::Incomplete).message, MSG_INCOMPLETE_PREFIX);
    EXPECT_STREQ(OutcomeFactsOf(TransferOutcome::ImageRefused).message, "");
}

// Tries the nearest value on each side of the valid range, the count itself and -1; both must give
// the word of TransferOutcome::Stopped.
TEST(OutcomeTable, AValueOutsideTheEnumerationReadsAsStopped) {
    EXPECT_STREQ(OutcomeWord(static_cast<TransferOutcome>(TRANSFER_OUTCOME_COUNT)), "stopped");
    EXPECT_STREQ(OutcomeWord(static_cast<TransferOutcome>(-1)), "stopped");
}

}  // namespace
