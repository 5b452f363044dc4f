/*
 * Carries a group's outgoing packets to its links, either at once or spaced out by a smoothing
 * queue that a periodic engine timer empties one packet per tick. Both routes end in sendNow,
 * which applies the configured test impairments, sends wake-up packets after a silence, counts and
 * captures the packet, and delivers it. Whoever hands in a packet gives up its reference: it is
 * delivered, released on a simulated loss, or released with the queue on destruction. Timer users
 * pair startTxTimer with endTxTimer, because queued packets move on just through ticks or an
 * explicit flush.
 */
#include "GroupSendPath.h"

#include "Crypto.h"
#include "GroupContext.h"
#include "GroupLinks.h"
#include "GroupPacketCapture.h"
#include "IGroupEngine.h"
#include "IPooledPacket.h"
#include "Log.h"
#include "QueueAssert.h"
#include "UtilsClock.h"

#include <chrono>
#include <thread>

namespace
{
    const char* TAG = "Group";

    // Sent ahead of the first packet after a silence, so that stateful middle boxes and receivers'
    // path estimates are warm again before voice arrives.
    const uint8_t RANGER_PACKET_TO_SEND[] = {'2', '7', '5', 'R', 'R'};

    // Fractions of a millisecond survive the conversion: 2.5 ms becomes 2500000 ns.
    uint64_t smoothingPeriodNanos(double intervalMs)
    {
        return static_cast<uint64_t>(intervalMs * 1000000.0);
    }
}

GroupSendPath::GroupSendPath(GroupContext& ctx, GroupLinks& links, GroupPacketCapture& capture)
    : _ctx(ctx), _links(links), _capture(capture), _smoothingTimer(*this)
{
}

// Packets still waiting are released unsent.
GroupSendPath::~GroupSendPath()
{
    releaseTxSmoothingQueue();
}

void GroupSendPath::resetForJoin()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // With 0 here, the first packet after a join sees the whole tick count as silence, which
    // normally makes it due for ranger packets.
    _lastPacketSentTs = 0;
    _txTraffic = ConfigurationObjects::TrafficCounter();
    _txTimerInvocations = 0;
}

// ---- the smoothing timer's users -----------------------------------------------------------------

// The count alone is not trusted to say whether the timer runs: leave stops it whatever the count,
// and join starts counting again from 0 while bridging may still hold it. The flag records what was
// really done with the engine, and the count never goes below 0.
void GroupSendPath::startTxTimer()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // Counted even when the interval is 0 and no timer starts, so that each start can be matched
    // by an end.
    _txTimerInvocations++;
    if (!_txTimerRegistered && _smoothingTimerInterval > 0)
    {
        LOG_D(TAG, "{%p} %s starting tx timer at %f ms", _ctx.group(), _ctx.id().c_str(), _smoothingTimerInterval);
        _txTimerRegistered = true;
        _ctx.engine()->registerForCoreTimer(&_smoothingTimer, smoothingPeriodNanos(_smoothingTimerInterval));
    }
}

void GroupSendPath::endTxTimer()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (_txTimerInvocations > 0)
    {
        _txTimerInvocations--;
    }
    // After two starts, one end leaves the count at 1 and the timer running; the second end stops
    // it. While the group is leaving, the first end stops it.
    if (_txTimerRegistered && (_txTimerInvocations == 0 || _ctx.leaving()))
    {
        LOG_D(TAG, "{%p} %s stopping tx timer at %f ms", _ctx.group(), _ctx.id().c_str(), _smoothingTimerInterval);
        _txTimerRegistered = false;
        _ctx.engine()->unregisterFromHigResTimer(&_smoothingTimer, smoothingPeriodNanos(_smoothingTimerInterval));
    }
}

void GroupSendPath::SmoothingTimer::onHighResTimerTick(uint64_t, uint64_t)
{
    _owner.onTick();
}

// The timer is a member of this object and has no lifetime of its own, so references taken on it
// are passed to the group's context.
void GroupSendPath::SmoothingTimer::onAddHighResTimerReference()
{
    _owner._ctx.addTimerReference();
}

void GroupSendPath::SmoothingTimer::onReleaseHighResTimerReference()
{
    _owner._ctx.releaseTimerReference();
}

// ---- the queue and its tick ------------------------------------------------------------------------

void GroupSendPath::onTick()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // One packet per tick: five packets queued together at a 20 ms interval go out over five
    // ticks.
    if (!_txSmoothingQueue.empty())
    {
        IPooledPacket* p = _txSmoothingQueue.front();
        _txSmoothingQueue.pop_front();
        sendNow(p, true, true);
    }
    // Called after the send, so a packet the listener queues now waits for a later tick.
    if (_tickListener != nullptr)
    {
        _tickListener->onSmoothingTick();
    }
}

void GroupSendPath::flushTxSmoothingQueue()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // Taken before the loop, which empties the queue.
    const int n = static_cast<int>(_txSmoothingQueue.size());
    while (!_txSmoothingQueue.empty())
    {
        IPooledPacket* p = _txSmoothingQueue.front();
        _txSmoothingQueue.pop_front();
        sendNow(p, true, false);
    }
    LOG_D(TAG, "{%p} %s flushed %d packets to the network", _ctx.group(), _ctx.id().c_str(), n);
}

void GroupSendPath::releaseTxSmoothingQueue()
{
    for (IPooledPacket* p : _txSmoothingQueue)
    {
        p->release();
    }
    _txSmoothingQueue.clear();
}

// ---- sending ---------------------------------------------------------------------------------------

void GroupSendPath::sendToNetwork(IPooledPacket* p, bool preferFastRoute, bool viaRtpSmoothingQueue, bool allowRangerPackets)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // Smoothing needs a timer interval, the caller's consent and the configuration; if one is
    // absent the packet goes out directly, ahead of those still queued.
    if (_smoothingTimerInterval > 0 && viaRtpSmoothingQueue && _ctx.configuration().txAudio.enableSmoothing)
    {
        // The route and ranger choices are not stored with the packet: a tick sends it with both
        // true, a flush with rangers off.
        _txSmoothingQueue.push_back(p);
    }
    else
    {
        sendNow(p, preferFastRoute, allowRangerPackets);
    }
}

void GroupSendPath::enqueueOrSend(IPooledPacket* p, bool allowRangerPackets)
{
    sendToNetwork(p, true, true, allowRangerPackets);
}

void GroupSendPath::sendRangerPackets(bool preferFastRoute)
{
    const int count = _ctx.configuration().rangerPackets.count;
    LOG_I(TAG, "sending %d ranger packets", count);
    for (int i = 0; i < count; i++)
    {
        IPooledPacket* ranger = _ctx.engine()->allocatePooledPacket(IPooledPacket::blob);
        if (ranger == nullptr)
        {
            LOG_F(TAG, "cannot allocate ranger blob packet");
            // Gives up on the remaining rangers; the packet that triggered them is still sent.
            break;
        }
        ranger->assignBuffer(RANGER_PACKET_TO_SEND, sizeof(RANGER_PACKET_TO_SEND));
        // Rangers must be disallowed here, or sendNow would call back into this method before the
        // send time is updated and recurse without end.
        sendNow(ranger, preferFastRoute, false);
    }
}

void GroupSendPath::sendNow(IPooledPacket* p, bool preferFastRoute, bool allowRangerPackets)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    const ConfigurationObjects::Group& cfg = _ctx.configuration();
    const ConfigurationObjects::TransportImpairment& imp = cfg.txImpairment;
    if (imp.applicationPercentage > 0 && static_cast<int64_t>(Crypto::random32() % 100) <= imp.applicationPercentage)
    {
        // Loss is decided before anything is counted, so a dropped packet appears in neither the
        // traffic nor the capture and does not end a silence.
        if (imp.lossPercentage > 0 && static_cast<int64_t>(Crypto::random32() % 100) <= imp.lossPercentage)
        {
            LOG_W(TAG, "enforced tx loss impairment - dropping packet");
            p->release();
            return;
        }
        if (imp.jitterMs > 0)
        {
            // A jitterMs of 50 gives a delay of 0 to 49 ms.
            const uint32_t d = Crypto::random32() % static_cast<uint32_t>(imp.jitterMs);
            if (d > 0)
            {
                LOG_W(TAG, "enforced tx jitter impairment - delay for %ums", d);
                // Sleeps on the queue's own thread, so packet order holds but all other work on
                // that queue waits too.
                std::this_thread::sleep_for(std::chrono::milliseconds(d));
            }
        }
    }

    const ConfigurationObjects::RangerPackets& rp = cfg.rangerPackets;
    // With hangTimerSecs at 5, a gap of 5000 ms or more since the last send triggers the rangers.
    // The cast widens the value before the multiplication.
    if (allowRangerPackets && rp.count > 0 && rp.hangTimerSecs > 0 &&
        Utils::getTickMs() - _lastPacketSentTs >= static_cast<uint64_t>(rp.hangTimerSecs) * 1000)
    {
        sendRangerPackets(preferFastRoute);
    }

    // Size and buffer are read before deliver, as the packet is not to be touched after it is
    // handed over.
    _txTraffic.packets++;
    _txTraffic.bytes += p->getSize();
    _capture.writeTx(p->getBuffer(), p->getSize());
    _links.deliver(p, preferFastRoute);
    _lastPacketSentTs = Utils::getTickMs();
}

// Polls every millisecond and returns whether the links' queue emptied in time; a wait of 0 checks
// once. It blocks the queue's thread, so no smoothing tick runs meanwhile, and packets in the
// smoothing queue are not considered: flush them first if they must go out.
bool GroupSendPath::waitForOutboundFlush(uint64_t maxMsWait)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    const uint64_t start = Utils::getTickMs();
    for (;;)
    {
        const bool empty = _links.isOutboundQueueEmpty();
        if (empty || Utils::getTickMs() - start >= maxMsWait)
        {
            return empty;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
