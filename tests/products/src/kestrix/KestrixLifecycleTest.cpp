// The relay server's life in process, where its parts meet its queues: a stream message whose
// routing task is dropped gives its buffer back; the configuration's peers and static reflectors
// are the routing queue's from the start and go with the stop; the configuration-check signal may
// meet a server that is stopping; discovery stops on the routing queue while announcements arrive.
#include "CapturingLogger.h"
#include "Crypto.h"
#include "DiscoveryManager.h"
#include "Eventually.h"
#include "Kestrix.h"
#include "LoopbackRelayConfig.h"
#include "NetTestSupport.h"
#include "ReferencedBuffer.h"
#include "ScopedThread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace
{
    template <typename F>
    auto onMainQueue(Kestrix& kx, F fn) -> decltype(fn())
    {
        decltype(fn()) r{};
        kx.getMainQueue().submitAndWait("probe", [&]() { r = fn(); });
        return r;
    }

    size_t activeBuffers(Kestrix& kx)
    {
        IPoolBase::PoolStats_t st{};
        kx.getBufferPool()->getStats(&st);
        return st.activeObjects;
    }
}

// A forwarding task that never runs (the queue dropped it, as a stop or a full queue does) still
// gives back the buffer it was handed.
TEST(KestrixLifecycle, DroppedStreamMessagesGiveTheirBuffersBack)
{
    ConfigurationObjects::KestrixServer cfg;
    Kestrix kx(&cfg);
    TaskExecutor& q = kx.getMainQueue();
    q.setName("kxMainQ");
    q.start(TaskExecutor::DT_NORMAL);

    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(q.submit("hold", [&holding, released]() {
        holding.set_value();
        released.wait_for(std::chrono::seconds(30));
    }));
    ASSERT_EQ(std::future_status::ready, holding.get_future().wait_for(std::chrono::seconds(10)));

    // Version 1, op 9, transaction 0, payload 4: a token and two bytes.
    const uint8_t message[] = {1, 0, 0, 9, 0, 0, 0, 0, 0, 4, 0x00, 0x07, 'h', 'i'};
    for (int i = 0; i < 8; i++)
    {
        RefPtr<ReferencedBuffer> rb =
            RefPtr<ReferencedBuffer>::adopt(kx.getBufferPool()->allocate(message, sizeof(message)));
        ASSERT_TRUE(rb);
        kx.onForwardStreamMessage(Kestrix::fsClient, 1, std::move(rb), false, false, 0);
    }
    EXPECT_EQ(8u, activeBuffers(kx)) << "each queued task holds its message";

    q.clear();
    release.set_value();
    EXPECT_EQ(0u, activeBuffers(kx)) << "a dropped task kept its buffer";
    q.stop();
}

// The peers of the configuration's own peering document and its static reflectors are set up on
// the routing queue (the accept path may already be registering streams beside the start), and the
// stop takes them down there too.
TEST(KestrixLifecycle, ConfiguredPeersAndStaticReflectorsLiveOnTheRoutingQueue)
{
    ConfigurationObjects::KestrixServer cfg = loopbackRelayConfig("life-relay");
    cfg.allowMulticastForwarding = true;
    ConfigurationObjects::KestrixReflector sr;
    sr.id = "static-one";
    sr.rx.address = "127.0.0.1";
    sr.rx.port = 5000;
    sr.tx.address = "127.0.0.1";
    sr.tx.port = 5002;
    sr.multicastInterfaceName = "lo";
    cfg.staticReflectors.push_back(sr);
    ConfigurationObjects::KestrixPeer peer;
    peer.id = "relay-b";
    peer.host.address = "127.0.0.1";
    peer.host.port = 1;
    cfg.peeringConfiguration.peers.push_back(peer);

    Kestrix kx(&cfg);
    ASSERT_TRUE(kx.start());
    EXPECT_TRUE(onMainQueue(kx, [&kx]() {
        uint16_t token = kx.routingMap().tokens().tokenOf("STATIC-ONE");
        const RoutingMap::StreamRoutingEntry_t* e = kx.routingMap().find(token);
        return e != nullptr && e->_isStatic && e->_multicastReflector != nullptr;
    }));
    EXPECT_EQ(1u, onMainQueue(kx, [&kx]() { return kx.peerLinks().trackers().count("relay-b"); }));
    kx.stop();
    EXPECT_FALSE(kx.isRunning());
}

// The signal asks the watcher to look at the peering file again; a stop that takes the watcher away
// at the same moment leaves the listener nothing to wake.
TEST(KestrixLifecycle, ConfigurationCheckSignalMeetsAStoppingServer)
{
    char dir[] = "/tmp/kestrix-life-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string peering = std::string(dir) + "/peering.json";
    std::ofstream(peering) << R"({"peers": []})";
    const std::string name = "/svt-kxlife-" + std::to_string(getpid());

    for (int round = 0; round < 3; round++)
    {
        SCOPED_TRACE(round);
        CapturingLogger log;
        ConfigurationObjects::KestrixServer cfg = loopbackRelayConfig("life-relay");
        cfg.peeringConfigurationFileName = peering;
        cfg.peeringConfigurationFileCheckSecs = 0;
        cfg.configurationCheckSignalName = name;
        Kestrix kx(&cfg);
        ASSERT_TRUE(kx.start());
        ASSERT_TRUE(log.contains("configuration check semaphore name is '" + name + "'"));
        sem_t* sem = sem_open(name.c_str(), 0);
        ASSERT_NE(SEM_FAILED, sem);
        sem_post(sem);
        sem_close(sem);
        kx.stop();
    }
    std::remove(peering.c_str());
    rmdir(dir);
}

// Announcements are read, and devices fetched, on the routing queue while the server stops: the stop
// takes discovery down on that queue too, so no queued datagram or housekeeping pass meets it
// stopping or gone (the thread checker sees every access).
TEST(KestrixLifecycle, DiscoveryStopsOnTheRoutingQueueWhileAnnouncementsArrive)
{
    ConfigurationObjects::KestrixServer cfg = loopbackRelayConfig("life-relay");
    cfg.discovery.ssdp.enabled = true;
    cfg.discovery.ssdp.interfaceName = "lo";
    cfg.discovery.ssdp.address.address = "239.255.77.19";
    cfg.discovery.ssdp.address.port = freeLoopbackPort();

    const uint16_t port = static_cast<uint16_t>(cfg.discovery.ssdp.address.port);
    const std::string group = cfg.discovery.ssdp.address.address;
    std::atomic<bool> sending{true};
    ScopedThread announcer([&sending, port, group]() {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        in_addr lo{};
        inet_pton(AF_INET, "127.0.0.1", &lo);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, group.c_str(), &to.sin_addr);
        // Each a new device whose configuration lies on a closed port: its fetch ends at once.
        for (unsigned n = 0; sending; n++)
        {
            const std::string m = "NOTIFY * HTTP/1.1\r\nX-CORVANE-ID: dev-" + std::to_string(n % 500) +
                                  "\r\nX-CORVANE-CV: 1\r\nCACHE-CONTROL: max-age=5\r\n"
                                  "LOCATION: http://127.0.0.1:1/cfg\r\n\r\n";
            sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            if (n % 16 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close(fd);
    }, [&sending] { sending = false; });

    for (int round = 0; round < 20; round++)
    {
        SCOPED_TRACE(round);
        Kestrix kx(&cfg);
        ASSERT_TRUE(kx.start());
        ASSERT_TRUE(eventually([&kx]() {
            return onMainQueue(kx, [&kx]() {
                DiscoveryManager* m = kx.discovery().manager();
                return m != nullptr && m->serviceCount() > 0;
            });
        })) << "no announcement was read";
        const auto t0 = std::chrono::steady_clock::now();
        kx.stop();
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
                  2000);
        EXPECT_EQ(nullptr, kx.discovery().manager());
    }
    sending = false;
    announcer.join();
}
