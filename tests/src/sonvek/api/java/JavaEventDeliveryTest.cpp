// Events from the four subscriber objects to the host's engine object: every event reaches the method
// of its name with the values raised, the eight shapes convert their values as the Java signatures
// take them, events keep their order across subscribers, and a host that lacks a method, throws, or
// has turned events off costs only the events concerned.

#include "JavaBindingFixture.h"

#include "JavaSubscribers.h"
#include "TaskExecutor.h"

#include <functional>

using namespace JavaTest;

namespace
{
    // Checks the path from a native event to the Java host by raising events directly on the
    // global subscriber objects and comparing the text lines the host recorded. A test makes a
    // host, initializes the library with it, then hands deliver() a list of events paired with
    // their expected lines. Delivery is asynchronous through g_notificationTaskExecutor, so
    // recorded calls and log lines may be read only after drain() has let the queue run. Whole
    // lists are compared, so a lost, doubled, misrouted or reordered event fails the test. What
    // leaves no recorded call, such as a missing method or a switched-off event, is checked by
    // counting captured log lines.
    const uint8_t ONE_BYTE[] = {0x2a};

    // Keeping the action and its expected line in one row means the order of raising and the order
    // of expectation cannot drift apart when rows are added or moved.
    struct Raise
    {
        // The lambdas capture nothing: the subscribers and the byte arrays they pass have static
        // storage, so a local array used in a row has to be static too.
        std::function<void()> raise;
        std::string expected;       // the line the host records
    };

    // Initialize must have succeeded before deliver() or drain() is used, because both need the
    // notification executor to exist.
    class JavaEventDeliveryTest : public JavaBindingFixture
    {
    protected:
        // Raises each event in order and waits until the host has recorded as many calls.
        std::vector<std::string> deliver(jobject h, const std::vector<Raise>& raises)
        {
            // Read before anything is raised, so that calls recorded earlier stay out of the
            // result. With 1 call on record and 4 raises, the wait is for 5 and the result starts
            // at index 1. A recorded call still on its way from an earlier raise would be mistaken
            // for one of these.
            const int before = callInt(env(), h, "callCount");
            for (const Raise& r : raises)
                r.raise();
            // EXPECT rather than ASSERT, since ASSERT returns without a value and this method
            // returns a vector. After a timeout the method goes on, and the caller's comparison
            // shows which lines are missing.
            EXPECT_TRUE(waitForCalls(h, before + static_cast<int>(raises.size())));
            // The wait ends as soon as the expected number is reached. Draining as well lets a
            // surplus delivery be recorded, so that it shows up in the comparison, and lets the
            // tasks finish what they log after the host method returns.
            drain();
            std::vector<std::string> calls = recordedCalls(env(), h);
            // Everything after the earlier calls is returned, not just raises.size() entries, so
            // extra calls reach the caller's comparison.
            return std::vector<std::string>(calls.begin() + before, calls.end());
        }

        // Every delivery queued so far has run.
        void drain()
        {
            // Loaded once into a local, so the null check and the use see the same pointer.
            TaskExecutor* q = g_notificationTaskExecutor.load();
            ASSERT_NE(nullptr, q);
            // The empty task is a marker behind the deliveries already queued: once it has run,
            // they have run. A failed ASSERT here leaves only drain(), and the caller carries on
            // with the test recorded as failed.
            ASSERT_TRUE(q->submitAndWait("drain", [] {}));
        }

        // Builds the list deliver() should return, in the order of raising.
        static std::vector<std::string> expectedOf(const std::vector<Raise>& raises)
        {
            std::vector<std::string> v;
            for (const Raise& r : raises)
                v.push_back(r.expected);
            return v;
        }
    };
}

// Each of the 64 events reaches the host method that bears its name, with its values in order.
TEST_F(JavaEventDeliveryTest, EveryEventReachesTheMethodOfItsName)
{
    jobject h = host("EventHost");
    // Fatal on failure, because the rows below need the notification queue and a bound host.
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo")));
    // Where an event takes an id, the row passes the event's own name as that id, so a crossed
    // pair of methods shows in the method name and the first argument alike. The other values
    // differ from one another ("d" and "x", 1 and 2), so swapped arguments show as well. Rows are
    // grouped by shape, from one text to texts mixed with bytes or numbers.
    const std::vector<Raise> raises = {
        {[] { g_en.onEngineStarted("x"); }, R"(onEngineStarted("x"))"},
        {[] { g_en.onEngineStopped("x"); }, R"(onEngineStopped("x"))"},
        {[] { g_en.onEngineAudioDevicesRefreshed("x"); }, R"(onEngineAudioDevicesRefreshed("x"))"},
        {[] { g_en.onEngineGroupByGroupPcmPowerLevels("x"); }, R"(onEngineGroupByGroupPcmPowerLevels("x"))"},
        {[] { g_en.onEngineAudioDeviceEvent("x"); }, R"(onEngineAudioDeviceEvent("x"))"},
        {[] { g_gn.onGroupCreated("onGroupCreated", "x"); }, R"(onGroupCreated("onGroupCreated", "x"))"},
        {[] { g_gn.onGroupCreateFailed("onGroupCreateFailed", "x"); }, R"(onGroupCreateFailed("onGroupCreateFailed", "x"))"},
        {[] { g_gn.onGroupDeleted("onGroupDeleted", "x"); }, R"(onGroupDeleted("onGroupDeleted", "x"))"},
        {[] { g_gn.onGroupConnected("onGroupConnected", "x"); }, R"(onGroupConnected("onGroupConnected", "x"))"},
        {[] { g_gn.onGroupConnectFailed("onGroupConnectFailed", "x"); }, R"(onGroupConnectFailed("onGroupConnectFailed", "x"))"},
        {[] { g_gn.onGroupDisconnected("onGroupDisconnected", "x"); }, R"(onGroupDisconnected("onGroupDisconnected", "x"))"},
        {[] { g_gn.onGroupJoined("onGroupJoined", "x"); }, R"(onGroupJoined("onGroupJoined", "x"))"},
        {[] { g_gn.onGroupJoinFailed("onGroupJoinFailed", "x"); }, R"(onGroupJoinFailed("onGroupJoinFailed", "x"))"},
        {[] { g_gn.onGroupLeft("onGroupLeft", "x"); }, R"(onGroupLeft("onGroupLeft", "x"))"},
        {[] { g_gn.onGroupTxStarted("onGroupTxStarted", "x"); }, R"(onGroupTxStarted("onGroupTxStarted", "x"))"},
        {[] { g_gn.onGroupTxEnded("onGroupTxEnded", "x"); }, R"(onGroupTxEnded("onGroupTxEnded", "x"))"},
        {[] { g_gn.onGroupTxFailed("onGroupTxFailed", "x"); }, R"(onGroupTxFailed("onGroupTxFailed", "x"))"},
        {[] { g_gn.onGroupTxUsurpedByPriority("onGroupTxUsurpedByPriority", "x"); }, R"(onGroupTxUsurpedByPriority("onGroupTxUsurpedByPriority", "x"))"},
        {[] { g_gn.onGroupMaxTxTimeExceeded("onGroupMaxTxTimeExceeded", "x"); }, R"(onGroupMaxTxTimeExceeded("onGroupMaxTxTimeExceeded", "x"))"},
        {[] { g_gn.onGroupRxStarted("onGroupRxStarted", "x"); }, R"(onGroupRxStarted("onGroupRxStarted", "x"))"},
        {[] { g_gn.onGroupRxEnded("onGroupRxEnded", "x"); }, R"(onGroupRxEnded("onGroupRxEnded", "x"))"},
        {[] { g_gn.onGroupRxMuted("onGroupRxMuted", "x"); }, R"(onGroupRxMuted("onGroupRxMuted", "x"))"},
        {[] { g_gn.onGroupRxUnmuted("onGroupRxUnmuted", "x"); }, R"(onGroupRxUnmuted("onGroupRxUnmuted", "x"))"},
        {[] { g_gn.onGroupTxMuted("onGroupTxMuted", "x"); }, R"(onGroupTxMuted("onGroupTxMuted", "x"))"},
        {[] { g_gn.onGroupTxUnmuted("onGroupTxUnmuted", "x"); }, R"(onGroupTxUnmuted("onGroupTxUnmuted", "x"))"},
        {[] { g_gn.onGroupBlobSent("onGroupBlobSent", "x"); }, R"(onGroupBlobSent("onGroupBlobSent", "x"))"},
        {[] { g_gn.onGroupBlobSendFailed("onGroupBlobSendFailed", "x"); }, R"(onGroupBlobSendFailed("onGroupBlobSendFailed", "x"))"},
        {[] { g_gn.onGroupRtpSent("onGroupRtpSent", "x"); }, R"(onGroupRtpSent("onGroupRtpSent", "x"))"},
        {[] { g_gn.onGroupRtpSendFailed("onGroupRtpSendFailed", "x"); }, R"(onGroupRtpSendFailed("onGroupRtpSendFailed", "x"))"},
        {[] { g_gn.onGroupRawSent("onGroupRawSent", "x"); }, R"(onGroupRawSent("onGroupRawSent", "x"))"},
        {[] { g_gn.onGroupRawSendFailed("onGroupRawSendFailed", "x"); }, R"(onGroupRawSendFailed("onGroupRawSendFailed", "x"))"},
        {[] { g_gn.onGroupTimelineReportFailed("onGroupTimelineReportFailed", "x"); }, R"(onGroupTimelineReportFailed("onGroupTimelineReportFailed", "x"))"},
        {[] { g_gn.onGroupHealthReportFailed("onGroupHealthReportFailed", "x"); }, R"(onGroupHealthReportFailed("onGroupHealthReportFailed", "x"))"},
        {[] { g_gn.onGroupStatsReportFailed("onGroupStatsReportFailed", "x"); }, R"(onGroupStatsReportFailed("onGroupStatsReportFailed", "x"))"},
        {[] { g_gn.onGroupReconfigured("onGroupReconfigured", "x"); }, R"(onGroupReconfigured("onGroupReconfigured", "x"))"},
        {[] { g_gn.onGroupReconfigurationFailed("onGroupReconfigurationFailed", "x"); }, R"(onGroupReconfigurationFailed("onGroupReconfigurationFailed", "x"))"},
        {[] { g_bn.onBridgeCreated("onBridgeCreated", "x"); }, R"(onBridgeCreated("onBridgeCreated", "x"))"},
        {[] { g_bn.onBridgeCreateFailed("onBridgeCreateFailed", "x"); }, R"(onBridgeCreateFailed("onBridgeCreateFailed", "x"))"},
        {[] { g_bn.onBridgeDeleted("onBridgeDeleted", "x"); }, R"(onBridgeDeleted("onBridgeDeleted", "x"))"},
        {[] { g_kxn.onKxLeafConnecting("onKxLeafConnecting", "x"); }, R"(onKxLeafConnecting("onKxLeafConnecting", "x"))"},
        {[] { g_kxn.onKxLeafPausingConnectionAttempt("onKxLeafPausingConnectionAttempt", "x"); }, R"(onKxLeafPausingConnectionAttempt("onKxLeafPausingConnectionAttempt", "x"))"},
        {[] { g_kxn.onKxLeafConnected("onKxLeafConnected", "x"); }, R"(onKxLeafConnected("onKxLeafConnected", "x"))"},
        {[] { g_kxn.onKxLeafDisconnected("onKxLeafDisconnected", "x"); }, R"(onKxLeafDisconnected("onKxLeafDisconnected", "x"))"},
        {[] { g_gn.onGroupRxSpeakersChanged("onGroupRxSpeakersChanged", "d", "x"); }, R"(onGroupRxSpeakersChanged("onGroupRxSpeakersChanged", "d", "x"))"},
        {[] { g_gn.onGroupNodeDiscovered("onGroupNodeDiscovered", "d", "x"); }, R"(onGroupNodeDiscovered("onGroupNodeDiscovered", "d", "x"))"},
        {[] { g_gn.onGroupNodeRediscovered("onGroupNodeRediscovered", "d", "x"); }, R"(onGroupNodeRediscovered("onGroupNodeRediscovered", "d", "x"))"},
        {[] { g_gn.onGroupNodeUndiscovered("onGroupNodeUndiscovered", "d", "x"); }, R"(onGroupNodeUndiscovered("onGroupNodeUndiscovered", "d", "x"))"},
        {[] { g_gn.onGroupAssetDiscovered("onGroupAssetDiscovered", "d", "x"); }, R"(onGroupAssetDiscovered("onGroupAssetDiscovered", "d", "x"))"},
        {[] { g_gn.onGroupAssetRediscovered("onGroupAssetRediscovered", "d", "x"); }, R"(onGroupAssetRediscovered("onGroupAssetRediscovered", "d", "x"))"},
        {[] { g_gn.onGroupAssetUndiscovered("onGroupAssetUndiscovered", "d", "x"); }, R"(onGroupAssetUndiscovered("onGroupAssetUndiscovered", "d", "x"))"},
        {[] { g_gn.onGroupTimelineEventStarted("onGroupTimelineEventStarted", "d", "x"); }, R"(onGroupTimelineEventStarted("onGroupTimelineEventStarted", "d", "x"))"},
        {[] { g_gn.onGroupTimelineEventUpdated("onGroupTimelineEventUpdated", "d", "x"); }, R"(onGroupTimelineEventUpdated("onGroupTimelineEventUpdated", "d", "x"))"},
        {[] { g_gn.onGroupTimelineEventEnded("onGroupTimelineEventEnded", "d", "x"); }, R"(onGroupTimelineEventEnded("onGroupTimelineEventEnded", "d", "x"))"},
        {[] { g_gn.onGroupTimelineReport("onGroupTimelineReport", "d", "x"); }, R"(onGroupTimelineReport("onGroupTimelineReport", "d", "x"))"},
        {[] { g_gn.onGroupTimelineGroomed("onGroupTimelineGroomed", "d", "x"); }, R"(onGroupTimelineGroomed("onGroupTimelineGroomed", "d", "x"))"},
        {[] { g_gn.onGroupHealthReport("onGroupHealthReport", "d", "x"); }, R"(onGroupHealthReport("onGroupHealthReport", "d", "x"))"},
        {[] { g_gn.onGroupStatsReport("onGroupStatsReport", "d", "x"); }, R"(onGroupStatsReport("onGroupStatsReport", "d", "x"))"},
        {[] { g_gn.onGroupRxDtmf("onGroupRxDtmf", "d", "x"); }, R"(onGroupRxDtmf("onGroupRxDtmf", "d", "x"))"},
        {[] { g_gn.onGroupMembershipCountChanged("onGroupMembershipCountChanged", 3, "x"); }, R"(onGroupMembershipCountChanged("onGroupMembershipCountChanged", 3, "x"))"},
        {[] { g_gn.onGroupBlobReceived("onGroupBlobReceived", "d", ONE_BYTE, 1, "x"); }, R"(onGroupBlobReceived("onGroupBlobReceived", "d", [2a], 1, "x"))"},
        {[] { g_gn.onGroupRtpReceived("onGroupRtpReceived", "d", ONE_BYTE, 1, "x"); }, R"(onGroupRtpReceived("onGroupRtpReceived", "d", [2a], 1, "x"))"},
        {[] { g_gn.onGroupRawReceived("onGroupRawReceived", ONE_BYTE, 1, "x"); }, R"(onGroupRawReceived("onGroupRawReceived", [2a], 1, "x"))"},
        {[] { g_gn.onGroupRxVolumeChanged("onGroupRxVolumeChanged", 1, 2, "x"); }, R"(onGroupRxVolumeChanged("onGroupRxVolumeChanged", 1, 2, "x"))"},
        {[] { g_kxn.onKxLeafRoundtripReport("onKxLeafRoundtripReport", 1, 2, "x"); }, R"(onKxLeafRoundtripReport("onKxLeafRoundtripReport", 1, 2, "x"))"},
    };
    // Guards the table itself against a dropped row: 5 events with one text, 38 with two, 15 with
    // three and 6 with numbers or bytes make 64. A new event needs a row above and a new number
    // here.
    ASSERT_EQ(64u, raises.size());
    EXPECT_EQ(expectedOf(raises), deliver(h, raises));
}

// The eight shapes at their edges: absent and empty texts arrive as empty strings, no bytes as an
// empty byte[] and 0, unsigned 32-bit values as longs (never negative, a wider count cut to its low
// 32 bits), levels as their low 16 bits signed; a 4-byte character and malformed bytes arrive as
// valid Java text. The order is the order of raising, across the four subscribers.
TEST_F(JavaEventDeliveryTest, ShapesConvertTheirValuesAsTheJavaSignaturesTakeThem)
{
    jobject h = host("EventHost");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo")));
    // Holds a zero, which would end a C string, and values on both sides of the sign bit of a Java
    // byte, so the expected 007f80ff proves that length and bits survive.
    static const uint8_t BYTES[] = {0x00, 0x7f, 0x80, 0xff};
    // Worked values: f0 9f 8e a4 is U+1F3A4, which Java holds as the surrogates d83c and dfa4; ff,
    // c0 and af are invalid and give one fffd apiece. 4294967295 would read as -1 in a Java int.
    // 2^32 + 5 keeps its low 32 bits, 5, and needs a 64-bit size_t. As signed 16-bit values, 70000
    // - 65536 is 4464 and 40000 - 65536 is -25536. A size of 0 gives an empty array whether the
    // pointer is null or not.
    const std::vector<Raise> raises = {
        {[] { g_en.onEngineAudioDeviceEvent(nullptr); }, R"(onEngineAudioDeviceEvent(""))"},
        {[] { g_gn.onGroupCreated("", "{}"); }, R"(onGroupCreated("", "{}"))"},
        {[] { g_bn.onBridgeDeleted("b1", nullptr); }, R"(onBridgeDeleted("b1", ""))"},
        {[] { g_gn.onGroupRxSpeakersChanged("g1", nullptr, nullptr); }, R"(onGroupRxSpeakersChanged("g1", "", ""))"},
        {[] { g_gn.onGroupNodeDiscovered("g\xf0\x9f\x8e\xa4", "{\"n\":\"\xff\xc0\xaf\"}", "caf\xc3\xa9"); },
         R"(onGroupNodeDiscovered("g\ud83c\udfa4", "{"n":"\ufffd\ufffd\ufffd"}", "caf\u00e9"))"},
        {[] { g_gn.onGroupMembershipCountChanged("g1", 4294967295u, nullptr); },
         R"(onGroupMembershipCountChanged("g1", 4294967295, ""))"},
        {[] { g_gn.onGroupMembershipCountChanged("g1", (size_t(1) << 32) + 5, nullptr); },
         R"(onGroupMembershipCountChanged("g1", 5, ""))"},
        {[] { g_kxn.onKxLeafRoundtripReport("kx", 4294967295u, 7, nullptr); },
         R"(onKxLeafRoundtripReport("kx", 4294967295, 7, ""))"},
        {[] { g_gn.onGroupBlobReceived("g1", "{\"size\":4}", BYTES, 4, "{}"); },
         R"(onGroupBlobReceived("g1", "{"size":4}", [007f80ff], 4, "{}"))"},
        {[] { g_gn.onGroupRtpReceived("g1", "{}", nullptr, 0, nullptr); }, R"(onGroupRtpReceived("g1", "{}", [], 0, ""))"},
        {[] { g_gn.onGroupRawReceived("g1", BYTES, 4, nullptr); }, R"(onGroupRawReceived("g1", [007f80ff], 4, ""))"},
        {[] { g_gn.onGroupRawReceived("g1", BYTES, 0, nullptr); }, R"(onGroupRawReceived("g1", [], 0, ""))"},
        {[] { g_gn.onGroupRxVolumeChanged("g1", 70000, 40000, nullptr); }, R"(onGroupRxVolumeChanged("g1", 4464, -25536, ""))"},
        {[] { g_gn.onGroupRxVolumeChanged("g1", -1, 100, nullptr); }, R"(onGroupRxVolumeChanged("g1", -1, 100, ""))"},
        {[] { g_kxn.onKxLeafDisconnected("kx", nullptr); }, R"(onKxLeafDisconnected("kx", ""))"},
    };
    EXPECT_EQ(expectedOf(raises), deliver(h, raises));

    // The three connection lines show the event-extra JSON, absent as empty text.
    EXPECT_EQ(1u, LogCapture::get().count("onGroupCreated ''"));
    // Raised outside the list because their log lines are what counts here: the null extra must
    // show as [] and the JSON unchanged between the brackets.
    g_gn.onGroupDisconnected("g1", nullptr);
    g_gn.onGroupConnected("g1", "{\"via\":\"lo\"}");
    // Both events must be through the queue before their lines are counted.
    drain();
    EXPECT_EQ(1u, LogCapture::get().count("onGroupDisconnected 'g1', []"));
    EXPECT_EQ(1u, LogCapture::get().count("onGroupConnected 'g1', [{\"via\":\"lo\"}]"));
}

// A host class without onGroupStatsReport loses only those events (each one logged), a host method
// that throws is cleared after every call and logged once per method, and the deliveries after
// both go on as before: no exception is left pending on the notification thread.
TEST_F(JavaEventDeliveryTest, MissingAndThrowingMethodsCostOnlyTheirEvents)
{
    // This host class lacks one event method and throws when the id is "throw".
    jobject h = host("EventHostWithoutStats");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo")));
    // Initialize asks the host for its audio devices, by name too: only the events' lookups count.
    LogCapture::get().clear();
    // Kept out of the list below, since they record no call and deliver() would wait for them in
    // vain. They are queued ahead of its events, so its drain covers their log lines too. Raising
    // the event twice shows that a failed lookup is reported again for the second event.
    g_gn.onGroupStatsReport("g1", "{}", nullptr);
    g_gn.onGroupStatsReport("g1", "{}", nullptr);
    // The throwing calls are still expected on record, so the host notes a call before it throws.
    // Two throws from onGroupTxFailed and one from onGroupCreated separate logging once per method
    // from logging once overall. The last row is an ordinary event, which a pending Java exception
    // would keep from arriving.
    const std::vector<Raise> raises = {
        {[] { g_gn.onGroupTxFailed("throw", nullptr); }, R"(onGroupTxFailed("throw", ""))"},
        {[] { g_gn.onGroupTxFailed("throw", nullptr); }, R"(onGroupTxFailed("throw", ""))"},
        {[] { g_gn.onGroupCreated("throw", nullptr); }, R"(onGroupCreated("throw", ""))"},
        {[] { g_gn.onGroupTxEnded("g1", nullptr); }, R"(onGroupTxEnded("g1", ""))"},
    };
    EXPECT_EQ(expectedOf(raises), deliver(h, raises));
    EXPECT_EQ(2u, LogCapture::get().count("notifyConsumer cannot find method named 'onGroupStatsReport'"));
    // This text names no method, so any failed lookup would count; that is why the capture was
    // cleared after initialize.
    EXPECT_EQ(2u, LogCapture::get().count("g_vm->GetMethodID failed"));
    // One line for two throws, with the exception's class and message in it.
    EXPECT_EQ(1u, LogCapture::get().count("the host's onGroupTxFailed threw java.lang.IllegalStateException: refused onGroupTxFailed"));
    EXPECT_EQ(1u, LogCapture::get().count("the host's onGroupCreated threw"));
}

// With the host's switch off nothing is called (each event logged as aborted, buffers still freed);
// switched on again, the next event is delivered.
TEST_F(JavaEventDeliveryTest, EventsSwitchedOffReachNoMethod)
{
    jobject h = host("EventHost");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo")));
    // The flag is global and not part of the host or the fixture, so it has to be set back before
    // the test ends.
    g_appAllowsNotifications.store(false);
    // Two of the three events carry bytes, so the aborted path also meets deliveries that own a
    // buffer besides their texts.
    g_gn.onGroupBlobReceived("g1", "{}", ONE_BYTE, 1, nullptr);
    g_gn.onGroupRawReceived("g1", ONE_BYTE, 1, nullptr);
    g_gn.onGroupCreated("g1", nullptr);
    // Drained before the switch goes on again; an event still waiting could otherwise find it on
    // and be delivered.
    drain();
    g_appAllowsNotifications.store(true);
    // Zero can be exact because initialize records no call on this host and the engine is not
    // started here.
    EXPECT_EQ(0, callInt(env(), h, "callCount"));
    for (const char* name : {"onGroupBlobReceived", "onGroupRawReceived", "onGroupCreated"})
        EXPECT_EQ(1u, LogCapture::get().count(std::string("abort notifyConsumer(") + name + ")")) << name;

    // The list must hold this one event alone: had one of the three earlier events been held back
    // instead of dropped, it would appear here as an extra line.
    const std::vector<Raise> raises = {{[] { g_gn.onGroupDeleted("g1", nullptr); }, R"(onGroupDeleted("g1", ""))"}};
    EXPECT_EQ(expectedOf(raises), deliver(h, raises));
}
