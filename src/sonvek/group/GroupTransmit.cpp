/*
 * Runs a group's transmissions from begin to end. A begin passes admission, parameter, input and
 * floor checks, then opens the timeline event, builds the header extension, continues the RTP
 * stream and subscribes to the input. Captured samples are then checked and recorded in
 * onAudioCapturePreEncode, and encoded frames become encrypted packets for the send path in
 * onEncodedAudioCaptured. endTx undoes all of it, whether the application, the input, the time
 * limit or a stronger talker asked for it. The steps share _groupRtpState and the flags _tx,
 * _txMuted and _txAllowedRightNow, which are guarded by the group's queue rather than a lock.
 */
#include "GroupTransmit.h"

#include "AudioInput.h"
#include "AudioRecordingBuffer.h"
#include "GroupAudioDevices.h"
#include "GroupBridging.h"
#include "GroupContext.h"
#include "GroupEncryption.h"
#include "GroupLinks.h"
#include "GroupPayloads.h"
#include "GroupReports.h"
#include "GroupSendPath.h"
#include "GroupTalkers.h"
#include "GroupTimeline.h"
#include "IAudioEntityNotification.h"
#include "IGroupEngine.h"
#include "LibraryLifecycle.h"
#include "Log.h"
#include "QueueAssert.h"
#include "RtpPacket.h"
#include "Timeline.h"
#include "UtilsClock.h"
#include "UtilsText.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
    const char* TAG = "Group";

    typedef ConfigurationObjects::GroupTxDetail TxDetail;

    // Half-duplex groups keep the floor for the last talker this long after its last audio.
    constexpr uint64_t NON_FDX_RX_HANG_MS = 750;

    // A transmission after this long without one starts a new stream.
    constexpr uint64_t SONVEK_RTP_RESET_AFTER_IDLE_MS = 30000;

    // The end, transmit-id, rx-mute and start bits of the flags are the engine's own.
    constexpr uint16_t APPLICATION_TX_FLAGS = 0xFF8D;
}

GroupTransmit::GroupTransmit(GroupContext& ctx, GroupAudioDevices& devices, GroupLinks& links, GroupSendPath& sendPath,
                             GroupEncryption& encryption, GroupTalkers& talkers, GroupBridging& bridging,
                             GroupPayloads& payloads, GroupTimeline& timeline, GroupReports& reports,
                             IAudioCapturedNotification& capture, IAudioEntityNotification& inputListener)
    : _ctx(ctx), _devices(devices), _links(links), _sendPath(sendPath), _encryption(encryption), _talkers(talkers),
      _bridging(bridging), _payloads(payloads), _timeline(timeline), _reports(reports), _capture(capture),
      _inputListener(inputListener)
{
}

GroupTransmit::~GroupTransmit()
{
    // A group destroyed in the middle of a transmission keeps what was recorded so far; after a
    // normal end the event is already gone and this does nothing.
    closeTxEvent(true);
}

void GroupTransmit::resetForJoin()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // Zero bursts mean that no header burst is owed, and a zero end time means that there is no
    // earlier transmission to measure idle time from. The stream's SSRC, sequence and timestamp
    // are not touched here.
    _groupRtpState._currentInitialHeaderBurst = 0;
    _groupRtpState._currentTrailingHeaderBurst = 0;
    _groupRtpState._currentTxStartedTs = 0;
    _groupRtpState._currentTxEndedTs = 0;
}

// ---- begin ---------------------------------------------------------------------------------------------

bool GroupTransmit::beginTx(uint8_t priority, uint32_t flags)
{
    // The simple begin takes the same road as the advanced one, through JSON, so both meet the
    // same checks. Only the low 16 bits of the flags survive, and a priority of 0 is replaced by
    // the configured default in readTxParams.
    ConfigurationObjects::AdvancedTxParams params;
    params.flags = static_cast<uint16_t>(flags);
    params.priority = priority;
    params.alias = _ctx.configuration().alias;
    params.muted = _ctx.engine()->getEnginePolicy()->audio.muteTxOnTx;
    return beginTxAdvanced(params.serialize(-1).c_str(), false);
}

// The result is false in every case, so that a check can notify the application and leave in one
// return statement. asError changes only the log level; the notice to the application is the same.
bool GroupTransmit::refuseTx(TxDetail* detail, int status, const char* text, bool asError)
{
    detail->status = static_cast<TxDetail::TxStatus_t>(status);
    if (asError)
    {
        LOG_E(TAG, "{%p} %s %s", _ctx.group(), _ctx.id().c_str(), text);
    }
    else
    {
        LOG_W(TAG, "{%p} %s %s", _ctx.group(), _ctx.id().c_str(), text);
    }
    _ctx.engine()->onGroupTxFailed(_ctx.id().c_str(), detail->serializeWrapped(-1).c_str());
    return false;
}

void GroupTransmit::releaseUriAudioInput()
{
    // Callers use this without knowing whether the transmission plays a file: the refusals and
    // endTx call it for microphone transmissions too.
    _devices.releaseFileInput(&_capture);
}

bool GroupTransmit::beginTxAdvanced(const char* pszJsonParams, bool reBegin)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    LOG_D(TAG, "{%p} %s beginTxAdvanced(%s, %s)", _ctx.group(), _ctx.id().c_str(),
          pszJsonParams != nullptr ? pszJsonParams : "(null)", reBegin ? "true" : "false");
    if (g_forceCrashOnTx)
    {
        LOG_F(TAG, "forcing crash on TX");
        abort();
    }

    TxBegin_t b;
    b.now = Utils::getTickMs();
    b.reBegin = reBegin;
    b.detail.id = _ctx.id();

    // Admission comes first because it changes no stream state: a second begin must not disturb
    // the transmission that is already running, and it returns true because the group is in fact
    // transmitting.
    switch (admitBegin(&b))
    {
        case admRefused: return false;
        case admAlreadyTransmitting: return true;
        case admProceed: break;
    }
    if (!readTxParams(pszJsonParams, &b))
    {
        return false;
    }
    // This overwrites the stream's current parameters, so it has to wait until the JSON has been
    // read and accepted. The later checks and the header blocks work from what it sets.
    applyTxParams(&b);
    // A re-begin changes only the parameters and the header blocks of the running transmission.
    // Its input, its timeline event, its header bursts and its RTP numbering carry on, and the
    // floor is not contested again.
    if (!reBegin)
    {
        if (!acquireTxInput(&b) || !checkTxFloor(&b))
        {
            return false;
        }
        // The event is opened only after the input and the floor are won, so a begin refused by
        // those checks leaves nothing in the timeline.
        openTxEvent();
        // Loaded here and counted down by nextFrameCarriesExtension and sendTrailingHeaderBurst. A
        // begin refused earlier never loads them, so a later endTx has no trailer to send for it.
        _groupRtpState._currentInitialHeaderBurst = _ctx.configuration().txAudio.initialHeaderBurst;
        _groupRtpState._currentTrailingHeaderBurst = _ctx.configuration().txAudio.trailingHeaderBurst;
    }
    buildTxHeaderBlocks(&b);
    if (reBegin)
    {
        return true;
    }
    continueRtpStream(b.now);
    if (!startTransmission(&b))
    {
        return false;
    }
    announceTransmission(&b);
    return true;
}

// Whether a begin (or re-begin) may go ahead in the group's state: an audio group, a re-begin only
// while transmitting, and a bridged group only in multistream mode. A second begin is answered as a
// started transmission.
GroupTransmit::Admission_t GroupTransmit::admitBegin(TxBegin_t* b)
{
    if (_ctx.type() != ConfigurationObjects::Group::gtAudio)
    {
        refuseTx(&b->detail, TxDetail::txsNotAnAudioGroup, "failed to begin tx - not an audio group", false);
        return admRefused;
    }
    // A re-begin is settled here and skips the bridging check below, which the original begin has
    // already passed.
    if (b->reBegin)
    {
        if (!_tx)
        {
            refuseTx(&b->detail, TxDetail::txsReBeginWithoutPriorBegin, "failed to rebegin tx - not already transmitting",
                     false);
            return admRefused;
        }
        return admProceed;
    }
    if (_tx)
    {
        // The answer describes the running transmission, with its priority and transmit id, and
        // not the values of the new request.
        b->detail.status = TxDetail::txsAlreadyTransmitting;
        b->detail.localPriority = _groupRtpState._currentTxParams.priority;
        b->detail.txId = _groupRtpState._currentTxParams.txId;
        LOG_W(TAG, "{%p} %s already transmitting", _ctx.group(), _ctx.id().c_str());
        _ctx.engine()->onGroupTxStarted(_ctx.id().c_str(), b->detail.serializeWrapped(-1).c_str());
        return admAlreadyTransmitting;
    }
    if (_bridging.isBridged() &&
        _ctx.configuration().bridgeTargetOutputDetail.mode != ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMultistream)
    {
        refuseTx(&b->detail, TxDetail::txsBridgedButNotMultistream,
                 "cannot transmit on a bridged group that is not in multistream mode", false);
        return admRefused;
    }
    return admProceed;
}

// The parameters are read into a copy, so that a refused re-begin leaves the running transmission as
// it was.
bool GroupTransmit::readTxParams(const char* pszJsonParams, TxBegin_t* b)
{
    // The flags and the priority are normalised here, before anything else reads them, so the
    // later steps can take b->params as final.
    ConfigurationObjects::AdvancedTxParams& params = b->params;
    if (pszJsonParams == nullptr || !params.deserialize(pszJsonParams))
    {
        return refuseTx(&b->detail, TxDetail::txsInvalidParams, "failed to begin tx - invalid json data", false);
    }
    if (params.priority == 0)
    {
        params.priority = _ctx.configuration().defaultAudioPriority.tx;
    }
    // The mask clears bits 1, 4, 5 and 6: an application value of 0x00FF becomes 0x008D. The
    // engine sets its own bits later, for example the rx-mute bit in applyTxParams and the start
    // bit in buildTxHeaderBlocks.
    params.flags &= APPLICATION_TX_FLAGS;

    // The specializer travels inside the alias field, behind the text, so muting by specializer
    // needs both a nonzero specializer and an alias to carry it.
    if (params.receiverRxMuteForAliasSpecializer)
    {
        if (params.aliasSpecializer == 0)
        {
            return refuseTx(&b->detail, TxDetail::txsInvalidParams,
                            "failed to begin tx - parameters require rx mute alias specializer but no specializer is present",
                            false);
        }
        if (params.alias.empty())
        {
            return refuseTx(&b->detail, TxDetail::txsInvalidParams,
                            "failed to begin tx - parameters require rx mute alias specializer but no alias is present",
                            false);
        }
    }
    return true;
}

// The parameters become the stream's: the alias (with its specializer) and the header flags start
// from them; a sticky transmit id past its hang is forgotten.
void GroupTransmit::applyTxParams(TxBegin_t* b)
{
    RtpStreamState_t& rs = _groupRtpState;
    const ConfigurationObjects::AdvancedTxParams& params = b->params;
    rs._currentTxParams = params;
    // With the counter at zero the next frame carries the extension, provided there is one. That
    // is how the new parameters of a re-begin reach the receivers at once instead of after the
    // rest of the interval.
    rs._countToNextExtensionSend = 0;
    // The flags and both sizes start from zero because buildTxHeaderBlocks only adds flag bits,
    // and returns early when the group sends no extension. Values left from the previous
    // transmission would otherwise remain in force.
    rs._currentTxHeaderFlags = 0;
    rs._sizeOfCurrentTxHeaderBlock = 0;
    _sizeOfCurrentTxStartBlock = 0;
    b->flags = params.flags;

    if (!params.alias.empty())
    {
        rs._currentTxHeaderFlags = HDREXT_PAYLOAD_FLAG_ALIAS;
        // The alias field has a fixed width: shorter text is padded with spaces and longer text is
        // cut at the end of the field.
        memset(rs._txAlias.id, ' ', sizeof(rs._txAlias.id));
        size_t n = std::min(params.alias.size(), sizeof(rs._txAlias.id));
        if (params.receiverRxMuteForAliasSpecializer)
        {
            b->flags |= SONVEK_TXFLAG_MUTE_RX_FOR_SPECIALIZER;
            // The text is cut shorter here to leave three bytes for a zero and the specializer,
            // high byte first. Alias "ALPHA" with specializer 0x1234 gives the five letters, then
            // 0x00, 0x12, 0x34, then the space padding.
            n = std::min<size_t>(params.alias.size(), RtpUtils::MAX_ALIAS_TEXT_WITH_SPECIALIZER);
            rs._txAlias.id[n] = 0;
            rs._txAlias.id[n + 1] = static_cast<uint8_t>(params.aliasSpecializer >> 8);
            rs._txAlias.id[n + 2] = static_cast<uint8_t>(params.aliasSpecializer & 0xff);
        }
        memcpy(rs._txAlias.id, params.alias.data(), n);
        // Only a re-begin finds an event here. For a new begin the event is opened later, and
        // buildTxHeaderBlocks gives it the alias.
        if (_txEvent)
        {
            _txEvent->setAlias(params.alias.c_str());
        }
    }

    _talkers.expireStickyTid(b->now);
    b->detail.localPriority = params.priority;
    b->detail.txId = params.txId;
}

// The audio the transmission plays: a file input made for it, or the group's microphone. From here
// on a refusal gives back the file input made for this begin: left in place it would hold the file
// open until some later end.
bool GroupTransmit::acquireTxInput(TxBegin_t* b)
{
    // This check comes before any input is opened, so its refusal has nothing to give back.
    if (!_talkers.canTxBeginBasedOnInbounds(_groupRtpState._currentTxParams.priority))
    {
        return refuseTx(&b->detail, TxDetail::txsRxActiveOnNonFdx, "failed to begin tx - others are or soon will be active",
                        false);
    }

    const ConfigurationObjects::AdvancedTxParams& params = b->params;
    if (!params.audioUri.uri.empty())
    {
        // The previous file input is released before a new one is opened, so a begin does not
        // start with two of them held for the same capture.
        releaseUriAudioInput();
        b->input = _devices.openFileInput(params.audioUri.uri.c_str(), params.audioUri.repeatCount, &_inputListener);
        if (b->input == nullptr)
        {
            return refuseTx(&b->detail, TxDetail::txsCannotSubscribeToInput,
                            "failed to begin tx - cannot subscribe to audio uri", true);
        }
    }
    else
    {
        b->input = _devices.microphone();
        if (b->input == nullptr)
        {
            return refuseTx(&b->detail, TxDetail::txsCannotSubscribeToInput,
                            "failed to begin tx - cannot subscribe to microphone", true);
        }
    }

    // An input alone is not enough: the group must be joined and its active link connected. The
    // status tells the two cases apart, with txsNotJoined taking precedence when neither holds.
    if (!_ctx.joined() || !_links.isActiveLinkConnected())
    {
        releaseUriAudioInput();
        return refuseTx(&b->detail, _ctx.joined() ? TxDetail::txsNotConnected : TxDetail::txsNotJoined,
                        "failed to begin tx - not joined/connected", true);
    }
    return true;
}

// The floor: a talker heard recently keeps it against a lower priority, and in a half-duplex group
// through its hang time against an equal one.
bool GroupTransmit::checkTxFloor(TxBegin_t* b)
{
    const uint64_t lastRx = _talkers.tsOfLastRxAudio();
    const uint8_t remote = _talkers.highestPriorityOfLastRxAudio();
    const uint8_t priority = b->params.priority;
    // A last-audio time of 0 means that no talker's audio has been noted, so there is nobody to
    // yield to. A strictly higher priority takes the floor without waiting for the hang time.
    if (lastRx == 0 || priority > remote)
    {
        return true;
    }
    if (_ctx.configuration().txAudio.fdx)
    {
        if (priority < remote)
        {
            releaseUriAudioInput();
            b->detail.remotePriority = remote;
            return refuseTx(&b->detail, TxDetail::txsPriorityTooLow,
                            "failed to begin tx - non-fdx and tx priority is too low compared to an existing transmitter",
                            false);
        }
        return true;
    }
    // The comparison is strict, so a begin exactly 750 ms after the last audio is still refused,
    // with 0 ms remaining, and one at 751 ms passes.
    if (b->now - lastRx > NON_FDX_RX_HANG_MS)
    {
        return true;
    }
    releaseUriAudioInput();
    if (priority < remote)
    {
        b->detail.remotePriority = remote;
        return refuseTx(&b->detail, TxDetail::txsPriorityTooLow,
                        "failed to begin tx - non-fdx and tx priority is too low for now", false);
    }
    // Tells the application how long to wait. With the last audio at 10000 and a begin at 10200,
    // the remaining hang is 10000 + 750 - 10200 = 550 ms.
    b->detail.nonFdxMsHangRemaining = static_cast<int32_t>(lastRx + NON_FDX_RX_HANG_MS - b->now);
    return refuseTx(&b->detail, TxDetail::txsRxActiveOnNonFdx, "failed to begin tx - non-fdx and rx is in hang time", false);
}

// The transmission's event in the group's timeline, held from here to the end.
void GroupTransmit::openTxEvent()
{
    Timeline* timeline = _timeline.get();
    if (timeline == nullptr)
    {
        return;
    }
    // One transmission owns one event. A leftover is abandoned rather than committed, and our
    // reference is dropped only after the timeline has been given the pointer.
    if (_txEvent)
    {
        LOG_F(TAG, "attempt to start a new tx timeline event while one is already in progress");
        timeline->abandonEvent(_txEvent.get());
        _txEvent.reset();
    }
    // The timeline's listing is the event's only reference so far: the transmission takes one of its own.
    _txEvent = RefPtr<TimelineEvent>(_timeline.allocateAudioEvent(ConfigurationObjects::TimelineEvent::dOutbound));
    if (_txEvent)
    {
        _txEvent->setGroupInfo(_ctx.id().c_str(), _ctx.configuration().name.c_str());
    }
}

// The header extension the transmission's packets carry, and the same with the start flag for the
// begin notifications; none when the group sends no extension.
void GroupTransmit::buildTxHeaderBlocks(TxBegin_t* b)
{
    RtpStreamState_t& rs = _groupRtpState;
    const ConfigurationObjects::AdvancedTxParams& params = b->params;
    // The block sizes are already zero from applyTxParams, so with the flags cleared too
    // nextFrameCarriesExtension answers false for each voice frame.
    if (_ctx.configuration().txAudio.noHdrExt)
    {
        rs._currentTxHeaderFlags = 0;
        return;
    }

    // On a re-begin the event keeps the node id, flags, priority, tag and transmit id noted at the
    // original begin, although the packets carry the new values from now on.
    TimelineEvent* ev = b->reBegin ? nullptr : _txEvent.get();
    if (ev != nullptr && !params.alias.empty())
    {
        ev->setAlias(params.alias.c_str());
    }
    if (params.includeNodeId)
    {
        rs._currentTxHeaderFlags |= HDREXT_PAYLOAD_FLAG_NODE_ID;
        const char* nodeId = _ctx.engine()->getEngineUserIdentity()->nodeId.c_str();
        Utils::nodeIdFromString(nodeId, &rs._txNodeId);
        if (ev != nullptr) ev->setNodeId(nodeId);
    }
    if (ev != nullptr)
    {
        if (b->flags != 0) ev->setRxTxFlags(b->flags);
        if (params.priority != 0) ev->setRxTxPriority(params.priority);
    }
    // Zero stands for "not given" for the tag and the transmit id alike. The header flag tells
    // buildSonvekHeader which optional fields belong in the block, so it must be set before the
    // blocks are built below.
    if (params.subchannelTag != 0)
    {
        rs._currentTxHeaderFlags |= HDREXT_PAYLOAD_FLAG_SUBCHANNEL_TAG;
        if (ev != nullptr) ev->setRxTxSubchannelTag(params.subchannelTag);
    }
    if (params.txId != 0)
    {
        rs._currentTxHeaderFlags |= HDREXT_PAYLOAD_FLAG_TID;
        if (ev != nullptr) ev->setTxId(params.txId);
    }

    // The block is built once and copied into the packets until the next begin or re-begin.
    // Clearing it first also removes the end flag that sendTrailingHeaderBurst wrote into it at
    // the previous end.
    memset(rs._currentTxHeaderBlock, 0, sizeof(rs._currentTxHeaderBlock));
    rs._sizeOfCurrentTxHeaderBlock =
        RtpUtils::buildSonvekHeader(b->flags, params.priority, rs._currentTxHeaderFlags, rs._currentTxHeaderBlock,
                                    &rs._txAlias, &rs._txNodeId, params.subchannelTag, params.txId);

    // The start flag goes into a separate block because the voice packets reuse the other one for
    // the whole transmission and must not announce a start each time.
    memset(_currentTxStartBlock, 0, sizeof(_currentTxStartBlock));
    _sizeOfCurrentTxStartBlock = RtpUtils::buildSonvekHeader(
        static_cast<uint16_t>(b->flags | SONVEK_TXFLAG_TX_START), params.priority, rs._currentTxHeaderFlags,
        _currentTxStartBlock, &rs._txAlias, &rs._txNodeId, params.subchannelTag, params.txId);
}

// Stream continuity: a receiver that saw the previous transmission must take this one as newer, so
// sequence and timestamp jump past its late-packet window.
void GroupTransmit::continueRtpStream(uint64_t now)
{
    RtpStreamState_t& rs = _groupRtpState;
    const ConfigurationObjects::RtpProfile& prof = _ctx.configuration().rtpProfile;
    // The stream is restarted when the configuration demands it for each transmission, or when at
    // least 30 seconds have passed since the last end. An end time of 0 means there is no gap to
    // judge.
    if (_ctx.configuration().txAudio.resetRtpOnTx ||
        (rs._currentTxEndedTs != 0 && now - rs._currentTxEndedTs >= SONVEK_RTP_RESET_AFTER_IDLE_MS))
    {
        LOG_D(TAG, "resetting rtp because of required reset on tx or after tx idle timeout");
        rs.reset(prof);
    }
    else if (rs._resetOnNextTx)
    {
        // The flag is set when an equal-priority contest was lost in arbitrateAgainstTalker; the
        // stream that lost is not continued.
        rs.reset(prof);
    }
    else
    {
        rs._rtpMarker = true;
        // The step is one more than the range in which receivers accept late packets. With a range
        // of 100, sequence 1000 continues at 1101, and 65500 wraps: 65601 & 0xffff is 65. The sum
        // is made in 64 bits so that the wrap is explicit.
        int64_t seq = static_cast<int64_t>(rs._rtpSeq) + prof.latePacketSequenceRange + 1;
        rs._rtpSeq = (seq <= 1) ? 1 : static_cast<uint16_t>(seq & 0xffff);

        int64_t ts;
        if (rs._currentTxEndedTs != 0)
        {
            // The timestamp moves on by the silent time, so the gap between transmissions stays
            // visible in the stream. With a multiplier of 8, a pause of 2000 ms takes timestamp
            // 40000 to 56000. _rtpTsMultiplier comes from onEncoderInfo, which therefore has to
            // arrive before this.
            const uint64_t elapsed = Utils::getTickMs() - rs._currentTxEndedTs;
            ts = static_cast<int64_t>(rs._rtpTs) + static_cast<int64_t>(elapsed) * _rtpTsMultiplier;
            LOG_D(TAG, "%llums since last audio sample, rtpTs goes from %u to %u", static_cast<unsigned long long>(elapsed),
                  rs._rtpTs, static_cast<uint32_t>(ts <= 1 ? 1 : (ts & 0xffffffff)));
        }
        else
        {
            ts = static_cast<int64_t>(rs._rtpTs) - (static_cast<int64_t>(prof.latePacketTimestampRangeMs) * 8 + 1);
        }
        rs._rtpTs = (ts <= 1) ? 1 : static_cast<uint32_t>(ts & 0xffffffff);
    }
    // The start time is what the maximum transmit time is measured from. The end time is cleared
    // only now, after the branches above have used it.
    rs._currentTxStartedTs = now;
    rs._currentTxEndedTs = 0;
}

// The input starts feeding the group; a refusal gives back what the begin took.
bool GroupTransmit::startTransmission(TxBegin_t* b)
{
    RtpStreamState_t& rs = _groupRtpState;
    // The mute state is settled and reported before the input is subscribed, so the first captured
    // samples already meet the right state.
    _txMuted = b->params.muted;
    if (_txMuted) _ctx.engine()->onGroupTxMuted(_ctx.id().c_str(), nullptr);
    else _ctx.engine()->onGroupTxUnmuted(_ctx.id().c_str(), nullptr);

    if (!_ctx.engine()->subscribeToAudioInput(b->input, &_capture))
    {
        b->detail.status = TxDetail::txsCannotSubscribeToInput;
        LOG_E(TAG, "{%p} %s failed to begin tx - cannot subscribe to microphone", _ctx.group(), _ctx.id().c_str());
        _ctx.engine()->onGroupTxFailed(_ctx.id().c_str(), b->detail.serializeWrapped(-1).c_str());
        // Nothing was recorded, so the event is abandoned instead of being kept as an empty
        // transmission.
        closeTxEvent(false);
        releaseUriAudioInput();
        // Nothing went out, so nothing is to be ended by a trailer either.
        rs._currentInitialHeaderBurst = 0;
        rs._currentTrailingHeaderBurst = 0;
        return false;
    }

    // Set only once the subscription has succeeded: until then both capture callbacks turn audio
    // away. _txAllowedRightNow is armed again here because a previous transmission may have ended
    // at its time limit and left it false.
    _tx = true;
    _txAllowedRightNow = true;
    return true;
}

// The recording's format, the start events, the connection the transmission leaves by, the begin
// notifications and the smoothing timer.
void GroupTransmit::announceTransmission(TxBegin_t* b)
{
    RtpStreamState_t& rs = _groupRtpState;
    const ConfigurationObjects::Group& cfg = _ctx.configuration();
    if (_txEvent && _txEvent->getAttachmentType() == TimelineEvent::atAudio)
    {
        // The samples written by onAudioCapturePreEncode are in the engine's internal format, so
        // the buffer must know rate and channels before the first write. That holds because the
        // captures run on this same queue. An attachment of another type gives null and is left
        // alone.
        AudioRecordingBuffer* arb = dynamic_cast<AudioRecordingBuffer*>(_txEvent->getAttachment());
        if (arb != nullptr)
        {
            const ConfigurationObjects::EnginePolicy* policy = _ctx.engine()->getEnginePolicy();
            arb->setSamplingRate(policy->audio.internalRate);
            arb->setChannels(policy->audio.internalChannels);
            if (cfg.timeline.maxAudioTimeMs > 0)
            {
                arb->fixSize(static_cast<size_t>(cfg.timeline.maxAudioTimeMs));
            }
        }
    }

    LOG_D(TAG, "beginning transmission with a header size of %zu bytes, seq=%u, ts=%u", rs._sizeOfCurrentTxHeaderBlock,
          rs._rtpSeq, rs._rtpTs);

    if (_txEvent && _timeline.get() != nullptr)
    {
        _timeline.get()->fireEventNotification(Timeline::ntStarted, _txEvent->toJsonString(false).c_str());
    }

    b->detail.status = TxDetail::txsTxStarted;
    _ctx.engine()->onGroupTxStarted(_ctx.id().c_str(), b->detail.serializeWrapped(-1).c_str());

    // When the selection answers true, the RTP stream starts afresh. This has to happen before the
    // begin notifications, which copy the stream's SSRC, and before the first voice packet.
    if (_links.selectTxConnection(b->params.priority))
    {
        rs.reset(cfg.rtpProfile);
    }

    // The notifications wrap the start block, so they make no sense in a group that sends no
    // header extension.
    if (!cfg.txAudio.noHdrExt && cfg.txAudio.startTxNotifications > 0)
    {
        sendTxBeginNotifications();
    }

    // The timer is started as the last step of a successful begin, and endTx stops it only if a
    // transmission was running, which keeps the two calls paired.
    _sendPath.startTxTimer();
}

// The begin notifications travel as internal blobs (profile 0x0779) so that a receiver learns the
// talker even before the first voice packet that carries its extension.
void GroupTransmit::sendTxBeginNotifications()
{
    const int count = _ctx.configuration().txAudio.startTxNotifications;
    LOG_D(TAG, "{%p} %s sending %d TX begin notifications", _ctx.group(), _ctx.id().c_str(), count);

    const size_t blobSize = RtpUtils::SONVEK_INTERNAL_BLOB_HEADER_SIZE +
                            RtpUtils::SONVEK_INTERNAL_BLOB_ENCAPSULATED_RTP_HEADER_SIZE + _sizeOfCurrentTxStartBlock;
    std::vector<uint8_t> blob(blobSize);
    // Layout: operation at 0, length at 2, SSRC at 4, payload type at 8, and the start block from
    // 10. The length leaves out the blob header itself. The two header sizes in blobSize must add
    // up to 10, or the copy of the block would not fit the buffer.
    RtpUtils::writeU16(&blob[0], RtpUtils::SONVEK_INTERNAL_BLOB_OP_HEADER_EXTENSION);
    RtpUtils::writeU16(&blob[2], static_cast<uint16_t>(blobSize - RtpUtils::SONVEK_INTERNAL_BLOB_HEADER_SIZE));
    RtpUtils::writeU32(&blob[4], _groupRtpState._rtpSsrc);
    RtpUtils::writeU16(&blob[8], _rtpPayloadType);
    memcpy(&blob[10], _currentTxStartBlock, _sizeOfCurrentTxStartBlock);

    // The blob's own RTP fields: payload type from the configuration, the rest zero.
    ConfigurationObjects::BlobInfo bi;
    bi.payloadType = ConfigurationObjects::BlobInfo::bptSonvekInternal;
    bi.rtpHeader.pt = _ctx.configuration().blobRtpPayloadType;
    for (int i = 0; i < count; i++)
    {
        // The copies are identical. The first failure stops the repeats but not the transmission,
        // because the caller does not look at the outcome.
        if (!_payloads.sendBlobWithInfo(blob.data(), blob.size(), bi, true))
        {
            return;
        }
    }
}

// ---- encoded frames ----------------------------------------------------------------------------------

bool GroupTransmit::onAudioCapturePreEncode(const int16_t* samples, size_t sampleCount)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // A false result turns the samples away: they are neither measured nor recorded. The time
    // limit below also relies on this check, since it clears _txAllowedRightNow and so gives its
    // notice only once.
    if (_txMuted || !_tx || !_txAllowedRightNow)
    {
        return false;
    }

    const int maxTxSecs = _ctx.configuration().txAudio.maxTxSecs;
    // Zero or a negative limit means no limit; 60 seconds gives 60000 ms, counted from the start
    // time set in continueRtpStream.
    if (maxTxSecs > 0 &&
        Utils::getTickMs() - _groupRtpState._currentTxStartedTs >= static_cast<uint64_t>(maxTxSecs) * 1000)
    {
        LOG_W(TAG, "onAudioCapturePreEncode: maximum allowed transmit time reached");
        // Cleared at once because the end is only posted: captures that run before it must already
        // be refused.
        _txAllowedRightNow = false;
        _ctx.engine()->onGroupMaxTxTimeExceeded(_ctx.id().c_str(), nullptr);
        // The end runs as its own task, after the capture that reached the limit.
        _ctx.post("endTx", [this]() { endTx(ConfigurationObjects::GroupTxDetail::txsTxEnded); });
        return false;
    }

    if (!_links.hasSendTarget())
    {
        LOG_W(TAG, "onAudioCapturePreEncode: no target to send to");
        return false;
    }

    _reports.trackInputPcmPower(samples, sampleCount);
    if (_txEvent)
    {
        // The timeline records the samples as captured, before encoding and encryption, and only
        // those that passed the checks above.
        _txEvent->writeAudio(samples, sampleCount);
    }
    return true;
}

IPooledPacket* GroupTransmit::buildTxPacket(const uint8_t* payload, size_t size, bool withExtension)
{
    // Builds one voice packet from the stream's current numbers without advancing them. The caller
    // owns the returned packet and must release it or hand it to the send path; after a failed
    // build the packet is already released and null is returned.
    RtpStreamState_t& rs = _groupRtpState;
    RtpPacket* p = static_cast<RtpPacket*>(_ctx.engine()->allocatePooledPacket(IPooledPacket::rtp));
    if (p == nullptr)
    {
        return nullptr;
    }
    // The skeleton and the header must be given the same extension size, so it is worked out once;
    // a packet without the extension passes zero size, a null block and profile 0.
    const size_t extSize = withExtension ? rs._sizeOfCurrentTxHeaderBlock : 0;
    if (!p->buildSkeleton(extSize, payload, size) ||
        !p->buildHeader(_rtpPayloadType, rs._rtpMarker, rs._rtpSsrc, rs._rtpSeq, rs._rtpTs,
                        withExtension ? rs._currentTxHeaderBlock : nullptr, extSize,
                        withExtension ? HDREXT_SONVEK_PROFILE_ID_STANDARD : 0))
    {
        LOG_E(TAG, "{%p} %s cannot build outbound rtp packet", _ctx.group(), _ctx.id().c_str());
        p->release();
        return nullptr;
    }
    return p;
}

// The extension rides on every packet of a subchannel, on the initial burst, and otherwise every
// extensionSendInterval packets.
bool GroupTransmit::nextFrameCarriesExtension()
{
    // Call this exactly once for each frame, since it moves the counters. With an interval of 5,
    // frames 1, 6 and 11 carry the extension; with an initial burst of 3 as well, frames 1, 2, 3
    // and then 8 do, because each carried extension restarts the interval. An interval of 0 puts
    // it on each frame.
    RtpStreamState_t& rs = _groupRtpState;
    if (rs._currentTxHeaderFlags == 0 || rs._sizeOfCurrentTxHeaderBlock == 0)
    {
        return false;
    }
    bool withExtension = false;
    if ((rs._currentTxHeaderFlags & HDREXT_PAYLOAD_FLAG_SUBCHANNEL_TAG) != 0)
    {
        // A zero here is overwritten with the interval below, but the next subchannel frame comes
        // through this branch again, so the interval never takes effect for a subchannel.
        rs._countToNextExtensionSend = 0;
        withExtension = true;
    }
    else if (rs._countToNextExtensionSend != 0)
    {
        rs._countToNextExtensionSend--;
        withExtension = (rs._countToNextExtensionSend == 0);
    }
    else
    {
        withExtension = true;
    }
    if (rs._currentInitialHeaderBurst > 0)
    {
        rs._currentInitialHeaderBurst--;
        withExtension = true;
    }
    if (withExtension)
    {
        rs._countToNextExtensionSend = _ctx.configuration().txAudio.extensionSendInterval;
    }
    return withExtension;
}

void GroupTransmit::onEncodedAudioCaptured(const uint8_t* encodedBuffer, size_t sizeEncoded, size_t samplesEncoded)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    RtpStreamState_t& rs = _groupRtpState;

    // Shared encoders deliver to every group on the same codec, also to one that is not
    // transmitting: its stream must neither send nor move.
    if (!_tx)
    {
        return;
    }

    IPooledPacket* p = buildTxPacket(encodedBuffer, sizeEncoded, nextFrameCarriesExtension());
    if (p == nullptr)
    {
        LOG_F(TAG, "cannot allocate outbound rtp packet");
        return;
    }

    // A packet that cannot be encrypted is dropped and not sent in the clear. The stream is not
    // advanced, so the next frame takes the same sequence number.
    if (!_encryption.encrypt(p))
    {
        p->release();
        return;
    }

    // Mute or the time limit may have come after the samples were accepted for encoding, so the
    // frame is checked again here, and its packet released.
    if (_txMuted || !_txAllowedRightNow)
    {
        rs._rtpMarker = true;
        rs._rtpSeq = 1;
        rs._rtpTs = 1;
        p->release();
        return;
    }

    // The stream advances after the packet was built, so the packet carries the old numbers and
    // the next one the new. The engine's rate and channel count are needed to turn a sample count
    // into RTP time.
    rs.advance(samplesEncoded, _rtpTsMultiplier, _ctx.engine()->getInternalRate(), _ctx.engine()->getInternalChannels());
    // The packet now belongs to the send path; it must not be touched or released here afterwards.
    _sendPath.enqueueOrSend(p, true);
}

// ---- end -------------------------------------------------------------------------------------------

void GroupTransmit::sendTrailingHeaderBurst()
{
    RtpStreamState_t& rs = _groupRtpState;
    if (rs._currentTrailingHeaderBurst <= 0)
    {
        return;
    }
    // The end flag is the low byte of the block's flags word.
    rs._currentTxHeaderBlock[1] |= static_cast<uint8_t>(SONVEK_TXFLAG_TX_END);
    while (rs._currentTrailingHeaderBurst > 0)
    {
        rs._currentTrailingHeaderBurst--;
        RtpPacket* p = static_cast<RtpPacket*>(_ctx.engine()->allocatePooledPacket(IPooledPacket::rtp));
        if (p == nullptr)
        {
            LOG_F(TAG, "cannot allocate outbound rtp packet for TX trailer");
            break;
        }
        // A trailer is a header and extension without any payload. Each one gets its own sequence
        // number while the timestamp stays where the last voice frame left it.
        if (!p->buildSkeleton(rs._sizeOfCurrentTxHeaderBlock, nullptr, 0) ||
            !p->buildHeader(_rtpPayloadType, rs._rtpMarker, rs._rtpSsrc, rs._rtpSeq, rs._rtpTs, rs._currentTxHeaderBlock,
                            rs._sizeOfCurrentTxHeaderBlock, HDREXT_SONVEK_PROFILE_ID_STANDARD))
        {
            LOG_E(TAG, "{%p} %s cannot build TX trailer", _ctx.group(), _ctx.id().c_str());
            p->release();
            break;
        }
        if (!_encryption.encrypt(p))
        {
            p->release();
            break;
        }
        _sendPath.enqueueOrSend(p, false);
        rs._rtpMarker = false;
        rs._rtpSeq++;
    }
    // A failure leaves the loop early; the rest of the burst is given up, so a second endTx does
    // not send trailers again.
    rs._currentTrailingHeaderBurst = 0;
}

// Committed at the end of a transmission (kept in the timeline), abandoned when it never began.
void GroupTransmit::closeTxEvent(bool commit)
{
    // The member is emptied before the timeline is called, so a second close finds nothing to do.
    // The local reference keeps the event alive through the commit or the abandon, during which
    // the timeline may drop its own.
    RefPtr<TimelineEvent> ev = std::move(_txEvent);
    if (!ev)
    {
        return;
    }
    if (commit)
    {
        ev->commit();
    }
    else if (_timeline.get() != nullptr)
    {
        _timeline.get()->abandonEvent(ev.get());
    }
}

bool GroupTransmit::endTx(int txStatus)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (_ctx.type() != ConfigurationObjects::Group::gtAudio)
    {
        return false;
    }
    RtpStreamState_t& rs = _groupRtpState;
    // The end is carried out even when nothing is being sent, so that inputs and events are given
    // back in any state. The remembered flag limits the timer stop and the ended notice to a real
    // transmission.
    const bool wasTransmitting = _tx;
    // Cleared first, so that captures are refused from here on and a second endTx sends no second
    // notice.
    _tx = false;
    _txMuted = false;

    releaseUriAudioInput();
    // The microphone is unsubscribed whichever input was in use; a file input has already gone
    // with the release above.
    if (_devices.microphone() != nullptr)
    {
        _ctx.engine()->unsubscribeFromAudioInput(_devices.microphone(), &_capture);
    }

    closeTxEvent(true);
    // The trailers use the header block, the current sequence and the encryption of the
    // transmission, and are handed to the send path before its smoothing queue is flushed and its
    // timer ended.
    sendTrailingHeaderBurst();
    _sendPath.flushTxSmoothingQueue();

    if (wasTransmitting)
    {
        _sendPath.endTxTimer();
        TxDetail detail;
        detail.id = _ctx.id();
        detail.status = static_cast<TxDetail::TxStatus_t>(txStatus);
        detail.localPriority = rs._currentTxParams.priority;
        detail.txId = rs._currentTxParams.txId;
        _ctx.engine()->onGroupTxEnded(_ctx.id().c_str(), detail.serializeWrapped(-1).c_str());
        if (g_logger != nullptr)
        {
            g_logger->signpostEvent(_ctx.group(), "Group", "endTx");
        }
    }

    // The parameters are cleared only after the ended notice has read the priority and the
    // transmit id from them.
    rs._currentTxParams = ConfigurationObjects::AdvancedTxParams();
    rs._currentTxStartedTs = 0;
    // The next begin reads this in continueRtpStream, both for the 30 second reset and for the
    // timestamp step across the pause.
    rs._currentTxEndedTs = Utils::getTickMs();
    return true;
}

// ---- arbitration, mute, the input's notices ---------------------------------------------------------

void GroupTransmit::arbitrateAgainstTalker(uint8_t theirPriority, uint32_t theirSsrc, uint16_t theirSeq)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    const uint32_t theirs = theirPriority;
    const uint32_t mine = _groupRtpState._currentTxParams.priority;
    uint32_t local = 0;
    uint32_t remote = 0;
    bool abort = false;

    // In a full-duplex group only a strictly higher priority ends our transmission, and equals
    // talk at the same time. In a half-duplex group equals are separated by the tie-break below.
    if (_ctx.configuration().txAudio.fdx)
    {
        if (theirs > mine)
        {
            LOG_D(TAG, "fdx; other talker has higher priority of %u (mine is %u), aborting transmission", theirs, mine);
            abort = true;
            local = mine;
            remote = theirs;
        }
    }
    else if (theirs > mine)
    {
        LOG_W(TAG, "non-fdx; other talker has higher priority of %u (mine is %u), aborting transmission", theirs, mine);
        abort = true;
        local = mine;
        remote = theirs;
    }
    else if (theirs == mine)
    {
        // The SSRC fills the upper 32 bits and the sequence the low 16, so the SSRC decides: a
        // talker with SSRC 5 beats SSRC 3 whatever their sequences are. The sequence counts only
        // between equal SSRCs. A full tie also makes us yield.
        const unsigned long long theirAlg = (static_cast<unsigned long long>(theirSsrc) << 32) | theirSeq;
        const unsigned long long myAlg =
            (static_cast<unsigned long long>(_groupRtpState._rtpSsrc) << 32) | _groupRtpState._rtpSeq;
        if (theirAlg >= myAlg)
        {
            // The next transmission then starts from a reset stream in continueRtpStream. The
            // priorities in the notice stay 0 after a lost tie, since priority did not decide it.
            _groupRtpState._resetOnNextTx = true;
            LOG_D(TAG, "non-fdx; other talker has higher algorithmic priority of %llu (mine is %llu), aborting transmission",
                  theirAlg, myAlg);
            abort = true;
        }
        else
        {
            LOG_D(TAG, "non-fdx; other talker with lower algorithmic priority of %llu (mine is %llu) continues to transmit",
                  theirAlg, myAlg);
        }
    }

    if (!abort)
    {
        return;
    }

    TxDetail detail;
    detail.id = _ctx.id();
    detail.status = TxDetail::txsPriorityTooLow;
    detail.localPriority = static_cast<int32_t>(local);
    detail.remotePriority = static_cast<int32_t>(remote);
    detail.nonFdxMsHangRemaining = 0;
    detail.txId = _groupRtpState._currentTxParams.txId;
    const std::string json = detail.serializeWrapped(-1);
    // The notice goes out before the end, because endTx clears the parameters it describes. The
    // application hears of the loss first and then, if a transmission was running, of its end.
    _ctx.engine()->onGroupTxUsurpedByPriority(_ctx.id().c_str(), json.c_str());
    endTx(TxDetail::txsTxEnded);
}

bool GroupTransmit::muteTx()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (_ctx.type() != ConfigurationObjects::Group::gtAudio)
    {
        LOG_W(TAG, "failed to mute tx - not an audio group");
        return false;
    }
    // Muting keeps the transmission open and only makes the capture callbacks refuse audio. The
    // flag lasts no longer than the transmission: a begin sets it from its own parameters and
    // endTx clears it.
    _txMuted = true;
    _ctx.engine()->updatePresenceForGroup(_ctx.id().c_str());
    _ctx.engine()->onGroupTxMuted(_ctx.id().c_str(), nullptr);
    return true;
}

bool GroupTransmit::unmuteTx()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (_ctx.type() != ConfigurationObjects::Group::gtAudio)
    {
        LOG_W(TAG, "failed to unmute tx - not an audio group");
        return false;
    }
    // Only the mute is lifted; a transmission stopped by its time limit stays stopped, since
    // _txAllowedRightNow is not changed.
    _txMuted = false;
    _ctx.engine()->updatePresenceForGroup(_ctx.id().c_str());
    _ctx.engine()->onGroupTxUnmuted(_ctx.id().c_str(), nullptr);
    return true;
}

void GroupTransmit::onInputNotification(int event)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    switch (event)
    {
        case IAudioEntityNotification::neNone:
            LOG_D(TAG, "onAudioEntityNotification: neNone");
            break;
        // A failed start, a stop and a completed playback all end the transmission. Should two of
        // them follow each other, the first decides the reported status, as endTx sends its notice
        // only while _tx is set.
        case IAudioEntityNotification::neStartFailed:
            LOG_E(TAG, "onAudioEntityNotification: neStartFailed - cannot subscribe to audio uri");
            endTx(TxDetail::txsTxEndedWithFailure);
            break;
        case IAudioEntityNotification::neStarted:
            LOG_D(TAG, "onAudioEntityNotification: neStarted");
            break;
        case IAudioEntityNotification::neStopped:
            LOG_D(TAG, "onAudioEntityNotification: neStopped");
            endTx(TxDetail::txsTxEnded);
            break;
        case IAudioEntityNotification::nePlaybackCompleted:
            LOG_D(TAG, "onAudioEntityNotification: nePlaybackCompleted");
            endTx(TxDetail::txsTxEnded);
            break;
        default:
            break;
    }
}

// ---- the encoder's side --------------------------------------------------------------------------------

uint32_t GroupTransmit::encoderKey() const
{
    return _ctx.configuration().txAudio.internalKey;
}

int GroupTransmit::encoderFramingSize() const
{
    return _ctx.configuration().txAudio.framingMs;
}

int GroupTransmit::encoderBlockCount() const
{
    return _ctx.configuration().txAudio.blockCount;
}

bool GroupTransmit::encoderAllowsDtx() const
{
    return _ctx.configuration().txAudio.dtx;
}

void GroupTransmit::onEncoderInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t rtpFramingSize,
                                  uint16_t blockCount, double smoothingTxMs)
{
    // The first report wins and later ones are ignored, so the payload type and the timestamp
    // multiplier cannot change under a running stream.
    if (_alreadyHaveEncoderInfo)
    {
        return;
    }
    _alreadyHaveEncoderInfo = true;
    const ConfigurationObjects::Group& cfg = _ctx.configuration();
    // A configured value of -1 means no custom payload type, and the encoder's own is used.
    _rtpPayloadType = (cfg.txAudio.customRtpPayloadType != -1) ? static_cast<uint16_t>(cfg.txAudio.customRtpPayloadType)
                                                               : rtpPayloadType;
    _rtpTsMultiplier = rtpTsMultiplier;
    _rtpFramingSize = rtpFramingSize;
    _rtpBlockCount = blockCount;
    _sendPath.setSmoothingInterval(smoothingTxMs);
    // Samples per tick in the engine's own format, the layout the bridging rings hold.
    const double perMs =
        static_cast<double>(_ctx.engine()->getInternalRate()) * _ctx.engine()->getInternalChannels() / 1000.0;
    // At 16000 Hz and 2 channels there are 32 samples per millisecond, so a 20 ms interval needs
    // 640. A fraction is cut off by the cast.
    _pcmSamplesNeededForTransmission = static_cast<size_t>(smoothingTxMs * perMs);
    LOG_D(TAG, "onAudioCaptureProvidedInfo: rtpPayloadType=%d, rtpTsMultiplier=%d, rtpFramingSize=%d, blockCount=%d, smoothingTxMs=%f, pcmSamplesNeededForTransmission=%zu",
          _rtpPayloadType, _rtpTsMultiplier, _rtpFramingSize, _rtpBlockCount, smoothingTxMs,
          _pcmSamplesNeededForTransmission);
}
