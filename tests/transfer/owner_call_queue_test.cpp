// The one queue that carries the worker's calls to the owner's thread.
#include "transfer/owner_call_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(OwnerCallQueue, CallsRunOnTheServingThreadInOrderAndInlineOnTheOwners) {
    COwnerCallQueue queue;
    std::vector<int> order;
    const auto owner = std::this_thread::get_id();
    std::vector<std::thread::id> ranOn;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i)
            queue.Call([&, i] {
                order.push_back(i);
                ranOn.push_back(std::this_thread::get_id());
            });
    });
    int served = 0;
    while (served < 3) {
        if (queue.WaitForCall(5s)) served += queue.ServeAll();
    }
    worker.join();
    queue.Call([&] { order.push_back(9); });  // on the owner's thread: at once
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 9}));
    for (const auto& id : ranOn) EXPECT_EQ(id, owner);
}

// A window that goes away lets a worker blocked in one of its calls go, without running it.
TEST(OwnerCallQueue, CloseReleasesAWaitingCallerWithoutRunningItsCall) {
    COwnerCallQueue queue;
    std::atomic<bool> ran{false};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        queue.Call([&] { ran = true; });
        returned = true;
    });
    ASSERT_TRUE(queue.WaitForCall(5s));
    queue.Close();
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(ran);
    EXPECT_EQ(queue.ServeAll(), 0) << "a closed queue holds nothing to run later";
}

}  // namespace
