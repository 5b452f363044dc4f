/*
 * Tests the system helpers against the real Linux interfaces they depend on: CPU counters from
 * /proc/stat, a background monitor thread, and listeners that turn posts on a named semaphore into
 * callbacks. CPU percentages are checked with fixed snapshots and then against a separate reading
 * of the same counters. The thread tests look threads up under /proc/self/task to learn whether
 * they exist and are asleep, since the timing of a wake-up or signal matters there. Waits for
 * another thread's progress mostly carry a deadline, so that a failure is reported instead of
 * hanging the run.
 */
#include "CapturingLogger.h"
#include "SysCpuLoad.h"
#include "SysProcessMonitor.h"
#include "SysSignalListener.h"
#include "UtilsClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Sys::CPUTimes_t;

namespace
{
    // Builds a snapshot from the leading fields; those not listed stay zero. The list must not be
    // longer than the times array, as the length is not checked.
    CPUTimes_t times(std::initializer_list<unsigned long> v)
    {
        CPUTimes_t t;
        memset(&t, 0, sizeof(t));
        size_t i = 0;
        for (unsigned long x : v)
        {
            t.times[i++] = x;
        }
        return t;
    }

    // Busy and total ticks of the aggregate line, read apart from CpuLoad: user..steal (guest is
    // inside user and nice), idle and iowait not busy.
    void independentReading(unsigned long long* busy, unsigned long long* total)
    {
        // The aggregate line comes first in this file, so one label and eight numbers are enough.
        // Index 3 is idle and 4 is iowait, which are taken off the total below.
        std::ifstream f("/proc/stat");
        std::string label;
        unsigned long long v[8] = {};
        f >> label;
        for (auto& x : v)
        {
            f >> x;
        }
        *total = 0;
        for (auto x : v)
        {
            *total += x;
        }
        *busy = *total - v[3] - v[4];
    }

    // Counts callbacks that arrive on a listener's thread and lets the test thread wait for them.
    // The listener holds a plain pointer to it, so it is declared before the listener and thus
    // destroyed after it.
    struct CallbackCounter
    {
        std::mutex lock;                    // guards count
        std::condition_variable cv;
        int count = 0;

        static void onSignal(const void* ctx)
        {
            // Casting const away is valid because the counters passed in are not const objects;
            // the callback signature merely adds the const.
            auto* self = const_cast<CallbackCounter*>(static_cast<const CallbackCounter*>(ctx));
            std::lock_guard<std::mutex> g(self->lock);
            self->count++;
            self->cv.notify_all();
        }

        bool waitFor(int n, int ms)
        {
            std::unique_lock<std::mutex> g(lock);
            // The count never goes down, so callbacks that came before the call are seen too. A
            // false result after the timeout is also used to show that no further callback came.
            return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return count >= n; });
        }

        int current()
        {
            std::lock_guard<std::mutex> g(lock);
            return count;
        }
    };

    // The process id keeps test processes running side by side off each other's semaphores. A
    // portable semaphore name starts with a slash and has no other.
    std::string semName(const char* tag)
    {
        return "/sv-test-" + std::to_string(getpid()) + "-" + tag;
    }

    // The thread whose name starts with prefix, found through /proc.
    pid_t findThread(const std::string& prefix)
    {
        DIR* d = opendir("/proc/self/task");
        pid_t found = 0;
        while (struct dirent* e = (d ? readdir(d) : nullptr))
        {
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string comm;
            std::getline(f, comm);
            // Linux keeps at most 15 characters of a thread name, so comm is tested as the
            // beginning of the wanted name. A listener on /sv-test-7-posts shows up as
            // "sigListener:/sv", which means that listeners on different test names look the same
            // here.
            if (!comm.empty() && prefix.compare(0, comm.size(), comm) == 0)
            {
                found = atoi(e->d_name);
            }
        }
        if (d)
        {
            closedir(d);
        }
        return found;
    }

    // Returns the one-letter scheduler state from the thread's stat line, such as S for an
    // interruptible sleep, or '?' if the line can't be read.
    char threadState(pid_t tid)
    {
        // Plain calls: reading a thread that has just ended fails, which a stream would throw.
        std::string text;
        int fd = open(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
        {
            char buf[512];
            ssize_t n = read(fd, buf, sizeof(buf));
            text.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
            close(fd);
        }
        // The thread name stands in parentheses and may itself contain blanks or parentheses, so
        // the search runs from the end. In "12 (a) b) S 1" the last ')' is the one before the
        // state, which follows after one blank.
        size_t close = text.rfind(')');
        return (close == std::string::npos || close + 2 >= text.size()) ? '?' : text[close + 2];
    }

    // Waits until n listener threads exist and all of them sleep, which after their start is in the
    // semaphore wait.
    bool listenersWaiting(size_t n)
    {
        uint64_t deadline = Utils::getTickMs() + 20000;
        while (Utils::getTickMs() < deadline)
        {
            std::vector<pid_t> sleeping;
            size_t listeners = 0;
            DIR* d = opendir("/proc/self/task");
            while (struct dirent* e = (d ? readdir(d) : nullptr))
            {
                std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
                std::string comm;
                std::getline(f, comm);
                if (comm.rfind("sigListener:", 0) == 0)
                {
                    listeners++;
                    if (threadState(atoi(e->d_name)) == 'S')
                    {
                        sleeping.push_back(atoi(e->d_name));
                    }
                }
            }
            if (d)
            {
                closedir(d);
            }
            // Both counts have to match: a listener still starting up is counted but not asleep,
            // and one left over from before would make the number too high.
            if (listeners == n && sleeping.size() == n)
            {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Holds the id of the thread that last ran the signal handler, so a test can tell that the
    // signal reached the thread it was meant for.
    std::atomic<pid_t> g_signalledTid{0};
    void recordSignal(int)
    {
        // A handler may interrupt any code, so it does no more than a raw system call and an
        // atomic store.
        g_signalledTid = static_cast<pid_t>(syscall(SYS_gettid));
    }

    // The error lines as "tag: text".
    std::vector<std::string> errorLines(CapturingLogger& log)
    {
        // Keeps the order of logging, so callers can match entries to their calls by index.
        std::vector<std::string> out;
        for (const auto& l : log.lines())
            if (l.level == ILogger::error)
                out.push_back(l.tag + ": " + l.text);
        return out;
    }
}

TEST(CpuLoad, SnapshotSplitsOnRunsOfBlanks)
{
    CPUTimes_t s;
    Sys::CpuLoad::getCpuSnapshotFromFile(SV_TEST_SOURCE_DIR "/data/proc_stat_sample", &s);
    const unsigned long expected[10] = {4705, 356, 584, 3699176, 23060, 0, 277, 12, 40, 7};
    for (int i = 0; i < 10; i++)
    {
        EXPECT_EQ(expected[i], s.times[i]) << i;
    }

    Sys::CpuLoad::getCpuSnapshotFromFile(SV_TEST_SOURCE_DIR "/data/proc_stat_short", &s);
    EXPECT_EQ(7u, s.times[0]);
    EXPECT_EQ(8u, s.times[1]);
    // s still held 584 here from the first file, so the zero shows that fields absent from a short
    // line are cleared.
    EXPECT_EQ(0u, s.times[2]);

    // Filling with ones first proves that the zeros come from the call itself when the file can't
    // be opened.
    memset(&s, 0xFF, sizeof(s));
    Sys::CpuLoad::getCpuSnapshotFromFile(SV_TEST_SOURCE_DIR "/data/missing", &s);
    for (unsigned long t : s.times)
    {
        EXPECT_EQ(0u, t);
    }
}

TEST(CpuLoad, PercentageBetweenSnapshots)
{
    // prev becomes the baseline and next is measured against it; expected is the percentage
    // afterwards.
    struct Case
    {
        const char* name;
        CPUTimes_t prev, next;
        double expected;
    };
    // Reached by going from all zeros to 1 busy and 7 idle ticks: 1 of 8 is 12.5 %.
    const double KEEP = 12.5;                   // the value before the second snapshot
    // Worked through: the first case adds 30 + 10 busy and 60 idle ticks, so 40 of 100. In the
    // second, user grows by 40 and guest by 20, but guest is already part of user, so it is again
    // 40 of 100. The third has 10 + 5 + 5 + 10 = 30 busy ticks of 100. One of three is 33.333...,
    // which rounds up to 33.34. In the last, idle falls from 500 to 400, so no percentage can be
    // formed.
    const Case cases[] = {
        {"user and system over idle", times({100, 0, 50, 1000}), times({130, 0, 60, 1060}), 40.0},
        {"guest is inside user, not added", times({100, 0, 0, 1000, 0, 0, 0, 0, 10, 0}),
         times({140, 0, 0, 1060, 0, 0, 0, 0, 30, 0}), 40.0},
        {"irq, softirq, steal busy; iowait not", times({0, 0, 0, 0, 0, 0, 0, 0}),
         times({0, 10, 0, 40, 30, 5, 5, 10}), 30.0},
        {"rounded up to the hundredth", times({0, 0, 0, 0}), times({1, 0, 0, 2}), 33.34},
        {"identical snapshots keep the value", times({5, 5, 5, 5}), times({5, 5, 5, 5}), KEEP},
        {"smaller counter keeps the value", times({5, 5, 5, 500}), times({9, 5, 5, 400}), KEEP},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Sys::CpuLoad load;
        load.updateFromSnapshot(times({0, 0, 0, 0}));
        load.updateFromSnapshot(times({1, 0, 0, 7}));
        ASSERT_EQ(KEEP, load.getSystemCpuPercentageUse());
        // The counters fall from 1 and 7 to zero, which leaves 12.5 in place, so a case that must
        // keep the old value has something to keep.
        load.updateFromSnapshot(times({0, 0, 0, 0}));   // a reset: no baseline now
        load.updateFromSnapshot(c.prev);
        load.updateFromSnapshot(c.next);
        EXPECT_DOUBLE_EQ(c.expected, load.getSystemCpuPercentageUse());
    }

    // After a reset the next update only records a baseline; the one after computes again.
    Sys::CpuLoad load;
    load.updateFromSnapshot(times({100, 0, 0, 100}));
    load.updateFromSnapshot(times({10, 0, 0, 10}));
    load.updateFromSnapshot(times({20, 0, 0, 20}));
    // Measuring 20/20 against 10/10 would have given 50 %, so the unchanged 0.0 shows that it
    // served as baseline.
    EXPECT_EQ(0.0, load.getSystemCpuPercentageUse());
    // 10 busy and 30 idle ticks since the baseline: 10 of 40 is 25 %.
    load.updateFromSnapshot(times({30, 0, 0, 50}));
    EXPECT_DOUBLE_EQ(25.0, load.getSystemCpuPercentageUse());
}

TEST(CpuLoad, AgreesWithIndependentReadingUnderLoad)
{
    std::atomic<bool> spin{true};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; i++)
    {
        // The spinning threads keep the busy share well above zero; volatile stops the compiler
        // from dropping the loop's work.
        busy.emplace_back([&] {
            volatile unsigned long x = 0;
            while (spin)
            {
                x = x + 1;
            }
        });
    }

    Sys::CpuLoad load;
    unsigned long long b0, t0, b1, t1;
    // The independent readings enclose the two updates, so their interval is slightly longer than
    // the measured one. The tolerance of 3 points below absorbs that difference.
    independentReading(&b0, &t0);
    load.updateSystemCpuUsage();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    load.updateSystemCpuUsage();
    independentReading(&b1, &t1);
    spin = false;
    for (auto& t : busy)
    {
        t.join();
    }

    // Without progress in the total, the division below would be by zero.
    ASSERT_GT(t1, t0);
    double independent = 100.0 * static_cast<double>(b1 - b0) / static_cast<double>(t1 - t0);
    double measured = load.getSystemCpuPercentageUse();
    EXPECT_GT(measured, 0.0);
    EXPECT_NEAR(independent, measured, 3.0);
}

TEST(ProcessMonitor, ReportsAndStops)
{
    std::atomic<bool> spin{true};
    // Load on one core, so that the monitor has a percentage above zero to report even on an idle
    // machine.
    std::thread busy([&] {
        volatile unsigned long x = 0;
        while (spin)
        {
            x = x + 1;
        }
    });

    Sys::ProcessMonitor pm;
    pm.start();
    uint64_t deadline = Utils::getTickMs() + 30000;
    // The monitor needs time between two snapshots before a percentage exists, so this polls until
    // one appears or 30 seconds are over.
    while (pm.getSystemCpuPercentageUse() <= 0.0 && Utils::getTickMs() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double seen = pm.getSystemCpuPercentageUse();
    EXPECT_GT(seen, 0.0);
    EXPECT_LE(seen, 100.0);
    EXPECT_NE(0, findThread("processMonitor"));

    // stop() wakes the monitor out of its wait and joins it: the thread is gone when it returns.
    pm.stop();
    EXPECT_EQ(0, findThread("processMonitor"));
    // The last percentage stays readable after the monitor has stopped.
    EXPECT_GT(pm.getSystemCpuPercentageUse(), 0.0);

    // A stopped monitor can be started again, and a stop right after the start must not hang.
    pm.start();
    pm.stop();
    spin = false;
    busy.join();
}

TEST(SignalListener, PostsFromAnotherProcessCallBackOnceEach)
{
    std::string name = semName("posts");
    CallbackCounter counter;
    Sys::SignalListener sl;
    ASSERT_TRUE(sl.start(name.c_str(), &CallbackCounter::onSignal, &counter));

    struct stat st;
    // glibc on Linux keeps a named semaphore as the file /dev/shm/sem.NAME, without the leading
    // slash. The mode check below requires that the owner alone has access.
    ASSERT_EQ(0, stat(("/dev/shm/sem." + name.substr(1)).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // Opened before the fork, so the child inherits a usable handle and has nothing to do but
    // post.
    sem_t* sem = sem_open(name.c_str(), 0);
    ASSERT_NE(SEM_FAILED, sem);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        for (int i = 0; i < 3; i++)
        {
            sem_post(sem);
        }
        // _exit skips the exit handlers and stream flushing that the child copied from the test
        // process.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    sem_close(sem);

    EXPECT_TRUE(counter.waitFor(3, 30000));
    // Three posts must not give a fourth callback; the short wait leaves time for a surplus one to
    // appear.
    EXPECT_FALSE(counter.waitFor(4, 100));
    sl.stop();
    // The wake-up that stop() sends to its own thread must not be counted as a callback.
    EXPECT_EQ(3, counter.current());

    // The name is gone, so a new start begins from a fresh semaphore.
    errno = 0;
    EXPECT_EQ(SEM_FAILED, sem_open(name.c_str(), 0));
    EXPECT_EQ(ENOENT, errno);
    ASSERT_TRUE(sl.start(name.c_str(), &CallbackCounter::onSignal, &counter));
    // The counter still stands at 3, so a post left over from the first run would show up as a
    // fourth callback.
    EXPECT_FALSE(counter.waitFor(4, 100));
    sl.stop();
}

TEST(SignalListener, InterruptedWaitKeepsListening)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = recordSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;                        // no SA_RESTART: the wait returns EINTR
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));

    std::string name = semName("eintr");
    CallbackCounter counter;
    Sys::SignalListener sl;
    ASSERT_TRUE(sl.start(name.c_str(), &CallbackCounter::onSignal, &counter));
    sem_t* sem = sem_open(name.c_str(), 0);
    ASSERT_NE(SEM_FAILED, sem);
    sem_post(sem);
    // The first callback proves that the thread is past its start and in its listening loop before
    // it is looked up.
    ASSERT_TRUE(counter.waitFor(1, 30000));

    pid_t tid = findThread("sigListener:" + name);
    ASSERT_NE(0, tid);
    uint64_t deadline = Utils::getTickMs() + 20000;
    // The signal has to arrive while the thread sleeps in the semaphore wait, otherwise no wait
    // would be interrupted.
    while (threadState(tid) != 'S' && Utils::getTickMs() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // tgkill aims at this one thread; a signal sent to the process could be handled by any thread
    // that doesn't block it.
    ASSERT_EQ(0, syscall(SYS_tgkill, getpid(), tid, SIGUSR1));
    deadline = Utils::getTickMs() + 20000;
    // Waits until the handler has run on the listener thread, so the post below comes after the
    // interruption.
    while (g_signalledTid != tid && Utils::getTickMs() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(tid, g_signalledTid.load());

    // This callback can come only if the thread went back to waiting after EINTR instead of
    // ending.
    sem_post(sem);
    EXPECT_TRUE(counter.waitFor(2, 30000));
    sem_close(sem);
    sl.stop();
    // Restored after the listener has stopped, so no test thread is left depending on the
    // temporary handler.
    sigaction(SIGUSR1, &old, nullptr);
}

// Two listeners on one name, as two relay processes configured alike: either may take the post
// the other's stop() sends to wake its own thread, and that stop must still return.
TEST(SignalListener, StopReturnsWhenAnotherListenerTookItsWakeUp)
{
    for (int round = 0; round < 3; round++)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string name = semName(("shared-" + std::to_string(round)).c_str());
        CallbackCounter stopping, other;
        Sys::SignalListener otherListener;
        // The listener waiting first is woken first: the stopping one's wake-up goes to the other.
        ASSERT_TRUE(otherListener.start(name.c_str(), &CallbackCounter::onSignal, &other));
        // The order of the two starts decides who takes the wake-up, so the first listener must be
        // asleep before the second one starts.
        ASSERT_TRUE(listenersWaiting(1));
        auto listener = std::make_unique<Sys::SignalListener>();
        ASSERT_TRUE(listener->start(name.c_str(), &CallbackCounter::onSignal, &stopping));
        ASSERT_TRUE(listenersWaiting(2));
        // Posts by name fail once the first stop removed the name; this handle still reaches both.
        sem_t* sem = sem_open(name.c_str(), 0);
        ASSERT_NE(SEM_FAILED, sem);

        std::mutex lock;
        std::condition_variable cv;
        bool stopped = false;
        // stop() runs on its own thread so that the test can time it and still act if it hangs.
        std::thread stopper([&] {
            listener->stop();
            std::lock_guard<std::mutex> g(lock);
            stopped = true;
            cv.notify_all();
        });
        bool returned = false;
        {
            std::unique_lock<std::mutex> g(lock);
            returned = cv.wait_for(g, std::chrono::seconds(30), [&] { return stopped; });
        }
        EXPECT_TRUE(returned) << "stop() waits for a wake-up another listener took";
        // Only a hung stop needs these posts to get out.
        for (int i = 0; !returned && i < 100; i++)
        {
            sem_post(sem);
            std::unique_lock<std::mutex> g(lock);
            returned = cv.wait_for(g, std::chrono::milliseconds(100), [&] { return stopped; });
        }
        // Joining waits for stop() to return, which is why the loop above first tries to free a
        // hung one. Only then may the listener be destroyed.
        stopper.join();
        listener.reset();
        EXPECT_EQ(0, stopping.current());

        // The other listener keeps listening.
        int before = other.current();
        // A semaphore whose name was removed lives on while handles are open, so this post still
        // reaches the remaining listener.
        sem_post(sem);
        EXPECT_TRUE(other.waitFor(before + 1, 30000));
        otherListener.stop();
        sem_close(sem);
        EXPECT_EQ(0, findThread("sigListener:" + name));
    }
}

TEST(SignalListener, UnopenableSemaphoreIsReported)
{
    std::vector<std::string> errors;
    CallbackCounter counter;
    Sys::SignalListener sl;
    {
        CapturingLogger log;
        // 301 characters with the slash, more than a file name may have on Linux.
        std::string tooLong = "/" + std::string(300, 'n');
        EXPECT_FALSE(sl.start(tooLong.c_str(), &CallbackCounter::onSignal, &counter));
        EXPECT_FALSE(sl.start("/a/b", &CallbackCounter::onSignal, &counter));
        // Copied out while the log object still exists; it is gone at the end of this block.
        errors = errorLines(log);
    }
    ASSERT_EQ(2u, errors.size());
    // For the overlong name just the start of the message is compared, leaving the error number
    // open. The name with an inner slash must give EINVAL.
    EXPECT_EQ(0u, errors[0].rfind("Sys: sem_open failed with errno=", 0));
    EXPECT_EQ("Sys: sem_open failed with errno=" + std::to_string(EINVAL), errors[1]);
    EXPECT_EQ(0, findThread("sigListener:"));
    // Stopping a listener that never started must simply return.
    sl.stop();
}
