#pragma once

#include "ConfigurationObjects.h"
#include "IHighResTimerNotification.h"

#include <cstddef>
#include <cstdint>
#include <deque>

class GroupContext;
class GroupLinks;
class GroupPacketCapture;
class IPooledPacket;

// What else runs on the transmit smoothing tick: the bridging transmitters of a target group.
class ISmoothingTickListener
{
public:
    virtual ~ISmoothingTickListener() = default;
    virtual void onSmoothingTick() = 0;
};

// Runs on: engineMainQ (the smoothing ticks of the engine's core timer arrive there too). Where every
// packet of a group leaves: impairment, ranger packets, counters and capture, then the active link.
// Voice may wait in the smoothing queue, drained one packet per tick while the timer has users.
class GroupSendPath
{
public:
    GroupSendPath(GroupContext& ctx, GroupLinks& links, GroupPacketCapture& capture);
    ~GroupSendPath();

    GroupSendPath(const GroupSendPath&) = delete;
    GroupSendPath& operator=(const GroupSendPath&) = delete;

    void setTickListener(ISmoothingTickListener* listener) { _tickListener = listener; }
    // The encoder's smoothing interval; 0 sends every packet at once.
    void setSmoothingInterval(double ms) { _smoothingTimerInterval = ms; }
    double getSmoothingInterval() const { return _smoothingTimerInterval; }
    void resetForJoin();

    // All three take over the caller's reference on p.
    void sendToNetwork(IPooledPacket* p, bool preferFastRoute, bool viaRtpSmoothingQueue, bool allowRangerPackets);
    void sendNow(IPooledPacket* p, bool preferFastRoute, bool allowRangerPackets);
    // Voice: through the smoothing queue when the group smooths.
    void enqueueOrSend(IPooledPacket* p, bool allowRangerPackets);

    void flushTxSmoothingQueue();
    void releaseTxSmoothingQueue();

    // The smoothing timer's users: a transmission and each bridged talker.
    void startTxTimer();
    void endTxTimer();

    // Blocks the queue up to maxMs until the connection and relay links have sent what they hold.
    bool waitForOutboundFlush(uint64_t maxMs);

    const ConfigurationObjects::TrafficCounter& getTxTraffic() const { return _txTraffic; }

private:
    // The smoothing tick of the shared core timer; a registered timer keeps the group alive.
    class SmoothingTimer : public IHighResTimerNotification
    {
    public:
        explicit SmoothingTimer(GroupSendPath& owner) : _owner(owner) {}
        void onHighResTimerPreTick(uint64_t, uint64_t) override {}
        void onHighResTimerTick(uint64_t durationNanos, uint64_t ticksSoFar) override;
        void onHighResTimerPostTick(uint64_t, uint64_t) override {}
        void onAddHighResTimerReference() override;
        void onReleaseHighResTimerReference() override;

    private:
        GroupSendPath& _owner;
    };

    void onTick();
    void sendRangerPackets(bool preferFastRoute);

    GroupContext& _ctx;
    GroupLinks& _links;                             // borrowed: a part of the same group
    GroupPacketCapture& _capture;                   // borrowed: a part of the same group
    ISmoothingTickListener* _tickListener = nullptr;    // borrowed: a part of the same group

    std::deque<IPooledPacket*> _txSmoothingQueue;   // one pool reference each, released when sent or dropped
    double _smoothingTimerInterval = 0;
    SmoothingTimer _smoothingTimer;
    int _txTimerInvocations = 0;
    bool _txTimerRegistered = false;                // the count alone can drift below its users
    uint64_t _lastPacketSentTs = 0;
    ConfigurationObjects::TrafficCounter _txTraffic;
};
