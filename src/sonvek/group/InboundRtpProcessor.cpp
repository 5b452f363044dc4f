/*
 * Turns one talker's RTP packets into PCM for the audio output by way of a jitter buffer. On the
 * receiving side process() reads the header extension, picks a decoder, decodes and queues in
 * sequence order; on the output side pollSourceAudio() takes PCM from the front. Both work under
 * _queueLock, and methods ending in NoLock expect it to be held. The queue holds samples back
 * until its levels are met, then flows until it runs dry. Underruns and arrival spacing move those
 * levels. The last extracted sequence number and timestamp tie the two sides together, with 0 for
 * none yet.
 */
#include "InboundRtpProcessor.h"

#include "AudioRecordingBuffer.h"
#include "AudioUtils.h"
#include "Group.h"
#include "IDecoder.h"
#include "IGroupEngine.h"
#include "Log.h"
#include "InboundProcessorAdmission.h"
#include "RtpPacket.h"
#include "RtpPayloadManager.h"
#include "Timeline.h"
#include "TimelineEvent.h"
#include "UtilsClock.h"
#include "UtilsText.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace
{
    constexpr size_t CSV_PATH_BUFFER_SIZE = 4097;
    constexpr size_t DEFAULT_OPTIMAL_BLOCK = 4800;
    // A sender may set the marker on packet after packet. Past this many in a row the markers no
    // longer restart the queue, which would otherwise be emptied by each arrival and never fill.
    constexpr int MAX_CONSECUTIVE_MARKER_SPURTS = 4;
    constexpr uint64_t OVERFLOW_WARNING_INTERVAL_MS = 5000;
    constexpr uint64_t PAYLOAD_TYPE_SWITCH_WINDOW_MS = 1000;
    constexpr uint32_t MAX_PAYLOAD_TYPE_SWITCHES_PER_WINDOW = 10;
    // Counts only the decoders set aside; with the one in use a processor holds up to five.
    constexpr size_t MAX_KEPT_DECODERS = 4;

    // The alias field need not end in a zero, so the string is built from the whole field and cut
    // at the first zero found. White space at both ends goes too: " Bob " becomes "Bob", and an
    // alias of blanks alone becomes empty.
    std::string trimmedAlias(const _SonvekAlias_t& alias)
    {
        std::string s(reinterpret_cast<const char*>(alias.id), sizeof(alias.id));
        size_t zero = s.find('\0');
        if (zero != std::string::npos)
        {
            s.resize(zero);
        }
        const char* ws = " \t\n\r\f\v";
        size_t b = s.find_first_not_of(ws);
        if (b == std::string::npos)
        {
            return std::string();
        }
        return s.substr(b, s.find_last_not_of(ws) - b + 1);
    }
}

// Counts itself in for the admission check and sets up an empty queue that is not released. No
// decoder is made here: prepareDecoder gets one when a packet shows its payload type.
InboundRtpProcessor::InboundRtpProcessor(IGroupEngine* engine, Group* group, uint32_t ssrc)
    : _pEngine(engine), _pGroup(group), _ssrc(ssrc)
{
    g_countOfInboundProcessors.fetch_add(1);
    snprintf(_tag, sizeof(_tag), "IRP:%p:%u", static_cast<void*>(this), ssrc);
    LOG_D(_tag, "created inbound processor");
    _id = Utils::makeUuidString();
    RtpUtils::clearHeader(&_cachedSonvekHeader);

    // Levels count samples of the format the decoders deliver: the engine's internal one.
    if (_pEngine != nullptr && _pEngine->getEnginePolicy() != nullptr)
    {
        const auto& audio = _pEngine->getEnginePolicy()->audio;
        // Whole samples per millisecond over all channels: 16000 Hz mono gives 16, and 44100 Hz
        // mono gives 44 because the fraction is dropped. A result of 0 falls back to 8, since
        // pollSourceAudio divides by it.
        long perMs = static_cast<long>(audio.internalRate) * audio.internalChannels / 1000;
        _samplesPerMs = perMs > 0 ? static_cast<size_t>(perMs) : 8;
    }

    {
        // Comes after the rate has been read, because the levels computed in the reset are
        // multiples of _samplesPerMs.
        std::lock_guard<std::mutex> g(_queueLock);
        resetQueueNoLock();
    }
    _underrunDecrementAger = static_cast<size_t>(std::max(0, _rtpProfile.jitterUnderrunReductionAger));

    const char* csv = getenv("SONVEK_RTP_CSV_LOG_BASE_NAME");
    if (csv != nullptr && csv[0] != 0)
    {
        char path[CSV_PATH_BUFFER_SIZE];
        snprintf(path, sizeof(path), "%s", csv);
        _csvLogFile.reset(fopen(path, "w"));
        if (_csvLogFile != nullptr)
        {
            LOG_I(_tag, "logging rtp packets to csv file [%s]", path);
            fputs("wallclock,wallclock_delta,jitter,marker,seq,ts\n", _csvLogFile.get());
            fflush(_csvLogFile.get());
        }
    }
}

// The lock covers the decoders and the queue. The timeline event is committed after the lock is
// let go, so that whatever the commit calls does not run under it.
InboundRtpProcessor::~InboundRtpProcessor()
{
    g_countOfInboundProcessors.fetch_sub(1);
    {
        std::lock_guard<std::mutex> g(_queueLock);
        stopDecoder();
        resetQueueNoLock();
    }
    releaseRxEvent();
    _csvLogFile.reset();
    LOG_D(_tag, "deleted inbound processor");
}

// Stops and drops the decoder in use and the kept ones. The caller holds _queueLock, because
// process() decodes with them under that lock.
void InboundRtpProcessor::stopDecoder()
{
    if (_pDecoder != nullptr)
    {
        _pDecoder->stop();
        _pDecoder.reset();
    }
    for (auto& kept : _idleDecoders)
    {
        kept.second->stop();
    }
    _idleDecoders.clear();
}

// The levels follow the new profile at once, so the next poll judges a filling queue by them. The
// late-packet ranges are read from the profile in resetQueueNoLock and so change with the next
// reset.
void InboundRtpProcessor::setRtpProfile(const ConfigurationObjects::RtpProfile& profile)
{
    std::lock_guard<std::mutex> g(_queueLock);
    _rtpProfile = profile;
    recomputeLevelsNoLock();
}

// With a null timeline nothing is recorded. A maximum of 0 or less leaves the recording buffer at
// the size it was allocated with.
void InboundRtpProcessor::setTimeline(Timeline* timeline, int maxRecordingMs)
{
    _timeline = timeline;
    _maxRecordingMs = maxRecordingMs;
}

// Null clears the whole field, because applyIdentityRules takes a first byte of zero to mean that
// there is no anonymous alias.
void InboundRtpProcessor::setAnonymousAlias(const _SonvekAlias_t* alias)
{
    if (alias == nullptr)
    {
        memset(&_anonymousAlias, 0, sizeof(_anonymousAlias));
    }
    else
    {
        _anonymousAlias = *alias;
    }
}

// Gives the talker an alias ahead of what its packets say. The field is cleared first so that a
// short alias keeps no tail of a longer one, and the flag makes a following packet's outcome
// report a changed identity.
void InboundRtpProcessor::setCachedAlias(const char* alias)
{
    RtpUtils::clearAlias(&_cachedSonvekHeader.fixed.alias);
    if (alias != nullptr)
    {
        memcpy(_cachedSonvekHeader.fixed.alias.id, alias, strnlen(alias, SONVEK_MAX_ALIAS_SIZE));
    }
    _cachedAliasChanged = true;
}

// ---- queue state -----------------------------------------------------------------------------------

void InboundRtpProcessor::setReleasedNoLock(bool released, const char* where, int line)
{
    // Acts and logs only on a real change, so callers can set the state without testing it first.
    if (_queueReleased != released)
    {
        _queueReleased = released;
        LOG_D(_tag, "%s:%d: _queueReleased = %s", where, line, released ? "true" : "false");
    }
}

// Assigning an empty entry lets go of the packet and so of the PCM that _pcmSrc points into.
// Pointer and count are cleared with it, or the next poll would read from a packet no longer held.
void InboundRtpProcessor::releaseCurrentEntryNoLock()
{
    _currentQueueEntry = QueueEntry();
    _availablePcm = 0;
    _pcmSrc = nullptr;
}

// Back to an empty, buffering queue that remembers no sequence number or timestamp. The underrun
// count and the packet totals stay, so a talker whose queue ran dry keeps the raised levels in the
// next spurt.
void InboundRtpProcessor::resetQueueNoLock()
{
    releaseCurrentEntryNoLock();
    _queue.clear();
    _stats._samplesInQueue = 0;
    _stats._overruns = 0;
    _stats._jitter = 0.0;
    _consecutiveMarkers = 0;
    _tsOfMaxExceeded = 0;
    _lastSeqReceived = 0;
    _lastSeqExtracted = 0;
    _lastTsReceived = 0;
    _lastTsExtracted = 0;
    _lastWallClockOnReceive = 0;
    setReleasedNoLock(false, "resetQueueNoLock", __LINE__);
    // Clamped before the cast, since a negative setting would otherwise turn into a huge unsigned
    // range.
    _latePacketSequenceRange = static_cast<uint32_t>(std::max(0, _rtpProfile.latePacketSequenceRange));
    _latePacketTimestampRange = static_cast<uint32_t>(std::max(0, _rtpProfile.latePacketTimestampRangeMs)) * 8;
    // Comes last because the minimum depends on the jitter zeroed above.
    recomputeLevelsNoLock();
}

// The minimum is what must be queued before play-out starts, the maximum is what trimming measures
// against. With jitter 2.0, jitterMinMs 100 and 8 samples per ms, the minimum is (6 + 100) * 8 =
// 848 samples; a jitterMaxFactor of 4 then gives a maximum of 3392. Jitter adds at most 10 ms.
void InboundRtpProcessor::recomputeLevelsNoLock()
{
    const double jitterMs = std::min(3.0 * _stats._jitter, 10.0) + _rtpProfile.jitterMinMs;
    size_t minimum = static_cast<size_t>(std::max(0.0, jitterMs)) * _samplesPerMs;
    // A single underrun changes nothing; from the second on the minimum is multiplied by the
    // count, so three underruns turn 848 samples into 2544.
    if (_stats._underruns >= 2)
    {
        minimum *= _stats._underruns;
    }
    _stats._minRtpSamplesInQueue = minimum;
    _stats._maxRtpSamplesInQueue = minimum * static_cast<size_t>(std::max(0, _rtpProfile.jitterMaxFactor));
}

// How much should be queued to serve the output's usual request: twice the average poll, and more
// for each underrun. An average of 480 gives 960 with no underrun and 1920 with one. Before the
// first poll the trim setting stands in, and failing that a fixed 600 ms, which is 4800 samples at
// 8 per ms.
size_t InboundRtpProcessor::optimalOutputBlockSizeNoLock() const
{
    size_t opt = 0;
    if (_polledCount != 0 && _totalPolledSize != 0)
    {
        opt = (_totalPolledSize / _polledCount) * (_stats._underruns + 1) * 2;
    }
    else if (_rtpProfile.jitterForceTrimAtMs > 0)
    {
        opt = static_cast<size_t>(_rtpProfile.jitterForceTrimAtMs) * _samplesPerMs;
    }
    return opt == 0 ? DEFAULT_OPTIMAL_BLOCK * _samplesPerMs / 8 : opt;
}

// ---- receiving -------------------------------------------------------------------------------------

InboundRtpProcessor::ProcessOutcome_t InboundRtpProcessor::process(const uint8_t* pBuffer, size_t size)
{
    // The order of the steps matters. Header and identity come first, so a packet that stops early
    // can still change them; then the decoder, whose change may reset the queue; then the
    // comparison with what was played; and last queueing, recording and trimming.
    ProcessOutcome_t out;
    // A refused talker stays refused, with nothing changed.
    if (_preloadedProcessResult != prOk)
    {
        out.result = _preloadedProcessResult;
        return out;
    }

    std::lock_guard<std::mutex> g(_queueLock);
    // Set before the early returns so that they report the state too; readHeaderExtension corrects
    // it when this packet changes it.
    out.rxEnded = _rxEnded;

    // The group checks every packet before it gets here; checked again so that no caller can make
    // the header accessors below read past the bytes.
    if (!RtpUtils::doesRtpPacketSeemValid(pBuffer, size))
    {
        out.result = prNotRtp;
        return out;
    }

    const uint64_t now = Utils::getTickMs();
    // Stays 0 for a packet without the extension, so a processor whose _rxTag is not 0 ignores
    // such packets.
    uint16_t packetTag = 0;
    if (!readHeaderExtension(pBuffer, size, now, &packetTag, &out))
    {
        return out;
    }
    applyIdentityRules(&out);

    if (_rxEnded && _audioRxEvent)
    {
        releaseRxEvent();
    }
    if (packetTag != _rxTag)
    {
        out.result = prIgnoredSubchannelTag;
        return out;
    }
    // A packet may consist of a header alone to signal something. Its flags and identity have been
    // taken by now, so stopping here loses nothing.
    if (RtpUtils::getHeaderSize(pBuffer) >= size)
    {
        out.result = prNoPayload;
        return out;
    }

    uint16_t pt = RtpUtils::getPayloadType(pBuffer);
    if (_pGroup != nullptr)
    {
        pt = _pGroup->translatedRtpPayloadTypeForInbound(pt);
    }
    showInfo("process -");

    PooledPtr<RtpPacket> packet;
    size_t decoded = 0;
    // Has to precede the comparisons below: a codec change resets the queue, and with it the
    // sequence number and timestamp they compare against.
    out.result = prepareDecoder(pt, now);
    if (out.result == prOk)
    {
        // Packets are decoded in the order they arrive; queuePacket puts the resulting PCM in
        // sequence order afterwards.
        out.result = decodeIntoPacket(pBuffer, size, &packet, &decoded);
    }
    if (out.result != prOk)
    {
        return out;
    }

    const bool marker = RtpUtils::getMarkerBit(pBuffer);
    const uint16_t seq = RtpUtils::getSequenceNumber(pBuffer);
    const uint32_t ts = RtpUtils::getTimestamp(pBuffer);
    // Runs before trackArrival because a reset zeroes the last arrival time. The silence between
    // two talk spurts is then not taken for jitter.
    detectNewTalkSpurt(marker, seq, ts);
    trackArrival(now, marker, seq, ts);

    // Its place has already been played. It counts as an underrun because a deeper queue would
    // still have had room for it, so repeated late packets raise the minimum. After a reset the
    // last timestamp is 0 and no packet is late.
    if (_lastTsExtracted != 0 && RtpUtils::tsDistance(ts, _lastTsExtracted) < 0)
    {
        _stats._underruns++;
        _stats._totalPacketsDiscarded++;
        LOG_W(_tag, "late packet (timestamp before already-extracted packet), discarding");
        recomputeLevelsNoLock();
        out.result = prLatePacketDiscarded;
        return out;
    }

    // A late packet has returned without touching these, so the next spacing is measured from the
    // last packet that was in time.
    _lastWallClockOnReceive = now;
    _lastSeqReceived = seq;
    _lastTsReceived = ts;
    _stats._totalPacketsReceived++;

    // The PCM stays with the packet, which the queue may take over.
    const int16_t* pcm = packet->getPcmBuffer();
    if (_enableQueue)
    {
        out.result = queuePacket(packet, now, seq);
        if (out.result != prOk)
        {
            return out;
        }
    }

    out.containsAudio = true;
    _lastTsAudioWasReceived = now;
    _stats._samplesInQueue += decoded;
    // Must come before the trim, which may take this very packet off the queue and give its buffer
    // back while pcm still points into it.
    recordInboundAudioNoLock(pcm, decoded, out.headerChanged());

    if (_enableQueue)
    {
        trimQueueIfNecessaryNoLock(now);
    }
    return out;
}

// The talker's Sonvek header extension, when the packet has one: the group hears of it (for its
// bridging targets), the ignore list may refuse the talker for good, and the cached header takes
// what changed. False when the talker was refused.
bool InboundRtpProcessor::readHeaderExtension(const uint8_t* pBuffer, size_t size, uint64_t now, uint16_t* packetTag,
                                              ProcessOutcome_t* out)
{
    // Judges by what is already known of the talker first, so a packet that carries no extension
    // of its own is covered as well.
    if (_pGroup != nullptr && _pGroup->shouldIgnoreBasedOnHeaderExtension(&_cachedSonvekHeader))
    {
        _preloadedProcessResult = prIgnoredBasedOnHeaderExtension;
        out->result = _preloadedProcessResult;
        return false;
    }

    RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t parsed;
    // A missing extension is no failure: the packet goes on as plain RTP under the cached
    // identity.
    if (!RtpUtils::parseHeaderStandard(pBuffer, size, &parsed))
    {
        return true;
    }

    *packetTag = parsed.fixed.subChannelTag;
    const uint16_t hdrFlags = parsed.fixed.base.flags;
    if (_notifyGroupOnActivity && (hdrFlags & SONVEK_TXFLAG_TX_END) == 0 && _pGroup != nullptr)
    {
        // The RTP extension length sits at byte 14 when no CSRC entries precede it, and it counts
        // 32-bit words: a value of 5 means 20 bytes.
        _pGroup->onRtpHeaderExtensionReceived(this, RtpUtils::getSonvekBaseExtensionPtr(pBuffer),
                                              4 * static_cast<size_t>(RtpUtils::readU16(pBuffer + 14)));
    }
    if (_pGroup != nullptr && _pGroup->shouldIgnoreBasedOnHeaderExtension(&parsed))
    {
        _preloadedProcessResult = prIgnoredBasedOnHeaderExtension;
        out->result = _preloadedProcessResult;
        return false;
    }

    _isSignalled = true;
    _cachedSonvekHeader.type = parsed.type;
    RtpUtils::_FixedParsedSonvekRtpHeaderExtension_t& cached = _cachedSonvekHeader.fixed;
    // Compared with the cached flags so that a flag repeated over several packets takes effect
    // once, when it first appears.
    if (hdrFlags != cached.base.flags)
    {
        cached.base.flags = hdrFlags;
        out->flagsChanged = true;
        if ((hdrFlags & SONVEK_TXFLAG_TX_START) != 0)
        {
            LOG_D(_tag, "received notification of start of TX");
            _lastTxStartedReceived = now;
        }
        else if ((hdrFlags & SONVEK_TXFLAG_TX_END) != 0)
        {
            LOG_D(_tag, "received notification of end of TX");
            _rxEnded = true;
            // What is queued is still to be played. pollSourceAudio tells the engine when the last
            // of it has gone out.
            _notifyWhenDrained = true;
            out->rxEnded = true;
            // The next transmission may number its packets from anywhere; with these at 0 it is
            // not judged late or duplicate against this one.
            _lastSeqExtracted = 0;
            _lastTsExtracted = 0;
            _lastTxStartedReceived = 0;
            // A short transmission may never fill the queue to the level that pollSourceAudio
            // waits for. In this mode its end lets the queued samples out anyway.
            if (_rtpProfile.mode == ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd && !_queueReleased)
            {
                LOG_D(_tag, "rtp profile caused jitter buffer to release based on end of TX");
                setReleasedNoLock(true, "process", __LINE__);
            }
        }
        else if (_rxEnded)
        {
            LOG_D(_tag, "RX restarted after previous end");
            _rxEnded = false;
            out->rxEnded = false;
            out->rxRestarted = true;
            _notifyWhenDrained = false;
            _lastSeqExtracted = 0;
            _lastTsExtracted = 0;
            // The comparisons below are then made against a cleared header, so the returning
            // talker's priority, alias and ids are reported afresh.
            RtpUtils::clearHeader(&_cachedSonvekHeader);
        }
    }
    if (parsed.fixed.base.txPriority != cached.base.txPriority)
    {
        cached.base.txPriority = parsed.fixed.base.txPriority;
        out->priorityChanged = true;
    }
    if (memcmp(parsed.fixed.alias.id, cached.alias.id, sizeof(cached.alias.id)) != 0 ||
        parsed.aliasContainsSpecializer != _cachedSonvekHeader.aliasContainsSpecializer ||
        parsed.specializer != _cachedSonvekHeader.specializer)
    {
        cached.alias = parsed.fixed.alias;
        _cachedSonvekHeader.aliasContainsSpecializer = parsed.aliasContainsSpecializer;
        _cachedSonvekHeader.specializer = parsed.specializer;
        out->idChanged = true;
    }
    // Compared only when the packet says it carries a node id; otherwise the known one is kept
    // instead of being overwritten.
    if ((parsed.fixed.base.extensionPayloadFlags & HDREXT_PAYLOAD_FLAG_NODE_ID) != 0 &&
        memcmp(parsed.fixed.nodeId.id, cached.nodeId.id, sizeof(cached.nodeId.id)) != 0)
    {
        cached.nodeId = parsed.fixed.nodeId;
        out->nodeIdChanged = true;
    }
    if (parsed.fixed.txId != cached.txId)
    {
        cached.txId = parsed.fixed.txId;
        out->tidChanged = true;
    }
    cached.base.extensionPayloadFlags = parsed.fixed.base.extensionPayloadFlags;
    cached.subChannelTag = parsed.fixed.subChannelTag;
    return true;
}

// The group's forced priority, and an alias made for a talker that sends none.
void InboundRtpProcessor::applyIdentityRules(ProcessOutcome_t* out)
{
    // Runs after the header has been read, so the forced value replaces the one the packet
    // brought. A setting of 0 or less forces nothing.
    if (_forcedInboundPriority > 0 &&
        static_cast<uint8_t>(_forcedInboundPriority) != _cachedSonvekHeader.fixed.base.txPriority)
    {
        _cachedSonvekHeader.fixed.base.txPriority = static_cast<uint8_t>(_forcedInboundPriority);
        out->priorityChanged = true;
    }

    if (!RtpUtils::isAliasEmpty(&_cachedSonvekHeader.fixed.alias))
    {
        _cachedSonvekHeader.manufacturedAliasType = RtpUtils::matNone;
    }
    else if (_inboundAliasGenerationPolicy == iagpSsrcInHex)
    {
        char text[SONVEK_MAX_ALIAS_SIZE + 1];
        // The number is padded to twelve hex digits: SSRC 0x1234ABCD becomes "SSRC00001234ABCD",
        // 16 characters.
        snprintf(text, sizeof(text), "SSRC%012X", _ssrc);
        memcpy(_cachedSonvekHeader.fixed.alias.id, text, SONVEK_MAX_ALIAS_SIZE);
        _cachedSonvekHeader.manufacturedAliasType = RtpUtils::matSsrcGenerated;
        _cachedAliasChanged = true;
    }
    else if (_anonymousAlias.id[0] != 0)
    {
        _cachedSonvekHeader.fixed.alias = _anonymousAlias;
        _cachedSonvekHeader.manufacturedAliasType = RtpUtils::matAnonymous;
        _cachedAliasChanged = true;
    }
    // Also raised by setCachedAlias, between packets; reported once and then lowered.
    if (_cachedAliasChanged)
    {
        _cachedAliasChanged = false;
        out->idChanged = true;
    }
}

// A decoder for the payload type, replacing one of another type (the talker switched codecs); a
// switch starts a new queue. Decoders of earlier types are kept for a switch back, and a talker may
// switch only so often: one changing type on every packet would otherwise rebuild a decoder per
// packet and hold the engine queue.
InboundRtpProcessor::ProcessResult_t InboundRtpProcessor::prepareDecoder(uint16_t pt, uint64_t now)
{
    // The usual case: the same type as before, with neither queue nor decoder touched.
    if (_pDecoder != nullptr && _pDecoder->getPayloadType() == pt)
    {
        return prOk;
    }
    if (_pDecoder != nullptr)
    {
        // The window opens at the first switch after the old one has run out. Ten switches fit in
        // its 1000 ms; an eleventh is refused, which drops the packet and leaves the current
        // decoder and the queue as they are.
        if (now - _switchWindowStartMs >= PAYLOAD_TYPE_SWITCH_WINDOW_MS)
        {
            _switchWindowStartMs = now;
            _switchesInWindow = 0;
        }
        if (_switchesInWindow >= MAX_PAYLOAD_TYPE_SWITCHES_PER_WINDOW)
        {
            _payloadTypeSwitchDrops++;
            return prIgnoredInternal;
        }
        _switchesInWindow++;
        LOG_D(_tag, "transmitter has switched codecs, compensating");
        // Makes room before the current decoder is put aside. The one to go is the first in the
        // container's order, not necessarily the one unused for longest.
        if (_idleDecoders.size() >= MAX_KEPT_DECODERS)
        {
            _idleDecoders.begin()->second->stop();
            _idleDecoders.erase(_idleDecoders.begin());
        }
        // Read before the move, which leaves _pDecoder null.
        const uint16_t previous = _pDecoder->getPayloadType();
        _idleDecoders[previous] = std::move(_pDecoder);
    }

    auto kept = _idleDecoders.find(pt);
    if (kept != _idleDecoders.end())
    {
        _pDecoder = std::move(kept->second);
        _idleDecoders.erase(kept);
        resetQueueNoLock();
        return prOk;
    }
    // If no decoder can be had or started, _pDecoder stays null. One put aside above is still in
    // _idleDecoders, where the next packet of its type finds it.
    RtpPayloadManager* rpm = (_pEngine != nullptr) ? _pEngine->getRtpPayloadManager() : nullptr;
    std::unique_ptr<IDecoder> d((rpm != nullptr) ? rpm->getDecoderByPayloadType(pt) : nullptr);
    if (d == nullptr)
    {
        return prUnsupportedDecoder;
    }
    d->setPayloadType(pt);
    if (!d->start())
    {
        d->stop();
        return prDecoderStartFailed;
    }
    _pDecoder = std::move(d);
    resetQueueNoLock();
    return prOk;
}

// Fills a pooled packet with the RTP bytes and their PCM. Each failure resets the holder, so the
// caller gets either a decoded packet or none.
InboundRtpProcessor::ProcessResult_t InboundRtpProcessor::decodeIntoPacket(const uint8_t* pBuffer, size_t size,
                                                                           PooledPtr<RtpPacket>* packet, size_t* decoded)
{
    if (_pEngine != nullptr)
    {
        packet->reset(static_cast<RtpPacket*>(_pEngine->allocatePooledPacket(IPooledPacket::rtp)));
    }
    if (*packet == nullptr)
    {
        return prCannotAllocatePacket;
    }
    if (!(*packet)->loadFrom(pBuffer, size))
    {
        packet->reset();
        return prCannotLoadRtp;
    }
    const ssize_t n = (*packet)->decodeToPcm(_pDecoder.get());
    // When the resampler is the reason, the packet is kept with 0 samples: its sequence number
    // still takes its place in the queue and is not counted as lost.
    if (n <= 0 && _pDecoder->getDecodingFailureReason() != IDecoder::dfResampler)
    {
        packet->reset();
        return prDecodeFailed;
    }
    *decoded = n > 0 ? static_cast<size_t>(n) : 0;
    return prOk;
}

// A marker bit (up to a few in a row), a repeated sequence number with a new timestamp or the other
// way round, or a jump past the late-packet window starts a new talk spurt: the queue starts again.
void InboundRtpProcessor::detectNewTalkSpurt(bool marker, uint16_t seq, uint32_t ts)
{
    bool markerSpurt = false;
    if (marker)
    {
        // The count runs on through a series of markers and only a packet without one ends it.
        // With a limit of 4, the fifth marker in a row is treated like an ordinary packet.
        _consecutiveMarkers++;
        if (_consecutiveMarkers <= MAX_CONSECUTIVE_MARKER_SPURTS)
        {
            LOG_D(_tag, "new talk spurt based on marker bit");
            markerSpurt = true;
        }
    }
    else
    {
        _consecutiveMarkers = 0;
    }

    // Nothing has been extracted since the last reset, so there is nothing to compare with and a
    // marker alone can start a new spurt.
    if (_lastTsExtracted == 0 || _lastSeqExtracted == 0)
    {
        if (markerSpurt)
        {
            resetQueueNoLock();
        }
        return;
    }
    if (markerSpurt)
    {
        resetQueueNoLock();
    }
    else if (ts != _lastTsExtracted && seq == _lastSeqExtracted)
    {
        LOG_D(_tag, "new talk spurt based on same sequence but different timestamp");
        resetQueueNoLock();
    }
    else if (ts == _lastTsExtracted && seq != _lastSeqExtracted)
    {
        LOG_D(_tag, "new talk spurt based on same timestamp but different sequence");
        resetQueueNoLock();
    }
    else
    {
        // How far this packet lies behind the last one played, across wraps.
        const int64_t tsDiff = RtpUtils::tsDistance(_lastTsExtracted, ts);
        const int64_t seqDiff = RtpUtils::seqDistance(_lastSeqExtracted, seq);
        if (tsDiff >= 8 * static_cast<int64_t>(_latePacketTimestampRange) ||
            seqDiff >= static_cast<int64_t>(_latePacketSequenceRange))
        {
            LOG_D(_tag,
                  "new talk spurt based on range difference in timestamp and/or sequence number, "
                  "tsDiff=%lld/ts=%lld, l=%lld, seqDiff=%lld/l=%lld",
                  static_cast<long long>(tsDiff), static_cast<long long>(ts), static_cast<long long>(_lastTsExtracted),
                  static_cast<long long>(seqDiff), static_cast<long long>(_lastSeqExtracted));
            resetQueueNoLock();
        }
    }
}

// The smoothed spacing of arrivals (the jitter the levels follow), and the CSV log line when one is kept.
void InboundRtpProcessor::trackArrival(uint64_t now, bool marker, uint16_t seq, uint32_t ts)
{
    // The first packet after a reset has no predecessor, so its spacing and the jitter are both 0.
    uint64_t delta = 0;
    if (_lastWallClockOnReceive != 0)
    {
        delta = now - _lastWallClockOnReceive;
        // Each arrival moves the average by a sixteenth of the difference: from 4.0, a spacing of
        // 20 ms gives 4.0 + 16 * 0.0625 = 5.0. One delayed packet therefore shifts the levels only
        // a little.
        _stats._jitter += (static_cast<double>(delta) - _stats._jitter) * 0.0625;
    }
    else
    {
        _stats._jitter = 0.0;
    }
    recomputeLevelsNoLock();

    if (_csvLogFile != nullptr)
    {
        fprintf(_csvLogFile.get(), "%llu,%llu,%f,%d,%u,%u\n", static_cast<unsigned long long>(now),
                static_cast<unsigned long long>(delta), _stats._jitter, marker ? 1 : 0, seq, ts);
        // Written out line by line, so the log is there even if the process ends abruptly.
        fflush(_csvLogFile.get());
    }
}

// Into the queue in sequence order; the queue takes the packet. A packet that is not after the one
// last played, or a duplicate, is refused (the holder gives it back).
InboundRtpProcessor::ProcessResult_t InboundRtpProcessor::queuePacket(PooledPtr<RtpPacket>& packet, uint64_t now,
                                                                      uint16_t seq)
{
    bool duplicate = false;
    // Left at the end, this appends; the search below moves it for a packet that arrived out of
    // order.
    std::list<QueueEntry>::iterator at = _queue.end();
    bool placeable = false;
    // A packet that is not after the one last played would be heard twice or out of order.
    if (_lastSeqExtracted != 0 && RtpUtils::seqDistance(seq, _lastSeqExtracted) <= 0)
    {
        duplicate = true;
    }
    else if (_queue.empty() ||
             RtpUtils::seqDistance(seq, RtpUtils::getSequenceNumber(_queue.back()._packet->getBuffer())) > 0)
    {
        placeable = true;
    }
    else
    {
        // Looks for the first queued packet that comes after this one. With 10, 12 and 13 queued,
        // 11 passes 10 and goes in before 12; a second 12 meets its equal and is refused.
        for (auto it = _queue.begin(); it != _queue.end(); ++it)
        {
            const int32_t d = RtpUtils::seqDistance(RtpUtils::getSequenceNumber(it->_packet->getBuffer()), seq);
            if (d == 0)
            {
                duplicate = true;
                break;
            }
            if (d > 0)
            {
                at = it;
                placeable = true;
                break;
            }
        }
    }

    if (!placeable)
    {
        _stats._totalPacketsDiscarded++;
        if (duplicate)
        {
            LOG_D(_tag, "duplicate packet %u, discarding", seq);
        }
        else
        {
            LOG_D(_tag, "could not find an insertion point for this packet, discarding");
        }
        // Gives the packet back to the pool at once. The caller sees a result other than prOk and
        // must not use its PCM pointer again.
        packet.reset();
        return prJitterBufferFailedInsertion;
    }

    QueueEntry e;
    e._packet = std::move(packet);
    e._wallClockArrivalTs = now;
    _queue.insert(at, std::move(e));
    return prOk;
}

// Writes audio to the timeline as it arrives, before any trimming, so a recording keeps samples
// that the listener may not hear. The first call without an open event creates one; releaseRxEvent
// closes it.
void InboundRtpProcessor::recordInboundAudioNoLock(const int16_t* pcm, size_t n, bool headerChanged)
{
    if (_timeline == nullptr)
    {
        return;
    }

    const RtpUtils::_FixedParsedSonvekRtpHeaderExtension_t& hdr = _cachedSonvekHeader.fixed;
    std::string nodeId;
    const bool hasNodeId = Utils::stringFromGuid(hdr.nodeId.id, &nodeId);
    if (!_audioRxEvent)
    {
        TimelineEvent* ev = (_pGroup != nullptr) ? _pGroup->allocateAudioEvent(ConfigurationObjects::TimelineEvent::dInbound)
                                                 : nullptr;
        // No event means no recording for this packet; the audio is still played, and the next
        // packet tries again.
        if (ev == nullptr)
        {
            return;
        }
        _audioRxEvent = RefPtr<TimelineEvent>(ev);
        ev->setGroupInfo(_pGroup->getId(), _pGroup->getName());
        auto* rb = dynamic_cast<AudioRecordingBuffer*>(ev->getAttachment());
        if (rb != nullptr && _pEngine != nullptr && _pEngine->getEnginePolicy() != nullptr)
        {
            // The buffer is given the format of the decoded PCM and its size before the first
            // samples are written.
            rb->setSamplingRate(_pEngine->getEnginePolicy()->audio.internalRate);
            rb->setChannels(_pEngine->getEnginePolicy()->audio.internalChannels);
            if (_maxRecordingMs > 0)
            {
                rb->fixSize(static_cast<size_t>(_maxRecordingMs));
            }
        }
        ev->setRxTxFlags(hdr.base.flags);
        ev->setRxTxPriority(hdr.base.txPriority);
        ev->setAlias(trimmedAlias(hdr.alias).c_str());
        if (hasNodeId)
        {
            ev->setNodeId(nodeId.c_str());
        }
        ev->setTxId(hdr.txId);
        // Fired only after the fields are set, so the JSON that listeners get already names the
        // talker.
        _timeline->fireEventNotification(Timeline::ntStarted, ev->toJsonString(false).c_str());
    }
    else if (headerChanged)
    {
        _audioRxEvent->setRxTxFlags(hdr.base.flags);
        _audioRxEvent->setRxTxPriority(hdr.base.txPriority);
        _audioRxEvent->setAlias(trimmedAlias(hdr.alias).c_str());
        if (hasNodeId)
        {
            _audioRxEvent->setNodeId(nodeId.c_str());
        }
        _timeline->fireEventNotification(Timeline::ntUpdated, _audioRxEvent->toJsonString(false).c_str());
    }

    if (n > 0 && pcm != nullptr)
    {
        _audioRxEvent->writeAudio(pcm, n);
    }
}

// Keeps delay down by cutting samples from the oldest end of the queue. Overflow forces a trim and
// a release; otherwise it clips a long-lasting excess down to the middle of the levels, or shaves
// off a percentage.
void InboundRtpProcessor::trimQueueIfNecessaryNoLock(uint64_t now)
{
    // A reference, so each subtraction below goes straight to the statistics, and a reset shows
    // here as 0.
    size_t& siq = _stats._samplesInQueue;
    const size_t minimum = _stats._minRtpSamplesInQueue;
    const size_t maximum = _stats._maxRtpSamplesInQueue;

    // The hard ceiling: jitterMaxMs 1000 at 8 samples per ms makes it 8000 samples. It overrides
    // the conditions in the next branch, which otherwise rule trimming out.
    if (siq >= static_cast<size_t>(std::max(0, _rtpProfile.jitterMaxMs)) * _samplesPerMs)
    {
        // A sender that outruns the speaker overflows on every packet: one line per interval, with the count.
        _overflowsSinceWarning++;
        if (_lastOverflowWarningMs == 0 || now - _lastOverflowWarningMs >= OVERFLOW_WARNING_INTERVAL_MS)
        {
            LOG_W(_tag, "{%p} jitter buffer overflow detected - forcing trim & release (%llu since the last warning)",
                  this, static_cast<unsigned long long>(_overflowsSinceWarning));
            _lastOverflowWarningMs = now;
            _overflowsSinceWarning = 0;
        }
        setReleasedNoLock(true, "trimQueueIfNecessary", __LINE__);
    }
    else if (_rtpProfile.mode == ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd || _rtpProfile.jitterMaxTrimMs <= 0 ||
             _stats._underruns != 0)
    {
        // After an underrun the queue needs its depth; cutting it would bring the next one closer.
        return;
    }

    size_t toRemove = 0;
    bool clipping = false;
    if (_rtpProfile.jitterMaxExceededClipPerc > 0)
    {
        // With a maximum of 4000 and a clip percentage of 50, clipping is considered from 6000
        // samples.
        const size_t threshold =
            static_cast<size_t>((_rtpProfile.jitterMaxExceededClipPerc + 100) / 100.0 * static_cast<double>(maximum));
        if (siq < threshold)
        {
            _tsOfMaxExceeded = 0;
        }
        else
        {
            // The time is kept from the first packet above the threshold, and falling below it
            // clears the time. A burst shorter than the hang time is therefore not clipped.
            if (_tsOfMaxExceeded == 0)
            {
                _tsOfMaxExceeded = now;
            }
            if (now - _tsOfMaxExceeded >= static_cast<uint64_t>(std::max(0, _rtpProfile.jitterMaxExceededClipHangMs)))
            {
                _tsOfMaxExceeded = 0;
                // Aims at the middle of the two levels. With minimum 1000, maximum 4000 and 6500
                // queued, 2500 + 1500 = 4000 samples go and 2500 remain.
                toRemove = (siq - maximum) + (maximum - minimum) / 2;
                LOG_W(_tag, "samples in queue of %zu significantly exceeds max of %zu, should clip %zu samples", siq,
                      maximum, toRemove);
                if (toRemove == 0)
                {
                    return;
                }
                clipping = true;
            }
        }
    }

    if (!clipping)
    {
        const size_t opt = optimalOutputBlockSizeNoLock();
        const double perc = _rtpProfile.jitterTrimPercentage / 100.0;
        if (_rtpProfile.mode == ConfigurationObjects::RtpProfile::jmLowLatency)
        {
            if (siq <= opt || siq <= minimum)
            {
                return;
            }
            // A share of what exceeds the useful block: at 10 percent, 3000 queued and a block of
            // 1000 remove 200. Repeated on each arrival, this closes in on the block size without
            // a large cut.
            toRemove = static_cast<size_t>(perc * static_cast<double>(siq - opt));
        }
        else
        {
            const size_t mid = minimum + (maximum - minimum) / 2;
            if (siq <= mid || siq <= opt)
            {
                return;
            }
            // A share of the middle level itself, whatever the excess: 10 percent of 2500 removes
            // 250.
            toRemove = static_cast<size_t>(perc * static_cast<double>(mid));
        }
        if (_rtpProfile.jitterTrimPercentage <= 0 || toRemove == 0)
        {
            return;
        }
    }

    size_t removed = 0;
    size_t remaining = toRemove;
    // One packet may hold fewer samples than are to go, so the loop works through as many as it
    // takes, the last of them perhaps only in part.
    while (siq > 0 && remaining > 0)
    {
        // The count says there are samples but the list has none. A reset is the one way to make
        // the two agree again.
        if (_queue.empty())
        {
            LOG_E(_tag, "out-of-sync [1] detected in jitter buffer - resetting");
            resetQueueNoLock();
            return;
        }
        RtpPacket* front = _queue.front()._packet.get();
        const size_t k = front->trimPcmBuffer(remaining);
        // A packet that was queued without samples leaves here too, so it cannot stall the loop.
        if (front->getPcmSize() == 0)
        {
            _queue.pop_front();
        }
        // Checked before the subtraction, which would wrap around to a huge count.
        if (k > siq)
        {
            LOG_E(_tag, "out-of-sync [2] detected in jitter buffer - resetting");
            resetQueueNoLock();
            return;
        }
        _stats._totalSamplesTrimmed += k;
        removed += k;
        siq -= k;
        remaining -= k;
    }

    // Enough was queued to be worth cutting, so there is no point in buffering any longer.
    if (removed > 0 && !_queueReleased)
    {
        showInfo("trimQueueIfNecessary - releasing queue after trimming samples");
        setReleasedNoLock(true, "trimQueueIfNecessary", __LINE__);
    }
}

// ---- play-out --------------------------------------------------------------------------------------

void InboundRtpProcessor::deliver(int16_t*& dst, size_t k, bool mixIntoDestination)
{
    // Also the way out for an empty packet, whose source pointer has already been cleared.
    if (k == 0)
    {
        return;
    }
    // The group is handed the samples before muting and silence are applied, so it gets them even
    // when the listener does not.
    if (_notifyGroupOnActivity && _pGroup != nullptr)
    {
        _pGroup->onAudioPolled(this, _pcmSrc, k);
    }
    // With silence on, the samples are used up but the destination is not written, which is why
    // pollSourceAudio reports 0.
    if (!_deliverSilence)
    {
        // When mixing, muted means adding nothing, as the destination already holds other sources.
        // Otherwise the samples must be zeroed, or old content would be heard.
        if (mixIntoDestination)
        {
            if (!_rxMuted)
            {
                AudioUtils::mixAudio(_pcmSrc, dst, k);
            }
        }
        else if (_rxMuted)
        {
            memset(dst, 0, k * sizeof(int16_t));
        }
        else
        {
            memcpy(dst, _pcmSrc, k * sizeof(int16_t));
        }
    }
    _pcmSrc += k;
    _availablePcm -= k;
    dst += k;
    // Only after the last use of the pointer: this gives the packet back.
    if (_availablePcm == 0)
    {
        releaseCurrentEntryNoLock();
    }
}

// Serves what is left of the current packet, then whole packets from the queue, and returns how
// many samples it wrote. For a request of 960 with 200 left over and one packet of 480 queued, it
// delivers 680, counts an underrun and returns to buffering; the rest of the buffer is not
// written.
size_t InboundRtpProcessor::pollSourceAudio(int16_t* pSamples, size_t maxSamples, bool mixIntoDestination)
{
    size_t delivered = 0;
    bool notifyDrained = false;
    {
        std::lock_guard<std::mutex> g(_queueLock);

        _polledCount++;
        // Restarts the average at the thousandth poll, so the block size follows an output that
        // changes its request size.
        if (_polledCount > 999)
        {
            _polledCount = 1;
            _totalPolledSize = 0;
        }
        _totalPolledSize += maxSamples;

        if (maxSamples == 0 || pSamples == nullptr)
        {
            LOG_F(_tag, "maxSamples == 0");
        }
        else
        {
            int16_t* dst = pSamples;
            size_t wanted = maxSamples;

            if (_currentQueueEntry._packet != nullptr && _availablePcm > 0)
            {
                const size_t k = std::min(_availablePcm, wanted);
                deliver(dst, k, mixIntoDestination);
                wanted -= k;
                delivered += k;
            }

            // Remembers whether the queue was needed at all. A poll met by the leftover packet
            // alone says nothing about the queue's health and earns no credit below.
            const bool loopNeeded = wanted > 0;
            while (wanted > 0)
            {
                // Running dry raises the underrun count and so the amount to wait for, and
                // restarts the ager: the deeper level has to be earned back by steady play.
                if (_queueReleased && _queue.empty())
                {
                    _stats._underruns++;
                    _underrunDecrementAger = static_cast<size_t>(std::max(0, _rtpProfile.jitterUnderrunReductionAger));
                    setReleasedNoLock(false, "pollSourceAudio", __LINE__);
                    recomputeLevelsNoLock();
                    showInfo("pollSourceAudio - queue has run dry, return to buffering");
                    _successfulDeliveriesMsBeforeUnderrunsAreReduced = 0;
                    break;
                }
                if (!_queueReleased)
                {
                    const size_t opt = optimalOutputBlockSizeNoLock();
                    // Both levels must be met before play-out starts. Once the queue is released
                    // they are not tested again until it has run dry.
                    if (_stats._samplesInQueue < opt || _stats._samplesInQueue < _stats._minRtpSamplesInQueue)
                    {
                        showInfo("pollSourceAudio - queue is buffering");
                        _successfulDeliveriesMsBeforeUnderrunsAreReduced = 0;
                        break;
                    }
                    setReleasedNoLock(true, "pollSourceAudio", __LINE__);
                    showInfo("pollSourceAudio - releasing queue");
                    // The count can reach the level while the list is empty; taking the front of
                    // an empty list would be undefined.
                    if (_queue.empty())
                    {
                        showInfo("pollSourceAudio - queue is but released, return to buffering");
                        setReleasedNoLock(false, "pollSourceAudio", __LINE__);
                        recomputeLevelsNoLock();
                        _successfulDeliveriesMsBeforeUnderrunsAreReduced = 0;
                        break;
                    }
                }

                releaseCurrentEntryNoLock();
                _currentQueueEntry = std::move(_queue.front());
                _queue.pop_front();
                RtpPacket* p = _currentQueueEntry._packet.get();
                _pcmSrc = p->getPcmBuffer();
                _availablePcm = p->getPcmSize();
                // The whole packet leaves the count as it leaves the queue, so samples of a
                // half-played packet are not in it. The std::min keeps it from wrapping below 0.
                _stats._samplesInQueue -= std::min(_stats._samplesInQueue, _availablePcm);
                const uint16_t seq = RtpUtils::getSequenceNumber(p->getBuffer());
                if (_lastSeqExtracted != 0)
                {
                    const int32_t ahead = RtpUtils::seqDistance(seq, _lastSeqExtracted);
                    // A gap in the sequence numbers is loss: after 10, a 13 is three ahead and
                    // adds two lost packets.
                    if (ahead > 1)
                    {
                        _stats._totalPacketsLost += static_cast<uint64_t>(ahead - 1);
                    }
                }
                // From here on the receiving side measures late packets, duplicates and new talk
                // spurts against this packet.
                _lastSeqExtracted = seq;
                _lastTsExtracted = RtpUtils::getTimestamp(p->getBuffer());

                const size_t k = std::min(_availablePcm, wanted);
                if (_availablePcm == 0)
                {
                    releaseCurrentEntryNoLock();
                }
                deliver(dst, k, mixIntoDestination);
                wanted -= k;
                delivered += k;
            }

            if (loopNeeded && wanted == 0)
            {
                // Undoes underruns slowly. Once enough milliseconds have been delivered without
                // buffering, each fully served poll lowers the ager, and at 0 one underrun is
                // forgiven: with an ager of 3, every third such poll. The milliseconds are not
                // reset by this, only by a dry or buffering queue.
                _successfulDeliveriesMsBeforeUnderrunsAreReduced += delivered / _samplesPerMs;
                if (_successfulDeliveriesMsBeforeUnderrunsAreReduced >=
                        static_cast<size_t>(std::max(0, _rtpProfile.jitterUnderrunReductionThresholdMs)) &&
                    _stats._underruns > 0)
                {
                    if (_underrunDecrementAger > 0)
                    {
                        _underrunDecrementAger--;
                    }
                    if (_underrunDecrementAger == 0)
                    {
                        _stats._underruns--;
                        _underrunDecrementAger = static_cast<size_t>(std::max(0, _rtpProfile.jitterUnderrunReductionAger));
                        recomputeLevelsNoLock();
                    }
                }
            }
        }

        // Drained means the leftover packet is finished too, not just that the queue is empty.
        if (_notifyWhenDrained && _queue.empty() && _availablePcm == 0)
        {
            _notifyWhenDrained = false;
            notifyDrained = true;
        }
    }

    // Called after the lock is released, so the engine can call back into this processor without
    // blocking on it.
    if (notifyDrained && _pEngine != nullptr && _pGroup != nullptr)
    {
        _pEngine->onNotifyGroupInboundRtpProcessorDrained(_pGroup->getId(), _ssrc);
    }
    return _deliverSilence ? 0 : delivered;
}

// Traits set for this talker win. If the group has none, its configuration applies, and a group
// without full duplex is muted while it transmits. With no group at all the values are full volume
// and no gain. Null pointers are skipped.
void InboundRtpProcessor::getSourceAudioTraits(bool* pMuted, int* pLeftVolumePerc, int* pRightVolumePerc, int* pGain)
{
    bool muted = false;
    int left = 100;
    int right = 100;
    int gain = 0;
    if (_pGroup != nullptr && !_pGroup->getSpecificAudioTraits(this, &muted, &left, &right, &gain))
    {
        const ConfigurationObjects::Group& cfg = _pGroup->getConfiguration();
        muted = cfg.audio.outputMuted || (_pGroup->isTransmitting() && !cfg.txAudio.fdx);
        left = cfg.audio.outputLevelLeft;
        right = cfg.audio.outputLevelRight;
        gain = cfg.audio.outputGain;
    }
    if (pMuted != nullptr) *pMuted = muted;
    if (pLeftVolumePerc != nullptr) *pLeftVolumePerc = left;
    if (pRightVolumePerc != nullptr) *pRightVolumePerc = right;
    if (pGain != nullptr) *pGain = gain;
}

// ---- removal and zombies ---------------------------------------------------------------------------

uint64_t InboundRtpProcessor::inactivityReference(uint64_t* threshold) const
{
    *threshold = static_cast<uint64_t>(std::max(
        0, _isSignalled ? _rtpProfile.signalledInboundProcessorInactivityMs : _rtpProfile.inboundProcessorInactivityMs));
    // A signalled talker may have announced a transmission without having sent audio yet. Its age
    // then runs from that announcement.
    if (_isSignalled && _lastTsAudioWasReceived == 0 && _lastTxStartedReceived != 0)
    {
        return _lastTxStartedReceived;
    }
    return _lastTsAudioWasReceived;
}

// Lets a quiet processor go, but gives queued samples a chance to be heard first. Age alone
// decides when the queue is empty or when no output was ever registered to play it.
bool InboundRtpProcessor::canBeRemoved(uint64_t currentTs)
{
    uint64_t threshold = 0;
    const uint64_t reference = inactivityReference(&threshold);
    if (currentTs - reference <= threshold)
    {
        return false;
    }

    std::lock_guard<std::mutex> g(_queueLock);
    if (_stats._samplesInQueue == 0 || !_hasBeenRegisteredWithAudioOutput)
    {
        return true;
    }
    if (_queueReleased)
    {
        // A released queue should drain by itself. If it has not after five times the threshold,
        // 25000 ms for one of 5000, nobody is polling it any more.
        if (currentTs - reference > 5 * threshold)
        {
            LOG_D(_tag, "queue has aged away, samples are still in queue, but the queue is too old - allowing removal");
            return true;
        }
        return false;
    }
    if (_rtpProfile.mode == ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd)
    {
        LOG_D(_tag, "queue not released but no recent activity - forcing queue release");
        // Refuses removal this once, so that the output can play what was waiting for an end of
        // transmission that never came.
        setReleasedNoLock(true, "canBeRemoved", __LINE__);
        return false;
    }
    return true;
}

// Looks at age alone, without regard to queued samples; the multiplier lets the caller wait
// several thresholds.
bool InboundRtpProcessor::isLastTsAgedAway(uint64_t currentTs, uint64_t multiplier)
{
    uint64_t threshold = 0;
    const uint64_t reference = inactivityReference(&threshold);
    return currentTs - reference > threshold * multiplier;
}

// Closes the open recording, as the talker has gone quiet; audio arriving later starts a new
// event.
void InboundRtpProcessor::onTransitionedToZombieState()
{
    showInfo("onTransitionedToZombieState");
    releaseRxEvent();
}

// Prepares the processor for a returning talker: the old identity, poll average and underruns are
// dropped, and the last extracted values are zeroed so that its first packets are not judged late.
void InboundRtpProcessor::onTransitionedFromZombieState()
{
    {
        std::lock_guard<std::mutex> g(_queueLock);
        RtpUtils::clearHeader(&_cachedSonvekHeader);
        _rxEnded = false;
        _deliverSilence = false;
        _polledCount = 0;
        _totalPolledSize = 0;
        _stats._overruns = 0;
        _stats._underruns = 0;
        setReleasedNoLock(false, "onTransitionedFromZombieState", __LINE__);
        _lastSeqExtracted = 0;
        _lastTsExtracted = 0;
    }
    releaseRxEvent();
}

// Hands over the kept decoders and the current one, without stopping them. This processor is left
// with none and would get a new one for its next packet. The caller now owns them.
InboundRtpProcessor::DecoderSet_t InboundRtpProcessor::releaseDecoders()
{
    std::lock_guard<std::mutex> g(_queueLock);
    DecoderSet_t taken;
    taken.swap(_idleDecoders);
    if (_pDecoder != nullptr)
    {
        const uint16_t pt = _pDecoder->getPayloadType();
        taken[pt] = std::move(_pDecoder);
    }
    // The queue's packets were decoded by them, but hold only their PCM: nothing else refers to them.
    return taken;
}

// Takes over decoders given up elsewhere, one per payload type. One whose type is already covered,
// or that finds no room, is stopped and goes away with the set.
void InboundRtpProcessor::adoptDecoders(DecoderSet_t decoders)
{
    std::lock_guard<std::mutex> g(_queueLock);
    for (auto& e : decoders)
    {
        const bool inUse = _pDecoder != nullptr && _pDecoder->getPayloadType() == e.first;
        if (inUse || _idleDecoders.size() >= MAX_KEPT_DECODERS || _idleDecoders.count(e.first) != 0)
        {
            e.second->stop();
            continue;
        }
        // It last decoded another stream, so it is reset before it is kept for this one.
        e.second->reset();
        _idleDecoders[e.first] = std::move(e.second);
    }
}

void InboundRtpProcessor::releaseRxEvent()
{
    // Taken out first: the commit may call back into this processor's owner.
    RefPtr<TimelineEvent> ev = std::move(_audioRxEvent);
    if (ev)
    {
        ev->commit();
    }
}

// ---- statistics ------------------------------------------------------------------------------------

void InboundRtpProcessor::cacheStats()
{
    // Takes the snapshot under the lock, so its figures belong to one moment; getCachedStats
    // returns it unchanged until the next call here.
    std::lock_guard<std::mutex> g(_queueLock);
    _cachedStats = _stats;
}

InboundRtpProcessor::Stats_t InboundRtpProcessor::getCachedStats()
{
    std::lock_guard<std::mutex> g(_queueLock);
    return _cachedStats;
}

void InboundRtpProcessor::logStats()
{
    std::lock_guard<std::mutex> g(_queueLock);
    // Loss relative to packets received, not to packets sent: 5 lost against 100 received is 5
    // percent. With none received it is 0 instead of a division by zero.
    const float lostPerc = _stats._totalPacketsReceived == 0
                               ? 0.0f
                               : static_cast<float>(_stats._totalPacketsLost) /
                                     static_cast<float>(_stats._totalPacketsReceived) * 100.0f;
    LOG_D(_tag,
          "logStats: pktsRx=%llu, pktsLost=%llu (%.4f%%), pktsDiscarded=%llu, jit=%.4f, siq=%zu, min=%zu, "
          "max=%zu, trim=%zu, over=%zu, under=%zu, opt=%zu",
          static_cast<unsigned long long>(_stats._totalPacketsReceived),
          static_cast<unsigned long long>(_stats._totalPacketsLost), static_cast<double>(lostPerc),
          static_cast<unsigned long long>(_stats._totalPacketsDiscarded), _stats._jitter, _stats._samplesInQueue,
          _stats._minRtpSamplesInQueue, _stats._maxRtpSamplesInQueue, _stats._totalSamplesTrimmed, _stats._overruns,
          _stats._underruns, optimalOutputBlockSizeNoLock());
}

// Does not take _queueLock itself: process() and pollSourceAudio() call it while holding that
// lock, and locking a std::mutex twice on one thread is undefined. Bit 0 of the engine's flags
// word 0 turns it on.
void InboundRtpProcessor::showInfo(const char* message)
{
    if (_pEngine == nullptr || (_pEngine->getSysFlagsWord(0) & 1) == 0)
    {
        return;
    }
    LOG_D(_tag, "#JBSI#: %-42s rlsd=%d, jit=%5.3f, siq=%zu, min=%zu, max=%zu, trimmed=%zu, over=%zu, under=%zu, opt=%zu",
          message, _queueReleased ? 1 : 0, _stats._jitter, _stats._samplesInQueue, _stats._minRtpSamplesInQueue,
          _stats._maxRtpSamplesInQueue, _stats._totalSamplesTrimmed, _stats._overruns, _stats._underruns,
          optimalOutputBlockSizeNoLock());
}
