// The network state machine skeleton on a real socket: it joins its group, reports the connection,
// discards datagrams with every buffer back in its pool, and stops leaving no thread behind.
#include "CapturingLogger.h"
#include "NetTestSupport.h"
#include "RefPtr.h"
#include "ScopedThread.h"
#include "StateMachine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
    ConfigurationObjects::NsmConfiguration config(const char* address, int port)
    {
        ConfigurationObjects::NsmConfiguration c;
        c.networking.interfaceName = "lo";
        c.networking.address.address = address;
        c.networking.address.port = port;
        return c;
    }

    // Threads of this process. A first thread is made and joined before counting, so that threads a
    // sanitizer runtime starts with the process's first thread are counted on both sides.
    int threadCount()
    {
        static const bool warmed = [] {
            std::thread([] {}).join();
            return true;
        }();
        (void)warmed;
        return std::stoi(commandOutput("ls /proc/" + std::to_string(getpid()) + "/task | wc -l"));
    }

    void sendDatagrams(int port, int count, const std::atomic<bool>* until = nullptr)
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        const char payload[] = "discard me";
        for (int i = 0; (count < 0 && until != nullptr && until->load()) || i < count; ++i)
            sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        close(fd);
    }
}  // namespace

TEST(NsmStateMachine, ListensReportsAndDiscardsThenStopsCleanly)
{
    CapturingLogger log;
    int threadsBefore = threadCount();
    int port = freeLoopbackPort();
    {
        RefPtr<nsm::StateMachine> sm(new nsm::StateMachine());
        auto cfg = config("127.0.0.1", port);
        EXPECT_TRUE(sm->configure(&cfg));
        sm->start();
        ASSERT_TRUE(sm->isRunning());
        ASSERT_TRUE(eventually([&] { return sm->isConnected(); }));
        EXPECT_TRUE(eventually([&] { return log.contains("packet receiver is connected"); }));

        // Python sends the datagrams, as an outside sender would.
        std::string out = commandOutput("python3 -c \"import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM);"
                                        "[s.sendto(b'x'*64, ('127.0.0.1', " + std::to_string(port) +
                                        ")) for _ in range(1000)]; print('sent')\"");
        EXPECT_NE(out.find("sent"), std::string::npos);
        sm->stop();
        EXPECT_FALSE(sm->isRunning());
    }
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }));
}

// On its interface's multicast group, as a deployment runs it (the suite's namespace routes
// multicast over lo).
TEST(NsmStateMachine, JoinsItsGroupAndDiscardsWhatArrivesThereWithEveryBufferBack)
{
    CapturingLogger log;
    const char* group = "239.77.14.2";
    int port = freeLoopbackPort();
    RefPtr<nsm::StateMachine> sm(new nsm::StateMachine());
    auto cfg = config(group, port);
    ASSERT_TRUE(sm->configure(&cfg));
    sm->start();
    ASSERT_TRUE(sm->isRunning());
    ASSERT_TRUE(eventually([&] { return sm->isConnected(); }));
    EXPECT_TRUE(eventually([&] { return log.contains("packet receiver is connected"); }));
    EXPECT_NE(commandOutput("ip maddr show dev lo").find(group), std::string::npos);

    // Paced, so the socket's receive buffer never overflows and every datagram reaches the pool.
    std::string out = commandOutput(
        "python3 -c \"import socket, time; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM);"
        "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('127.0.0.1'));"
        "[(s.sendto(b'x'*64, ('" + std::string(group) + "', " + std::to_string(port) +
        ")), time.sleep(0.001)) for _ in range(1000)]; print('sent')\"");
    EXPECT_NE(out.find("sent"), std::string::npos);
    IPoolBase::PoolStats_t stats{};
    EXPECT_TRUE(eventually([&] {
        sm->getInboundPoolStats(&stats);
        return stats.allocations == 1000 && stats.activeObjects == 0;
    })) << "allocations " << stats.allocations << ", still out " << stats.activeObjects;
    sm->stop();
    EXPECT_FALSE(sm->isRunning());
    EXPECT_EQ(commandOutput("ip maddr show dev lo").find(group), std::string::npos);
}

TEST(NsmStateMachine, AReceiveAddressThatIsNoAddressFailsTheStart)
{
    CapturingLogger log;
    RefPtr<nsm::StateMachine> sm(new nsm::StateMachine());
    auto cfg = config("not-an-address", 5000);
    sm->configure(&cfg);
    sm->start();
    EXPECT_FALSE(sm->isRunning());
    EXPECT_TRUE(log.contains("failed to start udp socket connection for nsm multicast"));
}

// The owner lets go of a running machine without stop() while datagrams pour in, so that the queue's
// tasks and the socket's reader are busy with it at that moment. The teardown must neither wait on
// its own thread (a hang) nor destroy a thread it could not join (an abort), and must end both.
TEST(NsmStateMachine, OwnerLetsGoWithoutStopWhileDatagramsArrive)
{
    CapturingLogger log;
    int threadsBefore = threadCount();
    int port = freeLoopbackPort();
    std::atomic<bool> sending{true};
    ScopedThread sender([&] { sendDatagrams(port, -1, &sending); }, [&] { sending = false; });
    for (int round = 0; round < 10; ++round)
    {
        SCOPED_TRACE(round);
        RefPtr<nsm::StateMachine> sm(new nsm::StateMachine());
        auto cfg = config("127.0.0.1", port);
        sm->configure(&cfg);
        sm->start();
        ASSERT_TRUE(sm->isRunning());
        IPoolBase::PoolStats_t stats{};
        ASSERT_TRUE(eventually([&] {
            sm->getInboundPoolStats(&stats);
            return stats.allocations > 100;
        })) << "datagrams taken " << stats.allocations;
        sm.reset();
        EXPECT_TRUE(eventually([&] {
            std::vector<std::string> names = processThreadNames();
            return std::count(names.begin(), names.end(), "nsm") == 0;
        })) << "the queue's thread is still there";
        if (HasFailure())
            break;
    }
    sending = false;
    sender.join();
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }));
}

TEST(NsmStateMachine, StopsWhileDatagramsStillArrive)
{
    int port = freeLoopbackPort();
    std::atomic<bool> sending{true};
    std::thread sender;
    {
        RefPtr<nsm::StateMachine> sm(new nsm::StateMachine());
        auto cfg = config("127.0.0.1", port);
        sm->configure(&cfg);
        sm->start();
        ASSERT_TRUE(eventually([&] { return sm->isConnected(); }));
        sender = std::thread([&] { sendDatagrams(port, -1, &sending); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));   // let datagrams queue up
        sm->stop();
    }
    sending = false;
    sender.join();
}
