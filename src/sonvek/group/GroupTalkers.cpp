// The talkers of an audio group: one inbound processor per SSRC, created on its first packet, retired
// to the zombies when it drains or falls silent, resurrected by a later packet or deleted at
// housekeeping. Here too: when reception starts and ends, the talker list, silencing by priority,
// arbitration against the group's own transmission, the expiry check, the receive controls and the
// per-talker traits the mixer asks for.

#include "Group.h"

#include "AudioOutput.h"
#include "IGroupEngine.h"
#include "ILogger.h"
#include "InboundProcessorAdmission.h"
#include "InboundRtpProcessor.h"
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
    std::set<uint64_t> g_liveInboundCheckTimers;

    const char* TAG = "Group";

    constexpr uintptr_t RX_CTX_PRIORITY = 2;
    constexpr uint16_t HDR_FLAG_TID_INVALIDATED = 0x10;
    constexpr uint16_t HDR_FLAG_MUTE_RX_FOR_SPECIALIZER = 0x20;
    constexpr uint64_t LOG_STATS_INTERVAL_MS = 2000;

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
}

// ---- one talker packet ------------------------------------------------------------------------------

int Group::handleTalkerPacket(const uint8_t* data, size_t size, uint32_t ssrc, uint16_t seq, uintptr_t ctx, uint64_t now)
{
    typedef InboundRtpProcessor Irp;

    InboundRtpProcessor* p = nullptr;
    bool isNew = false;
    if (_currentInboundProcessor != nullptr && _currentInboundProcessor->getSsrc() == ssrc)
    {
        p = _currentInboundProcessor;
    }
    else
    {
        auto it = _inbounds.find(ssrc);
        if (it != _inbounds.end())
        {
            p = it->second;
            _currentInboundProcessor = p;
        }
    }

    if (p == nullptr)
    {
        p = addInboundProcessor(ssrc);
        if (p == nullptr)
        {
            _rxTraffic.errors++;
            return Irp::prCannotAllocateInboundProcessor;
        }
        isNew = true;

        p->setRxTag(_currentRxTag);
        p->enableQueue(!_bridgingTargets.empty() || _pAudioOutput != nullptr);
        p->setNotifyGroupOnActivity(!_bridgingTargets.empty());
        auto cn = _rtcpCnameCache.find(ssrc);
        if (cn != _rtcpCnameCache.end() && cn->second.rtcpCname[0] != 0)
        {
            p->setCachedAlias(cn->second.rtcpCname);
            if (g_logger) g_logger->d(TAG, "added inbound processor %p for ssrc %u with rtcp cname '%s'",
                                      static_cast<void*>(p), ssrc, cn->second.rtcpCname);
        }
        else
        {
            if (g_logger) g_logger->d(TAG, "added inbound processor %p for ssrc %u", static_cast<void*>(p), ssrc);
        }
        if (ctx == RX_CTX_PRIORITY)
        {
            p->setForcedInboundPriority(_configuration.priorityTranslation.priority);
        }
        else if (_configuration.defaultAudioPriority.rx != 0)
        {
            p->setForcedInboundPriority(_configuration.defaultAudioPriority.rx);
        }
        p->setInboundAliasGenerationPolicy(
            static_cast<Irp::InboundAliasGenerationPolicy_t>(_configuration.inboundAliasGenerationPolicy));
        _SonvekAlias_t anonymous = {};
        if (!_configuration.anonymousAlias.empty())
        {
            memset(anonymous.id, ' ', sizeof(anonymous.id));
            memcpy(anonymous.id, _configuration.anonymousAlias.data(),
                   std::min(_configuration.anonymousAlias.size(), sizeof(anonymous.id)));
        }
        p->setAnonymousAlias(&anonymous);
        if (_inboundCheckTimer == 0)
        {
            startInboundCheckTimer();
        }
    }

    const bool wasEnded = p->getRxEnded();
    bool containsAudio = false, flagsChanged = false, priorityChanged = false, idChanged = false, nodeIdChanged = false;
    bool rxEnded = false, rxRestarted = false, tidChanged = false, vadChanged = false;
    const Irp::ProcessResult_t r = p->process(data, size, &containsAudio, &flagsChanged, &priorityChanged, &idChanged,
                                              &nodeIdChanged, &rxEnded, &rxRestarted, &tidChanged, &vadChanged);

    if (r == Irp::prIgnoredInternal || r == Irp::prIgnoredSubchannelTag || r == Irp::prIgnoredBasedOnHeaderExtension)
    {
        return r;
    }

    if (isNew || idChanged || nodeIdChanged)
    {
        resolveAudioTraits(p);
    }

    if (r != Irp::prOk && r != Irp::prNoPayload)
    {
        _rxTraffic.errors++;
        if (rxEnded)
        {
            if (!wasEnded) rebuildSpeakerListAndNotify();
            makeFinalDeterminationOfRxEnded();
        }
        return r;
    }

    const RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t& hdr = p->getCachedSonvekHeader();

    if (containsAudio)
    {
        _tsOfLastRxAudio = now;
    }
    if (priorityChanged)
    {
        _highestPriorityOfLastRxAudio = std::max(_highestPriorityOfLastRxAudio, hdr.fixed.base.txPriority);
        setInboundsSilenceBasedOnPriority();
    }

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

    if (containsAudio && !p->getHasBeenRegisteredWithAudioOutput())
    {
        _needNotificationOfRxEnded = true;
        if (_inbounds.size() == 1)
        {
            _pEngine->onGroupRxStarted(_id.c_str(), nullptr);
        }
        if (_pAudioOutput != nullptr)
        {
            p->setHasBeenRegisteredWithAudioOutput(true);
            _pAudioOutput->registerSource(p);
        }
        else if (!_configuration.audio.enabled)
        {
            p->setHasBeenRegisteredWithAudioOutput(true);
        }
    }

    if (rxEnded)
    {
        if (!wasEnded) rebuildSpeakerListAndNotify();
        makeFinalDeterminationOfRxEnded();
        return r;
    }

    if (isNew || flagsChanged || priorityChanged || idChanged || nodeIdChanged || rxRestarted || tidChanged)
    {
        if (!p->getRxMuted() && (hdr.fixed.base.flags & HDR_FLAG_MUTE_RX_FOR_SPECIALIZER) != 0)
        {
            if (hdr.aliasContainsSpecializer && hdr.specializer != 0)
            {
                const auto& aff = _configuration.specializerAffinities;
                if (std::find(aff.begin(), aff.end(), hdr.specializer) != aff.end())
                {
                    if (g_logger) g_logger->i(TAG, "received specializer of %u which requires local rx mute", hdr.specializer);
                    p->setRxMuted(true);
                    rebuildSpeakerListAndNotify();
                }
            }
            else
            {
                if (g_logger) g_logger->w(TAG, "received indication of specializer-based RX mute but no specializer is present or indicated");
            }
        }
        rebuildSpeakerListAndNotify();
        if (rxRestarted && !_needNotificationOfRxEnded)
        {
            _needNotificationOfRxEnded = true;
            _pEngine->onGroupRxStarted(_id.c_str(), nullptr);
        }
    }

    if (_tx)
    {
        arbitrateAgainstOwnTransmission(p, data);
    }
    (void)seq;
    return r;
}

// ---- arbitration -------------------------------------------------------------------------------------

void Group::arbitrateAgainstOwnTransmission(InboundRtpProcessor* p, const uint8_t* data)
{
    const uint32_t theirs = p->getCachedSonvekHeader().fixed.base.txPriority;
    const uint32_t mine = _groupRtpState._currentTxParams.priority;
    uint32_t local = 0;
    uint32_t remote = 0;
    bool abort = false;

    if (_configuration.txAudio.fdx)
    {
        if (theirs > mine)
        {
            if (g_logger) g_logger->d(TAG, "fdx; other talker has higher priority of %u (mine is %u), aborting transmission", theirs, mine);
            abort = true;
            local = mine;
            remote = theirs;
        }
    }
    else if (theirs > mine)
    {
        if (g_logger) g_logger->w(TAG, "non-fdx; other talker has higher priority of %u (mine is %u), aborting transmission", theirs, mine);
        abort = true;
        local = mine;
        remote = theirs;
    }
    else if (theirs == mine)
    {
        const unsigned long long theirAlg = (static_cast<unsigned long long>(RtpUtils::getSsrc(data)) << 32) |
                                            RtpUtils::getSequenceNumber(data);
        const unsigned long long myAlg = (static_cast<unsigned long long>(_groupRtpState._rtpSsrc) << 32) |
                                         _groupRtpState._rtpSeq;
        if (theirAlg >= myAlg)
        {
            _groupRtpState._resetOnNextTx = true;
            if (g_logger) g_logger->d(TAG, "non-fdx; other talker has higher algorithmic priority of %llu (mine is %llu), aborting transmission",
                                      theirAlg, myAlg);
            abort = true;
        }
        else
        {
            if (g_logger) g_logger->d(TAG, "non-fdx; other talker with lower algorithmic priority of %llu (mine is %llu) continues to transmit",
                                      theirAlg, myAlg);
        }
    }

    if (!abort)
    {
        return;
    }

    ConfigurationObjects::GroupTxDetail detail;
    detail.id = _id;
    detail.status = ConfigurationObjects::GroupTxDetail::txsPriorityTooLow;
    detail.localPriority = static_cast<int32_t>(local);
    detail.remotePriority = static_cast<int32_t>(remote);
    detail.nonFdxMsHangRemaining = 0;
    detail.txId = _groupRtpState._currentTxParams.txId;
    const std::string json = detail.serializeWrapped(-1);
    _pEngine->onGroupTxUsurpedByPriority(_id.c_str(), json.c_str());
    endTx(ConfigurationObjects::GroupTxDetail::txsTxEnded);
}

bool Group::canTxBeginBasedOnInbounds()
{
    bool anyActive = false;
    for (const auto& e : _inbounds)
    {
        InboundRtpProcessor* p = e.second;
        if (p->getRxEnded())
        {
            continue;
        }
        anyActive = true;
        const uint8_t theirs = p->getCachedSonvekHeader().fixed.base.txPriority;
        const uint8_t mine = _groupRtpState._currentTxParams.priority;
        if (theirs < mine || (theirs == mine && _configuration.txAudio.fdx))
        {
            return true;
        }
    }
    return !anyActive;
}

void Group::setInboundsSilenceBasedOnPriority()
{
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
    if (g_logger) g_logger->d(TAG, "{%p} %s setInboundsSilenceBasedOnPriority processed %zu inbounds, %zu silenced, %zu unsilenced",
                              static_cast<void*>(this), _configuration.name.c_str(), _inbounds.size(), silenced, unsilenced);
}

// ---- talker life -------------------------------------------------------------------------------------

InboundRtpProcessor* Group::addInboundProcessor(uint32_t ssrc)
{
    InboundRtpProcessor* p = nullptr;
    auto z = _inboundZombies.find(ssrc);
    if (z != _inboundZombies.end())
    {
        if (g_logger) g_logger->d(TAG, "resurrected inbound zombie processor for %u", ssrc);
        p = z->second;
        p->setZombieTs(0);
        p->onTransitionedFromZombieState();
        _inboundZombies.erase(z);
    }
    else
    {
        if (!allowNewRtpProcessor())
        {
            notifyNewInboundProcessorDenied();
            return nullptr;
        }
        notifyNewInboundProcessorAllowed();
        if (g_logger) g_logger->d(TAG, "created inbound processor for %u", ssrc);
        p = new InboundRtpProcessor(_pEngine, this, ssrc);
        if (g_logger) g_logger->d(TAG, "forced RTP profile mode to jmReleaseOnTxEnd for %u", ssrc);
        _configuration.rtpProfile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;
        p->setRtpProfile(_configuration.rtpProfile);
        if (_timeline != nullptr)
        {
            p->setTimeline(_timeline, _configuration.timeline.maxAudioTimeMs);
        }
    }
    _inbounds[ssrc] = p;
    return p;
}

void Group::cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor* p)
{
    const uint32_t ssrc = p->getSsrc();
    if (g_logger) g_logger->d(TAG, "cleanupInboundRtpProcessorAndStopSpeakerIfNecessary for %u {%p} audio=%p", ssrc,
                              static_cast<void*>(p), static_cast<void*>(_pAudioOutput));
    p->setHasBeenRegisteredWithAudioOutput(false);
    if (_pAudioOutput != nullptr)
    {
        _pAudioOutput->unregisterSource(p);
    }
    if (_currentInboundProcessor == p)
    {
        _currentInboundProcessor = nullptr;
    }
    _inbounds.erase(ssrc);
    p->setRxMuted(false);

    if (g_logger) g_logger->d(TAG, "zombified inbound processor for %u", ssrc);
    p->setZombieTs(Utils::getTickMs() + static_cast<uint64_t>(std::max(0, _configuration.rtpProfile.zombieLifetimeMs)));
    p->onTransitionedToZombieState();
    _inboundZombies[ssrc] = p;

    makeFinalDeterminationOfRxEnded();
    rebuildSpeakerListAndNotify();
    setInboundsSilenceBasedOnPriority();
}

void Group::removeZombieInbounds(uint64_t ts)
{
    for (auto it = _inboundZombies.begin(); it != _inboundZombies.end();)
    {
        InboundRtpProcessor* p = it->second;
        if (ts == 0 || p->getZombieTs() <= ts)
        {
            if (g_logger) g_logger->d(TAG, "removed zombie inbound processor for %u", it->first);
            it = _inboundZombies.erase(it);
            forgetAudioTraits(p);
            delete p;
        }
        else
        {
            ++it;
        }
    }
}

void Group::notifyInboundRtpProcessorDrained(uint32_t ssrc)
{
    const ConfigurationObjects::EnginePolicy* policy = _pEngine->getEnginePolicy();
    if (policy != nullptr && policy->internals.enableLazySpeakerClosure)
    {
        if (g_logger) g_logger->d(TAG, "ignoring notifyInboundRtpProcessorDrained for ssrc %u due to enableLazySpeakerClosure", ssrc);
        return;
    }
    InboundRtpProcessor* p = nullptr;
    if (_currentInboundProcessor != nullptr && _currentInboundProcessor->getSsrc() == ssrc)
    {
        p = _currentInboundProcessor;
    }
    else
    {
        auto it = _inbounds.find(ssrc);
        if (it != _inbounds.end()) p = it->second;
    }
    if (p != nullptr)
    {
        cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(p);
    }
}

void Group::unregisterInboundsFromOutput()
{
    if (_pAudioOutput == nullptr) return;
    for (const auto& e : _inbounds)
    {
        if (e.second->getHasBeenRegisteredWithAudioOutput())
        {
            _pAudioOutput->unregisterSource(e.second);
        }
    }
}

void Group::registerInboundsWithOutput()
{
    if (_pAudioOutput == nullptr) return;
    for (const auto& e : _inbounds)
    {
        if (e.second->getHasBeenRegisteredWithAudioOutput())
        {
            _pAudioOutput->registerSource(e.second);
        }
    }
}

void Group::deleteAllInbounds()
{
    for (const auto& e : _inbounds)
    {
        if (_pAudioOutput != nullptr && e.second->getHasBeenRegisteredWithAudioOutput())
        {
            _pAudioOutput->unregisterSource(e.second);
        }
        delete e.second;
    }
    _inbounds.clear();
    removeZombieInbounds(0);
    _currentInboundProcessor = nullptr;
    std::lock_guard<std::mutex> g(_resolvedAudioTraitsLock);
    _resolvedAudioTraits.clear();
}

void Group::expireRtcpCnames(uint64_t now)
{
    const uint64_t timeout = static_cast<uint64_t>(std::max(0, _configuration.rtpProfile.rtcpPresenceTimeoutMs));
    for (auto it = _rtcpCnameCache.begin(); it != _rtcpCnameCache.end();)
    {
        if (it->second.lastSeen + timeout <= now)
        {
            auto p = _inbounds.find(it->first);
            if (p != _inbounds.end())
            {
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

// ---- reception ended and the talker list -------------------------------------------------------------

void Group::makeFinalDeterminationOfRxEnded()
{
    if (!_needNotificationOfRxEnded)
    {
        return;
    }
    if (!_inbounds.empty())
    {
        if (!_configuration.audio.enabled)
        {
            return;
        }
        const uint64_t now = Utils::getTickMs();
        for (const auto& e : _inbounds)
        {
            if (e.second->getHasBeenRegisteredWithAudioOutput())
            {
                return;
            }
            if (!e.second->getRxEnded() && !e.second->isLastTsAgedAway(now, 1))
            {
                return;
            }
        }
    }
    _tsOfLastRxAudio = 0;
    _highestPriorityOfLastRxAudio = 0;
    _needNotificationOfRxEnded = false;
    _pEngine->onGroupRxEnded(_id.c_str(), nullptr);
}

bool Group::buildRxSpeakerInfo(ConfigurationObjects::GroupTalkers* talkers)
{
    talkers->list.clear();
    for (const auto& e : _inbounds)
    {
        InboundRtpProcessor* p = e.second;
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
        switch (hdr.manufacturedAliasType)
        {
            case RtpUtils::matNone:
                ti.manufacturedAliasType = ConfigurationObjects::TalkerInformation::matNone;
                break;
            case RtpUtils::matAnonymous:
                ti.manufacturedAliasType = ConfigurationObjects::TalkerInformation::matAnonymous;
                break;
            case RtpUtils::matSsrcGenerated:
                ti.manufacturedAliasType = ConfigurationObjects::TalkerInformation::matSsrcGenerated;
                break;
            default:
                if (g_logger) g_logger->e(TAG, "INTERNAL ERROR: unknown manufactured alias type %d",
                                          static_cast<int>(hdr.manufacturedAliasType));
                break;
        }
        std::string nodeId;
        if (!Utils::isNullNodeId(&hdr.fixed.nodeId) && Utils::stringFromNodeId(&hdr.fixed.nodeId, &nodeId))
        {
            ti.nodeId = nodeId;
        }
        ti.duplicateCount = 0;
        talkers->list.push_back(ti);
    }
    return !talkers->list.empty();
}

void Group::rebuildSpeakerListAndNotify()
{
    ConfigurationObjects::GroupTalkers talkers;
    if (buildRxSpeakerInfo(&talkers))
    {
        const std::string text = talkers.serialize(-1);
        if (text != _lastSpeakerListSent)
        {
            _lastSpeakerListSent = text;
            _pEngine->onGroupRxSpeakersChanged(_id.c_str(), text.c_str(), nullptr);
        }
    }
    else if (!_lastSpeakerListSent.empty())
    {
        _lastSpeakerListSent.clear();
        _pEngine->onGroupRxSpeakersChanged(_id.c_str(), nullptr, nullptr);
    }
}

// ---- the expiry check --------------------------------------------------------------------------------

void Group::startInboundCheckTimer()
{
    TimerManager* tm = _pEngine->getTimerManager();
    const ConfigurationObjects::EnginePolicy* policy = _pEngine->getEnginePolicy();
    if (tm == nullptr || policy == nullptr)
    {
        return;
    }
    __add_a_reference();
    const uint64_t interval = static_cast<uint64_t>(std::max(1, policy->internals.rtpExpirationCheckIntervalMs));
    std::lock_guard<std::mutex> g(g_inboundCheckTimersLock);
    _inboundCheckTimer = tm->setTimer(&Group::inboundCheckTimerCallbackHook, this, interval, true);
    if (_inboundCheckTimer == 0)
    {
        __release_a_reference();
        return;
    }
    g_liveInboundCheckTimers.insert(_inboundCheckTimer);
}

bool Group::inboundCheckTimerCallbackHook(uint64_t id, const void* ctx)
{
    Group* grp = const_cast<Group*>(static_cast<const Group*>(ctx));
    {
        std::lock_guard<std::mutex> g(g_inboundCheckTimersLock);
        if (g_liveInboundCheckTimers.count(id) == 0)
        {
            return true;
        }
        grp->__add_a_reference();
    }
    bool posted = grp->_te->submit("checkForExpiredInbounds", [grp]() {
        grp->checkForExpiredInbounds();
        grp->__release_a_reference();
    });
    if (!posted)
    {
        grp->__release_a_reference();
    }
    return true;
}

void Group::cancelInboundCheckTimer()
{
    if (_inboundCheckTimer == 0)
    {
        return;
    }
    TimerManager* tm = (_pEngine != nullptr) ? _pEngine->getTimerManager() : nullptr;
    if (tm != nullptr)
    {
        tm->cancelTimer(_inboundCheckTimer);
    }
    {
        std::lock_guard<std::mutex> g(g_inboundCheckTimersLock);
        g_liveInboundCheckTimers.erase(_inboundCheckTimer);
    }
    _inboundCheckTimer = 0;
    __release_a_reference();
}

void Group::checkForExpiredInbounds()
{
    const uint64_t now = Utils::getTickMs();
    const ConfigurationObjects::EnginePolicy* policy = _pEngine->getEnginePolicy();
    const bool logStats = policy != nullptr && policy->networking.logRtpJitterBufferStats;

    std::vector<InboundRtpProcessor*> expired;
    for (const auto& e : _inbounds)
    {
        if (e.second->canBeRemoved(now))
        {
            expired.push_back(e.second);
        }
        else if (logStats && now - _lastRtpLogStatsTs > LOG_STATS_INTERVAL_MS)
        {
            _lastRtpLogStatsTs = now;
            e.second->logStats();
        }
    }

    if (!expired.empty())
    {
        if (g_logger) g_logger->d(TAG, "{%p} %s cleanup starting", static_cast<void*>(this), _configuration.name.c_str());
        for (InboundRtpProcessor* p : expired)
        {
            cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(p);
        }
        if (g_logger) g_logger->d(TAG, "{%p} %s cleanup ended", static_cast<void*>(this), _configuration.name.c_str());
    }

    if (_inbounds.empty() && _inboundCheckTimer != 0)
    {
        cancelInboundCheckTimer();
    }
}

// ---- receive controls ----------------------------------------------------------------------------------

bool Group::muteRx()
{
    if (_configuration.type != ConfigurationObjects::Group::gtAudio)
    {
        if (g_logger) g_logger->w(TAG, "failed to mute rx - not an audio group");
        return false;
    }
    _configuration.audio.outputMuted = true;
    _pEngine->updatePresenceForGroup(_id.c_str());
    _pEngine->onGroupRxMuted(_id.c_str(), nullptr);
    return true;
}

bool Group::unmuteRx()
{
    if (_configuration.type != ConfigurationObjects::Group::gtAudio)
    {
        if (g_logger) g_logger->w(TAG, "failed to unmute rx - not an audio group");
        return false;
    }
    _configuration.audio.outputMuted = false;
    _pEngine->updatePresenceForGroup(_id.c_str());
    _pEngine->onGroupRxUnmuted(_id.c_str(), nullptr);
    return true;
}

bool Group::setRxVolume(int left, int right)
{
    if (_configuration.type != ConfigurationObjects::Group::gtAudio)
    {
        if (g_logger) g_logger->w(TAG, "failed to set rx volume - not an audio group");
        return false;
    }
    _configuration.audio.outputLevelLeft = left;
    _configuration.audio.outputLevelRight = right;
    _pEngine->onGroupRxVolumeChanged(_id.c_str(), left, right, nullptr);
    return true;
}

bool Group::setRxTag(uint16_t tag)
{
    if (_configuration.type != ConfigurationObjects::Group::gtAudio)
    {
        if (g_logger) g_logger->w(TAG, "failed to set rx tag - not an audio group");
        return false;
    }
    _currentRxTag = tag;
    for (const auto& e : _inbounds)
    {
        e.second->setRxTag(tag);
    }
    return true;
}

// ---- per-talker traits ---------------------------------------------------------------------------------

// The rule maps change on the engine queue while the mixer asks on the audio thread, so the mixer
// reads only each talker's resolved entry, guarded by its own lock.
void Group::resolveAudioTraits(InboundRtpProcessor* p)
{
    const AudioTraits_t* hit = nullptr;
    if (!_audioTraitsByAlias.empty() || !_audioTraitsByNodeId.empty() || !_audioTraitsBySsrc.empty())
    {
        const RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t& hdr = p->getCachedSonvekHeader();
        auto a = _audioTraitsByAlias.find(std::string(reinterpret_cast<const char*>(hdr.fixed.alias.id), sizeof(hdr.fixed.alias.id)));
        if (a != _audioTraitsByAlias.end())
        {
            hit = &a->second;
        }
        if (hit == nullptr)
        {
            for (const auto& n : _audioTraitsByNodeId)
            {
                _SonvekNodeId_t id = {};
                if (Utils::nodeIdFromString(n.first.c_str(), &id) && memcmp(id.id, hdr.fixed.nodeId.id, sizeof(id.id)) == 0)
                {
                    hit = &n.second;
                    break;
                }
            }
        }
        if (hit == nullptr)
        {
            auto s = _audioTraitsBySsrc.find(p->getSsrc());
            if (s != _audioTraitsBySsrc.end())
            {
                hit = &s->second;
            }
        }
    }

    std::lock_guard<std::mutex> g(_resolvedAudioTraitsLock);
    if (hit != nullptr)
    {
        _resolvedAudioTraits[p] = *hit;
    }
    else
    {
        _resolvedAudioTraits.erase(p);
    }
}

void Group::resolveAllAudioTraits()
{
    for (const auto& e : _inbounds)
    {
        resolveAudioTraits(e.second);
    }
    for (const auto& e : _inboundZombies)
    {
        resolveAudioTraits(e.second);
    }
}

void Group::forgetAudioTraits(InboundRtpProcessor* p)
{
    std::lock_guard<std::mutex> g(_resolvedAudioTraitsLock);
    _resolvedAudioTraits.erase(p);
}

bool Group::getSpecificAudioTraits(InboundRtpProcessor* processor, bool* pMuted, int* pLeftVolumePerc,
                                   int* pRightVolumePerc, int* pGain)
{
    AudioTraits_t t;
    {
        std::lock_guard<std::mutex> g(_resolvedAudioTraitsLock);
        auto it = _resolvedAudioTraits.find(processor);
        if (it == _resolvedAudioTraits.end())
        {
            return false;
        }
        t = it->second;
    }
    if (pLeftVolumePerc != nullptr) *pLeftVolumePerc = t._leftVolumePerc;
    if (pRightVolumePerc != nullptr) *pRightVolumePerc = t._rightVolumePerc;
    if (pGain != nullptr) *pGain = t._gainPerc;
    if (pMuted != nullptr)
    {
        *pMuted = (_configuration.audio.outputMuted || (_tx && !_configuration.txAudio.fdx)) ? true : t._muted;
    }
    return true;
}
