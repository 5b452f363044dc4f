// Stream registration: the token space, the map from stream keys to tokens, the routing map that
// lists who receives each stream, and the roads in and out of it.
#include "RoutingMap.h"

#include "Kestrix.h"
#include "Log.h"
#include "Platform.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace
{
    const char* const TAG = "Kestrix";
}

void RoutingMap::seedTokens(uint16_t nextToken)
{
    _tokens.seed(nextToken);
}

// The token comes first and the entry second, so a failed allocation leaves the map untouched, and
// a repeated key joins the entry already there. A null connection registers the stream without
// listing anyone.
uint16_t RoutingMap::wireUpRegistration(const char* key, bool isStatic, IConnection* connection,
                                        SendSubscriptionToPeersType_t* pSendSubscriptionToPeersType,
                                        const char* mcRxAddr, int mcRxPort, const char* mcTxAddr, int mcTxPort,
                                        uint16_t peerToken, const char* mcInterfaceName,
                                        const std::vector<ConfigurationObjects::NetworkAddress>* pAdditionalTx,
                                        ConfigurationObjects::KestrixReflector::DirectionRestriction_t
                                            reflectorDirectionRestriction)
{
    SV_ASSERT_ON_QUEUE(_te);
    if (pSendSubscriptionToPeersType != nullptr) *pSendSubscriptionToPeersType = subAll;
    bool newRegistration = false;
    uint16_t token = _tokens.createTokenForId(key, &newRegistration);
    if (token == 0)
    {
        LOG_E(TAG, "no stream token is free for %s", key);
        return 0;
    }
    // A key that just got its token cannot have an entry yet. One found here belongs to another
    // stream, whose receivers would get this one's messages, so the process stops instead.
    auto it = _streamRoutingMap.find(token);
    if (it != _streamRoutingMap.end() && newRegistration)
    {
        LOG_F(TAG, "stream tokens and routing map are out of sync!");
        PlatformAbort();
    }
    // A known token without an entry is normal: clear() keeps the tokens, and a removal keeps the
    // token while the reflector is in use.
    if (it == _streamRoutingMap.end())
    {
        // Static or not is settled by whoever creates the entry; a later registration of the same
        // key does not change it.
        StreamRoutingEntry_t e;
        e._isStatic = isStatic;
        e._name = key;
        it = _streamRoutingMap.emplace(token, std::move(e)).first;
    }
    StreamRoutingEntry_t& entry = it->second;

    // The addressing is taken whole or not at all, and only once. A call with an rx port of 0
    // stores nothing and leaves the place to a later complete one; after that, differing addresses
    // are ignored.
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
            // Registering twice must not list a client twice, or it would receive each message
            // twice and a removal would leave one reference behind.
            auto listed = std::find_if(entry._clients.begin(), entry._clients.end(),
                                       [connection](const RefPtr<IConnection>& c) { return c.get() == connection; });
            if (listed == entry._clients.end())
            {
                entry._clients.emplace_back(connection);
            }
        }
        else if (connection->isAPeer())
        {
            bool listed = false;
            for (const auto& pe : entry._peers)
            {
                if (pe._connection.get() == connection) listed = true;
            }
            // A repeat leaves the entry as it is, with the peer token it was first listed under.
            if (listed)
            {
                LOG_W(TAG, "attempt to reregister '%s' by %llu", key, (unsigned long long)connection->getId());
            }
            else
            {
                PeerStreamRoutingEntry_t pe;
                pe._connection = RefPtr<IConnection>(connection);
                pe._token = peerToken;
                entry._peers.push_back(std::move(pe));
            }
        }
    }

    // Tried at each registration for as long as the entry has no reflector, with the addresses of
    // this call and not those stored in the entry.
    if (_kx.getConfiguration().allowMulticastForwarding && entry._multicastReflector == nullptr &&
        _kx.restrictions().isMulticastReflectionAllowed(mcRxAddr, mcRxPort, mcTxAddr, mcTxPort))
    {
        LOG_D(TAG, "may need to create a reflector");
        entry._multicastReflector = _kx.reflectors().acquire(key, token, mcRxAddr, mcRxPort, mcTxAddr, mcTxPort,
                                                             mcInterfaceName, pAdditionalTx,
                                                             reflectorDirectionRestriction);
    }

    // Teardown finds a link's registrations through this list on the connection, not by searching
    // the map.
    if (connection != nullptr && peerToken == 0)
    {
        connection->addStreamToken(token);
    }
    return token;
}

// Judges who still wants the stream once the leaving link is gone. Only the peers are checked
// against that link, so the caller must have erased it from the clients first, or it would still
// count as interest.
RoutingMap::tellType_t RoutingMap::whoToTell(const StreamRoutingEntry_t& entry, IConnection* leaving,
                                              bool quiet) const
{
    const uint64_t myDomainId = _kx.myDomainId();
    size_t clients = entry._clients.size();
    size_t leafPeers = 0, localDomainPeers = 0;
    std::set<uint64_t> uniqueDomainIds;
    for (const auto& pe : entry._peers)
    {
        if (pe._connection->getId() == leaving->getId()) continue;
        // Leaf is tested before domain: forwarding relays to a leaf even from its own domain, so a
        // single leaf left means nobody is told.
        if (pe._connection->isPeerDomainLeaf())
        {
            leafPeers++;
        }
        else if (pe._connection->getPeerDomainId() == myDomainId)
        {
            localDomainPeers++;
        }
        else
        {
            // Links into one domain count once: peers of domains 7, 7 and 9 give 2.
            uniqueDomainIds.insert(pe._connection->getPeerDomainId());
        }
    }
    size_t remoteDomainPeers = uniqueDomainIds.size();
    tellType_t tt = tellNobody;
    // Peers are told when the only interest left is on their own side, since forwarding does not
    // relay between non-leaf peers of one domain. Two foreign domains still need each other's
    // traffic through here, so that case, like any mix, stays at tellNobody.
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
    if (!quiet)
    {
        LOG_D(TAG,
              "removeConnectionStreamToken tt=%d, key=%s, clients=%zu, leafPeers=%zu, localDomainPeers=%zu, "
              "remoteDomainPeers=%zu",
              (int)tt, entry._name.c_str(), clients, leafPeers, localDomainPeers, remoteDomainPeers);
    }
    return tt;
}

// Leaves the connection's own token list alone; the teardown loops shorten that themselves. The
// order matters: out of the lists, then the peers told, then token and entry released.
void RoutingMap::removeConnectionStreamToken(IConnection* connection, uint16_t streamToken, bool oneOfMany)
{
    SV_ASSERT_ON_QUEUE(_te);
    std::string key = _tokens.getKeyForStreamToken(streamToken);
    if (key.empty())
    {
        LOG_W(TAG, "removeConnectionStreamToken cannot find key for token %u", (unsigned)streamToken);
        return;
    }
    auto it = _streamRoutingMap.find(streamToken);
    // Links may still hold tokens after clear() has dropped the entries; there is nothing left to
    // undo for them.
    if (it == _streamRoutingMap.end())
    {
        return;
    }
    // The entry's references go below; the connection must outlive this call.
    RefPtr<IConnection> hold(connection);
    StreamRoutingEntry_t& entry = it->second;
    // Looked for in both lists: a client that later said a peer hello is listed as a client still,
    // and must not stay behind with the entry's reference when it goes.
    auto c = std::find_if(entry._clients.begin(), entry._clients.end(),
                          [connection](const RefPtr<IConnection>& l) { return l.get() == connection; });
    if (c != entry._clients.end())
    {
        entry._clients.erase(c);
    }
    // Registration lists a peer at most once, so the search ends at the first match, which also
    // avoids using the erased iterator.
    for (auto p = entry._peers.begin(); p != entry._peers.end(); ++p)
    {
        if (p->_connection.get() == connection)
        {
            entry._peers.erase(p);
            break;
        }
    }
    // A static entry stays without members, keeping its token and reflector, and no peer is told.
    if (entry._isStatic)
    {
        return;
    }

    tellType_t tt = whoToTell(entry, connection, oneOfMany);
    if (tt != tellNobody)
    {
        _kx.peerSubscriptions().sendUnsubscriptionToLinkedPeers(key, streamToken, connection, tt);
    }

    if (entry._clients.empty() && entry._peers.empty())
    {
        if (!oneOfMany) LOG_D(TAG, "removeConnectionStreamToken detected that the stream is no longer in use");
        // The reflector was acquired with this token, so the number stays taken while it is in
        // use. The entry goes either way.
        if (_kx.reflectors().release(key) != Reflectors::rrInUse)
        {
            _tokens.removeToken(streamToken);
        }
        _streamRoutingMap.erase(it);
    }
}

// The token leaves the connection before the map is touched. Otherwise an unknown token, on which
// the removal returns early, would come up first again and again.
size_t RoutingMap::removeTeardownSlice(IConnection* connection)
{
    const auto start = std::chrono::steady_clock::now();
    size_t n = 0;
    while (n < TEARDOWN_SLICE)
    {
        uint16_t token = connection->getFirstStreamToken();
        if (token == 0) break;
        connection->removeStreamToken(token);
        removeConnectionStreamToken(connection, token, true);
        n++;
        // The clock is read every 16 tokens, so a slice can overrun its budget. If 16 tokens take
        // 600 us, the check at 16 passes and the slice ends at 32, after about 1200 us.
        if ((n % 16) == 0 && std::chrono::steady_clock::now() - start >=
                                 std::chrono::microseconds(TEARDOWN_SLICE_BUDGET_US))
        {
            break;
        }
    }
    return n;
}

// Takes one slice and queues itself for the rest. With 150 tokens and no slice out of time, three
// runs take 64, 64 and 22.
void RoutingMap::removeAllConnectionStreamTokens(IConnection* connection)
{
    SV_ASSERT_ON_QUEUE(_te);
    const size_t removed = removeTeardownSlice(connection);
    const size_t left = connection->streamTokenCount();
    if (removed > 0)
    {
        LOG_D(TAG, "removeAllConnectionStreamTokens(%llu) took out %zu registrations, %zu to go",
              (unsigned long long)connection->getId(), removed, left);
    }
    if (left == 0)
    {
        return;
    }
    // The next slice waits twice a slice's budget: the streams that flow get the queue, and the I/O
    // threads the processor, in between.
    RefPtr<IConnection> rest(connection);
    // The task holds a reference on the link but only a plain pointer to this map, which must
    // therefore outlive the queued tasks.
    if (!_te->submitDelayed(
            "removeAllConnectionStreamTokens", TEARDOWN_PAUSE_MS,
            [this, rest]() { removeAllConnectionStreamTokens(rest.get()); }, TaskExecutor::QF_NORMAL_PRIORITY, 0,
            Kestrix::OPS_BUCKET_REGISTRATIONS))
    {
        // Not queued (the server stops): the rest goes now.
        while (uint16_t token = connection->getFirstStreamToken())
        {
            connection->removeStreamToken(token);
            removeConnectionStreamToken(connection, token, true);
        }
    }
}

// The entries go first because they hold plain pointers to the reflectors. Static entries go too,
// and no peer is told.
void RoutingMap::clear()
{
    SV_ASSERT_ON_QUEUE(_te);
    _streamRoutingMap.clear();
    _kx.reflectors().clear();
}
