#include "CapturingLogger.h"
#include "SonvekSemaphore.h"
#include "TaskExecutor.h"
#include "TimerQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using Clock = std::chrono::steady_clock;

    long long msSince(Clock::time_point t0)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    }
}

TEST(TimerQueue, RunsHandlersInDueOrderAndNeverEarly)
{
    std::mutex m;
    std::vector<std::pair<int, long long>> fired;   // delay, elapsed ms
    SonvekSemaphore both;
    auto t0 = Clock::now();
    TimerQueue tq("tqTest");
    auto handler = [&](int delay) {
        return [&, delay](bool aborted) {
            EXPECT_FALSE(aborted);
            std::lock_guard<std::mutex> g(m);
            fired.emplace_back(delay, msSince(t0));
            if (fired.size() == 2)
            {
                both.notify();
            }
        };
    };
    uint64_t id50 = tq.add(50, handler(50));
    uint64_t id10 = tq.add(10, handler(10));
    EXPECT_EQ(1u, id50);
    EXPECT_EQ(2u, id10);
    ASSERT_TRUE(both.waitFor(5000));
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(2u, fired.size());
    EXPECT_EQ(10, fired[0].first);
    EXPECT_EQ(50, fired[1].first);
    EXPECT_GE(fired[0].second, 10);
    EXPECT_GE(fired[1].second, 50);
}

TEST(TimerQueue, DestructionAbortsPendingHandlersAtOnce)
{
    int aborted = 0;
    int ran = 0;
    auto t0 = Clock::now();
    {
        TimerQueue tq("tqAbort");
        for (int i = 0; i < 3; i++)
        {
            tq.add(10000, [&](bool a) { a ? aborted++ : ran++; });
        }
    }
    EXPECT_EQ(3, aborted);
    EXPECT_EQ(0, ran);
    EXPECT_LT(msSince(t0), 2000);
}

class DelayedTaskTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _te.setName("delayQ");
        _te.start(TaskExecutor::DT_NORMAL);
    }

    CapturingLogger _log;
    TaskExecutor _te;
};

TEST_F(DelayedTaskTest, ReachesTheQueueAfterItsDelayWithItsOwnCopyOfTheName)
{
    SonvekSemaphore ran;
    SonvekSemaphore hold;
    ASSERT_TRUE(_te.submit("gate", [&] { hold.wait(); }));
    char name[32];
    strcpy(name, "delayedWork");
    auto t0 = Clock::now();
    ASSERT_TRUE(_te.submitDelayed(name, 30, [&] { ran.notify(); }));
    strcpy(name, "overwritten");
    // While the gate holds the dispatcher the task waits in the queue under the name it was given.
    bool seen = false;
    for (int i = 0; i < 5000 && !seen; i++)
    {
        _te.dumpQueue();
        seen = _log.count("    delayedWork") > 0;
    }
    EXPECT_TRUE(seen);
    EXPECT_GE(msSince(t0), 30);
    hold.notify();
    EXPECT_TRUE(ran.waitFor(5000));
}

TEST_F(DelayedTaskTest, StopDropsTasksNotYetDue)
{
    bool ran = false;
    ASSERT_TRUE(_te.submitDelayed("later", 10000, [&] { ran = true; }));
    auto t0 = Clock::now();
    _te.stop();
    EXPECT_LT(msSince(t0), 2000);
    _te.start(TaskExecutor::DT_NORMAL);
    EXPECT_TRUE(_te.submitAndWait("after", [] {}));
    EXPECT_FALSE(ran);
}

TEST_F(DelayedTaskTest, DueTaskFindingSubmissionsClosedIsNotQueued)
{
    // The task's captures go when its due time has come and it was handed over (and refused) or
    // run; that is the event to wait for. They share what they write, so nothing the task could
    // still do touches this test's stack.
    struct Outcome
    {
        std::atomic<bool> ran{false};
        SonvekSemaphore gone;
    };
    auto outcome = std::make_shared<Outcome>();
    struct SignalsWhenGone
    {
        std::shared_ptr<Outcome> o;
        ~SignalsWhenGone()
        {
            if (o)
                o->gone.notify();
        }
    };
    auto token = std::make_shared<SignalsWhenGone>();
    token->o = outcome;

    // Submissions close right after; the delay only has to outlast the step between the two calls.
    ASSERT_TRUE(_te.submitDelayed("closedWhenDue", 1000, [outcome, token] { outcome->ran = true; }));
    _te.disableSubmissions();
    token.reset();
    ASSERT_TRUE(outcome->gone.waitFor(30000)) << "the due task was neither handed over nor dropped";
    _te.enableSubmissions();
    EXPECT_TRUE(_te.submitAndWait("after", [] {}));
    EXPECT_FALSE(outcome->ran);
}
