/*
 * Ties the parts of one group together: calls from the engine, the transports and the audio
 * devices come in here and go to the part that does the work. What is left in this code is mostly
 * order, above all in configure, join and leave. The parts share one context with the
 * configuration and the joined and leaving flags, and they also call each other directly.
 * Configuration, join, leave and housekeeping assert the engine's queue; the transport and capture
 * calls are passed on without that check.
 */
#include "Group.h"

#include "AudioInput.h"
#include "AudioOutput.h"
#include "IGroupEngine.h"
#include "Log.h"
#include "QueueAssert.h"
#include "RtpInboundRules.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"
#include "UtilsText.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace
{
    const char* TAG = "Group";

    constexpr uint64_t PRESENCE_LEAVE_FLUSH_WAIT_MS = 50;
}

const uint16_t Group::PDGI_FLAG_JOINED = 1;
const uint16_t Group::PDGI_FLAG_CONNECTED = 2;
const uint16_t Group::PDGI_FLAG_RX_MUTED = 4;
const uint16_t Group::PDGI_FLAG_TX_MUTED = 8;

// Members are built in the order the class declares them, whatever the order here. The parts refer
// to each other in circles: _links takes _presence and _presence takes _links. Some references are
// therefore handed over before their object exists, and a part's constructor may keep them but not
// call through them.
Group::Group()
    : _ctx(this),
      _encryption(_ctx),
      _devices(_ctx),
      _timeline(_ctx),
      _reports(_ctx),
      _capture(_ctx),
      _traits(_ctx),
      _links(_ctx, *this, *this, _presence),
      _sendPath(_ctx, _links, _capture),
      _presence(_ctx, _links, _sendPath, _encryption, _reports),
      _payloads(_ctx, _links, _sendPath, _encryption),
      _talkers(_ctx, _devices, _traits, _timeline, _transmit, _bridging),
      _transmit(_ctx, _devices, _links, _sendPath, _encryption, _talkers, _bridging, _payloads, _timeline, _reports, *this,
                *this),
      _bridging(_ctx, _talkers, _transmit, _sendPath, _encryption, _devices),
      _receive(_ctx, _links, _capture, _encryption, _payloads, _presence, _talkers, _transmit, _bridging, _reports)
{
    // Done in the body because only here are both objects sure to be built.
    _sendPath.setTickListener(&_bridging);
}

// The last reference may go on any thread once nothing else holds the group; the parts give back
// what they hold as they go, the talkers first, while the speaker they play through is still there.
Group::~Group()
{
    _talkers.deleteAllInbounds();
    _devices.closeAll();
}

// ---- configuration and life ----------------------------------------------------------------------------

bool Group::configure(const ConfigurationObjects::Group* cfg,
                      ConfigurationObjects::GroupCreationDetail::CreationStatus_t* status)
{
    // Both pointers are used unchecked, so they must not be null. Success is told by the return
    // value: this method itself writes csUndefined at the start and a more exact status only on
    // some failures.
    typedef ConfigurationObjects::GroupCreationDetail Gcd;
    SV_ASSERT_ON_QUEUE(_ctx.te());

    if (Utils::getEnvBool("SONVEK_GROUP_DROP_ALL_INCOMING", false))
    {
        LOG_W(TAG, "------------->_dropAllIncomingPackets has been set to true, all incoming packets will be dropped");
    }

    _transmit.mutableRtpState().reset(cfg->rtpProfile);
    *status = Gcd::csUndefined;
    _presence.setIdentity(*_ctx.engine()->getEngineUserIdentity());
    _ctx.setConfiguration(*cfg);
    // The corrections below go into the context's configuration, so parts reading it through _ctx
    // see them; cfg is left as the caller gave it.
    ConfigurationObjects::Group& own = _ctx.mutableConfiguration();

    if (own.appTransport.enabled && own.appTransport.id.empty())
    {
        LOG_E(TAG, "configure: app transport id '%s' is not valid", own.appTransport.id.c_str());
        *status = Gcd::csInvalidTransport;
        return false;
    }
    if (!_encryption.setup())
    {
        *status = Gcd::csCryptoFailure;
        return false;
    }
    if (own.txAudio.noHdrExt)
    {
        own.txAudio.initialHeaderBurst = 0;
        own.txAudio.trailingHeaderBurst = 0;
    }

    if (own.type == ConfigurationObjects::Group::gtAudio)
    {
        // A failure here returns false with the status still at csUndefined.
        if (!_bridging.openMixingEncoder())
        {
            return false;
        }
        const GroupBridging::EncoderFigures_t& e = _bridging.mixingEncoderFigures();
        // Gives the transmit side the mixing encoder's figures through the same entry that the
        // capture callback uses, before any device is opened.
        onAudioCaptureProvidedInfo(e.payloadType, e.rtpTsMultiplier, e.framingMs, e.blockCount, e.smoothingTxMs);
        // With an internal key set, the framing must be a positive multiple of 10 ms: 20 and 60
        // stay, while 5 and 25 become 10. It is corrected before the devices open.
        if (own.txAudio.enabled && own.txAudio.internalKey != 0 &&
            (own.txAudio.framingMs < 10 || (own.txAudio.framingMs % 10) != 0))
        {
            own.txAudio.framingMs = 10;
        }
        if (!_devices.open(status))
        {
            return false;
        }
    }

    _timeline.open();

    // The engine's policy wins over the group's own setting; the group is still configured, only
    // without failover.
    if (own.enableMulticastFailover && _ctx.engine()->getEnginePolicy()->networking.preventMulticastFailover)
    {
        LOG_W(TAG, "configure: multicast failover disabled due to engine policy preventMulticastFailover setting");
        own.enableMulticastFailover = false;
    }

    // The text forms are turned into fixed-size binary fields once, at configuration, and not for
    // each packet.
    for (ConfigurationObjects::Source& src : own.ignoreSources)
    {
        if (!src.nodeId.empty())
        {
            _SonvekNodeId_t nid;
            if (Utils::nodeIdFromString(src.nodeId.c_str(), &nid))
            {
                memcpy(src._internal_binary_nodeId, nid.id, sizeof(src._internal_binary_nodeId));
            }
            else
            {
                // An id that does not parse becomes all zeros; it does not make configure fail.
                memset(src._internal_binary_nodeId, 0, sizeof(src._internal_binary_nodeId));
            }
        }
        if (!src.alias.empty())
        {
            // The field is filled with spaces first, then the alias is copied over its start. A
            // short alias is padded, a long one is cut at the field's size, and no terminating
            // zero is added.
            memset(src._internal_binary_alias, ' ', sizeof(src._internal_binary_alias));
            memcpy(src._internal_binary_alias, src.alias.data(), std::min(src.alias.size(), sizeof(src._internal_binary_alias)));
        }
    }
    return true;
}

bool Group::reconfigure(const ConfigurationObjects::Group* cfg,
                        ConfigurationObjects::GroupReconfigurationDetail::ReconfigurationStatus_t* status)
{
    typedef ConfigurationObjects::GroupReconfigurationDetail Grd;
    SV_ASSERT_ON_QUEUE(_ctx.te());

    // New devices are made before anything in use is touched, so a false return here leaves the
    // group with its old ones. A null device in the result means that nothing is to be swapped.
    GroupAudioDevices::Replacement_t made;
    if (!_devices.prepareReplacement(*cfg, _transmit.isTransmitting(), status, &made))
    {
        return false;
    }
    if (made.microphone)
    {
        _devices.replaceMicrophone(std::move(made.microphone));
    }
    if (made.speaker)
    {
        // The talkers are registered with the speaker itself, so they must leave the old one
        // before it is replaced and register again with the new one. Without the second step they
        // would stay silent.
        _talkers.unregisterInboundsFromOutput();
        _devices.replaceSpeaker(std::move(made.speaker));
        _talkers.registerInboundsWithOutput();
    }

    // The old microphone stays in use, so the caller must not be told the new one is.
    if (made.microphoneFailed)
    {
        *status = Grd::rsAudioInputFailure;
        // The speaker has been swapped by now, so this false can come with a new speaker already
        // in use.
        return false;
    }
    *status = Grd::rsOk;
    return true;
}

bool Group::join()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    IGroupEngine* engine = _ctx.engine();
    // A repeated join only repeats the notification. Running on would reset the talkers and
    // counters of a group that is in use.
    if (_ctx.joined())
    {
        engine->onGroupJoined(_ctx.id().c_str(), nullptr);
        return true;
    }

    _ctx.setJoined(true);
    _ctx.setLeaving(false);
    // Every reset comes before the links connect. Once they are up, packets and events can arrive,
    // and a late reset would wipe out what they brought.
    _talkers.resetForJoin();
    _presence.resetForJoin();
    _reports.resetForJoin();
    _sendPath.resetForJoin();
    _receive.resetForJoin();
    _transmit.resetForJoin();
    _links.connect();

    const ConfigurationObjects::Group& cfg = _ctx.configuration();
    // This reports that the group is joined, not that it is connected; the connection is reported
    // on its own.
    engine->onGroupJoined(_ctx.id().c_str(), nullptr);
    engine->updatePresenceForGroup(_ctx.id().c_str());
    if (!cfg.blockAdvertising)
    {
        engine->advertiseGroup(_ctx.id().c_str(), cfg.type, cfg.rx.address.c_str(), cfg.rx.port, cfg.tx.address.c_str(),
                               cfg.tx.port);
    }
    _capture.open();
    return true;
}

bool Group::leave(bool notify)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    IGroupEngine* engine = _ctx.engine();
    // Stays set until the next join clears it. The flag and the timers are handled before the
    // joined check, so they are covered for a group that is not joined too.
    _ctx.setLeaving(true);
    _sendPath.endTxTimer();
    _talkers.cancelInboundCheckTimer();
    engine->unadvertiseGroup(_ctx.id().c_str());

    if (!_ctx.joined())
    {
        // Such a group is reported as left but not as disconnected, as there was no connection to
        // end.
        if (notify)
        {
            engine->onGroupLeft(_ctx.id().c_str(), nullptr);
        }
        engine->updatePresenceForGroup(_ctx.id().c_str());
        return true;
    }

    if (_ctx.type() == ConfigurationObjects::Group::gtPresence)
    {
        // The announcement needs the links, so it goes out before they are disconnected, while the
        // group still counts as joined. The wait gives it at most 50 ms to leave; after that the
        // leave goes on regardless.
        _presence.sendPresenceAnnouncement();
        if (!_sendPath.waitForOutboundFlush(PRESENCE_LEAVE_FLUSH_WAIT_MS))
        {
            LOG_W(TAG, "{%p} leave exceeded wait time of %llu milliseconds waiting for outbound flush", this,
                  static_cast<unsigned long long>(PRESENCE_LEAVE_FLUSH_WAIT_MS));
        }
    }
    else if (_ctx.type() == ConfigurationObjects::Group::gtAudio)
    {
        // Transmission is ended while the links are still connected, so that whatever closes the
        // stream can still be sent.
        _transmit.endTx(ConfigurationObjects::GroupTxDetail::txsTxEnded);
    }

    _ctx.setJoined(false);
    // The talkers leave the speaker first and are deleted only after the disconnect, so the links
    // are not still feeding them while they are removed.
    _talkers.unregisterInboundsFromOutput();
    _links.disconnect();
    if (_ctx.type() == ConfigurationObjects::Group::gtPresence)
    {
        _presence.forgetAllNodes();
    }
    _talkers.deleteAllInbounds();

    if (notify)
    {
        engine->onGroupLeft(_ctx.id().c_str(), nullptr);
        engine->onGroupDisconnected(_ctx.id().c_str(), nullptr);
    }
    // Comes after the joined flag is cleared, so presenceItemStatus no longer reports the group as
    // joined.
    engine->updatePresenceForGroup(_ctx.id().c_str());
    _sendPath.releaseTxSmoothingQueue();
    _capture.close();
    return true;
}

void Group::performHousekeeping()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // One reading of the clock serves all the parts, so their ages and deadlines are measured
    // against the same moment.
    const uint64_t now = Utils::getTickMs();
    _links.performHousekeeping(now);
    if (_ctx.type() == ConfigurationObjects::Group::gtAudio)
    {
        _talkers.expireRtcpNames(now);
    }
    _presence.performHousekeeping(now);
    _talkers.removeZombieInbounds(now);
    _bridging.removeStaleTransmitters(now);
}

// A file input's start and end arrive on its own thread; the input is held until the task has run.
void Group::onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event)
{
    RefPtr<AudioInput> input(dynamic_cast<AudioInput*>(entity));
    // The task does not use input; it is captured only for its reference, so it must not be
    // dropped as unused. An entity that is not an AudioInput casts to null, and its event is still
    // passed on.
    _ctx.post("onAudioEntityNotification", [this, input, event]() { _transmit.onInputNotification(event); });
}

bool Group::transformToTransport(IPooledPacket*)
{
    return true;
}

bool Group::transformFromTransport(const uint8_t*, size_t, bool* transformed)
{
    *transformed = false;
    // True with transformed at false tells the caller that the call succeeded and the packet's own
    // bytes are to be used. The group itself changes packets in neither direction.
    return true;
}

ssize_t Group::onPacketTransformerRequest(int, const uint8_t*, size_t, uint8_t*, size_t)
{
    return 0;
}

// ---- the transports' calls -------------------------------------------------------------------------------

bool Group::onPacketReceiverConnected(uintptr_t ctx)
{
    _links.onDatagramConnected(ctx);
    return true;
}

bool Group::onPacketReceiverConnectFailed(uintptr_t ctx)
{
    _links.onDatagramConnectFailed(ctx);
    return true;
}

bool Group::onPacketReceiverDisconnected(uintptr_t ctx)
{
    _links.onDatagramDisconnected(ctx);
    return true;
}

bool Group::onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb)
{
    _receive.onPacketReceived(ctx, pRb);
    return true;
}

ReferencedBuffer* Group::onPacketReceiverAllocateReferencedBuffer(uintptr_t, const uint8_t* bytes, size_t size)
{
    return _ctx.engine()->allocateInboundReferencedBuffer(bytes, size);
}

void Group::onStreamConnected(Leaf* leaf, uint16_t token)
{
    _links.onStreamConnected(leaf, token);
}

void Group::onStreamDisconnected(Leaf* leaf, uint16_t token, DisconnectedReason_t reason)
{
    _links.onStreamDisconnected(leaf, token, reason);
}

void Group::onStreamBlobReceived(Leaf*, uint16_t, uint8_t* bytes, size_t size)
{
    // Relay data is copied into the same kind of buffer as a datagram and enters the receive path
    // as if it came on the main receiver. Which relay or stream it came from is not passed on. If
    // the engine gives no buffer, the blob is dropped.
    ReferencedBuffer* rb = _ctx.engine()->allocateInboundReferencedBuffer(bytes, size);
    if (rb != nullptr)
    {
        _receive.onPacketReceived(GroupLinks::RX_CTX_MAIN, rb);
    }
}

// ---- transmit ----------------------------------------------------------------------------------------------

bool Group::onAudioCapturePreEncode(const int16_t* samples, size_t sampleCount, AudioUtils::Vad::VadResult_t)
{
    return _transmit.onAudioCapturePreEncode(samples, sampleCount);
}

void Group::onEncodedAudioCaptured(const uint8_t* encodedBuffer, size_t sizeEncoded, size_t samplesEncoded,
                                   AudioUtils::Vad::VadResult_t)
{
    _transmit.onEncodedAudioCaptured(encodedBuffer, sizeEncoded, samplesEncoded);
}

void Group::onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t rtpFramingSize,
                                       uint16_t blockCount, double smoothingTxMs)
{
    _transmit.onEncoderInfo(rtpPayloadType, rtpTsMultiplier, rtpFramingSize, blockCount, smoothingTxMs);
}

// The mixer reads the talkers' resolved traits, never the rules: every talker is resolved again.
bool Group::setRules(const char* pszJsonParams)
{
    // The rules must be stored before the talkers are resolved, or the talkers would keep traits
    // from the old ones. The result is true in every case and says nothing about the JSON.
    _traits.setRules(pszJsonParams);
    _talkers.resolveAllAudioTraits();
    return true;
}

// ---- receive and payloads -----------------------------------------------------------------------------------

bool Group::processAsBlob(uintptr_t, const uint8_t* pBuffer, size_t buffSize, const void*)
{
    return _payloads.processAsBlob(pBuffer, buffSize);
}

bool Group::sendRaw(const uint8_t* raw, size_t size, const char*, bool deleteBuffer, bool skipRawTypeCheck)
{
    return _payloads.sendRaw(raw, size, deleteBuffer, skipRawTypeCheck);
}

bool Group::processAsHandledRtp(uintptr_t, const uint8_t* pBuffer, size_t buffSize, const void*)
{
    return _payloads.processAsHandledRtp(pBuffer, buffSize);
}

// ---- presence -------------------------------------------------------------------------------------------

bool Group::hasPresenceGroupAffinity(const char* pszGroupId)
{
    const std::vector<std::string>& affinities = _ctx.configuration().presenceGroupAffinities;
    // An empty list means affinity with every group, even for a null id.
    if (affinities.empty())
    {
        return true;
    }
    // strcasecmp must not be given a null pointer, so a null id is compared as an empty string.
    const char* id = (pszGroupId != nullptr) ? pszGroupId : "";
    for (const std::string& a : affinities)
    {
        if (strcasecmp(a.c_str(), id) == 0)
        {
            return true;
        }
    }
    return false;
}

uint16_t Group::presenceItemStatus()
{
    // Each flag is a bit of its own, so they add up: joined, connected and transmit-muted give 1 +
    // 2 + 8 = 11. The mute bits are reported for audio groups only.
    uint16_t status = 0;
    if (_ctx.joined())
    {
        status |= PDGI_FLAG_JOINED;
    }
    if (_links.isActiveLinkConnected())
    {
        status |= PDGI_FLAG_CONNECTED;
    }
    if (_ctx.type() == ConfigurationObjects::Group::gtAudio)
    {
        if (_ctx.configuration().audio.outputMuted)
        {
            status |= PDGI_FLAG_RX_MUTED;
        }
        if (_transmit.isTxMuted())
        {
            status |= PDGI_FLAG_TX_MUTED;
        }
    }
    return status;
}

// ---- a talker's processor ---------------------------------------------------------------------------------

bool Group::shouldIgnoreBasedOnHeaderExtension(const RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t* hdr)
{
    // A packet without a parsed extension names no source to compare, so it is not ignored.
    return hdr != nullptr && RtpUtils::shouldIgnoreBasedOnHeaderExtension(_ctx.configuration().ignoreSources, hdr);
}

uint16_t Group::translatedRtpPayloadTypeForInbound(uint16_t pt)
{
    return RtpUtils::translatedRtpPayloadTypeForInbound(_ctx.configuration().inboundRtpPayloadTypeTranslations, pt);
}

bool Group::getSpecificAudioTraits(InboundRtpProcessor* processor, bool* pMuted, int* pLeftVolumePerc,
                                   int* pRightVolumePerc, int* pGain)
{
    AudioTraits_t t;
    // Without traits for this talker the outputs are left untouched, so the caller must look at
    // the result first. Each output pointer may be null on its own.
    if (!_traits.find(processor, &t))
    {
        return false;
    }
    if (pLeftVolumePerc != nullptr) *pLeftVolumePerc = t._leftVolumePerc;
    if (pRightVolumePerc != nullptr) *pRightVolumePerc = t._rightVolumePerc;
    if (pGain != nullptr) *pGain = t._gainPerc;
    if (pMuted != nullptr)
    {
        // Worked out on each call, so muting follows the transmitter without resolving the traits
        // again. While the group transmits with fdx off, every talker is muted, even one whose own
        // trait says otherwise; with fdx on, the talker's trait decides unless the whole output is
        // muted.
        const ConfigurationObjects::Group& cfg = _ctx.configuration();
        *pMuted = (cfg.audio.outputMuted || (_transmit.isTransmitting() && !cfg.txAudio.fdx)) ? true : t._muted;
    }
    return true;
}
