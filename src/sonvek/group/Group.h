#pragma once

#include "ConfigurationObjects.h"
#include "IAudioCapturedNotification.h"
#include "IAudioEntityNotification.h"
#include "IHighResTimerNotification.h"
#include "IPacketReceiver.h"
#include "IPacketTransformerInformationProvider.h"
#include "IStreamNotifications.h"
#include "ReferenceCountedObject.h"
#include "RtpUtils.h"
#include "SmartBuffer.h"
#include "SonvekTypes.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class AudioEntity;
class AudioInput;
class AudioOutput;
class BridgingWorkObject;
class IDatagramSocketConnection;
class IEncoder;
class IGroupEngine;
class InboundRtpProcessor;
class IPooledPacket;
class Leaf;
class PCapper;
class ReferencedBuffer;
class TaskExecutor;
class Timeline;
class TimelineEvent;

namespace Crypto
{
    class Transformer;
}

namespace AudioUtils
{
    class WindowedPcmPower;
}

// One talk group of the engine: its links (a direct datagram connection, or streams on shared
// relay links), its transmit and receive state, presence, bridging and reports. It starts no thread:
// the engine calls it on "engineMainQ", and what sockets, relay links and audio devices report on
// their own threads is posted there. The engine's registry holds one reference; every posted task
// holds one more until it has run.
class Group : public ReferenceCountedObject,
              public IPacketReceiver,
              public IAudioCapturedNotification,
              public IStreamNotifications,
              public IAudioEntityNotification,
              public IPacketTransformerInformationProvider
{
public:
    typedef enum
    {
        ltUnknown = 0,
        ltDirectDatagram = 1,
        ltKestrix = 2
    } LinkType_t;

    typedef enum
    {
        csDown = 0,
        csPending = 1,      // never entered
        csUp = 2
    } ConnectionState_t;

    static const uint16_t PDGI_FLAG_JOINED;
    static const uint16_t PDGI_FLAG_CONNECTED;
    static const uint16_t PDGI_FLAG_RX_MUTED;
    static const uint16_t PDGI_FLAG_TX_MUTED;

    typedef struct _LeafTracker_t
    {
        Leaf* _leaf = nullptr;          // borrowed: the engine owns its relay links
        std::string _regKey;            // the engine's mission id
        uint16_t _streamToken = 0;      // 0 while not registered
    } LeafTracker_t;

    typedef struct _TransmissionEntryRtpState_t
    {
        uint32_t _rtpSsrc = 0;
        uint32_t _rtpTs = 0;
        uint16_t _rtpSeq = 0;
        bool _rtpMarker = false;
        bool _resetOnNextTx = false;
        uint8_t _currentTxHeaderBlock[84] = {};
        size_t _sizeOfCurrentTxHeaderBlock = 0;
        int _currentInitialHeaderBurst = 0;
        int _currentTrailingHeaderBurst = 0;
        uint64_t _currentTxStartedTs = 0;
        uint64_t _currentTxEndedTs = 0;
        ConfigurationObjects::AdvancedTxParams _currentTxParams;
        uint8_t _currentTxHeaderFlags = 0;
        _SonvekAlias_t _txAlias = {{' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}};
        _SonvekNodeId_t _txNodeId = {};
        int _countToNextExtensionSend = 0;
        IEncoder* _encoder = nullptr;   // owned
    } TransmissionEntryRtpState_t;

    // One bridged talker in a target group: a ring of one second of engine-format samples, the
    // talker's header extensions, and in multistream mode its own encoder and RTP stream.
    typedef struct _TransmissionEntry_t
    {
        TransmissionEntryRtpState_t _rtpState;
        std::vector<int16_t> _pcmBuffer;            // the ring; empty until the first audio
        size_t _pcmReadIdx = 0;
        size_t _pcmReadable = 0;
        std::mutex _pcmBufferLock;                  // the writer and the smoothing tick share the ring
        uint64_t _lastUsedTs = 0;
        uint64_t _lastWriteTs = 0;
        std::deque<ReferencedBuffer*> _headerExtensionQueue;    // counted references
        bool _bufferIsReleased = false;
        std::vector<int16_t> _transmitterWorkArea;

        // Appends under the lock; what does not fit pushes out the oldest samples.
        void writeSamples(const int16_t* samples, size_t count);
        // Takes exactly count samples under the caller's lock, or nothing.
        bool readSamplesNoLock(int16_t* dst, size_t count);
    } TransmissionEntry_t;

    // Transmitters are keyed by the source group's numeric id and the talker's SSRC: two source
    // groups may well carry the same SSRC.
    typedef std::pair<uint64_t, uint32_t> TransmitterKey_t;

    typedef struct _RtcpCnameCacheEntry_t
    {
        uint32_t ssrc = 0;
        uint64_t lastSeen = 0;
        char rtcpCname[17] = {};
    } RtcpCnameCacheEntry_t;

    typedef struct _tagAudioTraits_t
    {
        bool _muted = false;
        int _leftVolumePerc = 100;
        int _rightVolumePerc = 100;
        int _gainPerc = 0;
    } AudioTraits_t;

    typedef struct _NodeTracker_t
    {
        bool _self = false;
        uint64_t _staleAt = 0;
        std::string _json;
    } NodeTracker_t;

    // The transmit smoothing tick of the shared core timer.
    class TxSmoothingTimerNotification : public IHighResTimerNotification
    {
    public:
        void onHighResTimerPreTick(uint64_t durationNanos, uint64_t ticksSoFar) override;
        void onHighResTimerTick(uint64_t durationNanos, uint64_t ticksSoFar) override;
        void onHighResTimerPostTick(uint64_t durationNanos, uint64_t ticksSoFar) override;
        void onAddHighResTimerReference() override;
        void onReleaseHighResTimerReference() override;

        Group* _parent = nullptr;
    };

    // The bridging tick of the shared core timer.
    class BridgingTimerNotification : public IHighResTimerNotification
    {
    public:
        void onHighResTimerPreTick(uint64_t durationNanos, uint64_t ticksSoFar) override;
        void onHighResTimerTick(uint64_t durationNanos, uint64_t ticksSoFar) override;
        void onHighResTimerPostTick(uint64_t durationNanos, uint64_t ticksSoFar) override;
        void onAddHighResTimerReference() override;
        void onReleaseHighResTimerReference() override;

        Group* _parent = nullptr;
    };

    Group();
    ~Group() override;

    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // ---- identity, configuration and life ----------------------------------------------------------
    void setTaskExecutor(TaskExecutor* te) { _te = te; }
    void setEngine(IGroupEngine* engine) { _pEngine = engine; }
    void setId(const char* pszId) { _id = (pszId != nullptr) ? pszId : ""; }
    void setNumericId(uint64_t id) { _numericId = id; }
    uint64_t getNumericId() const { return _numericId; }
    const char* getId() const { return _id.c_str(); }
    const char* getName() const { return _configuration.name.c_str(); }
    ConfigurationObjects::Group::Type_t getType() const { return _configuration.type; }
    bool getJoined() const { return _joined; }
    const ConfigurationObjects::Group& getConfiguration() const { return _configuration; }

    bool configure(const ConfigurationObjects::Group* cfg,
                   ConfigurationObjects::GroupCreationDetail::CreationStatus_t* status);
    bool reconfigure(const ConfigurationObjects::Group* cfg,
                     ConfigurationObjects::GroupReconfigurationDetail::ReconfigurationStatus_t* status);
    bool setupEncryption();
    void clearEncryption();
    bool join();
    bool leave(bool notify);
    void performHousekeeping();

    // The IV table both ciphers share with lbCrypto (empty without); for checks across nodes.
    const std::vector<uint8_t>& getCryptoIvTable() const { return _cryptoIvTable; }

    bool transformToTransport(IPooledPacket* p);
    bool transformFromTransport(const uint8_t* src, size_t size, bool* transformed);
    ssize_t onPacketTransformerRequest(int requestType, const uint8_t* input, size_t inputSize, uint8_t* output,
                                       size_t outputSize) override;

    void onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event) override;

    // ---- links ---------------------------------------------------------------------------------------
    void addLeaf(Leaf* leaf, const char* regKey);
    void getLeaves(std::list<Leaf*>& leaves);
    void setupDirectDatagramConnection();
    void tearDownDirectDatagramConnection();
    void tearDownKestrixConnection();
    void openCappers();
    void closeCappers();
    bool isActiveLinkConnected();

    bool onPacketReceiverConnected(uintptr_t ctx) override;
    bool onPacketReceiverConnectFailed(uintptr_t ctx) override;
    bool onPacketReceiverDisconnected(uintptr_t ctx) override;
    bool onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb) override;
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uintptr_t ctx, const uint8_t* bytes,
                                                               size_t size) override;

    void onStreamConnected(Leaf* leaf, uint16_t token) override;
    void onStreamDisconnected(Leaf* leaf, uint16_t token, DisconnectedReason_t reason) override;
    void onStreamBlobReceived(Leaf* leaf, uint16_t token, uint8_t* bytes, size_t size) override;

    // ---- transmit --------------------------------------------------------------------------------------
    bool beginTx(uint8_t priority, uint32_t flags);
    bool beginTxAdvanced(const char* pszJsonParams, bool reBegin);
    bool endTx(int txStatus);
    bool muteTx();
    bool unmuteTx();
    void rtpReset(TransmissionEntryRtpState_t* state);
    bool setRules(const char* pszJsonParams);
    void trackInputPcmPower(const int16_t* samples, size_t count);
    void trackInputPcmPower(bool trackIt);
    double getInputPcmPower() const;
    bool canTxBeginBasedOnInbounds();
    const ConfigurationObjects::TrafficCounter& getTxTraffic() const { return _txTraffic; }

    bool onAudioCapturePreEncode(const int16_t* samples, size_t sampleCount,
                                 AudioUtils::Vad::VadResult_t vadResult) override;
    void onEncodedAudioCaptured(const uint8_t* encodedBuffer, size_t sizeEncoded, size_t samplesEncoded,
                                AudioUtils::Vad::VadResult_t vadResult) override;
    uint32_t onAudioCaptureQueryEncoderKey() override;
    int onAudioCaptureQueryEncoderFramingSize() override;
    int onAudioCaptureQueryEncoderBlockCount() override;
    bool onAudioCaptureQueryEncoderAllowDtx() override;
    void onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t rtpFramingSize,
                                    uint16_t blockCount, double smoothingTxMs) override;

    // ---- send path and transmit smoothing --------------------------------------------------------------
    void startTxTimer();
    void endTxTimer();
    // Both take over the caller's reference on p.
    void sendToNetwork(IPooledPacket* p, bool preferFastRoute, bool viaRtpSmoothingQueue, bool allowRangerPackets);
    void _internal_sendToNetwork(IPooledPacket* p, bool preferFastRoute, bool allowRangerPackets);
    void flushTxSmoothingQueue();

    // ---- receive ---------------------------------------------------------------------------------------
    bool processRtcpPacket(uintptr_t ctx, const uint8_t* data, size_t size, const void* pSource, uint32_t& ssrc, std::string& cname);
    void processRfc4733(const uint8_t* data, size_t size);
    void cancelInboundCheckTimer();
    void removeZombieInbounds(uint64_t ts);
    bool muteRx();
    bool unmuteRx();
    bool setRxTag(uint16_t tag);
    bool setRxVolume(int left, int right);
    void notifyInboundRtpProcessorDrained(uint32_t ssrc);
    void trackOutputPcmPower(bool trackIt);
    double getOutputPcmPower() const;

    // ---- blobs, raw payloads and application RTP -------------------------------------------------------
    bool sendBlob(const uint8_t* blob, size_t size, const char* pszJsonParams, bool deleteBuffer, bool internalSend);
    bool processAsBlob(uintptr_t ctx, const uint8_t* pBuffer, size_t buffSize, const void* pSource);
    bool sendRaw(const uint8_t* raw, size_t size, const char* pszJsonParams, bool deleteBuffer, bool skipRawTypeCheck);
    bool forwardRawBuffer(const uint8_t* raw, size_t size);
    bool sendRtp(const uint8_t* payload, size_t size, const char* pszJsonParams, bool deleteBuffer);
    bool registerRtpHandler(uint16_t payloadId);
    bool unregisterRtpHandler(uint16_t payloadId);
    bool processAsHandledRtp(uintptr_t ctx, const uint8_t* pBuffer, size_t buffSize, const void* pSource);

    // ---- presence -------------------------------------------------------------------------------------
    void sendPresenceAnnouncement();
    void hastenPresenceAnnouncement();
    bool updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor* pd, bool forceBeacon);
    void addGroupPresence(const ConfigurationObjects::PresenceDescriptorGroupItem* item);
    bool removeGroupPresence(const char* pszGroupId);
    bool hasPresenceGroupAffinity(const char* pszGroupId);
    void notifyAppOfPresenceChange();
    void processPresenceDescriptor(const uint8_t* data, size_t size);
    bool waitForOutboundFlush(uint64_t maxMs);

    // ---- bridging -------------------------------------------------------------------------------------
    void allocateBridgingWorkObject();
    void deallocateBridgingWorkObject();
    BridgingWorkObject* getBridgingWorkObject() { return _bridgingWorkObject; }
    void addBridgingTarget(Group* target);
    void clearBridgingTargets();
    const std::vector<Group*>& getBridgingTargets() const { return _bridgingTargets; }
    bool isBridged() const { return !_bridgingTargets.empty(); }
    // Called on a target by the capture tasks of a source group; either buffer may be null. The
    // caller keeps its references.
    void queueToTransmitter(uint64_t sourceGroupKey, uint32_t ssrc, ReferencedBuffer* rbHeaderExtension,
                            ReferencedBuffer* rbAudio);
    void removeTransmitter(uint64_t sourceGroupKey, uint32_t ssrc);
    void removeStaleTransmitters(uint64_t now);
    void removeAllTransmitters();
    size_t getBridgingTransmitterCount() const { return _bridgingTransmitters.size(); }
    void onHighResTimerTick_Bridging(uint64_t durationNanos, uint64_t ticksSoFar);

    // ---- reports and timeline --------------------------------------------------------------------------
    void generateTimelineReport(const char* pszJsonParams);
    void generateHealthReport();
    void generateStatsReport();

    // ---- inbound processor callbacks -------------------------------------------------------------------
    // What a talker's InboundRtpProcessor asks of its group. getSpecificAudioTraits and onAudioPolled
    // run on the audio thread; the rest on the engine queue.
    bool shouldIgnoreBasedOnHeaderExtension(const RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t* hdr);
    uint16_t translatedRtpPayloadTypeForInbound(uint16_t pt);
    TimelineEvent* allocateAudioEvent(ConfigurationObjects::TimelineEvent::Direction_t direction);
    bool getSpecificAudioTraits(InboundRtpProcessor* processor, bool* pMuted, int* pLeftVolumePerc,
                                int* pRightVolumePerc, int* pGain);
    void onRtpHeaderExtensionReceived(InboundRtpProcessor* processor, const uint8_t* data, size_t size);
    void onAudioPolled(InboundRtpProcessor* processor, const int16_t* samples, size_t count);
    bool isTransmitting() const { return _tx; }

    // ---- rx2: receive path ----
    // The engine-queue step of a received datagram after the link check: decryption and dispatch by
    // group type. The caller keeps the bytes.
    void processReceivedPacket(uintptr_t ctx, const uint8_t* data, size_t size);
    // Counts one receive result (an InboundRtpProcessor::ProcessResult_t) in the health report; the
    // error line and the health report go out at most once per 30 s.
    void accountReceiveResult(int processResult);
    // Resolves every live talker's traits again; called whenever the rules change.
    void resolveAllAudioTraits();
    // ---- end rx2: receive path ----
    // ---- reports: reports and power ----
    // The bytes are the caller's; the event keeps its own copy.
    void addTimelineEvent(const char* pszParams, const uint8_t* blobData, size_t blobSize);
    void updateTimelineEvent(const char* pszParams, const uint8_t* blobData, size_t blobSize);
    void deleteTimelineEvent(const char* pszParams);
    bool isPcmPowerTracked() const { return _inputPcmPowerTracker != nullptr || _outputPcmPowerTracker != nullptr; }
    // ---- reports: end ----
    // ---- payloads: blobs and presence ----
    bool isTxMuted() const { return _txMuted; }
    // The status flags of this group's item in the presence groups.
    uint16_t presenceItemStatus();
    size_t getTrackedNodeCount() const { return _nodes.size(); }
    const std::set<uint16_t>& getRegisteredRtpHandlers() const { return _registeredRtpHandlerPayloadIds; }
    // ---- end payloads ----

private:
    friend class GroupTestAccess;

    std::string connectionDetailJson(ConfigurationObjects::GroupConnectionDetail::ConnectionType_t type,
                                     const std::string& peer, bool asFailover, const std::string& reason) const;
    void runPacketReceiverConnected();
    void runPacketReceiverConnectFailed();
    void runPacketReceiverDisconnected();
    void runStreamConnected(const std::string& peer);
    void runStreamDisconnected(const std::string& peer, DisconnectedReason_t reason);
    void runAudioEntityNotification(NotificationEvent_t event);
    void announceIfPresenceGroup();
    PCapper* openCapper(const std::string& dir, const std::string& prefix, const char* direction, uint32_t maxMb);
    std::string directPeer();
    // Posts fn on the engine queue holding a reference on the group until it has run.
    bool postLinkTask(const char* name, std::function<void()> fn);
    void prepareMixedStreamHeader();
    size_t buildMixedStreamHeaderBlock();
    void unregisterInboundsFromOutput();
    void registerInboundsWithOutput();
    void deleteAllInbounds();
    void releaseTxSmoothingQueue();
    void expireRtcpCnames(uint64_t now);
    void dropStaleNodes(uint64_t now);
    void onHighResTimerTick_TxSmoothing(uint64_t durationNanos, uint64_t ticksSoFar);
    bool refuseTx(ConfigurationObjects::GroupTxDetail* detail, int status, const char* text, bool asError);
    void releaseUriAudioInput();
    void sendTxBeginNotifications();
    IPooledPacket* buildTxPacket(const uint8_t* payload, size_t size, bool withExtension);
    void enqueueOrSend(IPooledPacket* p, bool allowRangerPackets);

    // Identity, wiring and life.
    IGroupEngine* _pEngine = nullptr;                   // borrowed: the engine outlives its groups
    TaskExecutor* _te = nullptr;                        // borrowed: "engineMainQ"
    std::string _id;
    uint64_t _numericId = 0;
    ConfigurationObjects::Group _configuration;
    bool _joined = false;
    bool _leaving = false;
public:
    // Read and written by the engine's event tasks only.
    bool _stateGroupJoinedNotification = false;
    bool _stateGroupTxNotification = false;
private:
    Crypto::Transformer* _pEncryptor = nullptr;         // owned
    Crypto::Transformer* _pDecryptor = nullptr;         // owned
    std::vector<uint8_t> _cryptoIvTable;
    AudioInput* _pAudioInput = nullptr;                 // counted reference
    AudioInput* _pUriAudioInput = nullptr;              // counted reference
    AudioOutput* _pAudioOutput = nullptr;               // counted reference
    Timeline* _timeline = nullptr;                      // counted reference
    TimelineEvent* _txEvent = nullptr;                  // counted reference
    bool _dropAllIncomingPackets = false;

    // Links.
    IDatagramSocketConnection* _pSocketConnection = nullptr;            // owned through the engine
    IDatagramSocketConnection* _pRtcpSocketConnection = nullptr;
    IDatagramSocketConnection* _pPrioritySocketConnection = nullptr;
    IDatagramSocketConnection* _pCurrentTxUdpSocketConnection = nullptr;
    std::list<LeafTracker_t> _leaves;
    ConnectionState_t _directDatagramConnectionState = csDown;
    ConnectionState_t _kxConnectionState = csDown;
    LinkType_t _desiredLinkType = ltUnknown;
    LinkType_t _activeLinkType = ltUnknown;
    uint64_t _tsAtWhichToSwitchToMulticast = 0;
    PCapper* _rxCapper = nullptr;                       // owned
    PCapper* _txCapper = nullptr;                       // owned

    // Transmit.
    bool _tx = false;
    bool _txAllowedRightNow = false;
    bool _txMuted = false;
    bool _alreadyHaveEncoderInfo = false;
    uint16_t _rtpPayloadType = 0;
    uint16_t _rtpFramingSize = 0;
    uint16_t _rtpTsMultiplier = 0;
    uint16_t _rtpBlockCount = 0;
    TransmissionEntryRtpState_t _groupRtpState;
    std::deque<IPooledPacket*> _txSmoothingQueue;       // counted references
    int _txTimerInvocations = 0;
    double _smoothingTimerInterval = 0;
    size_t _pcmSamplesNeededForTransmission = 0;
    TxSmoothingTimerNotification _txSmoothingTimerNotificationInterface;
    uint64_t _lastPacketSentTs = 0;
    ConfigurationObjects::TrafficCounter _txTraffic;
    SmartBuffer<unsigned char> _encryptionBuffer;
    bool _txTimerRegistered = false;                    // the count alone can drift below its users
    uint8_t _currentTxStartBlock[84] = {};              // the header block with the start flag
    size_t _sizeOfCurrentTxStartBlock = 0;
    std::vector<uint8_t> _outboundTransformBuffer;
    std::vector<uint8_t> _rxTransformBuffer;
    AudioUtils::WindowedPcmPower* _inputPcmPowerTracker = nullptr;     // owned

    // Receive.
    std::map<uint32_t, InboundRtpProcessor*> _inbounds;                // owned
    std::map<uint32_t, InboundRtpProcessor*> _inboundZombies;          // owned
    InboundRtpProcessor* _currentInboundProcessor = nullptr;           // borrowed from _inbounds
    uint64_t _inboundCheckTimer = 0;
    uint64_t _tsOfLastRxAudio = 0;
    uint8_t _highestPriorityOfLastRxAudio = 0;
    bool _needNotificationOfRxEnded = false;
    uint32_t _stickyTidValue = 0;
    uint64_t _stickyTidLastChanged = 0;
    std::string _lastSpeakerListSent;
    uint16_t _currentRxTag = 0;
    int _jitterBufferHints = 0;
    int _jitterBufferHintReports = 0;
    double _jitterBufferHintMinLevelEma = 0;
    double _jitterBufferHintMaxLevelEma = 0;
    std::map<uint32_t, RtcpCnameCacheEntry_t> _rtcpCnameCache;
    std::string _pra_cname;
    int _pra_rfc4733NumEvents = 0;
    std::set<uint16_t> _registeredRtpHandlerPayloadIds;
    std::map<uint32_t, AudioTraits_t> _audioTraitsBySsrc;
    std::map<std::string, AudioTraits_t> _audioTraitsByNodeId;
    std::map<std::string, AudioTraits_t> _audioTraitsByAlias;
    std::vector<uint8_t> _decryptionBuffer;
    ConfigurationObjects::TrafficCounter _rxTraffic;
    uint64_t _lastRtpLogStatsTs = 0;
    AudioUtils::WindowedPcmPower* _outputPcmPowerTracker = nullptr;    // owned

    // Presence.
    ConfigurationObjects::PresenceDescriptor _outboundPd;
    uint64_t _lastPdSendTs = 0;
    uint64_t _nextPdSendTs = 0;
    bool _announceRequestMade = false;
    std::map<std::string, NodeTracker_t*> _nodes;                      // owned trackers

    // Bridging.
    BridgingWorkObject* _bridgingWorkObject = nullptr;                 // owned
    std::vector<Group*> _bridgingTargets;                              // borrowed
    std::map<TransmitterKey_t, TransmissionEntry_t*> _bridgingTransmitters;    // owned
    TransmissionEntry_t _bridgingMixingTransmissionEntry;
    std::vector<uint8_t> _bridgingTickWorkArea;
    std::vector<int16_t> _bridgingMixingWorkArea;
    BridgingTimerNotification _bridgingTimerNotificationInterface;
    bool _bridgingTimerRegistered = false;
    std::map<TransmitterKey_t, uint64_t> _bridgingRawStreamsLogged;   // bomRaw: talker streams already reported, last offer
    void removeTransmitterEntry(std::map<TransmitterKey_t, TransmissionEntry_t*>::iterator it);
    void drainBridgingTransmitters();
    size_t bridgingSamplesPerMs() const;

    // Reports.
    ConfigurationObjects::GroupHealthReport _healthReport;
    uint64_t _lastHealthReportNotification = 0;

    // ---- rx2: receive path ----
    void runPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb);
    void accountReceiveResult(int processResult, size_t detail);
    void processAudioPacket(uintptr_t ctx, const uint8_t* data, size_t size, uint64_t now);
    void forwardToBridgingTargets(const uint8_t* data, size_t size);
    int handleTalkerPacket(const uint8_t* data, size_t size, uint32_t ssrc, uint16_t seq, uintptr_t ctx, uint64_t now);
    void arbitrateAgainstOwnTransmission(InboundRtpProcessor* p, const uint8_t* data);
    InboundRtpProcessor* addInboundProcessor(uint32_t ssrc);
    void cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor* p);
    void makeFinalDeterminationOfRxEnded();
    void rebuildSpeakerListAndNotify();
    bool buildRxSpeakerInfo(ConfigurationObjects::GroupTalkers* talkers);
    void setInboundsSilenceBasedOnPriority();
    void startInboundCheckTimer();
    static bool inboundCheckTimerCallbackHook(uint64_t id, const void* ctx);
    void checkForExpiredInbounds();
    void resolveAudioTraits(InboundRtpProcessor* p);
    void forgetAudioTraits(InboundRtpProcessor* p);

    // The mixer's view of the traits: each live talker's resolved entry, written on the engine queue
    // whenever the rules or the talker's identity change, read on the audio thread.
    std::mutex _resolvedAudioTraitsLock;
    std::map<const InboundRtpProcessor*, AudioTraits_t> _resolvedAudioTraits;
    // ---- end rx2: receive path ----
    // ---- payloads: blobs and presence ----
    bool sendBlobWithInfo(const uint8_t* blob, size_t size, const ConfigurationObjects::BlobInfo& bi, bool internalSend);
    // Whether a packet handed to the send path now would reach a connection or relay stream.
    bool hasNetworkTarget() const;
    void raisePacketEvent(void (IGroupEngine::*fn)(const char*, const char*), bool internalSend);
    // ---- end payloads ----
};
