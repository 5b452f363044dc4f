// The relay server program's discovery on a real link: kestrixd runs in namespace x, joined by a
// veth pair to namespace y, where Python sends group adverts and tshark watches what x puts on the
// wire. Each case checks the program's log lines, with their level and tag, and its datagrams.
#include "NetTestSupport.h"
#include "PacketCapture.h"
#include "ProgramInNamespace.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>

namespace
{
    const char* const X_ADDR = "10.86.0.1";
    const char* const Y_ADDR = "10.86.0.2";
    const char* const SAP_GROUP = "224.2.127.254";


    class KestrixDiscoveryProgram : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            if (!x.ok() || !y.ok())
                GTEST_SKIP() << "named network namespaces cannot be made here";
            link.reset(new VethPair(&x, std::string(X_ADDR) + "/24", &y, std::string(Y_ADDR) + "/24"));
            ASSERT_TRUE(link->ok());
            ASSERT_TRUE(commandSucceeds("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -keyout " +
                              dir.file("server.key") + " -out " + dir.file("server.crt") + " -subj /CN=relay1"));
        }

        // A relay server whose only interface besides lo is its end of the link, with this
        // discovery section; no other UDP service of the server is on.
        std::string writeConfig(const nlohmann::json& discovery)
        {
            nlohmann::json cfg = {
                {"id", "relay-under-test"},
                {"listenPort", 7443},
                {"ipFamily", 4},
                {"certificate",
                 {{"certificate", "@file://" + dir.file("server.crt")}, {"key", "@file://" + dir.file("server.key")}}},
                {"tls", {{"verifyPeers", false}}},
                {"udpStreaming", {{"enabled", false}}},
                {"watchdog", {{"enabled", false}}},
                {"configurationCheckSignalName", ""},
                {"advertising", {{"enabled", false}}},
                {"multicastInterfaceName", link->nameA()},
                {"discovery", discovery},
            };
            const std::string path = dir.file("relay.json");
            std::ofstream(path) << cfg.dump(2);
            return path;
        }

        std::unique_ptr<ProgramInNamespace> startRelay(const nlohmann::json& discovery)
        {
            std::unique_ptr<ProgramInNamespace> relay(new ProgramInNamespace(
                x, {KESTRIXD_PROGRAM, "-cfg:" + writeConfig(discovery), "-nosyslog", "-loglevel:4"},
                dir.file("relay.log"), {"SONVEK_LOG_SYSLOG=n", "SONVEK_TRUSTED_ROOT_CERTIFICATE_LOCATIONS"}));
            return relay;
        }

        NetNamespace x;
        NetNamespace y;
        std::unique_ptr<VethPair> link;
        TempDir dir{"kestrix-discovery"};
    };
}  // namespace

TEST_F(KestrixDiscoveryProgram, SapListensOnTheMulticastInterfaceAndOnlyLogsAdverts)
{
    // Listening from before the start, so that the group membership report is in the capture.
    PacketCapture wire(y, link->nameB(), "udp or igmp", X_ADDR);
    ASSERT_TRUE(wire.started());

    std::unique_ptr<ProgramInNamespace> relay = startRelay({{"sap", {{"enabled", true}}}});
    ASSERT_TRUE(relay->waitForLog("reached non-interactive running state")) << relay->log();
    EXPECT_TRUE(relay->waitForLog("DiscoveryManager: discovering on sap")) << relay->log();

    // The SAP group is joined on the configured multicast interface, not anywhere else.
    EXPECT_TRUE(eventually([&] { return x.exec("ip maddr show dev " + link->nameA()).find(SAP_GROUP) != std::string::npos; }))
        << x.exec("ip maddr show");
    EXPECT_EQ(x.exec("ip maddr show dev lo").find(SAP_GROUP), std::string::npos);

    // An advert from the far end of the link is logged and acted on in no other way.
    const std::string send = "python3 " + std::string(SAP_ADVERT_SCRIPT) +
                             " send '{6E0D5B3A-91C4-4F27-8A6B-2D74C1E9F05B}' good " + SAP_GROUP + " 9875 " + Y_ADDR;
    EXPECT_TRUE(eventually([&] {
        y.exec(send);
        return relay->waitForLog("E/Kestrix: TODO: onGroupDiscovered", 300);
    })) << relay->log();
    EXPECT_TRUE(relay->running());

    EXPECT_EQ(0, relay->stop()) << relay->log();
    // On the wire: x reported its membership of the SAP group and sent no datagram of its own (the
    // relay server never advertises).
    const std::string seen = wire.fields("-e ip.src -e ip.dst -e igmp.maddr -e udp.dstport");
    EXPECT_NE(seen.find(std::string(X_ADDR) + ",224.0.0.22," + SAP_GROUP), std::string::npos) << seen;
    for (const std::string& line : {std::string(X_ADDR) + ",224.2.127.254", std::string(X_ADDR) + "," + Y_ADDR})
        EXPECT_EQ(seen.find(line), std::string::npos) << seen;
}

TEST_F(KestrixDiscoveryProgram, TrelliswareBrowsingIsNotDefinedAndTheServerKeepsRunning)
{
    std::unique_ptr<ProgramInNamespace> relay =
        startRelay({{"trellisware", {{"enabled", true}, {"security", {{"certificate", "unused"}, {"key", "unused"}}}}}});
    ASSERT_TRUE(relay->waitForLog("reached non-interactive running state")) << relay->log();
    EXPECT_TRUE(relay->waitForLog("F/Kestrix: PlatformRequestBeginServiceDiscovery not defined for this platform"))
        << relay->log();
    EXPECT_EQ(relay->log().find("PlatformRequestEndServiceDiscovery"), std::string::npos);
    EXPECT_TRUE(relay->running());
    EXPECT_EQ(0, relay->stop()) << relay->log();
    EXPECT_NE(relay->log().find("F/Kestrix: PlatformRequestEndServiceDiscovery not defined for this platform"),
              std::string::npos)
        << relay->log();
}

TEST_F(KestrixDiscoveryProgram, TheDiscoveryCoreAloneStartsNothing)
{
    std::unique_ptr<ProgramInNamespace> relay = startRelay(
        {{"corvane", {{"enabled", true}, {"security", {{"certificate", "unused"}, {"key", "unused"}}}}}});
    ASSERT_TRUE(relay->waitForLog("reached non-interactive running state")) << relay->log();
    EXPECT_TRUE(relay->waitForLog("I/Kestrix: discovery has been disabled")) << relay->log();
    EXPECT_EQ(relay->log().find("DiscoveryManager: discovering"), std::string::npos) << relay->log();
    // No discovery socket: the server has no UDP socket at all with its other UDP services off.
    const std::string udp = x.exec("ss -uanH");
    EXPECT_EQ(udp, "") << udp;
    EXPECT_EQ(0, relay->stop()) << relay->log();
}

TEST_F(KestrixDiscoveryProgram, CistechChannelsAreOnlyLogged)
{
    const char* const cistechGroup = "239.86.0.9";
    std::unique_ptr<ProgramInNamespace> relay =
        startRelay({{"cistech", {{"enabled", true}, {"address", {{"address", cistechGroup}, {"port", 5150}}}}}});
    ASSERT_TRUE(relay->waitForLog("reached non-interactive running state")) << relay->log();
    EXPECT_TRUE(relay->waitForLog("DiscoveryManager: discovering for cistech gv1")) << relay->log();

    // The asset id is the MD5 of the channel and the sender, as the gateway's own tools compute it.
    const std::string script = std::string("python3 ") + CISTECH_PACKET_SCRIPT;
    std::string id = commandOutput(script + " each 'id:Fire Ops:239.1.2.3:5000:" + Y_ADDR + "'");
    while (!id.empty() && id.back() == '\n')
        id.pop_back();
    ASSERT_EQ(32u, id.size());
    const std::string send = script + " send " + cistechGroup + " 5150 'Fire Ops' 239.1.2.3 5000";
    EXPECT_TRUE(eventually([&] {
        y.exec(send);
        return relay->waitForLog("TODO: onAssetDiscovered " + id + "=[{", 300);
    })) << relay->log();
    EXPECT_TRUE(relay->running());
    EXPECT_EQ(0, relay->stop()) << relay->log();

    // One discovery for the channel, every later packet a rediscovery of it, and nothing else done.
    const std::string log = relay->log();
    size_t discovered = 0;
    for (size_t p = log.find("TODO: onAssetDiscovered"); p != std::string::npos; p = log.find("TODO: onAssetDiscovered", p + 1))
        ++discovered;
    EXPECT_EQ(1u, discovered) << log;
    EXPECT_EQ(log.find("onGroupCreated"), std::string::npos) << log;
    EXPECT_EQ(log.find("E/DiscoveryManager"), std::string::npos) << log;
}
