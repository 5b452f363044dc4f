// The relay's way of driving a UdpSocketConnection: events on one of its libevent bases, no threads
// of the socket's own, multicast loopback off on both sockets, the bounded queue and the sends that
// a failing destination does not repeat to the others.
#include "BufferPool.h"
#include "CapturingLogger.h"
#include "EventLoopThread.h"
#include "IPacketReceiver.h"
#include "NetTestSupport.h"
#include "RefPtr.h"
#include "ReferencedBuffer.h"
#include "UdpSocketConnection.h"
#include "routing/EventUdpDriver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace
{
    class RecordingReceiver : public IPacketReceiver
    {
    public:
        bool onPacketReceiverConnected(uintptr_t) override { return true; }
        bool onPacketReceiverConnectFailed(uintptr_t) override { return true; }
        bool onPacketReceiverDisconnected(uintptr_t) override { return true; }
        bool onPacketReceived(uintptr_t ctx, ReferencedBuffer* received) override
        {
            RefPtr<ReferencedBuffer> rb = RefPtr<ReferencedBuffer>::adopt(received);
            std::lock_guard<std::mutex> g(_m);
            _ctx = ctx;
            _datagrams.emplace_back(rb->getBuffer(), rb->getBuffer() + rb->getSize());
            if (rb->getAttachmentSize() >= sizeof(sockaddr_in))
                memcpy(&_lastSender, rb->getAttachmentBuffer(), sizeof(sockaddr_in));
            return true;
        }
        ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uintptr_t, const uint8_t* bytes, size_t size) override
        {
            return _pool.allocate(bytes, size);
        }
        std::vector<std::vector<uint8_t>> datagrams()
        {
            std::lock_guard<std::mutex> g(_m);
            return _datagrams;
        }
        sockaddr_in lastSender()
        {
            std::lock_guard<std::mutex> g(_m);
            return _lastSender;
        }

    private:
        BufferPool _pool;
        std::mutex _m;
        uintptr_t _ctx = 0;
        std::vector<std::vector<uint8_t>> _datagrams;
        sockaddr_in _lastSender{};
    };

    int udpSocket(const char* bindAddr, int port)
    {
        int sd = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, bindAddr, &a.sin_addr);
        if (bind(sd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        {
            close(sd);
            return -1;
        }
        return sd;
    }

    int boundPort(int sd)
    {
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        getsockname(sd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }

    // The next datagram on sd, or an empty text after the hang bound.
    std::string receiveText(int sd)
    {
        pollfd p{sd, POLLIN, 0};
        if (poll(&p, 1, EVENT_WAIT_MS) != 1)
            return "";
        char buf[4096];
        ssize_t n = recv(sd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

    bool nothingWaiting(int sd)
    {
        pollfd p{sd, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

    size_t threadCount()
    {
        size_t n = 0;
        DIR* d = opendir("/proc/self/task");
        while (dirent* e = readdir(d))
            n += (e->d_name[0] != '.');
        closedir(d);
        return n;
    }

    RefPtr<ReferencedBuffer> textBuffer(BufferPool& pool, const std::string& text, size_t headerBytes = 0)
    {
        std::string s = std::string(headerBytes, 'H') + text;
        return RefPtr<ReferencedBuffer>::adopt(pool.allocate(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }

    int loopOption(int sd)
    {
        unsigned char v = 1;
        socklen_t n = sizeof(v);
        getsockopt(sd, IPPROTO_IP, IP_MULTICAST_LOOP, &v, &n);
        return v;
    }
}

// A reflector in one namespace and a multicast peer in another, joined by a veth pair: a datagram
// sent to the receive group reaches the receiver with its sender's address, and a stream message
// queued on the reflector leaves on the transmit group without its 12 header bytes, with the
// configured TTL; the socket started no thread and hears none of its own sends.
TEST(EventUdpSocket, ReflectsBetweenGroupsOnTheGivenBaseOnly)
{
    NetNamespace relay, peer;
    ASSERT_TRUE(relay.ok() && peer.ok());
    VethPair link(&relay, "10.31.0.1/24", &peer, "10.31.0.2/24");
    ASSERT_TRUE(link.ok());

    RecordingReceiver receiver;
    EventLoopThread loop;
    loop.start();
    UdpSocketConnection reflector("reflector", IDatagramSocketConnection::pktReferencedBuffer, &receiver, 4242);
    reflector.setEventBase(EventUdpDriver::forBase(loop.base()));
    reflector.setReferencedBufferTxOffset(12);
    reflector.setInterfaceName(link.nameA().c_str());
    reflector.setRxAddress("239.1.1.1");
    reflector.setRxPort(5000);
    reflector.setTxAddress("239.1.1.2");
    reflector.setTxPort(5002);
    reflector.setTxTtl(7);

    size_t threadsBefore = threadCount();
    {
        NetNamespace::Scope in(relay);
        ASSERT_TRUE(in.entered());
        ASSERT_TRUE(reflector.start());
        EXPECT_TRUE(reflector.start()) << "a second start changes nothing";
    }
    EXPECT_EQ(threadsBefore, threadCount());
    EXPECT_EQ(0, loopOption(reflector.getRxSocket()));
    EXPECT_EQ(0, loopOption(reflector.getTxSocket()));

    int listener = -1, sender = -1;
    {
        NetNamespace::Scope in(peer);
        listener = udpSocket("239.1.1.2", 5002);
        ip_mreq m{};
        inet_pton(AF_INET, "239.1.1.2", &m.imr_multiaddr);
        inet_pton(AF_INET, "10.31.0.2", &m.imr_interface);
        ASSERT_EQ(0, setsockopt(listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)));
        sender = udpSocket("10.31.0.2", 0);
    }
    ASSERT_GE(listener, 0);
    ASSERT_GE(sender, 0);
    int ttlSeen = 0;
    int on = 1;
    setsockopt(listener, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));

    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5000);
    inet_pton(AF_INET, "239.1.1.1", &group.sin_addr);
    in_addr ifAddr{};
    inet_pton(AF_INET, "10.31.0.2", &ifAddr);
    setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof(ifAddr));
    const std::string in = "voice from the group";
    ASSERT_EQ(static_cast<ssize_t>(in.size()),
              sendto(sender, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group)));
    ASSERT_TRUE(eventually([&] { return receiver.datagrams().size() == 1; }));
    const std::vector<uint8_t> got = receiver.datagrams()[0];
    EXPECT_EQ(in, std::string(got.begin(), got.end()));
    EXPECT_EQ(boundPort(sender), ntohs(receiver.lastSender().sin_port));

    BufferPool pool;
    RefPtr<ReferencedBuffer> msg = textBuffer(pool, "voice to the group", 12);
    // The loop runs on its own thread and may send at once: whether the queue's own reference is
    // still held here depends on timing, so only its release is checked below.
    reflector.enqueue(msg.get());
    {
        char buf[256];
        char ctl[256];
        iovec iov{buf, sizeof(buf)};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof(ctl);
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, EVENT_WAIT_MS));
        ssize_t n = recvmsg(listener, &mh, 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ("voice to the group", std::string(buf, static_cast<size_t>(n)));
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                memcpy(&ttlSeen, CMSG_DATA(c), sizeof(int));
    }
    EXPECT_EQ(7, ttlSeen);
    EXPECT_TRUE(eventually([&] { return msg->getRefCount() == 1; })) << "sent and released";
    EXPECT_TRUE(reflector.isQueueEmpty());
    EXPECT_EQ(1u, receiver.datagrams().size()) << "its own send is not heard back";

    EXPECT_TRUE(reflector.stop());
    EXPECT_TRUE(reflector.stop());
    close(listener);
    close(sender);
}

// Without a running loop the queue only fills: beyond 1024 items the oldest goes, with its line;
// once the loop runs the 1024 left leave in order. A socket that may not send takes nothing.
TEST(EventUdpSocket, QueueKeepsTheNewest1024InOrder)
{
    CapturingLogger log;
    RecordingReceiver receiver;
    EventLoopThread loop;
    int target = udpSocket("127.0.0.1", 0);
    int big = 1 << 22;
    setsockopt(target, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));

    UdpSocketConnection s("queue", IDatagramSocketConnection::pktReferencedBuffer, &receiver, 1);
    s.setEventBase(EventUdpDriver::forBase(loop.base()));
    s.setInterfaceName("lo");
    s.setRxAddress("127.0.0.1");
    s.setRxPort(0);
    s.setTxAddress("127.0.0.1");
    s.setTxPort(boundPort(target));
    ASSERT_TRUE(s.start());

    BufferPool pool;
    std::vector<RefPtr<ReferencedBuffer>> items;
    for (int i = 0; i <= 1024; i++)
    {
        items.push_back(textBuffer(pool, std::to_string(i)));
        s.enqueue(items.back().get());
    }
    EXPECT_EQ(1, items[0]->getRefCount()) << "the oldest was discarded and released";
    EXPECT_EQ(2, items[1]->getRefCount());
    EXPECT_EQ(1u, log.count("queue overflowing - discarding a packet"));

    loop.start();
    for (int i = 1; i <= 1024; i++)
        ASSERT_EQ(std::to_string(i), receiveText(target)) << "datagram " << i;
    EXPECT_TRUE(eventually([&] { return s.isQueueEmpty(); }));

    s.setAllowTx(false);
    RefPtr<ReferencedBuffer> refused = textBuffer(pool, "not sent");
    s.enqueue(refused.get());
    EXPECT_EQ(1, refused->getRefCount());
    EXPECT_TRUE(s.stop());
    EXPECT_TRUE(nothingWaiting(target));
    close(target);
}

// A destination that refuses a datagram for good loses that copy only: the destinations before
// and after it get each datagram exactly once, in order, and the loss is counted.
TEST(EventUdpSocket, RefusingDestinationCostsOnlyItsOwnCopy)
{
    RecordingReceiver receiver;
    EventLoopThread loop;
    loop.start();
    int first = udpSocket("127.0.0.1", 0);
    int last = udpSocket("127.0.0.1", 0);

    UdpSocketConnection s("dests", IDatagramSocketConnection::pktReferencedBuffer, &receiver, 1);
    s.setEventBase(EventUdpDriver::forBase(loop.base()));
    s.setInterfaceName("lo");
    s.setRxAddress("127.0.0.1");
    s.setRxPort(0);
    s.setTxAddress("127.0.0.1");
    s.setTxPort(boundPort(first));
    // Broadcast without SO_BROADCAST on the transmit socket: refused with EACCES, every time.
    s.addAdditionalTx("255.255.255.255", 9);
    s.addAdditionalTx("127.0.0.1", boundPort(last));
    ASSERT_TRUE(s.start());

    BufferPool pool;
    for (int i = 0; i < 5; i++)
    {
        s.enqueue(textBuffer(pool, "m" + std::to_string(i)).get());
    }
    for (int i = 0; i < 5; i++)
    {
        EXPECT_EQ("m" + std::to_string(i), receiveText(first));
        EXPECT_EQ("m" + std::to_string(i), receiveText(last));
    }
    EXPECT_TRUE(eventually([&] { return s.getTxDropCount() == 5; }));
    EXPECT_TRUE(nothingWaiting(first));
    EXPECT_TRUE(nothingWaiting(last));
    s.stop();
    close(first);
    close(last);
}

TEST(EventUdpSocket, FailedStartLeavesNothingRunning)
{
    CapturingLogger log;
    RecordingReceiver receiver;
    EventLoopThread loop;
    loop.start();
    UdpSocketConnection s("bad", IDatagramSocketConnection::pktReferencedBuffer, &receiver, 1);
    s.setEventBase(EventUdpDriver::forBase(loop.base()));
    s.setInterfaceName("lo");
    s.setRxAddress("not-an-address");
    s.setRxPort(0);
    EXPECT_FALSE(s.start());
    EXPECT_TRUE(log.contains("exception encountered in start() [invalid ip address family]"));
    EXPECT_EQ(-1, s.getRxSocket());

    // An interface without an address fails after the sockets exist: they are closed again.
    s.setRxAddress("127.0.0.1");
    s.setInterfaceName("no-such-if0");
    EXPECT_FALSE(s.start());
    EXPECT_EQ(-1, s.getRxSocket());
    EXPECT_EQ(-1, s.getTxSocket());
    EXPECT_TRUE(s.isQueueEmpty());
}
