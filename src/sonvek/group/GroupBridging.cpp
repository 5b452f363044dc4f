// The group's side of bridging: its targets, the tick that polls talkers when no speaker does, the
// capture of every talker's decoded audio and header extension for the targets, and on a target the
// per-talker transmitters that the smoothing tick drains. Everything but the two capture entry points
// runs on "engineMainQ".

#include "Group.h"

#include "AudioUtils.h"
#include "Bridge.h"
#include "IEncoder.h"
#include "IGroupEngine.h"
#include "ILogger.h"
#include "InboundRtpProcessor.h"
#include "ReferencedBuffer.h"
#include "RtpPacket.h"
#include "RtpPayloadManager.h"
#include "TaskExecutor.h"
#include "UtilsClock.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
    const char* TAG = "Group";

    constexpr uint64_t BRIDGING_TICK_NANOS = 100000000;
    constexpr uint64_t BRIDGING_TICK_MS = 100;
    constexpr uint64_t STALE_TRANSMITTER_MS = 30000;
    using Bom = ConfigurationObjects::GroupBridgeTargetOutputDetail;
}

// ---- the ring of a transmitter ----------------------------------------------------------------------

void Group::TransmissionEntry_t::writeSamples(const int16_t* samples, size_t count)
{
    std::lock_guard<std::mutex> g(_pcmBufferLock);
    const size_t cap = _pcmBuffer.size();
    if (cap == 0 || samples == nullptr || count == 0)
    {
        return;
    }
    if (count > cap)
    {
        samples += count - cap;
        count = cap;
    }
    if (count > cap - _pcmReadable)
    {
        const size_t drop = count - (cap - _pcmReadable);
        _pcmReadIdx = (_pcmReadIdx + drop) % cap;
        _pcmReadable -= drop;
    }
    size_t writeIdx = (_pcmReadIdx + _pcmReadable) % cap;
    const size_t first = std::min(count, cap - writeIdx);
    std::memcpy(_pcmBuffer.data() + writeIdx, samples, first * sizeof(int16_t));
    std::memcpy(_pcmBuffer.data(), samples + first, (count - first) * sizeof(int16_t));
    _pcmReadable += count;
}

bool Group::TransmissionEntry_t::readSamplesNoLock(int16_t* dst, size_t count)
{
    const size_t cap = _pcmBuffer.size();
    if (cap == 0 || count == 0 || _pcmReadable < count)
    {
        return false;
    }
    const size_t first = std::min(count, cap - _pcmReadIdx);
    std::memcpy(dst, _pcmBuffer.data() + _pcmReadIdx, first * sizeof(int16_t));
    std::memcpy(dst + first, _pcmBuffer.data(), (count - first) * sizeof(int16_t));
    _pcmReadIdx = (_pcmReadIdx + count) % cap;
    _pcmReadable -= count;
    return true;
}

// The engine's own format decides how much audio a millisecond is, in the rings and in the tick.
size_t Group::bridgingSamplesPerMs() const
{
    const int rate = std::max(8000, _pEngine->getInternalRate());
    const int channels = std::max(1, _pEngine->getInternalChannels());
    return static_cast<size_t>(rate) * static_cast<size_t>(channels) / 1000;
}

// ---- targets and the work object --------------------------------------------------------------------

void Group::allocateBridgingWorkObject()
{
    delete _bridgingWorkObject;
    _bridgingWorkObject = new BridgingWorkObject();
}

void Group::deallocateBridgingWorkObject()
{
    delete _bridgingWorkObject;
    _bridgingWorkObject = nullptr;
}

void Group::addBridgingTarget(Group* target)
{
    _bridgingTargets.push_back(target);

    for (auto& entry : _inbounds)
    {
        entry.second->setNotifyGroupOnActivity(true);
        entry.second->enableQueue(true);
    }

    if (_configuration.type == ConfigurationObjects::Group::gtAudio)
    {
        if (_tx && _configuration.bridgeTargetOutputDetail.mode != Bom::bomMultistream)
        {
            endTx(ConfigurationObjects::GroupTxDetail::txsAutoEndedDueToNonMultistreamBridge);
        }
        if (!_bridgingTimerRegistered)
        {
            _bridgingTimerRegistered = true;
            _pEngine->registerForCoreTimer(&_bridgingTimerNotificationInterface, BRIDGING_TICK_NANOS);
        }
    }
}

void Group::clearBridgingTargets()
{
    _bridgingTargets.clear();

    if (_bridgingTimerRegistered)
    {
        _bridgingTimerRegistered = false;
        _pEngine->unregisterFromHigResTimer(&_bridgingTimerNotificationInterface, BRIDGING_TICK_NANOS);
    }

    // Processors made under the old target list carry its flags: reception starts again from the
    // next packet with processors that fit the new one.
    unregisterInboundsFromOutput();
    deleteAllInbounds();
    removeZombieInbounds(0);
    _currentInboundProcessor = nullptr;
    // The talkers just dropped must leave the application's talker list too; a talker still sending
    // comes back in it with its next packet.
    rebuildSpeakerListAndNotify();
    _tsOfLastRxAudio = 0;
    _highestPriorityOfLastRxAudio = 0;

    if (_needNotificationOfRxEnded)
    {
        _needNotificationOfRxEnded = false;
        _pEngine->onGroupRxEnded(_id.c_str(), nullptr);
    }
}

// ---- the bridging tick ------------------------------------------------------------------------------

void Group::BridgingTimerNotification::onHighResTimerPreTick(uint64_t, uint64_t) {}

void Group::BridgingTimerNotification::onHighResTimerTick(uint64_t durationNanos, uint64_t ticksSoFar)
{
    _parent->onHighResTimerTick_Bridging(durationNanos, ticksSoFar);
}

void Group::BridgingTimerNotification::onHighResTimerPostTick(uint64_t, uint64_t) {}

// A registered timer keeps its group alive until it is unregistered.
void Group::BridgingTimerNotification::onAddHighResTimerReference()
{
    _parent->__add_a_reference();
}

void Group::BridgingTimerNotification::onReleaseHighResTimerReference()
{
    _parent->__release_a_reference();
}

void Group::onHighResTimerTick_Bridging(uint64_t, uint64_t)
{
    if (_bridgingTargets.empty() || _pAudioOutput != nullptr)
    {
        return;
    }
    // One tick's worth of the engine's format; what comes back reaches the targets through
    // onAudioPolled, so the samples themselves are not used here.
    const size_t n = bridgingSamplesPerMs() * BRIDGING_TICK_MS;
    std::vector<int16_t> scratch(n);
    std::vector<InboundRtpProcessor*> processors;
    processors.reserve(_inbounds.size());
    for (auto& entry : _inbounds)
    {
        processors.push_back(entry.second);
    }
    for (InboundRtpProcessor* p : processors)
    {
        p->pollSourceAudio(scratch.data(), n, false);
    }
}

// ---- capture ----------------------------------------------------------------------------------------

void Group::onAudioPolled(InboundRtpProcessor* processor, const int16_t* samples, size_t count)
{
    if (processor == nullptr || samples == nullptr || count == 0)
    {
        return;
    }
    ReferencedBuffer* rb = _pEngine->allocateInputAudioReferencedBuffer(samples, count);
    if (rb == nullptr)
    {
        if (g_logger) g_logger->w(TAG, "onAudioPolled cannot allocate audio buffer");
        return;
    }
    const uint32_t ssrc = processor->getSsrc();
    __add_a_reference();
    bool posted = _te != nullptr && _te->submit("onAudioPolled", [this, ssrc, rb]() {
        for (Group* t : _bridgingTargets)
        {
            if (t->getConfiguration().bridgeTargetOutputDetail.mode != Bom::bomNone)
            {
                t->queueToTransmitter(_numericId, ssrc, nullptr, rb);
            }
        }
        rb->__release_a_reference();
        __release_a_reference();
    });
    if (!posted)
    {
        rb->__release_a_reference();
        __release_a_reference();
    }
}

void Group::onRtpHeaderExtensionReceived(InboundRtpProcessor* processor, const uint8_t* data, size_t size)
{
    if (processor == nullptr || data == nullptr || size == 0)
    {
        return;
    }
    ReferencedBuffer* rb = _pEngine->allocateInboundReferencedBuffer(data, size);
    if (rb == nullptr)
    {
        if (g_logger) g_logger->w(TAG, "onRtpHeaderExtensionReceived cannot allocate buffer");
        return;
    }
    const uint32_t ssrc = processor->getSsrc();
    __add_a_reference();
    bool posted = _te != nullptr && _te->submit("onRtpHeaderExtensionReceived", [this, ssrc, rb]() {
        for (Group* t : _bridgingTargets)
        {
            if (t->getConfiguration().bridgeTargetOutputDetail.mode != Bom::bomNone)
            {
                t->queueToTransmitter(_numericId, ssrc, rb, nullptr);
            }
        }
        rb->__release_a_reference();
        __release_a_reference();
    });
    if (!posted)
    {
        rb->__release_a_reference();
        __release_a_reference();
    }
}

// ---- transmitters on a target -----------------------------------------------------------------------

void Group::queueToTransmitter(uint64_t sourceGroupKey, uint32_t ssrc, ReferencedBuffer* rbHeaderExtension,
                               ReferencedBuffer* rbAudio)
{
    const Bom::BridgingOpMode_t mode = _configuration.bridgeTargetOutputDetail.mode;
    const TransmitterKey_t key(sourceGroupKey, ssrc);

    if (mode == Bom::bomMixedStream && _highestPriorityOfLastRxAudio > _configuration.defaultAudioPriority.tx)
    {
        return;
    }
    if (mode == Bom::bomNone)
    {
        return;
    }
    if (mode == Bom::bomRaw)
    {
        // Once per talker stream: every block of a talker would otherwise flood the log while the
        // talker lasts. The stream counts as new again after the stale time.
        const uint64_t now = Utils::getTickMs();
        auto it = _bridgingRawStreamsLogged.find(key);
        if (it == _bridgingRawStreamsLogged.end())
        {
            if (g_logger) g_logger->e(TAG, "queueToTransmitter '%s': not allowed if in bomRaw mode", _id.c_str());
            _bridgingRawStreamsLogged[key] = now;
        }
        else
        {
            it->second = now;
        }
        return;
    }

    const bool hasExtension = rbHeaderExtension != nullptr && rbHeaderExtension->getSize() > 0;
    const bool hasAudio = rbAudio != nullptr && rbAudio->getSize() >= sizeof(int16_t);
    if (!hasExtension && !hasAudio)
    {
        return;
    }

    TransmissionEntry_t* te = nullptr;
    auto found = _bridgingTransmitters.find(key);
    if (found == _bridgingTransmitters.end())
    {
        te = new TransmissionEntry_t();
        rtpReset(&te->_rtpState);
        _bridgingTransmitters[key] = te;
        startTxTimer();
    }
    else
    {
        te = found->second;
    }

    if (hasAudio)
    {
        if (mode == Bom::bomMixedStream && _bridgingMixingTransmissionEntry._rtpState._encoder == nullptr)
        {
            if (g_logger) g_logger->e(TAG, "queueToTransmitter '%s': _bridgingMixingTransmissionEntry has no encoder - cannot proceed", _id.c_str());
            return;
        }
        if (mode == Bom::bomMultistream && te->_rtpState._encoder == nullptr)
        {
            IEncoder* encoder = _pEngine->getRtpPayloadManager()->getEncoderByKey(_configuration.txAudio.internalKey,
                                                                                   _configuration.txAudio.dtx);
            if (encoder == nullptr)
            {
                if (g_logger) g_logger->e(TAG, "queueToTransmitter '%s': cannot create encoder", _id.c_str());
                return;
            }
            encoder->setFramingMs(static_cast<uint16_t>(_configuration.txAudio.framingMs));
            encoder->setBlockCount(static_cast<uint16_t>(_configuration.txAudio.blockCount));
            encoder->start();
            te->_rtpState._encoder = encoder;
        }
        {
            std::lock_guard<std::mutex> g(te->_pcmBufferLock);
            if (te->_pcmBuffer.empty())
            {
                te->_pcmBuffer.resize(bridgingSamplesPerMs() * 1000);
                if (g_logger) g_logger->d(TAG, "queueToTransmitter '%s': creating pcm buffer for ssrc %u buff=%p",
                                          _id.c_str(), ssrc, static_cast<void*>(te->_pcmBuffer.data()));
            }
        }
        te->writeSamples(reinterpret_cast<const int16_t*>(rbAudio->getBuffer()), rbAudio->getSize() / sizeof(int16_t));
    }

    if (hasExtension && mode == Bom::bomMultistream)
    {
        rbHeaderExtension->__add_a_reference();
        te->_headerExtensionQueue.push_back(rbHeaderExtension);
    }

    te->_lastWriteTs = Utils::getTickMs();
}

void Group::removeTransmitterEntry(std::map<TransmitterKey_t, TransmissionEntry_t*>::iterator it)
{
    endTxTimer();
    TransmissionEntry_t* te = it->second;
    if (te->_rtpState._encoder != nullptr)
    {
        te->_rtpState._encoder->stop();
        delete te->_rtpState._encoder;
    }
    for (ReferencedBuffer* rb : te->_headerExtensionQueue)
    {
        rb->__release_a_reference();
    }
    delete te;
    _bridgingTransmitters.erase(it);
}

void Group::removeTransmitter(uint64_t sourceGroupKey, uint32_t ssrc)
{
    auto it = _bridgingTransmitters.find(TransmitterKey_t(sourceGroupKey, ssrc));
    if (it != _bridgingTransmitters.end())
    {
        removeTransmitterEntry(it);
    }
}

void Group::removeStaleTransmitters(uint64_t now)
{
    for (auto it = _bridgingTransmitters.begin(); it != _bridgingTransmitters.end();)
    {
        auto next = std::next(it);
        if (now >= it->second->_lastWriteTs && now - it->second->_lastWriteTs >= STALE_TRANSMITTER_MS)
        {
            if (g_logger) g_logger->d(TAG, "removeStaleTransmitter '%s': removing stale transmitter for ssrc %u",
                                      _id.c_str(), it->first.second);
            removeTransmitterEntry(it);
        }
        it = next;
    }
    for (auto it = _bridgingRawStreamsLogged.begin(); it != _bridgingRawStreamsLogged.end();)
    {
        if (now >= it->second && now - it->second >= STALE_TRANSMITTER_MS)
        {
            it = _bridgingRawStreamsLogged.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

void Group::removeAllTransmitters()
{
    while (!_bridgingTransmitters.empty())
    {
        removeTransmitterEntry(_bridgingTransmitters.begin());
    }
    _bridgingRawStreamsLogged.clear();
}

// ---- draining on the smoothing tick -----------------------------------------------------------------

void Group::drainBridgingTransmitters()
{
    if (_bridgingTransmitters.empty())
    {
        return;
    }
    const Bom::BridgingOpMode_t mode = _configuration.bridgeTargetOutputDetail.mode;
    const uint64_t now = Utils::getTickMs();
    const size_t n = _pcmSamplesNeededForTransmission;
    if (n == 0)
    {
        return;
    }
    if (_bridgingTickWorkArea.size() < 4096)
    {
        _bridgingTickWorkArea.resize(4097);
    }

    auto sendFrame = [this](TransmissionEntryRtpState_t& rs, const uint8_t* frame, size_t frameSize,
                            size_t samplesEncoded, const uint8_t* ext, size_t extSize) {
        RtpPacket* p = static_cast<RtpPacket*>(_pEngine->allocatePooledPacket(IPooledPacket::rtp));
        if (p == nullptr)
        {
            if (g_logger) g_logger->e(TAG, "{%p} %s failed to allocate RTP packet", this, _id.c_str());
            return;
        }
        if (!p->buildSkeleton(extSize, frame, frameSize) ||
            !p->buildHeader(_rtpPayloadType, rs._rtpMarker, rs._rtpSsrc, rs._rtpSeq, rs._rtpTs, ext, extSize,
                            (ext != nullptr && extSize > 0) ? HDREXT_SONVEK_PROFILE_ID_STANDARD : 0))
        {
            if (g_logger) g_logger->e(TAG, "{%p} %s cannot build outbound rtp packet", this, _id.c_str());
            p->release();
            return;
        }
        if (_pEncryptor != nullptr && !p->encrypt(_pEncryptor, &_encryptionBuffer))
        {
            if (g_logger) g_logger->e(TAG, "encryption failure");
            p->release();
            return;
        }
        rs._rtpMarker = false;
        rs._rtpSeq++;
        size_t s = samplesEncoded;
        if (_rtpTsMultiplier != 8)
        {
            const int channels = std::max(1, _pEngine->getInternalChannels());
            const int perEightK = std::max(1, _pEngine->getInternalRate() / 8000);
            s = s / static_cast<size_t>(channels) / static_cast<size_t>(perEightK);
        }
        rs._rtpTs += static_cast<uint32_t>(_rtpTsMultiplier * (s / 8));
        _internal_sendToNetwork(p, true, true);
    };

    // A ring holds until it has three ticks' worth, so that a talker's jitter does not starve the
    // stream, then gives one tick's worth per tick until it runs short.
    auto takeBlock = [n](TransmissionEntry_t* te, int16_t* dst, bool withLogs) {
        std::lock_guard<std::mutex> g(te->_pcmBufferLock);
        if (!te->_bufferIsReleased && te->_pcmReadable >= 3 * n)
        {
            te->_bufferIsReleased = true;
            if (withLogs && g_logger) g_logger->d(TAG, "releasing buffer %p", static_cast<void*>(te));
        }
        else if (te->_bufferIsReleased && te->_pcmReadable < n)
        {
            te->_bufferIsReleased = false;
            if (withLogs && g_logger) g_logger->d(TAG, "holding buffer %p", static_cast<void*>(te));
        }
        return te->_bufferIsReleased && te->readSamplesNoLock(dst, n);
    };

    if (mode == Bom::bomMixedStream)
    {
        if (_bridgingMixingWorkArea.size() < std::max<size_t>(2048, n))
        {
            _bridgingMixingWorkArea.resize(std::max<size_t>(2049, n + 1));
        }
        std::vector<int16_t> block(n);
        bool any = false;
        for (auto& entry : _bridgingTransmitters)
        {
            TransmissionEntry_t* te = entry.second;
            if (!takeBlock(te, block.data(), true))
            {
                continue;
            }
            te->_lastUsedTs = now;
            if (!any)
            {
                std::memcpy(_bridgingMixingWorkArea.data(), block.data(), n * sizeof(int16_t));
                any = true;
            }
            else
            {
                AudioUtils::mixMonoAudio(block.data(), _bridgingMixingWorkArea.data(), n);
            }
        }
        TransmissionEntryRtpState_t& mix = _bridgingMixingTransmissionEntry._rtpState;
        if (!any || mix._encoder == nullptr)
        {
            return;
        }
        mix._encoder->feed(_bridgingMixingWorkArea.data(), n, AudioUtils::Vad::vrUnknown);
        size_t samplesEncoded = 0;
        const size_t frameSize = mix._encoder->extract(_bridgingTickWorkArea.data(), &samplesEncoded);
        if (frameSize == 0)
        {
            return;
        }
        bool withExtension = false;
        if (mix._sizeOfCurrentTxHeaderBlock != 0)
        {
            if (mix._countToNextExtensionSend == 0)
            {
                withExtension = true;
                mix._countToNextExtensionSend = _configuration.txAudio.extensionSendInterval;
            }
            else
            {
                mix._countToNextExtensionSend--;
            }
        }
        sendFrame(mix, _bridgingTickWorkArea.data(), frameSize, samplesEncoded,
                  withExtension ? mix._currentTxHeaderBlock : nullptr,
                  withExtension ? mix._sizeOfCurrentTxHeaderBlock : 0);
        return;
    }

    if (mode != Bom::bomMultistream)
    {
        return;
    }
    for (auto& entry : _bridgingTransmitters)
    {
        TransmissionEntry_t* te = entry.second;
        if (te->_transmitterWorkArea.size() < 2 * n)
        {
            te->_transmitterWorkArea.resize(2 * n);
        }
        if (!takeBlock(te, te->_transmitterWorkArea.data(), false))
        {
            continue;
        }
        te->_lastUsedTs = now;
        if (te->_rtpState._encoder == nullptr)
        {
            continue;
        }
        te->_rtpState._encoder->feed(te->_transmitterWorkArea.data(), n, AudioUtils::Vad::vrUnknown);
        size_t samplesEncoded = 0;
        const size_t frameSize = te->_rtpState._encoder->extract(_bridgingTickWorkArea.data(), &samplesEncoded);
        if (frameSize == 0)
        {
            continue;
        }
        ReferencedBuffer* ext = nullptr;
        if (!te->_headerExtensionQueue.empty())
        {
            ext = te->_headerExtensionQueue.front();
            te->_headerExtensionQueue.pop_front();
        }
        sendFrame(te->_rtpState, _bridgingTickWorkArea.data(), frameSize, samplesEncoded,
                  ext != nullptr ? ext->getBuffer() : nullptr, ext != nullptr ? ext->getSize() : 0);
        if (ext != nullptr)
        {
            ext->__release_a_reference();
        }
    }
}
