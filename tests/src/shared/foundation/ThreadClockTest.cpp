/*
 * Checks thread naming, the semaphore, the clocks and the copying of environment variables, mostly
 * at their edges: names and values too long for their space, null, repeated notifications and
 * waits of zero or less.
 */
#include "Platform.h"
#include "SonvekSemaphore.h"
#include "UtilsClock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

TEST(ThreadName, LongNameIsCutTo15AndNullIsEmpty)
{
    // A thread of its own, so the test runner's thread keeps its name.
    std::thread t([] {
        char buf[1024];
        PlatformSetThreadName("abcdefghijklmnopqrst");
        PlatformGetThreadName(buf, sizeof(buf));
        EXPECT_STREQ("abcdefghijklmno", buf);
        PlatformSetThreadName(nullptr);
        PlatformGetThreadName(buf, sizeof(buf));
        EXPECT_STREQ("", buf);
    });
    t.join();
}

TEST(Semaphore, NotificationsCollapseIntoOne)
{
    SonvekSemaphore s;
    s.notify();
    s.notify();
    EXPECT_TRUE(s.waitFor(1000));
    // The first wait consumed both notifications, so this one times out.
    EXPECT_FALSE(s.waitFor(20));
}

TEST(Semaphore, NonPositiveWaitReturnsAtOnceAndClears)
{
    SonvekSemaphore s;
    for (int ms : {0, -5})
    {
        SCOPED_TRACE(ms);
        s.notify();
        EXPECT_TRUE(s.waitFor(ms));
        EXPECT_FALSE(s.waitFor(ms));
    }
}

TEST(Semaphore, WakesWaiterOnAnotherThread)
{
    SonvekSemaphore s;
    std::thread t([&] { s.notify(); });
    // Works in either order, since a notification sent before the wait is kept.
    s.wait();
    t.join();
}

TEST(Clock, MonotonicAndCoherentUnits)
{
    uint64_t last = Utils::getTickMs();
    for (int i = 0; i < 10000; i++)
    {
        uint64_t now = Utils::getTickMs();
        ASSERT_GE(now, last);
        last = now;
    }
    // Nanoseconds are read first: in the other order a millisecond could pass in between and break
    // the comparison.
    uint64_t ns = Utils::getTickNanos();
    uint64_t ms = Utils::getTickMs();
    EXPECT_LE(ns / 1000000, ms);
    EXPECT_GT(Utils::getWallclockMs(), 1600000000000ULL);
}

TEST(EnvVar, UnsetLeavesBufferAndSetCopies)
{
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    unsetenv("SONVEK_TEST_UNSET_VAR");
    EXPECT_FALSE(Utils::copyEnvVar("SONVEK_TEST_UNSET_VAR", buf, sizeof(buf)));
    EXPECT_EQ('x', buf[0]);
    setenv("SONVEK_TEST_SET_VAR", "abc", 1);
    EXPECT_TRUE(Utils::copyEnvVar("SONVEK_TEST_SET_VAR", buf, sizeof(buf)));
    EXPECT_STREQ("abc", buf);
    // Ten characters into eight bytes: seven are kept plus the terminator, and the call still
    // returns true.
    setenv("SONVEK_TEST_SET_VAR", "0123456789", 1);
    EXPECT_TRUE(Utils::copyEnvVar("SONVEK_TEST_SET_VAR", buf, sizeof(buf)));
    EXPECT_STREQ("0123456", buf);
}
