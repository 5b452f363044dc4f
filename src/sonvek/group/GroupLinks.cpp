// How a group reaches the other members: its direct datagram connection (with the RTCP presence
// and priority side sockets) or its streams on shared relay links, which link is active, the
// multicast failover while the relays stay down, and the packet capture files.

#include "Group.h"

#include "IDatagramSocketConnection.h"
#include "IGroupEngine.h"
#include "ILogger.h"
#include "Leaf.h"
#include "PCapper.h"
#include "ReferencedBuffer.h"
#include "TaskExecutor.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"
#include "UtilsNet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    const char* TAG = "Group";

    constexpr uintptr_t CTX_MAIN = 0;
    constexpr uintptr_t CTX_RTCP_PRESENCE = 1;
    constexpr uintptr_t CTX_PRIORITY = 2;

    const char* reasonText(IStreamNotifications::DisconnectedReason_t reason)
    {
        switch (reason)
        {
            case IStreamNotifications::drNoReason: return "NoReason";
            case IStreamNotifications::drNoLink: return "NoLink";
            case IStreamNotifications::drUnregistered: return "Unregistered";
            case IStreamNotifications::drNotAllowed: return "NotAllowed";
            case IStreamNotifications::drGeneralDenial: return "GeneralDenial";
        }
        return "";
    }

    bool isAddressText(const std::string& s)
    {
        return Utils::isIpv4Address(s.c_str()) || Utils::isIpv6Address(s.c_str());
    }

    // A group id or file prefix may come from the network (discovered groups): it becomes a path
    // part only when it cannot leave the capture directory or hide in it.
    bool isSafePathPart(const std::string& s, bool allowEmpty)
    {
        if (s.empty())
        {
            return allowEmpty;
        }
        if (s[0] == '.' || s.find("..") != std::string::npos)
        {
            return false;
        }
        for (unsigned char c : s)
        {
            if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
            {
                return false;
            }
        }
        return true;
    }

    // The directory must be ours and real: a link planted in its place would move the capture.
    bool isPlainDirectory(const std::string& dir)
    {
        struct stat st;
        return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    }

    // An existing entry under the capture name that is not a plain file (a link, a fifo) is refused.
    bool mayWriteFile(const std::string& path)
    {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
        {
            return errno == ENOENT;
        }
        return S_ISREG(st.st_mode);
    }
}

void Group::addLeaf(Leaf* leaf, const char* regKey)
{
    LeafTracker_t lt;
    lt._leaf = leaf;
    lt._regKey = (regKey != nullptr) ? regKey : "";
    lt._streamToken = 0;
    _leaves.push_back(lt);
}

void Group::getLeaves(std::list<Leaf*>& leaves)
{
    for (const LeafTracker_t& lt : _leaves)
    {
        leaves.push_back(lt._leaf);
    }
}

void Group::setupDirectDatagramConnection()
{
    const ConfigurationObjects::GroupAppTransport& at = _configuration.appTransport;
    if (at.enabled && at.id == "blackhole")
    {
        return;
    }

    const std::string usage = "GRP:" + _id;
    const int rejoinSecs = _pEngine->getEnginePolicy()->networking.multicastRejoinSecs;

    _pSocketConnection = _pEngine->createDirectDatagramSocketConnection(at.id.c_str(), usage.c_str(),
                                                                        IDatagramSocketConnection::pktPacket, this,
                                                                        CTX_MAIN);
    if (_pSocketConnection == nullptr)
    {
        if (g_logger) g_logger->f(TAG, "cannot create direct datagram socket connection for '%s'", at.id.c_str());
        return;
    }

    _pSocketConnection->setMulticastRejoinSecs(rejoinSecs);
    _pSocketConnection->setInterfaceName(_configuration.interfaceName.c_str());
    _pSocketConnection->setRxAddress(_configuration.rx.address.c_str());
    _pSocketConnection->setRxPort(_configuration.rx.port);
    _pSocketConnection->setTxAddress(_configuration.tx.address.c_str());
    _pSocketConnection->setTxPort(_configuration.tx.port);
    _pSocketConnection->setTxPriority(_configuration.txOptions.priority);
    _pSocketConnection->setTxTtl(_configuration.txOptions.ttl);
    _pCurrentTxUdpSocketConnection = _pSocketConnection;
    _pSocketConnection->start();

    if (at.enabled)
    {
        return;
    }

    if (isAddressText(_configuration.rtcpPresenceRx.address))
    {
        _pRtcpSocketConnection = _pEngine->createDirectDatagramSocketConnection(nullptr, usage.c_str(),
                                                                                IDatagramSocketConnection::pktPacket,
                                                                                this, CTX_RTCP_PRESENCE);
        if (_pRtcpSocketConnection != nullptr)
        {
            _pRtcpSocketConnection->setMulticastRejoinSecs(rejoinSecs);
            _pRtcpSocketConnection->setInterfaceName(_configuration.interfaceName.c_str());
            _pRtcpSocketConnection->setRxAddress(_configuration.rtcpPresenceRx.address.c_str());
            _pRtcpSocketConnection->setRxPort(_configuration.rtcpPresenceRx.port);
            _pRtcpSocketConnection->start();
        }
    }

    const ConfigurationObjects::GroupPriorityTranslation& pt = _configuration.priorityTranslation;
    if (isAddressText(pt.rx.address))
    {
        _pPrioritySocketConnection = _pEngine->createDirectDatagramSocketConnection(nullptr, usage.c_str(),
                                                                                    IDatagramSocketConnection::pktPacket,
                                                                                    this, CTX_PRIORITY);
        if (_pPrioritySocketConnection != nullptr)
        {
            _pPrioritySocketConnection->setMulticastRejoinSecs(rejoinSecs);
            _pPrioritySocketConnection->setInterfaceName(_configuration.interfaceName.c_str());
            _pPrioritySocketConnection->setRxAddress(pt.rx.address.c_str());
            _pPrioritySocketConnection->setRxPort(pt.rx.port);
            _pPrioritySocketConnection->setTxAddress(pt.tx.address.c_str());
            _pPrioritySocketConnection->setTxPort(pt.tx.port);
            _pPrioritySocketConnection->start();
        }
    }
}

void Group::tearDownDirectDatagramConnection()
{
    if (_pPrioritySocketConnection != nullptr)
    {
        _pEngine->removeDirectDatagramSocketConnection(_pPrioritySocketConnection);
    }
    if (_pRtcpSocketConnection != nullptr)
    {
        _pEngine->removeDirectDatagramSocketConnection(_pRtcpSocketConnection);
    }
    if (_pSocketConnection != nullptr)
    {
        _pEngine->removeDirectDatagramSocketConnection(_pSocketConnection);
    }
    _pPrioritySocketConnection = nullptr;
    _pRtcpSocketConnection = nullptr;
    _pSocketConnection = nullptr;
    _pCurrentTxUdpSocketConnection = nullptr;
}

void Group::tearDownKestrixConnection()
{
    for (LeafTracker_t& lt : _leaves)
    {
        if (lt._streamToken != 0)
        {
            lt._leaf->unregisterStream(lt._streamToken);
            lt._streamToken = 0;
        }
        _pEngine->disconnectLeaf(lt._leaf);
    }
}

bool Group::isActiveLinkConnected()
{
    if (!_joined)
    {
        return false;
    }
    return (_activeLinkType == ltDirectDatagram && _directDatagramConnectionState == csUp)
           || (_activeLinkType == ltKestrix && _kxConnectionState == csUp);
}

std::string Group::connectionDetailJson(ConfigurationObjects::GroupConnectionDetail::ConnectionType_t type,
                                        const std::string& peer, bool asFailover, const std::string& reason) const
{
    ConfigurationObjects::GroupConnectionDetail d;
    d.id = _id;
    d.connectionType = type;
    d.peer = peer;
    d.asFailover = asFailover;
    d.reason = reason;
    return d.serializeWrapped(-1);
}

std::string Group::directPeer()
{
    return (_pSocketConnection != nullptr) ? _pSocketConnection->getDescriptor() : std::string();
}

bool Group::postLinkTask(const char* name, std::function<void()> fn)
{
    __add_a_reference();
    bool posted = _te->submit(name, [this, fn]() {
        fn();
        __release_a_reference();
    });
    if (!posted)
    {
        __release_a_reference();
    }
    return posted;
}

bool Group::onPacketReceiverConnected(uintptr_t ctx)
{
    if (g_logger) g_logger->d(TAG, "{%p} packet receiver is connected, ctx=%p", this, reinterpret_cast<void*>(ctx));
    if (ctx == CTX_MAIN)
    {
        postLinkTask("onPacketReceiverConnected", [this]() { runPacketReceiverConnected(); });
    }
    return true;
}

bool Group::onPacketReceiverConnectFailed(uintptr_t ctx)
{
    if (g_logger) g_logger->w(TAG, "{%p} packet receiver connection failed, ctx=%p", this, reinterpret_cast<void*>(ctx));
    if (ctx == CTX_MAIN)
    {
        postLinkTask("onPacketReceiverConnectFailed", [this]() { runPacketReceiverConnectFailed(); });
    }
    return true;
}

bool Group::onPacketReceiverDisconnected(uintptr_t ctx)
{
    if (g_logger) g_logger->d(TAG, "{%p} packet receiver disconnected, ctx=%p", this, reinterpret_cast<void*>(ctx));
    if (ctx == CTX_MAIN)
    {
        postLinkTask("onPacketReceiverDisconnected", [this]() { runPacketReceiverDisconnected(); });
    }
    return true;
}

ReferencedBuffer* Group::onPacketReceiverAllocateReferencedBuffer(uintptr_t, const uint8_t* bytes, size_t size)
{
    return _pEngine->allocateInboundReferencedBuffer(bytes, size);
}

void Group::announceIfPresenceGroup()
{
    if (_configuration.type == ConfigurationObjects::Group::gtPresence)
    {
        if (_configuration.presence.reduceImmediacy)
        {
            hastenPresenceAnnouncement();
        }
        else
        {
            sendPresenceAnnouncement();
        }
    }
}

void Group::runPacketReceiverConnected()
{
    if (_configuration.enableMulticastFailover && _kxConnectionState == csUp)
    {
        tearDownDirectDatagramConnection();
        return;
    }
    _directDatagramConnectionState = csUp;
    _activeLinkType = ltDirectDatagram;
    _pEngine->onGroupConnected(_id.c_str(),
                               connectionDetailJson(ConfigurationObjects::GroupConnectionDetail::ctDirectDatagram,
                                                    directPeer(), _desiredLinkType == ltKestrix, "").c_str());
    _pEngine->updatePresenceForGroup(_id.c_str());
    announceIfPresenceGroup();
}

void Group::runPacketReceiverConnectFailed()
{
    _directDatagramConnectionState = csDown;
    _pEngine->onGroupConnectFailed(_id.c_str(),
                                   connectionDetailJson(ConfigurationObjects::GroupConnectionDetail::ctDirectDatagram,
                                                        directPeer(), _desiredLinkType == ltKestrix, "").c_str());
    _pEngine->updatePresenceForGroup(_id.c_str());
}

void Group::runPacketReceiverDisconnected()
{
    _directDatagramConnectionState = csDown;
    if (_joined && _activeLinkType == ltDirectDatagram)
    {
        _pEngine->onGroupDisconnected(_id.c_str(),
                                      connectionDetailJson(ConfigurationObjects::GroupConnectionDetail::ctDirectDatagram,
                                                           directPeer(), _desiredLinkType == ltKestrix, "").c_str());
    }
    _pEngine->updatePresenceForGroup(_id.c_str());
    _lastPdSendTs = 0;
    _nextPdSendTs = 0;
    _announceRequestMade = false;
}

void Group::onStreamConnected(Leaf* leaf, uint16_t token)
{
    if (g_logger) g_logger->d(TAG, "{%p} onStreamConnected %u", leaf, static_cast<unsigned>(token));
    std::string peer = leaf->getDescriptor();
    postLinkTask("onStreamConnected", [this, peer]() { runStreamConnected(peer); });
}

void Group::onStreamDisconnected(Leaf* leaf, uint16_t token, DisconnectedReason_t reason)
{
    if (g_logger) g_logger->d(TAG, "{%p} onStreamDisconnected %u - reason %d", leaf, static_cast<unsigned>(token),
                              static_cast<int>(reason));
    std::string peer = leaf->getDescriptor();
    postLinkTask("onStreamDisconnected", [this, peer, reason]() { runStreamDisconnected(peer, reason); });
}

void Group::onStreamBlobReceived(Leaf*, uint16_t, uint8_t* bytes, size_t size)
{
    ReferencedBuffer* rb = _pEngine->allocateInboundReferencedBuffer(bytes, size);
    if (rb != nullptr)
    {
        onPacketReceived(CTX_MAIN, rb);
    }
}

void Group::runStreamConnected(const std::string& peer)
{
    typedef ConfigurationObjects::GroupConnectionDetail Gcd;

    _kxConnectionState = csUp;
    _tsAtWhichToSwitchToMulticast = 0;
    if (_activeLinkType == ltDirectDatagram)
    {
        _pEngine->onGroupDisconnected(_id.c_str(), connectionDetailJson(Gcd::ctDirectDatagram, directPeer(),
                                                                        _desiredLinkType == ltKestrix, "").c_str());
    }
    _activeLinkType = ltKestrix;
    tearDownDirectDatagramConnection();
    _directDatagramConnectionState = csDown;
    _pEngine->onGroupConnected(_id.c_str(), connectionDetailJson(Gcd::ctKestrix, peer, false, "").c_str());
    _pEngine->updatePresenceForGroup(_id.c_str());
    announceIfPresenceGroup();
}

void Group::runStreamDisconnected(const std::string& peer, DisconnectedReason_t reason)
{
    _kxConnectionState = csDown;
    if (_configuration.enableMulticastFailover && _joined && !_leaving)
    {
        const uint64_t inMs = static_cast<uint64_t>(_configuration.multicastFailoverSecs) * 1000;
        _tsAtWhichToSwitchToMulticast = Utils::getTickMs() + inMs;
        if (g_logger) g_logger->d(TAG, "{%p} onStreamDisconnected - multicast failover scheduled in %llu ms", this,
                                  static_cast<unsigned long long>(inMs));
    }
    else
    {
        _tsAtWhichToSwitchToMulticast = 0;
    }
    if (_activeLinkType == ltKestrix)
    {
        _pEngine->onGroupDisconnected(_id.c_str(),
                                      connectionDetailJson(ConfigurationObjects::GroupConnectionDetail::ctKestrix, peer,
                                                           false, reasonText(reason)).c_str());
    }
    _pEngine->updatePresenceForGroup(_id.c_str());
    _lastPdSendTs = 0;
    _nextPdSendTs = 0;
    _announceRequestMade = false;
}

PCapper* Group::openCapper(const std::string& dir, const std::string& prefix, const char* direction, uint32_t maxMb)
{
    const std::string path = dir + "/" + prefix + direction + ".pcap";
    if (!isSafePathPart(prefix, true) || !mayWriteFile(path))
    {
        if (g_logger) g_logger->e(TAG, "cannot open %s packet capture file '%s'", direction, path.c_str());
        return nullptr;
    }
    PCapper* capper = new PCapper();
    if (!capper->open(path.c_str(), true, maxMb))
    {
        if (g_logger) g_logger->e(TAG, "cannot open %s packet capture file '%s'", direction, path.c_str());
        capper->close();
        delete capper;
        return nullptr;
    }
    if (g_logger) g_logger->i(TAG, "{%p} capturing %s to '%s'", this, direction, path.c_str());
    return capper;
}

void Group::openCappers()
{
    const bool rx = _configuration.rxCapture.enabled;
    const bool tx = _configuration.txCapture.enabled;
    if (!rx && !tx)
    {
        return;
    }

    const std::string& dataDir = _pEngine->getEnginePolicy()->dataDirectory;
    if (dataDir.empty() || !isSafePathPart(_id, false))
    {
        if (g_logger) g_logger->e(TAG, "{%p} capture refused: group id '%s' cannot name a capture directory", this,
                                  _id.c_str());
        return;
    }

    const std::string dir = dataDir + "/" + "capture" + "/" + _id;
    if (!Utils::makePath(dir.c_str(), 0700) || !isPlainDirectory(dir))
    {
        if (g_logger) g_logger->e(TAG, "{%p} capture refused: '%s' is not a usable directory", this, dir.c_str());
        return;
    }

    if (rx && _rxCapper == nullptr)
    {
        _rxCapper = openCapper(dir, _configuration.rxCapture.filePrefix, "rx", _configuration.rxCapture.maxMb);
    }
    if (tx && _txCapper == nullptr)
    {
        _txCapper = openCapper(dir, _configuration.txCapture.filePrefix, "tx", _configuration.txCapture.maxMb);
    }
}

void Group::closeCappers()
{
    if (_rxCapper != nullptr)
    {
        _rxCapper->close();
        delete _rxCapper;
        _rxCapper = nullptr;
    }
    if (_txCapper != nullptr)
    {
        _txCapper->close();
        delete _txCapper;
        _txCapper = nullptr;
    }
}
