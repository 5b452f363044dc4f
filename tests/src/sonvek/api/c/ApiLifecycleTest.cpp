#include "ApiArgumentLogging.h"
#include "ApiCallFixture.h"
#include "ApiEngineLife.h"
#include "EngineHostHooks.h"
#include "GlobalVars.h"
#include "SonvekApiGlobals.h"
#include "SonvekConstants.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ApiTest;

namespace
{
    std::string makeTempDir()
    {
        char tmpl[] = "/tmp/sv_api_c_XXXXXX";
        const char* d = mkdtemp(tmpl);
        return d ? d : "/tmp";
    }

    std::string policyFor(const std::string& dir, const std::string& nic)
    {
        return R"({"security":{"certificate":{"certificate":"test-certificate","key":"test-key"}},"dataDirectory":")" +
               dir + R"(","networking":{"defaultNic":")" + nic +
               R"("},"internals":{"watchdog":{"enabled":false}}})";
    }

    const char* IDENTITY = R"({"nodeId":"{a5c8e2f0-1b2c-4d5e-8f90-123456789abc}","userId":"api-test"})";

    // Started/stopped callbacks as "started"/"stopped", in delivery order.
    std::vector<std::string> lifeEvents()
    {
        std::vector<std::string> v;
        for (const Call& c : Recorder::get().calls())
        {
            if (c.field == 1) v.push_back("started");
            if (c.field == 2) v.push_back("stopped");
        }
        return v;
    }

    // The library's one-time set-up runs once for the program, as the library's load would.
    class ApiLifecycleTest : public ApiCallFixture
    {
    protected:
        ApiLifecycleTest() : ApiCallFixture({"sv_api_c", IDENTITY, "", ""}) {}

        // Initialises with no default interface in the policy, from inside the namespace whose
        // interfaces the engine then chooses among.
        int initializeWithoutDefaultNicIn(const NetNamespace& ns)
        {
            const std::string policy = policyFor(_dir, "");
            NetNamespace::Scope in(ns);
            return sonvekInitialize(policy.c_str(), IDENTITY, _dir.c_str());
        }
    };
}

// One table of the state machine's answers, in the order a host would meet them.
TEST_F(ApiLifecycleTest, StateMachineAnswersAsTheTableSays)
{
    std::string policy = policyFor(_dir, "lo");
    struct Step
    {
        const char* what;
        std::function<int()> call;
        int expected;
    };
    const std::vector<Step> steps = {
        {"start before initialise", sonvekStart, SONVEK_RESULT_NOT_INITIALIZED},
        {"stop before initialise", sonvekStop, SONVEK_RESULT_NOT_INITIALIZED},
        {"shutdown before initialise", sonvekShutdown, SONVEK_RESULT_NOT_INITIALIZED},
        {"refresh before initialise", sonvekRefreshAudioDevices, SONVEK_RESULT_NOT_INITIALIZED},
        {"watchdog before initialise", [] { return sonvekEnableWatchdog(1); }, SONVEK_RESULT_NOT_INITIALIZED},
        {"platform notice before initialise", [] { return sonvekPlatformNotifyChanges("[]"); },
         SONVEK_RESULT_NOT_INITIALIZED},
        {"log message before initialise", [] { return sonvekLogMsg(3, "t", "m"); }, SONVEK_RESULT_NOT_INITIALIZED},
        {"events switch before initialise", [] { return sonvekEnableNotifications(1); }, SONVEK_RESULT_OK},
        {"initialise", [&] { return sonvekInitialize(policy.c_str(), IDENTITY, _dir.c_str()); }, SONVEK_RESULT_OK},
        {"second initialise", [&] { return sonvekInitialize(policy.c_str(), IDENTITY, _dir.c_str()); },
         SONVEK_RESULT_ALREADY_INITIALIZED},
        {"stop before start", sonvekStop, SONVEK_RESULT_NOT_STARTED},
        {"refresh before start", sonvekRefreshAudioDevices, SONVEK_RESULT_NOT_STARTED},
        {"watchdog needs initialisation only", [] { return sonvekEnableWatchdog(0); }, SONVEK_RESULT_OK},
        {"platform notice needs initialisation only",
         [] { return sonvekPlatformNotifyChanges("[\"" SONVEK_PLATFORM_CHANGE_APP_RESUMED "\"]"); }, SONVEK_RESULT_OK},
        {"log message needs initialisation only", [] { return sonvekLogMsg(3, "t", "m"); }, SONVEK_RESULT_OK},
        {"start", sonvekStart, SONVEK_RESULT_OK},
        {"second start", sonvekStart, SONVEK_RESULT_ALREADY_STARTED},
        {"refresh while started", sonvekRefreshAudioDevices, SONVEK_RESULT_OK},
        {"stop", sonvekStop, SONVEK_RESULT_OK},
        {"start during stopping is accepted", sonvekStart, SONVEK_RESULT_OK},
        {"stop", sonvekStop, SONVEK_RESULT_OK},
        {"stop while stopping or stopped", sonvekStop, SONVEK_RESULT_NOT_STARTED},
        {"shutdown", sonvekShutdown, SONVEK_RESULT_OK},
        {"shutdown again", sonvekShutdown, SONVEK_RESULT_NOT_INITIALIZED},
        {"start after shutdown", sonvekStart, SONVEK_RESULT_NOT_INITIALIZED},
    };
    for (const Step& s : steps)
    {
        EXPECT_EQ(s.expected, s.call()) << s.what;
    }
    EXPECT_EQ(rsStopped, g_globalVars->runState.load());
    // The start during stopping ran after the pending stop: stopped comes before started, and the
    // shutdown let the last stopped event reach the application.
    EXPECT_EQ((std::vector<std::string>{"started", "stopped", "started", "stopped"}), lifeEvents());
    for (const Call& c : Recorder::get().calls())
    {
        if (c.field == 1 || c.field == 2)
        {
            EXPECT_EQ(nlohmann::json::array({""}), c.args);
        }
    }
}

// Unreadable documents answer -1, create nothing and are logged by size and parser position only:
// a policy can carry a private key inline.
TEST_F(ApiLifecycleTest, UnreadablePolicyOrIdentityIsRefusedWithoutLoggingItsText)
{
    sonvekSetLoggingOutputOverride(hook);
    std::string badPolicy = R"({"security":{"certificate":{"key":"-----BEGIN PRIVATE KEY-----SECRETSTUFF")";
    EXPECT_EQ(SONVEK_RESULT_INVALID_PARAMETERS, sonvekInitialize(badPolicy.c_str(), IDENTITY, _dir.c_str()));
    std::string policy = policyFor(_dir, "lo");
    EXPECT_EQ(SONVEK_RESULT_INVALID_PARAMETERS, sonvekInitialize(policy.c_str(), nullptr, _dir.c_str()));
    EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, sonvekStart());
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekInitialize(policy.c_str(), IDENTITY, _dir.c_str()));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
    sonvekSetLoggingOutputOverride(nullptr);

    EXPECT_EQ(0u, hookCount("SECRETSTUFF"));
    EXPECT_EQ(1u, hookCount("cannot deserialize engine policy (" + std::to_string(badPolicy.size()) + " bytes"));
    EXPECT_EQ(1u, hookCount("cannot deserialize user identity (0 bytes"));
}

// A hook set before initialisation gets what was logged before the queues existed, first and in
// order (the version line, then the chosen interface); messages are data, never formats.
TEST_F(ApiLifecycleTest, HookSetBeforeInitialiseGetsHeldBackLinesFirstAndMessagesLiterally)
{
    NetNamespace a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    VethPair pair(&a, "10.77.0.1/24", &b, "10.77.0.2/24");
    {
        HookLog::get().clear();
    }
    sonvekSetLoggingOutputOverride(hook);
    ASSERT_EQ(SONVEK_RESULT_OK, initializeWithoutDefaultNicIn(a));
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekLogMsg(1, "t", "%s%n"));
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekLogMsg(9, "t", "odd"));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
    sonvekSetLoggingOutputOverride(nullptr);

    std::vector<HookLine> lines = hookLines();
    size_t version = lines.size(), nic = lines.size(), literal = lines.size();
    for (size_t i = 0; i < lines.size(); i++)
    {
        if (version == lines.size() && lines[i].message.find("Sonvek Engine version 1.255.9095") != std::string::npos)
            version = i;
        if (nic == lines.size() && lines[i].message.find("nic: name='" + pair.nameA() + "'") != std::string::npos)
            nic = i;
        if (lines[i].message.find("%s%n") != std::string::npos && lines[i].level == 1) literal = i;
    }
    ASSERT_LT(version, lines.size());
    EXPECT_NE(std::string::npos, lines[version].message.find("for linux-x86_64"));
    ASSERT_LT(nic, lines.size());
    EXPECT_LT(version, nic);
    EXPECT_LT(literal, lines.size());
    EXPECT_EQ(1u, hookCount("*UNSUPPORTED LOG LEVEL 9 FOR MESSAGE 'odd'"));
    // Nothing logged after the replay came before the held-back lines.
    for (size_t i = 0; i < version; i++)
    {
        EXPECT_EQ(std::string::npos, lines[i].message.find("run state")) << lines[i].message;
    }
}

// With no default interface in the policy and two interfaces on the host, the first of the system's
// list is taken even though the default route leaves through the other, and the log says which one,
// at which address, by what rule and how to choose another.
TEST_F(ApiLifecycleTest, EmptyDefaultInterfaceTakesTheFirstListedOneAndSaysWhy)
{
    NetNamespace a, b, c;
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    VethPair one(&a, "10.79.0.1/24", &b, "10.79.0.2/24");
    VethPair two(&a, "10.79.1.1/24", &c, "10.79.1.2/24");
    ASSERT_TRUE(one.ok() && two.ok());
    // The interface listed second carries the default route.
    const std::string listed = a.exec("ip -o -4 addr show | awk '$2 != \"lo\" {print $2}'");
    const bool oneFirst = listed.find(one.nameA()) < listed.find(two.nameA());
    const VethPair& first = oneFirst ? one : two;
    const VethPair& routed = oneFirst ? two : one;
    ASSERT_TRUE(a.ip("route add default via " + std::string(oneFirst ? "10.79.1.2" : "10.79.0.2") + " dev " +
                     routed.nameA()));

    sonvekSetLoggingOutputOverride(hook);
    ASSERT_EQ(SONVEK_RESULT_OK, initializeWithoutDefaultNicIn(a));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
    sonvekSetLoggingOutputOverride(nullptr);

    EXPECT_EQ(1u, hookCount("nic: name='" + first.nameA() + "'"));
    EXPECT_EQ(1u, hookCount("networking.defaultNic is empty: groups and discovery that name no interface of their "
                            "own use '" + first.nameA() + "' (" + std::string(oneFirst ? "10.79.0.1" : "10.79.1.1") +
                            "), the first IPv4 interface in the system's list that is up, not loopback and "
                            "multicast-capable; the routing table is not consulted - name an interface in "
                            "networking.defaultNic to use another"));
    EXPECT_EQ(0u, hookCount("'" + routed.nameA() + "'"));
}

// With no default interface in the policy and none viable, the log lists every interface of the
// host with its addresses: one line per interface and family, also for an interface with no address.
TEST_F(ApiLifecycleTest, NoViableInterfaceListsEveryInterfaceWithItsAddresses)
{
    NetNamespace a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    VethPair lit(&a, "10.79.2.1/24", &b, "10.79.2.2/24");
    VethPair bare(&a, "", &b, "");
    ASSERT_TRUE(lit.ok() && bare.ok());
    // Neither end in a is viable: one carries no multicast, the other no IPv4 address.
    ASSERT_TRUE(a.ip("addr add 10.79.3.1/24 dev " + lit.nameA()));
    ASSERT_TRUE(a.ip("link set " + lit.nameA() + " multicast off"));
    ASSERT_TRUE(withoutLinkLocal(a, lit.nameA()) && withoutLinkLocal(a, bare.nameA()));

    sonvekSetLoggingOutputOverride(hook);
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, initializeWithoutDefaultNicIn(a));
    // The lines are held back while no queue exists; an initialise that succeeds hands them over.
    const std::string policy = policyFor(_dir, "lo");
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekInitialize(policy.c_str(), IDENTITY, _dir.c_str()));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
    sonvekSetLoggingOutputOverride(nullptr);

    std::vector<std::string> listed;
    for (const HookLine& l : hookLines())
    {
        if (l.level == 0 && l.message.find("name='") != std::string::npos)
            listed.push_back(l.message);
    }
    auto linesWith = [&](const std::string& needle) {
        size_t n = 0;
        for (const std::string& l : listed)
            n += (l.find(needle) != std::string::npos);
        return n;
    };
    EXPECT_EQ(1u, hookCount("no viable nics found - following nics are present:"));
    EXPECT_EQ(1u, linesWith("name='" + lit.nameA() + "' (), description=, family=2, addresses='10.79.2.1, 10.79.3.1', "))
        << ::testing::PrintToString(listed);
    EXPECT_EQ(1u, linesWith("loopBack=0, supportsMulticast=0")) << ::testing::PrintToString(listed);
    EXPECT_EQ(1u, linesWith("name='" + bare.nameA() + "' (), description=, family=-1, addresses='', "))
        << ::testing::PrintToString(listed);
    EXPECT_EQ(1u, linesWith("name='lo' (Local Loopback), description=, family=2, addresses='127.0.0.1', "))
        << ::testing::PrintToString(listed);
    EXPECT_EQ(0u, linesWith("addresses='10.79.2.2")) << "b's interfaces are not a's";
}

namespace
{
    // What the life calls answered inside the application's callbacks, in call order.
    struct Reentry
    {
        std::mutex m;
        std::vector<std::string> answers;
        std::string policy, dir;

        void add(const std::string& a)
        {
            std::lock_guard<std::mutex> g(m);
            answers.push_back(a);
        }
        std::vector<std::string> get()
        {
            std::lock_guard<std::mutex> g(m);
            return answers;
        }
    };
    Reentry g_reentry;

    void lifeCallsOnJoinFailed(const char* id, const char*)
    {
        if (std::string(id) != "reenter")
            return;
        g_reentry.add("initialize " +
                      std::to_string(sonvekInitialize(g_reentry.policy.c_str(), IDENTITY, g_reentry.dir.c_str())));
        g_reentry.add("start " + std::to_string(sonvekStart()));
        g_reentry.add("stop " + std::to_string(sonvekStop()));
        g_reentry.add("shutdown " + std::to_string(sonvekShutdown()));
    }

    void shutdownOnStopped(const char*)
    {
        g_reentry.add("shutdown when stopped " + std::to_string(sonvekShutdown()));
    }

    // The timer's ticks come on one of the library's threads, which a shutdown waits for.
    std::atomic<bool> g_tickReentered{false};
    void lifeCallsOnTick(uint32_t, uint64_t)
    {
        if (g_tickReentered.exchange(true))
            return;
        g_reentry.add("stop on tick " + std::to_string(sonvekStop()));
        g_reentry.add("shutdown on tick " + std::to_string(sonvekShutdown()));
    }
}

// A life call made from a callback (an event, the timer's tick) would wait for the thread it runs
// on: each answers SONVEK_RESULT_GENERAL_FAILURE at once and changes nothing, and the application's
// own thread stops and shuts down afterwards.
TEST_F(ApiLifecycleTest, LifeCallsFromCallbacksAnswerAtOnce)
{
    g_reentry.policy = policyFor(_dir, "lo");
    g_reentry.dir = _dir;
    SonvekEvents_t events = _events;
    events.PFN_SONVEK_GROUP_JOIN_FAILED = lifeCallsOnJoinFailed;
    events.PFN_SONVEK_ENGINE_STOPPED = shutdownOnStopped;
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterEventCallbacks(&events));
    startApi();

    ASSERT_EQ(SONVEK_RESULT_OK, sonvekJoinGroup("reenter"));
    const std::string failed = std::to_string(SONVEK_RESULT_GENERAL_FAILURE);
    const std::vector<std::string> fromJoinFailed = {"initialize " + failed, "start " + failed, "stop " + failed,
                                                     "shutdown " + failed};
    ASSERT_TRUE(eventually([] { return g_reentry.get().size() >= 4; })) << ::testing::PrintToString(g_reentry.get());
    EXPECT_EQ(fromJoinFailed, g_reentry.get());
    EXPECT_EQ(rsStarted, g_globalVars->runState.load());

    ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterForHighResolutionTimerNative(20, lifeCallsOnTick));
    ASSERT_TRUE(eventually([] { return g_reentry.get().size() >= 6; })) << ::testing::PrintToString(g_reentry.get());
    EXPECT_EQ("stop on tick " + failed, g_reentry.get()[4]);
    EXPECT_EQ("shutdown on tick " + failed, g_reentry.get()[5]);
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekUnregisterFromHighResolutionTimerNative());
    EXPECT_EQ(rsStarted, g_globalVars->runState.load());

    ASSERT_EQ(SONVEK_RESULT_OK, sonvekStop());
    ASSERT_TRUE(eventually([] { return g_reentry.get().size() >= 7; }));
    EXPECT_EQ("shutdown when stopped " + failed, g_reentry.get()[6]);
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
    EXPECT_FALSE(SonvekApi::isInitialized());
}

namespace
{
    // A life call the host's network device makes inside its first receive, on the engine's reader
    // thread for the device, which the engine's stop joins.
    struct DeviceReentry
    {
        std::mutex m;
        std::condition_variable cv;
        int (*call)() = nullptr;        // the row's call; null once made
        bool answered = false;
        int answer = 1;
        std::string thread;
    };
    // Never destroyed: a reader stuck inside its call outlives the test.
    DeviceReentry& deviceReentry()
    {
        static DeviceReentry* r = new DeviceReentry();
        return *r;
    }

    int lifeCallOnReceive(int16_t, SonvekNetworkDeviceCtlOp_t op, const char*, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                          uintptr_t)
    {
        if (op != enetRecv)
            return SONVEK_NETWORK_DEVICE_RESULT_OK;
        DeviceReentry& r = deviceReentry();
        int (*call)() = nullptr;
        {
            std::lock_guard<std::mutex> g(r.m);
            std::swap(call, r.call);
        }
        if (call == nullptr)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));   // nothing arrives
            return 0;
        }
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        const int rc = call();
        std::lock_guard<std::mutex> g(r.m);
        r.answer = rc;
        r.answered = true;
        r.thread = name;
        r.cv.notify_all();
        return 0;
    }

    std::string g_reentryPolicy, g_reentryDir;

    const char* DEVICE_GROUP_ID = "{3e1d7c2a-9b4f-4a6e-8d5c-0f1e2d3c4b5a}";
    const std::string DEVICE_GROUP = std::string(R"({"id":")") + DEVICE_GROUP_ID +
                                     R"(","type":1,"name":"radio group","appTransport":{"enabled":true,"id":"reentry-radio"},)"
                                     R"("txAudio":{"encoder":1},"audio":{"enabled":false},)"
                                     R"("rx":{"address":"239.42.42.43","port":42043},"tx":{"address":"239.42.42.43","port":42043}})";
}

// The host's network device is read on a thread of the engine's own ("appTransRdr") that the engine's
// stop waits for: a life call made inside its receive answers SONVEK_RESULT_GENERAL_FAILURE at once,
// with the one line a callback's life call gives, instead of hanging the shutdown (or stopping the
// engine under its reader); the engine runs on, and the host's own thread stops and shuts it down.
TEST_F(ApiLifecycleTest, LifeCallsInsideANetworkDeviceReceiveAnswerAtOnce)
{
    g_reentryPolicy = policyFor(_dir, "lo");
    g_reentryDir = _dir;
    struct Row
    {
        const char* name;
        int (*call)();
    };
    const Row rows[] = {
        {"sonvekStop", sonvekStop},
        {"sonvekShutdown", sonvekShutdown},
        {"sonvekStart", sonvekStart},
        {"sonvekInitialize",
         [] { return sonvekInitialize(g_reentryPolicy.c_str(), IDENTITY, g_reentryDir.c_str()); }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        HookLog::get().clear();
        sonvekSetLoggingOutputOverride(hook);
        DeviceReentry& r = deviceReentry();
        {
            std::lock_guard<std::mutex> g(r.m);
            r.call = row.call;
            r.answered = false;
            r.answer = 1;
            r.thread.clear();
        }
        Recorder::get().clear();
        startApi();
        ASSERT_GT(sonvekNetworkDeviceRegister(R"({"name":"reentry-radio"})", lifeCallOnReceive), 0);
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateGroup(DEVICE_GROUP.c_str()));
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekJoinGroup(DEVICE_GROUP_ID));
        {
            std::unique_lock<std::mutex> g(r.m);
            ASSERT_TRUE(r.cv.wait_for(g, std::chrono::milliseconds(EVENT_WAIT_MS), [&r] { return r.answered; }))
                << row.name << " inside the device's receive has not answered";
            EXPECT_EQ("appTransRdr", r.thread);
            EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, r.answer);
        }
        EXPECT_EQ(rsStarted, g_globalVars->runState.load());

        EXPECT_EQ(SONVEK_RESULT_OK, sonvekStop());
        ASSERT_TRUE(eventually([] { return g_globalVars->runState.load() == rsStopped; }));
        const std::vector<std::string> startedAndStopped = {"started", "stopped"};
        EXPECT_TRUE(eventually([&] { return lifeEvents() == startedAndStopped; }))
            << ::testing::PrintToString(lifeEvents());
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
        EXPECT_FALSE(SonvekApi::isInitialized());
        EXPECT_EQ(1u, hookCount(std::string(row.name) + " called on the library's thread 'appTransRdr'"));
    }
}

namespace
{
    // The hand-off of a host written before callbacks were asked not to wait: a callback hands
    // sonvekStop to a thread of the host and waits up to HAND_OFF_WAIT for its answer.
    constexpr std::chrono::seconds HAND_OFF_WAIT{8};
    struct HandOff
    {
        std::mutex m;
        std::condition_variable cv;
        bool made = false;
        bool answered = false;
        int answer = 1;
        bool waitedInCallback = false;
        std::chrono::milliseconds answeredAfter{0};     // from the hand-off to the answer
    };
    // Shared with the host's thread, which may answer after the test has given up on it.
    std::shared_ptr<HandOff> g_handOff;
    // The timer tick and the device's receive hand off once armed, when the shutdown has begun.
    std::atomic<bool> g_handOffArmed{false};
    std::atomic<bool> g_handOffInside{false};

    void handOffStopAndWait()
    {
        std::shared_ptr<HandOff> h = g_handOff;
        const auto made = std::chrono::steady_clock::now();
        std::thread([h, made] {
            const int rc = sonvekStop();
            std::lock_guard<std::mutex> g(h->m);
            h->answer = rc;
            h->answered = true;
            h->answeredAfter =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - made);
            h->cv.notify_all();
        }).detach();
        std::unique_lock<std::mutex> g(h->m);
        h->made = true;
        h->waitedInCallback = h->cv.wait_for(g, HAND_OFF_WAIT, [h] { return h->answered; });
    }

    void stopOnAnotherThreadAndWait(const char*)
    {
        handOffStopAndWait();
    }

    // Armed, the callback keeps its thread (which the shutdown's stop of the engine waits for) until
    // the shutdown has begun to stop the engine, then hands off.
    bool handOffOnceArmed()
    {
        if (!g_handOffArmed.exchange(false))
            return false;
        g_handOffInside.store(true);
        eventually([] { return g_globalVars->runState.load() == rsStopping; });
        handOffStopAndWait();
        return true;
    }

    void handOffOnTick(uint32_t, uint64_t)
    {
        handOffOnceArmed();
    }

    int handOffOnReceive(int16_t, SonvekNetworkDeviceCtlOp_t op, const char*, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                         uintptr_t)
    {
        if (op == enetRecv && !handOffOnceArmed())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));   // nothing arrives
        return 0;
    }

    // An application speaker: its first control call once armed (the shutdown closing it on the
    // engine's queue) hands off.
    std::atomic<int> g_speakerInstances{0};
    int handOffOnAudioCtl(int16_t, int16_t, SonvekAudioDeviceCtlOp_t op, uintptr_t)
    {
        if (op == eadCreateInstance)
        {
            g_speakerInstances.fetch_add(1);
            return 1;
        }
        if (g_handOffArmed.exchange(false))
            handOffStopAndWait();
        return 0;
    }

    const char* AUDIO_GROUP_ID = "{6f2a8c4e-1d3b-4a5f-9e7c-3b5d7f9a1c2e}";
}

// A shutdown met by a callback that hands a stop to a thread of the host and waits for it (the
// stopped event it raises; the timer's tick, a network device's receive and an audio device's control,
// on the threads its stop of the engine waits for): the stop answers that the engine is going away,
// with one line, within a second, so the callback returns and the shutdown ends without waiting out
// the hand-off.
TEST_F(ApiLifecycleTest, LifeCallDuringAShutdownAnswersAtOnce)
{
    enum class Where
    {
        stoppedEvent,
        timerTick,
        deviceReceive,
        audioDeviceControl
    };
    struct Row
    {
        const char* name;
        Where where;
    };
    const Row rows[] = {
        {"the stopped event", Where::stoppedEvent},
        {"the timer's tick", Where::timerTick},
        {"a network device's receive", Where::deviceReceive},
        {"an audio device's control", Where::audioDeviceControl},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        g_handOff = std::make_shared<HandOff>();
        g_handOffArmed.store(false);
        g_handOffInside.store(false);
        HookLog::get().clear();
        sonvekSetLoggingOutputOverride(hook);
        SonvekEvents_t events = _events;
        if (row.where == Where::stoppedEvent)
            events.PFN_SONVEK_ENGINE_STOPPED = stopOnAnotherThreadAndWait;
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterEventCallbacks(&events));
        startApi();
        if (row.where == Where::timerTick)
        {
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterForHighResolutionTimerNative(20, handOffOnTick));
        }
        if (row.where == Where::deviceReceive)
        {
            ASSERT_GT(sonvekNetworkDeviceRegister(R"({"name":"reentry-radio"})", handOffOnReceive), 0);
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateGroup(DEVICE_GROUP.c_str()));
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekJoinGroup(DEVICE_GROUP_ID));
        }
        if (row.where == Where::audioDeviceControl)
        {
            g_speakerInstances.store(0);
            const int16_t speaker =
                sonvekAudioDeviceRegister(R"({"samplingRate":16000,"channels":1,"direction":2,"name":"reentry speaker"})",
                                          handOffOnAudioCtl);
            ASSERT_GT(speaker, 0);
            const std::string group = std::string(R"({"id":")") + AUDIO_GROUP_ID +
                                      R"(","type":1,"name":"speaker group","txAudio":{"encoder":1},"audio":{"enabled":true,"outputId":)" +
                                      std::to_string(speaker) +
                                      R"(},"rx":{"address":"239.42.42.47","port":42047},"tx":{"address":"239.42.42.47","port":42047}})";
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateGroup(group.c_str()));
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekJoinGroup(AUDIO_GROUP_ID));
            ASSERT_TRUE(eventually([] { return g_speakerInstances.load() > 0; })) << "the group opened the speaker";
            // The shutdown closes the speaker on the engine's queue.
            g_handOffArmed.store(true);
        }
        else if (row.where != Where::stoppedEvent)
        {
            g_handOffArmed.store(true);
            ASSERT_TRUE(eventually([] { return g_handOffInside.load(); }));
        }

        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        {
            HandOff& handOff = *g_handOff;
            std::lock_guard<std::mutex> g(handOff.m);
            ASSERT_TRUE(handOff.made);
            EXPECT_TRUE(handOff.waitedInCallback)
                << "the stop handed off answered within the callback's wait; the shutdown took " << took.count() << " ms";
            EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, handOff.answer);
            EXPECT_LT(handOff.answeredAfter.count(), 1000) << "ms from the hand-off to the answer";
            EXPECT_LT(took.count(), std::chrono::milliseconds(HAND_OFF_WAIT).count())
                << "ms of the shutdown: it waited out the hand-off";
            if (row.where != Where::deviceReceive)
            {
                // The receive may rightly take its time-out first.
                EXPECT_LT(took.count(), 1000) << "ms of the shutdown";
            }
            std::printf("shutdown with a waited hand-off in %s took %lld ms, the stop answered after %lld ms\n", row.name,
                        static_cast<long long>(took.count()), static_cast<long long>(handOff.answeredAfter.count()));
        }
        EXPECT_EQ(1u, hookCount("sonvekStop: a shutdown is in progress"));
        if (row.where == Where::timerTick)
        {
            // The registration outlives the engine; the next one takes it back.
            startApi();
            EXPECT_EQ(SONVEK_RESULT_OK, sonvekUnregisterFromHighResolutionTimerNative());
            EXPECT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
        }
        sonvekSetLoggingOutputOverride(nullptr);
    }
}

namespace
{
    // Every callback the host receives, in arrival order: events and log lines alike.
    std::atomic<int> g_callbacksReceived{0};
    std::atomic<int> g_stoppedReceived{0};
    std::atomic<int> g_stoppedBusyMs{0};   // how long the stopped event keeps its thread busy

    void countLine(int level, const char* tag, const char* message)
    {
        g_callbacksReceived.fetch_add(1);
        hook(level, tag, message);
    }

    void countStopped(const char*)
    {
        const auto busyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_stoppedBusyMs.load());
        while (std::chrono::steady_clock::now() < busyUntil)
        {
        }
        g_callbacksReceived.fetch_add(1);
        g_stoppedReceived.fetch_add(1);
    }

    struct Woken
    {
        std::mutex m;
        std::condition_variable cv;
        bool stopped = false;
    };
    std::shared_ptr<Woken> g_woken;

    // The stopped event only wakes a thread of the host's and returns.
    void wakeOnStopped(const char*)
    {
        std::shared_ptr<Woken> w = g_woken;
        std::lock_guard<std::mutex> g(w->m);
        w->stopped = true;
        w->cv.notify_all();
    }
}

// Two host threads end the engine 1 ms apart (a signal thread and a main loop): the one that meets
// the other's shutdown waits for it, so both return once the engine is gone, after the stopped event
// and the last log line have reached the host, and nothing reaches it afterwards; also when the
// stopped event keeps its thread busy for half a second (working, not waiting for anything).
TEST_F(ApiLifecycleTest, ConcurrentShutdownsBothReturnOnceTheEngineIsGone)
{
    SonvekEvents_t events = _events;
    events.PFN_SONVEK_ENGINE_STOPPED = countStopped;
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterEventCallbacks(&events));
    for (int round = 0; round < 4; round++)
    {
        SCOPED_TRACE(round);
        g_stoppedBusyMs.store(round == 3 ? 500 : 0);
        sonvekSetLoggingOutputOverride(countLine);
        startApi();
        g_stoppedReceived.store(0);
        struct Ending
        {
            int answer = 1;
            int callbacksAtReturn = -1;
            int stoppedAtReturn = -1;
        };
        Ending first, second;
        auto end = [](Ending* e) {
            e->answer = sonvekShutdown();
            e->callbacksAtReturn = g_callbacksReceived.load();
            e->stoppedAtReturn = g_stoppedReceived.load();
        };
        std::thread a(end, &first);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::thread b(end, &second);
        a.join();
        b.join();
        // Anything still on its way would come within this.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int callbacks = g_callbacksReceived.load();
        EXPECT_EQ(SONVEK_RESULT_OK, std::max(first.answer, second.answer));
        EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, std::min(first.answer, second.answer));
        for (const Ending* e : {&first, &second})
        {
            EXPECT_EQ(1, e->stoppedAtReturn) << "the shutdown answering " << e->answer << " returned before the stopped event";
            EXPECT_EQ(callbacks, e->callbacksAtReturn)
                << "the shutdown answering " << e->answer << " returned before the last callback";
        }
        EXPECT_FALSE(SonvekApi::isInitialized());
        sonvekSetLoggingOutputOverride(nullptr);
    }
}

// A host thread woken by the stopped event of a shutdown initializes the engine again: the call waits
// for the shutdown and then makes a new engine.
TEST_F(ApiLifecycleTest, InitializeFromAThreadWokenByTheStoppedEventInitializes)
{
    g_woken = std::make_shared<Woken>();
    SonvekEvents_t events = _events;
    events.PFN_SONVEK_ENGINE_STOPPED = wakeOnStopped;
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterEventCallbacks(&events));
    startApi();

    int initialized = 1;
    std::thread host([this, &initialized, w = g_woken] {
        {
            std::unique_lock<std::mutex> g(w->m);
            if (!w->cv.wait_for(g, std::chrono::milliseconds(EVENT_WAIT_MS), [&w] { return w->stopped; }))
                return;
        }
        initialized = sonvekInitialize(_policy.c_str(), IDENTITY, _dir.c_str());
    });
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
    host.join();
    EXPECT_EQ(SONVEK_RESULT_OK, initialized);
    EXPECT_TRUE(SonvekApi::isInitialized());
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekStart());
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
}

// Initialize made on two threads at once makes one engine: the other call answers that the library
// is initialized, and one shutdown takes it all down.
TEST_F(ApiLifecycleTest, ConcurrentInitializesMakeOneEngine)
{
    const std::string policy = policyFor(_dir, "lo");
    for (int round = 0; round < 8; round++)
    {
        SCOPED_TRACE(round);
        std::atomic<int> ready{0};
        int rcA = 1, rcB = 1;
        auto initialize = [&](int* rc) {
            ready.fetch_add(1);
            while (ready.load() < 2)
                std::this_thread::yield();
            *rc = sonvekInitialize(policy.c_str(), IDENTITY, _dir.c_str());
        };
        std::thread a(initialize, &rcA), b(initialize, &rcB);
        a.join();
        b.join();
        EXPECT_EQ(SONVEK_RESULT_ALREADY_INITIALIZED, std::min(rcA, rcB));
        EXPECT_EQ(SONVEK_RESULT_OK, std::max(rcA, rcB));
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
        EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, sonvekShutdown());
    }
}

// A stop waits for every host audio call inside the engine, not only the last one to arrive.
TEST(ApiHostAudioMarks, EveryCallInsideIsCounted)
{
    std::unique_ptr<SonvekApi::HostAudioMark> first(new SonvekApi::HostAudioMark());
    std::unique_ptr<SonvekApi::HostAudioMark> second(new SonvekApi::HostAudioMark());
    first.reset();
    EXPECT_TRUE(SonvekApi::hostAudioInside()) << "the second call is still inside";
    second.reset();
    EXPECT_FALSE(SonvekApi::hostAudioInside());
}

// Levels outside 0..4 are refused and leave the level as it was.
TEST_F(ApiLifecycleTest, LogLevelOutsideItsRangeIsRefused)
{
    ILogger::Level before = g_logger->getMaxLevel();
    EXPECT_EQ(SONVEK_RESULT_INVALID_PARAMETERS, sonvekSetLogLevel(5));
    EXPECT_EQ(SONVEK_RESULT_INVALID_PARAMETERS, sonvekSetLogLevel(-1));
    EXPECT_EQ(before, g_logger->getMaxLevel());
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekSetLogLevel(2));
    EXPECT_EQ(ILogger::warning, g_logger->getMaxLevel());
    sonvekSetLogLevel(static_cast<int>(before));
    EXPECT_EQ(g_logger, sonvekGetLoggerNative());
}

// The class list selects by bracketed, case-blind names; "[*]" selects all only when alone.
TEST(ApiArgumentLogging, ClassListSelectsAsWritten)
{
    ASSERT_TRUE(SonvekApi::libraryInit());
    struct Case
    {
        const char* list;      // as stored: upper-cased
        const char* cls;
        bool selected;
    };
    const Case cases[] = {
        {"", "EnginePolicy", false},
        {"[ENGINEPOLICY]", "EnginePolicy", true},
        {"[ENGINEPOLICY]", "Group", false},
        {"[*]", "Bridge", true},
        {"[*]", nullptr, true},
        {"[*][BRIDGE]", "Bridge", true},
        {"[*][BRIDGE]", "Group", false},
        {"ENGINEPOLICY", "EnginePolicy", false},
        {"[GROUPX]", "Group", false},
        {"[GROUP],[BRIDGE]", "bridge", true},
    };
    std::string saved = g_globalVars->classesForLogArg;
    for (const Case& c : cases)
    {
        g_globalVars->classesForLogArg = c.list;
        EXPECT_EQ(c.selected, shouldLogArgumentsForClass(c.cls)) << c.list << " / " << (c.cls ? c.cls : "null");
    }

    // A private key inline in a logged document is written replaced.
    {
        HookLog::get().clear();
    }
    g_globalVars->classesForLogArg = "[ENGINEPOLICY]";
    g_logger->enable();
    ILogger::Level before = g_logger->getMaxLevel();
    g_logger->setMaxLevel(ILogger::debug);
    sonvekSetLoggingOutputOverride(hook);
    logArguments("bool Engine::setPolicy(const char *)", "EnginePolicy",
                 R"({"security":{"certificate":{"certificate":"c","key":"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}}})");
    sonvekSetLoggingOutputOverride(nullptr);
    g_logger->setMaxLevel(before);
    g_globalVars->classesForLogArg = saved;
    // The line is held back (no notification queue): replaying it needs an initialise, so read
    // what the hook path kept through an initialise and shutdown.
    std::string dir = makeTempDir();
    sonvekSetLoggingOutputOverride(hook);
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekInitialize(policyFor(dir, "lo").c_str(), IDENTITY, dir.c_str()));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
    sonvekSetLoggingOutputOverride(nullptr);
    commandOutput("rm -rf '" + dir + "'");
    EXPECT_EQ(1u, hookCount("func[bool Engine::setPolicy(const char *)], cls[EnginePolicy], cfg["));
    EXPECT_EQ(0u, hookCount("BEGIN PRIVATE KEY"));
}
