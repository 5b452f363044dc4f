#include "SonvekSemaphore.h"

#include "ScopedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

TEST(Semaphore, NotificationsBeforeTheWaitCollapseIntoOne)
{
    SonvekSemaphore s;
    s.notify();
    s.notify();
    EXPECT_TRUE(s.waitFor(0));
    EXPECT_FALSE(s.waitFor(0));
    EXPECT_FALSE(s.waitFor(20));

    s.notify();
    s.reset();
    EXPECT_FALSE(s.waitFor(0));
}

// The notifier signals a sleeping waiter only after dropping the lock: the waiter must still be
// woken every time, never left asleep by a notify that came just before it slept.
TEST(Semaphore, EveryHandOverWakesTheSleepingWaiter)
{
    constexpr int ROUNDS = 2000;
    SonvekSemaphore toWaiter;
    SonvekSemaphore toNotifier;
    std::atomic<int> seen{0};
    std::atomic<bool> abandoned{false};
    ScopedThread waiter([&] {
        for (int i = 0; i < ROUNDS && !abandoned; i++)
        {
            toWaiter.wait();
            seen++;
            toNotifier.notify();
        }
    }, [&] {
        abandoned = true;
        toWaiter.notify();
    });
    for (int i = 0; i < ROUNDS; i++)
    {
        toWaiter.notify();
        ASSERT_TRUE(toNotifier.waitFor(5000)) << "round " << i;
    }
    waiter.join();
    EXPECT_EQ(seen.load(), ROUNDS);
}

// A waiter that frees the semaphore as soon as it sees the signal, as a caller waiting for its own
// task does, while the notifier may still be inside its signal (the address checker sees any touch
// after the free).
TEST(Semaphore, TheWaiterMayDestroyItOnceSignalled)
{
    for (int i = 0; i < 500; i++)
    {
        auto* s = new SonvekSemaphore();
        std::thread notifier([s] {
            std::this_thread::yield();
            s->notify();
        });
        if (i % 2 == 0)
        {
            s->wait();
        }
        else
        {
            while (!s->waitFor(1))
            {
            }
        }
        delete s;
        notifier.join();
    }
}

TEST(Semaphore, WaitForGivesUpAtItsDeadline)
{
    SonvekSemaphore s;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.waitFor(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}
