#include "ApiSubscribers.h"
#include "ApiTestSupport.h"
#include "NetTestSupport.h"
#include "CapturingLogger.h"
#include "SonvekApiGlobals.h"
#include "SonvekSemaphore.h"
#include "TaskExecutor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace ApiTest;

namespace ApiTest
{
#include "ApiEventTable.inc"
}

namespace
{
    // A notification queue of the API's own kind, with both switches on and a recorder table
    // registered; nothing of the engine or the host's lifecycle is involved.
    class ApiEventDeliveryTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            _q.setName("apiNotificationQ");
            _q.start(TaskExecutor::DT_NORMAL);
            g_notificationTaskExecutor.store(&_q);
            g_moduleAllowsNotifications.store(true);
            g_appAllowsNotifications.store(true);
            fillRecorders(_events);
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterEventCallbacks(&_events));
            Recorder::get().clear();
        }

        void TearDown() override
        {
            _q.stop();
            g_notificationTaskExecutor.store(nullptr);
            SonvekEvents_t none{};
            sonvekRegisterEventCallbacks(&none);
            g_appAllowsNotifications.store(true);
        }

        // Holds the notification thread inside one task until the returned semaphore is notified.
        std::shared_ptr<SonvekSemaphore> holdQueue()
        {
            auto open = std::make_shared<SonvekSemaphore>();
            auto entered = std::make_shared<SonvekSemaphore>();
            _q.submit("hold", [open, entered] {
                entered->notify();
                open->wait();
            });
            entered->wait();
            return open;
        }

        void drain() { ASSERT_TRUE(_q.submitAndWait("drain", [] {})); }

        CapturingLogger _log;
        TaskExecutor _q;
        SonvekEvents_t _events{};
    };
}

// The table is the application's layout: 67 pointers, filled by position, in the documented order.
TEST(SonvekEventsTable, HasItsFieldsInTheirPlaces)
{
    static_assert(sizeof(SonvekEvents_t) == 67 * sizeof(void (*)()), "67 function pointers");
    static_assert(offsetof(SonvekEvents_t, PFN_SONVEK_ENGINE_STARTED) == 0, "first field");
    static_assert(offsetof(SonvekEvents_t, PFN_SONVEK_KX_PAUSING_CONNECTION_ATTEMPT) == 2 * sizeof(void*), "");
    static_assert(offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_MEMBER_COUNT_CHANGED) == 16 * sizeof(void*), "");
    static_assert(offsetof(SonvekEvents_t, PFN_SONVEK_BRIDGE_CREATED) == 52 * sizeof(void*), "");
    static_assert(offsetof(SonvekEvents_t, PFN_SONVEK_AUDIO_RECORDING_STARTED) == 62 * sizeof(void*), "");
    static_assert(offsetof(SonvekEvents_t, PFN_SONVEK_ENGINE_AUDIO_DEVICE_EVENT) == 66 * sizeof(void*), "last");
    EXPECT_EQ(SONVEK_RESULT_INVALID_PARAMETERS, sonvekRegisterEventCallbacks(nullptr));
}

// Every operation of the four subscribers, raised from two threads at once: each callback comes
// once, on the one notification thread, never overlapping another, with exactly the values raised,
// and each raising thread's events in the order it raised them.
TEST_F(ApiEventDeliveryTest, EverySubscriberOperationReachesItsFieldInOrderWithExactArguments)
{
    const auto& ops = subscriberOps();
    ASSERT_EQ(64u, ops.size());

    std::vector<std::vector<std::pair<int, nlohmann::json>>> expected(2);
    auto raiser = [&](int t) {
        for (int k = 0; k < static_cast<int>(ops.size()); k++)
        {
            Seed s(t, k);
            if (ops[k].shape == 'A') s.extraIsNull = false;    // the text names the raiser
            ops[k].raise(s);
        }
    };
    for (int t = 0; t < 2; t++)
    {
        for (int k = 0; k < static_cast<int>(ops.size()); k++)
        {
            Seed s(t, k);
            if (ops[k].shape == 'A') s.extraIsNull = false;
            expected[t].push_back({ops[k].field, expectedArgs(ops[k].shape, s)});
        }
    }
    std::thread a(raiser, 0), b(raiser, 1);
    std::thread::id ida = a.get_id(), idb = b.get_id();
    a.join();
    b.join();
    ASSERT_TRUE(Recorder::get().waitFor(2 * ops.size()));
    drain();

    std::vector<Call> calls = Recorder::get().calls();
    ASSERT_EQ(2 * ops.size(), calls.size());
    std::vector<std::vector<std::pair<int, nlohmann::json>>> seen(2);
    std::ofstream texts("/tmp/sv_api_c_texts_" + std::to_string(getpid()) + ".txt");
    for (const Call& c : calls)
    {
        EXPECT_EQ(calls[0].thread, c.thread);
        EXPECT_NE(ida, c.thread);
        EXPECT_NE(idb, c.thread);
        EXPECT_NE(std::this_thread::get_id(), c.thread);
        EXPECT_FALSE(c.overlapped);
        for (const auto& v : c.args)
        {
            EXPECT_FALSE(v.is_null()) << "a text reached the application as NULL: " << c.args.dump();
            if (v.is_string() && !v.get<std::string>().empty() && v.get<std::string>()[0] == '{')
                texts << v.get<std::string>() << "\n";
        }
        int t = (c.args.dump().find("t1-") != std::string::npos) ? 1 : 0;
        seen[t].push_back({c.field, c.args});
    }
    texts.close();
    EXPECT_EQ(expected[0], seen[0]);
    EXPECT_EQ(expected[1], seen[1]);

    // The texts the application got are JSON an independent reader accepts.
    std::string file = "/tmp/sv_api_c_texts_" + std::to_string(getpid()) + ".txt";
    int status = -1;
    std::string out = commandOutputStatus(
        "python3 -c 'import json,sys; n=sum(1 for l in open(sys.argv[1]) if json.loads(l) is not None); print(n)' " + file,
        &status);
    EXPECT_EQ(0, status) << out;
    unlink(file.c_str());
}

// With the application's switch off, every event costs exactly one warning naming it and no
// callback; events still queued when it is turned on again are delivered.
TEST_F(ApiEventDeliveryTest, SwitchOffDropsEachEventWithOneWarningNamingIt)
{
    sonvekEnableNotifications(0);
    for (const auto& op : subscriberOps())
    {
        op.raise(Seed(0, 2));
    }
    drain();
    EXPECT_TRUE(Recorder::get().calls().empty());
    for (const auto& op : subscriberOps())
    {
        EXPECT_EQ(1u, _log.count(std::string("abort notifyConsumer(") + op.name + ")")) << op.name;
    }

    auto open = holdQueue();
    g_gn.onGroupTxStarted("g", nullptr);
    sonvekEnableNotifications(1);
    open->notify();
    drain();
    ASSERT_EQ(1u, Recorder::get().calls().size());
    EXPECT_EQ(1u, _log.count("abort notifyConsumer(onGroupTxStarted)"));
}

// The field is read when the event is delivered: a table registered again with one field NULL stops
// that event at once, also when it was queued before, silently; the others still arrive.
TEST_F(ApiEventDeliveryTest, ReRegisteredTableWithANullFieldStopsThatEventAtOnce)
{
    auto open = holdQueue();
    g_gn.onGroupJoined("g", "{}");
    g_gn.onGroupLeft("g", "{}");
    SonvekEvents_t changed = _events;
    changed.PFN_SONVEK_GROUP_JOINED = nullptr;
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterEventCallbacks(&changed));
    _events.PFN_SONVEK_GROUP_LEFT = nullptr;    // the caller's own table no longer matters
    open->notify();
    drain();
    std::vector<Call> calls = Recorder::get().calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(16, calls[0].field);
    EXPECT_EQ(0u, _log.count("abort notifyConsumer"));
}

// Payloads are copied when raised (the raiser may reuse its buffer at once) and released exactly
// once: after delivery, after a dropped delivery, and when the queue discards the task unrun (the
// leak checker of the sanitizer build sees the last one).
TEST_F(ApiEventDeliveryTest, PayloadsAreCopiedAtRaisingAndReleasedAlsoWhenDiscarded)
{
    std::vector<uint8_t> buf(1024, 0xAB);
    auto open = holdQueue();
    g_gn.onGroupRawReceived("g", buf.data(), buf.size(), nullptr);
    std::fill(buf.begin(), buf.end(), 0);
    open->notify();
    ASSERT_TRUE(Recorder::get().waitFor(1));
    EXPECT_EQ(hex(std::vector<uint8_t>(1024, 0xAB).data(), 1024), Recorder::get().calls()[0].args[1]);

    auto open2 = holdQueue();
    g_gn.onGroupBlobReceived("g", "{}", buf.data(), buf.size(), nullptr);
    g_gn.onGroupRtpReceived("g", "{}", buf.data(), 0, nullptr);
    // The queue stops while its thread is held: both tasks are discarded unrun.
    std::thread stopper([this] { _q.stop(); });
    while (_q.getIsRunning())
    {
        std::this_thread::yield();
    }
    open2->notify();
    stopper.join();
    EXPECT_EQ(1u, Recorder::get().calls().size());
    _q.start(TaskExecutor::DT_NORMAL);
}
