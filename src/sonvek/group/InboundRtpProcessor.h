#pragma once

#include "Attacher.h"
#include "ConfigurationObjects.h"
#include "IAudioSource.h"
#include "PooledPacketHolder.h"
#include "RefPtr.h"
#include "RtpPacket.h"
#include "RtpUtils.h"
#include "SonvekTypes.h"
#include "TimelineEvent.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class Group;
class IDecoder;
class IGroupEngine;
class Timeline;

// Runs on: engineMainQ (process); the speaker's mixer polls it there too, and the tests from threads
// of their own, so the queue is guarded by its lock. One talker of a group, keyed by its SSRC: its
// jitter buffer and decoder. Packets are decoded once and wait in sequence order with their PCM until
// the speaker's mixer (or the bridging tick) polls them out. The group's talkers own it.
class InboundRtpProcessor : public IAudioSource, public Attacher
{
public:
    typedef enum
    {
        prOk = 0,
        prNotRtp = 1,
        prIgnoredInternal = 2,
        prDecryptionFailed = 3,
        prIgnoredSubchannelTag = 4,
        prNoPayload = 5,
        prUnsupportedDecoder = 6,
        prDecodeFailed = 7,
        prCannotAllocatePacket = 8,
        prCannotLoadRtp = 9,
        prDecoderStartFailed = 10,
        prLatePacketDiscarded = 11,
        prJitterBufferFailedInsertion = 12,
        prCannotDeserializePresence = 13,
        prGeneralFailure = 14,
        prTransformationFailed = 15,
        prIgnoredBasedOnHeaderExtension = 16,
        prCannotAllocateInboundProcessor = 17
    } ProcessResult_t;

    typedef enum
    {
        iagpAnonymousAlias = 0,
        iagpSsrcInHex = 1
    } InboundAliasGenerationPolicy_t;

    // What one packet did: its result, and what it changed of the talker as the group sees it.
    typedef struct _ProcessOutcome_t
    {
        ProcessResult_t result = prOk;
        bool containsAudio = false;
        bool flagsChanged = false;
        bool priorityChanged = false;
        bool idChanged = false;
        bool nodeIdChanged = false;
        bool rxEnded = false;
        bool rxRestarted = false;
        bool tidChanged = false;

        bool headerChanged() const { return flagsChanged || priorityChanged || idChanged || nodeIdChanged; }
    } ProcessOutcome_t;

    typedef struct _Stats_t
    {
        size_t _minRtpSamplesInQueue = 0;
        size_t _maxRtpSamplesInQueue = 0;
        size_t _totalSamplesTrimmed = 0;
        size_t _underruns = 0;
        size_t _overruns = 0;           // reported, never counted
        size_t _samplesInQueue = 0;
        uint64_t _totalPacketsReceived = 0;
        uint64_t _totalPacketsLost = 0;
        uint64_t _totalPacketsDiscarded = 0;
        double _jitter = 0.0;           // smoothed packet spacing, ms
    } Stats_t;

    InboundRtpProcessor(IGroupEngine* engine, Group* group, uint32_t ssrc);
    ~InboundRtpProcessor() override;

    InboundRtpProcessor(const InboundRtpProcessor&) = delete;
    InboundRtpProcessor& operator=(const InboundRtpProcessor&) = delete;

    void getSourceAudioTraits(bool* pMuted, int* pLeftVolumePerc, int* pRightVolumePerc, int* pGain) override;
    size_t pollSourceAudio(int16_t* pSamples, size_t maxSamples, bool mixIntoDestination) override;

    // One decrypted RTP packet of this SSRC; engine queue only.
    ProcessOutcome_t process(const uint8_t* pBuffer, size_t size);

    bool canBeRemoved(uint64_t currentTs);
    bool isLastTsAgedAway(uint64_t currentTs, uint64_t multiplier);
    void onTransitionedToZombieState();
    void onTransitionedFromZombieState();
    // The decoders of a retired talker pass to the new talker that takes its place, reset and kept
    // for their payload types: building a decoder (its rate converter's filter among it) costs far
    // more than the rest of a processor, and a flood of invented SSRCs would otherwise build one per
    // packet on the engine queue.
    typedef std::map<uint16_t, std::unique_ptr<IDecoder>> DecoderSet_t;
    DecoderSet_t releaseDecoders();
    void adoptDecoders(DecoderSet_t decoders);

    void setRtpProfile(const ConfigurationObjects::RtpProfile& profile);
    void setTimeline(Timeline* timeline, int maxRecordingMs);
    void setRxTag(uint16_t tag) { _rxTag = tag; }
    void setRxMuted(bool muted) { _rxMuted = muted; }
    bool getRxMuted() const { return _rxMuted; }
    void setDeliverSilence(bool silence) { _deliverSilence = silence; }
    bool getDeliverSilence() const { return _deliverSilence; }
    void setForcedInboundPriority(int priority) { _forcedInboundPriority = priority; }
    void setAnonymousAlias(const _SonvekAlias_t* alias);
    void setInboundAliasGenerationPolicy(InboundAliasGenerationPolicy_t policy) { _inboundAliasGenerationPolicy = policy; }
    void enableQueue(bool enable) { _enableQueue = enable; }
    void setNotifyGroupOnActivity(bool notify) { _notifyGroupOnActivity = notify; }
    void setZombieTs(uint64_t ts) { _zombieTs = ts; }
    uint64_t getZombieTs() const { return _zombieTs; }
    void setHasBeenRegisteredWithAudioOutput(bool registered) { _hasBeenRegisteredWithAudioOutput = registered; }
    bool getHasBeenRegisteredWithAudioOutput() const { return _hasBeenRegisteredWithAudioOutput; }
    void setCachedAlias(const char* alias);

    uint32_t getSsrc() const { return _ssrc; }
    // Runs on engineMainQ, as process does.
    uint64_t getPayloadTypeSwitchDrops() const { return _payloadTypeSwitchDrops; }
    const std::string& getId() const { return _id; }
    const RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t& getCachedSonvekHeader() const { return _cachedSonvekHeader; }
    bool getRxEnded() const { return _rxEnded; }
    bool isSignaled() const { return _isSignalled; }
    TimelineEvent* getRxAudioEvent() const { return _audioRxEvent.get(); }

    void releaseRxEvent();
    void cacheStats();
    Stats_t getCachedStats();
    void logStats();
    void showInfo(const char* message);

    // Samples of the engine's internal format in one millisecond: the unit of every level.
    size_t getSamplesPerMs() const { return _samplesPerMs; }

private:
    typedef struct _QueueEntry_t
    {
        PooledPtr<RtpPacket> _packet;   // one pool reference
        uint64_t _wallClockArrivalTs = 0;
        int64_t _seqArrivalDistance = 0;
        int64_t _rtpTsArrivalDistance = 0;
    } QueueEntry;

    struct CloseFile
    {
        void operator()(FILE* f) const { fclose(f); }
    };

    // The steps of process, in order; each under the queue lock.
    bool readHeaderExtension(const uint8_t* pBuffer, size_t size, uint64_t now, uint16_t* packetTag,
                             ProcessOutcome_t* out);
    void applyIdentityRules(ProcessOutcome_t* out);
    ProcessResult_t prepareDecoder(uint16_t pt, uint64_t now);
    ProcessResult_t decodeIntoPacket(const uint8_t* pBuffer, size_t size, PooledPtr<RtpPacket>* packet, size_t* decoded);
    void detectNewTalkSpurt(bool marker, uint16_t seq, uint32_t ts);
    void trackArrival(uint64_t now, bool marker, uint16_t seq, uint32_t ts);
    ProcessResult_t queuePacket(PooledPtr<RtpPacket>& packet, uint64_t now, uint16_t seq);

    void stopDecoder();
    void resetQueueNoLock();
    void recomputeLevelsNoLock();
    size_t optimalOutputBlockSizeNoLock() const;
    void trimQueueIfNecessaryNoLock(uint64_t now);
    void setReleasedNoLock(bool released, const char* where, int line);
    void deliver(int16_t*& dst, size_t k, bool mixIntoDestination);
    void releaseCurrentEntryNoLock();
    void recordInboundAudioNoLock(const int16_t* pcm, size_t n, bool headerChanged);
    uint64_t inactivityReference(uint64_t* threshold) const;

    std::string _id;
    IGroupEngine* _pEngine = nullptr;           // borrowed: the engine outlives its groups
    Group* _pGroup = nullptr;                   // borrowed: the group owns this processor
    std::unique_ptr<IDecoder> _pDecoder;        // owned; stopped before it goes
    DecoderSet_t _idleDecoders;                 // owned: earlier payload types, kept started
    uint64_t _switchWindowStartMs = 0;          // monotonic
    uint32_t _switchesInWindow = 0;
    uint64_t _payloadTypeSwitchDrops = 0;       // packets dropped for switching too often
    Timeline* _timeline = nullptr;              // borrowed from the group
    int _maxRecordingMs = 0;
    RefPtr<TimelineEvent> _audioRxEvent;        // counted
    bool _notifyWhenDrained = false;
    bool _enableQueue = true;
    int _forcedInboundPriority = 0;
    volatile bool _deliverSilence = false;
    size_t _polledCount = 0;
    size_t _totalPolledSize = 0;
    bool _isSignalled = false;
    std::mutex _queueLock;                      // guards the queue, the current entry and the statistics
    std::list<QueueEntry> _queue;
    QueueEntry _currentQueueEntry;
    size_t _availablePcm = 0;
    const int16_t* _pcmSrc = nullptr;
    uint32_t _ssrc = 0;
    bool _queueReleased = false;
    uint16_t _lastSeqReceived = 0;
    uint16_t _lastSeqExtracted = 0;
    uint32_t _lastTsReceived = 0;
    uint32_t _lastTsExtracted = 0;
    uint64_t _lastWallClockOnReceive = 0;
    uint64_t _lastTsAudioWasReceived = 0;
    uint64_t _lastTxStartedReceived = 0;
    uint32_t _latePacketSequenceRange = 0;
    uint32_t _latePacketTimestampRange = 0;
    size_t _underrunDecrementAger = 0;
    size_t _successfulDeliveriesMsBeforeUnderrunsAreReduced = 0;
    size_t _consecutiveMarkers = 0;
    uint64_t _tsOfMaxExceeded = 0;
    uint64_t _lastOverflowWarningMs = 0;        // monotonic; the warning goes out once per interval
    uint64_t _overflowsSinceWarning = 0;
    RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t _cachedSonvekHeader;
    bool _cachedAliasChanged = false;
    bool _rxEnded = false;
    volatile uint16_t _rxTag = 0;
    bool _hasBeenRegisteredWithAudioOutput = false;
    Stats_t _stats;
    Stats_t _cachedStats;
    _SonvekAlias_t _anonymousAlias = {};
    uint64_t _zombieTs = 0;
    ConfigurationObjects::RtpProfile _rtpProfile;
    std::unique_ptr<FILE, CloseFile> _csvLogFile;   // owned
    volatile bool _rxMuted = false;
    ProcessResult_t _preloadedProcessResult = prOk;
    char _tag[64] = {};
    InboundAliasGenerationPolicy_t _inboundAliasGenerationPolicy = iagpAnonymousAlias;
    volatile bool _notifyGroupOnActivity = false;
    size_t _samplesPerMs = 8;
};
