// The relay server program's advertising on a real link: kestrixd runs in namespace x, joined by a
// veth pair to namespace y, where Python's standard library asks it questions and tshark listens.
#include "NetTestSupport.h"
#include "PacketCapture.h"
#include "ProgramInNamespace.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
    constexpr int LISTEN_PORT = 7443;
    const char* const X_ADDR = "10.81.0.1";
    const char* const Y_ADDR = "10.81.0.2";
    const char* const OFF_SUBNET_ADDR = "10.82.0.2";


    // Two CA certificates and the server's own identity, issued by the first.
    bool makeCertificates(const TempDir& dir)
    {
        const std::string d = dir.path();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30";
        return commandSucceeds("openssl req -x509" + ec + " -keyout " + d + "/ca1.key -out " + d + "/ca1.crt -subj /CN=ca1") &&
               commandSucceeds("openssl req -x509" + ec + " -keyout " + d + "/ca2.key -out " + d + "/ca2.crt -subj /CN=ca2") &&
               commandSucceeds("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                     "/server.key -out " + d + "/server.csr -subj /CN=relay1") &&
               commandSucceeds("openssl x509 -req -days 30 -in " + d + "/server.csr -CA " + d + "/ca1.crt -CAkey " + d +
                     "/ca1.key -CAcreateserial -out " + d + "/server.crt");
    }

    // The text after '=' of the SHA-1 fingerprint line openssl prints.
    std::string fingerprintOf(const std::string& cert)
    {
        std::string out = commandOutput("openssl x509 -noout -fingerprint -sha1 -in " + cert);
        const size_t eq = out.find('=');
        if (eq == std::string::npos)
            return std::string();
        out = out.substr(eq + 1);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

    // The relay listens on the link's interface; the advertising section names none, so the
    // advertiser takes the relay's.
    std::string writeConfig(const TempDir& dir, bool advertising, const std::string& interfaceName)
    {
        const std::string d = dir.path();
        nlohmann::json cfg = {
            {"id", "relay-under-test"},
            {"interfaceName", interfaceName},
            {"listenPort", LISTEN_PORT},
            {"ipFamily", 4},
            {"ioPools", 2},
            {"certificate", {{"certificate", "@file://" + d + "/server.crt"}, {"key", "@file://" + d + "/server.key"}}},
            {"tls",
             {{"verifyPeers", true},
              {"allowSelfSignedCertificates", false},
              {"caCertificates", {"@file://" + d + "/ca1.crt", "@file://" + d + "/ca2.crt"}},
              {"crlSerials", nlohmann::json::array()}}},
            {"udpStreaming", {{"enabled", false}}},
            {"watchdog", {{"enabled", false}}},
            {"configurationCheckSignalName", ""},
            {"limits", {{"denyNewConnectionCpuThreshold", 1000}}},
            {"domainName", "alpha.example"},
            {"advertising",
             {{"enabled", advertising}, {"hostName", "relay1"}, {"interfaceName", ""}, {"ttl", 4}}},
        };
        const std::string path = d + (advertising ? "/advertising.json" : "/quiet.json");
        std::ofstream(path) << cfg.dump(2);
        return path;
    }

    std::unique_ptr<ProgramInNamespace> startRelay(const NetNamespace& ns, const std::string& config,
                                                   const std::string& log)
    {
        return std::make_unique<ProgramInNamespace>(
            ns, std::vector<std::string>{KESTRIXD_PROGRAM, "-cfg:" + config, "-nosyslog"}, log,
            std::vector<std::string>{"SONVEK_LOG_SYSLOG=n", "SONVEK_TRUSTED_ROOT_CERTIFICATE_LOCATIONS"});
    }

    nlohmann::json ask(const NetNamespace& y, const std::string& source, const std::string& mode, int ipTtl = 255,
                       double timeout = 3.0)
    {
        const std::string out = y.exec("python3 " + std::string(MDNS_QUERY_SCRIPT) + " " + source + " " + mode +
                                       " _kestrix._tcp.local. 12 0 " + std::to_string(ipTtl) + " " +
                                       std::to_string(timeout));
        nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
        return j.is_discarded() ? nlohmann::json{{"error", out}} : j;
    }

    std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (!l.empty())
                out.push_back(l);
        return out;
    }

    class KestrixMdnsProgram : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            if (!x.ok() || !y.ok())
                GTEST_SKIP() << "named network namespaces cannot be made here";
            link.reset(new VethPair(&x, std::string(X_ADDR) + "/24", &y, std::string(Y_ADDR) + "/24"));
            ASSERT_TRUE(link->ok());
            ASSERT_TRUE(makeCertificates(dir));
        }

        NetNamespace x;
        NetNamespace y;
        std::unique_ptr<VethPair> link;
        TempDir dir{"kestrix-mdns"};
    };
}  // namespace

TEST_F(KestrixMdnsProgram, AnnouncesAndAnswersOnItsLinkOnly)
{
    // A second address on y's end, outside x's subnet, that x can still route back to: only the
    // subnet check keeps an answer from going there.
    ASSERT_TRUE(y.ip("addr add " + std::string(OFF_SUBNET_ADDR) + "/24 dev " + link->nameB()));
    ASSERT_TRUE(x.ip("route add 10.82.0.0/24 dev " + link->nameA()));

    // Listening from before the start: the first announcements are in the capture.
    std::unique_ptr<PacketCapture> announcements(new PacketCapture(y, link->nameB(), "udp", X_ADDR));
    ASSERT_TRUE(announcements->started());

    std::unique_ptr<ProgramInNamespace> relay =
        startRelay(x, writeConfig(dir, true, link->nameA()), dir.file("advertising.log"));
    ASSERT_TRUE(relay->waitForLog("reached non-interactive running state")) << relay->log();
    ASSERT_TRUE(eventually([&] { return x.exec("ss -ulnH").find(":5353") != std::string::npos; })) << relay->log();

    const std::string ca1 = fingerprintOf(dir.file("ca1.crt"));
    const std::string ca2 = fingerprintOf(dir.file("ca2.crt"));
    ASSERT_EQ(ca1.size(), 59u) << ca1;
    ASSERT_NE(ca1, ca2);

    // Unicast-response bit: a unicast answer, the question repeated, the records in order.
    nlohmann::json u = ask(y, Y_ADDR, "unicast");
    ASSERT_FALSE(u.contains("timeout") || u.contains("error")) << u.dump() << relay->log();
    EXPECT_EQ(u["from"], X_ADDR);
    // Standard listeners ignore a response that does not come from the mDNS port.
    EXPECT_EQ(u["fromPort"], 5353);
    EXPECT_EQ(u["flags"], 0x8400);
    ASSERT_EQ(u["questions"].size(), 1u);
    EXPECT_EQ(u["questions"][0]["name"], "_kestrix._tcp.local.");
    ASSERT_EQ(u["records"].size(), 4u) << u.dump();
    EXPECT_EQ(u["records"][0]["section"], "answer");
    EXPECT_EQ(u["records"][0]["type"], 12);
    EXPECT_EQ(u["records"][0]["class"], 1);
    EXPECT_EQ(u["records"][0]["ttl"], 10);
    EXPECT_EQ(u["records"][0]["target"], "relay1._kestrix._tcp.local.");
    EXPECT_EQ(u["records"][1]["type"], 33);
    EXPECT_EQ(u["records"][1]["port"], LISTEN_PORT);
    EXPECT_EQ(u["records"][1]["target"], "relay1.local.");
    EXPECT_EQ(u["records"][2]["type"], 1);
    EXPECT_EQ(u["records"][2]["a"], X_ADDR);
    EXPECT_EQ(u["records"][3]["type"], 16);
    ASSERT_TRUE(u["records"][3].contains("txt")) << u.dump();
    const nlohmann::json& txt = u["records"][3]["txt"];
    ASSERT_EQ(txt.size(), 4u) << txt.dump();
    EXPECT_EQ(txt[0].get<std::string>().rfind("ver=", 0), 0u) << txt.dump();
    EXPECT_EQ(txt[1], "cfsha1=" + ca1);
    EXPECT_EQ(txt[2], "cfsha1=" + ca2);
    EXPECT_EQ(txt[3], "domain=alpha.example");
    for (size_t i = 1; i < 4; i++)
        EXPECT_EQ(u["records"][i]["section"], "additional");

    // Without the bit: by multicast, every record of class 1 and the configured TTL.
    nlohmann::json m = ask(y, Y_ADDR, "multicast");
    ASSERT_FALSE(m.contains("timeout") || m.contains("error")) << m.dump();
    ASSERT_EQ(m["records"].size(), 4u) << m.dump();
    for (const auto& r : m["records"])
    {
        EXPECT_EQ(r["class"], 1) << r.dump();
        EXPECT_EQ(r["ttl"], 4) << r.dump();
    }

    // Two announcements at least: every ttl - ttl/4 = 3 s after the first.
    std::string seen;
    const std::string announceFields = "-e frame.time_epoch -e ip.src -e ip.dst -e udp.srcport -e dns.id -e "
                                       "dns.flags -e dns.count.queries -e dns.count.answers -e dns.count.add_rr -e "
                                       "dns.resp.type";
    std::vector<std::string> announced;
    // tshark hands its fields over only once the capture ends: wait long enough for two first.
    std::this_thread::sleep_for(std::chrono::milliseconds(7000));
    seen = announcements->fields(announceFields);
    for (const std::string& l : lines(seen))
    {
        // Announcements: from x's mDNS port to the group, id 0, a response with no question, one answer.
        if (l.find(std::string(",") + X_ADDR + ",224.0.0.251,5353,0x0000,0x8400,0,1,3,") != std::string::npos)
            announced.push_back(l);
    }
    ASSERT_GE(announced.size(), 2u) << seen;
    // The records in order: the PTR answer, then SRV, A and TXT as additional records.
    for (const std::string& a : announced)
        EXPECT_NE(a.find(",12,33,1,16"), std::string::npos) << a;
    // The multicast answer to our question looks alike and may sit between two announcements: the
    // largest gap must reach the period.
    double largestGap = 0;
    for (size_t i = 1; i < announced.size(); i++)
        largestGap = std::max(largestGap, std::stod(announced[i]) - std::stod(announced[i - 1]));
    EXPECT_GE(largestGap, 2.9) << seen;

    // A query from outside x's subnet, with an IP TTL below 255, is not answered; one from the subnet
    // after it is, and nothing goes to the outside address.
    PacketCapture offLink(y, link->nameB(), "udp", X_ADDR);
    ASSERT_TRUE(offLink.started());
    nlohmann::json off = ask(y, OFF_SUBNET_ADDR, "unicast", 64, 1.5);
    EXPECT_EQ(off.value("timeout", false), true) << off.dump();
    nlohmann::json after = ask(y, Y_ADDR, "unicast");
    EXPECT_FALSE(after.contains("timeout") || after.contains("error")) << after.dump();
    const std::string traffic = offLink.fields("-e ip.src -e ip.dst -e udp.srcport");
    EXPECT_EQ(traffic.find(std::string(",") + OFF_SUBNET_ADDR), std::string::npos) << traffic;
    EXPECT_NE(traffic.find(std::string(X_ADDR) + "," + Y_ADDR + ",5353"), std::string::npos) << traffic;

    EXPECT_EQ(relay->stop(), 0) << relay->log();
    EXPECT_EQ(relay->log().find("advertising is not available"), std::string::npos);
}

TEST_F(KestrixMdnsProgram, AdvertisingOffOpensNoMdnsPort)
{
    std::unique_ptr<ProgramInNamespace> relay =
        startRelay(x, writeConfig(dir, false, link->nameA()), dir.file("quiet.log"));
    ASSERT_TRUE(relay->waitForLog("reached non-interactive running state")) << relay->log();
    // The listener is up, so the start has passed the advertiser's step.
    ASSERT_TRUE(eventually([&] { return x.exec("ss -tlnH").find(":" + std::to_string(LISTEN_PORT)) != std::string::npos; }));
    const std::string udp = x.exec("ss -ulnH");
    EXPECT_EQ(udp.find(":5353"), std::string::npos) << udp;
    EXPECT_EQ(relay->stop(), 0) << relay->log();
}
