/*
 * Carries talkers' audio from one group to others. On the source side, polled audio and received
 * header extensions are posted as tasks that hand them to the targets. On the target side,
 * queueToTransmitter keeps one transmitter per source group and ssrc, and the smoothing tick
 * drains their rings, encodes, encrypts and sends, either as one mixed stream or as one stream per
 * talker. A second timer polls the talkers of a source group that has no speaker. The queue-bound
 * state has no lock of its own, so its users assert the executor's queue, and a new transmitter
 * takes a use of the send path's timer that removal must return.
 */
#include "GroupBridging.h"

#include "AudioUtils.h"
#include "Bridge.h"
#include "Group.h"
#include "GroupAudioDevices.h"
#include "GroupContext.h"
#include "GroupEncryption.h"
#include "GroupTalkers.h"
#include "GroupTransmit.h"
#include "IEncoder.h"
#include "IGroupEngine.h"
#include "InboundRtpProcessor.h"
#include "Log.h"
#include "QueueAssert.h"
#include "RefPtr.h"
#include "ReferencedBuffer.h"
#include "RtpPacket.h"
#include "RtpPayloadManager.h"
#include "TaskExecutor.h"
#include "UtilsClock.h"
#include "UtilsText.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
    const char* TAG = "Group";

    // The same period in two units: nanoseconds for registering the timer, milliseconds for
    // working out the samples per tick. They must change together, or the amount polled no longer
    // matches the time elapsed.
    constexpr uint64_t BRIDGING_TICK_NANOS = 100000000;
    constexpr uint64_t BRIDGING_TICK_MS = 100;
    // Applies both to transmitters that receive nothing more and to the memory of raw streams
    // already logged.
    constexpr uint64_t STALE_TRANSMITTER_MS = 30000;
    using Bom = ConfigurationObjects::GroupBridgeTargetOutputDetail;
}

GroupBridging::GroupBridging(GroupContext& ctx, GroupTalkers& talkers, GroupTransmit& transmit, GroupSendPath& sendPath,
                             GroupEncryption& encryption, GroupAudioDevices& devices)
    : _ctx(ctx), _talkers(talkers), _transmit(transmit), _sendPath(sendPath), _encryption(encryption),
      _devices(devices), _bridgingTimer(*this)
{
}

GroupBridging::~GroupBridging()
{
    // The smoothing timer's users are counted in the send path, which goes after this part.
    _bridgingTransmitters.clear();
}

// The engine's own format decides how much audio a millisecond is, in the rings and in the tick.
size_t GroupBridging::bridgingSamplesPerMs() const
{
    // The lower bounds keep the result above zero when the engine reports no usable format. For
    // example, 48000 Hz with two channels gives 96 samples per millisecond, and 44100 Hz mono
    // gives 44, the fraction being cut.
    const int rate = std::max(8000, _ctx.engine()->getInternalRate());
    const int channels = std::max(1, _ctx.engine()->getInternalChannels());
    return static_cast<size_t>(rate) * static_cast<size_t>(channels) / 1000;
}

// ---- the mixed stream --------------------------------------------------------------------------------

bool GroupBridging::openMixingEncoder()
{
    // Makes an encoder only to learn its figures, then stops and discards it; the one that encodes
    // is made by mixingEncoderInUse on first use. A missing encoder fails the call in whatever
    // bridging mode is configured.
    SV_ASSERT_ON_QUEUE(_ctx.te());
    const ConfigurationObjects::Group& cfg = _ctx.configuration();
    RtpStreamState_t& mix = _mixing._rtpState;
    mix.reset(cfg.rtpProfile);
    // Cleared before the header is prepared, because prepareMixedStreamHeader starts from these
    // flags and adds bits to them.
    mix._currentTxHeaderFlags = 0;

    if (cfg.bridgeTargetOutputDetail.mode == Bom::bomMixedStream)
    {
        prepareMixedStreamHeader();
    }

    std::unique_ptr<IEncoder> encoder = makeStartedEncoder();
    if (encoder == nullptr)
    {
        LOG_E(TAG, "{%p} configure: no mixing encoder for key %u", _ctx.group(), cfg.txAudio.internalKey);
        return false;
    }
    // Read once started: starting settles a codec's framing and block count.
    _mixingFigures.payloadType = encoder->getPayloadType();
    _mixingFigures.rtpTsMultiplier = encoder->getRtpTsMultiplier();
    _mixingFigures.framingMs = encoder->getFramingMs();
    _mixingFigures.blockCount = encoder->getBlockCount();
    _mixingFigures.smoothingTxMs = encoder->getSmoothingTxMs();
    encoder->stop();
    // Drops any encoder made under an earlier configuration, so the next mixed audio gets one
    // built from the current settings.
    _mixing._encoder.reset();
    return true;
}

// The caller owns the started encoder; null means the payload manager has none for the configured
// key. Framing and block count are set before start, since starting settles them.
std::unique_ptr<IEncoder> GroupBridging::makeStartedEncoder() const
{
    const ConfigurationObjects::Group& cfg = _ctx.configuration();
    std::unique_ptr<IEncoder> encoder(
        _ctx.engine()->getRtpPayloadManager()->getEncoderByKey(cfg.txAudio.internalKey, cfg.txAudio.dtx));
    if (encoder == nullptr)
    {
        return nullptr;
    }
    encoder->setFramingMs(static_cast<uint16_t>(cfg.txAudio.framingMs));
    encoder->setBlockCount(static_cast<uint16_t>(cfg.txAudio.blockCount));
    encoder->start();
    return encoder;
}

// The pointer stays owned by the mixing entry. A failed attempt leaves the entry empty, so each
// later call tries again and logs again.
IEncoder* GroupBridging::mixingEncoderInUse()
{
    if (_mixing._encoder == nullptr)
    {
        _mixing._encoder = makeStartedEncoder();
        if (_mixing._encoder == nullptr)
        {
            LOG_E(TAG, "{%p} %s: no mixing encoder for key %u", _ctx.group(), _ctx.id().c_str(),
                  _ctx.configuration().txAudio.internalKey);
        }
    }
    return _mixing._encoder.get();
}

// Collects which fields the header carries as bits: 2 for the node id, 8 for a non-zero txId, 1
// for the alias and 0x20 for the alias specializer's receive mute. With a node id, a txId and an
// alias the flags are 2 | 8 | 1 = 0x0B, and with the mute as well 0x2B.
void GroupBridging::prepareMixedStreamHeader()
{
    RtpStreamState_t& mix = _mixing._rtpState;
    const ConfigurationObjects::AdvancedTxParams& p = _ctx.configuration().bridgeTargetOutputDetail.mixedStreamTxParams;
    uint8_t h = mix._currentTxHeaderFlags;

    mix._currentTxParams.flags = p.flags;
    mix._currentTxParams.priority = p.priority;
    mix._currentTxParams.includeNodeId = p.includeNodeId;
    if (p.includeNodeId)
    {
        h = 2;
        Utils::nodeIdFromString(_ctx.engine()->getEngineUserIdentity()->nodeId.c_str(), &mix._txNodeId);
    }
    mix._currentTxParams.muted = p.muted;
    mix._currentTxParams.txId = p.txId;
    if (p.txId != 0) h |= 8;
    mix._currentTxParams.aliasSpecializer = p.aliasSpecializer;
    if (p.aliasSpecializer != 0) h |= 1;
    mix._currentTxParams.receiverRxMuteForAliasSpecializer = p.receiverRxMuteForAliasSpecializer;
    if (!p.alias.empty())
    {
        h |= 1;
        // The alias field has a fixed size and is filled with spaces, so a short alias needs no
        // terminator and a long one is cut to fit.
        memset(mix._txAlias.id, ' ', sizeof(mix._txAlias.id));
        size_t n = std::min(p.alias.size(), sizeof(mix._txAlias.id));
        if (p.receiverRxMuteForAliasSpecializer)
        {
            h |= 0x21;
            // Room is kept for three bytes after the alias: a zero, then the specializer's high
            // and low bytes. Alias "ABC" with specializer 0x1234 puts 0 at index 3, 0x12 at 4 and
            // 0x34 at 5; the longest alias kept, 13 bytes, puts the last of them at index 15.
            n = std::min<size_t>(n, 13);
            mix._txAlias.id[n] = 0;
            mix._txAlias.id[n + 1] = static_cast<uint8_t>(p.aliasSpecializer >> 8);
            mix._txAlias.id[n + 2] = static_cast<uint8_t>(p.aliasSpecializer & 0xff);
        }
        memcpy(mix._txAlias.id, p.alias.data(), n);
    }
    mix._currentTxHeaderFlags = h;
    // The block is wiped before building so that no bytes of a longer, earlier header remain
    // behind the new one.
    memset(mix._currentTxHeaderBlock, 0, sizeof(mix._currentTxHeaderBlock));
    mix._sizeOfCurrentTxHeaderBlock = buildMixedStreamHeaderBlock();
}

size_t GroupBridging::buildMixedStreamHeaderBlock()
{
    RtpStreamState_t& mix = _mixing._rtpState;
    // Size zero is what drainMixedStream takes as "no header to send". Flags and priority alone
    // set no bit, so without a node id, txId, alias or specializer the mixed stream goes out bare.
    if (mix._currentTxHeaderFlags == 0)
    {
        return 0;
    }
    return RtpUtils::buildSonvekHeader(mix._currentTxParams.flags, mix._currentTxParams.priority,
                                       mix._currentTxHeaderFlags, mix._currentTxHeaderBlock, &mix._txAlias,
                                       &mix._txNodeId, mix._currentTxParams.subchannelTag, mix._currentTxParams.txId);
}

// ---- targets and the work object --------------------------------------------------------------------

void GroupBridging::allocateBridgingWorkObject()
{
    _bridgingWorkObject.reset(new BridgingWorkObject());
}

void GroupBridging::deallocateBridgingWorkObject()
{
    _bridgingWorkObject.reset();
}

void GroupBridging::addBridgingTarget(Group* target)
{
    // Targets are kept as plain pointers without a reference, so they must be cleared before a
    // target goes away. Duplicates are not filtered: a group added twice is handed each buffer
    // twice.
    SV_ASSERT_ON_QUEUE(_ctx.te());
    _bridgingTargets.push_back(target);
    _talkers.captureForBridging();

    // A group of another type still keeps the target, for forwardToBridgingTargets, but needs
    // neither the transmit check nor the polling timer.
    if (_ctx.type() != ConfigurationObjects::Group::gtAudio)
    {
        return;
    }
    // The mode tested is this group's own, not the target's. Only multistream lets its local
    // transmission continue once it has a target.
    if (_transmit.isTransmitting() && _ctx.configuration().bridgeTargetOutputDetail.mode != Bom::bomMultistream)
    {
        _transmit.endTx(ConfigurationObjects::GroupTxDetail::txsAutoEndedDueToNonMultistreamBridge);
    }
    // One registration serves however many targets follow, which matches the single unregister in
    // clearBridgingTargets.
    if (!_bridgingTimerRegistered)
    {
        _bridgingTimerRegistered = true;
        _ctx.engine()->registerForCoreTimer(&_bridgingTimer, BRIDGING_TICK_NANOS);
    }
}

void GroupBridging::clearBridgingTargets()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // With the list emptied first, a capture task already posted, or a tick still to come, finds
    // no target and does nothing.
    _bridgingTargets.clear();
    if (_bridgingTimerRegistered)
    {
        _bridgingTimerRegistered = false;
        _ctx.engine()->unregisterFromHigResTimer(&_bridgingTimer, BRIDGING_TICK_NANOS);
    }
    _talkers.restartAfterBridgingChange();
}

// Passes the datagram on as it is, without decoding it. A target whose mode is bomNone is left
// out, as in the audio path.
void GroupBridging::forwardToBridgingTargets(const uint8_t* data, size_t size)
{
    for (Group* target : _bridgingTargets)
    {
        if (target != nullptr && target->getConfiguration().bridgeTargetOutputDetail.mode != Bom::bomNone)
        {
            target->forwardRawBuffer(data, size);
        }
    }
}

// ---- the bridging tick ------------------------------------------------------------------------------

void GroupBridging::BridgingTimer::onAddHighResTimerReference()
{
    // The timer object is a member of this part, so the references taken for it are passed on to
    // the group, whose lifetime covers it.
    _owner._ctx.addTimerReference();
}

void GroupBridging::BridgingTimer::onReleaseHighResTimerReference()
{
    _owner._ctx.releaseTimerReference();
}

void GroupBridging::onHighResTimerTick_Bridging()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // Polling here is only for groups that have targets and no speaker.
    if (_bridgingTargets.empty() || _devices.speaker() != nullptr)
    {
        return;
    }
    // One tick's worth of the engine's format; what comes back reaches the targets through
    // onAudioPolled, so the samples themselves are not used here.
    const size_t n = bridgingSamplesPerMs() * BRIDGING_TICK_MS;
    // For example, at 16 samples per millisecond a tick asks for 1600 samples.
    std::vector<int16_t> scratch(n);
    _talkers.pollForBridging(scratch.data(), n);
}

// ---- capture ----------------------------------------------------------------------------------------

// The buffer's reference goes with the task; every target takes its own as it needs.
void GroupBridging::postToTargets(const char* name, uint32_t ssrc, ReferencedBuffer* rb, bool isAudio)
{
    TaskExecutor* te = _ctx.te();
    if (te == nullptr)
    {
        // Adopting into a temporary takes over the caller's reference and releases it at once, so
        // the buffer is not leaked when there is no executor.
        RefPtr<ReferencedBuffer>::adopt(rb);
        return;
    }
    // The task uses this, so it carries a reference that keeps the group alive until it has run.
    // The target list is read when the task runs, not when it is posted.
    te->submit(name, [this, keep = _ctx.keepAlive(), ssrc, buffer = RefPtr<ReferencedBuffer>::adopt(rb), isAudio]() {
        for (Group* t : _bridgingTargets)
        {
            if (t->getConfiguration().bridgeTargetOutputDetail.mode != Bom::bomNone)
            {
                // Exactly one of the two buffers is passed. This group's numeric id is part of the
                // key, so equal ssrcs from two source groups stay separate on the target.
                t->queueToTransmitter(_ctx.numericId(), ssrc, isAudio ? nullptr : buffer.get(),
                                      isAudio ? buffer.get() : nullptr);
            }
        }
    });
}

void GroupBridging::onAudioPolled(InboundRtpProcessor* processor, const int16_t* samples, size_t count)
{
    if (processor == nullptr || samples == nullptr || count == 0)
    {
        return;
    }
    // The samples belong to the caller and the task runs later, so they travel in a counted buffer
    // whose reference postToTargets takes over.
    ReferencedBuffer* rb = _ctx.engine()->allocateInputAudioReferencedBuffer(samples, count);
    if (rb == nullptr)
    {
        LOG_W(TAG, "onAudioPolled cannot allocate audio buffer");
        return;
    }
    postToTargets("onAudioPolled", processor->getSsrc(), rb, true);
}

void GroupBridging::onRtpHeaderExtensionReceived(InboundRtpProcessor* processor, const uint8_t* data, size_t size)
{
    if (processor == nullptr || data == nullptr || size == 0)
    {
        return;
    }
    // Takes the same route as the audio, through the same executor, but as the extension argument
    // of queueToTransmitter.
    ReferencedBuffer* rb = _ctx.engine()->allocateInboundReferencedBuffer(data, size);
    if (rb == nullptr)
    {
        LOG_W(TAG, "onRtpHeaderExtensionReceived cannot allocate buffer");
        return;
    }
    postToTargets("onRtpHeaderExtensionReceived", processor->getSsrc(), rb, false);
}

// ---- transmitters on a target -----------------------------------------------------------------------

// Once per talker stream: every block of a talker would otherwise flood the log while the talker
// lasts. The stream counts as new again after the stale time.
bool GroupBridging::noteRawStream(const TransmitterKey_t& key)
{
    const uint64_t now = Utils::getTickMs();
    auto it = _bridgingRawStreamsLogged.find(key);
    if (it != _bridgingRawStreamsLogged.end())
    {
        // A repeat refreshes the time, so the stream is forgotten 30 seconds after its last block,
        // not after its first.
        it->second = now;
        return false;
    }
    _bridgingRawStreamsLogged[key] = now;
    return true;
}

BridgingTransmitter_t* GroupBridging::transmitterFor(const TransmitterKey_t& key)
{
    // The map holds owning pointers, so a returned transmitter keeps its address while others are
    // added and is valid until its own entry is erased.
    auto found = _bridgingTransmitters.find(key);
    if (found != _bridgingTransmitters.end())
    {
        return found->second.get();
    }
    std::unique_ptr<BridgingTransmitter_t> te(new BridgingTransmitter_t());
    te->_rtpState.reset(_ctx.configuration().rtpProfile);
    BridgingTransmitter_t* raw = te.get();
    _bridgingTransmitters[key] = std::move(te);
    // One use of the smoothing timer per new entry; removeTransmitterEntry returns it. An entry
    // added or erased without its counterpart would leave that count wrong.
    _sendPath.startTxTimer();
    return raw;
}

// The talker's audio into its ring (made on its first audio), with its own encoder in multistream
// mode; false when the audio cannot be taken.
bool GroupBridging::fillRing(BridgingTransmitter_t* te, uint32_t ssrc, ReferencedBuffer* rbAudio)
{
    const ConfigurationObjects::Group& cfg = _ctx.configuration();
    const Bom::BridgingOpMode_t mode = cfg.bridgeTargetOutputDetail.mode;
    // Mixed mode shares one encoder among all talkers, so it is checked before audio is stored
    // that could not be encoded.
    if (mode == Bom::bomMixedStream && mixingEncoderInUse() == nullptr)
    {
        LOG_E(TAG, "queueToTransmitter '%s': _bridgingMixingTransmissionEntry has no encoder - cannot proceed",
              _ctx.id().c_str());
        return false;
    }
    // In multistream each talker is a stream of its own, so it gets its own encoder, made with its
    // first audio and kept for as long as the transmitter.
    if (mode == Bom::bomMultistream && te->_encoder == nullptr)
    {
        std::unique_ptr<IEncoder> encoder(
            _ctx.engine()->getRtpPayloadManager()->getEncoderByKey(cfg.txAudio.internalKey, cfg.txAudio.dtx));
        if (encoder == nullptr)
        {
            LOG_E(TAG, "queueToTransmitter '%s': cannot create encoder", _ctx.id().c_str());
            return false;
        }
        encoder->setFramingMs(static_cast<uint16_t>(cfg.txAudio.framingMs));
        encoder->setBlockCount(static_cast<uint16_t>(cfg.txAudio.blockCount));
        encoder->start();
        te->_encoder = std::move(encoder);
    }
    {
        std::lock_guard<std::mutex> g(te->_pcmBufferLock);
        if (te->_pcmBuffer.empty())
        {
            // Room for one second of the engine's format, for example 48000 samples at 48 samples
            // per millisecond.
            te->_pcmBuffer.resize(bridgingSamplesPerMs() * 1000);
            LOG_D(TAG, "queueToTransmitter '%s': creating pcm buffer for ssrc %u buff=%p", _ctx.id().c_str(), ssrc,
                  static_cast<void*>(te->_pcmBuffer.data()));
        }
    }
    // The size is in bytes and the ring counts samples: 640 bytes are 320 samples, and an odd last
    // byte is dropped.
    te->writeSamples(reinterpret_cast<const int16_t*>(rbAudio->getBuffer()), rbAudio->getSize() / sizeof(int16_t));
    return true;
}

void GroupBridging::queueToTransmitter(uint64_t sourceGroupKey, uint32_t ssrc, ReferencedBuffer* rbHeaderExtension,
                                       ReferencedBuffer* rbAudio)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    const Bom::BridgingOpMode_t mode = _ctx.configuration().bridgeTargetOutputDetail.mode;
    const TransmitterKey_t key(sourceGroupKey, ssrc);

    // Audio received in this group with a higher priority than its own default transmit priority
    // holds bridged audio back. With a default of 4, a received 5 drops the block and a received 4
    // lets it through. The return comes before the write time is refreshed, so a transmitter held
    // back long enough goes stale.
    if (mode == Bom::bomMixedStream &&
        _talkers.highestPriorityOfLastRxAudio() > _ctx.configuration().defaultAudioPriority.tx)
    {
        return;
    }
    if (mode == Bom::bomNone)
    {
        return;
    }
    if (mode == Bom::bomRaw)
    {
        if (noteRawStream(key))
        {
            LOG_E(TAG, "queueToTransmitter '%s': not allowed if in bomRaw mode", _ctx.id().c_str());
        }
        return;
    }

    // Empty input is turned away before transmitterFor, since that would create an entry and take
    // a timer use for nothing. Audio shorter than one sample counts as empty.
    const bool hasExtension = rbHeaderExtension != nullptr && rbHeaderExtension->getSize() > 0;
    const bool hasAudio = rbAudio != nullptr && rbAudio->getSize() >= sizeof(int16_t);
    if (!hasExtension && !hasAudio)
    {
        return;
    }

    BridgingTransmitter_t* te = transmitterFor(key);
    if (hasAudio && !fillRing(te, ssrc, rbAudio))
    {
        return;
    }
    // The talkers' extensions are kept only in multistream mode, since a mixed stream sends the
    // header prepared from the configuration. The queue takes a reference of its own; the caller's
    // stays with the caller.
    if (hasExtension && mode == Bom::bomMultistream)
    {
        te->_headerExtensionQueue.push_back(RefPtr<ReferencedBuffer>(rbHeaderExtension));
    }
    // An extension without audio also counts as a write and keeps the transmitter from going
    // stale. Audio that fillRing refused does not.
    te->_lastWriteTs = Utils::getTickMs();
}

// The one place that pairs erasing an entry with returning its timer use; the other removal
// methods go through it. The iterator is invalid afterwards.
void GroupBridging::removeTransmitterEntry(TransmitterMap_t::iterator it)
{
    _sendPath.endTxTimer();
    _bridgingTransmitters.erase(it);
}

void GroupBridging::removeTransmitter(uint64_t sourceGroupKey, uint32_t ssrc)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    auto it = _bridgingTransmitters.find(TransmitterKey_t(sourceGroupKey, ssrc));
    if (it != _bridgingTransmitters.end())
    {
        removeTransmitterEntry(it);
    }
}

void GroupBridging::removeStaleTransmitters(uint64_t now)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    for (auto it = _bridgingTransmitters.begin(); it != _bridgingTransmitters.end();)
    {
        // Taken before the removal, because erasing invalidates the current iterator but not the
        // next.
        auto next = std::next(it);
        // The first comparison guards the unsigned subtraction: with now at 1000 and a last write
        // at 1005 the difference would wrap to a huge value and remove a live transmitter. A gap
        // of exactly 30000 ms counts as stale.
        if (now >= it->second->_lastWriteTs && now - it->second->_lastWriteTs >= STALE_TRANSMITTER_MS)
        {
            LOG_D(TAG, "removeStaleTransmitter '%s': removing stale transmitter for ssrc %u", _ctx.id().c_str(),
                  it->first.second);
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

void GroupBridging::removeAllTransmitters()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // Entries go one at a time rather than with clear(), so that each returns its use of the
    // smoothing timer.
    while (!_bridgingTransmitters.empty())
    {
        removeTransmitterEntry(_bridgingTransmitters.begin());
    }
    _bridgingRawStreamsLogged.clear();
}

// ---- draining on the smoothing tick -----------------------------------------------------------------

void GroupBridging::onSmoothingTick()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (_bridgingTransmitters.empty())
    {
        return;
    }
    // The block size comes from the transmit part. While it is zero nothing is drained, and the
    // rings keep their content.
    const size_t n = _transmit.pcmSamplesPerTick();
    if (n == 0)
    {
        return;
    }
    // Grown once and then reused by later ticks; both drain methods have their encoder write the
    // finished frame here.
    if (_bridgingTickWorkArea.size() < 4096)
    {
        _bridgingTickWorkArea.resize(4097);
    }
    const uint64_t now = Utils::getTickMs();
    switch (_ctx.configuration().bridgeTargetOutputDetail.mode)
    {
        case Bom::bomMixedStream:
            drainMixedStream(n, now);
            break;
        case Bom::bomMultistream:
            drainMultistream(n, now);
            break;
        default:
            break;
    }
}

void GroupBridging::sendFrame(RtpStreamState_t& rs, const uint8_t* frame, size_t frameSize, size_t samplesEncoded,
                              const uint8_t* ext, size_t extSize)
{
    // The packet has one reference held here. The failure paths below release it, while sendNow
    // takes it over, so it must not be touched after that call.
    RtpPacket* p = static_cast<RtpPacket*>(_ctx.engine()->allocatePooledPacket(IPooledPacket::rtp));
    if (p == nullptr)
    {
        LOG_E(TAG, "{%p} %s failed to allocate RTP packet", _ctx.group(), _ctx.id().c_str());
        return;
    }
    // The header uses the sequence number and timestamp as they stand before advance. The profile
    // id is zero when the frame has no extension.
    if (!p->buildSkeleton(extSize, frame, frameSize) ||
        !p->buildHeader(_transmit.payloadType(), rs._rtpMarker, rs._rtpSsrc, rs._rtpSeq, rs._rtpTs, ext, extSize,
                        (ext != nullptr && extSize > 0) ? HDREXT_SONVEK_PROFILE_ID_STANDARD : 0))
    {
        LOG_E(TAG, "{%p} %s cannot build outbound rtp packet", _ctx.group(), _ctx.id().c_str());
        p->release();
        return;
    }
    if (!_encryption.encrypt(p))
    {
        p->release();
        return;
    }
    // The state moves on only for a frame that was built and encrypted. A frame dropped earlier
    // thus uses up no sequence number, and the next one takes its place.
    rs.advance(samplesEncoded, _transmit.tsMultiplier(), _ctx.engine()->getInternalRate(),
               _ctx.engine()->getInternalChannels());
    _sendPath.sendNow(p, true, true);
}

// Every ring with a block to give is mixed into one stream, encoded once and sent with the mixed
// stream's header every extensionSendInterval frames.
void GroupBridging::drainMixedStream(size_t n, uint64_t now)
{
    if (_bridgingMixingWorkArea.size() < std::max<size_t>(2048, n))
    {
        _bridgingMixingWorkArea.resize(std::max<size_t>(2049, n + 1));
    }
    std::vector<int16_t> block(n);
    bool any = false;
    for (auto& entry : _bridgingTransmitters)
    {
        BridgingTransmitter_t* te = entry.second.get();
        // A ring that cannot give a block is passed over, so one talker falling behind does not
        // hold up the others.
        if (!te->takeBlock(block.data(), n, true))
        {
            continue;
        }
        te->_lastUsedTs = now;
        // The first block is copied over whatever the last tick left, so the area needs no
        // clearing; later blocks are mixed on top of it.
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
    RtpStreamState_t& mix = _mixing._rtpState;
    // The encoder is looked up only when some ring gave audio. The blocks have left their rings by
    // now, so without an encoder this tick's audio is lost rather than kept for later.
    if (!any || mixingEncoderInUse() == nullptr)
    {
        return;
    }
    _mixing._encoder->feed(_bridgingMixingWorkArea.data(), n, AudioUtils::Vad::vrUnknown);
    size_t samplesEncoded = 0;
    const size_t frameSize = _mixing._encoder->extract(_bridgingTickWorkArea.data(), &samplesEncoded);
    // No frame came out for this block, so neither the stream's state nor the extension countdown
    // moves.
    if (frameSize == 0)
    {
        return;
    }
    bool withExtension = false;
    if (mix._sizeOfCurrentTxHeaderBlock != 0)
    {
        // Zero means the header goes with this frame, and the count then restarts from the
        // interval. With an interval of 3, a frame with the header is followed by three without;
        // an interval of 0 puts it on every frame.
        if (mix._countToNextExtensionSend == 0)
        {
            withExtension = true;
            mix._countToNextExtensionSend = _ctx.configuration().txAudio.extensionSendInterval;
        }
        else
        {
            mix._countToNextExtensionSend--;
        }
    }
    sendFrame(mix, _bridgingTickWorkArea.data(), frameSize, samplesEncoded,
              withExtension ? mix._currentTxHeaderBlock : nullptr, withExtension ? mix._sizeOfCurrentTxHeaderBlock : 0);
}

// Each talker's ring is encoded on its own and sent as its own stream, with the header extensions
// the talker sent, one per frame.
void GroupBridging::drainMultistream(size_t n, uint64_t now)
{
    for (auto& entry : _bridgingTransmitters)
    {
        BridgingTransmitter_t* te = entry.second.get();
        if (te->_transmitterWorkArea.size() < 2 * n)
        {
            te->_transmitterWorkArea.resize(2 * n);
        }
        if (!te->takeBlock(te->_transmitterWorkArea.data(), n, false))
        {
            continue;
        }
        te->_lastUsedTs = now;
        // The encoder is made with a talker's first audio, so an entry created by a header
        // extension alone has none yet.
        if (te->_encoder == nullptr)
        {
            continue;
        }
        te->_encoder->feed(te->_transmitterWorkArea.data(), n, AudioUtils::Vad::vrUnknown);
        size_t samplesEncoded = 0;
        const size_t frameSize = te->_encoder->extract(_bridgingTickWorkArea.data(), &samplesEncoded);
        if (frameSize == 0)
        {
            continue;
        }
        RefPtr<ReferencedBuffer> ext;
        // Taken only once there is a frame to carry it, so an extension is not used up by a tick
        // that yields none. Three queued extensions go out with the next three frames, in order.
        if (!te->_headerExtensionQueue.empty())
        {
            // The reference moves into the local, which keeps the bytes valid through sendFrame
            // and releases them at the end of this pass.
            ext = std::move(te->_headerExtensionQueue.front());
            te->_headerExtensionQueue.pop_front();
        }
        sendFrame(te->_rtpState, _bridgingTickWorkArea.data(), frameSize, samplesEncoded,
                  ext ? ext->getBuffer() : nullptr, ext ? ext->getSize() : 0);
    }
}
