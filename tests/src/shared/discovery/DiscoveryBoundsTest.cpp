// The discovery manager under traffic no real site sends: every table keyed by what other hosts
// announce stays within its bound, whatever lies beyond is dropped, counted and warned about once
// per interval naming the bound and the sender, what ages out makes room again, and gateway fetches
// stay few, one per device, spaced by the retry interval.

#include "DiscoveryTestSupport.h"

#include "Eventually.h"
#include "NetTestSupport.h"
#include "RefPtr.h"
#include "TaskExecutor.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <thread>

using namespace DiscoveryTest;
using ConfigurationObjects::DiscoveryConfiguration;

namespace
{
    const char* const BOUNDS_NODE = "{0F100D00-0000-4000-8000-00000000F100}";

    std::vector<std::string> boundsIds(const char* prefix, int from, int to)
    {
        std::vector<std::string> ids;
        for (int i = from; i < to; i++)
            ids.push_back(std::string(prefix) + std::to_string(i));
        return ids;
    }

    std::string boundsNotify(const std::string& device, int version, const std::string& location, int maxAge = 60)
    {
        return "NOTIFY * HTTP/1.1\r\nX-CORVANE-ID: " + device + "\r\nX-CORVANE-CV: " + std::to_string(version) +
               "\r\nCACHE-CONTROL: max-age=" + std::to_string(maxAge) + "\r\nLOCATION: " + location + "\r\n\r\n";
    }

    // A TCP port on the address that accepts connections (the kernel does) and never answers: a
    // fetch from it runs until the fetch's own time limit or a cancel.
    class BoundsSilentServer
    {
    public:
        explicit BoundsSilentServer(const char* address)
        {
            _fd = listenTcp(address, &_port);
        }
        ~BoundsSilentServer()
        {
            if (_fd >= 0)
                close(_fd);
        }
        int port() const { return _port; }

    private:
        int _fd = -1;
        int _port = 0;
    };

    // A TCP port on the address whose connections one thread hands to serve() in turn, closing each
    // after it; the server's end shuts the port, which ends the thread.
    class BoundsAcceptingServer
    {
    public:
        BoundsAcceptingServer(const char* address, std::function<void(int)> serve) : _listening(address)
        {
            _fd = listenTcp(address, &_port);
            if (_fd < 0)
                return;
            _thread = std::thread([this, serve] {
                for (;;)
                {
                    const int c = accept(_fd, nullptr, nullptr);
                    if (c < 0)
                        return;
                    serve(c);
                    close(c);
                }
            });
        }
        ~BoundsAcceptingServer()
        {
            if (_fd >= 0)
                shutdown(_fd, SHUT_RDWR);
            if (_thread.joinable())
                _thread.join();
            if (_fd >= 0)
                close(_fd);
        }
        int port() const { return _port; }
        std::string url(const std::string& path) const
        {
            return "http://" + _listening + ":" + std::to_string(_port) + path;
        }

    private:
        std::string _listening;
        int _fd = -1;
        int _port = 0;
        std::thread _thread;
    };

    // A TCP port on the address that takes each connection and closes it at once: a fetch from it
    // fails quickly.
    class BoundsClosingServer : public BoundsAcceptingServer
    {
    public:
        explicit BoundsClosingServer(const char* address) : BoundsAcceptingServer(address, [](int) {}) {}
    };

    // A plain HTTP gateway on the address that serves one document to every request, but answers
    // only once released: a fetch from it stays under way as long as the test wants.
    class BoundsHeldServer
    {
    public:
        BoundsHeldServer(const char* address, std::string body)
            : _body(std::move(body)), _server(address, [this](int c) { answer(c); })
        {
        }
        ~BoundsHeldServer() { release(); }
        std::string url() const { return _server.url("/cfg"); }
        int port() const { return _server.port(); }
        size_t requests() const { return _requests.load(); }
        // This and every later request is answered.
        void release()
        {
            std::lock_guard<std::mutex> g(_m);
            _released = true;
            _cv.notify_all();
        }

    private:
        void answer(int c)
        {
            std::string request;
            char buf[512];
            while (request.find("\r\n\r\n") == std::string::npos)
            {
                const ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<size_t>(n));
            }
            _requests++;
            {
                std::unique_lock<std::mutex> g(_m);
                _cv.wait(g, [this] { return _released; });
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                       std::to_string(_body.size()) + "\r\nConnection: close\r\n\r\n" + _body;
            (void)send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        }

        std::string _body;
        std::atomic<size_t> _requests{0};
        std::mutex _m;                  // guards _released
        std::condition_variable _cv;
        bool _released = false;
        BoundsAcceptingServer _server;  // last: its thread ends before what it answers with goes
    };

    class DiscoveryBounds : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            fakeNow() = 1000000;
            writer = RefPtr<DiscoveryManager>(new DiscoveryManager());
            writer->setAdvertisedNodeId(BOUNDS_NODE);
            DiscoveryConfiguration w;
            w.sap.digestSalt = SALT;
            writer->configure(&w);

            manager = RefPtr<DiscoveryManager>(new DiscoveryManager());
            manager->setClock(fakeClock);
            manager->setDiscoveryListener(&listener);
            config.sap.digestSalt = SALT;
            config.sap.ageTimeoutMs = 30000;
            config.cistech.interfaceName = "lo";
            config.cistech.ageTimeoutMs = 30000;
        }

        void TearDown() override
        {
            manager->stop();
            manager.reset();
        }

        // Configured and started with no mechanism on: no socket, but the readers work.
        void startWith(const DiscoveryConfiguration& c)
        {
            ASSERT_TRUE(manager->configure(&c));
            ASSERT_TRUE(manager->start());
        }

        void advert(const std::vector<std::string>& ids, const char* sender)
        {
            std::vector<std::string> lines;
            for (const std::string& id : ids)
                lines.push_back("a=sonvekgroup:" + id + " 1 239.1.2.3 5000");
            const std::vector<uint8_t> packet = writer->buildSapPacket(lines);
            RefPtr<ReferencedBuffer> rb =
                datagramFrom(pool, std::string(packet.begin(), packet.end()), sender);
            EXPECT_TRUE(manager->processSapPacket(rb.get()));
        }

        void ssdp(const std::string& text, const char* sender)
        {
            RefPtr<ReferencedBuffer> rb = datagramFrom(pool, text, sender);
            EXPECT_TRUE(manager->processSsdpPacket(rb.get()));
        }

        void cistech(const std::string& packet, const char* sender)
        {
            RefPtr<ReferencedBuffer> rb = datagramFrom(pool, packet, sender);
            EXPECT_TRUE(manager->processCistechPacket(rb.get()));
        }

        size_t warningsWith(const std::string& text) { return log.count(ILogger::warning, text); }

        size_t fetchesOf(const std::string& device)
        {
            return log.count(ILogger::debug, "platformServiceDiscovered " + device + ",");
        }

        GlobalsForTest globals;
        CapturingLogger log;
        RecordingListener listener;
        BufferPool pool;
        DiscoveryConfiguration config;
        RefPtr<DiscoveryManager> writer;
        RefPtr<DiscoveryManager> manager;
    };
}

TEST_F(DiscoveryBounds, GroupsAreBoundedPerSenderAndInAllAndWhatAgesOutMakesRoom)
{
    config.limits.maxGroups = 6;
    config.limits.maxGroupsPerSender = 4;
    startWith(config);

    advert(boundsIds("A", 0, 5), "10.0.0.1");
    EXPECT_EQ(4u, manager->discoveredGroupCount());
    EXPECT_EQ(0u, listener.count("groupDiscovered", "A4"));
    EXPECT_EQ(1u, manager->refusedCount(DiscoveryRefusals::rkGroupsPerSender));
    EXPECT_EQ(1u, warningsWith("group 'A4' advertised by 10.0.0.1 dropped: 4 groups of this sender are known "
                               "already (limits.maxGroupsPerSender)"));

    // What a sender has already placed stays alive; the rest of its flood is counted, not logged.
    advert(boundsIds("A", 0, 7), "10.0.0.1");
    EXPECT_EQ(4u, listener.count("groupRediscovered", "A0") + listener.count("groupRediscovered", "A1") +
                      listener.count("groupRediscovered", "A2") + listener.count("groupRediscovered", "A3"));
    EXPECT_EQ(4u, manager->refusedCount(DiscoveryRefusals::rkGroupsPerSender));
    EXPECT_EQ(1u, log.count(ILogger::warning, "limits.maxGroupsPerSender"));

    // Another sender fills what is left of the whole table; a group known already costs nothing.
    advert({"A0", "B0", "B1", "B2"}, "10.0.0.2");
    EXPECT_EQ(6u, manager->discoveredGroupCount());
    EXPECT_EQ(1u, listener.count("groupDiscovered", "B1"));
    EXPECT_EQ(0u, listener.count("groupDiscovered", "B2"));
    EXPECT_EQ(1u, manager->refusedCount(DiscoveryRefusals::rkGroups));
    EXPECT_EQ(1u, warningsWith("group 'B2' advertised by 10.0.0.2 dropped: 6 groups are known already (limits.maxGroups)"));

    // A warning interval later the next refusal is said again, with what went unsaid meanwhile.
    fakeNow() += 60000;
    advert({"A9"}, "10.0.0.1");
    EXPECT_EQ(1u, warningsWith("group 'A9' advertised by 10.0.0.1 dropped: 4 groups of this sender are known "
                               "already (limits.maxGroupsPerSender) (3 more like it since the last such line)"));

    // Aged out, the groups give back both their sender's share and the table's.
    fakeNow() += 30000;
    manager->performHousekeeping();
    EXPECT_EQ(0u, manager->discoveredGroupCount());
    advert(boundsIds("C", 0, 4), "10.0.0.1");
    EXPECT_EQ(4u, manager->discoveredGroupCount());
    EXPECT_EQ(5u, manager->refusedCount(DiscoveryRefusals::rkGroupsPerSender));
}

TEST_F(DiscoveryBounds, ExpiriesOfAFloodAreSummedUpInOneLine)
{
    startWith(config);
    for (int s = 0; s < 4; s++)
        advert(boundsIds(("S" + std::to_string(s) + "-").c_str(), 0, 5), ("10.0.0." + std::to_string(s + 1)).c_str());
    ASSERT_EQ(20u, manager->discoveredGroupCount());
    log.clear();
    fakeNow() += 30000;
    manager->performHousekeeping();
    EXPECT_EQ(20u, [&] {
        size_t n = 0;
        for (const Event& e : listener.events())
            n += (e.kind == "groupUndiscovered") ? 1 : 0;
        return n;
    }()) << "every group is still reported gone";
    EXPECT_EQ(1u, warningsWith("20 groups have disappeared, 'S0-0' among them"));
    EXPECT_EQ(1u, log.texts(ILogger::warning).size());

    // A handful is still named one by one.
    advert(boundsIds("T", 0, 3), "10.0.0.1");
    log.clear();
    fakeNow() += 30000;
    manager->performHousekeeping();
    EXPECT_EQ(3u, warningsWith("' has disappeared (diff=0)"));
    EXPECT_EQ(1u, warningsWith("group 'T2' has disappeared (diff=0)"));
}

TEST_F(DiscoveryBounds, AssetsAreBoundedAndCistechChannelsMustBeMulticast)
{
    config.limits.maxAssets = 3;
    config.limits.warningIntervalMs = 0;
    startWith(config);

    struct Case
    {
        const char* address;
        bool kept;
    };
    const Case cases[] = {
        {"239.1.2.3", true},
        {"224.0.0.1", true},
        {"10.1.2.3", false},
        {"127.0.0.1", false},
        {"255.255.255.255", false},
        {"0.0.0.0", false},
    };
    std::vector<std::string> items;
    for (const Case& c : cases)
        items.push_back(std::string("Ch:") + c.address + ":5000");
    items.push_back("Ch3:239.1.2.4:5000");
    items.push_back("Ch4:239.1.2.5:5000");
    const std::vector<std::string> packets = cistechPackets(items);
    ASSERT_EQ(items.size(), packets.size());

    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.address);
        log.clear();
        cistech(packets[i], "127.0.0.5");
        EXPECT_EQ(c.kept ? 0u : 1u,
                  warningsWith(std::string("cistech channel 'Ch' of 127.0.0.5 refused: its address ") + c.address +
                               " is not a multicast address"));
    }
    EXPECT_EQ(2u, manager->assetCount());
    EXPECT_EQ(4u, manager->refusedCount(DiscoveryRefusals::rkCistechChannel));

    // The third asset fills the table: the next channel and a gateway's talkgroups are dropped.
    cistech(packets[packets.size() - 2], "127.0.0.5");
    cistech(packets[packets.size() - 1], "127.0.0.6");
    EXPECT_EQ(3u, manager->assetCount());
    EXPECT_EQ(1u, warningsWith("cistech channel 'Ch4' of 127.0.0.6 dropped: 3 assets are known already (limits.maxAssets)"));
    const std::string core = readFileText(std::string(SV_TEST_SOURCE_DIR) + "/data/corvane/core_two_talkgroups.json");
    ASSERT_FALSE(core.empty());
    manager->processCorvaneConfiguration(core.c_str());
    EXPECT_EQ(0u, listener.count("assetDiscovered", "{TG-ALPHA}"));
    EXPECT_EQ(1u, warningsWith("asset '{TG-ALPHA}' of gateway '"));
    EXPECT_EQ(3u, manager->refusedCount(DiscoveryRefusals::rkAssets));

    // Once the channels have aged out the gateway's talkgroups fit.
    fakeNow() += 30000;
    manager->performHousekeeping();
    manager->processCorvaneConfiguration(core.c_str());
    EXPECT_EQ(1u, listener.count("assetDiscovered", "{TG-ALPHA}"));
    EXPECT_EQ(2u, manager->assetCount());
}

TEST_F(DiscoveryBounds, EachSenderTakesOnlyItsShareOfTheAssets)
{
    config.limits.maxAssets = 6;
    config.limits.maxAssetsPerSender = 3;
    config.limits.warningIntervalMs = 0;
    startWith(config);
    std::vector<std::string> items;
    for (int i = 0; i < 5; i++)
        items.push_back("C" + std::to_string(i) + ":239.1.3." + std::to_string(i + 1) + ":5000");
    const std::vector<std::string> packets = cistechPackets(items);
    ASSERT_EQ(5u, packets.size());

    // One gateway naming channel after channel fills its own share only.
    for (const std::string& p : packets)
        cistech(p, "127.0.0.5");
    EXPECT_EQ(3u, manager->assetCount());
    EXPECT_EQ(2u, manager->refusedCount(DiscoveryRefusals::rkAssetsPerSender));
    EXPECT_EQ(1u, warningsWith("cistech channel 'C3' of 127.0.0.5 dropped: 3 assets of 127.0.0.5 are known already "
                               "(limits.maxAssetsPerSender)"));

    // Others still find room, until the table itself is full.
    cistech(packets[0], "127.0.0.6");
    cistech(packets[1], "127.0.0.6");
    EXPECT_EQ(5u, manager->assetCount());
    const std::string core = readFileText(std::string(SV_TEST_SOURCE_DIR) + "/data/corvane/core_two_talkgroups.json");
    ASSERT_FALSE(core.empty());
    manager->processCorvaneConfiguration(core.c_str());
    EXPECT_EQ(1u, listener.count("assetDiscovered", "{TG-ALPHA}"));
    EXPECT_EQ(0u, listener.count("assetDiscovered", "{TG-BRAVO}"));
    EXPECT_EQ(1u, warningsWith("asset '{TG-BRAVO}' of gateway '{9A1F6C2E-3B7D-4E58-A0C4-1D2E3F405162}' dropped: 6 "
                               "assets are known already (limits.maxAssets)"));

    // Aged out, the channels give their shares back; what was refused is taken at its next announcement.
    fakeNow() += 30000;
    manager->performHousekeeping();
    EXPECT_EQ(1u, manager->assetCount());
    for (size_t i = 2; i < packets.size(); i++)
        cistech(packets[i], "127.0.0.5");
    manager->processCorvaneConfiguration(core.c_str());
    EXPECT_EQ(5u, manager->assetCount());
    EXPECT_EQ(1u, listener.count("assetDiscovered", "{TG-BRAVO}"));
    EXPECT_EQ(1u, listener.count("assetRediscovered", "{TG-ALPHA}"));
}

TEST_F(DiscoveryBounds, SsdpDevicesAreBounded)
{
    config.limits.maxServices = 3;
    startWith(config);
    for (int i = 0; i < 5; i++)
        ssdp(boundsNotify("dev-" + std::to_string(i), 1, "http://127.0.0.9:1/cfg", 10), "127.0.0.9");
    EXPECT_EQ(3u, manager->serviceCount());
    EXPECT_EQ(0u, manager->serviceStaleAt("dev-3"));
    EXPECT_EQ(2u, manager->refusedCount(DiscoveryRefusals::rkServices));
    EXPECT_EQ(1u, warningsWith("ssdp device 'dev-3' of 127.0.0.9 dropped: 3 devices are known already (limits.maxServices)"));

    // A known device still refreshes; expired ones make room.
    fakeNow() += 5000;
    ssdp(boundsNotify("dev-0", 1, "http://127.0.0.9:1/cfg", 10), "127.0.0.9");
    fakeNow() += 5000;
    manager->performHousekeeping();
    EXPECT_EQ(1u, manager->serviceCount());
    ssdp(boundsNotify("dev-3", 1, "http://127.0.0.9:1/cfg", 10), "127.0.0.9");
    EXPECT_NE(0u, manager->serviceStaleAt("dev-3"));
}

TEST_F(DiscoveryBounds, FetchesRunFewAtOnceAndOnePerDevice)
{
    BoundsSilentServer server("127.0.0.9");
    ASSERT_NE(0, server.port());
    const std::string location = "http://127.0.0.9:" + std::to_string(server.port()) + "/cfg";
    config.limits.maxConcurrentFetches = 2;
    startWith(config);

    for (int i = 0; i < 4; i++)
        ssdp(boundsNotify("dev-" + std::to_string(i), 1, location), "127.0.0.9");
    EXPECT_EQ(2u, manager->runningFetchCount());
    EXPECT_EQ(1u, fetchesOf("dev-0"));
    EXPECT_EQ(1u, fetchesOf("dev-1"));
    EXPECT_EQ(0u, fetchesOf("dev-2"));

    // A newer version of a device being fetched waits for that fetch.
    ssdp(boundsNotify("dev-0", 2, location), "127.0.0.9");
    manager->startDueFetches();
    EXPECT_EQ(2u, manager->runningFetchCount());
    EXPECT_EQ(1u, fetchesOf("dev-0"));

    // A service the host reports finds no room either: it waits its turn, counted.
    manager->platformServiceRediscovered(
        "host-1", R"({"id":"host-1","type":"_qmxcorvanecore._tcp","uri":"http://127.0.0.9:1/cfg"})");
    EXPECT_EQ(2u, manager->runningFetchCount());
    EXPECT_EQ(0u, manager->refusedCount(DiscoveryRefusals::rkFetches));
    EXPECT_EQ(1u, log.count(ILogger::debug, "service 'host-1' waits for a fetch: 2 fetches are running "
                                            "(limits.maxConcurrentFetches)"));
    EXPECT_LE(3u, manager->fetchWaitCount());

    const auto t0 = std::chrono::steady_clock::now();
    manager->stop();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
              3000);
    EXPECT_EQ(0u, manager->runningFetchCount());
}

TEST_F(DiscoveryBounds, ServicesTheHostReportsWaitInOrderInABoundedQueue)
{
    std::unique_ptr<BoundsSilentServer> server(new BoundsSilentServer("127.0.0.9"));
    ASSERT_NE(0, server->port());
    BoundsClosingServer closing("127.0.0.9");
    const std::string silent = "http://127.0.0.9:" + std::to_string(server->port()) + "/cfg";
    config.limits.maxConcurrentFetches = 1;
    config.limits.maxServices = 2;
    config.limits.warningIntervalMs = 0;
    startWith(config);
    auto report = [&](const std::string& id, const std::string& uri) {
        manager->platformServiceRediscovered(
            id.c_str(), (R"({"id":")" + id + R"(","type":"_qmxcorvanecore._tcp","uri":")" + uri + R"("})").c_str());
    };

    report("first", silent);                    // takes the one slot and keeps it
    report("second", closing.url("/second"));
    report("third", closing.url("/third"));
    report("second", closing.url("/second-again"));     // takes the place of its first report
    EXPECT_EQ(1u, manager->runningFetchCount());
    EXPECT_EQ(3u, manager->fetchWaitCount());
    EXPECT_EQ(0u, manager->refusedCount(DiscoveryRefusals::rkFetches));

    // The queue is full: the next is refused, named with its address and the bound.
    report("fourth", closing.url("/fourth"));
    EXPECT_EQ(1u, manager->refusedCount(DiscoveryRefusals::rkFetches));
    EXPECT_EQ(1u, warningsWith("service 'fourth' at 127.0.0.9 is not interrogated: 2 services wait for a fetch "
                               "already (limits.maxServices)"));

    // The silent server goes: its fetch ends, and the waiting ones follow one at a time, in turn.
    server.reset();
    ASSERT_TRUE(eventually([&] {
        manager->startDueFetches();
        return warningsWith("the configuration at '" + closing.url("/third") + "'") == 1 &&
               manager->runningFetchCount() == 0;
    }));
    const std::vector<std::string> said = log.texts(ILogger::warning);
    auto at = [&](const std::string& path) {
        for (size_t i = 0; i < said.size(); i++)
            if (said[i].find("the configuration at '" + closing.url(path) + "'") != std::string::npos)
                return i;
        return said.size();
    };
    EXPECT_LT(at("/second-again"), at("/third"));
    EXPECT_EQ(said.size(), at("/second")) << "the replaced report is not fetched";
    EXPECT_EQ(said.size(), at("/fourth"));
}

TEST_F(DiscoveryBounds, ADeviceIsFetchedAgainNoSoonerThanItsRetryInterval)
{
    config.limits.fetchRetryIntervalMs = 10000;
    startWith(config);
    const std::string location = "http://127.0.0.9:1/cfg";     // refused at once: each fetch ends quickly
    const uint64_t t0 = fakeNow();
    ssdp(boundsNotify("dev-1", 1, location), "127.0.0.9");
    ASSERT_TRUE(eventually([&] { return manager->runningFetchCount() == 0; }));
    ASSERT_EQ(1u, fetchesOf("dev-1"));

    ssdp(boundsNotify("dev-1", 2, location), "127.0.0.9");
    ssdp(boundsNotify("dev-1", 3, location), "127.0.0.9");
    fakeNow() = t0 + 9999;
    manager->startDueFetches();
    EXPECT_EQ(1u, fetchesOf("dev-1"));
    fakeNow() = t0 + 10000;
    manager->startDueFetches();
    manager->startDueFetches();
    EXPECT_EQ(2u, fetchesOf("dev-1")) << "two newer versions within the interval make one fetch";
}

TEST_F(DiscoveryBounds, DatagramsWaitingOnTheQueueAreBounded)
{
    TaskExecutor te;
    te.setName("boundsQ");
    te.start(TaskExecutor::DT_NORMAL);
    manager->setTaskExecutor(&te);
    config.limits.maxQueuedPackets = 8;
    startWith(config);

    std::vector<std::string> lines = {"a=sonvekgroup:Q1 1 239.1.2.3 5000"};
    const std::vector<uint8_t> packet = writer->buildSapPacket(lines);
    auto offer = [&](int n) {
        for (int i = 0; i < n; i++)
        {
            RefPtr<ReferencedBuffer> rb = datagramFrom(pool, std::string(packet.begin(), packet.end()), "10.0.0.7");
            manager->onPacketReceived(DiscoveryManager::CTX_SAP, rb.detach());   // the receiver adopts it
        }
    };
    // Offers n datagrams while the queue is busy with something else, then lets it read them.
    auto offerWhileBusy = [&](int n) {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        ASSERT_TRUE(te.submit("hold", [released] { released.wait(); }));
        offer(n);
        release.set_value();
        ASSERT_TRUE(te.submitAndWait("drain", [] {}));
    };

    offerWhileBusy(11);
    EXPECT_EQ(3u, manager->refusedCount(DiscoveryRefusals::rkQueuedPackets));
    EXPECT_EQ(1u, warningsWith("datagram from 10.0.0.7 dropped: 8 datagrams already wait to be read "
                               "(limits.maxQueuedPackets)"));
    EXPECT_EQ(1u, listener.count("groupDiscovered", "Q1"));
    EXPECT_EQ(7u, listener.count("groupRediscovered", "Q1"));

    // Read, they make room again.
    offerWhileBusy(8);
    EXPECT_EQ(3u, manager->refusedCount(DiscoveryRefusals::rkQueuedPackets));
    EXPECT_EQ(15u, listener.count("groupRediscovered", "Q1"));
    manager->stop();
    te.stop();
}

TEST_F(DiscoveryBounds, AGatewayThatGoesWhileItIsFetchedLeavesNoTalkgroupsAndIsNotFetchedAgain)
{
    enum Source
    {
        ssdpDevice,
        hostReported
    };
    struct Case
    {
        const char* name;
        Source source;
        bool goneBeforeTheAnswer;       // else the answer waits on the owner's queue when it goes
        bool fullTable;                 // the talkgroups are refused, to be fetched again once there is room
    };
    const Case cases[] = {
        {"an ssdp device ages out while it is fetched", ssdpDevice, true, false},
        {"an ssdp device ages out before its answer is taken", ssdpDevice, false, false},
        {"the host loses a service while it is fetched", hostReported, true, false},
        {"the host loses a service before its answer is taken", hostReported, false, false},
        {"a full table refuses the answer of a service the host has lost", hostReported, true, true},
    };
    const std::string core = readFileText(std::string(SV_TEST_SOURCE_DIR) + "/data/corvane/core_two_talkgroups.json");
    ASSERT_FALSE(core.empty());
    const std::string device = "{9A1F6C2E-3B7D-4E58-A0C4-1D2E3F405162}";     // the document's core
    const std::vector<std::string> channels = cistechPackets({"R1:239.1.4.1:5000", "R2:239.1.4.2:5000"});
    ASSERT_EQ(2u, channels.size());

    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        listener.clear();
        BoundsHeldServer gateway("127.0.0.9", core);
        ASSERT_NE(0, gateway.port());
        config.limits.maxAssets = k.fullTable ? 2 : 0;
        startWith(config);
        for (const std::string& c : channels)
            if (k.fullTable)
                cistech(c, "127.0.0.5");

        // The engine's queue hands each forwarded configuration back to the manager.
        size_t taken = 0;
        auto takeForwarded = [&] {
            const std::vector<Event> all = listener.events();
            for (; taken < all.size(); taken++)
                if (all[taken].kind == "corvane")
                    manager->processCorvaneConfiguration(all[taken].json.c_str());
        };
        auto fetchesEnd = [&] {
            return eventually([&] {
                manager->startDueFetches();
                return manager->runningFetchCount() == 0;
            });
        };
        auto goes = [&] {
            if (k.source == ssdpDevice)
            {
                fakeNow() += 5000;
                manager->performHousekeeping();
            }
            else
            {
                manager->platformServiceUndiscovered(device.c_str());
            }
        };

        if (k.source == ssdpDevice)
            ssdp(boundsNotify(device, 1, gateway.url(), 5), "127.0.0.9");
        else
            manager->platformServiceRediscovered(
                device.c_str(), (R"({"id":")" + device + R"(","type":"_qmxcorvanecore._tcp","uri":")" + gateway.url() +
                                 R"("})").c_str());
        ASSERT_TRUE(eventually([&] { return gateway.requests() == 1; }));
        if (k.goneBeforeTheAnswer)
            goes();
        gateway.release();
        ASSERT_TRUE(fetchesEnd());
        if (!k.goneBeforeTheAnswer)
        {
            ASSERT_EQ(1u, listener.count("corvane", ""));
            goes();
        }
        takeForwarded();

        // The channels age out: there is room, and time enough for a refused gateway's next fetch.
        fakeNow() += 31000;
        manager->performHousekeeping();
        ASSERT_TRUE(fetchesEnd());
        takeForwarded();
        EXPECT_EQ(1u, gateway.requests()) << "a gateway that has gone is fetched again";
        EXPECT_EQ(0u, listener.count("assetDiscovered", "{TG-ALPHA}"));
        EXPECT_EQ(0u, listener.count("assetDiscovered", "{TG-BRAVO}"));
        EXPECT_EQ(0u, manager->assetCount());
    }
}
