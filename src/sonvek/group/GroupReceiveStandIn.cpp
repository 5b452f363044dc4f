// Receive, talker arbitration and the inbound processors come with "Receive road". Until then a
// received packet is only written to the receive capture; no inbound processor ever exists.

#include "Group.h"

#include "ILogger.h"
#include "PCapper.h"
#include "ReferencedBuffer.h"
#include "TaskExecutor.h"

bool Group::onPacketReceived(uintptr_t, ReferencedBuffer* pRb)
{
    if (pRb == nullptr)
    {
        return false;
    }
    if (_dropAllIncomingPackets)
    {
        pRb->__release_a_reference();
        return true;
    }
    __add_a_reference();
    bool posted = _te->submit("onPacketReceived", [this, pRb]() {
        runPacketReceived(pRb);
        pRb->__release_a_reference();
        __release_a_reference();
    });
    if (!posted)
    {
        pRb->__release_a_reference();
        __release_a_reference();
    }
    return true;
}

void Group::runPacketReceived(ReferencedBuffer* pRb)
{
    if (_rxCapper != nullptr)
    {
        _rxCapper->writeRecord(pRb->getBuffer(), static_cast<uint32_t>(pRb->getSize()));
    }
}

void Group::cancelInboundCheckTimer()
{
    _inboundCheckTimer = 0;
}

void Group::removeZombieInbounds(uint64_t)
{
}

void Group::unregisterInboundsFromOutput()
{
}

void Group::registerInboundsWithOutput()
{
}

void Group::deleteAllInbounds()
{
    _inbounds.clear();
    _inboundZombies.clear();
    _currentInboundProcessor = nullptr;
}

void Group::expireRtcpCnames(uint64_t)
{
}
