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
