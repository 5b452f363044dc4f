// The payload, handler, query and power calls of the C API against a real engine on lo: what each
// answers at once, and which callbacks of the application's table follow.

#include "ApiCallFixture.h"
#include "Engine.h"
#include "IGroupTimelineEventNotifier.h"
#include "NetTestSupport.h"
#include "SonvekApiGlobals.h"
#include "SonvekApiLifecycle.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace ApiTest;

namespace
{
    // Field numbers of the callback table (1-based, in the table's order).
    constexpr int GROUP_CREATED = 8;
    constexpr int GROUP_CONNECTED = 11;
    constexpr int GROUP_JOIN_FAILED = 15;
    constexpr int TIMELINE_EVENT_STARTED = 45;
    constexpr int TIMELINE_EVENT_UPDATED = 46;
    constexpr int TIMELINE_EVENT_ENDED = 47;
    constexpr int TIMELINE_REPORT_FAILED = 49;
    constexpr int TIMELINE_GROOMED = 50;
    constexpr int HEALTH_REPORT = 51;
    constexpr int HEALTH_REPORT_FAILED = 52;
    constexpr int STATS_REPORT = 56;
    constexpr int STATS_REPORT_FAILED = 57;
    constexpr int PCM_POWER_LEVELS = 66;

    const char* IDENTITY = R"({"nodeId":"{a5c8e2f0-1b2c-4d5e-8f90-123456789abe}","userId":"api-reports"})";
    const uint8_t BYTES[4] = {1, 2, 3, 4};

    std::string groupDocument(const std::string& id)
    {
        return R"({"id":")" + id + R"(","type":1,"name":")" + id +
               R"(","rx":{"address":"239.7.8.2","port":31502},"tx":{"address":"239.7.8.2","port":31502},)" +
               R"("txAudio":{"encoder":1,"enabled":true},"audio":{"enabled":false}})";
    }

    struct ApiCall
    {
        const char* name;
        std::function<int()> call;
    };

    // The ten calls, each with arguments that are accepted once started.
    std::vector<ApiCall> allCalls()
    {
        return {
            {"sonvekSendGroupBlob", [] { return sonvekSendGroupBlob("x", BYTES, sizeof(BYTES), "{}"); }},
            {"sonvekSendGroupRtp", [] { return sonvekSendGroupRtp("x", BYTES, sizeof(BYTES), "{}"); }},
            {"sonvekSendGroupRaw", [] { return sonvekSendGroupRaw("x", BYTES, sizeof(BYTES), nullptr); }},
            {"sonvekRegisterGroupRtpHandler", [] { return sonvekRegisterGroupRtpHandler("x", 101); }},
            {"sonvekUnregisterGroupRtpHandler", [] { return sonvekUnregisterGroupRtpHandler("x", 101); }},
            {"sonvekQueryGroupTimeline", [] { return sonvekQueryGroupTimeline("x", nullptr); }},
            {"sonvekQueryGroupHealth", [] { return sonvekQueryGroupHealth("x"); }},
            {"sonvekQueryGroupStats", [] { return sonvekQueryGroupStats("x"); }},
            {"sonvekBeginGroupPcmPowerTracking", [] { return sonvekBeginGroupPcmPowerTracking("x"); }},
            {"sonvekEndGroupPcmPowerTracking", [] { return sonvekEndGroupPcmPowerTracking("x"); }},
        };
    }

    class ApiReportCallsTest : public ApiCallFixture
    {
    protected:
        ApiReportCallsTest() : ApiCallFixture({"sv_api_reports", IDENTITY, "", ""}) {}

        void createAndJoin(const std::string& id)
        {
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateGroup(groupDocument(id).c_str()));
            ASSERT_TRUE(waitUntil([&] { return count(GROUP_CREATED, id) == 1; }));
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekJoinGroup(id.c_str()));
            ASSERT_TRUE(waitUntil([&] { return count(GROUP_CONNECTED, id) >= 1; }));
        }

        // Every call made before it has been handled once its failed join arrives.
        void barrier()
        {
            const size_t before = count(GROUP_JOIN_FAILED, "sentinel");
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekJoinGroup("sentinel"));
            ASSERT_TRUE(waitUntil([&] { return count(GROUP_JOIN_FAILED, "sentinel") > before; }));
        }
    };
}

// The run state comes first (-2, -5 even for a size of 0); once started a size of 0, a missing
// buffer and a payload type beyond 7 bits answer -1 and queue nothing.
TEST_F(ApiReportCallsTest, CallsAnswerTheStateThenTheirOwnChecks)
{
    for (const ApiCall& c : allCalls())
        EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, c.call()) << c.name;
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekInitialize(_policy.c_str(), IDENTITY, _dir.c_str()));
    for (const ApiCall& c : allCalls())
        EXPECT_EQ(SONVEK_RESULT_NOT_STARTED, c.call()) << c.name;
    EXPECT_EQ(SONVEK_RESULT_NOT_STARTED, sonvekSendGroupBlob("x", nullptr, 0, nullptr));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekStart());
    for (const ApiCall& c : allCalls())
        EXPECT_EQ(SONVEK_RESULT_OK, c.call()) << c.name;

    struct Case
    {
        const char* what;
        std::function<int()> call;
        int rc;
    } cases[] = {
        {"blob size 0", [] { return sonvekSendGroupBlob("x", BYTES, 0, "{}"); }, SONVEK_RESULT_INVALID_PARAMETERS},
        {"rtp size 0", [] { return sonvekSendGroupRtp("x", BYTES, 0, "{}"); }, SONVEK_RESULT_INVALID_PARAMETERS},
        {"raw size 0, no buffer", [] { return sonvekSendGroupRaw("x", nullptr, 0, "{}"); }, SONVEK_RESULT_INVALID_PARAMETERS},
        {"blob without buffer", [] { return sonvekSendGroupBlob("x", nullptr, 8, "{}"); }, SONVEK_RESULT_INVALID_PARAMETERS},
        {"register 127", [] { return sonvekRegisterGroupRtpHandler("x", 127); }, SONVEK_RESULT_OK},
        {"register 128", [] { return sonvekRegisterGroupRtpHandler("x", 128); }, SONVEK_RESULT_INVALID_PARAMETERS},
        {"register 200", [] { return sonvekRegisterGroupRtpHandler("x", 200); }, SONVEK_RESULT_INVALID_PARAMETERS},
        {"unregister 65535", [] { return sonvekUnregisterGroupRtpHandler("x", 65535); }, SONVEK_RESULT_INVALID_PARAMETERS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.rc, c.call()) << c.what;
    ASSERT_NO_FATAL_FAILURE(barrier());
    // The sends and handler calls of the started round name no group: nothing follows them.
    for (int field = 36; field <= 44; field++)
        EXPECT_TRUE(callsOf(field).empty()) << field;
}

// Health and statistics of a group just joined are wrapped, all zero; unknown ids (a null id is the
// empty id) get the failure fields; a group without a timeline fails the timeline query.
TEST_F(ApiReportCallsTest, QueriesAnswerThroughTheirFields)
{
    ASSERT_NO_FATAL_FAILURE(startApi());
    ASSERT_NO_FATAL_FAILURE(createAndJoin("q1"));

    ASSERT_EQ(SONVEK_RESULT_OK, sonvekQueryGroupHealth("q1"));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekQueryGroupStats("q1"));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekQueryGroupTimeline("q1", nullptr));
    for (const char* id : {"nope", static_cast<const char*>(nullptr)})
    {
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekQueryGroupHealth(id));
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekQueryGroupStats(id));
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekQueryGroupTimeline(id, "{}"));
    }
    ASSERT_NO_FATAL_FAILURE(barrier());
    ASSERT_TRUE(waitUntil([&] { return count(STATS_REPORT_FAILED, "") == 1; }));

    struct Expected
    {
        int field;
        const char* id;
    } expected[] = {{HEALTH_REPORT, "q1"}, {STATS_REPORT, "q1"}, {TIMELINE_REPORT_FAILED, "q1"},
                    {HEALTH_REPORT_FAILED, "nope"}, {STATS_REPORT_FAILED, "nope"}, {TIMELINE_REPORT_FAILED, "nope"},
                    {HEALTH_REPORT_FAILED, ""}, {STATS_REPORT_FAILED, ""}, {TIMELINE_REPORT_FAILED, ""}};
    for (const Expected& e : expected)
    {
        SCOPED_TRACE(std::to_string(e.field) + " " + e.id);
        EXPECT_TRUE(waitUntil([&] { return count(e.field, e.id) == 1; }));
    }

    const nlohmann::json health = nlohmann::json::parse(callsOf(HEALTH_REPORT)[0].args[1].get<std::string>());
    ASSERT_TRUE(health.contains("groupHealthReport")) << health.dump();
    EXPECT_EQ(health["groupHealthReport"]["id"], "q1");
    for (const auto& kv : health["groupHealthReport"].items())
    {
        if (kv.key() != "id")
        {
            EXPECT_EQ(kv.value(), 0) << kv.key();
        }
    }
    const nlohmann::json stats = nlohmann::json::parse(callsOf(STATS_REPORT)[0].args[1].get<std::string>());
    EXPECT_EQ(stats, nlohmann::json::parse(R"({"groupStats":{"id":"q1","rxTraffic":{"packets":0,"bytes":0,"errors":0},)"
                                           R"("txTraffic":{"packets":0,"bytes":0,"errors":0}}})"));
    for (int field : {HEALTH_REPORT, HEALTH_REPORT_FAILED, STATS_REPORT_FAILED})
        EXPECT_EQ(callsOf(field)[0].args.back(), "") << field;
}

// The timeline store's events raised on the engine reach fields 45 to 47 and 50 with their texts
// and an empty extra JSON, for an id that names no group too.
TEST_F(ApiReportCallsTest, TimelineStoreEventsReachTheirFields)
{
    ASSERT_NO_FATAL_FAILURE(startApi());
    IGroupTimelineEventNotifier* n = g_pEngine.load();
    ASSERT_NE(n, nullptr);
    n->onGroupTimelineEventStarted("gone", R"({"s":1})", nullptr);
    n->onGroupTimelineEventUpdated("gone", R"({"u":1})", nullptr);
    n->onGroupTimelineEventEnded("gone", R"({"e":1})", nullptr);
    n->onGroupTimelineGroomed("gone", R"({"events":["a"]})", nullptr);
    struct Expected
    {
        int field;
        const char* json;
    } expected[] = {{TIMELINE_EVENT_STARTED, R"({"s":1})"}, {TIMELINE_EVENT_UPDATED, R"({"u":1})"},
                    {TIMELINE_EVENT_ENDED, R"({"e":1})"}, {TIMELINE_GROOMED, R"({"events":["a"]})"}};
    for (const Expected& e : expected)
    {
        SCOPED_TRACE(e.field);
        ASSERT_TRUE(waitUntil([&] { return callsOf(e.field).size() == 1; }));
        EXPECT_EQ(callsOf(e.field)[0].args, nlohmann::json::array({"gone", e.json, ""}));
    }
}

// Power tracking of a group gives periodic reports naming it in field 66; none follow its end.
TEST_F(ApiReportCallsTest, PowerReportsComeWhileAGroupIsTracked)
{
    ASSERT_NO_FATAL_FAILURE(startApi());
    ASSERT_NO_FATAL_FAILURE(createAndJoin("w1"));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekBeginGroupPcmPowerTracking("nope"));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekBeginGroupPcmPowerTracking("w1"));
    ASSERT_TRUE(waitUntil([&] { return callsOf(PCM_POWER_LEVELS).size() >= 5; }));
    for (const Call& c : callsOf(PCM_POWER_LEVELS))
    {
        const nlohmann::json r = nlohmann::json::parse(c.args[0].get<std::string>());
        ASSERT_EQ(r.size(), 1u) << r.dump();
        EXPECT_EQ(r[0]["id"], "w1");
        EXPECT_EQ(r[0]["in"], 0) << "nothing captured";
    }
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekEndGroupPcmPowerTracking("w1"));
    ASSERT_NO_FATAL_FAILURE(barrier());
    // A report measured just before the end may still be on its way to the host: it is let in,
    // and then nothing more may come for several report periods.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t ended = callsOf(PCM_POWER_LEVELS).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(callsOf(PCM_POWER_LEVELS).size(), ended);
}
