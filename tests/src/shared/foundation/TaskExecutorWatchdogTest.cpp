/*
 * Drives an executor's watchdog through its settings check, its disabled state, a refused probe
 * and a real hang, judging each by the lines logged. The in-process tests share a fixture with a
 * running executor and a logger that captures those lines. Aborting would end the test process
 * itself, so the death test repeats the hang in a child, once logging through a hook and once with
 * a busy log writer.
 */
#include "ConsoleLogger.h"
#include "CapturingLogger.h"
#include "SonvekSemaphore.h"
#include "TaskExecutor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

// The watchdog never probes more often than every 4 s and calls a queue hung after 2 s, so the tests
// that wait for a probe take that long; they run in parallel under ctest.

namespace
{
    // abortOnHang defaults to true, so a test that lets a hang be detected in its own process has
    // to pass false.
    TaskExecutor::WatchdogSettings_t settings(int intervalMs, int hangDetectionMs, bool abortOnHang = true)
    {
        TaskExecutor::WatchdogSettings_t s;
        s.intervalMs = intervalMs;
        s.hangDetectionMs = hangDetectionMs;
        s.abortOnHang = abortOnHang;
        return s;
    }

    class WatchdogTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            _te.setName("watchedQ");
            _te.start(TaskExecutor::DT_NORMAL);
        }

        // Declared before _te and so destroyed after it: the executor can still log while it shuts
        // down.
        CapturingLogger _log;
        TaskExecutor _te;
    };
}

TEST_F(WatchdogTest, PoorSettingsAreCorrected)
{
    struct Case
    {
        int intervalMs;
        int hangDetectionMs;
        const char* warning;            // null: none expected
    };
    // A corrected interval is twice the detection time, itself at least 2000: 3000/500 becomes
    // 4000/2000 and 1000/3000 becomes 6000/3000. 5000/2000 passes, but 4000/2000, exactly twice,
    // draws the warning although its values stay the same.
    const Case cases[] = {
        {3000, 500, "watchdog('watchedQ') configured poorly, changing to interval of 4000ms with detection of 2000ms"},
        {5000, 2000, nullptr},
        {4000, 2000, "watchdog('watchedQ') configured poorly, changing to interval of 4000ms with detection of 2000ms"},
        {1000, 3000, "watchdog('watchedQ') configured poorly, changing to interval of 6000ms with detection of 3000ms"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.intervalMs) + "/" + std::to_string(c.hangDetectionMs));
        // A new logger for each case keeps the counts below free of earlier cases' lines.
        CapturingLogger log;
        auto s = settings(c.intervalMs, c.hangDetectionMs);
        _te.startWatchdog(&s);
        _te.stopWatchdog();
        auto warnings = log.texts(ILogger::warning);
        if (c.warning)
        {
            ASSERT_EQ(1u, warnings.size());
            EXPECT_EQ(c.warning, warnings[0]);
        }
        else
        {
            EXPECT_TRUE(warnings.empty());
        }
        EXPECT_EQ((std::vector<std::string>{"starting watchdog('watchedQ')", "watchdog('watchedQ') stopped"}),
                  log.texts(ILogger::debug));
    }
}

TEST_F(WatchdogTest, DisabledWatchdogOnlySaysSo)
{
    auto s = settings(4000, 2000);
    // Counting by task name lets the dump below show that no probe ran while the watchdog was
    // disabled.
    _te.setTrackFunctionCounts(true);
    _te.startWatchdog(&s);
    _te.enableWatchdog(false);
    ASSERT_TRUE(_log.waitFor("watchdog('watchedQ') is currently disabled", 10000));
    _te.stopWatchdog();
    EXPECT_EQ(1u, _log.count("is currently disabled"));
    _te.dumpFunctionCounts();
    EXPECT_EQ(0u, _log.count("watchdogThread"));
}

TEST_F(WatchdogTest, ClosedSubmissionsAreNotTakenForAHang)
{
    auto s = settings(4000, 2000);
    // Closed before the watchdog starts, so that its first probe is already refused.
    _te.disableSubmissions();
    _te.startWatchdog(&s);
    ASSERT_TRUE(_log.waitFor("watchdog('watchedQ') probe not queued", 10000));
    _te.stop();
    EXPECT_EQ(0u, _log.count("detected hang"));
}

TEST_F(WatchdogTest, HangIsReportedWithoutAbortAndTheQueueCarriesOn)
{
    auto s = settings(4000, 2000, false);
    // The task holds its own reference, so the semaphore lives as long as the task that waits on
    // it.
    auto release = std::make_shared<SonvekSemaphore>();
    ASSERT_TRUE(_te.submit("stuckTask", [release] { release->wait(); }));
    _te.startWatchdog(&s);
    ASSERT_TRUE(_log.waitFor("detected hang", 10000));
    auto fatal = _log.texts(ILogger::fatal);
    ASSERT_EQ(1u, fatal.size());
    EXPECT_EQ("watchdog('watchedQ') detected hang - depth=1, ops=1, activeOpName='stuckTask'!", fatal[0]);
    release->notify();
    // Succeeds only once the stuck task has returned, as this one is queued behind it.
    EXPECT_TRUE(_te.submitAndWait("after", [] {}));
    _te.stop();
    EXPECT_EQ(1u, _log.count("detected hang"));
}

namespace
{
    void hookToStderr(ILogger::Level, const char*, const char* line)
    {
        fprintf(stderr, "%s\n", line);
    }

    // A logger whose writer is kept busy: the process must not end while the watchdog's line still
    // waits its turn.
    class BusyLogger : public ConsoleLogger
    {
    public:
        using ConsoleLogger::ConsoleLogger;
        void keepBusy()
        {
            // Back-to-back tasks of 300 ms occupy the logger's own executor, so a log line has to
            // queue behind them. The detached thread uses this for good, so the logger must never
            // be destroyed.
            std::thread([this] {
                for (;;)
                {
                    _te.submitAndWait("busy", [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
                }
            }).detach();
        }
    };

    // Runs in the death test's child and ends by the watchdog's abort or, failing that, by
    // _exit(0) after 30 s, which the expected SIGABRT does not match. The logger and executor are
    // never deleted, as their threads are still using them.
    [[noreturn]] void hangAQueueUnderWatch(bool busyWriter)
    {
        auto* logger = new BusyLogger("watchdogDeath");
        if (busyWriter)
        {
            // Descriptor 2 is stderr, the stream the death test matches its pattern against.
            logger->setFd(2);
            logger->i("test", "the writer starts");
            logger->keepBusy();
        }
        else
        {
            logger->setOutputOverrideHook(hookToStderr);
        }
        g_logger = logger;
        auto* te = new TaskExecutor();
        te->setName("doomedQ");
        te->start(TaskExecutor::DT_NORMAL);
        te->submit("stuckTask", [] {
            for (;;)
            {
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        });
        auto s = settings(4000, 2000);
        te->startWatchdog(&s);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        _exit(0);
    }
}

TEST(WatchdogDeathTest, HungQueueAbortsTheProcessAfterItsLineNamingTheTaskIsWritten)
{
    // This style runs the binary afresh for the child instead of continuing from a bare fork,
    // which matters in a process with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool busyWriter : {false, true})
    {
        EXPECT_EXIT(hangAQueueUnderWatch(busyWriter), testing::KilledBySignal(SIGABRT),
                    "F/TE: watchdog\\('doomedQ'\\) detected hang - depth=1, ops=1, activeOpName='stuckTask'!");
    }
}
