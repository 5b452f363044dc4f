#pragma once

#include "OpenSslHolders.h"

#include <openssl/ssl.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What every worker needs to know about the run; fixed before the workers start.
struct LoadPlan_t
{
    sockaddr_storage address{};
    socklen_t addressLen = 0;
    std::string serverName;     // SNI; empty sends none
    size_t leaves = 0;
    double rate = 0;            // leaves started per second over all workers
    int64_t startMs = 0;        // steady clock of leaf 0's start
    int handshakeTimeoutMs = 30000;
    // Streaming: with a stream id every leaf says hello and registers it; the sender (leaf 0) then
    // sends sendRate stream messages per second of payloadBytes while counters.sending is set, each
    // carrying its send time, and every other leaf records the delay of each one it receives.
    std::string stream;
    double sendRate = 0;
    size_t payloadBytes = 200;
    // WebSocket leaves: after the TLS handshake each leaf upgrades the link with a GET of this path
    // and then carries every relay frame in one masked binary frame, bytes inverted, as the engine's
    // WebSocket link does.
    bool webSocket = false;
    std::string webSocketPath = "/";
    // UDP receivers: every leaf but the sender offers the relay's encrypted UDP media path with this
    // crypto type (1 AES-256-CBC, 3 ChaCha20, both with the IV in front), binds its session with a
    // keep-alive, switches its media to UDP and takes stream messages as datagrams. 0: TLS only.
    int udpCryptoType = 0;
};

// Outcomes over all workers. A leaf is either refused (no TLS session came up) or connected;
// a connected leaf the relay ends before the client closes it is dropped.
struct LoadCounters_t
{
    std::atomic<uint64_t> started{0};
    std::atomic<uint64_t> connected{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> dropped{0};

    std::atomic<uint64_t> registered{0};
    std::atomic<uint64_t> refusedRegistrations{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> sendsSkipped{0};     // the sender's link was still busy with earlier bytes
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> udpBound{0};          // leaves whose keep-alive the relay answered
    std::atomic<uint64_t> udpDelivered{0};      // stream messages that came as datagrams
    std::atomic<uint64_t> udpUnreadable{0};     // datagrams that did not open under the leaf's key
    std::atomic<bool> sending{false};

    std::mutex reasonLock;      // guards the two texts
    std::string firstRefusal;
    std::string firstDrop;

    uint64_t settled() const { return connected + refused; }
    // Drops read first: a leaf counts as connected before it can be dropped, so this never wraps.
    uint64_t open() const
    {
        uint64_t d = dropped;
        return connected - d;
    }
    void noteRefusal(const std::string& why);
    void noteDrop(const std::string& why);
};

// One epoll thread driving its share of the leaves: leaf i belongs to worker i % count and starts
// at startMs + i / rate. Leaves are plain TLS clients that read and discard whatever arrives.
class LoadWorker
{
public:
    LoadWorker(const LoadPlan_t& plan, SSL_CTX* ctx, size_t index, size_t count, LoadCounters_t& counters);
    ~LoadWorker();

    bool start();
    // Closes every leaf and ends the thread; the leaves still open then are not drops.
    void stop();
    // Delays of the stream messages this worker's leaves received, in microseconds (after stop()).
    const std::vector<uint32_t>& latenciesUs() const { return _latenciesUs; }

private:
    enum class State_t
    {
        idle,
        connecting,
        handshaking,
        established,
        closed
    };

    struct Leaf_t
    {
        int fd = -1;
        OpenSsl::Ssl ssl;
        State_t state = State_t::idle;
        int64_t deadlineMs = 0;     // end of the handshake allowance
        uint32_t events = 0;        // what epoll watches now
        std::vector<uint8_t> rx;    // bytes of frames not yet whole
        std::vector<uint8_t> tx;    // bytes the link did not take yet
        uint16_t token = 0;         // the relay's token for the stream, once registered
        bool upgraded = false;      // WebSocket leaves: the relay answered the upgrade
        std::string acceptValue;    // WebSocket leaves: the answer the upgrade must carry
        // UDP receivers: the media socket (connected to the relay's), the session the relay
        // announced, the key derived from its key material, and the counter of what this end sends.
        int udpFd = -1;
        uint64_t udpSession = 0;
        uint8_t udpKey[32] = {};
        uint32_t udpTxCtr = 0;
        bool udpEnabled = false;
        int64_t udpNextKeepaliveMs = 0;     // until the relay answers one, keep-alives are repeated
    };

    void run();
    void startLeaf(Leaf_t& leaf);
    void onEvents(Leaf_t& leaf, uint32_t events);
    void continueHandshake(Leaf_t& leaf);
    void readAll(Leaf_t& leaf);
    void watch(Leaf_t& leaf, uint32_t events);
    void refuse(Leaf_t& leaf, const std::string& why);
    void drop(Leaf_t& leaf, const std::string& why);
    void release(Leaf_t& leaf);
    void expireHandshakes(int64_t now);
    void onEstablished(Leaf_t& leaf);
    void queueFrame(Leaf_t& leaf, uint16_t op, uint32_t txn, const uint8_t* payload, size_t size);
    bool flush(Leaf_t& leaf);
    void onFrames(Leaf_t& leaf);
    void onRelayFrame(Leaf_t& leaf, const uint8_t* f, size_t size);
    void startUpgrade(Leaf_t& leaf);
    // False when the upgrade answer is not whole yet or the leaf was dropped over it.
    bool finishUpgrade(Leaf_t& leaf);
    void sayHelloAndRegister(Leaf_t& leaf);
    bool isUdpReceiver(const Leaf_t& leaf) const;
    void onUdpAnnouncement(Leaf_t& leaf, const std::string& body);
    void onUdpReadable(Leaf_t& leaf);
    bool sendUdp(Leaf_t& leaf, uint8_t op, const uint8_t* content, size_t size);
    void sendUdpKeepalive(Leaf_t& leaf, int64_t nowMs);
    void repeatUnansweredKeepalives(int64_t nowMs);
    uint64_t tagOf(const Leaf_t& leaf, bool udp) const;
    void sendDue(int64_t nowMs);

    const LoadPlan_t& _plan;
    SSL_CTX* _ctx;                      // borrowed: outlives every worker
    LoadCounters_t& _counters;          // borrowed
    size_t _index;
    size_t _count;
    std::vector<Leaf_t> _leaves;        // this worker's share, in start order
    size_t _nextToStart = 0;
    size_t _handshaking = 0;
    int _epoll = -1;
    int _wake = -1;                     // eventfd written by stop()
    std::atomic<bool> _stopping{false};
    std::thread _thread;
    std::vector<uint32_t> _latenciesUs;
    std::vector<uint8_t> _wsScratch;    // one decoded WebSocket payload at a time
    std::vector<uint8_t> _udpScratch;   // one datagram's plaintext at a time
    OpenSsl::CipherCtx _cipher;         // this worker's datagrams
    int64_t _sendStartMs = 0;
    uint64_t _sentHere = 0;
};

int64_t steadyNs();

int64_t steadyMs();
