// The Java log route and the logging, watchdog, notification and platform change natives: lines
// held before initialize and logged after it reach the host's log method in order with their level
// and tag, a missing log method ends the route quietly, and the settings answer as the host expects.

#include "JavaBindingFixture.h"

#include "ApiLogging.h"
#include "Engine.h"
#include "JavaSubscribers.h"
#include "Log.h"
#include "TaskExecutor.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace JavaTest;

namespace
{
    const char* TEST_TAG = "JavaLogTest";

    class JavaLoggingTest : public JavaBindingFixture
    {
    protected:
        void SetUp() override
        {
            JavaBindingFixture::SetUp();
            SonvekApi::discardHeldBackLogLines();
        }

        void TearDown() override
        {
            if (_thread && _thread->usable())
            {
                route(nullptr);
                enableNotifications(1);
                setLevel(ILogger::debug);
            }
            JavaBindingFixture::TearDown();
        }

        jint route(const char* methodName)
        {
            jstring s = methodName ? env()->NewStringUTF(methodName) : nullptr;
            jint rc = Java_com_quilmar_sonvek_engine_Engine_sonvekSetLoggingOutputOverride(env(), nullptr, s);
            if (s != nullptr)
                env()->DeleteLocalRef(s);
            return rc;
        }

        jint logMsg(int level, const char* tag, const char* message)
        {
            jstring t = env()->NewStringUTF(tag);
            jstring m = env()->NewStringUTF(message);
            jint rc = Java_com_quilmar_sonvek_engine_Engine_sonvekLogMsg(env(), nullptr, level, t, m);
            env()->DeleteLocalRef(t);
            env()->DeleteLocalRef(m);
            return rc;
        }

        jint setLevel(int level) { return Java_com_quilmar_sonvek_engine_Engine_sonvekSetLogLevel(env(), nullptr, level); }
        jint enableNotifications(int on)
        {
            return Java_com_quilmar_sonvek_engine_Engine_sonvekEnableNotifications(env(), nullptr, on);
        }
        jint enableWatchdog(int on) { return Java_com_quilmar_sonvek_engine_Engine_sonvekEnableWatchdog(env(), nullptr, on); }
        jint notifyChanges(const char* json)
        {
            jstring s = env()->NewStringUTF(json);
            jint rc = Java_com_quilmar_sonvek_engine_Engine_sonvekPlatformNotifyChanges(env(), nullptr, s);
            env()->DeleteLocalRef(s);
            return rc;
        }

        // Every task queued on the queue so far has run.
        static void drain(TaskExecutor* q)
        {
            ASSERT_NE(nullptr, q);
            ASSERT_TRUE(q->submitAndWait("drain", [] {}));
        }
        static void drainNotifications() { drain(g_notificationTaskExecutor.load()); }

        // The host's recorded calls that hold the needle, in order.
        std::vector<std::string> callsWith(jobject h, const std::string& needle)
        {
            std::vector<std::string> out;
            for (const std::string& c : recordedCalls(env(), h))
                if (c.find(needle) != std::string::npos)
                    out.push_back(c);
            return out;
        }

        static std::string logCall(int level, const char* tag, const std::string& tail)
        {
            return "onLog(" + std::to_string(level) + ", \"" + tag + "\", \"" + tail;
        }
    };
}

// Lines logged before initialize are held and handed over in logging order; later lines follow,
// each with its level, its tag and the whole formatted line; a host's text is never a format.
TEST_F(JavaLoggingTest, HeldThenLiveLinesReachTheHostInOrderWithLevelAndTag)
{
    jobject h = host("LogHost");
    ASSERT_EQ(SONVEK_RESULT_OK, route("onLog"));
    LOG_I(TEST_TAG, "held one");
    LOG_W(TEST_TAG, "held two");
    LOG_D(TEST_TAG, "held three");
    EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, logMsg(3, TEST_TAG, "refused before initialize"));
    EXPECT_EQ(3u, SonvekApi::heldBackLogLineCount() >= 3 ? 3u : SonvekApi::heldBackLogLineCount());

    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo")));
    LOG_I("Engine", "an engine line for the route");
    const int n = 20;
    for (int i = 1; i <= n; i++)
        ASSERT_EQ(SONVEK_RESULT_OK, logMsg(i % 5, TEST_TAG, ("line " + std::to_string(i)).c_str()));
    EXPECT_EQ(SONVEK_RESULT_OK, logMsg(3, TEST_TAG, "100%d sure %s"));
    EXPECT_EQ(SONVEK_RESULT_OK, logMsg(9, TEST_TAG, "odd level"));
    drainNotifications();

    const std::vector<std::string> mine = callsWith(h, "\"" + std::string(TEST_TAG) + "\"");
    ASSERT_EQ(static_cast<size_t>(3 + n + 2), mine.size());
    const struct
    {
        int level;
        const char* letter;
        const char* text;
    } held[] = {{3, "I", "held one"}, {2, "W", "held two"}, {4, "D", "held three"}};
    for (size_t i = 0; i < 3; i++)
    {
        EXPECT_EQ(0u, mine[i].find(logCall(held[i].level, TEST_TAG, ""))) << mine[i];
        EXPECT_NE(std::string::npos, mine[i].find(std::string(held[i].letter) + "/" + TEST_TAG + ": " + held[i].text + "\")"))
            << mine[i];
    }
    const char* letters = "FEWID";
    for (int i = 1; i <= n; i++)
    {
        const std::string& c = mine[2 + i];
        EXPECT_EQ(0u, c.find(logCall(i % 5, TEST_TAG, ""))) << c;
        EXPECT_NE(std::string::npos,
                  c.find(std::string(1, letters[i % 5]) + "/" + TEST_TAG + ": line " + std::to_string(i) + "\")"))
            << c;
    }
    EXPECT_NE(std::string::npos, mine[3 + n].find(": 100%d sure %s\")")) << mine[3 + n];
    EXPECT_EQ(0u, mine[4 + n].find(logCall(0, TEST_TAG, ""))) << mine[4 + n];
    EXPECT_NE(std::string::npos, mine[4 + n].find("*UNSUPPORTED LOG LEVEL 9 FOR MESSAGE 'odd level'")) << mine[4 + n];

    // An engine info line: level 3, the tag as logged, the line with its date, time and prefix.
    const std::vector<std::string> engine = callsWith(h, "an engine line for the route");
    ASSERT_EQ(1u, engine.size());
    EXPECT_EQ(0u, engine[0].find(logCall(3, "Engine", "20"))) << engine[0];
    EXPECT_NE(std::string::npos, engine[0].find("I/Engine: an engine line for the route")) << engine[0];
}

// The route's switches: null takes the route away, events can be off while lines still arrive, and
// the tag extension shows in the prefix only.
TEST_F(JavaLoggingTest, SwitchesOfTheRouteAndOfEvents)
{
    jobject h = host("LogHost");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo")));
    ASSERT_EQ(SONVEK_RESULT_OK, route("onLog"));

    // Events off: the event is not delivered, the log line is.
    ASSERT_EQ(SONVEK_RESULT_OK, enableNotifications(0));
    g_en.onEngineStarted("while events are off");
    LOG_I(TEST_TAG, "while events are off");
    drainNotifications();
    EXPECT_EQ(1u, callsWith(h, "while events are off").size());
    for (const std::string& c : recordedCalls(env(), h))
        EXPECT_NE(0u, c.find("onEngineStarted(")) << "an event was delivered while events were off";
    ASSERT_EQ(SONVEK_RESULT_OK, enableNotifications(1));

    // The tag extension shows inside the prefix; the tag handed to Java stays as logged.
    jstring ext = env()->NewStringUTF("-ext");
    ASSERT_EQ(SONVEK_RESULT_OK, Java_com_quilmar_sonvek_engine_Engine_sonvekSetLogTagExtension(env(), nullptr, ext));
    env()->DeleteLocalRef(ext);
    LOG_I(TEST_TAG, "with an extension");
    ASSERT_EQ(SONVEK_RESULT_OK, Java_com_quilmar_sonvek_engine_Engine_sonvekSetLogTagExtension(env(), nullptr, nullptr));
    LOG_I(TEST_TAG, "without an extension");
    drainNotifications();
    const std::vector<std::string> withExt = callsWith(h, "with an extension");
    ASSERT_EQ(1u, withExt.size());
    EXPECT_EQ(0u, withExt[0].find(logCall(3, TEST_TAG, ""))) << withExt[0];
    EXPECT_NE(std::string::npos, withExt[0].find(std::string(TEST_TAG) + "-ext: with an extension")) << withExt[0];
    const std::vector<std::string> withoutExt = callsWith(h, "without an extension");
    ASSERT_EQ(1u, withoutExt.size());
    EXPECT_NE(std::string::npos, withoutExt[0].find(std::string(TEST_TAG) + ": without an extension"));

    // Null: lines go back to the logger's own outputs (here the capture) and not to the host.
    ASSERT_EQ(SONVEK_RESULT_OK, route(nullptr));
    LogCapture::get().attach();
    LOG_I(TEST_TAG, "after the route is gone");
    drainNotifications();
    EXPECT_EQ(0u, callsWith(h, "after the route is gone").size());
    EXPECT_EQ(1u, LogCapture::get().count("after the route is gone"));
}

// A log method the host lacks, or one whose name an event method bears with another signature,
// costs its lines and nothing more: the lookup's own error never enters the route (which would fail
// the same way for ever), and a good name set later delivers again.
TEST_F(JavaLoggingTest, AMissingLogMethodEndsQuietlyUntilAnotherNameIsSet)
{
    jobject h = host("LogHost");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo")));
    for (const char* bad : {"noSuchLogMethod", "onEngineStarted"})
    {
        SCOPED_TRACE(bad);
        ASSERT_EQ(SONVEK_RESULT_OK, route(bad));
        for (int i = 0; i < 5; i++)
            LOG_I(TEST_TAG, "lost %d", i);
        drainNotifications();
        // A delivery that failed and queued its own error line would keep running tasks between
        // two drains; a quiet queue runs only the drain and its marker.
        TaskExecutor::Stats_t before{}, after{};
        g_notificationTaskExecutor.load()->getStats(&before);
        drainNotifications();
        g_notificationTaskExecutor.load()->getStats(&after);
        EXPECT_LE(after.ops.opsExecuted - before.ops.opsExecuted, 2u) << "a failing delivery keeps queueing";
        // An engine event method of that name was not called with a log line.
        EXPECT_EQ(0u, callsWith(h, "lost").size());
    }
    ASSERT_EQ(SONVEK_RESULT_OK, route("onLog"));
    LOG_I(TEST_TAG, "found again");
    drainNotifications();
    EXPECT_EQ(1u, callsWith(h, "found again").size());
    EXPECT_EQ(0u, callsWith(h, "GetMethodID failed").size());
    EXPECT_FALSE(env()->ExceptionCheck());
}

TEST_F(JavaLoggingTest, LogLevelAcceptsOnlyFatalToDebug)
{
    const struct
    {
        int level;
        jint rc;
        ILogger::Level after;
    } cases[] = {
        {2, SONVEK_RESULT_OK, ILogger::warning},   {5, SONVEK_RESULT_INVALID_PARAMETERS, ILogger::warning},
        {-1, SONVEK_RESULT_INVALID_PARAMETERS, ILogger::warning}, {4, SONVEK_RESULT_OK, ILogger::debug},
        {0, SONVEK_RESULT_OK, ILogger::fatal},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.rc, setLevel(c.level)) << c.level;
        EXPECT_EQ(c.after, g_logger->getMaxLevel()) << c.level;
    }
    for (int on : {1, 2, 0})
    {
        EXPECT_EQ(SONVEK_RESULT_OK, Java_com_quilmar_sonvek_engine_Engine_sonvekEnableSyslog(env(), nullptr, on));
        EXPECT_EQ(on == 1, g_logger->isSyslogEnabled()) << on;
    }
}

// The queued natives: refused before initialize, accepted while stopped; the watchdog switch
// overtakes calls already waiting; a platform change reaches the engine.
TEST_F(JavaLoggingTest, WatchdogSwitchOvertakesWaitingCallsAndChangesReachTheEngine)
{
    EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, enableWatchdog(1));
    EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, notifyChanges("[]"));

    jobject h = host("LogHost");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo")));
    TaskExecutor* apiQ = g_apiCallTaskExecutor.load();
    ASSERT_EQ(SONVEK_RESULT_OK, enableWatchdog(7));
    drain(apiQ);
    EXPECT_EQ(1u, LogCapture::get().count("sonvekEnableWatchdog(7)"));
    Engine* engine = g_pEngine.load();
    ASSERT_NE(nullptr, engine);
    ASSERT_TRUE(engine->getTaskExecutor()->isWatchdogEnabled());

    // Hold the queue, queue a burst of calls that each note the switch, then switch it off.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    ASSERT_TRUE(apiQ->submit("hold", [&] {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::seconds(20), [&] { return release; });
    }, TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX));
    std::atomic<int> sawOn{0};
    for (int i = 0; i < 8; i++)
    {
        ASSERT_EQ(SONVEK_RESULT_OK, SonvekApi::queueEngineCall("burst", [&sawOn](Engine* e) {
            sawOn += e->getTaskExecutor()->isWatchdogEnabled() ? 1 : 0;
        }));
    }
    ASSERT_EQ(SONVEK_RESULT_OK, enableWatchdog(0));
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    drain(apiQ);
    EXPECT_EQ(0, sawOn.load());
    EXPECT_FALSE(engine->getTaskExecutor()->isWatchdogEnabled());

    ASSERT_EQ(SONVEK_RESULT_OK, notifyChanges(R"(["SONVEK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE"])"));
    drain(apiQ);
    drain(engine->getTaskExecutor());
    EXPECT_EQ(1u, LogCapture::get().count("sonvekPlatformNotifyChanges()"));
    EXPECT_EQ(1u, LogCapture::get().count("platformNotifyChanges 'SONVEK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE'"));
    ASSERT_EQ(SONVEK_RESULT_OK, notifyChanges(R"(["SONVEK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE"])"));
    drain(apiQ);
    drain(engine->getTaskExecutor());
}
