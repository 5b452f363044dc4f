#pragma once

#include "AudioUtils.h"
#include "ConfigurationObjects.h"
#include "RefPtr.h"
#include "RtpStreamState.h"
#include "TimelineEvent.h"

#include <cstddef>
#include <cstdint>

class AudioInput;
class GroupAudioDevices;
class GroupBridging;
class GroupContext;
class GroupEncryption;
class GroupLinks;
class GroupPayloads;
class GroupReports;
class GroupSendPath;
class GroupTalkers;
class GroupTimeline;
class IAudioCapturedNotification;
class IAudioEntityNotification;
class IPooledPacket;

// Runs on: engineMainQ (the microphone's frames are handed over there too). The group's own
// transmissions: begin with its refusals, the header blocks and stream continuity, one RTP packet per
// encoded frame, the end with its trailing burst, mute, the encoder's settings, arbitration against a
// talker of higher priority, and the timeline event each transmission is recorded in.
class GroupTransmit
{
public:
    // capture: the group's face to its microphone; inputListener hears a file input's start and end.
    GroupTransmit(GroupContext& ctx, GroupAudioDevices& devices, GroupLinks& links, GroupSendPath& sendPath,
                  GroupEncryption& encryption, GroupTalkers& talkers, GroupBridging& bridging, GroupPayloads& payloads,
                  GroupTimeline& timeline, GroupReports& reports, IAudioCapturedNotification& capture,
                  IAudioEntityNotification& inputListener);
    ~GroupTransmit();

    GroupTransmit(const GroupTransmit&) = delete;
    GroupTransmit& operator=(const GroupTransmit&) = delete;

    void resetForJoin();

    bool beginTx(uint8_t priority, uint32_t flags);
    bool beginTxAdvanced(const char* pszJsonParams, bool reBegin);
    bool endTx(int txStatus);
    bool muteTx();
    bool unmuteTx();
    // A talker of higher priority (or of equal priority that wins the tie) ends the transmission.
    void arbitrateAgainstTalker(uint8_t theirPriority, uint32_t theirSsrc, uint16_t theirSeq);
    // The file input's notices, on the queue.
    void onInputNotification(int event);
    void releaseUriAudioInput();

    bool onAudioCapturePreEncode(const int16_t* samples, size_t sampleCount);
    void onEncodedAudioCaptured(const uint8_t* encodedBuffer, size_t sizeEncoded, size_t samplesEncoded);
    uint32_t encoderKey() const;
    int encoderFramingSize() const;
    int encoderBlockCount() const;
    bool encoderAllowsDtx() const;
    void onEncoderInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t rtpFramingSize, uint16_t blockCount,
                       double smoothingTxMs);

    bool isTransmitting() const { return _tx; }
    bool isTxMuted() const { return _txMuted; }
    uint8_t txPriority() const { return _groupRtpState._currentTxParams.priority; }
    uint32_t ownSsrc() const { return _groupRtpState._rtpSsrc; }
    uint16_t payloadType() const { return _rtpPayloadType; }
    uint16_t tsMultiplier() const { return _rtpTsMultiplier; }
    // Samples of the engine's format in one smoothing tick: what a bridged ring gives per tick.
    size_t pcmSamplesPerTick() const { return _pcmSamplesNeededForTransmission; }
    const RtpStreamState_t& rtpState() const { return _groupRtpState; }
    RtpStreamState_t& mutableRtpState() { return _groupRtpState; }

private:
    typedef enum
    {
        admProceed,
        admRefused,
        admAlreadyTransmitting
    } Admission_t;

    // What a begin carries from one step to the next.
    typedef struct
    {
        ConfigurationObjects::GroupTxDetail detail;
        ConfigurationObjects::AdvancedTxParams params;
        uint16_t flags = 0;
        AudioInput* input = nullptr;
        uint64_t now = 0;
        bool reBegin = false;
    } TxBegin_t;

    // The steps of a begin, in order; a refusal is reported where it happens.
    Admission_t admitBegin(TxBegin_t* b);
    bool readTxParams(const char* pszJsonParams, TxBegin_t* b);
    void applyTxParams(TxBegin_t* b);
    bool acquireTxInput(TxBegin_t* b);
    bool checkTxFloor(TxBegin_t* b);
    void openTxEvent();
    void buildTxHeaderBlocks(TxBegin_t* b);
    void continueRtpStream(uint64_t now);
    bool startTransmission(TxBegin_t* b);
    void announceTransmission(TxBegin_t* b);

    bool refuseTx(ConfigurationObjects::GroupTxDetail* detail, int status, const char* text, bool asError);
    void sendTxBeginNotifications();
    IPooledPacket* buildTxPacket(const uint8_t* payload, size_t size, bool withExtension);
    bool nextFrameCarriesExtension();
    void sendTrailingHeaderBurst();
    void closeTxEvent(bool commit);

    GroupContext& _ctx;
    GroupAudioDevices& _devices;                    // borrowed: parts of the same group
    GroupLinks& _links;
    GroupSendPath& _sendPath;
    GroupEncryption& _encryption;
    GroupTalkers& _talkers;
    GroupBridging& _bridging;
    GroupPayloads& _payloads;
    GroupTimeline& _timeline;
    GroupReports& _reports;
    IAudioCapturedNotification& _capture;           // borrowed: the group
    IAudioEntityNotification& _inputListener;       // borrowed: the group

    bool _tx = false;
    bool _txAllowedRightNow = false;
    bool _txMuted = false;
    bool _alreadyHaveEncoderInfo = false;
    uint16_t _rtpPayloadType = 0;
    uint16_t _rtpFramingSize = 0;
    uint16_t _rtpTsMultiplier = 0;
    uint16_t _rtpBlockCount = 0;
    size_t _pcmSamplesNeededForTransmission = 0;
    RtpStreamState_t _groupRtpState;
    uint8_t _currentTxStartBlock[RtpUtils::TX_HEADER_BLOCK_SIZE] = {};     // the header block with the start flag
    size_t _sizeOfCurrentTxStartBlock = 0;
    RefPtr<TimelineEvent> _txEvent;                 // counted: the timeline lists it too until the commit
};
