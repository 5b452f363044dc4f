#pragma once

#include "ConfigurationObjects.h"
#include "GroupAudioDevices.h"
#include "GroupBridging.h"
#include "GroupContext.h"
#include "GroupEncryption.h"
#include "GroupLinks.h"
#include "GroupPacketCapture.h"
#include "GroupPayloads.h"
#include "GroupPresence.h"
#include "GroupReceive.h"
#include "GroupReports.h"
#include "GroupSendPath.h"
#include "GroupTalkerTraits.h"
#include "GroupTalkers.h"
#include "GroupTimeline.h"
#include "GroupTransmit.h"
#include "IAudioCapturedNotification.h"
#include "IAudioEntityNotification.h"
#include "IPacketReceiver.h"
#include "IPacketTransformerInformationProvider.h"
#include "IStreamNotifications.h"
#include "ReferenceCountedObject.h"
#include "RtpStreamState.h"
#include "RtpUtils.h"
#include "SonvekTypes.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

class AudioEntity;
class BridgingWorkObject;
class IGroupEngine;
class InboundRtpProcessor;
class IPooledPacket;
class Leaf;
class ReferencedBuffer;
class TaskExecutor;
class TimelineEvent;

// Runs on: engineMainQ; what sockets, relay links and audio devices report on their own threads is
// posted there. One talk group of the engine, the owner of its parts: its identity and configuration
// (GroupContext), encryption, audio devices, links, packet capture, send path, transmit, talkers and
// their traits, receive, presence, payloads, bridging, timeline and reports. It keeps the calls the
// engine, the transports and a talker's processor make and hands each to its part. The engine's
// registry holds one reference; every posted task, armed timer and registered core timer one more.
class Group : public ReferenceCountedObject,
              public IPacketReceiver,
              public IAudioCapturedNotification,
              public IStreamNotifications,
              public IAudioEntityNotification,
              public IPacketTransformerInformationProvider
{
public:
    static const uint16_t PDGI_FLAG_JOINED;
    static const uint16_t PDGI_FLAG_CONNECTED;
    static const uint16_t PDGI_FLAG_RX_MUTED;
    static const uint16_t PDGI_FLAG_TX_MUTED;

    typedef GroupLinks::LinkType_t LinkType_t;
    typedef GroupLinks::ConnectionState_t ConnectionState_t;
    typedef GroupLinks::LeafTracker_t LeafTracker_t;
    typedef RtpStreamState_t TransmissionEntryRtpState_t;
    typedef BridgingTransmitter_t TransmissionEntry_t;
    typedef GroupBridging::TransmitterKey_t TransmitterKey_t;
    typedef GroupTalkerTraits::AudioTraits_t AudioTraits_t;
    typedef GroupPresence::NodeTracker_t NodeTracker_t;

    Group();
    ~Group() override;

    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // Identity, configuration and life.
    void setTaskExecutor(TaskExecutor* te) { _ctx.setTaskExecutor(te); }
    void setEngine(IGroupEngine* engine) { _ctx.setEngine(engine); }
    void setId(const char* pszId) { _ctx.setId(pszId); }
    void setNumericId(uint64_t id) { _ctx.setNumericId(id); }
    uint64_t getNumericId() const { return _ctx.numericId(); }
    const char* getId() const { return _ctx.id().c_str(); }
    const char* getName() const { return _ctx.configuration().name.c_str(); }
    ConfigurationObjects::Group::Type_t getType() const { return _ctx.type(); }
    const ConfigurationObjects::Group& getConfiguration() const { return _ctx.configuration(); }

    bool configure(const ConfigurationObjects::Group* cfg,
                   ConfigurationObjects::GroupCreationDetail::CreationStatus_t* status);
    bool reconfigure(const ConfigurationObjects::Group* cfg,
                     ConfigurationObjects::GroupReconfigurationDetail::ReconfigurationStatus_t* status);
    bool setupEncryption() { return _encryption.setup(); }
    bool join();
    bool leave(bool notify);
    void performHousekeeping();

    // The IV table both ciphers share with lbCrypto (empty without); for checks across nodes.
    const std::vector<uint8_t>& getCryptoIvTable() const { return _encryption.ivTable(); }

    bool transformToTransport(IPooledPacket* p);
    bool transformFromTransport(const uint8_t* src, size_t size, bool* transformed);
    ssize_t onPacketTransformerRequest(int requestType, const uint8_t* input, size_t inputSize, uint8_t* output,
                                       size_t outputSize) override;

    void onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event) override;

    // Links.
    void addLeaf(Leaf* leaf, const char* regKey) { _links.addLeaf(leaf, regKey); }
    void getLeaves(std::list<Leaf*>& leaves) { _links.getLeaves(leaves); }
    bool isActiveLinkConnected() { return _links.isActiveLinkConnected(); }

    bool onPacketReceiverConnected(uintptr_t ctx) override;
    bool onPacketReceiverConnectFailed(uintptr_t ctx) override;
    bool onPacketReceiverDisconnected(uintptr_t ctx) override;
    bool onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb) override;
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uintptr_t ctx, const uint8_t* bytes,
                                                               size_t size) override;

    void onStreamConnected(Leaf* leaf, uint16_t token) override;
    void onStreamDisconnected(Leaf* leaf, uint16_t token, DisconnectedReason_t reason) override;
    void onStreamBlobReceived(Leaf* leaf, uint16_t token, uint8_t* bytes, size_t size) override;

    // Transmit.
    bool beginTx(uint8_t priority, uint32_t flags) { return _transmit.beginTx(priority, flags); }
    bool beginTxAdvanced(const char* pszJsonParams, bool reBegin) { return _transmit.beginTxAdvanced(pszJsonParams, reBegin); }
    bool endTx(int txStatus) { return _transmit.endTx(txStatus); }
    bool muteTx() { return _transmit.muteTx(); }
    bool unmuteTx() { return _transmit.unmuteTx(); }
    bool setRules(const char* pszJsonParams);
    void trackInputPcmPower(bool trackIt) { _reports.trackInputPcmPower(trackIt); }
    double getInputPcmPower() const { return _reports.getInputPcmPower(); }
    const ConfigurationObjects::TrafficCounter& getTxTraffic() const { return _sendPath.getTxTraffic(); }

    bool onAudioCapturePreEncode(const int16_t* samples, size_t sampleCount,
                                 AudioUtils::Vad::VadResult_t vadResult) override;
    void onEncodedAudioCaptured(const uint8_t* encodedBuffer, size_t sizeEncoded, size_t samplesEncoded,
                                AudioUtils::Vad::VadResult_t vadResult) override;
    uint32_t onAudioCaptureQueryEncoderKey() override { return _transmit.encoderKey(); }
    int onAudioCaptureQueryEncoderFramingSize() override { return _transmit.encoderFramingSize(); }
    int onAudioCaptureQueryEncoderBlockCount() override { return _transmit.encoderBlockCount(); }
    bool onAudioCaptureQueryEncoderAllowDtx() override { return _transmit.encoderAllowsDtx(); }
    void onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t rtpFramingSize,
                                    uint16_t blockCount, double smoothingTxMs) override;

    // The send path and transmit smoothing; the senders take over the caller's reference on p.
    void startTxTimer() { _sendPath.startTxTimer(); }
    void endTxTimer() { _sendPath.endTxTimer(); }

    // Receive.
    void removeZombieInbounds(uint64_t ts) { _talkers.removeZombieInbounds(ts); }
    bool muteRx() { return _talkers.muteRx(); }
    bool unmuteRx() { return _talkers.unmuteRx(); }
    bool setRxTag(uint16_t tag) { return _talkers.setRxTag(tag); }
    bool setRxVolume(int left, int right) { return _talkers.setRxVolume(left, right); }
    void notifyInboundRtpProcessorDrained(uint32_t ssrc) { _talkers.notifyInboundRtpProcessorDrained(ssrc); }
    void trackOutputPcmPower(bool trackIt) { _reports.trackOutputPcmPower(trackIt); }
    double getOutputPcmPower() const { return _reports.getOutputPcmPower(); }
    // The engine-queue step of a received datagram after the link check: decryption and dispatch by
    // group type. The caller keeps the bytes.
    void processReceivedPacket(uintptr_t ctx, const uint8_t* data, size_t size)
    {
        _receive.processReceivedPacket(ctx, data, size);
    }

    // Blobs, raw payloads and application RTP.
    bool sendBlob(const uint8_t* blob, size_t size, const char* pszJsonParams, bool deleteBuffer, bool internalSend)
    {
        return _payloads.sendBlob(blob, size, pszJsonParams, deleteBuffer, internalSend);
    }
    bool processAsBlob(uintptr_t ctx, const uint8_t* pBuffer, size_t buffSize, const void* pSource);
    bool sendRaw(const uint8_t* raw, size_t size, const char* pszJsonParams, bool deleteBuffer, bool skipRawTypeCheck);
    bool forwardRawBuffer(const uint8_t* raw, size_t size) { return _payloads.sendRaw(raw, size, false, true); }
    bool sendRtp(const uint8_t* payload, size_t size, const char* pszJsonParams, bool deleteBuffer)
    {
        return _payloads.sendRtp(payload, size, pszJsonParams, deleteBuffer);
    }
    bool registerRtpHandler(uint16_t payloadId) { return _payloads.registerRtpHandler(payloadId); }
    bool unregisterRtpHandler(uint16_t payloadId) { return _payloads.unregisterRtpHandler(payloadId); }
    bool processAsHandledRtp(uintptr_t ctx, const uint8_t* pBuffer, size_t buffSize, const void* pSource);
    const std::set<uint16_t>& getRegisteredRtpHandlers() const { return _payloads.getRegisteredRtpHandlers(); }

    // Presence.
    bool updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor* pd, bool forceBeacon)
    {
        return _presence.updatePresenceDescriptor(pd, forceBeacon);
    }
    void addGroupPresence(const ConfigurationObjects::PresenceDescriptorGroupItem* item) { _presence.addGroupPresence(item); }
    bool removeGroupPresence(const char* pszGroupId) { return _presence.removeGroupPresence(pszGroupId); }
    bool hasPresenceGroupAffinity(const char* pszGroupId);
    void processPresenceDescriptor(const uint8_t* data, size_t size, const sockaddr_storage* from = nullptr)
    {
        _presence.processPresenceDescriptor(data, size, from);
    }
    // The status flags of this group's item in the presence groups.
    uint16_t presenceItemStatus();
    size_t getTrackedNodeCount() const { return _presence.getTrackedNodeCount(); }

    // Bridging.
    void allocateBridgingWorkObject() { _bridging.allocateBridgingWorkObject(); }
    void deallocateBridgingWorkObject() { _bridging.deallocateBridgingWorkObject(); }
    BridgingWorkObject* getBridgingWorkObject() { return _bridging.getBridgingWorkObject(); }
    void addBridgingTarget(Group* target) { _bridging.addBridgingTarget(target); }
    void clearBridgingTargets() { _bridging.clearBridgingTargets(); }
    const std::vector<Group*>& getBridgingTargets() const { return _bridging.getBridgingTargets(); }
    // Called on a target by the capture tasks of a source group; either buffer may be null. The
    // caller keeps its references.
    void queueToTransmitter(uint64_t sourceGroupKey, uint32_t ssrc, ReferencedBuffer* rbHeaderExtension,
                            ReferencedBuffer* rbAudio)
    {
        _bridging.queueToTransmitter(sourceGroupKey, ssrc, rbHeaderExtension, rbAudio);
    }
    void removeAllTransmitters() { _bridging.removeAllTransmitters(); }
    size_t getBridgingTransmitterCount() const { return _bridging.getBridgingTransmitterCount(); }

    // Reports and the timeline.
    void generateTimelineReport(const char* pszJsonParams) { _timeline.generateTimelineReport(pszJsonParams); }
    void generateHealthReport() { _reports.generateHealthReport(); }
    void generateStatsReport() { _reports.generateStatsReport(_receive.getRxTraffic(), _sendPath.getTxTraffic()); }
    // The bytes are the caller's; the event keeps its own copy.
    void addTimelineEvent(const char* pszParams, const uint8_t* blobData, size_t blobSize)
    {
        _timeline.addTimelineEvent(pszParams, blobData, blobSize);
    }
    void updateTimelineEvent(const char* pszParams, const uint8_t* blobData, size_t blobSize)
    {
        _timeline.updateTimelineEvent(pszParams, blobData, blobSize);
    }
    void deleteTimelineEvent(const char* pszParams) { _timeline.deleteTimelineEvent(pszParams); }
    bool isPcmPowerTracked() const { return _reports.isPcmPowerTracked(); }

    // What a talker's InboundRtpProcessor asks of its group, on the engine queue (getSpecificAudioTraits
    // also from a thread of a speaker's own).
    bool shouldIgnoreBasedOnHeaderExtension(const RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t* hdr);
    uint16_t translatedRtpPayloadTypeForInbound(uint16_t pt);
    TimelineEvent* allocateAudioEvent(ConfigurationObjects::TimelineEvent::Direction_t direction)
    {
        return _timeline.allocateAudioEvent(direction);
    }
    bool getSpecificAudioTraits(InboundRtpProcessor* processor, bool* pMuted, int* pLeftVolumePerc,
                                int* pRightVolumePerc, int* pGain);
    void onRtpHeaderExtensionReceived(InboundRtpProcessor* processor, const uint8_t* data, size_t size)
    {
        _bridging.onRtpHeaderExtensionReceived(processor, data, size);
    }
    void onAudioPolled(InboundRtpProcessor* processor, const int16_t* samples, size_t count)
    {
        _bridging.onAudioPolled(processor, samples, count);
    }
    bool isTransmitting() const { return _transmit.isTransmitting(); }

    // Read and written by the engine's event tasks only.
    bool _stateGroupJoinedNotification = false;
    bool _stateGroupTxNotification = false;

private:
    friend class GroupTestAccess;

    // The parts, in the order they are made; each holds the others it calls by reference.
    GroupContext _ctx;
    GroupEncryption _encryption;
    GroupAudioDevices _devices;
    GroupTimeline _timeline;
    GroupReports _reports;
    GroupPacketCapture _capture;
    GroupTalkerTraits _traits;
    GroupLinks _links;
    GroupSendPath _sendPath;
    GroupPresence _presence;
    GroupPayloads _payloads;
    GroupTalkers _talkers;
    GroupTransmit _transmit;
    GroupBridging _bridging;
    GroupReceive _receive;
};
