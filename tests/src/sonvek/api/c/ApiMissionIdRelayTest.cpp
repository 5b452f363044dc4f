// The mission id an application sets before joining reaches the relay: kestrixd, started by the test
// on lo with certificates the test made, logs the mission id of the group's stream registration.

#include "../../../kxleaf/LeafTestSupport.h"

#include "ApiSubscribers.h"
#include "ApiTestSupport.h"
#include "SonvekApiLifecycle.h"
#include "SonvekConstants.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

using namespace ApiTest;

namespace ApiTest
{
#include "ApiEventTable.inc"
}

namespace
{
    constexpr int GROUP_CONNECTED = 11;
    constexpr int GROUP_JOINED = 14;

    const char* IDENTITY = R"({"nodeId":"{a5c8e2f0-1b2c-4d5e-8f90-1234567890c1}","userId":"api-mission-relay"})";

    size_t count(int field, const std::string& id)
    {
        size_t n = 0;
        for (const Call& c : Recorder::get().calls())
            n += (c.field == field && !c.args.empty() && c.args[0] == id);
        return n;
    }
}

class ApiMissionIdRelayTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(SonvekApi::libraryInit()); }

    void TearDown() override
    {
        sonvekShutdown();
        SonvekEvents_t none{};
        sonvekRegisterEventCallbacks(&none);
    }
};

// caFromPolicyFile: the relay entry names no authority, so the link takes the policy's, given there
// as a file reference (which must be read as the policy's own, not as a text the relay sent).
static void joinThroughRelayWithMissionId(bool caFromPolicyFile)
{
    std::signal(SIGPIPE, SIG_IGN);
    LeafTest::Pki pki;
    ASSERT_TRUE(pki.ok) << LeafTest::readFile(pki.path("openssl.log"));

    const int port = freeLoopbackPort();
    const std::string cfgPath = LeafTest::writeRelayConfig(pki, "kestrixd.json", "mission-relay", port, 1);
    // A session of its own: the relay's stop monitor ends its process group, never the test's.
    LeafTest::Child relay("setsid " + std::string(KESTRIXD_PROGRAM) + " -cfg:" + cfgPath + " -nosyslog -ll:4",
                          pki.path("kestrixd.out"));
    ASSERT_TRUE(relay.waitForOutput("reached non-interactive running state", 90000)) << relay.output();

    SonvekEvents_t events{};
    fillRecorders(events);
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterEventCallbacks(&events));
    sonvekEnableNotifications(1);
    Recorder::get().clear();

    nlohmann::json security = {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}};
    if (caFromPolicyFile)
        security["caCertificates"] = {"@file://" + pki.path("ca.pem")};
    const std::string policy =
        nlohmann::json{{"security", security},
                       {"dataDirectory", pki.dir},
                       {"networking", {{"defaultNic", "lo"}, {"kxUdpStreaming", {{"enabled", false}}}}},
                       {"timelines", {{"enabled", false}}},
                       {"internals", {{"watchdog", {{"enabled", false}}}}}}
            .dump();
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekInitialize(policy.c_str(), IDENTITY, pki.dir.c_str()));
    // Before the start: the id is the engine's from then on, and groups made later register under it.
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekSetMissionId("{mission-relay-7}"));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekStart());

    nlohmann::json kx = {{"host", {{"address", "127.0.0.1"}, {"port", port}}},
                         {"sni", "relay.test"},
                         {"certificate", pki.pem("client.pem")},
                         {"certificateKey", pki.pem("client.key")},
                         {"verifyPeer", true}};
    if (!caFromPolicyFile)
        kx["caCertificates"] = {pki.pem("ca.pem")};
    nlohmann::json group = {{"id", "relayed"},
                            {"type", 1},
                            {"name", "relayed"},
                            {"rx", {{"address", "239.7.8.9"}, {"port", 31901}}},
                            {"tx", {{"address", "239.7.8.9"}, {"port", 31901}}},
                            {"txAudio", {{"encoder", 1}, {"enabled", true}}},
                            {"audio", {{"enabled", false}}},
                            {"kestrixs", {kx}}};
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateGroup(group.dump().c_str()));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekJoinGroup("relayed"));

    EXPECT_TRUE(relay.waitForOutput("missionId='{mission-relay-7}'")) << relay.output();
    EXPECT_TRUE(relay.waitForOutput("client has been authenticated")) << relay.output();
    bool connected = false;
    for (int i = 0; i < 2000 && !connected; i++)
    {
        connected = count(GROUP_JOINED, "relayed") == 1 && count(GROUP_CONNECTED, "relayed") >= 1;
        if (!connected)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(connected) << relay.output();
    // Nothing registered under another key.
    EXPECT_EQ(relay.output().find("missionId=''"), std::string::npos);
    // The engine and its link go before the relay and the files it was given.
    sonvekShutdown();
}

TEST_F(ApiMissionIdRelayTest, MissionIdSetBeforeJoinIsTheStreamRegistrationKeyTheRelaySees)
{
    joinThroughRelayWithMissionId(false);
}

TEST_F(ApiMissionIdRelayTest, RelayLinkTakesThePolicysAuthorityNamedByFile)
{
    joinThroughRelayWithMissionId(true);
}
