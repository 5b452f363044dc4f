// Transmit, the send path and transmit smoothing come with "Transmit road". Until then a group
// never transmits: these keep its RTP state fresh and have nothing to end or send.

#include "Group.h"

#include "Crypto.h"
#include "IPooledPacket.h"

// Gives a group fresh RTP stream values, answers the capture side's questions about the encoder
// from the configuration's txAudio settings, and stores the encoder details reported back.
// Captured frames, raw or encoded, go no further than these callbacks, so nothing here fills the
// smoothing queue.
void Group::rtpReset(TransmissionEntryRtpState_t* state)
{
    state->_rtpSsrc = Crypto::random32();
    state->_rtpTs = Crypto::random32();
    // The cast keeps the low 16 bits, the width of an RTP sequence number: 0x12345678 becomes
    // 0x5678.
    state->_rtpSeq = static_cast<uint16_t>(Crypto::random32());
    state->_rtpMarker = true;
    state->_resetOnNextTx = false;
}

void Group::endTx(int)
{
    _tx = false;
}

void Group::endTxTimer()
{
}

void Group::releaseTxSmoothingQueue()
{
    // The queue holds raw pointers, so clearing it alone would leak the reference held for each
    // packet.
    for (IPooledPacket* p : _txSmoothingQueue)
    {
        p->release();
    }
    // Emptied after the releases, so a second call cannot release the same packets again.
    _txSmoothingQueue.clear();
}

size_t Group::buildMixedStreamHeaderBlock()
{
    return 0;
}

bool Group::onAudioCapturePreEncode(const int16_t*, size_t, AudioUtils::Vad::VadResult_t)
{
    return false;
}

void Group::onEncodedAudioCaptured(const uint8_t*, size_t, size_t, AudioUtils::Vad::VadResult_t)
{
}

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
    _rtpPayloadType = rtpPayloadType;
    _rtpTsMultiplier = rtpTsMultiplier;
    _rtpFramingSize = rtpFramingSize;
    _rtpBlockCount = blockCount;
    _smoothingTimerInterval = smoothingTxMs;
    // Raised once the values above are stored.
    _alreadyHaveEncoderInfo = true;
}

void Group::TxSmoothingTimerNotification::onHighResTimerPreTick(uint64_t, uint64_t) {}
void Group::TxSmoothingTimerNotification::onHighResTimerTick(uint64_t, uint64_t) {}
void Group::TxSmoothingTimerNotification::onHighResTimerPostTick(uint64_t, uint64_t) {}
// Nothing is counted here, so a timer's reference does not keep this object alive.
void Group::TxSmoothingTimerNotification::onAddHighResTimerReference() {}
void Group::TxSmoothingTimerNotification::onReleaseHighResTimerReference() {}
