#include "StateMachine.h"

#include "Log.h"
#include "RefPtr.h"
#include "ReferencedBuffer.h"
#include "UdpSocketConnection.h"

#include <cstring>

namespace
{
    const char* const TAG = "nsm";
    constexpr int MULTICAST_REJOIN_SECS = 10;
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

void StateMachine::queueNotice(const char* name, bool connected)
{
    // The references go with the task: a task the queue refuses or drops still releases them.
    RefPtr<StateMachine> self(this);
    _te.submit(name, [self, name, connected]() {
        StateMachine* sm = self.get();
        if (connected)
            LOG_D(TAG, "{%p} packet receiver is connected", sm);
        else if (strcmp(name, "onPacketReceiverConnectFailed") == 0)
            LOG_W(TAG, "{%p} packet receiver connection failed", sm);
        else
            LOG_D(TAG, "{%p} packet receiver disconnected", sm);
        sm->_connected = connected;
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
    RefPtr<StateMachine> self(this);
    _te.submit("onPacketReceived", [self, buffer]() {});
    return true;
}

ReferencedBuffer* StateMachine::onPacketReceiverAllocateReferencedBuffer(uintptr_t /*ctx*/, const uint8_t* bytes,
                                                                          size_t size)
{
    return _inboundPacketBufferPool.allocate(bytes, size);
}
}  // namespace nsm
