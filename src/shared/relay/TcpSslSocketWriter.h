#pragma once

#include "IReferencedBufferQueue.h"
#include "RefPtr.h"
#include "SonvekSemaphore.h"

#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

class ReferencedBuffer;

// The sending half of a relay link's TLS connection: one thread writes the queued frames in order,
// headers converted to network order, wrapped in WebSocket frames in WebSocket mode.
//
// The link's reader uses the same SSL object. Every SSL call of the link, the reader's included,
// goes through TlsSessionIo under getSslLock() on a non-blocking socket.
class TcpSslSocketWriter : public IReferencedBufferQueue
{
public:
    // The queue holds at most this many frames; beyond it the oldest stream message is dropped, a
    // control frame never.
    static constexpr size_t MAX_QUEUED_FRAMES = 1024;

    TcpSslSocketWriter();
    ~TcpSslSocketWriter() override;

    TcpSslSocketWriter(const TcpSslSocketWriter&) = delete;
    TcpSslSocketWriter& operator=(const TcpSslSocketWriter&) = delete;

    // Starts writing to ssl (borrowed: the link owns it) and returns once the thread runs; makes the
    // session's socket non-blocking. Ignored while running.
    void start(SSL* ssl);
    // Ends the thread and releases every frame still queued.
    void stop();

    void enqueue(ReferencedBuffer* b) override;
    bool isQueueEmpty() override;

    void setIsPlain(bool b) { _isPlain = b; }
    bool getIsPlain() const { return _isPlain; }
    void setIsWebSocket(bool b) { _isWebSocket = b; }
    bool getIsWebSocket() const { return _isWebSocket; }

    void clear();

    // Frames dropped because the queue was full, since construction.
    uint64_t getDroppedFrameCount() const { return _droppedFrames.load(); }

    // The one lock of the link's SSL object.
    std::mutex& getSslLock() { return _sslLock; }

private:
    void writer();
    // Writes one frame; true when the connection failed.
    bool doWrite(ReferencedBuffer* b);
    bool isStreamMessage(const ReferencedBuffer* b) const;

    SSL* _ssl = nullptr;                        // borrowed: the link frees it after stop()
    std::atomic<bool> _running{false};
    std::mutex _queueLock;                      // guards _queue
    std::deque<RefPtr<ReferencedBuffer>> _queue; // oldest first
    std::thread _writerThread;
    SonvekSemaphore _semSignalAction;
    SonvekSemaphore _semReady;
    SonvekSemaphore _semDone;
    std::atomic<bool> _isPlain{false};
    std::atomic<bool> _isWebSocket{false};
    std::mutex _writeLock;                      // held for the whole of one frame's write
    std::vector<uint8_t> _websocketFrame;       // writer thread only; reused for every frame
    std::mutex _sslLock;                        // every SSL call of the link
    std::atomic<uint64_t> _droppedFrames{0};
};
