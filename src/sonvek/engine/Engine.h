#pragma once

#include "AudioDeviceFactory.h"
#include "AudioDeviceRegistry.h"
#include "AudioResourceCache.h"
#include "BridgeRegistry.h"
#include "CaptureSubscriptions.h"
#include "DiscoveredAssets.h"
#include "EngineCodecs.h"
#include "EngineDiscovery.h"
#include "EngineEvents.h"
#include "EngineHousekeeper.h"
#include "EnginePools.h"
#include "EnginePresence.h"
#include "EngineQueues.h"
#include "EngineSettings.h"
#include "EngineStatusReport.h"
#include "EngineTimelines.h"
#include "EngineTimers.h"
#include "FileRecordings.h"
#include "GroupEventDispatch.h"
#include "GroupLifecycle.h"
#include "GroupPcmPower.h"
#include "GroupRegistry.h"
#include "GroupRequests.h"
#include "HostAudioIo.h"
#include "IAudioDeviceEngine.h"
#include "IEngineAudioFormat.h"
#include "IGroupEngine.h"
#include "IGroupTimelineEventNotifier.h"
#include "ILeafNotifications.h"
#include "NetworkDevices.h"
#include "PlatformNotices.h"
#include "PrimaryDatabase.h"
#include "RelayLinks.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CertStore;
class IAudioRecordingNotifications;
class IBridgeNotifications;
class IEngineNotifications;
class IGroupNotifications;
class IKestrixNotifications;

// The one voice engine of the process, the owner of its parts: each part is a class of its own
// that runs on the queue its header names. The engine keeps the calls the API layer makes and the
// up-calls of the layers below (groups, devices, codec map, relay links, timeline store) and hands
// each to its part.
// The API layer creates it, runs performInitialization, the setters, setUserIdentity and setPolicy,
// then start; at the end stop, performCleanup and delete.
// Runs on: the caller's thread for each call, which posts to "engineMainQ" (or waits for it) unless
// its part says otherwise.
class Engine : public IGroupEngine,
               public IAudioDeviceEngine,
               public IEngineAudioFormat,
               public ILeafNotifications,
               public IGroupTimelineEventNotifier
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
    static constexpr int SYSFLAG_WORD_COUNT = EngineSettings::SYSFLAG_WORD_COUNT;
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
    static constexpr const char* NULL_OUTPUT_DEVICE_ID = AudioDeviceRegistry::NULL_OUTPUT_DEVICE_ID;
    static constexpr const char* NULL_OUTPUT_DEVICE_MANUFACTURER = AudioDeviceRegistry::NULL_OUTPUT_DEVICE_MANUFACTURER;

    Engine();
    // Stops both queues first, so no task runs while the parts go.
    ~Engine() override;

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Life: initialisation, identity, policy, start and stop, clean-up.
    void performInitialization();
    void setTempStoragePath(const char* pszTempStoragePath);
    void setCertStore(CertStore* pCertStore);
    void setUserIdentity(const char* pszJson);
    // True once the id is stored; false when the main queue did not run the task (stopped engine).
    bool setMissionId(const char* pszId);
    bool setPolicy(const char* pszJson);
    bool start();
    void stop();
    void performCleanup();
    // The mission text, or empty when no certificate and key can be had (from the store file when
    // one is named, otherwise from the policy). Reads the policy without a lock, on the caller's thread.
    std::string generateMission(const char* hash, int audioGroupCount, const char* kxAddress, const char* name,
                                const char* certStoreFn, const char* certStorePwd, const char* certStoreElement);
    void enableWatchdog(bool enable);
    // Any thread: what the timeline store's cleaning notice sets, through the API layer's hook.
    void setDatabaseNeedsCleaning();

    // The host's subscribers.
    void setEngineNotificationSubscriber(IEngineNotifications* subscriber);
    void setGroupNotificationSubscriber(IGroupNotifications* subscriber);
    void setBridgeNotificationSubscriber(IBridgeNotifications* subscriber);
    void setKestrixNotificationSubscriber(IKestrixNotifications* subscriber);
    void setAudioRecordingNotificationSubscriber(IAudioRecordingNotifications* subscriber);

    // Devices the application registers, its audio traffic, and the device registry.
    int16_t audioDeviceRegister(const char* jsonConfiguration, PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl);
    int16_t audioDeviceUnregister(int16_t deviceId);
    int16_t audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* buffer, size_t samples);
    int16_t audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t samples);
    void onWriteAndroidMicrophoneAudio(ReferencedBuffer* rb);
    int16_t onReadAndroidSpeakerAudio(int16_t* buffer, size_t samples);
    int16_t networkDeviceRegister(const char* jsonConfiguration, PFN_SONVEK_NETWORK_DEVICE_CTL pfnCtl);
    int16_t networkDeviceUnregister(int16_t deviceId);
    void refreshAudioDevices();
    void getAudioDevicesJson(std::string* jsonString);
    void beginFileRecording(const char* jsonParams);
    void endFileRecording(const char* pszId);

    // The host's platform notices and its own service browser.
    void platformNotifyChanges(const char* jsonChangesArray);
    void platformServiceDiscovered(const char* pszId, const char* pszInfoJson);
    void platformServiceRediscovered(const char* pszId, const char* pszInfoJson);
    void platformServiceUndiscovered(const char* pszId);

    // Groups and bridges.
    void createGroup(const char* pszJsonConfiguration);
    void deleteGroup(const char* pszId);
    void deleteAllGroups();
    void joinGroup(const char* pszId);
    void leaveGroup(const char* pszId);
    void reconfigureGroup(const char* pszId, const char* pszJsonParams);
    // "engineMainQ" only.
    Group* getGroup(const char* pszId);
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
    // The engine takes over the array (new[]) and frees it on every path.
    void sendGroupBlob(const char* pszId, uint8_t* blob, size_t size, const char* pszJsonParams);
    void sendGroupRtp(const char* pszId, uint8_t* payload, size_t size, const char* pszJsonParams);
    void sendGroupRaw(const char* pszId, uint8_t* raw, size_t size, const char* pszJsonParams);
    void registerGroupRtpHandler(const char* pszId, uint16_t payloadId);
    void unregisterGroupRtpHandler(const char* pszId, uint16_t payloadId);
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
    // An empty id hands the descriptor to every presence group.
    void updatePresenceDescriptor(const char* pszId, const char* pszJson, bool forceBeacon);
    void createBridge(const char* pszJsonConfiguration);
    void deleteBridge(const char* pszId);
    // What createGroup and createBridge would answer for these documents, without making anything:
    // the error line of each refusal, empty for what would be made (the bridges made one after
    // another on an engine without bridges whose groups are these). Waits for "engineMainQ": false
    // when the check did not run there (called on it, or the queue is stopping).
    bool creationRefusals(const std::vector<std::string>& groups, const std::vector<std::string>& bridges,
                          std::vector<std::string>* groupRefusals, std::vector<std::string>* bridgeRefusals);

    TaskExecutor* getTaskExecutor() { return &_queues.main(); }
    // Read on "engineMainQ", where setMissionId writes it.
    const std::string& getMissionId() const { return _settings.missionId(); }

    // What the groups, devices and codec map call up into.
    TaskExecutor* getEngineTaskExecutor() override { return &_queues.main(); }
    ConfigurationObjects::EnginePolicy* getEnginePolicy() override { return &_settings.policy(); }
    const ConfigurationObjects::Identity* getEngineUserIdentity() override { return &_settings.identity(); }
    RtpPayloadManager* getRtpPayloadManager() override { return _codecs.map(); }
    int getInternalRate() const override;
    int getInternalChannels() const override;
    uint64_t getSysFlagsWord(int index) override { return _settings.sysFlagsWord(index); }
    TimerManager* getTimerManager() override { return &_timers.timerManager(); }
    uint64_t getNextHousekeepingTickTs() override;

    AudioInput* createAudioInput(int deviceId) override;
    AudioOutput* createAudioOutput(int deviceId) override;
    void destroyAudioInput(AudioInput* ai) override;
    void destroyAudioOutput(AudioOutput* ao) override;
    AudioInput* createAudioInput(const char* fileUri, int repeatCount) override;
    bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) override;
    void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) override;
    IDatagramSocketConnection* createDirectDatagramSocketConnection(const char* transportName, const char* usage,
                                                                    IDatagramSocketConnection::PacketType_t packetType,
                                                                    IPacketReceiver* pPacketReceiver,
                                                                    uintptr_t packetReceiverCtx) override;
    void removeDirectDatagramSocketConnection(IDatagramSocketConnection* sc) override;
    void onEngineAudioDeviceEvent(const char* json) override;

    IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) override;
    ReferencedBuffer* allocateInboundReferencedBuffer(const uint8_t* bytes, size_t size) override;
    ReferencedBuffer* allocateInputAudioReferencedBuffer(const int16_t* samples, size_t sampleCount) override;

    void registerForCoreTimer(IHighResTimerNotification* subscriber, uint64_t periodNanos) override;
    void unregisterFromHigResTimer(IHighResTimerNotification* subscriber, uint64_t periodNanos) override;

    Timeline* allocateTimeline(const char* groupId, const char* groupName) override;
    void connectLeaf(Leaf* l) override;
    void disconnectLeaf(Leaf* l) override;
    void updatePresenceForGroup(const char* pszId) override;
    void advertiseGroup(const char* pszId, int type, const char* rxAddress, int rxPort, const char* txAddress,
                        int txPort) override;
    void unadvertiseGroup(const char* pszId) override;
    void onNotifyGroupInboundRtpProcessorDrained(const char* pszId, uint32_t ssrc) override;

    // The groups' events, re-posted to the host's group subscriber.
    void onGroupConnected(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupConnectFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupDisconnected(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupJoined(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupLeft(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxStarted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxEnded(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupMaxTxTimeExceeded(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxMuted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxUnmuted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupNodeUndiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) override;
    void onGroupRxStarted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRxEnded(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRxSpeakersChanged(const char* pszId, const char* pszGroupTalkerJson, const char* pszEventExtraJson) override;
    void onGroupRxMuted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRxUnmuted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRxVolumeChanged(const char* pszId, int leftLevelPerc, int rightLevelPerc, const char* pszEventExtraJson) override;
    void onGroupTxUsurpedByPriority(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRawReceived(const char* pszId, const uint8_t* pbRaw, size_t rawSize, const char* pszEventExtraJson) override;
    void onGroupHealthReport(const char* groupId, const char* pszHealthReportJson, const char* pszEventExtraJson) override;
    void onGroupStatsReport(const char* groupId, const char* pszStatsReportJson, const char* pszEventExtraJson) override;
    void onGroupTimelineReport(const char* pszId, const char* pszReportJson, const char* pszEventExtraJson) override;
    void onGroupTimelineReportFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupBlobSent(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupBlobSendFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupBlobReceived(const char* pszId, const char* pszBlobInfoJson, const uint8_t* pbBlob, size_t blobSize,
                             const char* pszEventExtraJson) override;
    void onGroupRtpSent(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRtpSendFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRtpReceived(const char* pszId, const char* pszRtpHeaderJson, const uint8_t* pbPayload,
                            size_t payloadSize, const char* pszEventExtraJson) override;
    void onGroupRawSent(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRawSendFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupNodeDiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) override;
    void onGroupNodeRediscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) override;

    // The timeline store's events, raised on its threads.
    void onGroupTimelineEventStarted(const char* groupId, const char* pszEventJson, const char* pszEventExtraJson) override;
    void onGroupTimelineEventUpdated(const char* groupId, const char* pszEventJson, const char* pszEventExtraJson) override;
    void onGroupTimelineEventEnded(const char* groupId, const char* pszEventJson, const char* pszEventExtraJson) override;
    void onGroupTimelineGroomed(const char* groupId, const char* pszEventListJson, const char* pszEventExtraJson) override;

    // Relay link events, raised on the links' threads.
    void onLeafPausingConnectionAttempt(Leaf* l, void* ctx, const nlohmann::json* rcd) override;
    void onLeafConnecting(Leaf* l, void* ctx, const nlohmann::json* rcd) override;
    void onLeafConnected(Leaf* l, void* ctx, const nlohmann::json* rcd) override;
    void onLeafDisconnected(Leaf* l, void* ctx, const nlohmann::json* rcd) override;
    void onLeafRoundtripReport(Leaf* l, void* ctx, const nlohmann::json* rcd) override;

private:
    friend class EngineTestAccess;

    // "engineMainQ": what performInitialization and performCleanup run there.
    void initialize();
    void deinitialize();
    // The start work on "engineMainQ", step by step.
    void runStartTask();
    void resetInboundProcessorAdmission();
    void openDatabaseUnlessDisabled();
    void startTimelines();
    void startHouseKeeper();
    // The stop work on "engineMainQ": everything the start brought up, taken down.
    void _internal_stop();
    // The housekeeper's periodic work, on "engineMainQ".
    void runHousekeeping(uint64_t nowMs);
    // Clean-up: gives back the uses still held on speakers and microphones, ends recordings and
    // empties the network device registry.
    void releaseDevicesAtCleanup();

    // Parts, owned, in the order they are built: each is given the parts it uses.
    EngineQueues _queues;
    EngineSettings _settings;
    EnginePools _pools;
    EngineTimers _timers;
    PrimaryDatabase _database;
    EngineTimelines _timelines;
    EngineCodecs _codecs;
    EngineStatusReport _statusReport;
    EngineEvents _events;
    GroupRegistry _groups;
    EnginePresence _presence;
    GroupEventDispatch _groupEvents;
    GroupPcmPower _pcmPower;
    GroupRequests _groupRequests;
    BridgeRegistry _bridges;
    RelayLinks _relayLinks;
    PlatformNotices _platformNotices;
    AudioDeviceRegistry _audioRegistry;
    NetworkDevices _networkDevices;
    AudioDeviceFactory _audioDevices;
    HostAudioIo _hostAudio;
    CaptureSubscriptions _captures;
    AudioResourceCache _audioResources;
    FileRecordings _recordings;
    GroupLifecycle _lifecycle;
    DiscoveredAssets _assets;
    // Where the discovery manager lives: the host's services, adverts and what it reports.
    EngineDiscovery _discovery;
    EngineHousekeeper _housekeeper;

    std::atomic<bool> _started{false};          // read by the host's threads without a lock
};
