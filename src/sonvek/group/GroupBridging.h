#pragma once

#include "BridgingTransmitter.h"
#include "ConfigurationObjects.h"
#include "GroupSendPath.h"
#include "IHighResTimerNotification.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

class BridgingWorkObject;
class Group;
class GroupAudioDevices;
class GroupContext;
class GroupEncryption;
class GroupTalkers;
class GroupTransmit;
class IEncoder;
class InboundRtpProcessor;
class ReferencedBuffer;

// Runs on: engineMainQ; a talker's decoded audio may be reported from a speaker's thread and is posted
// there. The group's side of bridging: its targets, the tick that polls talkers when no speaker does,
// the capture of every talker's decoded audio and header extension for the targets, and on a target
// the per-talker transmitters (or the mixed stream) that the smoothing tick drains.
class GroupBridging : public ISmoothingTickListener
{
public:
    // Transmitters are keyed by the source group's numeric id and the talker's SSRC: two source
    // groups may well carry the same SSRC.
    typedef std::pair<uint64_t, uint32_t> TransmitterKey_t;
    typedef std::map<TransmitterKey_t, std::unique_ptr<BridgingTransmitter_t>> TransmitterMap_t;

    GroupBridging(GroupContext& ctx, GroupTalkers& talkers, GroupTransmit& transmit, GroupSendPath& sendPath,
                  GroupEncryption& encryption, GroupAudioDevices& devices);
    ~GroupBridging();

    GroupBridging(const GroupBridging&) = delete;
    GroupBridging& operator=(const GroupBridging&) = delete;

    // What the mixed stream's encoder sends: payload type, timestamp step, framing, blocks, smoothing.
    struct EncoderFigures_t
    {
        uint16_t payloadType = 0;
        uint16_t rtpTsMultiplier = 0;
        uint16_t framingMs = 0;
        uint16_t blockCount = 0;
        double smoothingTxMs = 0;
    };

    // The mixed stream's header (in mixed-stream mode) and encoder figures of an audio group; false
    // when the codec map has no encoder for the group's codec. The encoder itself is made again
    // when a mixed stream first needs it: its converter state is most of what an idle group would
    // hold, and most groups are never bridge targets.
    bool openMixingEncoder();
    const EncoderFigures_t& mixingEncoderFigures() const { return _mixingFigures; }

    void allocateBridgingWorkObject();
    void deallocateBridgingWorkObject();
    BridgingWorkObject* getBridgingWorkObject() const { return _bridgingWorkObject.get(); }

    void addBridgingTarget(Group* target);
    void clearBridgingTargets();
    const std::vector<Group*>& getBridgingTargets() const { return _bridgingTargets; }
    bool isBridged() const { return !_bridgingTargets.empty(); }
    // A packet the group does not play itself goes on to the targets that take raw packets.
    void forwardToBridgingTargets(const uint8_t* data, size_t size);

    // What a talker's processor reports: its decoded audio (any thread) and its header extension.
    void onAudioPolled(InboundRtpProcessor* processor, const int16_t* samples, size_t count);
    void onRtpHeaderExtensionReceived(InboundRtpProcessor* processor, const uint8_t* data, size_t size);

    // On a target: either buffer may be null; the caller keeps its references.
    void queueToTransmitter(uint64_t sourceGroupKey, uint32_t ssrc, ReferencedBuffer* rbHeaderExtension,
                            ReferencedBuffer* rbAudio);
    void removeTransmitter(uint64_t sourceGroupKey, uint32_t ssrc);
    void removeStaleTransmitters(uint64_t now);
    void removeAllTransmitters();
    size_t getBridgingTransmitterCount() const { return _bridgingTransmitters.size(); }

    void onHighResTimerTick_Bridging();
    void onSmoothingTick() override;

private:
    friend class GroupTestAccess;

    // The bridging tick of the shared core timer; a registered timer keeps the group alive.
    class BridgingTimer : public IHighResTimerNotification
    {
    public:
        explicit BridgingTimer(GroupBridging& owner) : _owner(owner) {}
        void onHighResTimerPreTick(uint64_t, uint64_t) override {}
        void onHighResTimerTick(uint64_t, uint64_t) override { _owner.onHighResTimerTick_Bridging(); }
        void onHighResTimerPostTick(uint64_t, uint64_t) override {}
        void onAddHighResTimerReference() override;
        void onReleaseHighResTimerReference() override;

    private:
        GroupBridging& _owner;
    };

    // The group's encoder for its codec, framed and started; null when the codec map has none.
    std::unique_ptr<IEncoder> makeStartedEncoder() const;
    // The mixed stream's encoder, made on its first use; null when it cannot be made.
    IEncoder* mixingEncoderInUse();
    void prepareMixedStreamHeader();
    size_t buildMixedStreamHeaderBlock();
    size_t bridgingSamplesPerMs() const;
    void postToTargets(const char* name, uint32_t ssrc, ReferencedBuffer* rb, bool isAudio);
    bool noteRawStream(const TransmitterKey_t& key);
    BridgingTransmitter_t* transmitterFor(const TransmitterKey_t& key);
    bool fillRing(BridgingTransmitter_t* te, uint32_t ssrc, ReferencedBuffer* rbAudio);
    void removeTransmitterEntry(TransmitterMap_t::iterator it);
    void drainMixedStream(size_t n, uint64_t now);
    void drainMultistream(size_t n, uint64_t now);
    void sendFrame(RtpStreamState_t& rs, const uint8_t* frame, size_t frameSize, size_t samplesEncoded,
                   const uint8_t* ext, size_t extSize);

    GroupContext& _ctx;
    GroupTalkers& _talkers;                         // borrowed: parts of the same group
    GroupTransmit& _transmit;
    GroupSendPath& _sendPath;
    GroupEncryption& _encryption;
    GroupAudioDevices& _devices;

    std::unique_ptr<BridgingWorkObject> _bridgingWorkObject;   // owned while the engine computes targets
    std::vector<Group*> _bridgingTargets;           // borrowed: the engine takes a group out of every list before it goes
    TransmitterMap_t _bridgingTransmitters;         // owned
    BridgingTransmitter_t _mixing;                  // the mixed stream: its RTP state and encoder (once used)
    EncoderFigures_t _mixingFigures;
    std::vector<uint8_t> _bridgingTickWorkArea;
    std::vector<int16_t> _bridgingMixingWorkArea;
    BridgingTimer _bridgingTimer;
    bool _bridgingTimerRegistered = false;
    std::map<TransmitterKey_t, uint64_t> _bridgingRawStreamsLogged;    // raw mode: talker streams already reported, last offer
};
