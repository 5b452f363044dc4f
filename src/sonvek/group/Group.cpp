// The group's life: construction, configuration from its descriptor, the encryption set-up, the
// change of audio devices, join and leave, and the housekeeping tick.

#include "Group.h"

#include "AudioInput.h"
#include "AudioOutput.h"
#include "Crypto.h"
#include "IEncoder.h"
#include "IGroupEngine.h"
#include "ILogger.h"
#include "Leaf.h"
#include "PCapper.h"
#include "RtpPayloadManager.h"
#include "TaskExecutor.h"
#include "Timeline.h"
#include "TimelineEvent.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"
#include "UtilsText.h"
#include "WindowedPcmPower.h"

#include <cstring>

namespace
{
    const char* TAG = "Group";

    // Hexadecimal digits of the longest password the group accepts.
    constexpr size_t MAX_CRYPTO_PASSWORD_BYTES = 256;

    // The IV table's length grows with these bytes of the derived key (byte 3 is not counted, so
    // every node derives the same length).
    constexpr size_t IV_TABLE_BASE_BYTES = 8192;

    constexpr uint64_t PRESENCE_LEAVE_FLUSH_WAIT_MS = 50;
}

const uint16_t Group::PDGI_FLAG_JOINED = 1;
const uint16_t Group::PDGI_FLAG_CONNECTED = 2;
const uint16_t Group::PDGI_FLAG_RX_MUTED = 4;
const uint16_t Group::PDGI_FLAG_TX_MUTED = 8;

Group::Group()
{
    _txSmoothingTimerNotificationInterface._parent = this;
    _bridgingTimerNotificationInterface._parent = this;
    _dropAllIncomingPackets = Utils::getEnvBool("SONVEK_GROUP_DROP_ALL_INCOMING", false);
}

Group::~Group()
{
    // An armed expiry timer holds a reference, so none is armed by now.
    _inboundCheckTimer = 0;
    deleteAllInbounds();

    if (_pUriAudioInput != nullptr)
    {
        if (_pEngine != nullptr) _pEngine->destroyAudioInput(_pUriAudioInput);
        _pUriAudioInput->__release_a_reference();
        _pUriAudioInput = nullptr;
    }
    if (_pAudioInput != nullptr)
    {
        if (_pEngine != nullptr) _pEngine->destroyAudioInput(_pAudioInput);
        _pAudioInput->__release_a_reference();
        _pAudioInput = nullptr;
    }
    if (_pAudioOutput != nullptr)
    {
        if (_pEngine != nullptr) _pEngine->destroyAudioOutput(_pAudioOutput);
        _pAudioOutput->__release_a_reference();
        _pAudioOutput = nullptr;
    }

    clearEncryption();
    _leaves.clear();
    for (auto& n : _nodes)
    {
        delete n.second;
    }
    _nodes.clear();

    if (_txEvent != nullptr)
    {
        _txEvent->commit();
        _txEvent->__release_a_reference();
        _txEvent = nullptr;
    }
    if (_timeline != nullptr)
    {
        _timeline->__release_a_reference();
        _timeline = nullptr;
    }

    // A link the engine never tore down (a group released without leave) must not outlive its
    // receiver.
    if (_pEngine != nullptr)
    {
        tearDownDirectDatagramConnection();
    }

    closeCappers();

    delete _inputPcmPowerTracker;
    _inputPcmPowerTracker = nullptr;
    delete _outputPcmPowerTracker;
    _outputPcmPowerTracker = nullptr;

    removeAllTransmitters();

    if (_bridgingMixingTransmissionEntry._rtpState._encoder != nullptr)
    {
        _bridgingMixingTransmissionEntry._rtpState._encoder->stop();
        delete _bridgingMixingTransmissionEntry._rtpState._encoder;
        _bridgingMixingTransmissionEntry._rtpState._encoder = nullptr;
    }
}

bool Group::configure(const ConfigurationObjects::Group* cfg,
                      ConfigurationObjects::GroupCreationDetail::CreationStatus_t* status)
{
    typedef ConfigurationObjects::GroupCreationDetail Gcd;

    if (_dropAllIncomingPackets)
    {
        if (g_logger) g_logger->w(TAG, "------------->_dropAllIncomingPackets has been set to true, all incoming packets will be dropped");
    }

    rtpReset(&_groupRtpState);

    *status = Gcd::csUndefined;

    const ConfigurationObjects::Identity* identity = _pEngine->getEngineUserIdentity();
    _outboundPd.identity.nodeId = identity->nodeId;
    _outboundPd.identity.displayName = identity->displayName;
    _outboundPd.identity.userId = identity->userId;
    _outboundPd.identity.avatar = identity->avatar;

    _configuration = *cfg;

    if (_configuration.appTransport.enabled && _configuration.appTransport.id.empty())
    {
        if (g_logger) g_logger->e(TAG, "configure: app transport id '%s' is not valid", _configuration.appTransport.id.c_str());
        *status = Gcd::csInvalidTransport;
        return false;
    }

    if (!setupEncryption())
    {
        *status = Gcd::csCryptoFailure;
        return false;
    }

    if (_configuration.txAudio.noHdrExt)
    {
        _configuration.txAudio.initialHeaderBurst = 0;
        _configuration.txAudio.trailingHeaderBurst = 0;
    }

    const ConfigurationObjects::EnginePolicy* policy = _pEngine->getEnginePolicy();

    if (_configuration.type == ConfigurationObjects::Group::gtAudio)
    {
        TransmissionEntryRtpState_t& mix = _bridgingMixingTransmissionEntry._rtpState;
        rtpReset(&mix);
        mix._currentTxHeaderFlags = 0;

        if (_configuration.bridgeTargetOutputDetail.mode == ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMixedStream)
        {
            prepareMixedStreamHeader();
        }

        IEncoder* encoder = _pEngine->getRtpPayloadManager()->getEncoderByKey(_configuration.txAudio.internalKey,
                                                                               _configuration.txAudio.dtx);
        if (encoder == nullptr)
        {
            if (g_logger) g_logger->e(TAG, "{%p} configure: no mixing encoder for key %u", this, _configuration.txAudio.internalKey);
            return false;
        }
        encoder->setFramingMs(static_cast<uint16_t>(_configuration.txAudio.framingMs));
        encoder->setBlockCount(static_cast<uint16_t>(_configuration.txAudio.blockCount));
        encoder->start();
        mix._encoder = encoder;
        onAudioCaptureProvidedInfo(encoder->getPayloadType(), encoder->getRtpTsMultiplier(), encoder->getFramingMs(),
                                   encoder->getBlockCount(), encoder->getSmoothingTxMs());

        if (_configuration.txAudio.enabled && _configuration.txAudio.internalKey != 0)
        {
            if (_configuration.txAudio.framingMs < 10 || (_configuration.txAudio.framingMs % 10) != 0)
            {
                _configuration.txAudio.framingMs = 10;
            }

            if (_configuration.audio.enabled && _configuration.audio.inputId >= 0 && policy->audio.enabled)
            {
                _pAudioInput = _pEngine->createAudioInput(_configuration.audio.inputId);
                if (_pAudioInput != nullptr)
                {
                    _pAudioInput->__add_a_reference();
                }
                else
                {
                    if (g_logger) g_logger->e(TAG, "configure: cannot create an input instance for device %d", _configuration.audio.inputId);
                    *status = Gcd::csAudioInputFailure;
                }
            }
        }

        if (_configuration.audio.enabled && _configuration.audio.outputId >= 0 && policy->audio.enabled)
        {
            _pAudioOutput = _pEngine->createAudioOutput(_configuration.audio.outputId);
            if (_pAudioOutput == nullptr)
            {
                if (g_logger) g_logger->e(TAG, "configure: cannot create an output instance for device %d", _configuration.audio.outputId);
                *status = Gcd::csAudioOutputFailure;
                return false;
            }
            _pAudioOutput->__add_a_reference();
        }
    }

    if (_configuration.timeline.enabled)
    {
        _timeline = _pEngine->allocateTimeline(_id.c_str(), _configuration.name.c_str());
        if (_timeline == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "configure: timeline recording enabled but no timeline object available (likely disabled in engine policy)");
        }
    }

    if (_configuration.enableMulticastFailover && policy->networking.preventMulticastFailover)
    {
        if (g_logger) g_logger->w(TAG, "configure: multicast failover disabled due to engine policy preventMulticastFailover setting");
        _configuration.enableMulticastFailover = false;
    }

    for (ConfigurationObjects::Source& src : _configuration.ignoreSources)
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
                memset(src._internal_binary_nodeId, 0, sizeof(src._internal_binary_nodeId));
            }
        }
        if (!src.alias.empty())
        {
            memset(src._internal_binary_alias, ' ', sizeof(src._internal_binary_alias));
            memcpy(src._internal_binary_alias, src.alias.data(),
                   std::min(src.alias.size(), sizeof(src._internal_binary_alias)));
        }
    }

    return true;
}

void Group::prepareMixedStreamHeader()
{
    TransmissionEntryRtpState_t& mix = _bridgingMixingTransmissionEntry._rtpState;
    const ConfigurationObjects::AdvancedTxParams& p = _configuration.bridgeTargetOutputDetail.mixedStreamTxParams;
    uint8_t h = mix._currentTxHeaderFlags;

    mix._currentTxParams.flags = p.flags;
    mix._currentTxParams.priority = p.priority;
    mix._currentTxParams.includeNodeId = p.includeNodeId;
    if (p.includeNodeId)
    {
        h = 2;
        Utils::nodeIdFromString(_pEngine->getEngineUserIdentity()->nodeId.c_str(), &mix._txNodeId);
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
        memset(mix._txAlias.id, ' ', sizeof(mix._txAlias.id));
        size_t n = std::min(p.alias.size(), sizeof(mix._txAlias.id));
        if (p.receiverRxMuteForAliasSpecializer)
        {
            h |= 0x21;
            n = std::min<size_t>(n, 13);
            mix._txAlias.id[n] = 0;
            mix._txAlias.id[n + 1] = static_cast<uint8_t>(p.aliasSpecializer >> 8);
            mix._txAlias.id[n + 2] = static_cast<uint8_t>(p.aliasSpecializer & 0xff);
        }
        memcpy(mix._txAlias.id, p.alias.data(), n);
    }
    mix._currentTxHeaderFlags = h;
    memset(mix._currentTxHeaderBlock, 0, sizeof(mix._currentTxHeaderBlock));
    mix._sizeOfCurrentTxHeaderBlock = buildMixedStreamHeaderBlock();
}

bool Group::setupEncryption()
{
    clearEncryption();

    if (_configuration.cryptoPassword.empty())
    {
        return true;
    }

    std::vector<uint8_t> password((_configuration.cryptoPassword.size() / 2) + 1);
    size_t passwordBytes = 0;
    if (Crypto::doesCryptoPasswordPassSniffTest(_configuration.cryptoPassword.c_str())
        && (_configuration.cryptoPassword.size() / 2) <= MAX_CRYPTO_PASSWORD_BYTES)
    {
        passwordBytes = Utils::hexStringToBytes(_configuration.cryptoPassword.c_str(), password.data());
    }
    if (passwordBytes == 0)
    {
        if (g_logger) g_logger->e(TAG, "{%p} crypto password invalid", this);
        return false;
    }

    uint8_t key[32] = {};
    if (Crypto::aesKeyFromPassword(password.data(), passwordBytes, key) != sizeof(key))
    {
        if (g_logger) g_logger->e(TAG, "{%p} PBKDF2 algorithm failed", this);
        return false;
    }
    if (g_logger) g_logger->d(TAG, "{%p} crypto set", this);

    _pEncryptor = Crypto::newEncryptor(Crypto::Transformer::aes256Cbc, key, 256);
    _pDecryptor = Crypto::newDecryptor(Crypto::Transformer::aes256Cbc, key, 256);
    if (_pEncryptor == nullptr || _pDecryptor == nullptr)
    {
        if (g_logger) g_logger->e(TAG, (_pEncryptor == nullptr) ? "{%p} newEncryptor failed" : "{%p} newDecryptor failed", this);
        clearEncryption();
        return false;
    }

    if (!_configuration.lbCrypto)
    {
        return true;
    }

    const size_t tableBytes = IV_TABLE_BASE_BYTES + key[0] + key[1] + key[2] + key[4];
    const ConfigurationObjects::EnginePolicy* policy = _pEngine->getEnginePolicy();
    uint8_t* table = nullptr;
    if (!Crypto::createRandomBytesFromPassphrase(key, sizeof(key), tableBytes, &table,
                                                 policy->security.certificate.certificate.c_str(),
                                                 policy->security.certificate.key.c_str())
        || table == nullptr)
    {
        if (g_logger) g_logger->e(TAG, "{%p} createRandomBytesFromPassphrase failed", this);
        delete[] table;
        clearEncryption();
        return false;
    }
    _cryptoIvTable.assign(table, table + tableBytes);
    delete[] table;
    _pEncryptor->setIvTable(_cryptoIvTable.data(), _cryptoIvTable.size());
    _pDecryptor->setIvTable(_cryptoIvTable.data(), _cryptoIvTable.size());
    return true;
}

void Group::clearEncryption()
{
    delete _pEncryptor;
    _pEncryptor = nullptr;
    delete _pDecryptor;
    _pDecryptor = nullptr;
}

bool Group::reconfigure(const ConfigurationObjects::Group* cfg,
                        ConfigurationObjects::GroupReconfigurationDetail::ReconfigurationStatus_t* status)
{
    typedef ConfigurationObjects::GroupReconfigurationDetail Grd;

    AudioInput* newInput = nullptr;
    AudioOutput* newOutput = nullptr;
    bool inputFailed = false;
    const ConfigurationObjects::EnginePolicy* policy = _pEngine->getEnginePolicy();

    try
    {
        if (cfg->txAudio.enabled && cfg->audio.inputId >= 0)
        {
            if (_configuration.type != ConfigurationObjects::Group::gtAudio)
            {
                if (g_logger) g_logger->e(TAG, "reconfigure: cannot change audio device for a non-audio group");
                *status = Grd::rsGroupIsNotAudio;
                throw "Cannot change audio device for a non-audio group";
            }
            if (!_configuration.audio.enabled || !policy->audio.enabled)
            {
                if (g_logger) g_logger->e(TAG, "reconfigure: cannot change audio device due to audio enablement");
                *status = Grd::rsAudioDisabledForGroup;
                throw "Cannot change audio device due to audio enablement";
            }
            if (_tx)
            {
                if (g_logger) g_logger->e(TAG, "reconfigure: cannot change input device while transmitting");
                *status = Grd::rsAudioInputInUse;
                throw "Cannot change input device while transmitting";
            }
            newInput = _pEngine->createAudioInput(cfg->audio.inputId);
            if (newInput == nullptr)
            {
                if (g_logger) g_logger->e(TAG, "reconfigure: cannot create an input instance for device %d", cfg->audio.inputId);
                inputFailed = true;
            }
        }

        if (cfg->audio.outputId >= 0)
        {
            if (_configuration.type != ConfigurationObjects::Group::gtAudio)
            {
                if (g_logger) g_logger->e(TAG, "reconfigure: cannot change audio device for a non-audio group");
                *status = Grd::rsGroupIsNotAudio;
                throw "Cannot change audio device for a non-audio group";
            }
            if (!_configuration.audio.enabled || !policy->audio.enabled)
            {
                if (g_logger) g_logger->e(TAG, "reconfigure: cannot change audio device due to audio enablement");
                *status = Grd::rsAudioDisabledForGroup;
                throw "Cannot change audio device due to audio enablement";
            }
            newOutput = _pEngine->createAudioOutput(cfg->audio.outputId);
            if (newOutput == nullptr)
            {
                if (g_logger) g_logger->e(TAG, "reconfigure: cannot create an output instance for device %d", cfg->audio.outputId);
                *status = Grd::rsAudioOutputFailure;
                throw "Cannot create new output device";
            }
        }
    }
    catch (const char*)
    {
        if (newInput != nullptr) _pEngine->destroyAudioInput(newInput);
        if (newOutput != nullptr) _pEngine->destroyAudioOutput(newOutput);
        return false;
    }

    if (newInput != nullptr)
    {
        newInput->__add_a_reference();
        if (_pAudioInput != nullptr)
        {
            _pEngine->destroyAudioInput(_pAudioInput);
            _pAudioInput->__release_a_reference();
        }
        _pAudioInput = newInput;
    }

    if (newOutput != nullptr)
    {
        newOutput->__add_a_reference();
        if (_pAudioOutput != nullptr)
        {
            unregisterInboundsFromOutput();
            _pEngine->destroyAudioOutput(_pAudioOutput);
            _pAudioOutput->__release_a_reference();
        }
        _pAudioOutput = newOutput;
        registerInboundsWithOutput();
    }

    // The old microphone stays in use, so the caller must not be told the new one is.
    if (inputFailed)
    {
        *status = Grd::rsAudioInputFailure;
        return false;
    }

    *status = Grd::rsOk;
    return true;
}

bool Group::join()
{
    if (_joined)
    {
        _pEngine->onGroupJoined(_id.c_str(), nullptr);
        return true;
    }

    _joined = true;
    _leaving = false;
    _currentInboundProcessor = nullptr;
    _tsAtWhichToSwitchToMulticast = 0;
    _needNotificationOfRxEnded = false;
    _tsOfLastRxAudio = 0;
    _highestPriorityOfLastRxAudio = 0;
    _lastPdSendTs = 0;
    _nextPdSendTs = 0;
    _announceRequestMade = false;
    _lastRtpLogStatsTs = 0;
    _directDatagramConnectionState = csDown;
    _kxConnectionState = csDown;
    _lastSpeakerListSent.clear();
    _desiredLinkType = ltUnknown;
    _activeLinkType = ltUnknown;
    _jitterBufferHints = 0;
    _jitterBufferHintReports = 0;
    _jitterBufferHintMinLevelEma = 0;
    _jitterBufferHintMaxLevelEma = 0;
    _healthReport = ConfigurationObjects::GroupHealthReport();
    _lastHealthReportNotification = 0;
    _stickyTidValue = 0;
    _stickyTidLastChanged = 0;
    _lastPacketSentTs = 0;
    _txTraffic = ConfigurationObjects::TrafficCounter();
    _rxTraffic = ConfigurationObjects::TrafficCounter();
    _txTimerInvocations = 0;
    _groupRtpState._currentInitialHeaderBurst = 0;
    _groupRtpState._currentTrailingHeaderBurst = 0;
    _groupRtpState._currentTxStartedTs = 0;
    _groupRtpState._currentTxEndedTs = 0;

    if (!_leaves.empty())
    {
        _desiredLinkType = ltKestrix;
        for (LeafTracker_t& lt : _leaves)
        {
            _pEngine->connectLeaf(lt._leaf);
            lt._streamToken = lt._leaf->registerStream(this, lt._regKey.c_str(), _id.c_str(),
                                                       _configuration.rx.address.c_str(), _configuration.rx.port,
                                                       _configuration.tx.address.c_str(), _configuration.tx.port,
                                                       true, _configuration.securityLevel);
        }
        if (_configuration.enableMulticastFailover)
        {
            const uint64_t inMs = static_cast<uint64_t>(_configuration.multicastFailoverSecs) * 1000;
            _tsAtWhichToSwitchToMulticast = Utils::getTickMs() + inMs;
            if (g_logger) g_logger->d(TAG, "{%p} join - multicast failover scheduled in %llu ms", this,
                                      static_cast<unsigned long long>(inMs));
        }
    }
    else
    {
        _desiredLinkType = ltDirectDatagram;
        setupDirectDatagramConnection();
    }

    _activeLinkType = ltUnknown;

    _pEngine->onGroupJoined(_id.c_str(), nullptr);
    _pEngine->updatePresenceForGroup(_id.c_str());
    if (!_configuration.blockAdvertising)
    {
        _pEngine->advertiseGroup(_id.c_str(), _configuration.type, _configuration.rx.address.c_str(),
                                 _configuration.rx.port, _configuration.tx.address.c_str(), _configuration.tx.port);
    }

    openCappers();
    return true;
}

bool Group::leave(bool notify)
{
    _leaving = true;
    endTxTimer();
    cancelInboundCheckTimer();
    _pEngine->unadvertiseGroup(_id.c_str());

    if (!_joined)
    {
        if (notify)
        {
            _pEngine->onGroupLeft(_id.c_str(), nullptr);
        }
        _pEngine->updatePresenceForGroup(_id.c_str());
        return true;
    }

    if (_configuration.type == ConfigurationObjects::Group::gtPresence)
    {
        sendPresenceAnnouncement();
        if (!waitForOutboundFlush(PRESENCE_LEAVE_FLUSH_WAIT_MS))
        {
            if (g_logger) g_logger->w(TAG, "{%p} leave exceeded wait time of %llu milliseconds waiting for outbound flush",
                                      this, static_cast<unsigned long long>(PRESENCE_LEAVE_FLUSH_WAIT_MS));
        }
    }
    else if (_configuration.type == ConfigurationObjects::Group::gtAudio)
    {
        endTx(ConfigurationObjects::GroupTxDetail::txsTxEnded);
    }

    _joined = false;
    _directDatagramConnectionState = csDown;
    _kxConnectionState = csDown;
    // The leave reports the disconnection itself: the closing sockets' own notices, which arrive
    // later on the link tasks, must not report it again.
    _activeLinkType = ltUnknown;

    unregisterInboundsFromOutput();

    tearDownDirectDatagramConnection();
    tearDownKestrixConnection();

    if (_configuration.type == ConfigurationObjects::Group::gtPresence)
    {
        for (auto& n : _nodes)
        {
            _pEngine->onGroupNodeUndiscovered(_id.c_str(), n.second->_json.c_str(), nullptr);
            delete n.second;
        }
        _nodes.clear();
    }

    deleteAllInbounds();

    if (notify)
    {
        _pEngine->onGroupLeft(_id.c_str(), nullptr);
        _pEngine->onGroupDisconnected(_id.c_str(), nullptr);
    }

    _pEngine->updatePresenceForGroup(_id.c_str());

    releaseTxSmoothingQueue();

    closeCappers();
    return true;
}

void Group::performHousekeeping()
{
    const uint64_t now = Utils::getTickMs();

    if (_joined && _tsAtWhichToSwitchToMulticast != 0 && _tsAtWhichToSwitchToMulticast <= now)
    {
        if (g_logger) g_logger->d(TAG, "{%p} %s failing over to multicast operation", this, _id.c_str());
        _tsAtWhichToSwitchToMulticast = 0;
        // A failover from an earlier outage may still have its connection up: replacing the
        // members would leave those sockets running with nobody to stop them.
        if (_pSocketConnection != nullptr || _pRtcpSocketConnection != nullptr || _pPrioritySocketConnection != nullptr)
        {
            tearDownDirectDatagramConnection();
            _directDatagramConnectionState = csDown;
        }
        setupDirectDatagramConnection();
    }

    if (_configuration.type == ConfigurationObjects::Group::gtAudio)
    {
        expireRtcpCnames(now);
    }

    if (_configuration.type == ConfigurationObjects::Group::gtPresence)
    {
        dropStaleNodes(now);
    }

    if (_joined && isActiveLinkConnected() && !_configuration.presence.listenOnly && _nextPdSendTs <= now)
    {
        sendPresenceAnnouncement();
    }

    removeZombieInbounds(now);
    removeStaleTransmitters(now);
}

void Group::onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event)
{
    AudioInput* input = dynamic_cast<AudioInput*>(entity);
    __add_a_reference();
    if (input != nullptr) input->__add_a_reference();

    bool posted = _te->submit("onAudioEntityNotification", [this, input, event]() {
        runAudioEntityNotification(event);
        if (input != nullptr) input->__release_a_reference();
        __release_a_reference();
    });
    if (!posted)
    {
        if (input != nullptr) input->__release_a_reference();
        __release_a_reference();
    }
}

void Group::runAudioEntityNotification(NotificationEvent_t event)
{
    switch (event)
    {
        case neNone:
            if (g_logger) g_logger->d(TAG, "onAudioEntityNotification: neNone");
            break;
        case neStartFailed:
            if (g_logger) g_logger->e(TAG, "onAudioEntityNotification: neStartFailed - cannot subscribe to audio uri");
            endTx(ConfigurationObjects::GroupTxDetail::txsTxEndedWithFailure);
            break;
        case neStarted:
            if (g_logger) g_logger->d(TAG, "onAudioEntityNotification: neStarted");
            break;
        case neStopped:
            if (g_logger) g_logger->d(TAG, "onAudioEntityNotification: neStopped");
            endTx(ConfigurationObjects::GroupTxDetail::txsTxEnded);
            break;
        case nePlaybackCompleted:
            if (g_logger) g_logger->d(TAG, "onAudioEntityNotification: nePlaybackCompleted");
            endTx(ConfigurationObjects::GroupTxDetail::txsTxEnded);
            break;
    }
}

bool Group::transformToTransport(IPooledPacket*)
{
    return true;
}

bool Group::transformFromTransport(const uint8_t*, size_t, bool* transformed)
{
    *transformed = false;
    return true;
}

ssize_t Group::onPacketTransformerRequest(int, const uint8_t*, size_t, uint8_t*, size_t)
{
    return 0;
}
