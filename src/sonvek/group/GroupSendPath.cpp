// Where every packet of a group leaves: impairment, ranger packets, counters and capture, then the
// direct connection or one copy per relay stream. Voice may wait in the smoothing queue, drained
// one packet per tick of the engine's shared core timer. All on "engineMainQ".

#include "Group.h"

#include "Crypto.h"
#include "IDatagramSocketConnection.h"
#include "IGroupEngine.h"
#include "ILogger.h"
#include "IPooledPacket.h"
#include "Leaf.h"
#include "PCapper.h"
#include "ReferencedBuffer.h"
#include "UtilsClock.h"

#include <chrono>
#include <thread>

namespace
{
    const char* TAG = "Group";

    // Sent ahead of the first packet after a silence, so that stateful middle boxes and receivers'
    // path estimates are warm again before voice arrives.
    const uint8_t RANGER_PACKET_CONTENT[] = {'2', '7', '5', 'R', 'R'};

    uint64_t smoothingPeriodNanos(double intervalMs)
    {
        return static_cast<uint64_t>(intervalMs * 1000000.0);
    }
}

// ---- the smoothing timer's users -----------------------------------------------------------------

// The count alone is not trusted to say whether the timer runs: leave stops it whatever the count,
// and join starts counting again from 0 while bridging may still hold it. The flag records what was
// really done with the engine, and the count never goes below 0.
void Group::startTxTimer()
{
    _txTimerInvocations++;
    if (!_txTimerRegistered && _smoothingTimerInterval > 0)
    {
        if (g_logger) g_logger->d(TAG, "{%p} %s starting tx timer at %f ms", this, _id.c_str(), _smoothingTimerInterval);
        _txTimerRegistered = true;
        _pEngine->registerForCoreTimer(&_txSmoothingTimerNotificationInterface,
                                       smoothingPeriodNanos(_smoothingTimerInterval));
    }
}

void Group::endTxTimer()
{
    if (_txTimerInvocations > 0)
    {
        _txTimerInvocations--;
    }
    if (_txTimerRegistered && (_txTimerInvocations == 0 || _leaving))
    {
        if (g_logger) g_logger->d(TAG, "{%p} %s stopping tx timer at %f ms", this, _id.c_str(), _smoothingTimerInterval);
        _txTimerRegistered = false;
        _pEngine->unregisterFromHigResTimer(&_txSmoothingTimerNotificationInterface,
                                            smoothingPeriodNanos(_smoothingTimerInterval));
    }
}

void Group::TxSmoothingTimerNotification::onHighResTimerPreTick(uint64_t, uint64_t) {}

void Group::TxSmoothingTimerNotification::onHighResTimerTick(uint64_t durationNanos, uint64_t ticksSoFar)
{
    _parent->onHighResTimerTick_TxSmoothing(durationNanos, ticksSoFar);
}

void Group::TxSmoothingTimerNotification::onHighResTimerPostTick(uint64_t, uint64_t) {}

// A registered timer keeps its group alive until it is unregistered.
void Group::TxSmoothingTimerNotification::onAddHighResTimerReference()
{
    _parent->__add_a_reference();
}

void Group::TxSmoothingTimerNotification::onReleaseHighResTimerReference()
{
    _parent->__release_a_reference();
}

// ---- the queue and its tick ------------------------------------------------------------------------

void Group::onHighResTimerTick_TxSmoothing(uint64_t, uint64_t)
{
    if (!_txSmoothingQueue.empty())
    {
        IPooledPacket* p = _txSmoothingQueue.front();
        _txSmoothingQueue.pop_front();
        _internal_sendToNetwork(p, true, true);
    }
    drainBridgingTransmitters();
}

void Group::flushTxSmoothingQueue()
{
    const int n = static_cast<int>(_txSmoothingQueue.size());
    while (!_txSmoothingQueue.empty())
    {
        IPooledPacket* p = _txSmoothingQueue.front();
        _txSmoothingQueue.pop_front();
        _internal_sendToNetwork(p, true, false);
    }
    if (g_logger) g_logger->d(TAG, "{%p} %s flushed %d packets to the network", this, _id.c_str(), n);
}

void Group::releaseTxSmoothingQueue()
{
    for (IPooledPacket* p : _txSmoothingQueue)
    {
        p->release();
    }
    _txSmoothingQueue.clear();
}

// ---- sending ---------------------------------------------------------------------------------------

void Group::sendToNetwork(IPooledPacket* p, bool preferFastRoute, bool viaRtpSmoothingQueue, bool allowRangerPackets)
{
    if (_smoothingTimerInterval > 0 && viaRtpSmoothingQueue && _configuration.txAudio.enableSmoothing)
    {
        _txSmoothingQueue.push_back(p);
    }
    else
    {
        _internal_sendToNetwork(p, preferFastRoute, allowRangerPackets);
    }
}

void Group::_internal_sendToNetwork(IPooledPacket* p, bool preferFastRoute, bool allowRangerPackets)
{
    const ConfigurationObjects::TransportImpairment& imp = _configuration.txImpairment;
    if (imp.applicationPercentage > 0 && static_cast<int64_t>(Crypto::random32() % 100) <= imp.applicationPercentage)
    {
        if (imp.lossPercentage > 0 && static_cast<int64_t>(Crypto::random32() % 100) <= imp.lossPercentage)
        {
            if (g_logger) g_logger->w(TAG, "enforced tx loss impairment - dropping packet");
            p->release();
            return;
        }
        if (imp.jitterMs > 0)
        {
            const uint32_t d = Crypto::random32() % static_cast<uint32_t>(imp.jitterMs);
            if (d > 0)
            {
                if (g_logger) g_logger->w(TAG, "enforced tx jitter impairment - delay for %ums", d);
                std::this_thread::sleep_for(std::chrono::milliseconds(d));
            }
        }
    }

    const ConfigurationObjects::RangerPackets& rp = _configuration.rangerPackets;
    if (allowRangerPackets && rp.count > 0 && rp.hangTimerSecs > 0 &&
        Utils::getTickMs() - _lastPacketSentTs >= static_cast<uint64_t>(rp.hangTimerSecs) * 1000)
    {
        if (g_logger) g_logger->i(TAG, "sending %d ranger packets", rp.count);
        for (int i = 0; i < rp.count; i++)
        {
            IPooledPacket* ranger = _pEngine->allocatePooledPacket(IPooledPacket::blob);
            if (ranger == nullptr)
            {
                if (g_logger) g_logger->f(TAG, "cannot allocate ranger blob packet");
                break;
            }
            ranger->assignBuffer(RANGER_PACKET_CONTENT, sizeof(RANGER_PACKET_CONTENT));
            _internal_sendToNetwork(ranger, preferFastRoute, false);
        }
    }

    _txTraffic.packets++;
    _txTraffic.bytes += p->getSize();
    if (_txCapper != nullptr)
    {
        _txCapper->writeRecord(p->getBuffer(), static_cast<uint32_t>(p->getSize()));
    }

    if (_pCurrentTxUdpSocketConnection != nullptr)
    {
        _pCurrentTxUdpSocketConnection->enqueue(p);
    }
    else if (!_leaves.empty())
    {
        ReferencedBuffer* rb = _pEngine->allocateInboundReferencedBuffer(p->getBuffer(), p->getSize());
        p->release();
        if (rb != nullptr)
        {
            for (LeafTracker_t& lt : _leaves)
            {
                if (lt._streamToken == 0)
                {
                    if (g_logger) g_logger->w(TAG, "cannot send media, stream token = 0");
                    continue;
                }
                lt._leaf->sendStreamBlob(lt._streamToken, rb, preferFastRoute);
            }
            rb->__release_a_reference();
        }
    }
    else
    {
        p->release();
    }

    _lastPacketSentTs = Utils::getTickMs();
}

bool Group::waitForOutboundFlush(uint64_t maxMsWait)
{
    const uint64_t start = Utils::getTickMs();
    for (;;)
    {
        bool empty = false;
        if (_pSocketConnection != nullptr)
        {
            empty = _pSocketConnection->isQueueEmpty();
            for (LeafTracker_t& lt : _leaves)
            {
                if (lt._streamToken != 0 && !lt._leaf->isOutboundQueueEmpty())
                {
                    empty = false;
                }
            }
        }
        if (empty || Utils::getTickMs() - start >= maxMsWait)
        {
            return empty;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
