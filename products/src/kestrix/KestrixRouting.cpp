// Stream registration: the token space, the map from stream keys to tokens, the routing map that
// lists who receives each stream, and the roads in and out of it.
#include "Kestrix.h"

#include "Connection.h"
#include "CryptoSignatures.h"
#include "Log.h"
#include "Platform.h"
#include "ProtocolUtils.h"
#include "ReferencedBuffer.h"
#include "UtilsText.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace
{
    const char* const TAG = "Kestrix";
    // Caps the size of _reflectors; the stream that would need the 251st is still registered, just
    // without a reflector.
    constexpr size_t MAX_REFLECTORS = 250;

    std::string safe(const char* s)
    {
        return (s != nullptr) ? std::string(s) : std::string();
    }

    // A refusal that leaves the registration wired must take back only what this request added.
    struct RegistrationRefusal
    {
        const char* text;
    };
}

// Returns the token id already holds, or draws a free one from 1 to 65535; 0 means none is left.
// _usedTokens and _streamTokens must change together, here and in removeToken, or a token would be
// lost or given to two streams. The id is compared exactly as given.
uint16_t Kestrix::createTokenForId(const char* id, bool* pIsNew)
{
    if (pIsNew != nullptr) *pIsNew = false;
    auto it = _streamTokens.find(id);
    if (it != _streamTokens.end())
    {
        return it->second;
    }
    // Every value is tried at most once: with all 65535 in use there is no token to hand out.
    for (uint32_t tries = 0; tries < 65535; tries++)
    {
        // The search resumes after the last token handed out, so a freed token is not reused until
        // the counter comes round to it. With _nextToken at 4 and tokens 5 and 6 in use, the loop
        // passes over both and hands out 7.
        _nextToken = static_cast<uint16_t>(_nextToken + 1);
        if (_nextToken == 0)
        {
            // 65535 + 1 wraps to 0 in the cast, and 0 means "no token" to callers, so the count
            // goes on from 1.
            _nextToken = 1;
        }
        if (_usedTokens.count(_nextToken) == 0)
        {
            _usedTokens.insert(_nextToken);
            _streamTokens[id] = _nextToken;
            if (pIsNew != nullptr) *pIsNew = true;
            return _nextToken;
        }
    }
    return 0;
}

// Frees the token for reuse and forgets its stream key. A token belongs to one key at most, so the
// scan stops at the first match; an unknown token changes nothing.
void Kestrix::removeToken(uint16_t streamToken)
{
    _usedTokens.erase(streamToken);
    for (auto it = _streamTokens.begin(); it != _streamTokens.end(); ++it)
    {
        if (it->second == streamToken)
        {
            _streamTokens.erase(it);
            break;
        }
    }
}

// Reverse lookup by scanning the map, so its cost grows with the number of streams. An unknown
// token gives an empty string.
std::string Kestrix::getKeyForStreamToken(uint16_t token)
{
    for (const auto& kv : _streamTokens)
    {
        if (kv.second == token)
        {
            return kv.first;
        }
    }
    return std::string();
}

// True means only that the task was queued; the outcome reaches the far end in the reply that
// internal_onRegisterStream sends.
bool Kestrix::onRegisterStream(uint64_t connectionId, uint32_t txn, const char* leafId, const char* deviceId,
                               const char* nodeId, const char* streamId, uint16_t remoteToken, const char* mcRxAddr,
                               int mcRxPort, const char* mcTxAddr, int mcTxPort, bool forwardToUnicastMesh,
                               uint32_t securityLevel)
{
    try
    {
        // The task may run after the caller's buffers are gone, so the lambda carries its own
        // copies. Nulls turn into empty strings here, which the leaf and stream checks then
        // refuse.
        std::string l = safe(leafId), d = safe(deviceId), n = safe(nodeId), s = safe(streamId), rx = safe(mcRxAddr),
                    tx = safe(mcTxAddr);
        if (_te.submit(
                "onRegisterStream",
                [this, connectionId, txn, l, d, n, s, remoteToken, rx, mcRxPort, tx, mcTxPort, forwardToUnicastMesh,
                 securityLevel]() {
                    internal_onRegisterStream(connectionId, txn, l.c_str(), d.c_str(), n.c_str(), s.c_str(),
                                              remoteToken, rx.c_str(), mcRxPort, tx.c_str(), mcTxPort,
                                              forwardToUnicastMesh, securityLevel, nullptr);
                },
                TaskExecutor::QF_LOW_PRIORITY, 0, OPS_BUCKET_REGISTRATIONS))
        {
            return true;
        }
        LOG_F(TAG, "TaskExecutor enqueue failure for onRegisterStream()");
    }
    catch (...)
    {
    }
    return false;
}

bool Kestrix::onUnregisterStream(uint64_t connectionId, uint32_t txn, uint16_t streamToken)
{
    if (_te.submit(
            "onUnregisterStream",
            [this, connectionId, txn, streamToken]() { internal_onUnregisterStream(connectionId, txn, streamToken); },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, OPS_BUCKET_REGISTRATIONS))
    {
        return true;
    }
    LOG_F(TAG, "TaskExecutor enqueue failure for onUnregisterStream()");
    return false;
}

// Signs the two tokens followed by the connection's key material, which ties the signature to this
// connection as well as to the token pair. sigHex is written only once signing has succeeded.
bool Kestrix::signRegistration(IConnection* connection, uint16_t clientToken, uint16_t serverToken, std::string& sigHex)
{
    std::vector<uint8_t> src;
    // Low byte first, whatever the host's byte order: client token 0x1234 and server token 0x0005
    // give 34 12 05 00. Whoever checks the signature has to rebuild the same bytes, so the layout
    // cannot change on one side alone.
    src.push_back(static_cast<uint8_t>(clientToken & 0xFF));
    src.push_back(static_cast<uint8_t>(clientToken >> 8));
    src.push_back(static_cast<uint8_t>(serverToken & 0xFF));
    src.push_back(static_cast<uint8_t>(serverToken >> 8));
    const uint8_t* km = connection->getConnectionKeyMaterialBuffer();
    src.insert(src.end(), km, km + connection->getConnectionKeyMaterialSize());

    SSL_CTX* ctx = connection->getSslCtx();
    if (ctx == nullptr)
    {
        ctx = getSslCtxForForName("*");
    }
    // Both pointers are lent by the context, which still owns them, so neither is freed here.
    X509* cert = (ctx != nullptr) ? SSL_CTX_get0_certificate(ctx) : nullptr;
    EVP_PKEY* key = (ctx != nullptr) ? SSL_CTX_get0_privatekey(ctx) : nullptr;
    if (cert == nullptr || key == nullptr)
    {
        return false;
    }
    uint8_t* sig = nullptr;
    size_t sigLen = 0;
    std::string err;
    if (!Crypto::signUsingCertificate(src.data(), src.size(), cert, key, &sig, &sigLen, err))
    {
        delete[] sig;
        return false;
    }
    sigHex = Utils::bytesToHexString(sig, sigLen);
    delete[] sig;
    return !sigHex.empty();
}

// False means only that the connection was gone by the time the task ran; a refused request still
// returns true, with the reason in the reply. Refusals are thrown so that the catch blocks can
// clear a half-filled reply before the reason goes in.
bool Kestrix::internal_onRegisterStream(uint64_t connectionId, uint32_t txn, const char* leafId, const char* deviceId,
                                        const char* nodeId, const char* streamId, uint16_t remoteToken,
                                        const char* mcRxAddr, int mcRxPort, const char* mcTxAddr, int mcTxPort,
                                        bool forwardToUnicastMesh, uint32_t securityLevel, uint16_t* pServerToken)
{
    _te.addToCounter(qocConnection, 1);
    auto cit = _connections.find(connectionId);
    if (cit == _connections.end())
    {
        return false;
    }
    IConnection* connection = cit->second;
    LOG_D(TAG, "onRegisterStream(%llu, '%s', ''%s', %s', '%s', %u, %s, %d, %s, %d, %d)",
          (unsigned long long)connectionId, leafId, deviceId, nodeId, streamId, (unsigned)remoteToken,
          mcRxAddr, mcRxPort, mcTxAddr, mcTxPort, forwardToUnicastMesh ? 1 : 0);

    ProtocolUtils::OutboundMessage reply(_bufferPool, connection, ProtocolUtils::registerStream_Response);
    try
    {
        // The checks from here to wireUpRegistration come before anything is wired, so their
        // refusals have nothing to undo.
        if (leafId == nullptr || leafId[0] == 0) throw RegistrationRefusal{"No leaf"};
        if (streamId == nullptr || streamId[0] == 0) throw RegistrationRefusal{"No stream"};
        std::string key(streamId);
        // Streams are keyed in upper case, so "ab1" and "AB1" share one token and one routing
        // entry. The unsigned char parameter matters: toupper is undefined for most negative
        // values.
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return (char)toupper(c); });
        if (securityLevel > _configuration.maxSecurityLevel)
        {
            LOG_W(TAG, "onRegisterStream denying registration of %s due to its security classification level of %u",
                  key.c_str(), (unsigned)securityLevel);
            throw RegistrationRefusal{"SecurityClassificationLevelTooHigh"};
        }
        if (!isGroupAllowed(key.c_str()))
        {
            LOG_W(TAG, "onRegisterStream will NOT allow %s", key.c_str());
            throw RegistrationRefusal{"NotAllowed"};
        }
        try
        {
            checkExtendedGroupRestrictions(dynamic_cast<Connection*>(connection), key.c_str());
        }
        catch (const char* refusal)
        {
            // The check reports a refusal by throwing plain text; wrapped like this, it reaches
            // the far end as the result instead of ending up as "General failure".
            throw RegistrationRefusal{refusal};
        }
        LOG_D(TAG, "onRegisterStream will allow %s", key.c_str());

        // Whether this request lists the connection anew: only then may a failure take it back out.
        uint16_t knownToken = 0;
        auto kt = _streamTokens.find(key);
        if (kt != _streamTokens.end()) knownToken = kt->second;
        // Must be read before wireUpRegistration, which adds the token to the connection. If a
        // connection repeats a registration and signing fails the second time, wasListed is true
        // and the first registration stays; without this test the failed repeat would cancel it.
        bool wasListed = knownToken != 0 && connection->hasStreamToken(knownToken);

        SendSubscriptionToPeersType_t sstp = subNone;
        uint16_t serverToken = wireUpRegistration(key.c_str(), false, connection, &sstp, mcRxAddr, mcRxPort, mcTxAddr,
                                                  mcTxPort, 0, nullptr, nullptr,
                                                  ConfigurationObjects::KestrixReflector::drNone);
        if (serverToken == 0)
        {
            throw RegistrationRefusal{"General failure"};
        }
        if (pServerToken != nullptr) *pServerToken = serverToken;

        reply.put("result", "OK");
        reply.put("clientToken", remoteToken);
        reply.put("serverToken", serverToken);
        if (!connection->doesPeerSupportNoMessageSigning() && !_configuration.disableMessageSigning)
        {
            std::string sigHex;
            if (!signRegistration(connection, remoteToken, serverToken, sigHex))
            {
                LOG_E(TAG, "failed to sign registration message");
                // An unsigned answer is refused; so is the wiring it would have confirmed.
                if (!wasListed)
                {
                    // removeConnectionStreamToken gives up the routing entry's reference and goes
                    // on using the connection, so an extra one is held until both removals are
                    // done.
                    connection->__add_a_reference();
                    removeConnectionStreamToken(connection, serverToken);
                    connection->removeStreamToken(serverToken);
                    connection->__release_a_reference();
                }
                throw RegistrationRefusal{"General failure"};
            }
            reply.put("sig", sigHex.c_str());
        }
        // Peers hear of the stream only after signing has succeeded, so a registration undone
        // above was not announced by this request. wireUpRegistration sets subAll on entry, so a
        // repeated registration is announced again.
        if (sstp != subNone)
        {
            sendStreamTokenSubscriptionToPeers(key.c_str(), serverToken, connection, sstp);
        }
    }
    catch (const RegistrationRefusal& r)
    {
        reply.clear();
        reply.put("result", r.text);
        reply.put("clientToken", remoteToken);
    }
    catch (...)
    {
        reply.clear();
        reply.put("result", "General failure");
        reply.put("clientToken", remoteToken);
    }
    _txPackets++;
    _txBytes += reply.send(txn);
    return true;
}

// Gets the stream's token, finds or creates its routing entry, lists the connection and attaches a
// multicast reflector where allowed. It can be called repeatedly for one stream, since each step
// tests what is already there. A null connection sets up the route without listing anyone. Returns
// 0, with nothing wired, when no token is free.
uint16_t Kestrix::wireUpRegistration(const char* key, bool isStatic, IConnection* connection,
                                     SendSubscriptionToPeersType_t* pSendSubscriptionToPeersType, const char* mcRxAddr,
                                     int mcRxPort, const char* mcTxAddr, int mcTxPort, uint16_t peerToken,
                                     const char* mcInterfaceName,
                                     const std::vector<ConfigurationObjects::NetworkAddress>* pAdditionalTx,
                                     ConfigurationObjects::KestrixReflector::DirectionRestriction_t reflectorDirectionRestriction)
{
    if (pSendSubscriptionToPeersType != nullptr) *pSendSubscriptionToPeersType = subAll;
    bool newRegistration = false;
    uint16_t token = createTokenForId(key, &newRegistration);
    if (token == 0)
    {
        LOG_E(TAG, "no stream token is free for %s", key);
        return 0;
    }
    auto it = _streamRoutingMap.find(token);
    // A token drawn just now cannot have a routing entry yet. One that exists was left by an
    // earlier stream, and going on would deliver this stream to that one's listeners.
    if (it != _streamRoutingMap.end() && newRegistration)
    {
        LOG_F(TAG, "stream tokens and routing map are out of sync!");
        PlatformAbort();
    }
    if (it == _streamRoutingMap.end())
    {
        // The static flag and the name are fixed by the call that creates the entry; a later call
        // for the same stream does not change them.
        StreamRoutingEntry_t e;
        e._isStatic = isStatic;
        e._name = key;
        it = _streamRoutingMap.emplace(token, std::move(e)).first;
    }
    StreamRoutingEntry_t& entry = it->second;

    // The four multicast values are taken together or not at all, and only while the entry has
    // none. If the first client sends no addresses and the second a full set, the second's are
    // kept; a third client with other addresses changes nothing.
    if (mcRxAddr != nullptr && mcRxAddr[0] != 0 && mcTxAddr != nullptr && mcTxAddr[0] != 0 && mcRxPort > 0 &&
        mcTxPort > 0 && entry._mcRxAddress.empty() && entry._mcTxAddress.empty() && entry._mcRxPort == 0 &&
        entry._mcTxPort == 0)
    {
        entry._mcRxAddress = mcRxAddr;
        entry._mcRxPort = mcRxPort;
        entry._mcTxAddress = mcTxAddr;
        entry._mcTxPort = mcTxPort;
    }

    if (connection != nullptr)
    {
        if (connection->getType() == IConnection::ctClient)
        {
            // A connection is listed once and holds one reference for it, which
            // removeConnectionStreamToken gives back. A second listing would outlive the removal,
            // since only the first match is erased there.
            if (std::find(entry._clients.begin(), entry._clients.end(), connection) == entry._clients.end())
            {
                connection->__add_a_reference();
                entry._clients.push_back(connection);
            }
        }
        else if (connection->isAPeer())
        {
            bool listed = false;
            for (const auto& pe : entry._peers)
            {
                if (pe._connection == connection) listed = true;
            }
            if (listed)
            {
                LOG_W(TAG, "attempt to reregister '%s' by %llu", key, (unsigned long long)connection->getId());
            }
            else
            {
                connection->__add_a_reference();
                PeerStreamRoutingEntry_t pe;
                pe._connection = connection;
                pe._token = peerToken;
                entry._peers.push_back(pe);
            }
        }
    }

    // Only an entry without a reflector gets past this test, so the use count rises once per
    // routing entry, not once per connection. If no reflector can be made, the registration still
    // stands and a later one for this stream tries again.
    if (_configuration.allowMulticastForwarding && entry._multicastReflector == nullptr &&
        isMulticastReflectionAllowed(mcRxAddr, mcRxPort, mcTxAddr, mcTxPort))
    {
        LOG_D(TAG, "may need to create a reflector");
        auto rit = _reflectors.find(key);
        if (rit != _reflectors.end())
        {
            rit->second._useCount++;
            entry._multicastReflector = rit->second._reflector;
        }
        else if (_reflectors.size() >= MAX_REFLECTORS)
        {
            LOG_E(TAG, "too many reflectors - max is %zu", MAX_REFLECTORS);
        }
        else
        {
            entry._multicastReflector = createReflector(key, token, mcRxAddr, mcRxPort, mcTxAddr, mcTxPort,
                                                        mcInterfaceName, pAdditionalTx, reflectorDirectionRestriction);
            // The map owns the reflector: teardown and stop end only what it holds.
            if (entry._multicastReflector != nullptr)
            {
                ReflectorMapEntry_t re;
                re._useCount = 1;
                re._reflector = entry._multicastReflector;
                _reflectors[key] = re;
            }
        }
    }

    // A registration that brings a peer token is not added to the connection's own list here; the
    // others are, and unregistering depends on that list.
    if (connection != nullptr && peerToken == 0)
    {
        connection->addStreamToken(token);
    }
    return token;
}

bool Kestrix::internal_onUnregisterStream(uint64_t connectionId, uint32_t txn, uint16_t streamToken)
{
    _te.addToCounter(qocConnection, 1);
    auto cit = _connections.find(connectionId);
    if (cit == _connections.end())
    {
        return false;
    }
    IConnection* connection = cit->second;
    LOG_D(TAG, "onUnregisterStream(%llu, %u)", (unsigned long long)connectionId, (unsigned)streamToken);
    ProtocolUtils::OutboundMessage reply(_bufferPool, connection, ProtocolUtils::unregisterStream_Response);
    try
    {
        // Only what this connection registered can be withdrawn by it.
        if (streamToken == 0 || !connection->hasStreamToken(streamToken))
        {
            reply.put("result", "NotRegistered");
        }
        else
        {
            connection->__add_a_reference();
            removeConnectionStreamToken(connection, streamToken);
            connection->removeStreamToken(streamToken);
            connection->__release_a_reference();
            reply.put("result", "OK");
        }
    }
    catch (...)
    {
        reply.clear();
        reply.put("result", "General failure");
    }
    _txPackets++;
    _txBytes += reply.send(txn);
    return true;
}

// Takes the connection off the stream's lists, works out from who is left which peers to tell, and
// drops the entry once nobody is left. Something else must keep the connection alive, because it
// is still read after the entry's reference is released. The connection's own token list is not
// touched: callers pair this with removeStreamToken.
void Kestrix::removeConnectionStreamToken(IConnection* connection, uint16_t streamToken)
{
    std::string key = getKeyForStreamToken(streamToken);
    if (key.empty())
    {
        LOG_W(TAG, "removeConnectionStreamToken cannot find key for token %u", (unsigned)streamToken);
        return;
    }
    auto it = _streamRoutingMap.find(streamToken);
    if (it == _streamRoutingMap.end())
    {
        return;
    }
    StreamRoutingEntry_t& entry = it->second;
    // Looked for in both lists: a client that later said a peer hello is listed as a client still,
    // and must not stay behind with the entry's reference when it goes.
    auto c = std::find(entry._clients.begin(), entry._clients.end(), connection);
    if (c != entry._clients.end())
    {
        entry._clients.erase(c);
        connection->__release_a_reference();
    }
    for (auto p = entry._peers.begin(); p != entry._peers.end(); ++p)
    {
        if (p->_connection == connection)
        {
            entry._peers.erase(p);
            connection->__release_a_reference();
            break;
        }
    }
    // A static route outlives its listeners: it keeps its token and entry, and no peer is told
    // that this one left.
    if (entry._isStatic)
    {
        return;
    }

    size_t clients = entry._clients.size();
    size_t leafPeers = 0, localDomainPeers = 0;
    std::set<uint64_t> uniqueDomainIds;
    for (const auto& pe : entry._peers)
    {
        if (pe._connection->getId() == connection->getId()) continue;
        if (pe._connection->isPeerDomainLeaf())
        {
            leafPeers++;
        }
        else if (pe._connection->getPeerDomainId() == _myDomainId)
        {
            localDomainPeers++;
        }
        else
        {
            // Remote links count by domain, not by link: two links from domain 7 make one, links
            // from 7 and 8 make two.
            uniqueDomainIds.insert(pe._connection->getPeerDomainId());
        }
    }
    size_t remoteDomainPeers = uniqueDomainIds.size();
    tellType_t tt = tellNobody;
    // With nobody left, all linked peers are told. If only links of one remote domain remain, only
    // remote links are told; if only local-domain peers remain, only local ones. A remaining
    // client or leaf, a second remote domain, or a mix of local and remote peers leaves tt at
    // tellNobody.
    if (clients == 0 && leafPeers == 0 && localDomainPeers == 0 && remoteDomainPeers == 0)
    {
        tt = tellEveryone;
    }
    else if (clients == 0 && leafPeers == 0 && localDomainPeers == 0 && remoteDomainPeers == 1)
    {
        tt = tellRemoteDomainsOnly;
    }
    else if (clients == 0 && leafPeers == 0 && localDomainPeers > 0 && remoteDomainPeers == 0)
    {
        tt = tellLocalPeersOnly;
    }
    LOG_D(TAG, "removeConnectionStreamToken tt=%d, key=%s, clients=%zu, leafPeers=%zu, localDomainPeers=%zu, "
               "remoteDomainPeers=%zu",
          (int)tt, key.c_str(), clients, leafPeers, localDomainPeers, remoteDomainPeers);

    if (tt != tellNobody)
    {
        for (auto& kv : _peerConnectionsMap)
        {
            PeerConnectionTracker* t = kv.second;
            IConnection* link = t->_linkConnection;
            if (link == nullptr) continue;
            // The reference keeps the link alive while it is tested and written to.
            link->__add_a_reference();
            bool established = t->_state == PeerConnectionTracker::pcsLinkedOutbound ||
                               t->_state == PeerConnectionTracker::pcsLinkedInbound;
            if (established && link->getId() != connection->getId())
            {
                bool tell = tt == tellEveryone || (tt == tellLocalPeersOnly && link->getPeerDomainId() == _myDomainId) ||
                            (tt == tellRemoteDomainsOnly && link->getPeerDomainId() != _myDomainId);
                if (tell) sendUnsubscriptionToPeer(key.c_str(), streamToken, link);
            }
            link->__release_a_reference();
        }
    }

    if (entry._clients.empty() && entry._peers.empty())
    {
        LOG_D(TAG, "removeConnectionStreamToken detected that the stream is no longer in use");
        auto rit = _reflectors.find(key);
        if (rit == _reflectors.end())
        {
            removeToken(streamToken);
        }
        else
        {
            int before = rit->second._useCount;
            rit->second._useCount--;
            // From a count of 2 the reflector runs on with 1; from 1 it is destroyed, and only
            // then is its map entry erased, since that entry holds the pointer.
            if (before <= 1)
            {
                if (before < 1) LOG_E(TAG, "removeConnectionStreamToken reflector use count dropped below 0 for %s", key.c_str());
                LOG_D(TAG, "removeConnectionStreamToken removing the multicast reflector for %s", key.c_str());
                destroyReflector(rit->second._reflector);
                _reflectors.erase(rit);
                removeToken(streamToken);
            }
        }
        _streamRoutingMap.erase(it);
    }
}

void Kestrix::removeAllConnectionStreamTokens(IConnection* connection)
{
    for (;;)
    {
        uint16_t token = connection->getFirstStreamToken();
        if (token == 0) break;
        // Taking the token off the connection first is what makes the loop end:
        // removeConnectionStreamToken can return early and does not touch that list, so the same
        // token would come up forever.
        connection->removeStreamToken(token);
        removeConnectionStreamToken(connection, token);
    }
}
