/*
 * Follows the talkers heard in a group from their first packet to their removal and tells the
 * engine when reception starts, ends or changes its talkers. A packet finds or creates its
 * processor by SSRC, is processed there, and its header then updates traits, priorities, speaker
 * registration and the talker list. A retired processor moves from _inbounds to _inboundZombies,
 * where a returning SSRC can pick it up until its time runs out. While there are talkers, an
 * aligned timer posts an expiry check to the group's queue, where the rest of the state is changed
 * too. _needNotificationOfRxEnded pairs the start notice with the end notice.
 */
#include "GroupTalkers.h"

#include "AudioOutput.h"
#include "GroupAudioDevices.h"
#include "GroupBridging.h"
#include "GroupContext.h"
#include "GroupLinks.h"
#include "GroupTalkerTraits.h"
#include "GroupTimeline.h"
#include "GroupTransmit.h"
#include "IDecoder.h"
#include "IGroupEngine.h"
#include "InboundProcessorAdmission.h"
#include "Log.h"
#include "NeverDestroyed.h"
#include "QueueAssert.h"
#include "TaskBatch.h"
#include "TaskExecutor.h"
#include "TimerManager.h"
#include "UtilsClock.h"
#include "UtilsText.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace
{
    // A timer callback can still run after its timer was cancelled, when the timer thread had
    // already collected it; by then the group may be gone. The callback touches its group only while
    // its id is listed here, and a cancel unlists the id before it lets the group go.
    std::mutex g_inboundCheckTimersLock;
    // Never destroyed: the process's exit may end the engine after the library's static destructors
    // have begun (a library the host loaded itself has them run first), and an engine left running
    // there still fires its timers.
    NeverDestroyed<std::set<uint64_t>> g_liveInboundCheckTimersStorage;
    std::set<uint64_t>& g_liveInboundCheckTimers = g_liveInboundCheckTimersStorage.object;

    const char* TAG = "Group";

    constexpr uint16_t HDR_FLAG_TID_INVALIDATED = 0x10;
    constexpr uint16_t HDR_FLAG_MUTE_RX_FOR_SPECIALIZER = 0x20;
    constexpr uint64_t LOG_STATS_INTERVAL_MS = 2000;
    // At most one talker list per group in this time, carrying every change made meanwhile.
    constexpr uint64_t SPEAKER_LIST_INTERVAL_MS = 100;

    // Cuts the fixed-width field at its first zero byte, if it has one, and trims white space at
    // both ends: "Bob" padded with blanks becomes "Bob", and a field of blanks becomes an empty
    // string.
    std::string aliasText(const _SonvekAlias_t& alias)
    {
        std::string s(reinterpret_cast<const char*>(alias.id), sizeof(alias.id));
        s = s.substr(0, strnlen(s.c_str(), s.size()));
        const char* ws = " \t\n\r\f\v";
        const size_t first = s.find_first_not_of(ws);
        if (first == std::string::npos)
        {
            return std::string();
        }
        return s.substr(first, s.find_last_not_of(ws) - first + 1);
    }

    ConfigurationObjects::TalkerInformation::ManufacturedAliasType_t manufacturedAliasType(int t)
    {
        typedef ConfigurationObjects::TalkerInformation Ti;
        switch (t)
        {
            case RtpUtils::matAnonymous: return Ti::matAnonymous;
            case RtpUtils::matSsrcGenerated: return Ti::matSsrcGenerated;
            case RtpUtils::matNone: return Ti::matNone;
            default:
                // An unknown value is logged and reported as matNone, so the talker still appears
                // in the list.
                LOG_E(TAG, "INTERNAL ERROR: unknown manufactured alias type %d", t);
                return Ti::matNone;
        }
    }
}

GroupTalkers::GroupTalkers(GroupContext& ctx, GroupAudioDevices& devices, GroupTalkerTraits& traits,
                           GroupTimeline& timeline, GroupTransmit& transmit, GroupBridging& bridging)
    : _ctx(ctx), _devices(devices), _traits(traits), _timeline(timeline), _transmit(transmit), _bridging(bridging)
{
}

// An armed expiry timer holds a reference on the group, so none is armed by now.
GroupTalkers::~GroupTalkers()
{
    _inboundCheckTimer = 0;
    deleteAllInbounds();
}

void GroupTalkers::resetForJoin()
{
    // Clears what was learnt about reception, but not the talkers, the RTCP names or the rx tag.
    // With _lastSpeakerListMs at 0 the first list after the join goes out without waiting.
    SV_ASSERT_ON_QUEUE(_ctx.te());
    _currentInboundProcessor = nullptr;
    _needNotificationOfRxEnded = false;
    _tsOfLastRxAudio = 0;
    _highestPriorityOfLastRxAudio = 0;
    _lastRtpLogStatsTs = 0;
    _lastSpeakerListSent.clear();
    _lastSpeakerListMs = 0;
    _speakerListPending = false;
    _stickyTidValue = 0;
    _stickyTidLastChanged = 0;
}

void GroupTalkers::stopAll()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // A list still waiting is dropped, not sent. The expiry timer is left alone: its next check
    // finds _inbounds empty and cancels it.
    _speakerListPending = false;
    unregisterInboundsFromOutput();
    deleteAllInbounds();
}

// ---- one talker packet ------------------------------------------------------------------------------

InboundRtpProcessor::ProcessResult_t GroupTalkers::handleTalkerPacket(const uint8_t* data, size_t size, uintptr_t rxCtx,
                                                                      uint64_t now)
{
    typedef InboundRtpProcessor Irp;
    SV_ASSERT_ON_QUEUE(_ctx.te());

    // getSsrc is given no size, so data must already hold a complete RTP header.
    const uint32_t ssrc = RtpUtils::getSsrc(data);
    bool isNew = false;
    InboundRtpProcessor* p = talkerFor(ssrc, rxCtx, &isNew);
    if (p == nullptr)
    {
        return Irp::prCannotAllocateInboundProcessor;
    }

    // Read before process, which may change it: comparing the two states below lets a repeated end
    // packet pass without another rebuild of the list.
    const bool wasEnded = p->getRxEnded();
    const Irp::ProcessOutcome_t o = p->process(data, size);
    // An ignored packet leaves before it can touch the traits, the time of the last audio, the
    // sticky transmit id or the talker list.
    if (o.result == Irp::prIgnoredInternal || o.result == Irp::prIgnoredSubchannelTag ||
        o.result == Irp::prIgnoredBasedOnHeaderExtension)
    {
        return o.result;
    }

    // The rules match by alias, node id and SSRC, so the entry can only change with a new talker
    // or a new identity. It is settled before registerWithSpeaker, so that the mixer finds it from
    // its first question on.
    if (isNew || o.idChanged || o.nodeIdChanged)
    {
        _traits.resolve(p);
    }

    const bool accepted = (o.result == Irp::prOk || o.result == Irp::prNoPayload);
    if (accepted)
    {
        applyHeader(p, o, now);
        if (o.containsAudio && !p->getHasBeenRegisteredWithAudioOutput())
        {
            registerWithSpeaker(p);
        }
    }

    // Handled ahead of the test for accepted, so an end counts even when the packet was otherwise
    // refused.
    if (o.rxEnded)
    {
        if (!wasEnded)
        {
            rebuildSpeakerListAndNotify();
        }
        // Called for repeated end packets too; once the end has been reported it returns at once.
        // A talker still registered for playout holds the end back until it is retired.
        makeFinalDeterminationOfRxEnded();
        return o.result;
    }
    if (!accepted)
    {
        return o.result;
    }

    // These are the changes that can alter the talker list or the specializer mute; an ordinary
    // audio packet skips the work.
    if (isNew || o.flagsChanged || o.priorityChanged || o.idChanged || o.nodeIdChanged || o.rxRestarted || o.tidChanged)
    {
        applySpecializerMute(p);
        rebuildSpeakerListAndNotify();
        // The first audio has already raised the flag in registerWithSpeaker. This covers a talker
        // that resumes after the end was reported, and the flag keeps it to one start notice per
        // reception.
        if (o.rxRestarted && !_needNotificationOfRxEnded)
        {
            _needNotificationOfRxEnded = true;
            _ctx.engine()->onGroupRxStarted(_ctx.id().c_str(), nullptr);
        }
    }

    // While the group itself transmits, an accepted packet also competes with that transmission;
    // the transmitter gets its priority, SSRC and sequence number and decides.
    if (_transmit.isTransmitting())
    {
        _transmit.arbitrateAgainstTalker(p->getCachedSonvekHeader().fixed.base.txPriority, ssrc,
                                         RtpUtils::getSequenceNumber(data));
    }
    return o.result;
}

InboundRtpProcessor* GroupTalkers::talkerFor(uint32_t ssrc, uintptr_t rxCtx, bool* isNew)
{
    // Remembers the last talker found, so a run of packets from one SSRC skips the map lookup.
    // Whatever takes a processor out of _inbounds must clear this pointer as well.
    if (_currentInboundProcessor != nullptr && _currentInboundProcessor->getSsrc() == ssrc)
    {
        return _currentInboundProcessor;
    }
    auto it = _inbounds.find(ssrc);
    if (it != _inbounds.end())
    {
        _currentInboundProcessor = it->second.get();
        return _currentInboundProcessor;
    }

    // Null means the ceiling on processors was reached and no place could be made.
    InboundRtpProcessor* p = addInboundProcessor(ssrc);
    if (p != nullptr)
    {
        *isNew = true;
        // A resurrected zombie comes through here as well, so its tag, queueing and other settings
        // are applied again from the present configuration.
        setUpNewTalker(p, ssrc, rxCtx);
    }
    return p;
}

void GroupTalkers::setUpNewTalker(InboundRtpProcessor* p, uint32_t ssrc, uintptr_t rxCtx)
{
    typedef InboundRtpProcessor Irp;
    const ConfigurationObjects::Group& cfg = _ctx.configuration();

    p->setRxTag(_currentRxTag);
    // Audio is queued only when something will take it out: a bridge or a speaker.
    p->enableQueue(_bridging.isBridged() || _devices.speaker() != nullptr);
    p->setNotifyGroupOnActivity(_bridging.isBridged());
    // An RTCP name may arrive before the talker's first RTP packet; noteRtcpName then finds no
    // talker to give it to, and it is handed over here.
    auto cn = _rtcpCnameCache.find(ssrc);
    if (cn != _rtcpCnameCache.end() && cn->second.rtcpCname[0] != 0)
    {
        p->setCachedAlias(cn->second.rtcpCname);
        LOG_D(TAG, "added inbound processor %p for ssrc %u with rtcp cname '%s'", static_cast<void*>(p), ssrc,
              cn->second.rtcpCname);
    }
    else
    {
        LOG_D(TAG, "added inbound processor %p for ssrc %u", static_cast<void*>(p), ssrc);
    }
    // The link that brought the first packet decides: on the priority link the translated priority
    // wins over the receive default. With a translation of 7 and a default of 3, the talker gets 7
    // there and 3 elsewhere; a default of 0 forces nothing.
    if (rxCtx == GroupLinks::RX_CTX_PRIORITY)
    {
        p->setForcedInboundPriority(cfg.priorityTranslation.priority);
    }
    else if (cfg.defaultAudioPriority.rx != 0)
    {
        p->setForcedInboundPriority(cfg.defaultAudioPriority.rx);
    }
    p->setInboundAliasGenerationPolicy(static_cast<Irp::InboundAliasGenerationPolicy_t>(cfg.inboundAliasGenerationPolicy));
    // A configured alias is padded with blanks or cut to the width of the field; without one the
    // field stays all zero.
    _SonvekAlias_t anonymous = {};
    if (!cfg.anonymousAlias.empty())
    {
        memset(anonymous.id, ' ', sizeof(anonymous.id));
        memcpy(anonymous.id, cfg.anonymousAlias.data(), std::min(cfg.anonymousAlias.size(), sizeof(anonymous.id)));
    }
    p->setAnonymousAlias(&anonymous);
    // The first talker starts the timer, and checkForExpiredInbounds cancels it when none is left.
    // If starting failed, the id is still 0 and the next new talker tries again.
    if (_inboundCheckTimer == 0)
    {
        startInboundCheckTimer();
    }
}

// What an accepted packet's header tells the group: when audio was last heard and at what priority,
// and the transmit id that sticks to the group.
void GroupTalkers::applyHeader(InboundRtpProcessor* p, const InboundRtpProcessor::ProcessOutcome_t& o, uint64_t now)
{
    const RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t& hdr = p->getCachedSonvekHeader();
    if (o.containsAudio)
    {
        _tsOfLastRxAudio = now;
    }
    // A changed priority can move the top of the group, so the silence of every talker is worked
    // out again, not just this one's.
    if (o.priorityChanged)
    {
        _highestPriorityOfLastRxAudio = std::max(_highestPriorityOfLastRxAudio, hdr.fixed.base.txPriority);
        setInboundsSilenceBasedOnPriority();
    }

    // With the flag the old id is dropped and the packet's own id, unless 0, takes its place; its
    // time starts afresh even if the id is the same. Without the flag the time moves only when the
    // id differs, so a repeated id goes on ageing towards expireStickyTid. For example, with 5
    // stored, a flagged packet with id 0 leaves none and one with id 9 leaves 9.
    if ((hdr.fixed.base.flags & HDR_FLAG_TID_INVALIDATED) != 0)
    {
        _stickyTidValue = 0;
        _stickyTidLastChanged = 0;
        if (hdr.fixed.txId != 0)
        {
            _stickyTidValue = hdr.fixed.txId;
            _stickyTidLastChanged = now;
        }
    }
    else if (hdr.fixed.txId != _stickyTidValue)
    {
        _stickyTidValue = hdr.fixed.txId;
        _stickyTidLastChanged = now;
    }
}

// The first audio of a talker: reception has started, and the speaker (if the group has one) mixes it.
void GroupTalkers::registerWithSpeaker(InboundRtpProcessor* p)
{
    // Raised with or without a speaker, because makeFinalDeterminationOfRxEnded reports an end
    // only while it is set.
    _needNotificationOfRxEnded = true;
    // The talker is already in _inbounds, so a size of 1 means that no other is listed.
    if (_inbounds.size() == 1)
    {
        _ctx.engine()->onGroupRxStarted(_ctx.id().c_str(), nullptr);
    }
    if (_devices.speaker() != nullptr)
    {
        p->setHasBeenRegisteredWithAudioOutput(true);
        _devices.speaker()->registerSource(p);
    }
    else if (!_ctx.configuration().audio.enabled)
    {
        // With audio disabled there is no speaker to wait for, and the mark keeps later packets
        // from coming here again. With audio enabled but no speaker present, the talker stays
        // unmarked.
        p->setHasBeenRegisteredWithAudioOutput(true);
    }
}

void GroupTalkers::applySpecializerMute(InboundRtpProcessor* p)
{
    const RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t& hdr = p->getCachedSonvekHeader();
    // The mute is only ever set here. It is lifted when the talker is retired, so a later packet
    // without the flag does not undo it.
    if (p->getRxMuted() || (hdr.fixed.base.flags & HDR_FLAG_MUTE_RX_FOR_SPECIALIZER) == 0)
    {
        return;
    }
    if (hdr.aliasContainsSpecializer && hdr.specializer != 0)
    {
        const auto& aff = _ctx.configuration().specializerAffinities;
        // The flag alone does not mute: the specializer must also be among the group's own
        // affinities. Specializer 42 is muted with affinities 7 and 42, but not with 7 alone.
        if (std::find(aff.begin(), aff.end(), hdr.specializer) != aff.end())
        {
            LOG_I(TAG, "received specializer of %u which requires local rx mute", hdr.specializer);
            p->setRxMuted(true);
            rebuildSpeakerListAndNotify();
        }
    }
    else
    {
        LOG_W(TAG, "received indication of specializer-based RX mute but no specializer is present or indicated");
    }
}

bool GroupTalkers::canTxBeginBasedOnInbounds(uint8_t myPriority) const
{
    // Talkers that have ended do not count, and with no active one transmission may begin. Against
    // a single active talker and a priority of 5 of our own: a talker at 3 gives way, one at 5
    // does so only with fdx, and one at 7 does not.
    SV_ASSERT_ON_QUEUE(_ctx.te());
    bool anyActive = false;
    for (const auto& e : _inbounds)
    {
        const InboundRtpProcessor* p = e.second.get();
        if (p->getRxEnded())
        {
            continue;
        }
        anyActive = true;
        const uint8_t theirs = p->getCachedSonvekHeader().fixed.base.txPriority;
        if (theirs < myPriority || (theirs == myPriority && _ctx.configuration().txAudio.fdx))
        {
            return true;
        }
    }
    return !anyActive;
}

void GroupTalkers::expireStickyTid(uint64_t now)
{
    const int hangSecs = _ctx.configuration().stickyTidHangSecs;
    // With a hang of 30 seconds, an id last changed at tick 100000 is dropped from tick 130000 on.
    // A hang of 0 or less drops it at the next call.
    if (_stickyTidValue != 0 && now - _stickyTidLastChanged >= static_cast<uint64_t>(std::max(0, hangSecs)) * 1000)
    {
        _stickyTidValue = 0;
        _stickyTidLastChanged = 0;
    }
}

void GroupTalkers::setInboundsSilenceBasedOnPriority()
{
    // Talkers below the highest priority deliver silence and equals are heard together: with 3, 7
    // and 7 only the 3 is silenced. A talker that has ended counts until it leaves _inbounds;
    // afterTalkersRetired then calls this again so that the weaker ones are heard.
    uint8_t highest = 0;
    for (const auto& e : _inbounds)
    {
        highest = std::max(highest, e.second->getCachedSonvekHeader().fixed.base.txPriority);
    }
    size_t silenced = 0;
    size_t unsilenced = 0;
    for (const auto& e : _inbounds)
    {
        const bool silence = e.second->getCachedSonvekHeader().fixed.base.txPriority < highest;
        e.second->setDeliverSilence(silence);
        (silence ? silenced : unsilenced)++;
    }
    LOG_D(TAG, "{%p} %s setInboundsSilenceBasedOnPriority processed %zu inbounds, %zu silenced, %zu unsilenced",
          static_cast<void*>(_ctx.group()), _ctx.configuration().name.c_str(), _inbounds.size(), silenced, unsilenced);
}

// ---- RTCP names --------------------------------------------------------------------------------------

void GroupTalkers::noteRtcpName(uint32_t ssrc, std::string& cname)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // With no source description the cache keeps the last name seen.
    if (cname.empty() && !_lastRtcpCname.empty())
    {
        cname = _lastRtcpCname;
    }
    // cname is the caller's string, so after the substitution above the caller sees the remembered
    // name as well.
    _lastRtcpCname = cname;

    // A missing entry is created by the lookup; the test on ssrc and lastSeen tells it from a
    // known one.
    RtcpCnameCacheEntry_t& entry = _rtcpCnameCache[ssrc];
    const bool isNew = (entry.ssrc != ssrc || entry.lastSeen == 0);
    entry.ssrc = ssrc;
    entry.lastSeen = Utils::getTickMs();
    const size_t n = std::min(cname.size(), sizeof(entry.rtcpCname) - 1);
    // Equal only if the stored name also ends at the same place: "Bob" matches the first three
    // bytes of a stored "Bobby", but the byte after them is not zero, so the name has changed.
    // lastSeen was refreshed above, which keeps an unchanged name from expiring.
    if (!isNew && memcmp(entry.rtcpCname, cname.data(), n) == 0 && (n >= 16 || entry.rtcpCname[n] == 0))
    {
        return;
    }
    memset(entry.rtcpCname, 0, sizeof(entry.rtcpCname));
    memcpy(entry.rtcpCname, cname.data(), n);
    LOG_D(TAG, "{%p} rtcp caused cname to change to [%s] for ssrc %u", static_cast<void*>(_ctx.group()),
          entry.rtcpCname, ssrc);
    // A description without a name must not wipe the alias the talker already has.
    auto it = _inbounds.find(ssrc);
    if (it != _inbounds.end() && n > 0)
    {
        it->second->setCachedAlias(entry.rtcpCname);
    }
}

void GroupTalkers::expireRtcpNames(uint64_t now)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // A negative timeout counts as 0. With 30000, a name last seen at tick 10000 lapses at tick
    // 40000.
    const uint64_t timeout = static_cast<uint64_t>(std::max(0, _ctx.configuration().rtpProfile.rtcpPresenceTimeoutMs));
    for (auto it = _rtcpCnameCache.begin(); it != _rtcpCnameCache.end();)
    {
        if (it->second.lastSeen + timeout <= now)
        {
            auto p = _inbounds.find(it->first);
            if (p != _inbounds.end())
            {
                // The talker may still be live, so its cached alias is withdrawn together with the
                // cache entry.
                p->second->setCachedAlias(nullptr);
            }
            it = _rtcpCnameCache.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

// ---- talker life -------------------------------------------------------------------------------------

InboundRtpProcessor* GroupTalkers::addInboundProcessor(uint32_t ssrc)
{
    std::unique_ptr<InboundRtpProcessor> p;
    auto z = _inboundZombies.find(ssrc);
    if (z != _inboundZombies.end())
    {
        LOG_D(TAG, "resurrected inbound zombie processor for %u", ssrc);
        p = std::move(z->second);
        _inboundZombies.erase(z);
        // The expiry index is keyed by the zombie time, so the pair must be erased before that
        // time is reset to 0; otherwise it would stay behind and could later end a newer zombie of
        // the same SSRC too early.
        _zombiesByExpiry.erase(std::make_pair(p->getZombieTs(), ssrc));
        p->setZombieTs(0);
        p->onTransitionedFromZombieState();
    }
    else
    {
        // At the ceiling a retired talker gives up its place, and its decoders, to the new one: a
        // past flood of SSRCs must not keep a new talker out for a zombie's whole lifetime, and a
        // flood going on must not build a decoder per packet.
        InboundRtpProcessor::DecoderSet_t decoders;
        // Asked twice: the first answer decides whether a zombie has to give way, the second
        // whether that was enough.
        if (!allowNewRtpProcessor())
        {
            std::unique_ptr<InboundRtpProcessor> retired = takeOldestZombie();
            if (retired != nullptr)
            {
                LOG_D(TAG, "the oldest zombie inbound processor makes room for %u", ssrc);
                // The decoders are taken out first, because the retired processor is destroyed at
                // the end of this block.
                decoders = retired->releaseDecoders();
                // The traits are keyed by address, and a later processor may be allocated at the
                // same one; a leftover entry would then apply to the wrong talker.
                _traits.forget(retired.get());
            }
        }
        if (!allowNewRtpProcessor())
        {
            notifyNewInboundProcessorDenied();
            return nullptr;
        }
        notifyNewInboundProcessorAllowed();
        LOG_D(TAG, "created inbound processor for %u", ssrc);
        p.reset(new InboundRtpProcessor(_ctx.engine(), _ctx.group(), ssrc));
        p->adoptDecoders(std::move(decoders));
        LOG_D(TAG, "forced RTP profile mode to jmReleaseOnTxEnd for %u", ssrc);
        ConfigurationObjects::Group& cfg = _ctx.mutableConfiguration();
        // Written into the group's own configuration, not into a copy, so whatever reads the mode
        // afterwards sees this value.
        cfg.rtpProfile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;
        p->setRtpProfile(cfg.rtpProfile);
        if (_timeline.get() != nullptr)
        {
            p->setTimeline(_timeline.get(), cfg.timeline.maxAudioTimeMs);
        }
    }
    // Taken before the move, which empties p. The map owns the processor from here on and callers
    // only borrow it.
    InboundRtpProcessor* raw = p.get();
    _inbounds[ssrc] = std::move(p);
    return raw;
}

void GroupTalkers::cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor* p)
{
    // Retires one talker into the zombies. The caller runs afterTalkersRetired once its batch is
    // through, as neither the talker list nor the priorities are brought up to date here.
    const uint32_t ssrc = p->getSsrc();
    LOG_D(TAG, "cleanupInboundRtpProcessorAndStopSpeakerIfNecessary for %u {%p} audio=%p", ssrc, static_cast<void*>(p),
          static_cast<void*>(_devices.speaker()));
    p->setHasBeenRegisteredWithAudioOutput(false);
    if (_devices.speaker() != nullptr)
    {
        _devices.speaker()->unregisterSource(p);
    }
    // Otherwise talkerFor would go on feeding packets to a processor that has already become a
    // zombie.
    if (_currentInboundProcessor == p)
    {
        _currentInboundProcessor = nullptr;
    }
    auto it = _inbounds.find(ssrc);
    if (it == _inbounds.end())
    {
        return;
    }
    // Ownership is lifted out before the erase, which would otherwise destroy the processor still
    // in use through p.
    std::unique_ptr<InboundRtpProcessor> owned = std::move(it->second);
    _inbounds.erase(it);
    // A specializer mute does not outlive the retirement: a talker that comes back starts unmuted
    // and is judged by its header again.
    p->setRxMuted(false);

    LOG_D(TAG, "zombified inbound processor for %u", ssrc);
    // An absolute time: retired at tick 50000 with a lifetime of 10000, the zombie ends at 60000.
    // It must be set before the insert below, since the pair in _zombiesByExpiry carries it and is
    // later found by it.
    p->setZombieTs(Utils::getTickMs() + static_cast<uint64_t>(std::max(0, _ctx.configuration().rtpProfile.zombieLifetimeMs)));
    p->onTransitionedToZombieState();
    _zombiesByExpiry.insert(std::make_pair(p->getZombieTs(), ssrc));
    _inboundZombies[ssrc] = std::move(owned);
}

// What the group as a whole makes of talkers gone: once per batch of retirements, not per talker.
void GroupTalkers::afterTalkersRetired()
{
    makeFinalDeterminationOfRxEnded();
    rebuildSpeakerListAndNotify();
    setInboundsSilenceBasedOnPriority();
}

void GroupTalkers::removeZombieInbounds(uint64_t ts)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    dropZombies(ts);
}

// Walks the zombies in the order of their end: the cost is that of the ones whose time has come.
void GroupTalkers::dropZombies(uint64_t ts)
{
    // A ts of 0 drops every zombie. Otherwise the set's order by time lets the loop stop at the
    // first one still in the future: with ends at 100, 200 and 300, a ts of 200 drops the first
    // two.
    while (!_zombiesByExpiry.empty() && (ts == 0 || _zombiesByExpiry.begin()->first <= ts))
    {
        const uint32_t ssrc = _zombiesByExpiry.begin()->second;
        _zombiesByExpiry.erase(_zombiesByExpiry.begin());
        auto it = _inboundZombies.find(ssrc);
        if (it == _inboundZombies.end())
        {
            continue;
        }
        LOG_D(TAG, "removed zombie inbound processor for %u", ssrc);
        std::unique_ptr<InboundRtpProcessor> p = std::move(it->second);
        _inboundZombies.erase(it);
        _traits.forget(p.get());
    }
    if (ts == 0)
    {
        _inboundZombies.clear();
    }
}

std::unique_ptr<InboundRtpProcessor> GroupTalkers::takeOldestZombie()
{
    if (_zombiesByExpiry.empty())
    {
        return nullptr;
    }
    // The result belongs to the caller, who must also drop its traits entry. The SSRC is looked up
    // before the erase, which makes oldest invalid.
    auto oldest = _zombiesByExpiry.begin();
    auto z = _inboundZombies.find(oldest->second);
    _zombiesByExpiry.erase(oldest);
    if (z == _inboundZombies.end())
    {
        return nullptr;
    }
    std::unique_ptr<InboundRtpProcessor> p = std::move(z->second);
    _inboundZombies.erase(z);
    return p;
}

void GroupTalkers::notifyInboundRtpProcessorDrained(uint32_t ssrc)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    const ConfigurationObjects::EnginePolicy* policy = _ctx.engine()->getEnginePolicy();
    // With lazy closure a drained talker stays in _inbounds, registered with the speaker, until
    // the expiry check finds that it can be removed.
    if (policy != nullptr && policy->internals.enableLazySpeakerClosure)
    {
        LOG_D(TAG, "ignoring notifyInboundRtpProcessorDrained for ssrc %u due to enableLazySpeakerClosure", ssrc);
        return;
    }
    InboundRtpProcessor* p = nullptr;
    if (_currentInboundProcessor != nullptr && _currentInboundProcessor->getSsrc() == ssrc)
    {
        p = _currentInboundProcessor;
    }
    else
    {
        p = find(ssrc);
    }
    if (p != nullptr)
    {
        cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(p);
        afterTalkersRetired();
    }
}

void GroupTalkers::unregisterInboundsFromOutput()
{
    AudioOutput* speaker = _devices.speaker();
    if (speaker == nullptr)
    {
        return;
    }
    for (const auto& e : _inbounds)
    {
        // The registration mark is left set on purpose of registerInboundsWithOutput, which uses
        // it to find the talkers to attach again.
        if (e.second->getHasBeenRegisteredWithAudioOutput())
        {
            speaker->unregisterSource(e.second.get());
        }
    }
}

void GroupTalkers::registerInboundsWithOutput()
{
    AudioOutput* speaker = _devices.speaker();
    if (speaker == nullptr)
    {
        return;
    }
    for (const auto& e : _inbounds)
    {
        if (e.second->getHasBeenRegisteredWithAudioOutput())
        {
            speaker->registerSource(e.second.get());
        }
    }
}

// Also called by the destructor, which may run on any thread once nothing else holds the group.
void GroupTalkers::deleteAllInbounds()
{
    // The speaker was given bare pointers, so it has to let go of them before the processors are
    // destroyed below.
    AudioOutput* speaker = _devices.speaker();
    for (const auto& e : _inbounds)
    {
        if (speaker != nullptr && e.second->getHasBeenRegisteredWithAudioOutput())
        {
            speaker->unregisterSource(e.second.get());
        }
    }
    _inbounds.clear();
    dropZombies(0);
    _currentInboundProcessor = nullptr;
    _traits.forgetAll();
}

void GroupTalkers::resolveAllAudioTraits()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    for (const auto& e : _inbounds)
    {
        _traits.resolve(e.second.get());
    }
    // Zombies are included so that their entries do not keep the traits of rules that no longer
    // exist.
    for (const auto& e : _inboundZombies)
    {
        _traits.resolve(e.second.get());
    }
}

InboundRtpProcessor* GroupTalkers::find(uint32_t ssrc) const
{
    auto it = _inbounds.find(ssrc);
    return it != _inbounds.end() ? it->second.get() : nullptr;
}

// ---- bridging ----------------------------------------------------------------------------------------

void GroupTalkers::captureForBridging()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // Brings talkers that were there before the bridge up to the settings setUpNewTalker gives to
    // new ones in a bridged group.
    for (auto& entry : _inbounds)
    {
        entry.second->setNotifyGroupOnActivity(true);
        entry.second->enableQueue(true);
    }
}

void GroupTalkers::restartAfterBridgingChange()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // Processors made under the old target list carry its flags: reception starts again from the
    // next packet with processors that fit the new one.
    unregisterInboundsFromOutput();
    deleteAllInbounds();
    // The talkers just dropped must leave the application's talker list too; a talker still sending
    // comes back in it with its next packet.
    rebuildSpeakerListAndNotify();
    _tsOfLastRxAudio = 0;
    _highestPriorityOfLastRxAudio = 0;

    // The rebuild above may only have marked its list as pending if another went out less than 100
    // ms ago; the flush sends it ahead of the end notice. The flag is lowered first, so the end is
    // reported once.
    if (_needNotificationOfRxEnded)
    {
        _needNotificationOfRxEnded = false;
        flushSpeakerList();
        _ctx.engine()->onGroupRxEnded(_ctx.id().c_str(), nullptr);
    }
}

void GroupTalkers::pollForBridging(int16_t* scratch, size_t samples)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // A poll may retire its talker (through the engine's drain notice), so the list is taken first.
    std::vector<InboundRtpProcessor*> processors;
    processors.reserve(_inbounds.size());
    for (auto& entry : _inbounds)
    {
        processors.push_back(entry.second.get());
    }
    // A talker retired during the loop moves to the zombies and is not destroyed, so the pointers
    // still to come remain valid.
    for (InboundRtpProcessor* p : processors)
    {
        p->pollSourceAudio(scratch, samples, false);
    }
}

// ---- reception ended and the talker list -------------------------------------------------------------

void GroupTalkers::makeFinalDeterminationOfRxEnded()
{
    if (!_needNotificationOfRxEnded)
    {
        return;
    }
    if (!_inbounds.empty())
    {
        // With audio disabled no playout is awaited; the end is reported when the last talker has
        // left _inbounds.
        if (!_ctx.configuration().audio.enabled)
        {
            return;
        }
        const uint64_t now = Utils::getTickMs();
        for (const auto& e : _inbounds)
        {
            // A registered talker may still have audio to play even though its sender has stopped,
            // so the end waits until it is retired.
            if (e.second->getHasBeenRegisteredWithAudioOutput())
            {
                return;
            }
            // A talker without registration holds the end back as long as it has neither ended nor
            // fallen silent.
            if (!e.second->getRxEnded() && !e.second->isLastTsAgedAway(now, 1))
            {
                return;
            }
        }
    }
    // Reached with no talkers left, or with none that still holds reception open. Lowering the
    // flag makes further calls return at once until new audio raises it.
    _tsOfLastRxAudio = 0;
    _highestPriorityOfLastRxAudio = 0;
    _needNotificationOfRxEnded = false;
    flushSpeakerList();
    _ctx.engine()->onGroupRxEnded(_ctx.id().c_str(), nullptr);
}

bool GroupTalkers::buildRxSpeakerInfo(ConfigurationObjects::GroupTalkers* talkers)
{
    // Lists the talkers that have not ended and returns false when there are none, which
    // sendSpeakerList reports as an empty list.
    talkers->list.clear();
    for (const auto& e : _inbounds)
    {
        const InboundRtpProcessor* p = e.second.get();
        if (p->getRxEnded())
        {
            continue;
        }
        const RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t& hdr = p->getCachedSonvekHeader();
        ConfigurationObjects::TalkerInformation ti;
        ti.alias = aliasText(hdr.fixed.alias);
        ti.rxFlags = hdr.fixed.base.flags;
        ti.txPriority = hdr.fixed.base.txPriority;
        ti.txId = hdr.fixed.txId;
        ti.aliasSpecializer = hdr.specializer;
        ti.rxMuted = p->getRxMuted();
        ti.ssrc = p->getSsrc();
        ti.manufacturedAliasType = manufacturedAliasType(static_cast<int>(hdr.manufacturedAliasType));
        std::string nodeId;
        // A null or unconvertible node id leaves the field of the entry as it was constructed.
        if (!Utils::isNullNodeId(&hdr.fixed.nodeId) && Utils::stringFromNodeId(&hdr.fixed.nodeId, &nodeId))
        {
            ti.nodeId = nodeId;
        }
        ti.duplicateCount = 0;
        talkers->list.push_back(ti);
    }
    return !talkers->list.empty();
}

// A burst of talkers coming and going (a flood of invented SSRCs among them) must not send a list per
// change: after a list has gone out, the next waits until SPEAKER_LIST_INTERVAL_MS have passed and then
// carries every change made meanwhile. No task of its own is queued for it, so no extra reference on
// the group can outlive the group's queue.
void GroupTalkers::rebuildSpeakerListAndNotify()
{
    const uint64_t now = Utils::getTickMs();
    // With a list sent at tick 5000, a change at 5040 is only marked and one at 5100 sends at
    // once. A time of 0 means that none has gone out since the last reset.
    if (_lastSpeakerListMs == 0 || now - _lastSpeakerListMs >= SPEAKER_LIST_INTERVAL_MS)
    {
        sendSpeakerList(now);
        return;
    }
    // The expiry check, the next change after the interval or the end of the reception sends it.
    _speakerListPending = true;
}

// Before rx ended: the application sees the last list of the reception first.
void GroupTalkers::flushSpeakerList()
{
    if (_speakerListPending)
    {
        sendSpeakerList(Utils::getTickMs());
    }
}

void GroupTalkers::sendSpeakerList(uint64_t now)
{
    // The mark and the time are updated even if nothing is reported below, so an unchanged list
    // also starts a new interval.
    _speakerListPending = false;
    _lastSpeakerListMs = now;
    ConfigurationObjects::GroupTalkers talkers;
    if (buildRxSpeakerInfo(&talkers))
    {
        const std::string text = talkers.serialize(-1);
        // Changes that cancel each other out within the interval give the same text, and the
        // application is not told.
        if (text != _lastSpeakerListSent)
        {
            _lastSpeakerListSent = text;
            _ctx.engine()->onGroupRxSpeakersChanged(_ctx.id().c_str(), text.c_str(), nullptr);
        }
    }
    else if (!_lastSpeakerListSent.empty())
    {
        // An empty list is reported once, as null; the cleared text keeps further empty lists
        // quiet and lets the next talker be reported, even with the same text as before.
        _lastSpeakerListSent.clear();
        _ctx.engine()->onGroupRxSpeakersChanged(_ctx.id().c_str(), nullptr, nullptr);
    }
}

// ---- the expiry check --------------------------------------------------------------------------------

void GroupTalkers::startInboundCheckTimer()
{
    TimerManager* tm = _ctx.engine()->getTimerManager();
    const ConfigurationObjects::EnginePolicy* policy = _ctx.engine()->getEnginePolicy();
    if (tm == nullptr || policy == nullptr)
    {
        return;
    }
    // An interval configured as 0 or less becomes 1 ms.
    const uint64_t interval = static_cast<uint64_t>(std::max(1, policy->internals.rtpExpirationCheckIntervalMs));
    // Held until the id is listed: a callback that fires straight away waits here and then finds
    // its timer live, instead of taking it for a cancelled one.
    std::lock_guard<std::mutex> g(g_inboundCheckTimersLock);
    // Aligned: the checks of all the engine's groups with talkers share one wake-up of the timer
    // thread and one task on the queue per period.
    _inboundCheckTimer = tm->setAlignedTimer(&GroupTalkers::inboundCheckTimerCallbackHook, this, interval);
    if (_inboundCheckTimer == 0)
    {
        return;
    }
    // The armed timer keeps the group alive through this reference, so cancelInboundCheckTimer has
    // to run before the group can go.
    _inboundCheckTimerHold = _ctx.keepAlive();
    g_liveInboundCheckTimers.insert(_inboundCheckTimer);
}

bool GroupTalkers::inboundCheckTimerCallbackHook(uint64_t id, const void* ctx)
{
    GroupTalkers* talkers = const_cast<GroupTalkers*>(static_cast<const GroupTalkers*>(ctx));
    RefPtr<ReferenceCountedObject> keep;
    {
        // ctx is not dereferenced until the id is found listed. The reference is taken under the
        // same lock because a cancel unlists the id under it before letting go of its own hold; a
        // listed id therefore means that the group still exists.
        std::lock_guard<std::mutex> g(g_inboundCheckTimersLock);
        if (g_liveInboundCheckTimers.count(id) == 0)
        {
            return true;
        }
        keep = talkers->_ctx.keepAlive();
    }
    // The task carries the reference, so the group outlives the wait in the queue, and the talkers
    // are touched there and not on the timer's thread.
    TaskBatch::submit(talkers->_ctx.te(), "checkForExpiredInbounds",
                      [talkers, keep = std::move(keep)]() { talkers->checkForExpiredInbounds(); });
    return true;
}

void GroupTalkers::cancelInboundCheckTimer()
{
    if (_inboundCheckTimer == 0)
    {
        return;
    }
    TimerManager* tm = (_ctx.engine() != nullptr) ? _ctx.engine()->getTimerManager() : nullptr;
    if (tm != nullptr)
    {
        // Done outside the lock, which a callback already under way may need. Such a callback
        // either finds the id still listed and takes its own reference, or finds it gone and does
        // nothing.
        tm->cancelTimer(_inboundCheckTimer);
    }
    {
        std::lock_guard<std::mutex> g(g_inboundCheckTimersLock);
        g_liveInboundCheckTimers.erase(_inboundCheckTimer);
    }
    _inboundCheckTimer = 0;
    // Let go last: the timer's reference may have been the group's last.
    RefPtr<ReferenceCountedObject> hold = std::move(_inboundCheckTimerHold);
}

void GroupTalkers::checkForExpiredInbounds()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    const uint64_t now = Utils::getTickMs();
    // Carries a delayed list when no further change comes along to send it.
    if (_speakerListPending && now - _lastSpeakerListMs >= SPEAKER_LIST_INTERVAL_MS)
    {
        sendSpeakerList(now);
    }
    const ConfigurationObjects::EnginePolicy* policy = _ctx.engine()->getEnginePolicy();
    const bool logStats = policy != nullptr && policy->networking.logRtpJitterBufferStats;

    // Collected first, because the cleanup erases from _inbounds and would invalidate the iterator
    // of this loop.
    std::vector<InboundRtpProcessor*> expired;
    for (const auto& e : _inbounds)
    {
        if (e.second->canBeRemoved(now))
        {
            expired.push_back(e.second.get());
        }
        else if (logStats && now - _lastRtpLogStatsTs > LOG_STATS_INTERVAL_MS)
        {
            _lastRtpLogStatsTs = now;
            e.second->logStats();
        }
    }

    if (!expired.empty())
    {
        LOG_D(TAG, "{%p} %s cleanup starting", static_cast<void*>(_ctx.group()), _ctx.configuration().name.c_str());
        for (InboundRtpProcessor* p : expired)
        {
            cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(p);
        }
        afterTalkersRetired();
        LOG_D(TAG, "{%p} %s cleanup ended", static_cast<void*>(_ctx.group()), _ctx.configuration().name.c_str());
    }

    // No check follows once the timer is cancelled, so a waiting list has to go out first. A task
    // posted by the timer callback holds its own reference, so the group survives the release of
    // the timer's hold here.
    if (_inbounds.empty() && _inboundCheckTimer != 0)
    {
        flushSpeakerList();
        cancelInboundCheckTimer();
    }
}

// ---- receive controls ----------------------------------------------------------------------------------

bool GroupTalkers::muteRx()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (_ctx.type() != ConfigurationObjects::Group::gtAudio)
    {
        LOG_W(TAG, "failed to mute rx - not an audio group");
        return false;
    }
    // Only the configuration is changed here; the talkers stay in place and keep their own mute
    // state.
    _ctx.mutableConfiguration().audio.outputMuted = true;
    _ctx.engine()->updatePresenceForGroup(_ctx.id().c_str());
    _ctx.engine()->onGroupRxMuted(_ctx.id().c_str(), nullptr);
    return true;
}

bool GroupTalkers::unmuteRx()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (_ctx.type() != ConfigurationObjects::Group::gtAudio)
    {
        LOG_W(TAG, "failed to unmute rx - not an audio group");
        return false;
    }
    // Lifts the group's mute alone; a talker muted by applySpecializerMute stays muted.
    _ctx.mutableConfiguration().audio.outputMuted = false;
    _ctx.engine()->updatePresenceForGroup(_ctx.id().c_str());
    _ctx.engine()->onGroupRxUnmuted(_ctx.id().c_str(), nullptr);
    return true;
}

bool GroupTalkers::setRxVolume(int left, int right)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (_ctx.type() != ConfigurationObjects::Group::gtAudio)
    {
        LOG_W(TAG, "failed to set rx volume - not an audio group");
        return false;
    }
    // The levels are stored and reported as given, without a range check, and unlike the mute they
    // cause no presence update.
    _ctx.mutableConfiguration().audio.outputLevelLeft = left;
    _ctx.mutableConfiguration().audio.outputLevelRight = right;
    _ctx.engine()->onGroupRxVolumeChanged(_ctx.id().c_str(), left, right, nullptr);
    return true;
}

bool GroupTalkers::setRxTag(uint16_t tag)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (_ctx.type() != ConfigurationObjects::Group::gtAudio)
    {
        LOG_W(TAG, "failed to set rx tag - not an audio group");
        return false;
    }
    // Kept for talkers still to come, which receive it in setUpNewTalker. Zombies are left out of
    // the loop, since a resurrected one passes through there as well.
    _currentRxTag = tag;
    for (const auto& e : _inbounds)
    {
        e.second->setRxTag(tag);
    }
    return true;
}
