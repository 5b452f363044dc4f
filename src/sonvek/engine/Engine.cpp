// The engine's calls, each handed to the part that does the work.

#include "Engine.h"

#include "Log.h"
#include "MissionSigning.h"

namespace
{
    // DiscoveredAssets.cpp logs under the same "Engine" tag, so lines from both places come out
    // together when a log is filtered by tag.
    constexpr const char* TAG = "Engine";
    // Takes the place of a null pointer in setMissionId. An empty string is not replaced by it and
    // is handed to the settings as it is.
    constexpr const char* NULL_MISSION_ID = "{00000000-0000-0000-0000-000000000000}";
}

// Members are built in the order the class declares them, not in the order written here. _queues
// and _timers must be complete before the initialisers that call main(), slowIo() or
// timerManager() on them. The other parts are passed by reference, and _audioDevices, _recordings
// and _lifecycle also get the unfinished engine itself. Their constructors may keep these
// references, as DiscoveredAssets does, but a call through one could reach a member that does not
// exist yet. When adding a part, declare it behind whatever its constructor uses.
Engine::Engine()
    : _timers(_queues.main()),
      _database(_queues),
      _timelines(_queues.main(), _queues.slowIo()),
      _codecs(_queues.main()),
      _statusReport(_queues, _pools),
      _events(_queues.main()),
      _groups(_queues.main()),
      _presence(_queues.main(), _groups),
      _groupEvents(_queues.main(), _groups, _events, _settings, _presence),
      _pcmPower(_queues.main(), _groups, _timers, _events),
      _groupRequests(_queues.main(), _groups, _events),
      _bridges(_queues.main(), _groups, _events),
      _relayLinks(_queues.main(), _settings, _events),
      _platformNotices(_queues.main(), _relayLinks),
      _audioDevices(_queues.main(), *this, _settings, _audioRegistry),
      _hostAudio(_queues.main(), _settings, _pools, _audioDevices),
      _captures(_queues.main(), _settings),
      _recordings(_queues.main(), *this, _audioDevices, _events),
      _lifecycle(_queues.main(), *this,
                 GroupLifecycle::Neighbours_t{_settings, _groups, _events, _groupEvents, _audioRegistry, _codecs,
                                              _relayLinks, _timelines, _presence, _pcmPower, _bridges}),
      _assets(_queues.main(), _groups, _events, _lifecycle, _settings),
      _discovery(_queues.main(), _groups, _assets),
      _housekeeper(_queues.main(), _timers.timerManager(), [this](uint64_t nowMs) { runHousekeeping(nowMs); })
{
}

Engine::~Engine()
{
    // A destructor's body runs before its members are destroyed, so the queues are told to stop
    // while the parts that their tasks point into still exist. Tasks such as the one in
    // refreshAudioDevices capture a bare this, which does not keep the engine alive. Leaving the
    // stop to the destruction of the members would make it depend on their declaration order.
    _queues.stop();
}

void Engine::setTempStoragePath(const char* pszTempStoragePath)
{
    // Set on the caller's thread, without a trip through the main queue; the certificate store and
    // the user identity are set the same way.
    _settings.setTempStoragePath(pszTempStoragePath);
}

void Engine::setCertStore(CertStore* pCertStore)
{
    _settings.setCertStore(pCertStore);
}

void Engine::setUserIdentity(const char* pszJson)
{
    _settings.setUserIdentity(pszJson);
    // Must follow the update of the settings: the node id is read back from the stored identity,
    // not taken from the JSON. In the other order discovery would go on advertising the previous
    // id. No result of the update is looked at, so discovery gets whatever id the settings hold
    // after it.
    _discovery.setAdvertisedNodeId(_settings.identity().nodeId);
}

// Waits for the main queue, so the id is in place before a caller sees true. The task captures id
// and stored by reference, which works only because this call does not return while the task may
// still run; with a plain submit both would be gone by then.
bool Engine::setMissionId(const char* pszId)
{
    // Building a std::string from a null pointer is undefined behaviour, so null has to be caught
    // before the conversion.
    std::string id = (pszId != nullptr) ? pszId : NULL_MISSION_ID;
    bool stored = false;

    // A queue that refuses the task (a stopped engine) answers as if it had run it: only the
    // task itself can tell that the id was stored.
    _queues.main().submitAndWait("setMissionId", [this, &id, &stored]() {
        _settings.setMissionId(id);
        stored = true;
    });
    return stored;
}

bool Engine::setPolicy(const char* pszJson)
{
    // A refused policy ends the call before anything is derived from it: the audio device registry
    // and the codec map then stay as they were, matching the policy that remains in force.
    if (!_settings.applyPolicy(pszJson))
    {
        return false;
    }
    // Both rebuilds read the policy back from the settings, so they must come after applyPolicy.
    // Anything else that is derived from the policy and kept elsewhere has to be refreshed here
    // too, or it lags behind until something else rebuilds it. The last argument is true here and
    // false in refreshAudioDevices, so the two rebuilds are not interchangeable.
    _audioRegistry.buildAudioDeviceRegistry(_settings.policy(), true);
    _codecs.updateMap(_settings.policy().rtpMap);
    return true;
}

// Uses the engine only for its policy. The result goes back to the caller and is not stored, so
// making a mission does not change the one in use; that takes a call to setMissionId.
std::string Engine::generateMission(const char* hash, int audioGroupCount, const char* kxAddress, const char* name,
                                    const char* certStoreFn, const char* certStorePwd, const char* certStoreElement)
{
    return MissionSigning::generateMission(_settings.policy(), hash, audioGroupCount, kxAddress, name, certStoreFn,
                                           certStorePwd, certStoreElement);
}

void Engine::enableWatchdog(bool enable)
{
    _queues.enableWatchdogs(enable);
}

void Engine::setDatabaseNeedsCleaning()
{
    _database.setNeedsCleaning();
}

void Engine::setEngineNotificationSubscriber(IEngineNotifications* subscriber)
{
    _events.setEngineNotificationSubscriber(subscriber);
}

// DiscoveredAssets asks _events for this subscriber at each asset event and skips the notification
// when there is none. The group of a discovered asset is therefore created, and later deleted,
// with or without a subscriber. With one, it hears of the discovery before the creation is
// requested.
void Engine::setGroupNotificationSubscriber(IGroupNotifications* subscriber)
{
    _events.setGroupNotificationSubscriber(subscriber);
}

void Engine::setBridgeNotificationSubscriber(IBridgeNotifications* subscriber)
{
    _events.setBridgeNotificationSubscriber(subscriber);
}

void Engine::setKestrixNotificationSubscriber(IKestrixNotifications* subscriber)
{
    _events.setKestrixNotificationSubscriber(subscriber);
}

void Engine::setAudioRecordingNotificationSubscriber(IAudioRecordingNotifications* subscriber)
{
    _events.setAudioRecordingNotificationSubscriber(subscriber);
}

// Enters the device in the same registry that setPolicy and refreshAudioDevices rebuild and that
// getAudioDevicesJson reads.
int16_t Engine::audioDeviceRegister(const char* jsonConfiguration, PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl)
{
    return _audioRegistry.audioDeviceRegister(jsonConfiguration, pfnCtl);
}

int16_t Engine::audioDeviceUnregister(int16_t deviceId)
{
    return _audioRegistry.audioDeviceUnregister(deviceId);
}

// Registration and sound take different routes: the device is registered with _audioRegistry, but
// its samples pass through _hostAudio. Write takes a const buffer, so samples go from the caller
// into the engine; read fills the caller's buffer, which must have room for what is asked.
int16_t Engine::audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* buffer, size_t samples)
{
    return _hostAudio.audioDeviceWriteBuffer(deviceId, instanceId, buffer, samples);
}

int16_t Engine::audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t samples)
{
    return _hostAudio.audioDeviceReadBuffer(deviceId, instanceId, buffer, samples);
}

void Engine::onWriteAndroidMicrophoneAudio(ReferencedBuffer* rb)
{
    _hostAudio.onWriteAndroidMicrophoneAudio(rb);
}

int16_t Engine::onReadAndroidSpeakerAudio(int16_t* buffer, size_t samples)
{
    return _hostAudio.onReadAndroidSpeakerAudio(buffer, samples);
}

// Network devices are kept by _networkDevices, apart from the audio registry. The same part
// creates the direct datagram connections further down.
int16_t Engine::networkDeviceRegister(const char* jsonConfiguration, PFN_SONVEK_NETWORK_DEVICE_CTL pfnCtl)
{
    return _networkDevices.networkDeviceRegister(jsonConfiguration, pfnCtl);
}

int16_t Engine::networkDeviceUnregister(int16_t deviceId)
{
    return _networkDevices.networkDeviceUnregister(deviceId);
}

// Returns without waiting. The new list arrives through the onEngineAudioDevicesRefreshed event,
// so a caller that needs it should wait for that event.
void Engine::refreshAudioDevices()
{
    _queues.main().submit("refreshAudioDevices", [this]() {
        LOG_D(TAG, "refreshAudioDevices");
        _audioRegistry.buildAudioDeviceRegistry(_settings.policy(), false);
        // The list is read after the rebuild and within the same task, so the event carries the
        // refreshed devices and not the earlier ones.
        _events.onEngineAudioDevicesRefreshed(_audioRegistry.getAudioDevicesJson().c_str());
    });
}

// Waits for the main queue, where refreshAudioDevices does its rebuild, so the list is read
// between tasks and not in the middle of a refresh.
void Engine::getAudioDevicesJson(std::string* jsonString)
{
    LOG_D(TAG, "{%p} getAudioDevicesJson", static_cast<void*>(this));
    std::string tmp;
    // The text is gathered in a local string, and the result of the wait is not looked at. If the
    // queue refuses the task, tmp stays empty and the caller's string is overwritten with an empty
    // one, so an empty answer does not mean that there are no devices.
    _queues.main().submitAndWait("getAudioDevicesJson", [this, &tmp]() { tmp = _audioRegistry.getAudioDevicesJson(); });
    // A null pointer is accepted: the call still waits for its task, then drops the text.
    if (jsonString != nullptr)
    {
        *jsonString = tmp;
    }
}

void Engine::beginFileRecording(const char* jsonParams)
{
    _recordings.beginFileRecording(jsonParams);
}

void Engine::endFileRecording(const char* pszId)
{
    _recordings.endFileRecording(pszId);
}

// _platformNotices is built with only the main queue and _relayLinks, so what it does about a
// platform change it does to the relay links.
void Engine::platformNotifyChanges(const char* jsonChangesArray)
{
    _platformNotices.platformNotifyChanges(jsonChangesArray);
}

// Services found by the platform feed the same _discovery that was built with _assets, the part
// that turns a discovered asset into a group. A report made here can thus lead to a group the
// application never asked for by createGroup.
void Engine::platformServiceDiscovered(const char* pszId, const char* pszInfoJson)
{
    _discovery.platformServiceDiscovered(pszId, pszInfoJson);
}

void Engine::platformServiceRediscovered(const char* pszId, const char* pszInfoJson)
{
    _discovery.platformServiceRediscovered(pszId, pszInfoJson);
}

void Engine::platformServiceUndiscovered(const char* pszId)
{
    _discovery.platformServiceUndiscovered(pszId);
}

// DiscoveredAssets creates its groups through this same _lifecycle call, but only its own are
// noted as made from an asset. Say the application has made group "ops" and an asset "ops" is then
// discovered: the group is already known, so nothing is created. When that asset is undiscovered,
// the subscriber is told, but the application's group stays.
void Engine::createGroup(const char* pszJsonConfiguration)
{
    _lifecycle.createGroup(pszJsonConfiguration);
}

// Does not touch the note DiscoveredAssets keeps on a group it made. That is why the note holds
// the group's number: if asset group "ops" had number 7 and the application later makes another
// "ops" with number 9, the two differ and an undiscovery leaves the new group alone.
void Engine::deleteGroup(const char* pszId)
{
    _lifecycle.deleteGroup(pszId);
}

void Engine::deleteAllGroups()
{
    _lifecycle.deleteAllGroups();
}

void Engine::joinGroup(const char* pszId)
{
    _lifecycle.joinGroup(pszId);
}

void Engine::leaveGroup(const char* pszId)
{
    _lifecycle.leaveGroup(pszId);
}

void Engine::reconfigureGroup(const char* pszId, const char* pszJsonParams)
{
    _lifecycle.reconfigureGroup(pszId, pszJsonParams);
}

// Looks the group up on the caller's thread and gives null for an unknown id. The bare pointer
// gives the caller no hold on the group, so do not keep it across a deletion.
Group* Engine::getGroup(const char* pszId)
{
    return _groups.find(pszId);
}

// The group requests from here on return nothing, so a caller cannot tell from the call whether it
// worked. The outcome comes back as a notification: for a transmission, onGroupTxStarted or
// onGroupTxFailed, and later onGroupTxEnded.
void Engine::beginGroupTx(const char* pszId, int txPriority, uint32_t txFlags)
{
    _groupRequests.beginGroupTx(pszId, txPriority, txFlags);
}

void Engine::beginGroupTxAdvanced(const char* pszId, const char* pszJsonParams, bool reBegin)
{
    _groupRequests.beginGroupTxAdvanced(pszId, pszJsonParams, reBegin);
}

void Engine::endGroupTx(const char* pszId)
{
    _groupRequests.endGroupTx(pszId);
}

void Engine::muteGroupRx(const char* pszId)
{
    _groupRequests.muteGroupRx(pszId);
}

void Engine::unmuteGroupRx(const char* pszId)
{
    _groupRequests.unmuteGroupRx(pszId);
}

void Engine::muteGroupTx(const char* pszId)
{
    _groupRequests.muteGroupTx(pszId);
}

void Engine::unmuteGroupTx(const char* pszId)
{
    _groupRequests.unmuteGroupTx(pszId);
}

void Engine::setGroupRxTag(const char* pszId, uint16_t tag)
{
    _groupRequests.setGroupRxTag(pszId, tag);
}

// Left and right are set separately. The matching notification, onGroupRxVolumeChanged, gives both
// levels as percentages.
void Engine::setGroupRxVolume(const char* pszId, int left, int right)
{
    _groupRequests.setGroupRxVolume(pszId, left, right);
}

void Engine::setGroupRules(const char* pszId, const char* pszJsonParams)
{
    _groupRequests.setGroupRules(pszId, pszJsonParams);
}

// Blob, RTP and raw data each have their own request and their own pair of notifications, one for
// sent and one for failed, such as onGroupBlobSent and onGroupBlobSendFailed.
void Engine::sendGroupBlob(const char* pszId, uint8_t* blob, size_t size, const char* pszJsonParams)
{
    _groupRequests.sendGroupBlob(pszId, blob, size, pszJsonParams);
}

void Engine::sendGroupRtp(const char* pszId, uint8_t* payload, size_t size, const char* pszJsonParams)
{
    _groupRequests.sendGroupRtp(pszId, payload, size, pszJsonParams);
}

void Engine::sendGroupRaw(const char* pszId, uint8_t* raw, size_t size, const char* pszJsonParams)
{
    _groupRequests.sendGroupRaw(pszId, raw, size, pszJsonParams);
}

// Takes no callback: a handler is just a payload id noted for the group, and received RTP comes
// out through onGroupRtpReceived.
void Engine::registerGroupRtpHandler(const char* pszId, uint16_t payloadId)
{
    _groupRequests.registerGroupRtpHandler(pszId, payloadId);
}

void Engine::unregisterGroupRtpHandler(const char* pszId, uint16_t payloadId)
{
    _groupRequests.unregisterGroupRtpHandler(pszId, payloadId);
}

// Answered by onGroupTimelineReport or onGroupTimelineReportFailed. The health and stats requests
// below have a report notification but no failed one, so a caller waiting for either should not
// count on hearing of a failure.
void Engine::requestGroupTimelineReport(const char* pszId, const char* pszQueryParams)
{
    _groupRequests.requestGroupTimelineReport(pszId, pszQueryParams);
}

void Engine::requestGroupHealthReport(const char* pszId)
{
    _groupRequests.requestGroupHealthReport(pszId);
}

void Engine::requestGroupStatsReport(const char* pszId)
{
    _groupRequests.requestGroupStatsReport(pszId);
}

void Engine::addGroupTimelineEvent(const char* pszId, const char* pszJsonParams, uint8_t* blobData, size_t blobSize)
{
    _groupRequests.addGroupTimelineEvent(pszId, pszJsonParams, blobData, blobSize);
}

void Engine::updateGroupTimelineEvent(const char* pszId, const char* pszJsonParams, uint8_t* blobData, size_t blobSize)
{
    _groupRequests.updateGroupTimelineEvent(pszId, pszJsonParams, blobData, blobSize);
}

void Engine::deleteGroupTimelineEvent(const char* pszId, const char* pszJsonParams)
{
    _groupRequests.deleteGroupTimelineEvent(pszId, pszJsonParams);
}

// Goes to _pcmPower and not to _groupRequests, because tracking goes on until the matching end
// call and needs the timers, which _groupRequests is not given.
void Engine::beginGroupPcmPowerTracking(const char* pszId)
{
    _pcmPower.beginGroupPcmPowerTracking(pszId);
}

void Engine::endGroupPcmPowerTracking(const char* pszId)
{
    _pcmPower.endGroupPcmPowerTracking(pszId);
}

void Engine::updatePresenceDescriptor(const char* pszId, const char* pszJson, bool forceBeacon)
{
    _presence.updatePresenceDescriptor(pszId, pszJson, forceBeacon);
}

void Engine::createBridge(const char* pszJsonConfiguration)
{
    _bridges.createBridge(pszJsonConfiguration);
}

void Engine::deleteBridge(const char* pszId)
{
    _bridges.deleteBridge(pszId);
}

// Asks which groups and bridges would be refused, without creating them. Both output pointers must
// be valid, since they are written without a check. False leaves them untouched. True does not
// mean that everything was accepted: that is read from the two vectors.
bool Engine::creationRefusals(const std::vector<std::string>& groups, const std::vector<std::string>& bridges,
                              std::vector<std::string>* groupRefusals, std::vector<std::string>* bridgeRefusals)
{
    std::vector<std::string> g;
    std::vector<std::string> b;
    // Both checks share one task, so no other main queue task can change the engine's groups or
    // bridges between them. The lambda may capture the locals by reference because the call waits
    // for it.
    if (!_queues.main().submitAndWait("creationRefusals", [&]() {
            std::vector<ConfigurationObjects::Group> documents;
            // Must run first, because it fills documents with the groups of this request and the
            // bridge check reads them. A bridge can so be judged against groups that are asked for
            // together with it and do not exist yet. With the two calls swapped, documents would
            // still be empty.
            g = _lifecycle.creationRefusals(groups, &documents);
            b = _bridges.creationRefusals(bridges, documents);
        }))
    {
        return false;
    }
    *groupRefusals = std::move(g);
    *bridgeRefusals = std::move(b);
    return true;
}

// Read from the policy at each call and not cached, so the answer can change after setPolicy.
int Engine::getInternalRate() const
{
    return _settings.policy().audio.internalRate;
}

int Engine::getInternalChannels() const
{
    return _settings.policy().audio.internalChannels;
}

uint64_t Engine::getNextHousekeepingTickTs()
{
    // The interval is taken from the policy each time, so a changed one counts from the next call
    // on.
    return _housekeeper.getNextHouseKeeperTs(_settings.policy().internals.housekeeperIntervalMs);
}

AudioInput* Engine::createAudioInput(int deviceId)
{
    return _audioDevices.createAudioInput(deviceId);
}

AudioOutput* Engine::createAudioOutput(int deviceId)
{
    return _audioDevices.createAudioOutput(deviceId);
}

void Engine::destroyAudioInput(AudioInput* ai)
{
    _audioDevices.destroyAudioInput(ai);
}

void Engine::destroyAudioOutput(AudioOutput* ao)
{
    _audioDevices.destroyAudioOutput(ao);
}

// An input played from a file goes back through the same destroyAudioInput as one made from a
// device id.
AudioInput* Engine::createAudioInput(const char* fileUri, int repeatCount)
{
    return _audioDevices.createAudioInput(fileUri, repeatCount);
}

bool Engine::subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target)
{
    return _captures.subscribeToAudioInput(input, target);
}

// Takes the same input and target pair as the subscription, so a target that listens to two inputs
// has to be removed from each.
void Engine::unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target)
{
    _captures.unsubscribeFromAudioInput(input, target);
}

// A connection made here is given back through removeDirectDatagramSocketConnection, which leads
// to the same _networkDevices that created it.
IDatagramSocketConnection* Engine::createDirectDatagramSocketConnection(const char* transportName, const char* usage,
                                                                        IDatagramSocketConnection::PacketType_t packetType,
                                                                        IPacketReceiver* pPacketReceiver,
                                                                        uintptr_t packetReceiverCtx)
{
    return _networkDevices.createDirectDatagramSocketConnection(transportName, usage, packetType, pPacketReceiver,
                                                                packetReceiverCtx);
}

void Engine::removeDirectDatagramSocketConnection(IDatagramSocketConnection* sc)
{
    _networkDevices.removeDirectDatagramSocketConnection(sc);
}

void Engine::onEngineAudioDeviceEvent(const char* json)
{
    _events.onEngineAudioDeviceEvent(json);
}

// The pools behind this and the two buffer calls below are shared with the host audio and the
// status report.
IPooledPacket* Engine::allocatePooledPacket(IPooledPacket::PooledPacketType_t type)
{
    return _pools.allocatePooledPacket(type);
}

ReferencedBuffer* Engine::allocateInboundReferencedBuffer(const uint8_t* bytes, size_t size)
{
    return _pools.allocateInboundReferencedBuffer(bytes, size);
}

// Counts samples, while the inbound variant above counts bytes: 160 samples of int16_t take up 320
// bytes.
ReferencedBuffer* Engine::allocateInputAudioReferencedBuffer(const int16_t* samples, size_t sampleCount)
{
    return _pools.allocateInputAudioReferencedBuffer(samples, sampleCount);
}

// The period is in nanoseconds, so 20 ms is 20000000. Removal asks for the period as well as the
// subscriber, so a subscriber must remember the one it registered with.
void Engine::registerForCoreTimer(IHighResTimerNotification* subscriber, uint64_t periodNanos)
{
    _timers.registerForCoreTimer(subscriber, periodNanos);
}

void Engine::unregisterFromHigResTimer(IHighResTimerNotification* subscriber, uint64_t periodNanos)
{
    _timers.unregisterFromHigResTimer(subscriber, periodNanos);
}

Timeline* Engine::allocateTimeline(const char* groupId, const char* groupName)
{
    return _timelines.allocateTimeline(groupId, groupName);
}

// Returns nothing; how the connection fares is reported by the onLeaf notifications at the end.
void Engine::connectLeaf(Leaf* l)
{
    _relayLinks.connectLeaf(l);
}

void Engine::disconnectLeaf(Leaf* l)
{
    _relayLinks.disconnectLeaf(l);
}

void Engine::updatePresenceForGroup(const char* pszId)
{
    _presence.updatePresenceForGroup(pszId);
}

// Receive and transmit endpoints are given separately, since they may differ. Withdrawing the
// advertisement takes only the group's id.
void Engine::advertiseGroup(const char* pszId, int type, const char* rxAddress, int rxPort, const char* txAddress,
                            int txPort)
{
    _discovery.advertiseGroup(pszId, type, rxAddress, rxPort, txAddress, txPort);
}

void Engine::unadvertiseGroup(const char* pszId)
{
    _discovery.unadvertiseGroup(pszId);
}

// Named like a notification but handed to _groupRequests, not to _groupEvents as the ones below
// are: it is work for the group with that id and not news for the application.
void Engine::onNotifyGroupInboundRtpProcessorDrained(const char* pszId, uint32_t ssrc)
{
    _groupRequests.notifyInboundRtpProcessorDrained(pszId, ssrc);
}

// Group notifications go to _groupEvents and not straight to _events. That part also holds the
// groups, the settings and the presence, so the engine can act on an event as well as pass it on.
void Engine::onGroupConnected(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupConnected(pszId, pszEventExtraJson);
}

void Engine::onGroupConnectFailed(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupConnectFailed(pszId, pszEventExtraJson);
}

void Engine::onGroupDisconnected(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupDisconnected(pszId, pszEventExtraJson);
}

void Engine::onGroupJoined(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupJoined(pszId, pszEventExtraJson);
}

void Engine::onGroupLeft(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupLeft(pszId, pszEventExtraJson);
}

void Engine::onGroupTxStarted(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupTxStarted(pszId, pszEventExtraJson);
}

void Engine::onGroupTxEnded(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupTxEnded(pszId, pszEventExtraJson);
}

void Engine::onGroupTxFailed(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupTxFailed(pszId, pszEventExtraJson);
}

void Engine::onGroupMaxTxTimeExceeded(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupMaxTxTimeExceeded(pszId, pszEventExtraJson);
}

void Engine::onGroupTxMuted(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupTxMuted(pszId, pszEventExtraJson);
}

void Engine::onGroupTxUnmuted(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupTxUnmuted(pszId, pszEventExtraJson);
}

void Engine::onGroupNodeUndiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson)
{
    _groupEvents.onGroupNodeUndiscovered(pszId, pszNodeJson, pszEventExtraJson);
}

void Engine::onGroupRxStarted(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupRxStarted(pszId, pszEventExtraJson);
}

void Engine::onGroupRxEnded(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupRxEnded(pszId, pszEventExtraJson);
}

void Engine::onGroupRxSpeakersChanged(const char* pszId, const char* pszGroupTalkerJson, const char* pszEventExtraJson)
{
    _groupEvents.onGroupRxSpeakersChanged(pszId, pszGroupTalkerJson, pszEventExtraJson);
}

void Engine::onGroupRxMuted(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupRxMuted(pszId, pszEventExtraJson);
}

void Engine::onGroupRxUnmuted(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupRxUnmuted(pszId, pszEventExtraJson);
}

void Engine::onGroupRxVolumeChanged(const char* pszId, int leftLevelPerc, int rightLevelPerc,
                                    const char* pszEventExtraJson)
{
    _groupEvents.onGroupRxVolumeChanged(pszId, leftLevelPerc, rightLevelPerc, pszEventExtraJson);
}

void Engine::onGroupTxUsurpedByPriority(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupTxUsurpedByPriority(pszId, pszEventExtraJson);
}

// Raw bytes are not text: rawSize is the only bound on them, and a zero byte does not end them.
// The same goes for the blob and RTP payload notifications.
void Engine::onGroupRawReceived(const char* pszId, const uint8_t* pbRaw, size_t rawSize, const char* pszEventExtraJson)
{
    _groupEvents.onGroupRawReceived(pszId, pbRaw, rawSize, pszEventExtraJson);
}

void Engine::onGroupHealthReport(const char* groupId, const char* pszHealthReportJson, const char* pszEventExtraJson)
{
    _groupEvents.onGroupHealthReport(groupId, pszHealthReportJson, pszEventExtraJson);
}

void Engine::onGroupStatsReport(const char* groupId, const char* pszStatsReportJson, const char* pszEventExtraJson)
{
    _groupEvents.onGroupStatsReport(groupId, pszStatsReportJson, pszEventExtraJson);
}

void Engine::onGroupTimelineReport(const char* pszId, const char* pszReportJson, const char* pszEventExtraJson)
{
    _groupEvents.onGroupTimelineReport(pszId, pszReportJson, pszEventExtraJson);
}

void Engine::onGroupTimelineReportFailed(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupTimelineReportFailed(pszId, pszEventExtraJson);
}

void Engine::onGroupBlobSent(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupBlobSent(pszId, pszEventExtraJson);
}

void Engine::onGroupBlobSendFailed(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupBlobSendFailed(pszId, pszEventExtraJson);
}

void Engine::onGroupBlobReceived(const char* pszId, const char* pszBlobInfoJson, const uint8_t* pbBlob,
                                 size_t blobSize, const char* pszEventExtraJson)
{
    _groupEvents.onGroupBlobReceived(pszId, pszBlobInfoJson, pbBlob, blobSize, pszEventExtraJson);
}

void Engine::onGroupRtpSent(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupRtpSent(pszId, pszEventExtraJson);
}

void Engine::onGroupRtpSendFailed(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupRtpSendFailed(pszId, pszEventExtraJson);
}

void Engine::onGroupRtpReceived(const char* pszId, const char* pszRtpHeaderJson, const uint8_t* pbPayload,
                                size_t payloadSize, const char* pszEventExtraJson)
{
    _groupEvents.onGroupRtpReceived(pszId, pszRtpHeaderJson, pbPayload, payloadSize, pszEventExtraJson);
}

void Engine::onGroupRawSent(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupRawSent(pszId, pszEventExtraJson);
}

void Engine::onGroupRawSendFailed(const char* pszId, const char* pszEventExtraJson)
{
    _groupEvents.onGroupRawSendFailed(pszId, pszEventExtraJson);
}

// Reports a node found within the group pszId. Discovered group assets take another way: they
// enter at DiscoveredAssets, which notifies the subscriber itself.
void Engine::onGroupNodeDiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson)
{
    _groupEvents.onGroupNodeDiscovered(pszId, pszNodeJson, pszEventExtraJson);
}

void Engine::onGroupNodeRediscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson)
{
    _groupEvents.onGroupNodeRediscovered(pszId, pszNodeJson, pszEventExtraJson);
}

void Engine::onGroupTimelineEventStarted(const char* groupId, const char* pszEventJson, const char* pszEventExtraJson)
{
    _groupEvents.onGroupTimelineEventStarted(groupId, pszEventJson, pszEventExtraJson);
}

void Engine::onGroupTimelineEventUpdated(const char* groupId, const char* pszEventJson, const char* pszEventExtraJson)
{
    _groupEvents.onGroupTimelineEventUpdated(groupId, pszEventJson, pszEventExtraJson);
}

void Engine::onGroupTimelineEventEnded(const char* groupId, const char* pszEventJson, const char* pszEventExtraJson)
{
    _groupEvents.onGroupTimelineEventEnded(groupId, pszEventJson, pszEventExtraJson);
}

void Engine::onGroupTimelineGroomed(const char* groupId, const char* pszEventListJson, const char* pszEventExtraJson)
{
    _groupEvents.onGroupTimelineGroomed(groupId, pszEventListJson, pszEventExtraJson);
}

// The leaf notifications concern a relay connection and carry no group id, so they skip
// _groupEvents and go straight to _events. The ctx and rcd pointers are passed on as they came,
// without a check for null.
void Engine::onLeafPausingConnectionAttempt(Leaf* l, void* ctx, const nlohmann::json* rcd)
{
    _events.onLeafPausingConnectionAttempt(l, ctx, rcd);
}

void Engine::onLeafConnecting(Leaf* l, void* ctx, const nlohmann::json* rcd)
{
    _events.onLeafConnecting(l, ctx, rcd);
}

void Engine::onLeafConnected(Leaf* l, void* ctx, const nlohmann::json* rcd)
{
    _events.onLeafConnected(l, ctx, rcd);
}

void Engine::onLeafDisconnected(Leaf* l, void* ctx, const nlohmann::json* rcd)
{
    _events.onLeafDisconnected(l, ctx, rcd);
}

void Engine::onLeafRoundtripReport(Leaf* l, void* ctx, const nlohmann::json* rcd)
{
    _events.onLeafRoundtripReport(l, ctx, rcd);
}
