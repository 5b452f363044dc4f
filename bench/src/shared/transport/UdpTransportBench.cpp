// Datagrams per second and enqueue-to-delivery latency of 200-byte packets over loopback, through
// two UdpSocketConnections (sender thread, reader thread, receiver buffer from a pool) and, as the
// baseline, through two plain sockets with one thread blocked in recvfrom. Run it inside a network
// namespace of its own with lo up.

#include "BlobPacket.h"
#include "BufferPool.h"
#include "IPacketReceiver.h"
#include "ThreadsafeObjectPool.h"
#include "UdpSocketConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
constexpr size_t PACKET_SIZE = 200;
// The number of datagrams sent in one go before waiting: 64 packets of 200 bytes put at most 12800
// payload bytes in flight.
constexpr int BATCH = 64;
uint8_t g_payload[PACKET_SIZE] = {0x80, 0x60};

// Waits for the counter to reach target; gives up after the limit (a lost datagram).
bool waitForCount(const std::atomic<uint64_t>& counter, uint64_t target, int limitMs)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    // The acquire load pairs with the release increment in the receiving threads. Yielding in
    // place of sleeping keeps the wait short while letting those threads run.
    while (counter.load(std::memory_order_acquire) < target)
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Serves as the packet receiver for both ends of a ConnectionPair. Its callbacks record that the
// connection came up and count the arrivals, which the benchmark thread polls.
class CountingReceiver : public IPacketReceiver
{
public:
    bool onPacketReceiverConnected(uintptr_t) override
    {
        connected = true;
        return true;
    }
    bool onPacketReceiverConnectFailed(uintptr_t) override { return true; }
    bool onPacketReceiverDisconnected(uintptr_t) override { return true; }
    bool onPacketReceived(uintptr_t, ReferencedBuffer* rb) override
    {
        // The buffer is released before the count goes up, so a waiter that sees the new count
        // knows this callback is done with the buffer.
        rb->__release_a_reference();
        received.fetch_add(1, std::memory_order_release);
        return true;
    }
    // Supplies the buffer for an arriving datagram from the pool. onPacketReceived gives up the
    // reference afterwards.
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uintptr_t, const uint8_t* bytes, size_t size) override
    {
        return pool.allocate(bytes, size);
    }

    BufferPool pool;
    std::atomic<uint64_t> received{0};
    std::atomic<bool> connected{false};
};

// A sending and a receiving connection on 127.0.0.1.
struct ConnectionPair
{
    // The packet pool and the two receivers are declared ahead of the connections, which hold
    // pointers to the receivers. Members are destroyed in reverse order, so the connections go
    // first.
    ThreadsafeObjectPool<BlobPacket> packets;
    CountingReceiver txSide;
    CountingReceiver rxSide;
    UdpSocketConnection tx{"bench.tx", IDatagramSocketConnection::pktPacket, &txSide, 0};
    UdpSocketConnection rx{"bench.rx", IDatagramSocketConnection::pktPacket, &rxSide, 0};
    bool ok = false;

    ConnectionPair()
    {
        for (UdpSocketConnection* u : {&tx, &rx})
        {
            u->setInterfaceName("lo");
            u->setRxAddress("127.0.0.1");
        }
        // The sender listens on 47001 and sends to 47002, where the receiver listens. The receiver
        // gets no destination, since traffic runs one way.
        tx.setRxPort(47001);
        tx.setTxAddress("127.0.0.1");
        tx.setTxPort(47002);
        rx.setRxPort(47002);
        // The receiving end starts first. If it fails, the sender is not started and ok stays
        // false.
        ok = rx.start() && tx.start();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // A successful start does not yet mean connected, because that is reported through the
        // callback. The loop polls every millisecond for up to 5 seconds and is skipped when a
        // start failed.
        while (ok && !(txSide.connected && rxSide.connected) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ok = ok && txSide.connected && rxSide.connected;
    }

    ~ConnectionPair()
    {
        tx.stop();
        rx.stop();
    }

    // Takes a packet from the pool, fills it with the payload and queues it. The call can return
    // before the datagram has left, so callers watch the receiver's count.
    void send()
    {
        IPooledPacket* p = static_cast<BlobPacket*>(packets.allocatePooledObject());
        p->assignBuffer(g_payload, sizeof(g_payload));
        tx.enqueue(p);
    }
};

// Two plain sockets and a thread that receives into a buffer of its own.
struct BarePair
{
    int txFd = socket(AF_INET, SOCK_DGRAM, 0);
    int rxFd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    std::atomic<uint64_t> received{0};
    std::atomic<bool> running{true};
    std::thread reader;
    bool ok = false;

    BarePair()
    {
        to.sin_family = AF_INET;
        to.sin_port = htons(47003);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding fails when the port is already taken, and the benchmarks then report an error
        // and do not measure.
        ok = bind(rxFd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
        reader = std::thread([this] {
            uint8_t buf[4096];
            while (running)
            {
                sockaddr_storage from;
                socklen_t len = sizeof(from);
                // Empty datagrams return 0 and are not counted, which lets the destructor use one
                // as a wake-up.
                if (recvfrom(rxFd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len) > 0)
                    received.fetch_add(1, std::memory_order_release);
            }
        });
    }

    ~BarePair()
    {
        // The flag is cleared before the empty datagram goes out, so the reader, once woken from
        // recvfrom, finds it false and leaves. The sockets are closed after the join because the
        // reader uses one of them.
        running = false;
        sendto(txFd, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        reader.join();
        close(txFd);
        close(rxFd);
    }

    void send() { sendto(txFd, g_payload, sizeof(g_payload), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)); }
};

// Keeps one datagram in flight at a time, so an iteration lasts from the send until the count
// rises. The caller passes the counter separately because the two pair types keep it in different
// places.
template <typename Pair>
void runLatency(benchmark::State& state, Pair& pair, std::atomic<uint64_t>& received)
{
    if (!pair.ok)
    {
        state.SkipWithError("sockets not ready (run inside a namespace with lo up)");
        return;
    }
    uint64_t lost = 0;
    for (auto _ : state)
    {
        // The target is taken afresh from the counter, so one lost datagram costs a single wait of
        // 200 ms and does not shift the targets that follow.
        uint64_t target = received.load() + 1;
        pair.send();
        if (!waitForCount(received, target, 200))
            lost++;
    }
    state.counters["lost"] = static_cast<double>(lost);
}

// Sends in batches and waits for each to arrive, which bounds the number of datagrams queued at
// once.
template <typename Pair>
void runThroughput(benchmark::State& state, Pair& pair, std::atomic<uint64_t>& received)
{
    if (!pair.ok)
    {
        state.SkipWithError("sockets not ready (run inside a namespace with lo up)");
        return;
    }
    uint64_t start = received.load();
    uint64_t sent = 0;
    for (auto _ : state)
    {
        uint64_t target = received.load() + BATCH;
        for (int i = 0; i < BATCH; i++)
            pair.send();
        sent += BATCH;
        // The result is ignored because losses are worked out from the totals after the loop.
        waitForCount(received, target, 200);
    }
    // The rate is based on datagrams delivered, not sent. Ten batches send 640; if 630 arrive, 630
    // items are reported and 10 as lost.
    uint64_t got = received.load() - start;
    state.SetItemsProcessed(static_cast<int64_t>(got));
    state.counters["lost"] = static_cast<double>(sent - got);
}

void BM_UdpConnectionLatency(benchmark::State& state)
{
    ConnectionPair pair;
    runLatency(state, pair, pair.rxSide.received);
}
// Wall-clock time is used because much of the work happens on other threads, which the CPU time of
// the benchmark thread would miss.
BENCHMARK(BM_UdpConnectionLatency)->UseRealTime();

void BM_BareSocketLatency(benchmark::State& state)
{
    BarePair pair;
    runLatency(state, pair, pair.received);
}
BENCHMARK(BM_BareSocketLatency)->UseRealTime();

// The pair lives for one call of the function, so its ports are released before the library calls
// it again or moves on to the next benchmark.
void BM_UdpConnectionThroughput(benchmark::State& state)
{
    ConnectionPair pair;
    runThroughput(state, pair, pair.rxSide.received);
}
BENCHMARK(BM_UdpConnectionThroughput)->UseRealTime();

void BM_BareSocketThroughput(benchmark::State& state)
{
    BarePair pair;
    runThroughput(state, pair, pair.received);
}
BENCHMARK(BM_BareSocketThroughput)->UseRealTime();
}
