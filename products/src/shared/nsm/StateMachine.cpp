#include "StateMachine.h"

#include "Log.h"
#include "RefPtr.h"
#include "ReferencedBuffer.h"
#include "UdpSocketConnection.h"
#include "UtilsClock.h"

#include <cstring>

namespace
{
    const char* const TAG = "nsm";
    constexpr int MULTICAST_REJOIN_SECS = 10;
    constexpr uint64_t DROP_WARNING_INTERVAL_MS = 60000;
}

namespace nsm
{
StateMachine::StateMachine()
{
    _te.setName("nsm");
}

StateMachine::~StateMachine()
{
    stop();
}

bool StateMachine::configure(ConfigurationObjects::NsmConfiguration* cfg)
{
    if (cfg != nullptr)
        _configuration = *cfg;
    return true;
}

void StateMachine::start()
{
    if (_running)
        return;
    _connected = false;
    _running = true;
    _socketConnection.reset(new UdpSocketConnection("NsmMC", IDatagramSocketConnection::pktPacket, this, 0));
    _socketConnection->setMulticastRejoinSecs(MULTICAST_REJOIN_SECS);
    const ConfigurationObjects::NsmNetworking& net = _configuration.networking;
    _socketConnection->setInterfaceName(net.interfaceName.c_str());
    _socketConnection->setRxAddress(net.address.address.c_str());
    _socketConnection->setRxPort(net.address.port);
    // The queue runs before the socket can notify, so that no notice finds it stopped.
    _te.start(TaskExecutor::DT_NORMAL);
    if (!_socketConnection->start())
    {
        LOG_E(TAG, "failed to start udp socket connection for nsm multicast");
        stop();
    }
}

void StateMachine::stop()
{
    if (!_running)
        return;
    _running = false;
    if (_socketConnection)
    {
        _socketConnection->stop();
        _socketConnection.reset();
    }
    _te.stop();
}

// The tasks hold no reference on the object: stop(), which the destructor runs first, joins the socket's
// reader and then the queue, dropping what is still queued, so no task outlives the object. Were the
// tasks to keep it alive, its last reference could go on the queue's thread or the socket's reader,
// and its teardown would then wait for the very thread it runs on.
void StateMachine::queueNotice(const char* name, bool connected)
{
    _te.submit(name, [this, name, connected]() {
        if (connected)
            LOG_D(TAG, "{%p} packet receiver is connected", this);
        else if (strcmp(name, "onPacketReceiverConnectFailed") == 0)
            LOG_W(TAG, "{%p} packet receiver connection failed", this);
        else
            LOG_D(TAG, "{%p} packet receiver disconnected", this);
        _connected = connected;
    });
}

bool StateMachine::onPacketReceiverConnected(uintptr_t /*ctx*/)
{
    queueNotice("onPacketReceiverConnected", true);
    return true;
}

bool StateMachine::onPacketReceiverConnectFailed(uintptr_t /*ctx*/)
{
    queueNotice("onPacketReceiverConnectFailed", false);
    return true;
}

bool StateMachine::onPacketReceiverDisconnected(uintptr_t /*ctx*/)
{
    queueNotice("onPacketReceiverDisconnected", false);
    return true;
}

bool StateMachine::onPacketReceived(uintptr_t /*ctx*/, ReferencedBuffer* pRb)
{
    if (pRb == nullptr)
        return true;
    RefPtr<ReferencedBuffer> buffer = RefPtr<ReferencedBuffer>::adopt(pRb);
    if (pRb->getBuffer() == nullptr || pRb->getSize() == 0)
    {
        LOG_W(TAG, "{%p} no data in inbound packet", this);
        return true;
    }
    // Droppable, so that a sender faster than the queue fills it only to its depth limit.
    if (!_te.submit("onPacketReceived", [buffer]() {}, TaskExecutor::QF_ALLOW_DROP))
        countDroppedDatagram();
    return true;
}

void StateMachine::countDroppedDatagram()
{
    uint64_t dropped = ++_droppedDatagrams;
    uint64_t now = Utils::getTickMs();
    uint64_t last = _lastDropWarningMs.load();
    if (last != 0 && now - last < DROP_WARNING_INTERVAL_MS)
        return;
    if (_lastDropWarningMs.compare_exchange_strong(last, now == 0 ? 1 : now))
        LOG_W(TAG, "{%p} inbound datagram dropped: the queue holds its limit of %zu (%llu dropped so far)", this,
              _te.getMaxDepth(), static_cast<unsigned long long>(dropped));
}

ReferencedBuffer* StateMachine::onPacketReceiverAllocateReferencedBuffer(uintptr_t /*ctx*/, const uint8_t* bytes,
                                                                          size_t size)
{
    return _inboundPacketBufferPool.allocate(bytes, size);
}
}  // namespace nsm
