// Discovery as a large real site uses it, with the default limits: real announcements over UDP
// multicast on loopback and real gateway fetches over HTTPS from gateway_server.py, all in a network
// namespace of the suite's own. The manager runs on a queue of its own, as in the engine: fetched
// configurations come back to it through its listener and that queue, and a ticker starts the
// fetches that wait, as the engine's housekeeper does. A site's genuine traffic is kept whole, and
// what a full table refused comes back once there is room.

#include "DiscoveryTestSupport.h"

#include "Eventually.h"
#include "ProgramInNamespace.h"
#include "RefPtr.h"
#include "TaskExecutor.h"
#include "TempDir.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace DiscoveryTest;
using ConfigurationObjects::DiscoveryConfiguration;

namespace
{
    constexpr int SITE_WAIT_MS = 60000;             // only a hang, or a fault, outlasts it
    constexpr const char* SITE_SAP_GROUP = "239.255.78.1";
    constexpr int SITE_SAP_PORT = 9875;
    constexpr const char* SITE_CISTECH_GROUP = "239.255.78.9";
    constexpr int SITE_CISTECH_PORT = 5150;
    // The SAP and Cistech groups above reach the manager through siteConfig(), but this SSDP one
    // is not configured anywhere here: it is the standard SSDP group and port, and has to match
    // the HOST header that siteNotify() writes.
    constexpr const char* SITE_SSDP_GROUP = "239.255.255.250";
    constexpr int SITE_SSDP_PORT = 1900;


    // One datagram to a multicast group out of loopback, from the loopback address source.
    bool siteSend(const std::string& source, const char* group, int port, const std::string& bytes)
    {
        // The result is true when the kernel accepted the whole datagram. It says nothing of
        // whether a receiver had joined the group by then, so callers send again until they see an
        // effect.
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            return false;
        // The port stays zero, so bind() picks a free one. Binding matters for the address: it is
        // what the receiver sees as the sender, and the tests use it to play several gateways and
        // senders from one process.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        // Multicast leaves through the interface that owns this address. The namespace needs no
        // multicast route for it, and a source that is not a local address makes the call fail at
        // bind().
        in_addr iface = from.sin_addr;
        const unsigned char ttl = 1;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, group, &to.sin_addr);
        // The steps run in this order and stop at the first failure, so nothing is sent from a
        // wrong address or interface. The socket is closed below in either case.
        const bool sent = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0 &&
                          setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof(iface)) == 0 &&
                          setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0 &&
                          sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                              static_cast<ssize_t>(bytes.size());
        close(fd);
        return sent;
    }

    // The text is a plain SSDP alive message with CRLF line ends and the empty line that closes
    // the headers. Device and version travel in the X-CORVANE headers, and the configuration
    // itself is fetched later from LOCATION.
    std::string siteNotify(const std::string& device, int version, const std::string& location)
    {
        return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=60\r\nLOCATION: " +
               location + "\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nX-CORVANE-ID: " + device +
               "\r\nX-CORVANE-CV: " + std::to_string(version) + "\r\n\r\n";
    }

    // A discovery-core gateway's configuration: its talkgroups, each on a multicast address of its own.
    std::string gatewayDocument(const std::string& device, int gateway, int talkgroups)
    {
        // An explicit array keeps "talkGroups" a JSON array even for zero talkgroups, where a
        // default json value would be written as null.
        nlohmann::json groups = nlohmann::json::array();
        for (int i = 0; i < talkgroups; i++)
        {
            const std::string address = "239." + std::to_string(61 + i / 250) + "." + std::to_string(gateway) + "." +
                                        std::to_string(i % 250 + 1);
            groups.push_back({{"type", 1},
                              {"id", device + "-TG-" + std::to_string(i)},
                              {"name", "Talkgroup " + std::to_string(i)},
                              {"rx", {{"address", address}, {"port", 40000}}},
                              {"tx", {{"address", address}, {"port", 40000}}},
                              {"txAudio", {{"encoder", 1}, {"framingMs", 20}}}});
        }
        return nlohmann::json({{"thingInfo", {{"id", device}, {"name", "Gateway " + std::to_string(gateway)}}},
                               {"talkGroups", groups}})
            .dump();
    }

    // What the host's service discovery would report for a discovery core. The address block is
    // left empty and the gateway is found through the uri, unlike the Trellisware report below,
    // which has no uri and gives the bare address.
    std::string hostReportedCore(const std::string& id, const std::string& address)
    {
        return nlohmann::json({{"id", id},
                               {"type", "_qmxcorvanecore._tcp"},
                               {"name", "gateway"},
                               {"address", {{"address", ""}, {"port", 0}}},
                               {"uri", "https://" + address + ":8443/cfg"},
                               {"configurationVersion", 1}})
            .dump();
    }

    // There is neither a uri nor a port here, so the manager has to work out where to fetch from.
    // The server answers for these gateways on port 443 with two documents, and one report
    // therefore leads to two requests.
    std::string hostReportedTrellisware(const std::string& id, const std::string& address)
    {
        return nlohmann::json({{"id", id},
                               {"type", "_cheetahs._tcp"},
                               {"name", "gateway"},
                               {"address", {{"address", address}, {"port", 0}}}})
            .dump();
    }

    // The gateways of the site, their certificates and their server, made once for the suite. Every
    // gateway serves /cfg on port 8443 of an address of its own; the Trellisware gateways their two
    // parts on port 443. The host-reported ones answer after a pause, so that their fetches overlap.
    struct SiteWorld
    {
        // The order of these members matters at destruction, which runs backwards: the server goes
        // first, then the namespace it runs in, then the directory holding its certificates,
        // documents and logs.
        TempDir dir;
        NetNamespace ns;
        std::unique_ptr<ProgramInNamespace> server;
        // Explains a failed make(): the certificate script's output, or the server's own output if
        // that did not come up. SetUp() prints it as the reason for skipping.
        std::string setupLog;

        std::string file(const std::string& name) const { return dir.path() + "/" + name; }
        std::string serverLog() const { return readFileText(file("server.log")); }
        // Despite the name it reads whatever file of the directory it is given; make() uses it for
        // the server's output too.
        std::string pem(const std::string& name) const { return readFileText(file(name)); }

        // The gateways and what they serve.
        static std::vector<std::pair<std::string, int>> largeGateways()     // address, talkgroups
        {
            return {{"127.0.0.21", 100}, {"127.0.0.22", 100}, {"127.0.0.23", 100}};
        }
        static std::string lateGateway() { return "127.0.0.24"; }
        // Two gateways of 300 talkgroups behind one address (a dispatch server), each a device of its
        // own with its own path; and one gateway of 1000.
        static std::string sharedAddress() { return "127.0.0.25"; }
        static std::vector<std::string> sharedPaths() { return {"/a", "/b"}; }
        // Drops the slash: "/a" gives "GW-25a" and "/b" gives "GW-25b". Both begin with "GW-25",
        // so a test can count the two together by that prefix or separately by the full id.
        static std::string sharedDevice(const std::string& path) { return "GW-25" + path.substr(1); }
        static std::string thousandGateway() { return "127.0.0.26"; }
        // Served without a pause: a discovery core the host reports, and a Trellisware gateway of two
        // channels.
        static std::string quickReportedCore() { return "127.0.0.27"; }
        static std::string quickTrellisware() { return "127.0.0.43"; }
        static std::vector<std::string> reportedCoreGateways()
        {
            return {"127.0.0.31", "127.0.0.32", "127.0.0.33", "127.0.0.34", "127.0.0.35", "127.0.0.36"};
        }
        static std::vector<std::string> reportedTrelliswareGateways() { return {"127.0.0.41", "127.0.0.42"}; }
        static std::string deviceAt(const std::string& address) { return "GW-" + address.substr(address.rfind('.') + 1); }

        // Works in a fixed order: namespace, certificates, documents, then the server that needs
        // them all. It returns false at the first step that fails, and the tests of the suite are
        // then skipped rather than failed.
        bool make()
        {
            if (!ns.ok() || !prepareLoopbackMulticast(ns))
                return false;
            std::string addresses;
            // The certificate script gets the address of each gateway configured further down. An
            // address added to the sites must be added to this list as well.
            std::vector<std::string> all = {lateGateway(), sharedAddress(), thousandGateway(), quickReportedCore(),
                                            quickTrellisware()};
            for (const auto& g : largeGateways())
                all.push_back(g.first);
            for (const std::string& a : reportedCoreGateways())
                all.push_back(a);
            for (const std::string& a : reportedTrelliswareGateways())
                all.push_back(a);
            for (const std::string& a : all)
                addresses += " " + a;
            int status = -1;
            // The error output is folded into the captured text so that setupLog shows why the
            // script failed. The status starts at -1, so a command that never sets it counts as a
            // failure.
            setupLog = commandOutputStatus("sh '" + std::string(SV_TEST_SOURCE_DIR) + "/make_gateway_pki.sh' '" +
                                               dir.path() + "'" + addresses + " 2>&1",
                                           &status);
            if (status != 0)
                return false;

            nlohmann::json sites = nlohmann::json::array();
            // Writes one gateway's document to disk and returns the server's rule for serving it.
            // The stream is a temporary, so the file is flushed and closed before the rule that
            // names it is used.
            auto document = [&](const std::string& device, int gateway, int talkgroups, double delay) {
                const std::string doc = file(device + ".json");
                std::ofstream(doc) << gatewayDocument(device, gateway, talkgroups);
                nlohmann::json rule = {{"file", doc}};
                if (delay > 0)
                    rule["delay"] = delay;
                return rule;
            };
            // The gateway number is read back from the device id: "GW-21" without its first three
            // characters is 21, which becomes the third octet of its talkgroup addresses.
            auto site = [&](const std::string& address, int talkgroups, double delay) {
                const std::string device = deviceAt(address);
                sites.push_back({{"address", address},
                                 {"port", 8443},
                                 {"paths", {{"/cfg", document(device, std::stoi(device.substr(3)), talkgroups, delay)}}}});
            };
            for (const auto& g : largeGateways())
                site(g.first, g.second, 0);
            site(lateGateway(), 4, 0);
            site(thousandGateway(), 1000, 0);
            site(quickReportedCore(), 4, 0);
            nlohmann::json shared = nlohmann::json::object();
            // The two devices share an address, so a number taken from the address would be 25 for
            // both and their talkgroups would collide. They get 70 and 71 instead, and one site
            // entry carries both paths.
            for (size_t i = 0; i < sharedPaths().size(); i++)
                shared[sharedPaths()[i]] = document(sharedDevice(sharedPaths()[i]), 70 + static_cast<int>(i), 300, 0);
            sites.push_back({{"address", sharedAddress()}, {"port", 8443}, {"paths", shared}});
            for (const std::string& a : reportedCoreGateways())
                site(a, 2, 1.0);
            const std::string tww = std::string(SV_TEST_SOURCE_DIR) + "/data/trellisware/radio_two_channels.json";
            const std::string vg = std::string(SV_TEST_SOURCE_DIR) + "/data/trellisware/gateway_two_elements.json";
            // Both parts get the same pause, so a delayed gateway stays in progress for at least a
            // second. That pause is what lets the fetches in the concurrency test overlap.
            auto trellisware = [&](const std::string& a, double delay) {
                sites.push_back({{"address", a},
                                 {"port", 443},
                                 {"paths",
                                  {{"/raw/tww/configuration", {{"file", tww}, {"delay", delay}}},
                                   {"/raw/voice_gateway/configuration", {{"file", vg}, {"delay", delay}}}}}});
            };
            for (const std::string& a : reportedTrelliswareGateways())
                trellisware(a, 1.0);
            trellisware(quickTrellisware(), 0);

            nlohmann::json cfg = {{"cert", file("server.pem")}, {"key", file("server.key")}, {"ca", file("clientca.pem")},
                                  {"log", file("server.log")}, {"sites", sites}};
            std::ofstream(file("server.json")) << cfg.dump(2);
            server.reset(new ProgramInNamespace(
                ns, {"/usr/bin/python3", std::string(SV_TEST_SOURCE_DIR) + "/gateway_server.py", file("server.json")},
                file("server.out")));
            // The server's log is the signal that it is up, so no test starts before its gateways
            // can answer. The same log later tells the tests how often each path was asked for.
            if (eventually([&] { return serverLog().find("ready") != std::string::npos; }, 30000))
                return true;
            setupLog = "the gateway server did not start: " + pem("server.out");
            return false;
        }
    };

    // The engine's side of the manager, as the engine does it: fetched configurations are handed back
    // through the manager's queue, and every event is kept.
    class SiteHost : public RecordingListener
    {
    public:
        TaskExecutor te;
        RefPtr<DiscoveryManager> manager;

        // The event is recorded on the calling thread first and the configuration is processed
        // afterwards as a separate task. The text is copied into that task because the pointer is
        // not relied on to outlive this call.
        void onForwardCorvaneQueryToActiveDiscoveryManager(const char* j) override
        {
            RecordingListener::onForwardCorvaneQueryToActiveDiscoveryManager(j);
            te.submit("onForwardCorvaneQueryToActiveDiscoveryManager",
                      [this, text = std::string(j)] { manager->processCorvaneConfiguration(text.c_str()); });
        }
        void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* t, const char* vg) override
        {
            RecordingListener::onForwardTrelliswareQueryToActiveDiscoveryManager(t, vg);
            te.submit("onForwardTrelliswareQueryToActiveDiscoveryManager",
                      [this, a = std::string(t), b = std::string(vg)] {
                          manager->processTrelliswareConfiguration(a.c_str(), b.c_str());
                      });
        }

        // Counts events, not distinct ids. A talkgroup reported twice would push the count past
        // the expected number, so the tests' comparisons for equality also catch duplicates.
        size_t countOf(const std::string& kind)
        {
            size_t n = 0;
            for (const Event& e : events())
                n += (e.kind == kind) ? 1 : 0;
            return n;
        }

        size_t countOf(const std::string& kind, const std::string& idPrefix)
        {
            size_t n = 0;
            // rfind() from position 0 can match at the start alone, which makes this a "starts
            // with" test. The "-TG-" that callers append keeps one device's id from matching a
            // longer one.
            for (const Event& e : events())
                n += (e.kind == kind && e.id.rfind(idPrefix, 0) == 0) ? 1 : 0;
            return n;
        }
    };

    // Each test gets a fresh manager and queue, while the gateways and their server are shared by
    // the suite. The server's log therefore grows from test to test, and a test has to compare
    // counts with those it took before, or use gateways that no other test fetches.
    class DiscoverySiteTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            world = new SiteWorld();
            worldOk = world->make();
        }
        static void TearDownTestSuite()
        {
            delete world;
            world = nullptr;
        }

        void SetUp() override
        {
            // TearDown() still runs after a skip, with no manager, ticker or scope made yet, which
            // is why it checks for them.
            if (!worldOk)
                GTEST_SKIP() << "no namespace or no certificates here: " << (world ? world->setupLog : "");
            // The namespace is entered before the queue starts, since on Linux a new thread takes
            // the network namespace of the thread that creates it. Sockets opened later by the
            // test or the manager then see the namespace's loopback and not the machine's.
            scope.reset(new NetNamespace::Scope(world->ns));
            ASSERT_TRUE(scope->entered());
            host.te.setName("siteQ");
            host.te.start(TaskExecutor::DT_NORMAL);
            host.manager = RefPtr<DiscoveryManager>(new DiscoveryManager());
            host.manager->setTaskExecutor(&host.te);
            host.manager->setDiscoveryListener(&host);
        }

        // The order is what makes this correct. The ticker ends first, so it submits no more work
        // and no longer reads host.manager. The manager then stops on its own queue, where no
        // other task of it can be running, and the queue stops before the pointer is cleared
        // because the listener's tasks use that pointer. The namespace is left last.
        void TearDown() override
        {
            ticking = false;
            if (ticker.joinable())
                ticker.join();
            if (host.manager)
            {
                host.te.submitAndWait("stop", [&] { host.manager->stop(); });
                host.te.stop();
                host.manager.reset();
            }
            scope.reset();
        }

        // Every mechanism the site uses on loopback, the gateways' CA trusted and this node's client
        // certificate presented; the limits at their defaults.
        DiscoveryConfiguration siteConfig() const
        {
            // The two salts, groups and ports must match what the senders in the tests use, or
            // their packets are not recognised. Tests that need tighter limits change the returned
            // copy before startWith().
            DiscoveryConfiguration c;
            c.corvane.enabled = true;
            c.corvane.interfaceName = "lo";
            c.corvane.security.certificate = world->pem("client.pem");
            c.corvane.security.key = world->pem("client.key");
            c.corvane.tls.caCertificates = {world->pem("ca.pem")};
            c.trellisware.enabled = true;
            c.trellisware.security = c.corvane.security;
            c.trellisware.tls.caCertificates = {world->pem("ca.pem")};
            c.sap.enabled = true;
            c.sap.interfaceName = "lo";
            c.sap.address.address = SITE_SAP_GROUP;
            c.sap.address.port = SITE_SAP_PORT;
            c.sap.digestSalt = SALT;
            c.cistech.enabled = true;
            c.cistech.interfaceName = "lo";
            c.cistech.address.address = SITE_CISTECH_GROUP;
            c.cistech.address.port = SITE_CISTECH_PORT;
            return c;
        }

        // Started on its queue, with a ticker that starts waiting fetches as the engine's housekeeper
        // does.
        void startWith(const DiscoveryConfiguration& c)
        {
            ASSERT_TRUE(host.manager->configure(&c));
            bool started = false;
            // The start runs as a task and its result is carried out through the captured
            // variable. Waiting for the task makes both the reference capture and the read on the
            // next line valid.
            ASSERT_TRUE(host.te.submitAndWait("start", [&] { started = host.manager->start(); }));
            ASSERT_TRUE(started) << logged();
            // Set before the thread exists, otherwise the loop could find it false and end at
            // once.
            ticking = true;
            ticker = std::thread([this] {
                while (ticking)
                {
                    // The task holds a reference of its own, so the manager stays alive until the
                    // task has run, whatever happens to host.manager in the meantime.
                    RefPtr<DiscoveryManager> m = host.manager;
                    host.te.submit("startDueFetches", [m] { m->startDueFetches(); });
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
        }

        // Runs a step where the manager's other work runs and returns once it is done, so the
        // function may capture the test's locals by reference.
        void onQueue(const std::function<void()>& fn) { ASSERT_TRUE(host.te.submitAndWait("test", fn)); }

        // Joins the manager's log with the server's, so a failure message shows both sides of a
        // fetch.
        std::string logged()
        {
            std::string all;
            for (const CapturingLogger::Line& l : log.lines())
                all += l.tag + ": " + l.text + "\n";
            return all + world->serverLog();
        }

        // Announces a gateway device (its id named by its address, unless given) until the server has
        // been asked for its configuration once more than before.
        bool announceUntilFetched(const std::string& address, int version, const std::string& path = "/cfg",
                                  const std::string& device = "")
        {
            // The space after the path ends the match there, so "/a" does not count a request for
            // a longer path. The count is taken before the first announcement, because the fetch
            // may follow at once.
            const std::string request = "request " + address + ":8443 " + path + " ";
            const size_t before = countOccurrences(world->serverLog(), request);
            // The version is the same in each repetition, so a repeated announcement describes the
            // configuration already known and gives no reason for another fetch.
            const std::string text = siteNotify(device.empty() ? SiteWorld::deviceAt(address) : device, version,
                                                "https://" + address + ":8443" + path);
            return eventually(
                [&] {
                    // The announcement goes out again after half a second without a request, as
                    // the manager's socket may not have joined the group yet. A true result means
                    // that the server was asked, not that the configuration has been processed, so
                    // callers still wait for the events.
                    if (!siteSend(address, SITE_SSDP_GROUP, SITE_SSDP_PORT, text))
                        return false;
                    return eventually([&] { return countOccurrences(world->serverLog(), request) > before; }, 500);
                },
                SITE_WAIT_MS);
        }

        static SiteWorld* world;
        static bool worldOk;
        // Declared ahead of the host, so these two are built before the manager that logs through
        // them and destroyed after it.
        GlobalsForTest globals;
        CapturingLogger log;
        std::unique_ptr<NetNamespace::Scope> scope;
        SiteHost host;
        std::atomic<bool> ticking{false};
        std::thread ticker;
    };

    SiteWorld* DiscoverySiteTest::world = nullptr;
    bool DiscoverySiteTest::worldOk = false;
}

TEST_F(DiscoverySiteTest, GatewaysOfAHundredTalkgroupsEachAreKeptWhole)
{
    startWith(siteConfig());
    for (const auto& g : SiteWorld::largeGateways())
        ASSERT_TRUE(announceUntilFetched(g.first, 1)) << logged();

    for (const auto& g : SiteWorld::largeGateways())
    {
        SCOPED_TRACE(g.first);
        const std::string device = SiteWorld::deviceAt(g.first);
        EXPECT_TRUE(eventually([&] { return host.countOf("assetDiscovered", device + "-TG-") == size_t(g.second); },
                               SITE_WAIT_MS))
            << host.countOf("assetDiscovered", device + "-TG-") << " of " << g.second << " talkgroups kept\n"
            << logged();
    }
    // The table's own total, three times 100, is checked besides the events: a talkgroup that was
    // reported and then lost would still show in the events.
    EXPECT_EQ(300u, host.manager->assetCount());
    EXPECT_EQ(0u, host.manager->refusedCount(DiscoveryRefusals::rkAssets));
}

TEST_F(DiscoverySiteTest, OneSapSenderOfSixHundredGroupsIsDiscoveredWhole)
{
    startWith(siteConfig());
    // This second manager is never started. It serves to build packets with the same digest salt
    // as the receiver, so the receiver can verify them.
    RefPtr<DiscoveryManager> writer(new DiscoveryManager());
    DiscoveryConfiguration w;
    w.sap.digestSalt = SALT;
    writer->configure(&w);
    writer->setAdvertisedNodeId("{0F100D00-0000-4000-8000-0000000D1590}");
    std::vector<std::string> adverts;
    for (int a = 0; a < 20; a++)
    {
        std::vector<std::string> lines;
        // Twenty packets of 30 lines make 600 groups. The id a * 30 + i runs without gaps from 0
        // to 599: the last line of the last packet is DISPATCH-599 on 239.62.19.30.
        for (int i = 0; i < 30; i++)
            lines.push_back("a=sonvekgroup:DISPATCH-" + std::to_string(a * 30 + i) + " 1 239.62." + std::to_string(a) +
                            "." + std::to_string(i + 1) + " 5000");
        const std::vector<uint8_t> packet = writer->buildSapPacket(lines);
        adverts.emplace_back(packet.begin(), packet.end());
    }

    // The dispatch server advertises its groups over and over, as it does: the socket may still be
    // joining its group when the first round goes out.
    EXPECT_TRUE(eventually(
        [&] {
            // All packets leave from one address, so the whole load counts against a single
            // sender. Later rounds repeat groups already known, and those must not be reported
            // again, or the count would pass 600 and never equal it.
            for (const std::string& advert : adverts)
                siteSend("127.0.0.61", SITE_SAP_GROUP, SITE_SAP_PORT, advert);
            return eventually([&] { return host.countOf("groupDiscovered", "DISPATCH-") == 600; }, 1000);
        },
        SITE_WAIT_MS))
        << host.countOf("groupDiscovered", "DISPATCH-") << " of 600 groups discovered\n"
        << logged();
    EXPECT_EQ(600u, host.manager->discoveredGroupCount());
    EXPECT_EQ(0u, host.manager->refusedCount(DiscoveryRefusals::rkGroupsPerSender));
}

TEST_F(DiscoverySiteTest, GatewaysBehindOneAddressAndAGatewayOfAThousandTalkgroupsAreKeptWhole)
{
    startWith(siteConfig());
    for (const std::string& path : SiteWorld::sharedPaths())
        ASSERT_TRUE(announceUntilFetched(SiteWorld::sharedAddress(), 1, path, SiteWorld::sharedDevice(path)))
            << logged();
    ASSERT_TRUE(announceUntilFetched(SiteWorld::thousandGateway(), 1)) << logged();

    struct Gateway
    {
        std::string device;
        size_t talkgroups;
    };
    // The first two share an address and the third has its own: 300 + 300 + 1000 gives the 1600
    // assets checked below.
    const Gateway gateways[] = {{SiteWorld::sharedDevice("/a"), 300},
                                {SiteWorld::sharedDevice("/b"), 300},
                                {SiteWorld::deviceAt(SiteWorld::thousandGateway()), 1000}};
    for (const Gateway& g : gateways)
    {
        SCOPED_TRACE(g.device);
        EXPECT_TRUE(eventually([&] { return host.countOf("assetDiscovered", g.device + "-TG-") == g.talkgroups; },
                               SITE_WAIT_MS))
            << host.countOf("assetDiscovered", g.device + "-TG-") << " of " << g.talkgroups << " talkgroups kept\n"
            << logged();
    }
    EXPECT_EQ(1600u, host.manager->assetCount());
    // Refusals are logged with the word "dropped", as the next test shows, so no such warning
    // means nothing was turned away by a limit that the total would not reveal.
    EXPECT_EQ(0u, log.count(ILogger::warning, "dropped")) << logged();
}

TEST_F(DiscoverySiteTest, OneAddressKeepsOnlyItsShareOfGatewayTalkgroupsAndIsNotFetchedAgainForMore)
{
    DiscoveryConfiguration c = siteConfig();
    // The two gateways behind the address offer 600 talkgroups together. Whichever is processed
    // first keeps its 300, the other gets the remaining 100, and 200 are refused.
    c.limits.maxGatewayAssetsPerAddress = 400;
    startWith(c);
    for (const std::string& path : SiteWorld::sharedPaths())
        ASSERT_TRUE(announceUntilFetched(SiteWorld::sharedAddress(), 1, path, SiteWorld::sharedDevice(path)))
            << logged();
    const std::string refusal =
        "dropped: 400 assets from " + SiteWorld::sharedAddress() + " are known already (limits.maxGatewayAssetsPerAddress)";
    // One warning is expected although 200 talkgroups are refused: the refusals are gathered, not
    // logged one by one.
    ASSERT_TRUE(eventually([&] { return log.count(ILogger::warning, refusal) == 1; }, SITE_WAIT_MS)) << logged();
    EXPECT_TRUE(eventually([&] { return host.countOf("assetDiscovered", "GW-25") == 400; })) << logged();

    // The address has no room: the refused gateway waits for some rather than being fetched over and over.
    const std::string served = world->serverLog();
    // The ticker asks for due fetches about every 100 ms, so this pause gives the manager some 25
    // chances to fetch again. The counts on either side cover both paths, since the text stops at
    // the address.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(countOccurrences(served, "request " + SiteWorld::sharedAddress()),
              countOccurrences(world->serverLog(), "request " + SiteWorld::sharedAddress()));
    EXPECT_EQ(400u, host.manager->assetCount());
}

TEST_F(DiscoverySiteTest, GatewaysAFullTableRefusedComeBackWholeSoonAfterItEmptiesWithoutAnotherReport)
{
    enum Source
    {
        announcedBySsdp,
        reportedCore,
        reportedTrellisware
    };
    struct Case
    {
        const char* name;
        Source source;
        std::string address;
        std::string request;            // the server's log line of the gateway's fetch
        size_t talkgroups;
    };
    const std::string late = SiteWorld::lateGateway();
    const std::string core = SiteWorld::quickReportedCore();
    const std::string tww = SiteWorld::quickTrellisware();
    // The three cases differ in how the manager learns of the gateway and take the same path after
    // that. For Trellisware one of the two documents is counted, so that a fetch adds one to the
    // count as it does for the others.
    const Case cases[] = {
        {"a device announced by ssdp", announcedBySsdp, late, "request " + late + ":8443 /cfg ", 4},
        {"a discovery core the host reported", reportedCore, core, "request " + core + ":8443 /cfg ", 4},
        {"a trellisware gateway the host reported", reportedTrellisware, tww,
         "request " + tww + ":443 /raw/tww/configuration ", 2},
    };
    std::vector<std::string> radios;
    for (int i = 0; i < 4; i++)
        radios.push_back("Radio" + std::to_string(i) + ":239.63.0." + std::to_string(i + 1) + ":5000");
    const std::vector<std::string> channels = cistechPackets(radios);
    ASSERT_EQ(4u, channels.size());

    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        // The cases run in one test, so the fixture is rebuilt by hand for each; the first pass
        // discards what the framework's own SetUp() made. The log and the recorded events live in
        // the fixture and are cleared separately, or the exact counts below would include earlier
        // cases.
        TearDown();
        SetUp();
        log.clear();
        host.clear();
        DiscoveryConfiguration c = siteConfig();
        // Four is the number of radio channels and also the size of the largest gateway here. The
        // channels leave no room, and an emptied table holds the gateway whole.
        c.limits.maxAssets = 4;
        c.limits.warningIntervalMs = 0;
        c.cistech.ageTimeoutMs = 1000;
        startWith(c);

        // Four radio channels fill the table; the gateway's talkgroups find it full.
        ASSERT_TRUE(eventually(
            [&] {
                for (const std::string& p : channels)
                    siteSend("127.0.0.51", SITE_CISTECH_GROUP, SITE_CISTECH_PORT, p);
                return eventually([&] { return host.manager->assetCount() == 4; }, 500);
            },
            SITE_WAIT_MS))
            << logged();
        // Taken before the gateway is reported, as the baseline for the final count: one fetch
        // whose talkgroups are refused and one after the table empties.
        const size_t requests = countOccurrences(world->serverLog(), k.request);
        const std::string id = (k.source == reportedTrellisware) ? "TW-" + k.address : SiteWorld::deviceAt(k.address);
        switch (k.source)
        {
            case announcedBySsdp:
                ASSERT_TRUE(announceUntilFetched(k.address, 1)) << logged();
                break;
            case reportedCore:
                onQueue([&] { host.manager->platformServiceDiscovered(id.c_str(), hostReportedCore(id, k.address).c_str()); });
                break;
            case reportedTrellisware:
                onQueue([&] {
                    host.manager->platformServiceDiscovered(id.c_str(), hostReportedTrellisware(id, k.address).c_str());
                });
                break;
        }
        // The fetch has been served and processed once its talkgroups are counted as refused. The
        // count may go higher than the gateway's size, so this is a lower bound.
        ASSERT_TRUE(eventually([&] { return host.manager->refusedCount(DiscoveryRefusals::rkAssets) >= k.talkgroups; },
                               SITE_WAIT_MS))
            << logged();
        EXPECT_EQ(4u, host.countOf("assetDiscovered")) << "only the channels";

        // The channels go quiet and age out: the table is empty.
        ASSERT_TRUE(eventually(
            [&] {
                // The ticker starts fetches but does no housekeeping, so the ageing out is driven
                // from here. No channel packets are sent any more, and their one second timeout
                // runs out while this repeats.
                onQueue([&] { host.manager->performHousekeeping(); });
                return host.manager->assetCount() == 0;
            },
            SITE_WAIT_MS));

        // Within one discovery interval (10 s) the gateway is fetched once more and kept whole, with
        // no other report of it.
        EXPECT_TRUE(eventually([&] { return host.manager->assetCount() == k.talkgroups; }, 10000))
            << host.manager->assetCount() << " of " << k.talkgroups << " talkgroups kept\n"
            << logged();
        // The refused talkgroups were never reported, so the gateway adds its own number once: 8
        // events in total for the gateways of four, 6 for the Trellisware one.
        EXPECT_EQ(4u + k.talkgroups, host.countOf("assetDiscovered"));
        EXPECT_EQ(requests + 2, countOccurrences(world->serverLog(), k.request)) << world->serverLog();
    }
}

TEST_F(DiscoverySiteTest, GatewaysTheHostReportsAtOnceAreAllFetchedFewAtATime)
{
    startWith(siteConfig());
    // Written on the queue's thread first and on the test's thread later, hence atomic.
    std::atomic<size_t> mostRunning{0};
    // The eight gateways are reported within one task, so the manager's queue cannot run anything
    // between the reports. The first sample is taken before that task ends, when the fetches that
    // could start have been started.
    onQueue([&] {
        for (const std::string& a : SiteWorld::reportedCoreGateways())
            host.manager->platformServiceDiscovered(SiteWorld::deviceAt(a).c_str(),
                                                    hostReportedCore(SiteWorld::deviceAt(a), a).c_str());
        for (const std::string& a : SiteWorld::reportedTrelliswareGateways())
            host.manager->platformServiceDiscovered(("TW-" + a).c_str(), hostReportedTrellisware("TW-" + a, a).c_str());
        mostRunning = host.manager->runningFetchCount();
    });

    auto allAnswered = [&] {
        const std::string served = world->serverLog();
        size_t answered = 0;
        for (const std::string& a : SiteWorld::reportedCoreGateways())
            answered += countOccurrences(served, "answered " + a + ":8443 /cfg");
        for (const std::string& a : SiteWorld::reportedTrelliswareGateways())
            answered += countOccurrences(served, "answered " + a + ":443 /raw/");
        // The type is spelled out because one argument is an atomic: it is read into a plain
        // size_t before the comparison. Polling thus also samples the number of running fetches.
        mostRunning = std::max<size_t>(mostRunning, host.manager->runningFetchCount());
        // Six cores answer once and two Trellisware gateways twice, their two parts sharing the
        // "/raw/" prefix, which makes ten answers.
        return answered == SiteWorld::reportedCoreGateways().size() + 2 * SiteWorld::reportedTrelliswareGateways().size();
    };
    EXPECT_TRUE(eventually(allAnswered, SITE_WAIT_MS)) << logged();
    for (const std::string& a : SiteWorld::reportedCoreGateways())
    {
        SCOPED_TRACE(a);
        const std::string device = SiteWorld::deviceAt(a);
        EXPECT_TRUE(eventually([&] { return host.countOf("assetDiscovered", device + "-TG-") == 2; }, SITE_WAIT_MS));
    }
    EXPECT_TRUE(eventually([&] { return host.countOf("trellisware") == 2; }, SITE_WAIT_MS)) << logged();
    EXPECT_LE(mostRunning.load(), 4u) << "no more fetches at once than limits.maxConcurrentFetches";
    // Gateways beyond the limit are expected to wait for a free place; none may be counted as
    // refused.
    EXPECT_EQ(0u, host.manager->refusedCount(DiscoveryRefusals::rkFetches));
}

TEST_F(DiscoverySiteTest, AnAdvertWhoseTextHashesToZeroIsDiscovered)
{
    startWith(siteConfig());

    // This node's own advert writer, sending from its own SAP socket at its housekeeping.
    RecordingAllocator packets;
    // Declared after the allocator, so it is destroyed before it: the writer keeps a pointer to
    // the allocator it is given.
    RefPtr<DiscoveryManager> writer(new DiscoveryManager());
    // The writer runs on the test's clock, which the loop below moves forward, while the receiving
    // manager keeps its own. The node id and the tool are set before the search, so packets built
    // there and those sent later are made with the same values.
    writer->setClock(fakeClock);
    writer->setPooledPacketAllocator(&packets);
    writer->setAdvertisedNodeId("{0F100D00-0000-4000-8000-00000000AE00}");
    writer->setAdvertisedTool("site writer");
    DiscoveryConfiguration w;
    w.sap.enabled = true;
    w.sap.interfaceName = "lo";
    w.sap.address.address = SITE_SAP_GROUP;
    w.sap.address.port = SITE_SAP_PORT;
    w.sap.digestSalt = SALT;
    w.sap.advertising.enabled = true;
    w.sap.advertising.intervalMs = 1000;
    ASSERT_TRUE(writer->configure(&w));
    ASSERT_TRUE(writer->start());

    // A group whose advert text has the CRC 0: about one id in 65,536, found by search.
    const std::string address = "239.255.78.77";
    std::string id;
    // Two million candidates at one hit in 65,536 give about 30 on average, so the search
    // practically always ends early. The bound keeps it from running forever if there is no hit.
    for (int n = 0; n < 2000000 && id.empty(); n++)
    {
        const std::string candidate = "ZERO-" + std::to_string(n);
        // The line must be the very text that advertiseGroup() produces for this group, with the
        // same type, address and port as in the call below. Any difference would change the CRC,
        // and the packet sent would no longer be the case under test.
        const std::vector<uint8_t> p =
            writer->buildSapPacket({"a=sonvekgroup:" + candidate + " 1 " + address + " 5000"});
        // The first 36 bytes are left out and the rest is hashed. The packet has to be at least
        // that long, as the subtraction is unsigned.
        if (Utils::crc16(p.data() + 36, p.size() - 36) == 0)
            id = candidate;
    }
    ASSERT_FALSE(id.empty());
    writer->advertiseGroup(id.c_str(), 1, address.c_str(), 5000, address.c_str(), 5000);

    // Advertised round after round, as housekeeping does: the socket may still be joining its group.
    EXPECT_TRUE(eventually(
        [&] {
            // One step equals the advertising interval, so each round of housekeeping finds the
            // advert due without the test waiting for it in real time.
            fakeNow() += 1000;
            writer->performHousekeeping();
            return eventually([&] { return host.countOf("groupDiscovered", id) == 1; }, 500);
        },
        SITE_WAIT_MS))
        << logged();
    // The allocator keeps an advert once the socket's sender has sent it and given it back, which
    // may come after the reader has found it.
    ASSERT_TRUE(eventually([&] { return !packets.sent().empty(); }, SITE_WAIT_MS));
    const std::vector<uint8_t> advert = packets.sent().back();
    // The packet that was really sent is checked by a separate Python reader as well, whose output
    // must begin with "ok". A missing "ok" gives npos, which also fails the comparison.
    EXPECT_EQ(0u, pythonCheck(advert).find("ok\n")) << pythonCheck(advert);
}
