#pragma once

#include "BufferPool.h"
#include "ConfigurationObjectsServices.h"
#include "IPacketReceiver.h"
#include "ReferenceCountedObject.h"
#include "TaskExecutor.h"

#include <atomic>
#include <cstdint>
#include <memory>

class UdpSocketConnection;

namespace nsm
{
// A network state machine skeleton: it listens on its own UDP address ("NsmMC"), records whether
// the socket is connected and discards every datagram. Reference counted: hold it through RefPtr.
// Runs on: start() and stop() on the owner's thread; the socket's notices and datagrams arrive on the
// socket's threads and every state change happens on the object's own queue. Queued tasks do not keep
// the object alive: its last reference may go at any time, on the owner's thread, without stop().
class StateMachine : public ReferenceCountedObject, public IPacketReceiver
{
public:
    StateMachine();
    ~StateMachine() override;

    virtual bool configure(ConfigurationObjects::NsmConfiguration* cfg);
    virtual void start();
    virtual void stop();

    bool onPacketReceiverConnected(uintptr_t ctx) override;
    bool onPacketReceiverConnectFailed(uintptr_t ctx) override;
    bool onPacketReceiverDisconnected(uintptr_t ctx) override;
    bool onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb) override;
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uintptr_t ctx, const uint8_t* bytes,
                                                               size_t size) override;

    bool isRunning() const { return _running; }
    bool isConnected() const { return _connected.load(); }
    // The receive pool's counters: every buffer a datagram took is back once it was discarded.
    void getInboundPoolStats(IPoolBase::PoolStats_t* stats) { _inboundPacketBufferPool.getStats(stats); }
    // Datagrams the queue refused at its depth limit.
    uint64_t getDroppedDatagrams() const { return _droppedDatagrams.load(); }

private:
    void queueNotice(const char* name, bool connected);
    void countDroppedDatagram();

    ConfigurationObjects::NsmConfiguration _configuration;
    bool _running = false;
    TaskExecutor _te;                                       // owned: the object's own queue
    std::unique_ptr<UdpSocketConnection> _socketConnection; // owned: "NsmMC"
    BufferPool _inboundPacketBufferPool;
    std::atomic<bool> _connected{false};                    // written on _te, read by anyone
    std::atomic<uint64_t> _droppedDatagrams{0};             // raised on the socket's reader
    std::atomic<uint64_t> _lastDropWarningMs{0};            // monotonic; one warning per interval
};
}  // namespace nsm
