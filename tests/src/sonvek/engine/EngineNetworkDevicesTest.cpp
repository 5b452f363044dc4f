/*
 * Drives application network devices through a callback that carries their datagrams over real UDP
 * sockets on loopback. A registered device is filed under the number the engine gave it; the
 * engine's transports call udpCtl with that number, which finds the device, does the socket work
 * and counts the calls. What the transports read ends up in a Receiver, which copies the bytes and
 * wakes the waiting test. The table holds plain pointers to devices on a test's stack, so a test
 * removes its transports before its devices go out of scope.
 */
#include "EngineTestSupport.h"

#include "AppTransport.h"
#include "BufferPool.h"
#include "IPacketReceiver.h"
#include "IPooledPacket.h"
#include "NetTestSupport.h"
#include "PacketCapture.h"
#include "ReferencedBuffer.h"
#include "UdpSocketConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

using namespace EngineTest;

namespace
{
    // An application network device that carries its datagrams over a UDP socket of its own on
    // 127.0.0.1, to the port of a peer device.
    struct UdpDevice
    {
        int fd = -1;
        int port = 0;
        sockaddr_in peer{};
        // What the callback answers to a start. Zero accepts it; -1 makes the transport's start
        // fail.
        int startResult = 0;
        int recvResultOverride = 0;         // when non-zero, every receive answers it at once
        // The counters are atomic because transport threads raise them inside the callback while
        // the test reads them.
        std::atomic<int> starts{0};
        std::atomic<int> stops{0};
        std::atomic<int> sends{0};
        std::atomic<int> receives{0};
        std::string lastMeta;

        // The socket opens in the network namespace the calling thread is in and stays there
        // whichever thread uses it later, so a test that wants isolation enters its namespace
        // before making devices.
        UdpDevice()
        {
            uint16_t bound = 0;
            fd = bindLoopbackUdp(&bound);
            port = bound;
            // Asks for a large receive buffer; the kernel may grant less, which is why a long run
            // still has to pace its sending.
            int big = 4 * 1024 * 1024;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        }
        ~UdpDevice() { close(fd); }
        // Sends nothing; it fixes where later sends go. A device may name itself, and its
        // datagrams then come back to its own socket.
        void sendTo(const UdpDevice& other)
        {
            peer.sin_family = AF_INET;
            peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            peer.sin_port = htons(static_cast<uint16_t>(other.port));
        }
    };

    std::mutex g_devicesLock;
    std::map<int16_t, UdpDevice*> g_devices;

    // The lock covers the lookup and not the use of the device, so one device waiting in poll does
    // not hold up the others. In return, the device has to outlive any callback that may still be
    // running.
    UdpDevice* deviceOf(int16_t id)
    {
        std::lock_guard<std::mutex> g(g_devicesLock);
        auto it = g_devices.find(id);
        return it != g_devices.end() ? it->second : nullptr;
    }

    // The engine's one way into a device. For a send, p1 is the data and p2 its length; for a
    // receive, p1 is the buffer, p2 its capacity and p3 the longest wait in milliseconds. Sends
    // and receives answer a byte count, or a negative value on failure.
    int udpCtl(int16_t id, SonvekNetworkDeviceCtlOp_t op, const char* meta, uintptr_t p1, uintptr_t p2, uintptr_t p3,
               uintptr_t, uintptr_t)
    {
        UdpDevice* d = deviceOf(id);
        // An unknown number fails the operation, which includes a call made before registerDevice
        // has filed the device.
        if (d == nullptr)
            return -1;
        switch (op)
        {
            case enetStart:
                d->starts++;
                d->lastMeta = meta ? meta : "";
                return d->startResult;
            case enetStop:
                d->stops++;
                return 0;
            case enetSend:
                d->sends++;
                return static_cast<int>(sendto(d->fd, reinterpret_cast<const void*>(p1), p2, 0,
                                               reinterpret_cast<const sockaddr*>(&d->peer), sizeof(d->peer)));
            case enetRecv:
            {
                d->receives++;
                // Checked after counting and before poll, so the answer comes without any wait and
                // the counter shows how eagerly the transport asks again.
                if (d->recvResultOverride != 0)
                    return d->recvResultOverride;
                pollfd pfd{d->fd, POLLIN, 0};
                // A timeout and a poll error both come out as 0, meaning nothing was received.
                if (poll(&pfd, 1, static_cast<int>(p3)) <= 0)
                    return 0;
                // A datagram longer than p2 is cut to the buffer by the socket, so this path
                // cannot report more than the buffer holds; recvResultOverride is needed to
                // produce that answer.
                return static_cast<int>(recv(d->fd, reinterpret_cast<void*>(p1), p2, 0));
            }
            default:
                return -1;
        }
    }

    class Receiver : public IPacketReceiver
    {
    public:
        bool onPacketReceiverConnected(uintptr_t) override { return bump(connected); }
        bool onPacketReceiverConnectFailed(uintptr_t) override { return true; }
        bool onPacketReceiverDisconnected(uintptr_t) override { return bump(disconnected); }
        bool onPacketReceived(uintptr_t ctx, ReferencedBuffer* rb) override
        {
            // Holds the buffer until the method returns, by which time its bytes have been copied
            // into datagrams. Declared before the lock guard, it is destroyed after it, so the
            // buffer is let go outside the lock.
            const RefPtr<ReferencedBuffer> received = RefPtr<ReferencedBuffer>::adopt(rb);
            std::lock_guard<std::mutex> g(_m);
            lastCtx = ctx;
            datagrams.emplace_back(reinterpret_cast<const char*>(rb->getBuffer()), rb->getSize());
            _cv.notify_all();
            return true;
        }
        // Buffers come from this receiver's own pool, so the receiver has to outlive the
        // transports that read into it.
        ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uintptr_t, const uint8_t* bytes, size_t size) override
        {
            return _pool.allocate(bytes, size);
        }

        // Waits until at least n datagrams have come in since the receiver was made, not n more.
        // False means the time ran out first.
        bool waitForDatagrams(size_t n)
        {
            std::unique_lock<std::mutex> g(_m);
            return _cv.wait_for(g, std::chrono::milliseconds(EVENT_WAIT_MS), [&] { return datagrams.size() >= n; });
        }
        size_t count()
        {
            std::lock_guard<std::mutex> g(_m);
            return datagrams.size();
        }

        std::atomic<int> connected{0};
        std::atomic<int> disconnected{0};
        // Written under the lock together with datagrams. The tests read both directly only after
        // waitForDatagrams has seen the last datagram they expect.
        uintptr_t lastCtx = 0;
        std::vector<std::string> datagrams;

    private:
        bool bump(std::atomic<int>& n)
        {
            n++;
            return true;
        }
        std::mutex _m;
        std::condition_variable _cv;
        BufferPool _pool;
    };

    // A packet of the test's own, counting its trips back to the pool.
    class TestPacket : public IPooledPacket
    {
    public:
        // The counter is borrowed and has to outlive the packet.
        explicit TestPacket(std::atomic<int>* released) : _released(released) {}
        uint8_t* getBuffer() override { return _bytes.data(); }
        size_t getSize() override { return _bytes.size(); }
        void assignBuffer(const uint8_t* src, size_t size) override { _bytes.assign(src, src + size); }
        void initForUse() override {}
        size_t getAllocatedMemorySize() override { return _bytes.size(); }
        bool encrypt(Crypto::Transformer*, SmartBuffer<unsigned char>*) override { return false; }
        // Deletes the packet itself, so it must come from new and must not be touched afterwards.
        // A second release would be a use after free, and a missing one shows as a counter that
        // stays too low.
        void release() override
        {
            (*_released)++;
            delete this;
        }

    private:
        std::vector<uint8_t> _bytes;
        std::atomic<int>* _released;
    };

    class EngineNetworkDevicesTest : public EngineFixture
    {
    protected:
        void TearDown() override
        {
            // The engine goes first and the table is emptied after it, so a device number of this
            // test cannot lead the next test to a device that no longer exists.
            EngineFixture::TearDown();
            std::lock_guard<std::mutex> g(g_devicesLock);
            g_devices.clear();
        }

        int16_t registerDevice(const std::string& name, UdpDevice* d)
        {
            // The descriptor claims number 99, but the engine's return value is what counts. The
            // name goes into the JSON unescaped, so it must not hold quotes or backslashes.
            const int16_t id = engine->networkDeviceRegister(("{\"name\":\"" + name + "\",\"deviceId\":99}").c_str(), &udpCtl);
            if (id > 0)
            {
                std::lock_guard<std::mutex> g(g_devicesLock);
                g_devices[id] = d;
            }
            return id;
        }
    };
}

TEST_F(EngineNetworkDevicesTest, RegistryNumbersDevicesAndTheFactoryChoosesByName)
{
    UdpDevice a;
    UdpDevice b;
    EXPECT_EQ(1, registerDevice("RadioA", &a));
    EXPECT_EQ(2, registerDevice("radioB", &b));
    // Unregistering the same number twice answers 0 both times. The number is not given out again
    // either: the next device becomes 3, not 1.
    EXPECT_EQ(0, engine->networkDeviceUnregister(1));
    EXPECT_EQ(0, engine->networkDeviceUnregister(1));
    EXPECT_EQ(3, registerDevice("RadioA", &a));

    EXPECT_EQ(SONVEK_NETWORK_DEVICE_INVALID_CONFIGURATION, engine->networkDeviceRegister("{oops", &udpCtl));
    EXPECT_TRUE(log.contains("cannot parse network device descriptor JSON configuration"));
    // A good descriptor without a callback is refused with the same code as one that does not
    // parse.
    EXPECT_EQ(SONVEK_NETWORK_DEVICE_INVALID_CONFIGURATION, engine->networkDeviceRegister(R"({"name":"x"})", nullptr));

    Receiver r;
    struct Choice
    {
        const char* transportName;
        bool app;
        int16_t deviceId;
        bool none;
    };
    // Names match without regard to case, and "radioa" finds number 3 because number 1 was
    // unregistered. A null name selects plain UDP, while an unknown name gives no connection at
    // all rather than falling back to UDP.
    const Choice choices[] = {
        {"radioa", true, 3, false},
        {"RADIOB", true, 2, false},
        {"", false, 0, false},
        {nullptr, false, 0, false},
        {"radioC", false, 0, true},
    };
    for (const Choice& c : choices)
    {
        SCOPED_TRACE(c.transportName ? c.transportName : "(null)");
        IDatagramSocketConnection* sc = engine->createDirectDatagramSocketConnection(
            c.transportName, "GRP:test", IDatagramSocketConnection::pktPacket, &r, 0);
        if (c.none)
        {
            EXPECT_EQ(nullptr, sc);
            continue;
        }
        ASSERT_NE(nullptr, sc);
        // The factory answers with the common interface, so the concrete class is what shows which
        // kind of transport was chosen.
        AppTransport* at = dynamic_cast<AppTransport*>(sc);
        if (c.app)
        {
            ASSERT_NE(nullptr, at);
            EXPECT_EQ(c.deviceId, at->getDeviceId());
        }
        else
        {
            EXPECT_NE(nullptr, dynamic_cast<UdpSocketConnection*>(sc));
        }
        engine->removeDirectDatagramSocketConnection(sc);
    }
    // Removing null must be harmless.
    engine->removeDirectDatagramSocketConnection(nullptr);

    // A transport outlives its device's registration with the callback it was made with.
    IDatagramSocketConnection* kept =
        engine->createDirectDatagramSocketConnection("radiob", "GRP:test", IDatagramSocketConnection::pktPacket, &r, 0);
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(0, engine->networkDeviceUnregister(2));
    ASSERT_TRUE(kept->start());
    EXPECT_EQ(1, b.starts.load());
    EXPECT_EQ("{}", b.lastMeta);
    // Removing a started transport also stops it, so the device sees exactly one stop.
    engine->removeDirectDatagramSocketConnection(kept);
    EXPECT_EQ(1, b.stops.load());
    // The name is gone for new transports, though the kept one could still start after the device
    // was unregistered.
    EXPECT_EQ(nullptr, engine->createDirectDatagramSocketConnection("radiob", "GRP:test",
                                                                    IDatagramSocketConnection::pktPacket, &r, 0));
}

TEST_F(EngineNetworkDevicesTest, ThousandDatagramsCrossTwoDevicesIntactAndInOrder)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespace here";
    // Puts this thread into the namespace for as long as the object lives, so the device sockets
    // below open there.
    NetNamespace::Scope in(ns);
    ASSERT_TRUE(in.entered());

    UdpDevice a;
    UdpDevice b;
    a.sendTo(b);
    b.sendTo(a);
    // Watches the receiving device's port, and so the direction from a to b, next to the capture
    // helper's own probe port.
    PacketCapture capture(ns, "lo", "udp port " + std::to_string(b.port) + " or udp port " +
                                        std::to_string(PacketCapture::PROBE_PORT), "127.0.0.1");
    ASSERT_TRUE(capture.started());

    const int16_t idA = registerDevice("left", &a);
    const int16_t idB = registerDevice("right", &b);
    Receiver ra;
    Receiver rb;
    // The last argument, 5 here and 6 for the other side, is handed back with the receiver's
    // callbacks; lastCtx is compared with it further down.
    IDatagramSocketConnection* left =
        engine->createDirectDatagramSocketConnection("left", "GRP:l", IDatagramSocketConnection::pktPacket, &ra, 5);
    IDatagramSocketConnection* right =
        engine->createDirectDatagramSocketConnection("right", "GRP:r", IDatagramSocketConnection::pktPacket, &rb, 6);
    ASSERT_NE(nullptr, left);
    ASSERT_NE(nullptr, right);
    ASSERT_TRUE(left->start());
    ASSERT_TRUE(right->start());
    ASSERT_TRUE(left->start());                 // a second start changes nothing
    EXPECT_EQ(1, a.starts.load());
    // The notice comes from another thread, hence the waiting. The count must be one for each side
    // even though left was started twice.
    ASSERT_TRUE(EngineTest::eventually([&] { return ra.connected.load() == 1 && rb.connected.load() == 1; }));
    EXPECT_GE(countThreadsNamed("appTransRdr"), 2u);

    // A fixed seed gives the same sizes and bytes in each run, so a failure can be repeated.
    std::mt19937 rng(23);
    std::vector<std::string> sent;
    std::atomic<int> released{0};
    for (int i = 0; i < 1000; i++)
    {
        // The first two datagrams pin the limits, 1 byte and 4096 bytes; the rest vary within that
        // range.
        const size_t size = (i == 0) ? 1 : (i == 1) ? 4096 : 1 + rng() % 4096;
        std::string bytes(size, '\0');
        for (size_t k = 0; k < size; k++)
            bytes[k] = static_cast<char>(rng());
        // The number of the datagram overwrites its first bytes, which makes a swap of two
        // datagrams show up in the comparison. A datagram shorter than an int takes only as many
        // of those bytes as fit.
        memcpy(&bytes[0], &i, std::min(size, sizeof(i)));
        TestPacket* p = new TestPacket(&released);
        p->assignBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), size);
        // The packet now belongs to the transport, which calls release on it; the test must not
        // use p again.
        left->enqueue(p);
        // True straight after enqueue: the transport sends at once and keeps nothing waiting.
        EXPECT_TRUE(left->isQueueEmpty());
        sent.push_back(bytes);
        // In steps, so the receiving socket never overflows.
        if (i % 50 == 49)
        {
            // A step is 50 datagrams of at most 4096 bytes, so no more than 204800 bytes of data
            // wait in the socket at a time.
            ASSERT_TRUE(rb.waitForDatagrams(sent.size())) << i;
        }
    }
    ASSERT_TRUE(rb.waitForDatagrams(1000));
    // Each packet has to come back exactly once, on the path where sending succeeds.
    EXPECT_EQ(1000, released.load());
    EXPECT_EQ(1000, a.sends.load());
    EXPECT_EQ(6u, rb.lastCtx);
    ASSERT_EQ(1000u, rb.count());
    for (size_t i = 0; i < 1000; i++)
    {
        ASSERT_EQ(sent[i], rb.datagrams[i]) << i;
    }

    // A stop waits for the reader's current receive and no more.
    const auto t0 = std::chrono::steady_clock::now();
    engine->removeDirectDatagramSocketConnection(right);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_EQ(1, rb.disconnected.load());
    EXPECT_EQ(1, b.stops.load());
    engine->removeDirectDatagramSocketConnection(left);
    EXPECT_EQ(1, ra.disconnected.load());
    // Traffic went one way, so the left receiver must have heard nothing.
    EXPECT_EQ(0u, ra.count());

    std::istringstream lines(capture.fields("-e udp.length"));
    std::string line;
    size_t captured = 0;
    size_t index = 0;
    while (std::getline(lines, line))
    {
        if (line.empty())
            continue;
        ASSERT_LT(index, sent.size());
        // The UDP length field counts its own 8-byte header: the 1-byte datagram shows as 9 and
        // the 4096-byte one as 4104.
        EXPECT_EQ(std::to_string(sent[index].size() + 8), line) << index;
        index++;
        captured++;
    }
    EXPECT_EQ(1000u, captured);
    (void)idA;
    (void)idB;
}

TEST_F(EngineNetworkDevicesTest, DeviceFailuresAndOddAnswers)
{
    UdpDevice d;
    // The device is its own peer, so one socket is enough for sending and receiving.
    d.sendTo(d);
    const int16_t id = registerDevice("odd", &d);
    ASSERT_GT(id, 0);
    Receiver r;

    // Refused start: false, no thread, no notice.
    d.startResult = -1;
    IDatagramSocketConnection* t = engine->createDirectDatagramSocketConnection("odd", "GRP:o", IDatagramSocketConnection::pktPacket, &r, 0);
    ASSERT_NE(nullptr, t);
    EXPECT_FALSE(t->start());
    EXPECT_EQ(0, r.connected.load());
    EXPECT_EQ(0u, countThreadsNamed("appTransRdr"));
    // Stopping a transport whose start was refused succeeds, but the device is not told, since it
    // never started.
    EXPECT_TRUE(t->stop());
    EXPECT_EQ(0, d.stops.load());

    // A device that fails every receive at once is not asked in a tight loop, and one that claims
    // more than the buffer holds delivers nothing.
    d.startResult = 0;
    for (int answer : {-1, 5000})
    {
        SCOPED_TRACE(answer);
        // The answer and the counter are changed while the transport is stopped, so no reader of
        // the round before mixes into this one.
        d.recvResultOverride = answer;
        d.receives.store(0);
        ASSERT_TRUE(t->start());
        // Three receives show that the reader carries on after a bad answer instead of giving up.
        ASSERT_TRUE(EngineTest::eventually([&] { return d.receives.load() >= 3; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // A reader without a pause would make far more than 100 calls within these 200 ms, because
        // the override answers without waiting.
        EXPECT_LT(d.receives.load(), 100);
        EXPECT_TRUE(t->stop());
        EXPECT_EQ(0u, r.count());
    }
    EXPECT_TRUE(log.contains("dropped a datagram of 5000 bytes"));

    // Referenced buffers are not carried; blocking receive works while stopped.
    d.recvResultOverride = 0;
    BufferPool pool;
    const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    t->enqueue(pool.allocate(bytes, sizeof(bytes)));
    // The transport takes the buffer and drops it without calling the device's send.
    EXPECT_EQ(0, d.sends.load());
    // Put directly on the socket rather than through the transport. It waits there until the
    // blocking receive below fetches it.
    sendto(d.fd, bytes, sizeof(bytes), 0, reinterpret_cast<const sockaddr*>(&d.peer), sizeof(d.peer));
    std::atomic<int> released{0};
    TestPacket* p = new TestPacket(&released);
    // The transport is stopped and has no reader thread, so the datagram goes to this caller and
    // fills the packet it passed in.
    EXPECT_EQ(10, t->recv(p, 2000));
    EXPECT_EQ(0, memcmp(bytes, p->getBuffer(), 10));
    // A packet given to recv stays with the caller, which has to release it.
    p->release();
    engine->removeDirectDatagramSocketConnection(t);
}
