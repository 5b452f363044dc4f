#pragma once

#include "BufferPool.h"
#include "ConfigurationObjectsKestrixServer.h"
#include "IReferencedBufferQueue.h"
#include "LoopbackWakeup.h"
#include "RefPtr.h"
#include "SecretBytes.h"
#include "SmartBuffer.h"
#include "SonvekSemaphore.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IPacketReceiver;
class ReferencedBuffer;

namespace Crypto
{
    class Transformer;
}

// The link's fast media path to a relay server: one connected UDP socket carrying relay frames in
// small datagrams, sealed with a key both ends derive from a shared password, or plain without one.
// A reader thread ("skus") sets the socket up, proves the path with keep-alives and hands received
// frames to the receiver; a sender thread ("udpSocketSender") drains the bounded send queue.
class SharedKeyUdpStreamer : public IReferencedBufferQueue
{
public:
    typedef ConfigurationObjects::KestrixUdpStreaming::CryptoType_t CryptoType_t;

    static constexpr size_t MAX_QUEUED_DATAGRAMS = 1024;
    static constexpr size_t MAX_DATAGRAM_SIZE = 4096;
    static constexpr long SETUP_PAUSE_STEP_MS = 1500;
    static constexpr long MAX_SETUP_PAUSE_MS = 30000;
    static constexpr int INITIAL_KEEPALIVES = 5;

    SharedKeyUdpStreamer(const char* usage, IPacketReceiver* pPacketReceiver, uintptr_t packetReceiverCtx);
    // Stops a streamer its owner left running and releases every queued datagram.
    ~SharedKeyUdpStreamer() override;

    SharedKeyUdpStreamer(const SharedKeyUdpStreamer&) = delete;
    SharedKeyUdpStreamer& operator=(const SharedKeyUdpStreamer&) = delete;

    // Settings, taken before start().
    void setSessionId(uint64_t sessionId) { _sessionId = sessionId; }
    // The last counter the relay server saw from this engine.
    void setTxPacketCtr(uint32_t ctr) { _txPacketCtr = ctr; }
    // An empty (or null) password means plain datagrams.
    void setCryptoDetails(CryptoType_t cryptoType, const char* password, uint16_t bytesInIvField);
    void setRxPort(int port) { _rxPort = port; }
    void setTxAddress(const char* address, int desiredFamily);
    void setTxPort(int port) { _txPort = port; }
    void setTxPriority(ConfigurationObjects::TxPriority_t priority) { _txPriority = priority; }
    void setTxTtl(int ttl) { _txTtl = ttl; }
    void setKeepAliveIntervalSecs(uint64_t secs) { _keepaliveIntervalSecs = secs; }
    void setReferencedBufferTxOffset(size_t ofs) { _referencedBufferTxOffset = ofs; }

    // True when running (also when it already was); false with nothing running when the address,
    // the crypto details or the wake-up socket are unusable.
    bool start();
    // Ends both threads (the reader at once, through the kill packet) and closes the sockets.
    // Always true; a stopped streamer can be started again.
    bool stop();

    void enqueue(ReferencedBuffer* rb) override;
    bool isQueueEmpty() override;
    // Wraps the bytes of rb (null: none) into one datagram and queues it. overrideHeader, when
    // given, is used unchanged instead of a fresh data header: 15 bytes with crypto, 11 without.
    // The caller keeps its reference to rb.
    virtual void enqueue(ReferencedBuffer* rb, void* overrideHeader);

    bool isConnected() const { return _isConnected.load(); }
    // Keep-alive and timeout check, from the link's periodic housekeeping.
    void performHouseKeeping();

    // Counters for the link's statistics.
    size_t getQueuedDatagramCount();
    uint64_t getQueueOverflowDrops() const { return _queueOverflowDrops.load(); }
    // Datagrams received and dropped by the checks (size, decryption, version, counter, session,
    // op), and among them those that decrypted to less than a header.
    uint64_t getRejectedDatagramCount() const { return _rejectedDatagrams.load(); }
    uint64_t getShortPlaintextDrops() const { return _shortPlaintextDrops.load(); }

    char TAG[256];

private:
    const char* setUpCrypto();
    void dropCrypto();

    void internalReaderThread();
    // One socket set-up; false (logged) when a step failed.
    bool setUpSocket();
    // Runs until the socket fails or the streamer stops; returns the pause before the next set-up.
    long readLoop();
    void onDatagram(size_t bytesRead, const sockaddr_storage& src);
    void internalSenderThread();
    void startSendThread();
    void stopSenderThread();
    void sendKeepAlive();

    std::string _usage;
    IPacketReceiver* _pPacketReceiver;          // borrowed: the link outlives its streamer
    uintptr_t _packetReceiverCtx;
    std::atomic<uint64_t> _lastRxTs{0};         // 0: nothing accepted since the last set-up
    std::atomic<uint64_t> _lastKeepaliveSent{0};

    CryptoType_t _cryptoType = ConfigurationObjects::KestrixUdpStreaming::ctUnknown;
    std::string _cryptoPassword;                // hex text; empty: plain datagrams
    uint16_t _cryptoBytesInIvField = 0;

    std::string _txAddr;
    int _rxPort = -1;
    int _txPort = -1;
    int _desiredResolvedIpFamily = 0;
    ConfigurationObjects::TxPriority_t _txPriority = ConfigurationObjects::priVoice;
    uint64_t _keepaliveIntervalSecs = 0;
    int _txTtl = -1;

    int _socket = -1;                           // owned by the reader; the sender only sends on it
    LoopbackWakeup _wakeup;                     // open from start() to stop()
    SonvekSemaphore _readerThreadRunning;
    SonvekSemaphore _readerThreadDone;
    std::atomic<bool> _running{false};
    std::thread _readerThread;
    uint8_t* _pBuffer = nullptr;                // owned: MAX_DATAGRAM_SIZE bytes, reader only

    std::mutex _queueLock;                      // guards _queue only
    std::deque<RefPtr<ReferencedBuffer>> _queue; // finished datagrams
    SonvekSemaphore _semSignalAction;
    uint8_t _dstAddrBuff[28];
    socklen_t _dstSize = 0;

    SonvekSemaphore _senderThreadRunning;
    SonvekSemaphore _senderThreadDone;
    std::thread _senderThread;
    std::atomic<bool> _runSender{false};
    size_t _referencedBufferTxOffset = 0;
    std::atomic<bool> _isConnected{false};

    // Held by enqueue while it uses the counter, the encryptor and the outbound work area, and by
    // start and stop while they make or delete the transformers.
    std::mutex _enqueueLock;
    bool _sealed = false;                       // crypto in force: never fall back to clear text
    Crypto::Transformer* _encryptor = nullptr;  // owned, with crypto only
    Crypto::Transformer* _decryptor = nullptr;  // owned, with crypto only; reader only while running
    BufferPool _bufferPool;
    SmartBuffer<uint8_t> _outboundEncryptorWorkArea;
    SmartBuffer<uint8_t> _inboundDecryptorWorkArea;
    uint32_t _txPacketCtr = 0;                  // last counter sent
    uint32_t _rxPacketCtr = 0;                  // last counter accepted, 0: none yet; reader only
    uint64_t _sessionId = 0;
    Crypto::SecretBytes _ivField;               // the IV table both transformers borrow

    std::atomic<uint64_t> _queueOverflowDrops{0};
    std::atomic<uint64_t> _rejectedDatagrams{0};
    std::atomic<uint64_t> _shortPlaintextDrops{0};
};
