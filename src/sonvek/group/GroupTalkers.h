#pragma once

#include "ConfigurationObjects.h"
#include "InboundRtpProcessor.h"
#include "RefPtr.h"
#include "ReferenceCountedObject.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>

class GroupAudioDevices;
class GroupBridging;
class GroupContext;
class GroupTalkerTraits;
class GroupTimeline;
class GroupTransmit;

// Runs on: engineMainQ; the expiry check's timer fires on the engine's timer thread and posts there.
// The talkers of an audio group: one inbound processor per SSRC, created on its first packet, retired
// to the zombies when it drains or falls silent, resurrected by a later packet or deleted at
// housekeeping. Here too: the names RTCP gives them, when reception starts and ends, the talker list,
// silencing by priority, the expiry check and the receive controls.
class GroupTalkers
{
public:
    typedef std::map<uint32_t, std::unique_ptr<InboundRtpProcessor>> ProcessorMap_t;

    GroupTalkers(GroupContext& ctx, GroupAudioDevices& devices, GroupTalkerTraits& traits, GroupTimeline& timeline,
                 GroupTransmit& transmit, GroupBridging& bridging);
    ~GroupTalkers();

    GroupTalkers(const GroupTalkers&) = delete;
    GroupTalkers& operator=(const GroupTalkers&) = delete;

    void resetForJoin();
    // The leave: no expiry check, every talker gone from the speaker and deleted.
    void stopAll();

    // One packet of a talker (decrypted, sorted as talker audio): its processor's result.
    InboundRtpProcessor::ProcessResult_t handleTalkerPacket(const uint8_t* data, size_t size, uintptr_t rxCtx,
                                                            uint64_t now);
    // An RTCP source description: the name is cached for the SSRC and given to its live talker. An
    // empty name stands for the last one seen (and becomes it).
    void noteRtcpName(uint32_t ssrc, std::string& cname);
    void expireRtcpNames(uint64_t now);

    void notifyInboundRtpProcessorDrained(uint32_t ssrc);
    void removeZombieInbounds(uint64_t ts);
    void unregisterInboundsFromOutput();
    void registerInboundsWithOutput();
    void deleteAllInbounds();
    void resolveAllAudioTraits();
    // Whether a transmission of that priority may begin over the live talkers.
    bool canTxBeginBasedOnInbounds(uint8_t myPriority) const;
    void cancelInboundCheckTimer();

    // Bridging: every talker keeps its queue and reports its audio; after a change of targets the
    // talkers start again from their next packet.
    void captureForBridging();
    void restartAfterBridgingChange();
    // The bridging tick: every live talker polled as a speaker would poll it.
    void pollForBridging(int16_t* scratch, size_t samples);

    bool muteRx();
    bool unmuteRx();
    bool setRxTag(uint16_t tag);
    bool setRxVolume(int left, int right);

    uint64_t tsOfLastRxAudio() const { return _tsOfLastRxAudio; }
    uint8_t highestPriorityOfLastRxAudio() const { return _highestPriorityOfLastRxAudio; }
    // The transmit id the last talker carried, forgotten after the configured hang.
    void expireStickyTid(uint64_t now);
    InboundRtpProcessor* find(uint32_t ssrc) const;
    size_t liveCount() const { return _inbounds.size(); }
    size_t zombieCount() const { return _inboundZombies.size(); }

private:
    friend class GroupTestAccess;

    typedef struct
    {
        uint32_t ssrc = 0;
        uint64_t lastSeen = 0;
        char rtcpCname[17] = {};
    } RtcpCnameCacheEntry_t;

    InboundRtpProcessor* talkerFor(uint32_t ssrc, uintptr_t rxCtx, bool* isNew);
    InboundRtpProcessor* addInboundProcessor(uint32_t ssrc);
    void setUpNewTalker(InboundRtpProcessor* p, uint32_t ssrc, uintptr_t rxCtx);
    void applyHeader(InboundRtpProcessor* p, const InboundRtpProcessor::ProcessOutcome_t& o, uint64_t now);
    void registerWithSpeaker(InboundRtpProcessor* p);
    void applySpecializerMute(InboundRtpProcessor* p);
    void cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor* p);
    void dropZombies(uint64_t ts);
    void makeFinalDeterminationOfRxEnded();
    void rebuildSpeakerListAndNotify();
    bool buildRxSpeakerInfo(ConfigurationObjects::GroupTalkers* talkers);
    void setInboundsSilenceBasedOnPriority();
    void flushSpeakerList();
    void sendSpeakerList(uint64_t now);
    // Takes out the zombie closest to its end, to free its place under the processor ceiling.
    std::unique_ptr<InboundRtpProcessor> takeOldestZombie();
    void afterTalkersRetired();
    void startInboundCheckTimer();
    static bool inboundCheckTimerCallbackHook(uint64_t id, const void* ctx);
    void checkForExpiredInbounds();

    GroupContext& _ctx;
    GroupAudioDevices& _devices;                        // borrowed: parts of the same group
    GroupTalkerTraits& _traits;
    GroupTimeline& _timeline;
    GroupTransmit& _transmit;
    GroupBridging& _bridging;

    ProcessorMap_t _inbounds;                           // owned
    ProcessorMap_t _inboundZombies;                     // owned
    std::set<std::pair<uint64_t, uint32_t>> _zombiesByExpiry;   // (zombie end, SSRC) of each zombie
    InboundRtpProcessor* _currentInboundProcessor = nullptr;    // borrowed from _inbounds
    std::map<uint32_t, RtcpCnameCacheEntry_t> _rtcpCnameCache;
    std::string _lastRtcpCname;
    uint64_t _inboundCheckTimer = 0;
    RefPtr<ReferenceCountedObject> _inboundCheckTimerHold;  // counted: the armed timer's reference on the group
    uint64_t _tsOfLastRxAudio = 0;
    uint8_t _highestPriorityOfLastRxAudio = 0;
    bool _needNotificationOfRxEnded = false;
    uint32_t _stickyTidValue = 0;
    uint64_t _stickyTidLastChanged = 0;
    std::string _lastSpeakerListSent;
    uint64_t _lastSpeakerListMs = 0;                    // monotonic; 0: none sent since the join
    bool _speakerListPending = false;                   // a change not yet sent
    uint16_t _currentRxTag = 0;
    uint64_t _lastRtpLogStatsTs = 0;
};
