#pragma once

#include "IDatagramSocketConnection.h"
#include "SonvekNetworkDevice.h"
#include "SonvekSemaphore.h"

#include <atomic>
#include <cstdint>
#include <thread>

// A datagram connection carried by a network device the host application registered: datagrams go
// out through the device's send on the caller's thread, and the reader thread "appTransRdr" pulls
// received ones from the device and hands each to the receiver. No queue, addresses or sockets.
// Runs on: the sender's thread (sends), its own reader thread "appTransRdr" (receives).
class AppTransport : public IDatagramSocketConnection
{
public:
    // The device's receive waits at most this long, so a stop is seen within it.
    static constexpr int READER_RECEIVE_TIMEOUT_MS = 500;
    // After a receive that failed at once, the reader pauses this long before it asks again.
    static constexpr int FAILED_RECEIVE_PAUSE_MS = 20;

    AppTransport(const char* usage, PacketType_t packetType, IPacketReceiver* pPacketReceiver,
                 uintptr_t packetReceiverCtx, PFN_SONVEK_NETWORK_DEVICE_CTL pfnCtl, uint16_t deviceId);
    // The owner stops the transport first.
    ~AppTransport() override;

    bool start() override;
    bool stop() override;
    void enqueue(IPooledPacket* p) override;
    void enqueue(ReferencedBuffer* rb) override;
    bool isQueueEmpty() override;
    // Only while the transport is not running: the reader uses the same buffer.
    int recv(IPooledPacket* p, int timeoutMs) override;

    uint16_t getDeviceId() const { return _deviceId; }

private:
    void reader();
    // A count above the buffer's size is no datagram this transport can hold: it is dropped.
    int receiveInto(int timeoutMs);

    uint16_t _deviceId;
    PFN_SONVEK_NETWORK_DEVICE_CTL _pfnCtl;
    uint8_t _rxBuff[SONVEK_MAX_DATAGRAM_SIZE];
    SonvekSemaphore _readerThreadRunning;
    SonvekSemaphore _readerThreadDone;
    std::atomic<bool> _running{false};
    std::thread _readerThread;
};
