#include "ApplicationHighResTimerNotification.h"
#include "HighResolutionTimer.h"
#include "PeriodicTimer.h"
#include "Platform.h"
#include "SonvekSemaphore.h"
#include "UtilsClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace
{
    constexpr uint64_t MS = 1000000;

    // Ticks of one timer as seen by its callback.
    struct Ticks
    {
        std::mutex lock;                // guards times, threadName and interval
        std::vector<uint64_t> times;    // monotonic ns at each call
        std::string threadName;
        uint64_t interval = 0;
        pthread_t thread{};
        std::atomic<size_t> count{0};
        size_t stopAfter = 0;           // the call with this count returns false; 0 never
        std::vector<uint64_t> costMs;   // how long each call works, by index
        SonvekSemaphore sem;

        bool record(uint64_t intervalArg)
        {
            size_t n;
            {
                std::lock_guard<std::mutex> g(lock);
                times.push_back(Utils::getTickNanos());
                interval = intervalArg;
                thread = pthread_self();
                char name[32];
                PlatformGetThreadName(name, sizeof(name));
                threadName = name;
                n = times.size();
            }
            if (n - 1 < costMs.size())
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(costMs[n - 1]));
            }
            count = n;
            sem.notify();
            return stopAfter == 0 || n < stopAfter;
        }

        bool waitCount(size_t n, int timeoutMs = 30000)
        {
            uint64_t end = Utils::getTickMs() + static_cast<uint64_t>(timeoutMs);
            while (count < n)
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

        std::vector<uint64_t> snapshot()
        {
            std::lock_guard<std::mutex> g(lock);
            return times;
        }

        static bool onHrt(const void* ctx, uint64_t intervalNanos)
        {
            return static_cast<Ticks*>(const_cast<void*>(ctx))->record(intervalNanos);
        }

        static bool onPeriodic(void* ctx)
        {
            return static_cast<Ticks*>(ctx)->record(0);
        }
    };

    void noopHandler(int)
    {
    }

    // Installs a SIGUSR1 handler without SA_RESTART for the scope, so sleeps see EINTR.
    struct InterruptingSignal
    {
        struct sigaction old;

        InterruptingSignal()
        {
            struct sigaction sa;
            std::memset(&sa, 0, sizeof(sa));
            sa.sa_handler = noopHandler;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGUSR1, &sa, &old);
        }

        ~InterruptingSignal()
        {
            sigaction(SIGUSR1, &old, nullptr);
        }

        // Keeps interrupting the thread until done() says so.
        template <typename Done>
        static void pester(pthread_t t, Done done)
        {
            while (!done())
            {
                pthread_kill(t, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        }
    };
}

TEST(HighResolutionTimer, KeepsItsScheduleWithoutDrift)
{
    constexpr uint64_t period = 20 * MS;
    constexpr size_t total = 60;
    Ticks t;
    t.stopAfter = total;
    // Three slow calls put it twelve periods behind: a timer that slept a period after each call
    // would stay 240 ms late, one that skipped ticks would run ahead of its count.
    t.costMs = {80, 80, 80};

    HighResolutionTimer hrt;
    uint64_t before = Utils::getTickNanos();
    hrt.start(Ticks::onHrt, period, &t);
    ASSERT_TRUE(t.waitCount(total));
    hrt.stop();

    auto times = t.snapshot();
    ASSERT_EQ(total, times.size()) << "a callback that returned false is not called again";
    EXPECT_EQ(period, t.interval);
    EXPECT_EQ("HRT", t.threadName);

    // Tick n is never due before start + n x period.
    for (size_t n = 0; n < total; n++)
    {
        EXPECT_GE(times[n], before + n * period) << "tick " << n << " came early";
    }

    // After falling behind it caught up with back-to-back calls rather than sleeping a period after
    // each one. Counting short gaps, not lateness, keeps this independent of how loaded the machine
    // is: a timer that drifts never leaves less than a period between two calls, while a caught-up
    // call comes as soon as the one before it returns.
    size_t backToBack = 0;
    for (size_t n = 4; n < total; n++)
    {
        if (times[n] - times[n - 1] < period)
            backToBack++;
    }
    EXPECT_GE(backToBack, 5u);
}

TEST(HighResolutionTimer, RestartBeginsANewScheduleAtOnce)
{
    Ticks first;
    HighResolutionTimer hrt;
    hrt.start(Ticks::onHrt, 30 * MS, &first);
    ASSERT_TRUE(first.waitCount(1));

    // A one-minute period: only an immediate first call can arrive within the wait.
    Ticks second;
    second.stopAfter = 1;
    hrt.start(Ticks::onHrt, 60000 * MS, &second);
    ASSERT_TRUE(second.waitCount(1, 30000));
    EXPECT_EQ(60000 * MS, second.interval);
    size_t firstCalls = first.count;
    hrt.stop();
    EXPECT_EQ(firstCalls, first.count.load());
    EXPECT_EQ(1u, second.count.load());
}

TEST(HighResolutionTimer, SignalDoesNotBringATickForward)
{
    InterruptingSignal sig;
    Ticks t;
    HighResolutionTimer hrt;
    uint64_t before = Utils::getTickNanos();
    hrt.start(Ticks::onHrt, 150 * MS, &t);
    ASSERT_TRUE(t.waitCount(1));
    pthread_t thread;
    {
        std::lock_guard<std::mutex> g(t.lock);
        thread = t.thread;
    }
    InterruptingSignal::pester(thread, [&] { return t.count >= 2; });
    auto times = t.snapshot();
    hrt.stop();
    EXPECT_GE(times[1], before + 150 * MS);
}

TEST(PeriodicTimer, NamesItsThreadAndIgnoresSecondStart)
{
    // The second start must come while the first timer still runs: a machine that let the first one
    // make its three calls before that gets the case again with a longer period.
    for (uint64_t periodMs = 5; periodMs <= 320; periodMs *= 4)
    {
        SCOPED_TRACE("period " + std::to_string(periodMs) + " ms");
        Ticks t, other;
        t.stopAfter = 3;
        PeriodicTimer pt;
        pt.start(nullptr, Ticks::onPeriodic, &t, periodMs);
        pt.start("other", Ticks::onPeriodic, &other, periodMs);
        if (t.count.load() >= 3)
        {
            pt.stop();
            continue;
        }
        ASSERT_TRUE(t.waitCount(3));
        pt.stop();
        EXPECT_FALSE(pt.isRunning());
        EXPECT_EQ(3u, t.count.load()) << "a callback that returned false ends the timer";
        EXPECT_EQ(0u, other.count.load());
        EXPECT_EQ("periodicTimer", t.threadName);

        // A timer that ended by itself can be started again.
        pt.start("pt2", Ticks::onPeriodic, &other, 0);
        ASSERT_TRUE(other.waitCount(200, 30000)) << "0 ms calls back to back";
        pt.stop();
        EXPECT_EQ("pt2", other.threadName);
        return;
    }
    FAIL() << "the machine never let the second start come while the first timer ran";
}

TEST(PeriodicTimer, SignalDoesNotEndTheTimer)
{
    InterruptingSignal sig;
    Ticks t;
    PeriodicTimer pt;
    pt.start("sigTest", Ticks::onPeriodic, &t, 150);
    ASSERT_TRUE(t.waitCount(1));
    pthread_t thread;
    {
        std::lock_guard<std::mutex> g(t.lock);
        thread = t.thread;
    }
    uint64_t giveUp = Utils::getTickMs() + 30000;
    InterruptingSignal::pester(thread, [&] { return t.count >= 2 || Utils::getTickMs() > giveUp; });
    ASSERT_EQ(2u, t.count.load()) << "the interrupted sleep ended the timer";
    EXPECT_TRUE(pt.isRunning());
    auto times = t.snapshot();
    EXPECT_GE(times[1], times[0] + 150 * MS);
    pt.stop();
}

// An owner that stops its timer (a server's stop) does not wait out the interval.
TEST(PeriodicTimer, StopEndsTheSleepAtOnce)
{
    Ticks t;
    PeriodicTimer pt;
    pt.start("longSleep", Ticks::onPeriodic, &t, 60000);
    const uint64_t before = Utils::getTickMs();
    pt.stop();
    EXPECT_LT(Utils::getTickMs() - before, 30000u) << "the stop waited for the sleep";
    EXPECT_FALSE(pt.isRunning());
    EXPECT_EQ(0u, t.count.load());
}

namespace
{
    // Whether a thread of this process carries the name.
    bool threadNamed(const std::string& name)
    {
        DIR* d = opendir("/proc/self/task");
        bool found = false;
        while (struct dirent* e = (d != nullptr) ? readdir(d) : nullptr)
        {
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string comm;
            if (std::getline(f, comm) && comm == name)
            {
                found = true;
            }
        }
        if (d != nullptr)
        {
            closedir(d);
        }
        return found;
    }

    // Waits until no thread carries the name; a generous bound only catches a thread that never ends.
    bool threadGone(const std::string& name)
    {
        for (int i = 0; i < 2000; i++)
        {
            if (!threadNamed(name))
            {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // The third tick moves the timer onto another schedule from inside its own callback.
    struct Restarter
    {
        HighResolutionTimer* hrt = nullptr;
        Ticks first;
        Ticks second;

        static bool onTick(const void* ctx, uint64_t interval)
        {
            Restarter* r = static_cast<Restarter*>(const_cast<void*>(ctx));
            bool more = r->first.record(interval);
            if (r->first.count == 3)
            {
                r->hrt->start(Ticks::onHrt, 7 * MS, &r->second);
                return false;   // the restart wins over the old schedule's end
            }
            return more;
        }
    };
}

TEST(HighResolutionTimer, StartFromItsOwnCallbackIsScheduled)
{
    Restarter r;
    HighResolutionTimer hrt;
    r.hrt = &hrt;
    hrt.start(Restarter::onTick, 2 * MS, &r);
    ASSERT_TRUE(r.second.waitCount(5));
    hrt.stop();
    EXPECT_EQ(3u, r.first.count.load()) << "the old schedule ended with the restart";
    EXPECT_EQ(7 * MS, r.second.interval);
    EXPECT_EQ("HRT", r.second.threadName) << "the same thread carries on";
    size_t seen = r.second.count;
    hrt.stop();
    EXPECT_EQ(seen, r.second.count.load());
}

namespace
{
    // Destroys the timer that calls it, on the second call; the test then waits for its thread to go.
    struct SelfDestroyer
    {
        PeriodicTimer* pt = nullptr;
        HighResolutionTimer* hrt = nullptr;
        std::atomic<int> calls{0};
        SonvekSemaphore destroyed;

        static bool onPeriodic(void* ctx)
        {
            SelfDestroyer* s = static_cast<SelfDestroyer*>(ctx);
            if (++s->calls == 2)
            {
                delete s->pt;
                s->destroyed.notify();
            }
            return true;
        }

        static bool onHrt(const void* ctx, uint64_t)
        {
            SelfDestroyer* s = static_cast<SelfDestroyer*>(const_cast<void*>(ctx));
            if (++s->calls == 2)
            {
                delete s->hrt;
                s->destroyed.notify();
            }
            return true;
        }
    };
}

TEST(PeriodicTimer, DestroyedFromItsOwnCallbackEndsAfterTheCall)
{
    SelfDestroyer s;
    s.pt = new PeriodicTimer();
    s.pt->start("ptSelfDelete", SelfDestroyer::onPeriodic, &s, 1);
    ASSERT_TRUE(s.destroyed.waitFor(10000));
    EXPECT_TRUE(threadGone("ptSelfDelete"));
    EXPECT_EQ(2, s.calls.load()) << "no call after the destruction";

    // The same holds for the high-resolution timer.
    SelfDestroyer h;
    h.hrt = new HighResolutionTimer();
    h.hrt->start(SelfDestroyer::onHrt, 1 * MS, &h);
    ASSERT_TRUE(h.destroyed.waitFor(10000));
    EXPECT_TRUE(threadGone("HRT"));
    EXPECT_EQ(2, h.calls.load());
}

TEST(ApplicationHighResTimerNotification, RelaysTicksAsCodes)
{
    static std::vector<std::vector<uint64_t>> calls;
    calls.clear();
    auto* n = new ApplicationHighResTimerNotification();
    n->onAddHighResTimerReference();

    // No callback yet: ticks are dropped.
    n->onHighResTimerTick(20000000, 1);

    n->setAppNotificationCallback([](int code, uint64_t a, uint64_t b) {
        calls.push_back({static_cast<uint64_t>(code), a, b});
    });
    n->onHighResTimerPreTick(20000000, 7);
    n->onHighResTimerTick(20000000, 7);
    n->onHighResTimerPostTick(20000000, 7);
    EXPECT_EQ((std::vector<std::vector<uint64_t>>{{1, 20000000, 7}, {2, 20000000, 7}, {3, 20000000, 7}}), calls);

    n->onAddHighResTimerReference();
    n->onReleaseHighResTimerReference();
    EXPECT_EQ(1, n->getRefCount());
    n->onReleaseHighResTimerReference();   // deletes it; the leak checker sees it otherwise
}
