#include "Eventually.h"
#include "SonvekSemaphore.h"
#include "TaskBatch.h"
#include "TaskExecutor.h"
#include "TimerManager.h"
#include "UtilsClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
    struct Fired
    {
        uint64_t id;
        uint64_t atMs;
    };

    // Records every call; a timer whose id is in cancelOnFire cancels itself from its callback.
    struct Recorder
    {
        TimerManager* tm = nullptr;
        std::mutex lock;                // guards fired and cancelOnFire
        std::vector<Fired> fired;
        std::vector<uint64_t> cancelOnFire;
        SonvekSemaphore sem;

        static bool onTimer(uint64_t id, const void* ctx)
        {
            auto* r = static_cast<Recorder*>(const_cast<void*>(ctx));
            bool cancel = false;
            {
                std::lock_guard<std::mutex> g(r->lock);
                r->fired.push_back({id, Utils::getTickMs()});
                for (uint64_t c : r->cancelOnFire)
                {
                    cancel = cancel || c == id;
                }
            }
            if (cancel)
            {
                r->tm->cancelTimer(id);
            }
            r->sem.notify();
            return true;
        }

        size_t count(uint64_t id)
        {
            std::lock_guard<std::mutex> g(lock);
            size_t n = 0;
            for (const auto& f : fired)
            {
                n += f.id == id ? 1 : 0;
            }
            return n;
        }

        std::vector<uint64_t> ids()
        {
            std::lock_guard<std::mutex> g(lock);
            std::vector<uint64_t> v;
            for (const auto& f : fired)
            {
                v.push_back(f.id);
            }
            return v;
        }

        // Waits until the timer has fired n times, or gives up after timeoutMs.
        bool waitFor(uint64_t id, size_t n, int timeoutMs = 30000)
        {
            uint64_t end = Utils::getTickMs() + static_cast<uint64_t>(timeoutMs);
            while (count(id) < n)
            {
                uint64_t now = Utils::getTickMs();
                if (now >= end)
                {
                    return false;
                }
                sem.waitFor(static_cast<int>(end - now));
            }
            return true;
        }
    };
}

TEST(TimerManager, TimersSetBeforeStartFireInIdOrder)
{
    Recorder r;                         // outlives the manager's thread
    TimerManager tm;
    r.tm = &tm;
    uint64_t a = tm.setTimer(Recorder::onTimer, &r, 5, false);
    uint64_t b = tm.setTimer(Recorder::onTimer, &r, 0, false);
    EXPECT_EQ(a + 1, b);

    // Both are due before the thread runs, so they fire in one pass, by id, though b expired first.
    uint64_t due = Utils::getTickMs() + 6;
    while (Utils::getTickMs() < due)
    {
        std::this_thread::yield();
    }
    tm.start();
    ASSERT_TRUE(r.waitFor(b, 1));
    EXPECT_EQ((std::vector<uint64_t>{a, b}), r.ids());

    // A fence long after both: neither one-shot fires a second time.
    uint64_t fence = tm.setTimer(Recorder::onTimer, &r, 30, false);
    ASSERT_TRUE(r.waitFor(fence, 1));
    EXPECT_EQ((std::vector<uint64_t>{a, b, fence}), r.ids());
}

TEST(TimerManager, RepeatingTimerKeepsItsIdUntilItCancelsItself)
{
    Recorder r;
    TimerManager tm;
    r.tm = &tm;
    tm.start();
    uint64_t rep = tm.setTimer(Recorder::onTimer, &r, 10, true);
    ASSERT_TRUE(r.waitFor(rep, 3));
    size_t firedBeforeCancel = 0;
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.cancelOnFire.push_back(rep);
        firedBeforeCancel = r.fired.size();
        for (size_t i = 1; i < r.fired.size(); i++)
        {
            EXPECT_GE(r.fired[i].atMs, r.fired[i - 1].atMs + 10);
        }
    }
    // The timer may fire again while the cancel request is being placed; the first call that sees
    // the request is its last.
    size_t fires = firedBeforeCancel + 1;
    ASSERT_TRUE(r.waitFor(rep, fires));

    uint64_t fence = tm.setTimer(Recorder::onTimer, &r, 60, false);
    ASSERT_TRUE(r.waitFor(fence, 1));
    EXPECT_EQ(fires, r.count(rep));

    // A one-shot cancelling itself while it fires is harmless too.
    uint64_t once = tm.setTimer(Recorder::onTimer, &r, 0, false);
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.cancelOnFire.push_back(once);
    }
    ASSERT_TRUE(r.waitFor(once, 1));
}

TEST(TimerManager, NewTimerWakesTheIdleThread)
{
    Recorder r;
    TimerManager tm;
    tm.start();
    // Let the thread settle into its ten-minute idle sleep first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint64_t id = tm.setTimer(Recorder::onTimer, &r, 10, false);
    EXPECT_TRUE(r.waitFor(id, 1));
}

TEST(TimerManager, CancelAndRestart)
{
    // Each step must come before the timer it acts on falls due; a machine too busy for that gets
    // the same steps again with longer timers.
    for (uint64_t scale = 1; scale <= 32; scale *= 2)
    {
        SCOPED_TRACE("timers x" + std::to_string(scale));
        Recorder r;
        TimerManager tm;
        tm.start();

        const uint64_t cancelMs = 20 * scale;
        uint64_t setAt = Utils::getTickMs();
        uint64_t cancelled = tm.setTimer(Recorder::onTimer, &r, cancelMs, false);
        tm.cancelTimer(cancelled);
        bool inTime = Utils::getTickMs() < setAt + cancelMs;
        tm.cancelTimer(cancelled);
        tm.cancelTimer(12345);
        tm.restartTimer(12345);

        const uint64_t delayMs = 150 * scale;
        setAt = Utils::getTickMs();
        uint64_t delayed = tm.setTimer(Recorder::onTimer, &r, delayMs, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * scale));
        uint64_t restartedAt = Utils::getTickMs();
        tm.restartTimer(delayed);
        inTime = inTime && Utils::getTickMs() < setAt + delayMs;
        ASSERT_TRUE(r.waitFor(delayed, 1));
        if (!inTime)
        {
            continue;
        }
        {
            std::lock_guard<std::mutex> g(r.lock);
            EXPECT_GE(r.fired.back().atMs, restartedAt + delayMs);
        }

        uint64_t fence = tm.setTimer(Recorder::onTimer, &r, 10, false);
        ASSERT_TRUE(r.waitFor(fence, 1));
        EXPECT_EQ(0u, r.count(cancelled));
        tm.cancelTimer(delayed);            // already fired: nothing happens
        EXPECT_EQ(1u, r.count(delayed));
        return;
    }
    FAIL() << "the machine never let a step come before its timer";
}

TEST(TimerManager, StopFreesTimersAndIdsKeepCounting)
{
    Recorder r;
    TimerManager tm;
    tm.start();
    uint64_t pending = tm.setTimer(Recorder::onTimer, &r, 40, true);
    tm.stop();
    // A busy machine may let it fire before the stop; after the stop it never fires again.
    const size_t firedBeforeStop = r.count(pending);
    tm.start();
    uint64_t fence = tm.setTimer(Recorder::onTimer, &r, 80, false);
    EXPECT_EQ(pending + 1, fence);
    ASSERT_TRUE(r.waitFor(fence, 1));
    EXPECT_EQ(firedBeforeStop, r.count(pending));
}

namespace
{
    // Posts one task per call to the queue through the timer pass's batch, counting the calls.
    struct Poster
    {
        TaskExecutor* te = nullptr;
        std::atomic<int> calls{0};

        static bool onTimer(uint64_t, const void* ctx)
        {
            auto* p = static_cast<Poster*>(const_cast<void*>(ctx));
            p->calls++;
            TaskBatch::submit(p->te, "tick", [] {});
            return true;
        }
    };
}

// Aligned timers of one period, set at different moments, expire together: they share the timer
// thread's passes and reach the queue as one task per pass, where plain timers would post apart.
TEST(TimerManager, AlignedTimersOfOnePeriodShareEachPass)
{
    TaskExecutor te;
    te.setName("tickQ");
    te.start(TaskExecutor::DT_NORMAL);
    Poster first;
    Poster second;
    first.te = second.te = &te;
    TimerManager tm;
    tm.start();
    tm.setAlignedTimer(Poster::onTimer, &first, 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tm.setAlignedTimer(Poster::onTimer, &second, 30);
    ASSERT_TRUE(eventually([&] { return first.calls >= 5 && second.calls >= 5; }));
    tm.stop();
    ASSERT_TRUE(te.submitAndWait("drain", [] {}));

    TaskExecutor::Stats_t s;
    te.getStats(&s);
    const uint64_t posted = static_cast<uint64_t>(first.calls + second.calls);
    const uint64_t passes = static_cast<uint64_t>(std::max(first.calls.load(), second.calls.load()));
    // The drain and, when the second timer was set just across a boundary, one lone first pass.
    EXPECT_LE(s.ops.opsExecuted, passes + 2);
    EXPECT_LT(s.ops.opsExecuted, posted);
    te.stop();
}

// An aligned timer expires on the multiples of its period however late in a period it was set.
TEST(TimerManager, AlignedTimerExpiresOnMultiplesOfItsPeriod)
{
    Recorder r;
    TimerManager tm;
    r.tm = &tm;
    tm.start();
    const uint64_t setAt = Utils::getTickMs();
    const uint64_t id = tm.setAlignedTimer(Recorder::onTimer, &r, 200);
    ASSERT_TRUE(r.waitFor(id, 2));
    tm.stop();
    std::lock_guard<std::mutex> g(r.lock);
    const uint64_t firstDue = (setAt / 200 + 1) * 200;
    EXPECT_GE(r.fired[0].atMs, firstDue);
    EXPECT_LT(r.fired[0].atMs, setAt + 200 + 100);   // a generous bound on the scheduler's delay
    EXPECT_GE(r.fired[1].atMs, firstDue + 200);
}
