// The group's transmit side: begin with its refusals, the header blocks and stream continuity,
// one RTP packet per encoded frame, the end with its trailing burst, mute, receive rules and input
// power. Everything runs on "engineMainQ".

#include "Group.h"

#include "AudioInput.h"
#include "Crypto.h"
#include "IGroupEngine.h"
#include "ILogger.h"
#include "LibraryLifecycle.h"
#include "RtpPacket.h"
#include "RtpUtils.h"
#include "TaskExecutor.h"
#include "Timeline.h"
#include "TimelineEvent.h"
#include "AudioRecordingBuffer.h"
#include "UtilsClock.h"
#include "UtilsText.h"
#include "WindowedPcmPower.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>

namespace
{
    const char* TAG = "Group";

    typedef ConfigurationObjects::GroupTxDetail TxDetail;

    // Half-duplex groups keep the floor for the last talker this long after its last audio.
    constexpr uint64_t NON_FDX_RX_HANG_MS = 750;

    // A transmission after this long without one starts a new stream.
    constexpr uint64_t SONVEK_RTP_RESET_AFTER_IDLE_MS = 30000;

    constexpr uint32_t INPUT_POWER_WINDOW_SAMPLES = 500;
}

// ---- begin ---------------------------------------------------------------------------------------------

bool Group::beginTx(uint8_t priority, uint32_t flags)
{
    ConfigurationObjects::AdvancedTxParams params;
    params.flags = static_cast<uint16_t>(flags);
    params.priority = priority;
    params.alias = _configuration.alias;
    params.muted = _pEngine->getEnginePolicy()->audio.muteTxOnTx;
    return beginTxAdvanced(params.serialize(-1).c_str(), false);
}

bool Group::refuseTx(TxDetail* detail, int status, const char* text, bool asError)
{
    detail->status = static_cast<TxDetail::TxStatus_t>(status);
    if (g_logger)
    {
        if (asError) g_logger->e(TAG, "{%p} %s %s", this, _id.c_str(), text);
        else g_logger->w(TAG, "{%p} %s %s", this, _id.c_str(), text);
    }
    _pEngine->onGroupTxFailed(_id.c_str(), detail->serializeWrapped(-1).c_str());
    return false;
}

void Group::releaseUriAudioInput()
{
    if (_pUriAudioInput == nullptr)
    {
        return;
    }
    AudioInput* input = _pUriAudioInput;
    _pUriAudioInput = nullptr;
    _pEngine->unsubscribeFromAudioInput(input, this);
    input->setNotificationListener(nullptr);
    _pEngine->destroyAudioInput(input);
    input->__release_a_reference();
}

bool Group::beginTxAdvanced(const char* pszJsonParams, bool reBegin)
{
    if (g_logger) g_logger->d(TAG, "{%p} %s beginTxAdvanced(%s, %s)", this, _id.c_str(),
                              pszJsonParams != nullptr ? pszJsonParams : "(null)", reBegin ? "true" : "false");
    if (g_forceCrashOnTx)
    {
        if (g_logger) g_logger->f(TAG, "forcing crash on TX");
        abort();
    }

    const uint64_t now = Utils::getTickMs();
    TransmissionEntryRtpState_t& rs = _groupRtpState;

    TxDetail detail;
    detail.id = _id;

    if (_configuration.type != ConfigurationObjects::Group::gtAudio)
    {
        return refuseTx(&detail, TxDetail::txsNotAnAudioGroup, "failed to begin tx - not an audio group", false);
    }

    if (reBegin)
    {
        if (!_tx)
        {
            return refuseTx(&detail, TxDetail::txsReBeginWithoutPriorBegin,
                            "failed to rebegin tx - not already transmitting", false);
        }
    }
    else
    {
        if (_tx)
        {
            detail.status = TxDetail::txsAlreadyTransmitting;
            detail.localPriority = rs._currentTxParams.priority;
            detail.txId = rs._currentTxParams.txId;
            if (g_logger) g_logger->w(TAG, "{%p} %s already transmitting", this, _id.c_str());
            _pEngine->onGroupTxStarted(_id.c_str(), detail.serializeWrapped(-1).c_str());
            return true;
        }
        if (!_bridgingTargets.empty() &&
            _configuration.bridgeTargetOutputDetail.mode != ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMultistream)
        {
            return refuseTx(&detail, TxDetail::txsBridgedButNotMultistream,
                            "cannot transmit on a bridged group that is not in multistream mode", false);
        }
    }

    // Read into a copy so that a refused re-begin leaves the running transmission as it was.
    ConfigurationObjects::AdvancedTxParams params;
    if (pszJsonParams == nullptr || !params.deserialize(pszJsonParams))
    {
        return refuseTx(&detail, TxDetail::txsInvalidParams, "failed to begin tx - invalid json data", false);
    }
    if (params.priority == 0)
    {
        params.priority = _configuration.defaultAudioPriority.tx;
    }
    // The end, transmit-id, rx-mute and start bits are the engine's own.
    params.flags &= 0xFF8D;

    if (params.receiverRxMuteForAliasSpecializer)
    {
        if (params.aliasSpecializer == 0)
        {
            return refuseTx(&detail, TxDetail::txsInvalidParams,
                            "failed to begin tx - parameters require rx mute alias specializer but no specializer is present", false);
        }
        if (params.alias.empty())
        {
            return refuseTx(&detail, TxDetail::txsInvalidParams,
                            "failed to begin tx - parameters require rx mute alias specializer but no alias is present", false);
        }
    }

    rs._currentTxParams = params;
    rs._countToNextExtensionSend = 0;
    rs._currentTxHeaderFlags = 0;
    rs._sizeOfCurrentTxHeaderBlock = 0;
    _sizeOfCurrentTxStartBlock = 0;
    uint16_t flags = params.flags;

    if (!params.alias.empty())
    {
        rs._currentTxHeaderFlags = HDREXT_PAYLOAD_FLAG_ALIAS;
        memset(rs._txAlias.id, ' ', sizeof(rs._txAlias.id));
        size_t n = std::min(params.alias.size(), sizeof(rs._txAlias.id));
        if (params.receiverRxMuteForAliasSpecializer)
        {
            flags |= SONVEK_TXFLAG_MUTE_RX_FOR_SPECIALIZER;
            n = std::min<size_t>(params.alias.size(), RtpUtils::MAX_ALIAS_TEXT_WITH_SPECIALIZER);
            rs._txAlias.id[n] = 0;
            rs._txAlias.id[n + 1] = static_cast<uint8_t>(params.aliasSpecializer >> 8);
            rs._txAlias.id[n + 2] = static_cast<uint8_t>(params.aliasSpecializer & 0xff);
        }
        memcpy(rs._txAlias.id, params.alias.data(), n);
        if (_txEvent != nullptr)
        {
            _txEvent->setAlias(params.alias.c_str());
        }
    }

    if (_stickyTidValue != 0 &&
        now - _stickyTidLastChanged >= static_cast<uint64_t>(std::max(0, _configuration.stickyTidHangSecs)) * 1000)
    {
        _stickyTidValue = 0;
        _stickyTidLastChanged = 0;
    }

    detail.localPriority = params.priority;
    detail.txId = params.txId;

    AudioInput* input = nullptr;
    if (!reBegin)
    {
        if (!canTxBeginBasedOnInbounds())
        {
            return refuseTx(&detail, TxDetail::txsRxActiveOnNonFdx,
                            "failed to begin tx - others are or soon will be active", false);
        }

        if (!params.audioUri.uri.empty())
        {
            releaseUriAudioInput();
            _pUriAudioInput = _pEngine->createAudioInput(params.audioUri.uri.c_str(), params.audioUri.repeatCount);
            if (_pUriAudioInput == nullptr)
            {
                return refuseTx(&detail, TxDetail::txsCannotSubscribeToInput,
                                "failed to begin tx - cannot subscribe to audio uri", true);
            }
            _pUriAudioInput->__add_a_reference();
            _pUriAudioInput->setNotificationListener(this);
            input = _pUriAudioInput;
        }
        else
        {
            input = _pAudioInput;
            if (input == nullptr)
            {
                return refuseTx(&detail, TxDetail::txsCannotSubscribeToInput,
                                "failed to begin tx - cannot subscribe to microphone", true);
            }
        }

        // From here on a refusal gives back the file input made for this begin: left in place it
        // would hold the file open until some later end.
        if (!_joined || !isActiveLinkConnected())
        {
            releaseUriAudioInput();
            return refuseTx(&detail, _joined ? TxDetail::txsNotConnected : TxDetail::txsNotJoined,
                            "failed to begin tx - not joined/connected", true);
        }

        if (_tsOfLastRxAudio != 0 && params.priority <= _highestPriorityOfLastRxAudio)
        {
            if (_configuration.txAudio.fdx)
            {
                if (params.priority < _highestPriorityOfLastRxAudio)
                {
                    releaseUriAudioInput();
                    detail.remotePriority = _highestPriorityOfLastRxAudio;
                    return refuseTx(&detail, TxDetail::txsPriorityTooLow,
                                    "failed to begin tx - non-fdx and tx priority is too low compared to an existing transmitter", false);
                }
            }
            else if (now - _tsOfLastRxAudio <= NON_FDX_RX_HANG_MS)
            {
                releaseUriAudioInput();
                if (params.priority < _highestPriorityOfLastRxAudio)
                {
                    detail.remotePriority = _highestPriorityOfLastRxAudio;
                    return refuseTx(&detail, TxDetail::txsPriorityTooLow,
                                    "failed to begin tx - non-fdx and tx priority is too low for now", false);
                }
                detail.nonFdxMsHangRemaining = static_cast<int32_t>(_tsOfLastRxAudio + NON_FDX_RX_HANG_MS - now);
                return refuseTx(&detail, TxDetail::txsRxActiveOnNonFdx,
                                "failed to begin tx - non-fdx and rx is in hang time", false);
            }
        }

        if (_timeline != nullptr)
        {
            if (_txEvent != nullptr)
            {
                if (g_logger) g_logger->f(TAG, "attempt to start a new tx timeline event while one is already in progress");
                _timeline->abandonEvent(_txEvent);
                _txEvent->__release_a_reference();
                _txEvent = nullptr;
            }
            _txEvent = allocateAudioEvent(ConfigurationObjects::TimelineEvent::dOutbound);
            if (_txEvent != nullptr)
            {
                _txEvent->setGroupInfo(_id.c_str(), _configuration.name.c_str());
            }
        }

        rs._currentInitialHeaderBurst = _configuration.txAudio.initialHeaderBurst;
        rs._currentTrailingHeaderBurst = _configuration.txAudio.trailingHeaderBurst;
    }

    if (!_configuration.txAudio.noHdrExt)
    {
        if (!reBegin && _txEvent != nullptr && !params.alias.empty())
        {
            _txEvent->setAlias(params.alias.c_str());
        }
        if (params.includeNodeId)
        {
            rs._currentTxHeaderFlags |= HDREXT_PAYLOAD_FLAG_NODE_ID;
            const char* nodeId = _pEngine->getEngineUserIdentity()->nodeId.c_str();
            Utils::nodeIdFromString(nodeId, &rs._txNodeId);
            if (!reBegin && _txEvent != nullptr) _txEvent->setNodeId(nodeId);
        }
        if (!reBegin && _txEvent != nullptr)
        {
            if (flags != 0) _txEvent->setRxTxFlags(flags);
            if (params.priority != 0) _txEvent->setRxTxPriority(params.priority);
        }
        if (params.subchannelTag != 0)
        {
            rs._currentTxHeaderFlags |= HDREXT_PAYLOAD_FLAG_SUBCHANNEL_TAG;
            if (!reBegin && _txEvent != nullptr) _txEvent->setRxTxSubchannelTag(params.subchannelTag);
        }
        if (params.txId != 0)
        {
            rs._currentTxHeaderFlags |= HDREXT_PAYLOAD_FLAG_TID;
            if (!reBegin && _txEvent != nullptr) _txEvent->setTxId(params.txId);
        }

        memset(rs._currentTxHeaderBlock, 0, sizeof(rs._currentTxHeaderBlock));
        rs._sizeOfCurrentTxHeaderBlock = RtpUtils::buildSonvekHeader(
            flags, params.priority, rs._currentTxHeaderFlags, rs._currentTxHeaderBlock, &rs._txAlias, &rs._txNodeId,
            params.subchannelTag, params.txId);

        memset(_currentTxStartBlock, 0, sizeof(_currentTxStartBlock));
        _sizeOfCurrentTxStartBlock = RtpUtils::buildSonvekHeader(
            static_cast<uint16_t>(flags | SONVEK_TXFLAG_TX_START), params.priority, rs._currentTxHeaderFlags,
            _currentTxStartBlock, &rs._txAlias, &rs._txNodeId, params.subchannelTag, params.txId);
    }
    else
    {
        rs._currentTxHeaderFlags = 0;
    }

    if (reBegin)
    {
        return true;
    }

    // Stream continuity: a receiver that saw the previous transmission must take this one as
    // newer, so sequence and timestamp jump past its late-packet window.
    const ConfigurationObjects::RtpProfile& prof = _configuration.rtpProfile;
    if (_configuration.txAudio.resetRtpOnTx ||
        (rs._currentTxEndedTs != 0 && now - rs._currentTxEndedTs >= SONVEK_RTP_RESET_AFTER_IDLE_MS))
    {
        if (g_logger) g_logger->d(TAG, "resetting rtp because of required reset on tx or after tx idle timeout");
        rtpReset(&rs);
    }
    else if (rs._resetOnNextTx)
    {
        rtpReset(&rs);
    }
    else
    {
        rs._rtpMarker = true;
        int64_t seq = static_cast<int64_t>(rs._rtpSeq) + prof.latePacketSequenceRange + 1;
        rs._rtpSeq = (seq <= 1) ? 1 : static_cast<uint16_t>(seq & 0xffff);

        int64_t ts;
        if (rs._currentTxEndedTs != 0)
        {
            const uint64_t elapsed = Utils::getTickMs() - rs._currentTxEndedTs;
            ts = static_cast<int64_t>(rs._rtpTs) + static_cast<int64_t>(elapsed) * _rtpTsMultiplier;
            if (g_logger) g_logger->d(TAG, "%llums since last audio sample, rtpTs goes from %u to %u",
                                      static_cast<unsigned long long>(elapsed), rs._rtpTs,
                                      static_cast<uint32_t>(ts <= 1 ? 1 : (ts & 0xffffffff)));
        }
        else
        {
            ts = static_cast<int64_t>(rs._rtpTs) - (static_cast<int64_t>(prof.latePacketTimestampRangeMs) * 8 + 1);
        }
        rs._rtpTs = (ts <= 1) ? 1 : static_cast<uint32_t>(ts & 0xffffffff);
    }
    rs._currentTxStartedTs = now;
    rs._currentTxEndedTs = 0;

    _txMuted = params.muted;
    if (_txMuted) _pEngine->onGroupTxMuted(_id.c_str(), nullptr);
    else _pEngine->onGroupTxUnmuted(_id.c_str(), nullptr);

    if (!_pEngine->subscribeToAudioInput(input, this))
    {
        detail.status = TxDetail::txsCannotSubscribeToInput;
        if (g_logger) g_logger->e(TAG, "{%p} %s failed to begin tx - cannot subscribe to microphone", this, _id.c_str());
        _pEngine->onGroupTxFailed(_id.c_str(), detail.serializeWrapped(-1).c_str());
        if (_txEvent != nullptr)
        {
            if (_timeline != nullptr) _timeline->abandonEvent(_txEvent);
            _txEvent->__release_a_reference();
            _txEvent = nullptr;
        }
        releaseUriAudioInput();
        // Nothing went out, so nothing is to be ended by a trailer either.
        rs._currentInitialHeaderBurst = 0;
        rs._currentTrailingHeaderBurst = 0;
        return false;
    }

    _tx = true;
    _txAllowedRightNow = true;

    if (_txEvent != nullptr && _txEvent->getAttachmentType() == TimelineEvent::atAudio)
    {
        AudioRecordingBuffer* arb = dynamic_cast<AudioRecordingBuffer*>(_txEvent->getAttachment());
        if (arb != nullptr)
        {
            const ConfigurationObjects::EnginePolicy* policy = _pEngine->getEnginePolicy();
            arb->setSamplingRate(policy->audio.internalRate);
            arb->setChannels(policy->audio.internalChannels);
            if (_configuration.timeline.maxAudioTimeMs > 0)
            {
                arb->fixSize(static_cast<size_t>(_configuration.timeline.maxAudioTimeMs));
            }
        }
    }

    if (g_logger) g_logger->d(TAG, "beginning transmission with a header size of %zu bytes, seq=%u, ts=%u",
                              rs._sizeOfCurrentTxHeaderBlock, rs._rtpSeq, rs._rtpTs);

    if (_txEvent != nullptr && _timeline != nullptr)
    {
        _timeline->fireEventNotification(Timeline::ntStarted, _txEvent->toJsonString(false).c_str());
    }

    detail.status = TxDetail::txsTxStarted;
    _pEngine->onGroupTxStarted(_id.c_str(), detail.serializeWrapped(-1).c_str());

    IDatagramSocketConnection* txConnection =
        (params.priority != 0 && _pPrioritySocketConnection != nullptr) ? _pPrioritySocketConnection : _pSocketConnection;
    if (txConnection != _pCurrentTxUdpSocketConnection)
    {
        _pCurrentTxUdpSocketConnection = txConnection;
        rtpReset(&rs);
    }

    if (!_configuration.txAudio.noHdrExt && _configuration.txAudio.startTxNotifications > 0)
    {
        sendTxBeginNotifications();
    }

    startTxTimer();
    return true;
}

TimelineEvent* Group::allocateAudioEvent(ConfigurationObjects::TimelineEvent::Direction_t direction)
{
    if (_timeline == nullptr)
    {
        return nullptr;
    }
    const size_t maxBytes = static_cast<size_t>(std::max(0, _pEngine->getEnginePolicy()->timelines.maxAudioEventMemMb)) * 1000000;
    return _timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etAudio,
                                    _configuration.timeline.recordAudio ? TimelineEvent::atAudio : TimelineEvent::atJson,
                                    direction, maxBytes);
}

// The begin notifications travel as internal blobs (profile 0x0779) so that a receiver learns the
// talker even before the first voice packet that carries its extension.
void Group::sendTxBeginNotifications()
{
    const int count = _configuration.txAudio.startTxNotifications;
    if (g_logger) g_logger->d(TAG, "{%p} %s sending %d TX begin notifications", this, _id.c_str(), count);

    const size_t blobSize = RtpUtils::SONVEK_INTERNAL_BLOB_HEADER_SIZE +
                            RtpUtils::SONVEK_INTERNAL_BLOB_ENCAPSULATED_RTP_HEADER_SIZE + _sizeOfCurrentTxStartBlock;
    std::vector<uint8_t> blob(blobSize);
    RtpUtils::writeU16(&blob[0], RtpUtils::SONVEK_INTERNAL_BLOB_OP_HEADER_EXTENSION);
    RtpUtils::writeU16(&blob[2], static_cast<uint16_t>(blobSize - RtpUtils::SONVEK_INTERNAL_BLOB_HEADER_SIZE));
    RtpUtils::writeU32(&blob[4], _groupRtpState._rtpSsrc);
    RtpUtils::writeU16(&blob[8], _rtpPayloadType);
    memcpy(&blob[10], _currentTxStartBlock, _sizeOfCurrentTxStartBlock);

    // The blob's own RTP fields: payload type from the configuration, the rest zero.
    ConfigurationObjects::BlobInfo bi;
    bi.payloadType = ConfigurationObjects::BlobInfo::bptSonvekInternal;
    bi.rtpHeader.pt = _configuration.blobRtpPayloadType;
    for (int i = 0; i < count; i++)
    {
        if (!sendBlobWithInfo(blob.data(), blob.size(), bi, true))
        {
            return;
        }
    }
}

// ---- encoded frames ----------------------------------------------------------------------------------

bool Group::onAudioCapturePreEncode(const int16_t* samples, size_t sampleCount, AudioUtils::Vad::VadResult_t)
{
    if (_txMuted || !_tx || !_txAllowedRightNow)
    {
        return false;
    }

    const int maxTxSecs = _configuration.txAudio.maxTxSecs;
    if (maxTxSecs > 0 && Utils::getTickMs() - _groupRtpState._currentTxStartedTs >= static_cast<uint64_t>(maxTxSecs) * 1000)
    {
        if (g_logger) g_logger->w(TAG, "onAudioCapturePreEncode: maximum allowed transmit time reached");
        _txAllowedRightNow = false;
        _pEngine->onGroupMaxTxTimeExceeded(_id.c_str(), nullptr);
        // The end runs as its own task, after the capture that reached the limit.
        __add_a_reference();
        if (!_te->submit("endTx", [this]() {
                endTx(ConfigurationObjects::GroupTxDetail::txsTxEnded);
                __release_a_reference();
            }))
        {
            __release_a_reference();
        }
        return false;
    }

    if (_pSocketConnection == nullptr && _leaves.empty())
    {
        if (g_logger) g_logger->w(TAG, "onAudioCapturePreEncode: no target to send to");
        return false;
    }

    if (_inputPcmPowerTracker != nullptr)
    {
        _inputPcmPowerTracker->feed(samples, sampleCount);
    }
    if (_txEvent != nullptr)
    {
        _txEvent->writeAudio(samples, sampleCount);
    }
    return true;
}

IPooledPacket* Group::buildTxPacket(const uint8_t* payload, size_t size, bool withExtension)
{
    TransmissionEntryRtpState_t& rs = _groupRtpState;
    RtpPacket* p = static_cast<RtpPacket*>(_pEngine->allocatePooledPacket(IPooledPacket::rtp));
    if (p == nullptr)
    {
        return nullptr;
    }
    const size_t extSize = withExtension ? rs._sizeOfCurrentTxHeaderBlock : 0;
    if (!p->buildSkeleton(extSize, payload, size) ||
        !p->buildHeader(_rtpPayloadType, rs._rtpMarker, rs._rtpSsrc, rs._rtpSeq, rs._rtpTs,
                        withExtension ? rs._currentTxHeaderBlock : nullptr, extSize,
                        withExtension ? HDREXT_SONVEK_PROFILE_ID_STANDARD : 0))
    {
        if (g_logger) g_logger->e(TAG, "{%p} %s cannot build outbound rtp packet", this, _id.c_str());
        p->release();
        return nullptr;
    }
    return p;
}

void Group::enqueueOrSend(IPooledPacket* p, bool allowRangerPackets)
{
    if (_smoothingTimerInterval > 0 && _configuration.txAudio.enableSmoothing)
    {
        _txSmoothingQueue.push_back(p);
    }
    else
    {
        _internal_sendToNetwork(p, true, allowRangerPackets);
    }
}

void Group::onEncodedAudioCaptured(const uint8_t* encodedBuffer, size_t sizeEncoded, size_t samplesEncoded,
                                   AudioUtils::Vad::VadResult_t)
{
    TransmissionEntryRtpState_t& rs = _groupRtpState;

    // Shared encoders deliver to every group on the same codec, also to one that is not
    // transmitting: its stream must neither send nor move.
    if (!_tx)
    {
        return;
    }

    bool withExtension = false;
    if (rs._currentTxHeaderFlags != 0 && rs._sizeOfCurrentTxHeaderBlock > 0)
    {
        if ((rs._currentTxHeaderFlags & HDREXT_PAYLOAD_FLAG_SUBCHANNEL_TAG) != 0)
        {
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
            rs._countToNextExtensionSend = _configuration.txAudio.extensionSendInterval;
        }
    }

    IPooledPacket* p = buildTxPacket(encodedBuffer, sizeEncoded, withExtension);
    if (p == nullptr)
    {
        if (g_logger) g_logger->f(TAG, "cannot allocate outbound rtp packet");
        return;
    }

    if (_pEncryptor != nullptr && !p->encrypt(_pEncryptor, &_encryptionBuffer))
    {
        if (g_logger) g_logger->e(TAG, "encryption failure");
        p->release();
        return;
    }

    if (_txMuted || !_txAllowedRightNow)
    {
        rs._rtpMarker = true;
        rs._rtpSeq = 1;
        rs._rtpTs = 1;
        p->release();
        return;
    }

    rs._rtpMarker = false;
    rs._rtpSeq++;
    size_t n = samplesEncoded;
    if (_rtpTsMultiplier != 8)
    {
        const int channels = std::max(1, _pEngine->getInternalChannels());
        const int perEightK = std::max(1, _pEngine->getInternalRate() / 8000);
        n = n / static_cast<size_t>(channels) / static_cast<size_t>(perEightK);
    }
    rs._rtpTs += static_cast<uint32_t>(_rtpTsMultiplier * (n / 8));

    enqueueOrSend(p, true);
}

// ---- end -------------------------------------------------------------------------------------------

bool Group::endTx(int txStatus)
{
    if (_configuration.type != ConfigurationObjects::Group::gtAudio)
    {
        return false;
    }
    TransmissionEntryRtpState_t& rs = _groupRtpState;
    const bool wasTransmitting = _tx;
    _tx = false;
    _txMuted = false;

    releaseUriAudioInput();
    if (_pAudioInput != nullptr)
    {
        _pEngine->unsubscribeFromAudioInput(_pAudioInput, this);
    }

    if (_txEvent != nullptr)
    {
        _txEvent->commit();
        _txEvent->__release_a_reference();
        _txEvent = nullptr;
    }

    if (rs._currentTrailingHeaderBurst > 0)
    {
        // The end flag is the low byte of the block's flags word.
        rs._currentTxHeaderBlock[1] |= static_cast<uint8_t>(SONVEK_TXFLAG_TX_END);
        while (rs._currentTrailingHeaderBurst > 0)
        {
            rs._currentTrailingHeaderBurst--;
            RtpPacket* p = static_cast<RtpPacket*>(_pEngine->allocatePooledPacket(IPooledPacket::rtp));
            if (p == nullptr)
            {
                if (g_logger) g_logger->f(TAG, "cannot allocate outbound rtp packet for TX trailer");
                break;
            }
            if (!p->buildSkeleton(rs._sizeOfCurrentTxHeaderBlock, nullptr, 0) ||
                !p->buildHeader(_rtpPayloadType, rs._rtpMarker, rs._rtpSsrc, rs._rtpSeq, rs._rtpTs,
                                rs._currentTxHeaderBlock, rs._sizeOfCurrentTxHeaderBlock,
                                HDREXT_SONVEK_PROFILE_ID_STANDARD))
            {
                if (g_logger) g_logger->e(TAG, "{%p} %s cannot build TX trailer", this, _id.c_str());
                p->release();
                break;
            }
            if (_pEncryptor != nullptr && !p->encrypt(_pEncryptor, &_encryptionBuffer))
            {
                if (g_logger) g_logger->e(TAG, "encryption failure");
                p->release();
                break;
            }
            enqueueOrSend(p, false);
            rs._rtpMarker = false;
            rs._rtpSeq++;
        }
        rs._currentTrailingHeaderBurst = 0;
    }

    flushTxSmoothingQueue();

    if (wasTransmitting)
    {
        endTxTimer();
        TxDetail detail;
        detail.id = _id;
        detail.status = static_cast<TxDetail::TxStatus_t>(txStatus);
        detail.localPriority = rs._currentTxParams.priority;
        detail.txId = rs._currentTxParams.txId;
        _pEngine->onGroupTxEnded(_id.c_str(), detail.serializeWrapped(-1).c_str());
        if (g_logger) g_logger->signpostEvent(this, "Group", "endTx");
    }

    rs._currentTxParams = ConfigurationObjects::AdvancedTxParams();
    rs._currentTxStartedTs = 0;
    rs._currentTxEndedTs = Utils::getTickMs();
    return true;
}

// ---- stream state, mute, rules, power -------------------------------------------------------------

void Group::rtpReset(TransmissionEntryRtpState_t* state)
{
    const ConfigurationObjects::RtpProfile& prof = _configuration.rtpProfile;
    state->_rtpSsrc = Crypto::random32();
    state->_rtpTs = static_cast<uint32_t>(static_cast<uint64_t>(Crypto::random32()) +
                                          static_cast<uint64_t>(prof.latePacketTimestampRangeMs) * 8 + 1);
    state->_rtpSeq = static_cast<uint16_t>(Crypto::random16() + prof.latePacketSequenceRange + 1);
    state->_rtpMarker = true;
    state->_resetOnNextTx = false;
}

bool Group::muteTx()
{
    if (_configuration.type != ConfigurationObjects::Group::gtAudio)
    {
        if (g_logger) g_logger->w(TAG, "failed to mute tx - not an audio group");
        return false;
    }
    _txMuted = true;
    _pEngine->updatePresenceForGroup(_id.c_str());
    _pEngine->onGroupTxMuted(_id.c_str(), nullptr);
    return true;
}

bool Group::unmuteTx()
{
    if (_configuration.type != ConfigurationObjects::Group::gtAudio)
    {
        if (g_logger) g_logger->w(TAG, "failed to unmute tx - not an audio group");
        return false;
    }
    _txMuted = false;
    _pEngine->updatePresenceForGroup(_id.c_str());
    _pEngine->onGroupTxUnmuted(_id.c_str(), nullptr);
    return true;
}

bool Group::setRules(const char* pszJsonParams)
{
    // The mixer reads the talkers' resolved traits, never these maps: resolve again on every way out.
    struct ResolveOnExit { Group* g; ~ResolveOnExit() { g->resolveAllAudioTraits(); } } resolveOnExit{this};
    _audioTraitsBySsrc.clear();
    _audioTraitsByNodeId.clear();
    _audioTraitsByAlias.clear();

    nlohmann::json doc = nlohmann::json::parse(pszJsonParams != nullptr ? pszJsonParams : "", nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
    {
        return true;
    }
    auto rx = doc.find("rxAudio");
    if (rx == doc.end() || !rx->is_array())
    {
        return true;
    }

    for (const nlohmann::json& e : *rx)
    {
        if (!e.is_object()) continue;

        auto str = [&e](const char* k) -> std::string {
            auto it = e.find(k);
            return (it != e.end() && it->is_string()) ? it->get<std::string>() : std::string();
        };
        auto num = [&e](const char* k, int dflt) -> int {
            auto it = e.find(k);
            return (it != e.end() && it->is_number_integer()) ? it->get<int>() : dflt;
        };
        const std::string alias = str("alias");
        const std::string nodeId = str("nodeId");
        uint32_t ssrc = 0;
        auto s = e.find("ssrc");
        if (s != e.end() && s->is_number_unsigned() && s->get<uint64_t>() <= 0xffffffffULL)
        {
            ssrc = static_cast<uint32_t>(s->get<uint64_t>());
        }
        AudioTraits_t t;
        t._leftVolumePerc = num("leftPerc", 100);
        t._rightVolumePerc = num("rightPerc", 100);
        t._gainPerc = num("gainPerc", 0);
        auto m = e.find("muted");
        t._muted = (m != e.end() && m->is_boolean()) ? m->get<bool>() : false;

        if (!alias.empty())
        {
            std::string key = alias.substr(0, 16);
            key.resize(16, ' ');
            _audioTraitsByAlias[key] = t;
            if (g_logger) g_logger->d(TAG, "set audio traits %d/%d/%d/%d for alias '%s'", t._leftVolumePerc,
                                      t._rightVolumePerc, t._gainPerc, t._muted ? 1 : 0, alias.c_str());
        }
        else if (!nodeId.empty())
        {
            _SonvekNodeId_t nid = {};
            if (Utils::nodeIdFromString(nodeId.c_str(), &nid))
            {
                _audioTraitsByNodeId[nodeId] = t;
                if (g_logger) g_logger->d(TAG, "set audio traits %d/%d/%d/%d for nodeId '%s'", t._leftVolumePerc,
                                          t._rightVolumePerc, t._gainPerc, t._muted ? 1 : 0, nodeId.c_str());
            }
        }
        else if (ssrc != 0)
        {
            _audioTraitsBySsrc[ssrc] = t;
            if (g_logger) g_logger->d(TAG, "set audio traits %d/%d/%d/%d for ssrc %u", t._leftVolumePerc,
                                      t._rightVolumePerc, t._gainPerc, t._muted ? 1 : 0, ssrc);
        }
    }
    return true;
}

void Group::trackInputPcmPower(bool trackIt)
{
    if (trackIt)
    {
        if (_inputPcmPowerTracker == nullptr)
        {
            _inputPcmPowerTracker = new AudioUtils::WindowedPcmPower(INPUT_POWER_WINDOW_SAMPLES);
        }
    }
    else
    {
        delete _inputPcmPowerTracker;
        _inputPcmPowerTracker = nullptr;
    }
}

void Group::trackInputPcmPower(const int16_t* samples, size_t count)
{
    if (_inputPcmPowerTracker != nullptr && samples != nullptr)
    {
        _inputPcmPowerTracker->feed(samples, count);
    }
}

double Group::getInputPcmPower() const
{
    if (_inputPcmPowerTracker == nullptr || _inputPcmPowerTracker->getCurrentSampleCount() == 0)
    {
        return 0;
    }
    return static_cast<double>(_inputPcmPowerTracker->getSumSquares()) /
           static_cast<double>(_inputPcmPowerTracker->getCurrentSampleCount());
}

// ---- the encoder's side --------------------------------------------------------------------------------

uint32_t Group::onAudioCaptureQueryEncoderKey()
{
    return _configuration.txAudio.internalKey;
}

int Group::onAudioCaptureQueryEncoderFramingSize()
{
    return _configuration.txAudio.framingMs;
}

int Group::onAudioCaptureQueryEncoderBlockCount()
{
    return _configuration.txAudio.blockCount;
}

bool Group::onAudioCaptureQueryEncoderAllowDtx()
{
    return _configuration.txAudio.dtx;
}

void Group::onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t rtpFramingSize,
                                       uint16_t blockCount, double smoothingTxMs)
{
    if (_alreadyHaveEncoderInfo)
    {
        return;
    }
    _alreadyHaveEncoderInfo = true;
    _rtpPayloadType = (_configuration.txAudio.customRtpPayloadType != -1)
                          ? static_cast<uint16_t>(_configuration.txAudio.customRtpPayloadType)
                          : rtpPayloadType;
    _rtpTsMultiplier = rtpTsMultiplier;
    _rtpFramingSize = rtpFramingSize;
    _rtpBlockCount = blockCount;
    _smoothingTimerInterval = smoothingTxMs;
    // Samples per tick in the engine's own format, the layout the bridging rings hold.
    const double perMs = static_cast<double>(_pEngine->getInternalRate()) * _pEngine->getInternalChannels() / 1000.0;
    _pcmSamplesNeededForTransmission = static_cast<size_t>(smoothingTxMs * perMs);
    if (g_logger) g_logger->d(TAG, "onAudioCaptureProvidedInfo: rtpPayloadType=%d, rtpTsMultiplier=%d, rtpFramingSize=%d, blockCount=%d, smoothingTxMs=%f, pcmSamplesNeededForTransmission=%zu",
                              _rtpPayloadType, _rtpTsMultiplier, _rtpFramingSize, _rtpBlockCount, smoothingTxMs,
                              _pcmSamplesNeededForTransmission);
}

size_t Group::buildMixedStreamHeaderBlock()
{
    TransmissionEntryRtpState_t& mix = _bridgingMixingTransmissionEntry._rtpState;
    if (mix._currentTxHeaderFlags == 0)
    {
        return 0;
    }
    return RtpUtils::buildSonvekHeader(mix._currentTxParams.flags, mix._currentTxParams.priority,
                                       mix._currentTxHeaderFlags, mix._currentTxHeaderBlock, &mix._txAlias,
                                       &mix._txNodeId, mix._currentTxParams.subchannelTag, mix._currentTxParams.txId);
}
