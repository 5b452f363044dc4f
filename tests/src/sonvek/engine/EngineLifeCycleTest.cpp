/*
 * Takes a real engine through policy, start, work and stop, and checks what each phase leaves
 * behind: threads, mapped codec libraries, bound codecs, links, and the network and audio state. A
 * policy is set before each start, and captured log lines serve as counters of what happened.
 * State the engine owns is mostly read by a task on its main queue, which also acts as a barrier
 * for work posted earlier, while effects on other threads are polled with eventually. The last two
 * tests are a pair: one launches the other in child processes, because a hang on the main queue
 * ends the process.
 */
#include "EngineLifeTestSupport.h"

#include "DiscoveryManager.h"
#include "GlobalVars.h"
#include "InboundProcessorAdmission.h"
#include "Leaf.h"
#include "LoadableModule.h"
#include "PlatformServices.h"
#include "RtpPayloadManager.h"
#include "UtilsClock.h"

#include <algorithm>
#include <atomic>
#include <memory>

using namespace EngineTest;
using namespace EngineLifeTest;

namespace
{
    // Sorting makes two snapshots comparable whatever order the threads are listed in. Equal names
    // are kept, so one extra thread with a name already present still makes the lists differ.
    std::vector<std::string> sortedThreadNames()
    {
        auto names = threadNames();
        std::sort(names.begin(), names.end());
        return names;
    }

    // Asks the kernel instead of the loader: Linux lists the file path of each mapping in this
    // file. It is a plain substring search, so a path that begins another mapped path would match
    // too.
    bool moduleMapped(const char* path)
    {
        return readFile("/proc/self/maps").find(path) != std::string::npos;
    }

    // Builds one element of the externalCodecs array; callers put the commas between elements.
    // Name and file go between quotes without escaping, while the configuration is pasted in as
    // raw JSON and so must be a valid value itself. For example, name lifeA and file x.so give
    // {"name":"lifeA","file":"x.so","configuration":{}}.
    std::string moduleEntry(const std::string& name, const char* file, const std::string& configuration = "{}")
    {
        return R"({"name":")" + name + R"(","file":")" + file + R"(","configuration":)" + configuration + "}";
    }

    class EngineLifeCycleTest : public EngineFixture
    {
    };
}

TEST_F(EngineLifeCycleTest, ThreeStartsAndStopsLeaveTheThreadSetAsItWas)
{
    // Taken once the fixture's engine exists but before its first start, so threads that belong to
    // the idle engine are part of the baseline.
    const std::vector<std::string> baseline = sortedThreadNames();
    const std::string policy = lifePolicy(
        dir.path(), R"("database":{"type":2},"timelines":{"storageRoot":")" + dir.path() +
                        R"(/tl"},"internals":{"housekeeperIntervalMs":20,"watchdog":{"enabled":true}},)" +
                        R"("statusReport":{"enabled":true,"intervalSecs":0,"fileName":")" + dir.path() +
                        R"(/status.json"},"externalCodecs":[)" + moduleEntry("lifeCodec", SV_TEST_CODEC_LM) + "]");
    ASSERT_TRUE(engine->setPolicy(policy.c_str()));

    for (int cycle = 0; cycle < 3; cycle++)
    {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(engine->start());
        EXPECT_TRUE(eventually([] { return countThreadsNamed("engineMainQ-WD") == 1u; }));
        // Each watchdog names its own thread once it runs, so none is counted before it can be.
        EXPECT_TRUE(eventually([] { return countThreadsNamed("slowIo-WD") == 1u; }));
        EXPECT_TRUE(eventually([] { return countThreadsNamed("processMonitor") == 1u; }));
        EXPECT_TRUE(moduleMapped(SV_TEST_CODEC_LM));
        // Housekeeping runs and writes its reports while the engine is up.
        EXPECT_TRUE(eventually([&] { return log.count("database cleanup operation completed") >= 1u + cycle; }));
        EXPECT_TRUE(eventually([&] { return access((dir.path() + "/status.json").c_str(), F_OK) == 0; }));
        engine->stop();

        // Polled because a thread can stay listed for a moment after the stop. Comparing the whole
        // list catches a thread that is missing as well as one left over.
        EXPECT_TRUE(eventually([&] { return sortedThreadNames() == baseline; }))
            << "threads now: " << threadNames().size() << ", before: " << baseline.size();
        // Let go by the stop, the module's library stays mapped until the library's own teardown.
        EXPECT_TRUE(moduleMapped(SV_TEST_CODEC_LM));
        // Done in every cycle, so the next start has to map the library afresh and its mapped
        // check says something about that start.
        LoadableModule::closeKeptLibraries();
        EXPECT_FALSE(moduleMapped(SV_TEST_CODEC_LM));
    }
    // The fixture's log spans all the cycles: one module in each of three cycles gives 3 loads, 3
    // deinitialisations and 3 stops.
    EXPECT_EQ(3u, log.count("loaded module '"));
    EXPECT_EQ(3u, log.count("deinitialized"));
    EXPECT_EQ(3u, log.count("engine stopped @ _internal_stop"));
}

TEST_F(EngineLifeCycleTest, StartAndStopRunOnceAndAStoppedEngineRunsNothing)
{
    int stopped = 0;
    // The hook lambda captures nothing, so it reaches the local counter through this static
    // pointer. The pointer must be set before the hook can run, and the hook must not run after
    // this test returns, when the counter is gone.
    static int* s_stopped;
    s_stopped = &stopped;
    EngineHostHooks_t hooks;
    hooks.notifyInterfaceThatEngineHasStopped = [] { (*s_stopped)++; };
    EngineSetHostHooks(hooks);

    // Never started: the stop closes the queues and tears nothing down.
    engine->stop();
    EXPECT_EQ(0, stopped);
    EXPECT_FALSE(log.contains("_internal_stop"));
    bool ran = false;
    // Submitted to a queue the stop has just closed. The task must be dropped, not kept for the
    // start that follows.
    engine->getTaskExecutor()->submit("late", [&] { ran = true; });

    ASSERT_TRUE(engine->setPolicy(lifePolicy(dir.path(), R"("internals":{"watchdog":{"enabled":false}})").c_str()));
    ASSERT_TRUE(engine->start());
    // A second start reports success but does no work, hence the single "engine started" line.
    ASSERT_TRUE(engine->start());
    EXPECT_EQ(1u, log.count("engine started"));
    // An empty task used as a barrier: had "late" survived in the queue, it would have run before
    // this one.
    onEngineQueue([] {});
    EXPECT_FALSE(ran);

    engine->stop();
    engine->stop();
    // Three stops have been called by now, one before the start and two after it, but only the one
    // that ended a running engine calls the hook.
    EXPECT_EQ(1, stopped);
    EXPECT_EQ(1u, log.count("engine stopped @ _internal_stop"));
    // On a closed queue the call returns false instead of waiting for a task that will never run.
    EXPECT_FALSE(engine->getTaskExecutor()->submitAndWait("afterStop", [] {}));
}

TEST_F(EngineLifeCycleTest, StartLeavesALiveInboundProcessorCountAlone)
{
    ASSERT_TRUE(engine->setPolicy(lifePolicy(dir.path(), R"("internals":{"watchdog":{"enabled":false}})").c_str()));
    // Stands for two processors that outlived an earlier run. The start must report them and leave
    // the count alone, since resetting it would make it wrong once they finish.
    g_countOfInboundProcessors.store(2);
    ASSERT_TRUE(engine->start());
    EXPECT_EQ(2u, g_countOfInboundProcessors.load());
    EXPECT_TRUE(log.contains("2 inbound processors are still alive at start"));
    engine->stop();
    // The counter is global and outlives the engine, so it is put back for the tests that follow.
    g_countOfInboundProcessors.store(0);
}

TEST_F(EngineLifeCycleTest, CodecModulesAreLoadedInOrderAndStopAtTheFirstFailure)
{
    struct Case
    {
        const char* what;
        std::string modules;
        size_t loaded;              // modules the engine holds after start
        const char* fatal;          // the failure line, or null
        size_t deinitialized;       // modules deinitialised by the start itself
    };
    // A module that fails does not fail the start; it only ends the loading. With a missing second
    // file, lifeA is held (1) and lifeC is not tried although its file is good. A refused
    // initialisation leaves nothing to deinitialise (0), whereas the module that is not a codec
    // has been initialised before its registration fails, so the start itself deinitialises it
    // (1).
    const Case cases[] = {
        {"none", "", 0, nullptr, 0},
        {"one", moduleEntry("lifeA", SV_TEST_CODEC_LM), 1, nullptr, 0},
        {"missing second file",
         moduleEntry("lifeA", SV_TEST_CODEC_LM) + "," + moduleEntry("lifeB", "/nonexistent/lib.so") + "," +
             moduleEntry("lifeC", SV_TEST_CODEC_LM),
         1, "cannot load module '/nonexistent/lib.so'", 0},
        {"initialisation refused", moduleEntry("lifeA", SV_TEST_CODEC_LM, R"({"failInitialize":true})"), 0,
         "initializeModule() failed for module '", 0},
        {"not a codec", moduleEntry("lifeA", SV_TEST_CODEC_LM_BASETABLE), 0,
         "failed to register external codec module '", 1},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A logger for each case lets the counts below start from zero.
        CapturingLogger l;
        ASSERT_TRUE(engine->setPolicy(
            lifePolicy(dir.path(), R"("internals":{"watchdog":{"enabled":false}},"externalCodecs":[)" + c.modules + "]")
                .c_str()));
        ASSERT_TRUE(engine->start());
        EXPECT_EQ(1u, l.count("engine started"));
        size_t held = 0;
        onEngineQueue([&] { held = EngineTestAccess::externalCodecCount(*engine); });
        EXPECT_EQ(c.loaded, held);
        EXPECT_EQ(c.loaded, l.count("loaded module '"));
        if (c.fatal != nullptr)
        {
            EXPECT_EQ(1u, l.count(c.fatal));
        }
        EXPECT_EQ(c.deinitialized, l.count("deinitialized"));

        const auto& codecs = engine->getRtpPayloadManager()->getCodecs();
        // lifeA comes first in each list that has modules, so it is the codec to find bound
        // whenever any module was held.
        const bool bound = std::any_of(codecs.begin(), codecs.end(),
                                       [](const auto& kv) { return kv.second.name == "lifeA" && kv.second.lm; });
        EXPECT_EQ(c.loaded > 0, bound);

        engine->stop();
        // The total after the stop: one held module gives 1 + 0, while the rejected non-codec
        // gives 0 + 1, meaning the stop must not deinitialise it a second time.
        EXPECT_EQ(c.loaded + c.deinitialized, l.count("deinitialized"));
        // No codec may keep a pointer to its module after the stop, because the library is about
        // to be unmapped.
        for (const auto& kv : engine->getRtpPayloadManager()->getCodecs())
            EXPECT_EQ(nullptr, kv.second.lm) << kv.second.name;
        // Checked only where a module was held. For a failed load this test leaves open whether
        // the library is still mapped here, and requires only that it is gone after the close
        // below.
        if (c.loaded > 0)
        {
            EXPECT_TRUE(moduleMapped(SV_TEST_CODEC_LM)) << "let go, not closed";
        }
        LoadableModule::closeKeptLibraries();
        EXPECT_FALSE(moduleMapped(SV_TEST_CODEC_LM));
        EXPECT_FALSE(moduleMapped(SV_TEST_CODEC_LM_BASETABLE));
    }

    // The codec map holds nothing of the unloaded modules: a new policy binds nothing stale.
    ASSERT_TRUE(engine->setPolicy(lifePolicy(dir.path(), R"("internals":{"watchdog":{"enabled":false}})").c_str()));
}

TEST_F(EngineLifeCycleTest, DiscoveryGetsThePolicysRejoinPeriodInterfacesAndCertificate)
{
    const std::string policy = lifePolicy(
        dir.path(), R"("networking":{"defaultNic":"lo","multicastRejoinSecs":17},)"
                    R"("discovery":{"sap":{"enabled":true},"corvane":{"enabled":true,"security":{"certificate":"c"}},)"
                    R"("cistech":{"interfaceName":"eth7"}},"internals":{"watchdog":{"enabled":false}})");
    ASSERT_TRUE(engine->setPolicy(policy.c_str()));
    ASSERT_TRUE(engine->start());

    EXPECT_EQ(17, EngineTestAccess::discoveryManager(*engine)->getMulticastRejoinSecs());
    const auto& d = EngineTestAccess::policy(*engine).discovery;
    // sap and corvane name no interface and ssdp is not mentioned, so they take defaultNic.
    // cistech names its own and keeps it.
    EXPECT_EQ("lo", d.sap.interfaceName);
    EXPECT_EQ("lo", d.ssdp.interfaceName);
    EXPECT_EQ("lo", d.corvane.interfaceName);
    EXPECT_EQ("eth7", d.cistech.interfaceName);
    // The policy gives corvane a certificate "c" but no key. Both members then hold the engine's
    // default pair, so certificate and key match each other.
    EXPECT_EQ("test-certificate", d.corvane.security.certificate);
    EXPECT_EQ("test-key", d.corvane.security.key);
    EXPECT_TRUE(log.contains("assigned engine default certificate and key for corvane discovery"));
    engine->stop();

    ASSERT_TRUE(engine->setPolicy(lifePolicy(dir.path(), R"("internals":{"watchdog":{"enabled":false}})").c_str()));
    ASSERT_TRUE(engine->start());
    EXPECT_TRUE(log.contains("discovery has been disabled"));
    // This policy sets no rejoin period, so 8 in place of the earlier 17 shows that nothing is
    // carried over from the previous start.
    EXPECT_EQ(8, EngineTestAccess::discoveryManager(*engine)->getMulticastRejoinSecs());
    engine->stop();
}

TEST_F(EngineLifeCycleTest, PlatformChangesMoveTheNetworkFlagAndReachThePlatform)
{
    // Used only when the process has no globals yet. It frees them at the end of the test, so the
    // global pointer has to be cleared before that.
    std::unique_ptr<GlobalVars> ownGlobals;
    if (g_globalVars == nullptr)
    {
        ownGlobals.reset(new GlobalVars());
        g_globalVars = ownGlobals.get();
    }
    // Two links are registered, which is why a change of connectivity accounts for 2 log lines in
    // the table below.
    Leaf* a = new Leaf(engine, nullptr, "dev", "node");
    Leaf* b = new Leaf(engine, nullptr, "dev", "node");
    onEngineQueue([&] {
        EngineTestAccess::leaves(*engine).emplace_back(a);
        EngineTestAccess::leaves(*engine).emplace_back(b);
    });

    struct Case
    {
        std::string json;
        bool network;               // the flag afterwards
        bool audio;                 // PlatformIsAudioAllowed afterwards
        size_t linkLinesOff;        // "networkConnected: disconnected" lines this notice adds
        size_t linkLinesOn;
        const char* error;          // error line, or null
    };
    // The rows run in order on one engine, so each expected flag includes what earlier rows left.
    // The row with the 5 turns the network off; the object and the cut-off array then change
    // nothing and still expect false, until the last row turns it on again.
    const Case cases[] = {
        {R"(["SONVEK_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE"])", false, true, 2, 0, nullptr},
        {R"(["SONVEK_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE"])", true, true, 0, 2, nullptr},
        {R"(["sonvek_platform_change_app_network_system_offline"])", true, true, 0, 0, nullptr},
        // Names are compared whole: one holding a NUL is none of the platform's, however it begins.
        {R"(["SONVEK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE\u0000","SONVEK_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE\u0000x"])",
         true, true, 0, 0, nullptr},
        {R"(["SONVEK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE"])", true, false, 0, 0, nullptr},
        {R"(["SONVEK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE","SONVEK_PLATFORM_CHANGE_APP_PAUSED",
            "SONVEK_PLATFORM_CHANGE_APP_LOW_MEMORY_STATE_ON","NOT_A_CHANGE"])", true, true, 0, 0, nullptr},
        {"[]", true, true, 0, 0, nullptr},
        // Elements before the bad one keep their effect; the ones after it are not handled.
        {R"(["SONVEK_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE",5,"SONVEK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE"])",
         false, true, 2, 0, "exception in platformNotifyChanges!"},
        {R"({"SONVEK_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE":1})", false, true, 0, 0,
         "platformNotifyChanges was not passed an array '{\"SONVEK_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE\":1}'"},
        {"[\"SONVEK_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE\"", false, true, 0, 0,
         "exception in platformNotifyChanges!"},
        {R"(["SONVEK_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE"])", true, true, 0, 2, nullptr},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.json);
        CapturingLogger l;
        engine->platformNotifyChanges(c.json.c_str());
        // Waits until the notice has been handled on the main queue, so the flags read below are
        // final.
        onEngineQueue([] {});
        // The links log on their own queues.
        EXPECT_TRUE(eventually([&] {
            return l.count("networkConnected: disconnected") == c.linkLinesOff &&
                   l.count("networkConnected: connected") == c.linkLinesOn;
        })) << l.count("networkConnected: disconnected") << "/" << l.count("networkConnected: connected");
        EXPECT_EQ(c.network, g_globalVars->networkAvailable.load());
        EXPECT_EQ(c.audio, PlatformIsAudioAllowed());
        if (c.error != nullptr)
        {
            EXPECT_EQ(1u, l.count(c.error));
        }
        else
        {
            EXPECT_EQ(0u, l.count("platformNotifyChanges was not") + l.count("exception in platformNotifyChanges"));
        }
    }
    PlatformOnPlatformChangeNotification("SONVEK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE");

    // The engine owns its links: a stop of a started engine frees them.
    ASSERT_TRUE(engine->setPolicy(lifePolicy(dir.path(), R"("internals":{"watchdog":{"enabled":false}})").c_str()));
    ASSERT_TRUE(engine->start());
    engine->stop();
    // Starts at a value that fails the check, in case the reading task does not run.
    size_t left = 1;
    // The stop closed the main queue; it is opened again only so that the list can be read there.
    engine->getTaskExecutor()->enableSubmissions();
    onEngineQueue([&] { left = EngineTestAccess::leaves(*engine).size(); });
    EXPECT_EQ(0u, left);
    if (ownGlobals)
        g_globalVars = nullptr;
}

TEST_F(EngineLifeCycleTest, HousekeeperStopsADueLinkOnceAndReportsTheQueue)
{
    // The statistics interval of 1 ms is shorter than the 20 ms tick, so the depth lines can be
    // used to count the housekeeper's passes.
    ASSERT_TRUE(engine->setPolicy(
        lifePolicy(dir.path(),
                   R"("internals":{"housekeeperIntervalMs":20,"logTaskQueueStatsIntervalMs":1,"watchdog":{"enabled":false}})")
            .c_str()));
    ASSERT_TRUE(engine->start());
    Leaf* due = new Leaf(engine, nullptr, "dev", "node");
    Leaf* later = new Leaf(engine, nullptr, "dev", "node");
    onEngineQueue([&] {
        // One link is already overdue by 1 ms and the other is due in an hour, so only the first
        // may be stopped.
        due->timestampWhenToStop = Utils::getTickMs() - 1;
        later->timestampWhenToStop = Utils::getTickMs() + 3600000;
        EngineTestAccess::leaves(*engine).emplace_back(due);
        EngineTestAccess::leaves(*engine).emplace_back(later);
    });

    // Three further lines give the housekeeper repeated passes over the overdue link, so stopping
    // it more than once would show in the log count.
    const size_t lines = log.count("task queue depth=");
    EXPECT_TRUE(eventually([&] { return log.count("task queue depth=") >= lines + 3; }));
    // The starting values are the opposite of what is expected, so the checks fail if the reading
    // task does not run.
    uint64_t dueStamp = 1, laterStamp = 0;
    size_t links = 0;
    onEngineQueue([&] {
        dueStamp = due->timestampWhenToStop;
        laterStamp = later->timestampWhenToStop;
        links = EngineTestAccess::leaves(*engine).size();
    });
    // Zero means no stop is pending: the stamp is cleared when the link is stopped, while the link
    // itself stays in the list.
    EXPECT_EQ(0u, dueStamp);
    EXPECT_NE(0u, laterStamp);
    EXPECT_EQ(2u, links);
    EXPECT_EQ(1u, log.count("housekeeper stopping unicast link"));

    const uint64_t before = Utils::getTickMs();
    // The next tick is at most one 20 ms interval ahead, and may lie up to a second in the past on
    // a busy machine. Adding the 1000 to next keeps the unsigned comparison from wrapping below
    // zero.
    const uint64_t next = engine->getNextHousekeepingTickTs();
    EXPECT_LE(next, Utils::getTickMs() + 20);
    EXPECT_GE(next + 1000, before);
    engine->stop();
}

TEST_F(EngineLifeCycleTest, WatchdogOffByPolicyStillSetsTheSlowTaskThreshold)
{
    ASSERT_TRUE(engine->setPolicy(
        lifePolicy(dir.path(), R"("internals":{"watchdog":{"enabled":false,"slowExecutionThresholdMs":321}})").c_str()));
    ASSERT_TRUE(engine->start());
    EXPECT_TRUE(log.contains("watchdog has been disabled by policy"));
    // The threshold belongs to the task executor, so it has to be applied even though no watchdog
    // is started.
    EXPECT_EQ(321u, engine->getTaskExecutor()->getSlowExecutionThresholdMs());
    EXPECT_EQ(0u, countThreadsNamed("engineMainQ-WD"));
    engine->stop();
}

// Started by the watchdog tests below in processes of their own.
TEST(EngineWatchdogChild, DISABLED_RunsAStuckTask)
{
    // The DISABLED_ prefix keeps this test out of ordinary runs. The parent names it explicitly
    // and passes these two variables, without which it fails at once.
    const char* queue = getenv("SV_ENGINE_CHILD_QUEUE");
    const char* dir = getenv("SV_ENGINE_CHILD_DIR");
    ASSERT_NE(nullptr, queue);
    ASSERT_NE(nullptr, dir);
    CapturingLogger l;
    // The parent judges the child by its output, so the log lines have to leave the process.
    l.echoToStderr();
    Engine* e = new Engine();
    e->performInitialization();
    ASSERT_TRUE(e->setPolicy(lifePolicy(dir, R"("internals":{"watchdog":{"enabled":true,"intervalMs":4000,"hangDetectionMs":2000}})").c_str()));
    ASSERT_TRUE(e->start());

    const bool onMain = std::string(queue) == "main";
    std::atomic<bool> release{false};
    // The task holds its queue until it is let go: on the main queue never (the watchdog must end
    // the process), on "slowIo" once the hang has been reported and the process lived through it.
    TaskExecutor* te = onMain ? e->getTaskExecutor() : (&EngineTestAccess::queues(*e).slowIo());
    // The task has its own limit of 60 seconds, so it cannot hold the queue forever if it is never
    // released.
    te->submit("stuckTaskUnderTest", [&] {
        const uint64_t until = Utils::getTickMs() + 60000;
        while (!release.load() && Utils::getTickMs() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    ASSERT_TRUE(l.waitFor(ILogger::fatal, "detected hang", 60000));
    if (onMain)
    {
        // The abort follows the report at once; reaching the end of this wait is the failure.
        std::this_thread::sleep_for(std::chrono::seconds(20));
    }
    // Let go before the stop, so that the stop does not meet a queue that is still held.
    release.store(true);
    e->stop();
    e->performCleanup();
    delete e;
    // Printed only after stop, cleanup and delete have all returned; the parent takes it as proof
    // that the engine outlived the hang.
    fprintf(stderr, "child ended normally\n");
}

TEST(EngineWatchdogTest, HangOnTheMainQueueAbortsNamingTheTaskButSlowIoOnlyReports)
{
    TempDir dir;
    const ChildResult onMain = runChildTest("EngineWatchdogChild.DISABLED_RunsAStuckTask",
                                            {"SV_ENGINE_CHILD_QUEUE=main", "SV_ENGINE_CHILD_DIR=" + dir.path()},
                                            dir.path() + "/main.log");
    // Checked first because the signal number means something only for a process that a signal
    // ended.
    ASSERT_TRUE(WIFSIGNALED(onMain.status)) << onMain.output;
    EXPECT_EQ(SIGABRT, WTERMSIG(onMain.status)) << onMain.output;
    EXPECT_NE(std::string::npos, onMain.output.find("watchdog('engineMainQ') detected hang")) << onMain.output;
    EXPECT_NE(std::string::npos, onMain.output.find("activeOpName='stuckTaskUnderTest'")) << onMain.output;
    EXPECT_EQ(std::string::npos, onMain.output.find("child ended normally")) << onMain.output;

    const ChildResult onSlowIo = runChildTest("EngineWatchdogChild.DISABLED_RunsAStuckTask",
                                              {"SV_ENGINE_CHILD_QUEUE=slowIo", "SV_ENGINE_CHILD_DIR=" + dir.path()},
                                              dir.path() + "/slowio.log");
    // A normal exit with 0 also means that the child's own assertions held.
    ASSERT_TRUE(WIFEXITED(onSlowIo.status)) << onSlowIo.output;
    EXPECT_EQ(0, WEXITSTATUS(onSlowIo.status)) << onSlowIo.output;
    EXPECT_NE(std::string::npos, onSlowIo.output.find("watchdog('slowIo') detected hang")) << onSlowIo.output;
    EXPECT_NE(std::string::npos, onSlowIo.output.find("activeOpName='stuckTaskUnderTest'")) << onSlowIo.output;
    EXPECT_NE(std::string::npos, onSlowIo.output.find("child ended normally")) << onSlowIo.output;
}
