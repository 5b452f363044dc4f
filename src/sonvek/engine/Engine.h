#pragma once

#include "AudioDeviceInventory.h"
#include "BlobPacket.h"
#include "BufferPool.h"
#include "ConfigurationObjects.h"
#include "IAudioDeviceEngine.h"
#include "IAudioRecordingNotifications.h"
#include "IBridgeNotifications.h"
#include "IDatagramSocketConnection.h"
#include "IDiscoveryListener.h"
#include "IEngineAudioFormat.h"
#include "IEngineNotifications.h"
#include "IGroupEngine.h"
#include "IGroupNotifications.h"
#include "IGroupTimelineEventNotifier.h"
#include "IHighResTimerNotification.h"
#include "IKestrixNotifications.h"
#include "ILeafNotifications.h"
#include "IPooledPacket.h"
#include "HighResolutionTimer.h"
#include "ReferenceCountedObject.h"
#include "RtpPacket.h"
#include "SonvekAudioDevice.h"
#include "SonvekNetworkDevice.h"
#include "SonvekTypes.h"
#include "SysProcessMonitor.h"
#include "TaskExecutor.h"
#include "ThreadsafeObjectPool.h"
#include "TimerManager.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class AndroidMicrophone2;
class AndroidSpeaker2;
class AudioEntity;
class AudioInput;
class AudioOutput;
class Bridge;
class CachedAudioResource;
class CertStore;
class DiscoveryManager;
class Group;
class IAudioCapturedNotification;
class IPacketReceiver;
class Leaf;
class LoadableModule;
class Recording;
class ReferencedBuffer;
class RtpPayloadManager;
class TimelineManager;
struct sqlite3;

// The one voice engine of the process: its queues, policy, identity, pools, core timers, device
// registries and everything it owns. The API layer creates it, runs performInitialization, the
// setters, setUserIdentity and setPolicy, then start; at the end stop, performCleanup and delete.
// Almost every operation copies its arguments into a task on "engineMainQ"; slow file and
// database work goes to "slowIo".
class Engine : public IGroupNotifications,
               public ILeafNotifications,
               public IDiscoveryListener,
               public IPooledPacket::IAllocator,
               public IGroupTimelineEventNotifier,
               public IEngineNotifications,
               public IAudioRecordingNotifications,
               public IHighResTimerNotification,
               public IEngineAudioFormat,
               public IAudioDeviceEngine,
               public IGroupEngine
{
public:
    static constexpr int SYSFLAG_INDEX_0 = 0;
    static constexpr int SYSFLAG_INDEX_1 = 1;
    static constexpr int SYSFLAG_INDEX_2 = 2;
    static constexpr int SYSFLAG_INDEX_3 = 3;
    static constexpr int SYSFLAG_INDEX_4 = 4;
    static constexpr int SYSFLAG_INDEX_5 = 5;
    static constexpr int SYSFLAG_INDEX_6 = 6;
    static constexpr int SYSFLAG_INDEX_7 = 7;
    static constexpr int SYSFLAG_INDEX_8 = 8;
    static constexpr int SYSFLAG_INDEX_9 = 9;
    static constexpr int SYSFLAG_WORD_COUNT = 10;
    static constexpr uint64_t SYSFLAG_FLAG_0 = 1ULL << 0;
    static constexpr uint64_t SYSFLAG_FLAG_1 = 1ULL << 1;
    static constexpr uint64_t SYSFLAG_FLAG_2 = 1ULL << 2;
    static constexpr uint64_t SYSFLAG_FLAG_3 = 1ULL << 3;
    static constexpr uint64_t SYSFLAG_FLAG_4 = 1ULL << 4;
    static constexpr uint64_t SYSFLAG_FLAG_5 = 1ULL << 5;
    static constexpr uint64_t SYSFLAG_FLAG_6 = 1ULL << 6;
    static constexpr uint64_t SYSFLAG_FLAG_7 = 1ULL << 7;
    static constexpr uint64_t SYSFLAG_FLAG_8 = 1ULL << 8;
    static constexpr uint64_t SYSFLAG_FLAG_9 = 1ULL << 9;
    static constexpr uint64_t SYSFLAG_FLAG_10 = 1ULL << 10;
    static constexpr uint64_t SYSFLAG_FLAG_11 = 1ULL << 11;
    static constexpr uint64_t SYSFLAG_FLAG_12 = 1ULL << 12;
    static constexpr uint64_t SYSFLAG_FLAG_13 = 1ULL << 13;
    static constexpr uint64_t SYSFLAG_FLAG_14 = 1ULL << 14;
    static constexpr uint64_t SYSFLAG_FLAG_15 = 1ULL << 15;

    // The engine's version text, as adverts and the API report it.
    static constexpr const char* VERSION_TEXT = "1.255.9095";

    // The hardware id and name of the virtual output device that plays into nothing.
    static constexpr const char* NULL_OUTPUT_DEVICE_ID = "76964560-4910-4523-9F06-0CA9ADCB7490";
    static constexpr const char* NULL_OUTPUT_DEVICE_MANUFACTURER = "Quillon";

    // Decoding scratch area shared by the RTP packets the engine hands out, in samples.
    static constexpr size_t PCM_DECODING_BUFFER_SAMPLES = 40000;

    // One entry of the audio device registry; the registry holds one reference on each.
    class RegistryAudioDevice : public ReferenceCountedObject
    {
    public:
        ~RegistryAudioDevice() override = default;

        ConfigurationObjects::AudioDeviceDescriptor _descriptor;
        PFN_SONVEK_AUDIO_DEVICE_CTL _pfnCtl = nullptr;  // the application's callback; null but for ADADs
        int32_t _useCount = 0;
    };

    // One entry of the network device registry; the registry holds one reference on each.
    class RegistryNetworkDevice : public ReferenceCountedObject
    {
    public:
        ~RegistryNetworkDevice() override = default;

        ConfigurationObjects::NetworkDeviceDescriptor _descriptor;
        PFN_SONVEK_NETWORK_DEVICE_CTL _pfnCtl = nullptr;
        int32_t _useCount = 0;
    };

    typedef std::unordered_map<std::string, Group*> GroupMapById_t;
    typedef std::unordered_map<uint64_t, Group*> GroupMapByKey_t;
    typedef std::map<std::string, Bridge*> BridgeMapById_t;
    typedef std::list<Leaf*> LeafList_t;

    Engine();
    // Frees nothing held by pointer and stops nothing: stop and performCleanup have done that.
    ~Engine() override;

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- initialization and clean-up -------------------------------------------------------------
    void performInitialization();
    void initialize();
    void setTempStoragePath(const char* pszTempStoragePath);
    void setCertStore(CertStore* pCertStore);
    void performCleanup();
    void deinitialize();

    // ---- identity, mission id and policy ---------------------------------------------------------
    void setUserIdentity(const char* pszJson);
    // True once the id is stored; false when the main queue did not run the task (stopped engine).
    bool setMissionId(const char* pszId);
    bool setPolicy(const char* pszJson);
    void checkAndDefaultTuningValue(const char* nm, uint32_t* var, uint32_t invalidValue, uint32_t defaultValue);
    // The mission text, or empty when no certificate and key can be had (from the store file when
    // one is named, otherwise from the policy). Reads the policy without a lock, on the caller's thread.
    std::string generateMission(const char* hash, int audioGroupCount, const char* kxAddress, const char* name,
                                const char* certStoreFn, const char* certStorePwd, const char* certStoreElement);

    // ---- start and stop ----------------------------------------------------------------------------
    bool start();
    void stop();
    void _internal_stop();
    void clearAllTimers();

    // ---- subscribers ---------------------------------------------------------------------------------
    void setEngineNotificationSubscriber(IEngineNotifications* subscriber);
    void setGroupNotificationSubscriber(IGroupNotifications* subscriber);
    void setBridgeNotificationSubscriber(IBridgeNotifications* subscriber);
    void setKestrixNotificationSubscriber(IKestrixNotifications* subscriber);
    void setAudioRecordingNotificationSubscriber(IAudioRecordingNotifications* subscriber);

    // ---- core high-resolution timers ---------------------------------------------------------------
    // Both may be called from any thread, also from inside a tick of the same period.
    void registerForCoreTimer(IHighResTimerNotification* fn, uint64_t durationNanos) override;
    void unregisterFromHigResTimer(IHighResTimerNotification* fn, uint64_t durationNanos) override;
    void startTimer(uint64_t durationNanos);
    void stopTimer(uint64_t durationNanos);
    static bool highResTimerCallbackHook(const void* ctx, uint64_t durationNanos);
    void notifyHighResTimerRegistrants(uint64_t durationNanos);

    // ---- pools -------------------------------------------------------------------------------------
    IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) override;
    ReferencedBuffer* allocateInboundReferencedBuffer(const uint8_t* bytes, size_t size);
    ReferencedBuffer* allocateInputAudioReferencedBuffer(const int16_t* samples, size_t sampleCount) override;
    RtpPayloadManager* getRtpPayloadManager() override;

    // ---- audio device registry ---------------------------------------------------------------------
    void buildAudioDeviceRegistry(bool clearTheRegistry);
    // The caller holds _audioDeviceRegistryLock.
    void mergeAudioDeviceRegistry(std::vector<AudioUtils::_AudioDeviceInfo_t>* inputs,
                                  std::vector<AudioUtils::_AudioDeviceInfo_t>* outputs);
    void refreshAudioDevices();
    // The caller holds _audioDeviceRegistryLock.
    void clearAudioDeviceRegistry();
    void getAudioDevicesJson(std::string* jsonString);
    // The caller holds _audioDeviceRegistryLock.
    void _internal_getAudioDevicesJson(std::string* result);

    // ---- what the parts below the engine read ------------------------------------------------------
    int getInternalRate() const override;
    int getInternalChannels() const override;
    const ConfigurationObjects::EnginePolicy& getPolicy() const { return _policy; }
    const ConfigurationObjects::Identity& getUserIdentity() const { return _userIdentity; }
    const _SonvekNodeId_t& getBinaryNodeId() const { return _binaryNodeId; }
    // Read on "engineMainQ", where setMissionId writes it.
    const std::string& getMissionId() const { return _missionId; }
    int getMaxTxSecs() const { return _maxTxSecs; }
    uint64_t getSysFlags(int index) const;
    bool isSysFlagSet(int index, uint64_t flag) const;
    bool isStarted() const { return _started.load(); }
    TaskExecutor* getTaskExecutor() const { return _te; }
    TaskExecutor* getSlowIoTaskExecutor() const { return _slowIoTe; }
    DiscoveryManager* getDiscoveryManager() const { return _discoveryManager; }
    const std::string& getDatabaseFilename() const { return _databaseFilename; }
    // What the timeline store's cleaning notice sets, through the API layer's hook.
    void setDatabaseNeedsCleaning() { _databaseNeedsCleaning.exchange(true); }

    // ---- group and bridge control (built with the group layer) -----------------------------------
    void createGroup(const char* pszJsonConfiguration);
    void deleteGroup(const char* pszId);
    void deleteAllGroups();
    void joinGroup(const char* pszId);
    void leaveGroup(const char* pszId);
    void leaveAllGroups();
    void reconfigureGroup(const char* pszId, const char* pszJsonParams);
    Group* getGroup(const char* pszId);
    Group* getGroup(uint64_t numericId);
    void beginGroupTx(const char* pszId, int txPriority, uint32_t txFlags);
    void beginGroupTxAdvanced(const char* pszId, const char* pszJsonParams, bool reBegin);
    void endGroupTx(const char* pszId);
    void muteGroupRx(const char* pszId);
    void unmuteGroupRx(const char* pszId);
    void muteGroupTx(const char* pszId);
    void unmuteGroupTx(const char* pszId);
    void setGroupRxTag(const char* pszId, uint16_t tag);
    void setGroupRxVolume(const char* pszId, int left, int right);
    void setGroupRules(const char* pszId, const char* pszJsonParams);
    void sendGroupBlob(const char* pszId, uint8_t* blob, size_t size, const char* pszJsonParams);
    void sendGroupRtp(const char* pszId, uint8_t* payload, size_t size, const char* pszJsonParams);
    void sendGroupRaw(const char* pszId, uint8_t* raw, size_t size, const char* pszJsonParams);
    void registerGroupRtpHandler(const char* pszId, uint16_t payloadId);
    void unregisterGroupRtpHandler(const char* pszId, uint16_t payloadId);
    void createBridge(const char* pszJsonConfiguration);
    void deleteBridge(const char* pszId);
    void deleteAllBridges();
    Bridge* getBridge(const char* pszId);

    // ---- group notifications -------------------------------------------------------------------------
    void onGroupCreated(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupCreateFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupDeleted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupConnected(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupConnectFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupDisconnected(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupJoined(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupJoinFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupLeft(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxStarted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxEnded(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxUsurpedByPriority(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupMaxTxTimeExceeded(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRxStarted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRxEnded(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRxSpeakersChanged(const char* pszId, const char* pszGroupTalkerJson, const char* pszEventExtraJson) override;
    void onGroupRxMuted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRxUnmuted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxMuted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxUnmuted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupMembershipCountChanged(const char* pszId, size_t newCount, const char* pszEventExtraJson) override;
    void onGroupNodeDiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) override;
    void onGroupNodeRediscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) override;
    void onGroupNodeUndiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) override;
    void onGroupAssetDiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) override;
    void onGroupAssetRediscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) override;
    void onGroupAssetUndiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) override;
    void onGroupBlobSent(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupBlobSendFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupBlobReceived(const char* pszId, const char* pszBlobInfoJson, const uint8_t* pbBlob, size_t blobSize, const char* pszEventExtraJson) override;
    void onGroupRtpSent(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRtpSendFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRtpReceived(const char* pszId, const char* pszRtpHeaderJson, const uint8_t* pbPayload, size_t payloadSize, const char* pszEventExtraJson) override;
    void onGroupRawSent(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRawSendFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRawReceived(const char* pszId, const uint8_t* pbRaw, size_t rawSize, const char* pszEventExtraJson) override;
    void onGroupTimelineEventStarted(const char* groupId, const char* pszEventJson, const char* pszEventExtraJson) override;
    void onGroupTimelineEventUpdated(const char* groupId, const char* pszEventJson, const char* pszEventExtraJson) override;
    void onGroupTimelineEventEnded(const char* groupId, const char* pszEventJson, const char* pszEventExtraJson) override;
    void onGroupTimelineReport(const char* pszId, const char* pszReportJson, const char* pszEventExtraJson) override;
    void onGroupTimelineReportFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTimelineGroomed(const char* groupId, const char* pszEventListJson, const char* pszEventExtraJson) override;
    void onGroupHealthReport(const char* groupId, const char* pszHealthReportJson, const char* pszEventExtraJson) override;
    void onGroupHealthReportFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupStatsReport(const char* groupId, const char* pszStatsReportJson, const char* pszEventExtraJson) override;
    void onGroupStatsReportFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRxVolumeChanged(const char* pszId, int leftLevelPerc, int rightLevelPerc, const char* pszEventExtraJson) override;
    void onGroupRxDtmf(const char* pszId, const char* pszDtmfJson, const char* pszEventExtraJson) override;
    void onGroupReconfigured(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupReconfigurationFailed(const char* pszId, const char* pszEventExtraJson) override;

    // ---- relay link notifications -------------------------------------------------------------------
    void onLeafPausingConnectionAttempt(Leaf* l, void* ctx, const nlohmann::json* rcd) override;
    void onLeafConnecting(Leaf* l, void* ctx, const nlohmann::json* rcd) override;
    void onLeafConnected(Leaf* l, void* ctx, const nlohmann::json* rcd) override;
    void onLeafDisconnected(Leaf* l, void* ctx, const nlohmann::json* rcd) override;
    void onLeafRoundtripReport(Leaf* l, void* ctx, const nlohmann::json* rcd) override;

    // ---- discovery listener --------------------------------------------------------------------------
    void onAssetDiscovered(const char* pszId, const char* pszNodeJson) override;
    void onAssetRediscovered(const char* pszId, const char* pszNodeJson) override;
    void onAssetUndiscovered(const char* pszId, const char* pszNodeJson) override;
    void onGroupDiscovered(const char* pszId, const char* pszGroupJson) override;
    void onGroupRediscovered(const char* pszId, const char* pszGroupJson) override;
    void onGroupUndiscovered(const char* pszId, const char* pszGroupJson) override;
    void onForwardCorvaneQueryToActiveDiscoveryManager(const char* pszCorvaneJson) override;
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* pszTwwConfig,
                                                           const char* pszVgConfig) override;

    // ---- recording notifications ---------------------------------------------------------------------
    void onAudioRecordingStarted(const char* pszId, const char* pEventExtraJson) override;
    void onAudioRecordingFailed(const char* pszId, const char* pEventExtraJson) override;
    void onAudioRecordingEnded(const char* pszId, const char* pEventExtraJson) override;

    // ---- engine notifications ------------------------------------------------------------------------
    void onEngineStarted(const char* pEventExtraJson) override;
    void onEngineStopped(const char* pEventExtraJson) override;
    void onEngineAudioDevicesRefreshed(const char* pEventExtraJson) override;
    void onEngineGroupByGroupPcmPowerLevels(const char* pEventExtraJson) override;
    void onEngineAudioDeviceEvent(const char* pEventExtraJson) override;

    // ---- the engine as a core timer subscriber -------------------------------------------------------
    void onHighResTimerPreTick(uint64_t durationNanos, uint64_t ticksSoFar) override;
    void onHighResTimerTick(uint64_t durationNanos, uint64_t ticksSoFar) override;
    void onHighResTimerPostTick(uint64_t durationNanos, uint64_t ticksSoFar) override;
    void onAddHighResTimerReference() override;
    void onReleaseHighResTimerReference() override;

private:
    friend class EngineTestAccess;

    struct _TimerRegistrantTracker_t
    {
        IHighResTimerNotification* _notificationFn = nullptr;   // borrowed; one reference taken through it
        uint64_t _ticksSoFar = 0;
    };

    struct _TimerTracker_t
    {
        bool _running = false;
        HighResolutionTimer _timer;
        std::vector<_TimerRegistrantTracker_t> _registrants;    // in registration order
    };

    struct _DelayedAudioInputStop_t
    {
        AudioInput* ai = nullptr;
        uint64_t ts = 0;
    };

    struct _RecordingTracker_t
    {
        AudioInput* ai = nullptr;
        Recording* r = nullptr;
    };

    void addRegistryDeviceLocked(const AudioUtils::_AudioDeviceInfo_t& info,
                                 ConfigurationObjects::AudioDeviceDescriptor::Direction_t direction);
    void deleteTracker(_TimerTracker_t* tracker, uint64_t durationNanos);
    bool isRegisteredForCoreTimer(const _TimerTracker_t* tracker, uint64_t durationNanos,
                                  IHighResTimerNotification* fn);
    void deliverCoreTimerCycle(uint64_t durationNanos);
    void runStartTask();

    TaskExecutor* _te = nullptr;                        // owned: "engineMainQ"
    TaskExecutor* _slowIoTe = nullptr;                  // owned: "slowIo"
    std::atomic<bool> _started{false};                  // read by the tick threads without a lock
    uint64_t _sysFlags[SYSFLAG_WORD_COUNT] = {};
    int _maxTxSecs = 0;
    ConfigurationObjects::EnginePolicy _policy;
    ConfigurationObjects::Identity _userIdentity;
    _SonvekNodeId_t _binaryNodeId = {};
    std::string _missionId;
    std::string _tempStoragePath;
    CertStore* _pCertStore = nullptr;                   // borrowed: the API layer owns the store
    IEngineNotifications* _pEN = nullptr;               // borrowed: subscribers outlive the engine
    IGroupNotifications* _pGN = nullptr;
    IBridgeNotifications* _pBN = nullptr;
    IAudioRecordingNotifications* _pARN = nullptr;
    IKestrixNotifications* _pKXN = nullptr;
    GroupMapById_t _groupsById;                         // owned groups
    GroupMapByKey_t _groupsByKey;
    uint64_t _nextGroupId = 0;
    BridgeMapById_t _bridgesById;                       // owned bridges
    LeafList_t _leaves;                                 // owned relay links
    RtpPayloadManager* _rtpPayloadManager = nullptr;    // owned: from initialize to deinitialize
    DiscoveryManager* _discoveryManager = nullptr;      // counted reference
    TimelineManager* _timelineManager = nullptr;        // owned while started with timelines on
    TimerManager _timerManager;
    std::recursive_mutex _timersWithALockMutex;         // guards _timersWithALock and every tracker in it
    std::unordered_map<uint64_t, _TimerTracker_t*> _timersWithALock;   // owned trackers
    bool _houseKeeperRunning = false;
    uint64_t _houseKeeperTimer = 0;
    std::atomic<uint64_t> _lastHouseKeeperTs{0};
    uint64_t _lastQueueCheck = 0;
    uint64_t _lastTimelineManagerHousekeeping = 0;
    uint64_t _lastTDiscoveryManagerHousekeeping = 0;
    uint64_t _lastLeafRtCheck = 0;
    uint64_t _lastDatabaseCleanup = 0;
    std::atomic<bool> _databaseNeedsCleaning{true};
    sqlite3* _primaryDatabase = nullptr;                // owned while started
    std::string _databaseFilename;
    bool _databaseMaintenanceRequired = false;
    uint64_t _nextStatusReportTs = 0;
    Sys::ProcessMonitor _processMonitor;
    ThreadsafeObjectPool<RtpPacket> _rtpPacketPool;
    ThreadsafeObjectPool<BlobPacket> _blobPacketPool;
    BufferPool _inputAudioBufferPool;
    BufferPool _inboundPacketBufferPool;
    int16_t _pcmDecodingBuffer[PCM_DECODING_BUFFER_SAMPLES] = {};
    std::vector<LoadableModule*> _externalCodecs;       // owned modules
    std::map<std::string, CachedAudioResource*> _cachedAudioResources;     // counted references
    std::map<uint64_t, AudioInput*> _audioInputs;
    std::map<uint64_t, AudioOutput*> _audioOutputs;
    std::list<_DelayedAudioInputStop_t> _audioInputsQueuedForStop;
    std::recursive_mutex _audioDeviceRegistryLock;      // guards the audio device registry and its counters
    std::map<int16_t, RegistryAudioDevice*> _audioDeviceRegistry;         // one reference each
    std::map<int16_t, RegistryNetworkDevice*> _networkDeviceRegistry;     // one reference each
    int32_t _nextEngineAudioDeviceId = 0;
    uint64_t _nextEngineAudioDeviceBaseId = 0;
    int32_t _nextEngineNetworkDeviceId = 0;
    std::unordered_map<std::string, _RecordingTracker_t> _recordings;

    // ---- audio and network device plumbing -----------------------------------------------------------
    // What the devices use of the engine (the rest of IAudioDeviceEngine is declared above).
public:
    TaskExecutor* getEngineTaskExecutor() override { return _te; }
    ConfigurationObjects::EnginePolicy* getEnginePolicy() override { return &_policy; }

    // Application audio devices; called on the application's threads.
    int16_t audioDeviceRegister(const char* jsonConfiguration, PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl);
    int16_t audioDeviceUnregister(int16_t deviceId);
    int16_t audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* buffer, size_t samples);
    int16_t audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t samples);
    // Borrowed pointers: valid only while the caller keeps the engine queue busy.
    AudioOutput* getSpeaker(int16_t deviceId, int16_t instanceId);
    AudioInput* getMicrophone(int16_t deviceId, int16_t instanceId);
    // The host's push and pull of the Java-layer Android devices; never called on "engineMainQ".
    void onWriteAndroidMicrophoneAudio(ReferencedBuffer* rb);
    int16_t onReadAndroidSpeakerAudio(int16_t* buffer, size_t samples);

    // The factory of shared speakers and microphones; runs on "engineMainQ".
    AudioOutput* createAudioOutput(int deviceId);
    AudioOutput* createAudioOutputByName(const char* nm);
    void destroyAudioOutput(AudioOutput* ao);
    AudioInput* createAudioInput(int deviceId);
    AudioInput* createAudioInput(const char* fileUri, int repeatCount);
    void destroyAudioInput(AudioInput* ai);

    // Capture subscriptions, the delayed microphone closure and the platform audio system.
    bool subscribeToAudioInput(AudioInput* pInput, IAudioCapturedNotification* target) override;
    void unsubscribeFromAudioInput(AudioInput* pInput, IAudioCapturedNotification* target) override;
    void addDelayedAudioInput(const char* src, AudioInput* ai);
    // The housekeeper's check: stops every queued microphone whose time has come.
    void checkOnDelayedAudioInputs(uint64_t nowMs);
    void stopAllDelayedAudioInputs();
    int audioSystemInit();
    void audioSystemShutdown();

    // Audio files cached by their exact URI text; the caller releases the reference it gets.
    CachedAudioResource* getAudioResource(const char* uri);
    void releaseAudioResources();

    // File recordings of the default microphone; both wait for their work on "engineMainQ".
    void beginFileRecording(const char* jsonParams);
    void endFileRecording(const char* pszId);

    // Application network devices and the direct datagram transports.
    int16_t networkDeviceRegister(const char* jsonConfiguration, PFN_SONVEK_NETWORK_DEVICE_CTL pfnCtl);
    int16_t networkDeviceUnregister(int16_t deviceId);
    IDatagramSocketConnection* createDirectDatagramSocketConnection(const char* transportName, const char* usage,
                                                                    IDatagramSocketConnection::PacketType_t packetType,
                                                                    IPacketReceiver* pPacketReceiver,
                                                                    uintptr_t packetReceiverCtx);
    void removeDirectDatagramSocketConnection(IDatagramSocketConnection* sc);

    // Clean-up: gives back the uses still held on speakers and microphones, ends recordings and
    // empties the network device registry.
    void releaseDevicesAtCleanup();

private:
    static uint64_t entityKey(uint64_t baseId, int deviceId, int instanceId);
    // Under _audioDeviceRegistryLock: the entry asked for, else the default of the direction, with
    // one reference for the caller; null when there is none.
    RegistryAudioDevice* resolveAudioDeviceLocked(int deviceId, bool forInput);
    void openPcmDump(AudioEntity* entity, bool forInput, const std::string& deviceText);
    void configureEntity(AudioEntity* entity, int deviceId, const ConfigurationObjects::AudioDeviceDescriptor& d,
                         bool denoise);
    void internalBeginFileRecording(const std::string& jsonParams);
    void internalEndFileRecording(const std::string& id);
    void endAllFileRecordings();

    std::mutex _delayedAudioInputsLock;                 // guards _audioInputsQueuedForStop
    std::mutex _networkDeviceRegistryLock;              // guards _networkDeviceRegistry and its counter
    std::mutex _cachedAudioResourcesLock;               // guards _cachedAudioResources

    // ==== engine life: primary database, housekeeper and watchdogs, codec modules, status report,
    // discovery and platform notices ====
public:
    // Primary database; all run on "engineMainQ" inside the start and stop work.
    void openDatabase();
    void setupDatabase();
    void verifyDatabase();
    // Queues "VACUUM;" on "slowIo" when a database is open and a cleaning is wanted.
    void cleanDatabase();
    void closeDatabase();

    // Housekeeper and queue watchdogs.
    void startHouseKeeper();
    void stopHouseKeeper();
    static bool houseKeeperTimerCallbackHook(uint64_t hnd, const void* ctx);
    void performHousekeeping();
    // Callable from any thread.
    uint64_t getNextHouseKeeperTs();
    void startWatchdog();
    void stopWatchdog();
    void enableWatchdog(bool enable);

    // External codec modules named by the policy.
    bool loadModules();
    void unloadModules();

    // Status report file; on "engineMainQ", as the housekeeper's last step.
    void produceStatusReportIfNeeded();

    // Discovery and the host's platform notices; each copies its texts and posts to "engineMainQ".
    void setupAndStartDiscovery();
    void platformNotifyChanges(const char* jsonChangesArray);
    void platformServiceDiscovered(const char* pszId, const char* pszInfoJson);
    void platformServiceRediscovered(const char* pszId, const char* pszInfoJson);
    void platformServiceUndiscovered(const char* pszId);

private:
    void runHousekeepingTask();
    void runCleanDatabaseTask();
    void runPlatformNotifyChanges(const std::string& text);
    // Runs on "slowIo": the report goes to a file beside the target, then replaces it.
    void writeStatusReport(const std::string& text, const std::string& fn, const std::string& runCmd);
    // Waits until "slowIo" has run everything queued on it.
    void waitForSlowIoIdle();
    void closeDatabaseConnection(bool markCleanShutdown);

    // What the groups and bridges do at start, stop and housekeeping (EngineLifeHooks.cpp; the
    // bridges hook stays empty until bridges are built).
    void leaveAllGroupsHook();
    void deleteAllGroupsHook();
    void deleteAllBridgesHook();
    void groupsHousekeepingHook();

    // ==== group control: the registry, creation, deletion, join, leave, reconfiguration, the relay
    // links the groups share, and what the groups use of the engine (IGroupEngine) ====
public:
    const ConfigurationObjects::Identity* getEngineUserIdentity() override { return &_userIdentity; }
    Timeline* allocateTimeline(const char* groupId, const char* groupName) override;
    void connectLeaf(Leaf* l) override;
    void disconnectLeaf(Leaf* l) override;
    void updatePresenceForGroup(const char* pszId) override;
    void advertiseGroup(const char* pszId, int type, const char* rxAddress, int rxPort, const char* txAddress,
                        int txPort) override;
    void unadvertiseGroup(const char* pszId) override;

    // "engineMainQ" only; the engine's stop deletes every group through the first.
    void _internal_deleteGroup(const char* pszId);
    void _internal_leaveGroup(const char* pszId);
    void _internal_onGroupLeft(const char* pszId, const char* pszEventExtraJson);
    void _internal_onGroupDisconnected(const char* pszId, const char* pszEventExtraJson);

private:
    void runCreateGroup(const std::string& json);
    void runJoinGroup(const std::string& id);
    void runReconfigureGroup(const std::string& id, const std::string& json);
    // Every registered id, taken before any of them is handled.
    std::vector<std::string> snapshotOfGroupIds();
    Leaf* attachLeafForGroup(const ConfigurationObjects::Group& document);

    // ==== per-group transmit and receive requests (begin/end transmit, mutes, volume, tag and rules
    // are declared with group control above) ====
public:
    // An empty id hands the descriptor to every presence group.
    void updatePresenceDescriptor(const char* pszId, const char* pszJson, bool forceBeacon);

private:
    // onGroupTxFailed with txsInvalidId for a begin on an id that names no group.
    void reportTxRequestForUnknownGroup(const std::string& id);
    // ==== end of per-group transmit and receive requests ====
    // ==== receive: what a talker's inbound processor needs of the engine ====
public:
    void onNotifyGroupInboundRtpProcessorDrained(const char* pszId, uint32_t ssrc) override;
    uint64_t getSysFlagsWord(int index) override
    {
        return (index >= 0 && index < SYSFLAG_WORD_COUNT) ? _sysFlags[index] : 0;
    }

    // ---- rx2: receive path ----
public:
    TimerManager* getTimerManager() override { return &_timerManager; }
    // ---- end rx2: receive path ----
    // ---- reports: reports and power ----
public:
    void requestGroupTimelineReport(const char* pszId, const char* pszQueryParams);
    void requestGroupHealthReport(const char* pszId);
    void requestGroupStatsReport(const char* pszId);
    // The engine takes over blobData (an array new[], or null) and frees it on every path, also
    // when its task never runs.
    void addGroupTimelineEvent(const char* pszId, const char* pszJsonParams, uint8_t* blobData, size_t blobSize);
    void updateGroupTimelineEvent(const char* pszId, const char* pszJsonParams, uint8_t* blobData, size_t blobSize);
    void deleteGroupTimelineEvent(const char* pszId, const char* pszJsonParams);
    void beginGroupPcmPowerTracking(const char* pszId);
    void endGroupPcmPowerTracking(const char* pszId);

private:
    static constexpr uint64_t PCM_POWER_REPORT_PERIOD_NANOS = 100000000;
    bool isAnyGroupPcmPowerTracked();
    void produceGroupPcmPowerLevelReport();
    void onPcmPowerTrackedGroupRemoved();
    // ---- reports: end ----
    // ---- bridging ----
public:
    void wireUpBridges();
    void _internal_deleteBridge(const char* pszId, bool allowNotification);
    // Sends a raw payload that `group` received into every other registered group of `bridge`.
    void onRawPacketFromGroupToBridge(Group* group, Bridge* bridge, const uint8_t* buff, size_t buffSize);

private:
    void runCreateBridge(const std::string& json);
    Group* findGroupForBridge(const std::string& id);
    // ---- end of bridging ----
    // ---- payloads: blobs and presence ----
public:
    uint64_t getNextHousekeepingTickTs() override { return getNextHouseKeeperTs(); }
    // Whether the group now registered under this id is the one made from a discovered asset (engine
    // queue only).
    bool isGroupFromAsset(const std::string& id);

private:
    void runGroupAssetDiscovered(const std::string& id, const std::string& json, const std::string& extra);
    void runGroupAssetUndiscovered(const std::string& id, const std::string& json, const std::string& extra);
    void runUpdatePresenceForGroup(const std::string& id);
    // The groups made from discovered assets, by id, with the number of the group that creation
    // made: only those go away when their asset does, not a later group under the same id.
    std::map<std::string, uint64_t> _groupsFromAssets;
    // ---- end payloads ----
};
