// The relay server's discovery part: when it starts the manager, the eight listener slots that only
// log, and the two platform hooks it installs in place of a service browser.
#include "CapturingLogger.h"
#include "ConfigurationObjectsKestrixServer.h"
#include "DiscoveryManager.h"
#include "Eventually.h"
#include "ReferencedBuffer.h"
#include "BufferPool.h"
#include "NetTestSupport.h"
#include "TaskExecutor.h"
#include "host/KestrixDiscovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
    // The SAP test puts this one value both in the configuration's digestSalt and on the sending
    // script's command line, so the advert is made with the salt the listener was configured with.
    constexpr const char* KX_SALT = "{6E0D5B3A-91C4-4F27-8A6B-2D74C1E9F05B}";

    // Looks for a line with exactly this level and the tag "Kestrix" that contains the text
    // anywhere. The right text at another level or under another tag does not count, so the tests
    // pin down the severity as well as the wording.
    bool hasLine(CapturingLogger& log, ILogger::Level level, const std::string& text)
    {
        for (const CapturingLogger::Line& l : log.lines())
            if (l.level == level && l.tag == "Kestrix" && l.text.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Runs the discovery part against a real task queue. The tests start and stop it from tasks on
    // that queue, while the listener slots are called straight from the test thread.
    class KestrixDiscoveryTest : public ::testing::Test
    {
    protected:
        void SetUp() override { te.start(TaskExecutor::DT_NORMAL); }
        void TearDown() override
        {
            // Discovery is stopped before its queue is. When the queue refuses the task, as after
            // the listener slot test, which has already stopped it, the stop runs on this thread
            // instead.
            if (!te.submitAndWait("stop", [&] { discovery.stop(); }))
                discovery.stop();
            te.stop();
        }

        void startOnQueue()
        {
            ASSERT_TRUE(te.submitAndWait("start", [&] { discovery.start(nullptr, config, "9.9.9"); }));
        }

        // Declaration order matters: discovery is constructed with te, so te must come first, and
        // log, being first of all, is destroyed last.
        CapturingLogger log;
        TaskExecutor te;
        KestrixDiscovery discovery{te};
        ConfigurationObjects::KestrixServer config;
    };
}

// With only corvane enabled the manager object still exists and carries the tool name built from
// the version given to start ("9.9.9" gives "Kestrix 9.9.9"), but it is not started and opens no
// socket.
TEST_F(KestrixDiscoveryTest, StartsOnlyForAMechanismOtherThanTheDiscoveryCore)
{
    config.discovery.corvane.enabled = true;
    config.discovery.corvane.interfaceName = "lo";
    startOnQueue();
    EXPECT_TRUE(hasLine(log, ILogger::info, "discovery has been disabled"));
    ASSERT_NE(nullptr, discovery.manager());
    EXPECT_FALSE(discovery.manager()->isStarted());
    EXPECT_EQ(0u, discovery.manager()->openSocketCount());
    EXPECT_EQ("Kestrix 9.9.9", discovery.manager()->getAdvertisedTool());
}

TEST_F(KestrixDiscoveryTest, SapTakesTheMulticastInterfaceAndAnAdvertIsOnlyLogged)
{
    config.multicastInterfaceName = "lo";
    config.discovery.sap.enabled = true;
    config.discovery.sap.address.address = "239.255.77.3";
    config.discovery.sap.address.port = freeLoopbackPort();
    config.discovery.sap.digestSalt = KX_SALT;
    startOnQueue();
    // The test set only multicastInterfaceName, so start wrote "lo" into the configuration object
    // it was handed.
    EXPECT_EQ("lo", config.discovery.sap.interfaceName);
    ASSERT_TRUE(discovery.manager()->isStarted());
    EXPECT_EQ(1u, discovery.manager()->openSocketCount());

    const std::string send = std::string("python3 '") + SV_TEST_SOURCE_DIR +
                             "/../../../src/shared/discovery/sap_advert.py' send '" + KX_SALT + "' good " +
                             config.discovery.sap.address.address + " " +
                             std::to_string(config.discovery.sap.address.port);
    // The advert is a datagram sent by a separate process, so one sending is not relied on: each
    // attempt sends again and then waits briefly for the line. A script that fails counts as a
    // failed attempt and is retried.
    EXPECT_TRUE(eventually([&] {
        if (system(send.c_str()) != 0)
            return false;
        return eventually([&] { return hasLine(log, ILogger::error, "TODO: onGroupDiscovered"); }, 200);
    }));
    EXPECT_TRUE(te.submitAndWait("housekeeping", [&] { discovery.performHousekeeping(); }));
}

TEST_F(KestrixDiscoveryTest, TrelliswareBrowsingIsNotDefinedOnThisPlatform)
{
    config.discovery.trellisware.enabled = true;
    config.discovery.trellisware.security.certificate = "certificate";
    startOnQueue();
    EXPECT_TRUE(hasLine(log, ILogger::fatal, "PlatformRequestBeginServiceDiscovery not defined for this platform"));
    EXPECT_FALSE(hasLine(log, ILogger::fatal, "PlatformRequestEndServiceDiscovery"));
    // The end hook logs only when discovery stops, hence the check for its absence just before.
    // TearDown calls stop again, so a second stop has to be harmless.
    te.submitAndWait("stop", [&] { discovery.stop(); });
    EXPECT_TRUE(hasLine(log, ILogger::fatal, "PlatformRequestEndServiceDiscovery not defined for this platform"));
}

TEST_F(KestrixDiscoveryTest, ListenerSlotsLogTheirLinesAndNameARefusedTask)
{
    struct Case
    {
        const char* slot;
        std::function<void(IDiscoveryListener&)> call;
        ILogger::Level level;
        const char* line;
        // A non-null text also marks the slot as one that hands its logging to the queue.
        const char* refusedLine;    // null: logged on the calling thread, no task
    };
    const Case cases[] = {
        {"onAssetDiscovered", [](IDiscoveryListener& l) { l.onAssetDiscovered("A1", "{\"a\":1}"); }, ILogger::debug,
         "TODO: onAssetDiscovered A1=[{\"a\":1}]", "TaskExecutor enqueue failure for onAssetDiscovered()"},
        {"onAssetRediscovered", [](IDiscoveryListener& l) { l.onAssetRediscovered("A1", "{}"); }, ILogger::debug,
         "TODO: onAssetRediscovered A1=[{}]", "TaskExecutor enqueue failure for onAssetRediscovered()"},
        {"onAssetUndiscovered", [](IDiscoveryListener& l) { l.onAssetUndiscovered("A1", "{}"); }, ILogger::debug,
         "TODO: onAssetUndiscovered A1=[{}]", "TaskExecutor enqueue failure for onAssetUndiscovered()"},
        {"onGroupDiscovered", [](IDiscoveryListener& l) { l.onGroupDiscovered("G", "{}"); }, ILogger::error,
         "TODO: onGroupDiscovered", nullptr},
        {"onGroupRediscovered", [](IDiscoveryListener& l) { l.onGroupRediscovered("G", "{}"); }, ILogger::error,
         "TODO: onGroupRediscovered", nullptr},
        {"onGroupUndiscovered", [](IDiscoveryListener& l) { l.onGroupUndiscovered("G", "{}"); }, ILogger::error,
         "TODO: onGroupUndiscovered", nullptr},
        {"onForwardCorvaneQueryToActiveDiscoveryManager",
         [](IDiscoveryListener& l) { l.onForwardCorvaneQueryToActiveDiscoveryManager("q"); }, ILogger::fatal,
         "TODO: onForwardCorvaneQueryToActiveDiscoveryManager", nullptr},
        {"onForwardTrelliswareQueryToActiveDiscoveryManager",
         [](IDiscoveryListener& l) { l.onForwardTrelliswareQueryToActiveDiscoveryManager("tww", "vg"); },
         ILogger::warning, "TODO: onForwardTrelliswareQueryToActiveDiscoveryManager tww vg",
         "TaskExecutor enqueue failure for onForwardTrelliswareQueryToActiveDiscoveryManager()"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.slot);
        log.clear();
        c.call(discovery);
        // An empty task that is waited for: tasks queued earlier by the slot have run by the time
        // it returns. Slots that log directly need no wait.
        te.submitAndWait("drain", [] {});
        EXPECT_TRUE(hasLine(log, c.level, c.line));
    }

    // A stopped queue refuses every task: the queued slots say which event was lost.
    te.stop();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.slot);
        log.clear();
        c.call(discovery);
        if (c.refusedLine != nullptr)
        {
            EXPECT_TRUE(hasLine(log, ILogger::fatal, c.refusedLine));
            // The refused task never ran, so its usual line must be missing. Slots without a
            // refusal text are called here too, but nothing is checked for them.
            EXPECT_FALSE(hasLine(log, c.level, c.line));
        }
    }
}
