#pragma once

#include "IDatagramSocketConnection.h"
#include "IPooledPacket.h"

#include <cstddef>
#include <cstdint>

class AudioInput;
class AudioOutput;
class IAudioCapturedNotification;
class IHighResTimerNotification;
class IPacketReceiver;
class Leaf;
class ReferencedBuffer;
class RtpPayloadManager;
class TaskExecutor;
class Timeline;
class TimerManager;

namespace ConfigurationObjects
{
    class EnginePolicy;
    class Identity;
}

// What a group uses of the engine. The engine sits above the groups, so a group holds this in its
// place; the engine implements it. Everything but the notifications is called on "engineMainQ".
class IGroupEngine
{
public:
    virtual ~IGroupEngine() = default;

    virtual TaskExecutor* getEngineTaskExecutor() = 0;
    virtual ConfigurationObjects::EnginePolicy* getEnginePolicy() = 0;
    virtual const ConfigurationObjects::Identity* getEngineUserIdentity() = 0;
    virtual RtpPayloadManager* getRtpPayloadManager() = 0;

    // Devices: one use more (create) or less (destroy); the caller keeps its own reference.
    virtual AudioInput* createAudioInput(int deviceId) = 0;
    virtual AudioOutput* createAudioOutput(int deviceId) = 0;
    virtual void destroyAudioInput(AudioInput* ai) = 0;
    virtual void destroyAudioOutput(AudioOutput* ao) = 0;

    // Transmit: a file input plays a "file://" URI (never shared); subscribing starts the input.
    virtual AudioInput* createAudioInput(const char* fileUri, int repeatCount) = 0;
    virtual bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) = 0;
    virtual void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) = 0;
    virtual int getInternalRate() const = 0;
    virtual int getInternalChannels() const = 0;

    // One reference for the caller, or null when the pool has none to give.
    virtual IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) = 0;

    // The shared core timer of that period; its ticks arrive on "engineMainQ".
    virtual void registerForCoreTimer(IHighResTimerNotification* subscriber, uint64_t periodNanos) = 0;
    virtual void unregisterFromHigResTimer(IHighResTimerNotification* subscriber, uint64_t periodNanos) = 0;

    // Null when the engine records no timelines; otherwise one reference for the caller.
    virtual Timeline* allocateTimeline(const char* groupId, const char* groupName) = 0;

    virtual IDatagramSocketConnection* createDirectDatagramSocketConnection(const char* transportName, const char* usage,
                                                                            IDatagramSocketConnection::PacketType_t packetType,
                                                                            IPacketReceiver* pPacketReceiver,
                                                                            uintptr_t packetReceiverCtx) = 0;
    virtual void removeDirectDatagramSocketConnection(IDatagramSocketConnection* sc) = 0;

    // Any thread: a pooled copy of the bytes with one reference for the caller, or null.
    virtual ReferencedBuffer* allocateInboundReferencedBuffer(const uint8_t* bytes, size_t size) = 0;

    // Relay link use by joined groups.
    virtual void connectLeaf(Leaf* l) = 0;
    virtual void disconnectLeaf(Leaf* l) = 0;

    // Presence and advertising of the group's state.
    virtual void updatePresenceForGroup(const char* pszId) = 0;
    virtual void advertiseGroup(const char* pszId, int type, const char* rxAddress, int rxPort, const char* txAddress,
                                int txPort) = 0;
    virtual void unadvertiseGroup(const char* pszId) = 0;

    // The group's own events; any thread, re-posted by the engine. The extra JSON may be null.
    virtual void onGroupConnected(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupConnectFailed(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupDisconnected(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupJoined(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupLeft(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupTxStarted(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupTxEnded(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupTxFailed(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupMaxTxTimeExceeded(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupTxMuted(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupTxUnmuted(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupNodeUndiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) = 0;

    // Receive: the drain notice of a talker's inbound processor (any thread; handed to the group on
    // the engine queue), and the words of the engine's system flags.
    virtual void onNotifyGroupInboundRtpProcessorDrained(const char* pszId, uint32_t ssrc) = 0;
    virtual uint64_t getSysFlagsWord(int index) = 0;

    // The engine's millisecond timers (the talkers' expiry check); null when there are none.
    virtual TimerManager* getTimerManager() { return nullptr; }
    // The receive path's events; any thread, re-posted by the engine. Texts may be null.
    virtual void onGroupRxStarted(const char*, const char*) {}
    virtual void onGroupRxEnded(const char*, const char*) {}
    virtual void onGroupRxSpeakersChanged(const char*, const char*, const char*) {}
    virtual void onGroupRxMuted(const char*, const char*) {}
    virtual void onGroupRxUnmuted(const char*, const char*) {}
    virtual void onGroupRxVolumeChanged(const char*, int, int, const char*) {}
    virtual void onGroupTxUsurpedByPriority(const char*, const char*) {}
    virtual void onGroupRawReceived(const char*, const uint8_t*, size_t, const char*) {}
    virtual void onGroupHealthReport(const char*, const char*, const char*) {}
    // The group's report answers; any thread, re-posted by the engine. The extra JSON may be null.
    virtual void onGroupStatsReport(const char* /*groupId*/, const char* /*pszStatsReportJson*/, const char* /*pszEventExtraJson*/) {}
    virtual void onGroupTimelineReport(const char* /*pszId*/, const char* /*pszReportJson*/, const char* /*pszEventExtraJson*/) {}
    virtual void onGroupTimelineReportFailed(const char* /*pszId*/, const char* /*pszEventExtraJson*/) {}
    // A talker's decoded block, copied into the engine's input-audio pool (any thread); null when
    // the pool is empty.
    virtual ReferencedBuffer* allocateInputAudioReferencedBuffer(const int16_t* samples, size_t sampleCount)
    {
        (void)samples;
        (void)sampleCount;
        return nullptr;
    }
    // Payload and node events, and when the engine's next housekeeping tick is due (monotonic ms).
    // Empty defaults, so that a test double needs only the calls it watches.
    virtual void onGroupBlobSent(const char*, const char*) {}
    virtual void onGroupBlobSendFailed(const char*, const char*) {}
    virtual void onGroupBlobReceived(const char*, const char*, const uint8_t*, size_t, const char*) {}
    virtual void onGroupRtpSent(const char*, const char*) {}
    virtual void onGroupRtpSendFailed(const char*, const char*) {}
    virtual void onGroupRtpReceived(const char*, const char*, const uint8_t*, size_t, const char*) {}
    virtual void onGroupRawSent(const char*, const char*) {}
    virtual void onGroupRawSendFailed(const char*, const char*) {}
    virtual void onGroupNodeDiscovered(const char*, const char*, const char*) {}
    virtual void onGroupNodeRediscovered(const char*, const char*, const char*) {}
    virtual uint64_t getNextHousekeepingTickTs() { return 0; }
};
