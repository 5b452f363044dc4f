// Peer stream subscriptions: a server that wants a stream asks its linked peers for it under its
// own token, and a peer that is asked registers the asking link as a receiver and passes the
// request on. Blocking pauses single tokens of a link without ending the subscription.
#include "PeerSubscriptions.h"

#include "Kestrix.h"
#include "Log.h"
#include "ProtocolUtils.h"
#include "QueueAssert.h"
#include "links/Connection.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <limits>
#include <type_traits>

namespace
{
    const char* const TAG = "Kestrix";

    // Required members of an entry: a missing or mistyped one ends the request.
    bool requiredString(const nlohmann::json& e, const char* k, std::string& out)
    {
        if (!e.is_object()) return false;
        auto it = e.find(k);
        if (it == e.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    }

    // Takes only a non-negative JSON integer up to 65535; -1, 7.5, "7" and 65536 are refused.
    // Without the range test 65536 would be cut to 0 by the cast. 0 itself passes, so a caller
    // that can't use it has to test for it.
    bool tokenValue(const nlohmann::json& v, uint16_t& out)
    {
        if (!v.is_number_unsigned() || v.get<uint64_t>() > 0xFFFF) return false;
        out = static_cast<uint16_t>(v.get<uint64_t>());
        return true;
    }

    // On failure out keeps what the caller put there, since it is written only once the value has
    // passed both tests in tokenValue.
    bool requiredToken(const nlohmann::json& e, const char* k, uint16_t& out)
    {
        if (!e.is_object()) return false;
        auto it = e.find(k);
        return it != e.end() && tokenValue(*it, out);
    }

    // The pointer returned points into doc, so it holds only while doc lives and is not changed.
    // An empty array is still a valid result; null means the member is absent or of another type.
    const nlohmann::json* requiredArray(const nlohmann::json& doc, const char* k)
    {
        if (!doc.is_object()) return nullptr;
        auto it = doc.find(k);
        return (it != doc.end() && it->is_array()) ? &*it : nullptr;
    }

    // An optional member of its type and range, or the default.
    template <typename T>
    T optional(const nlohmann::json& e, const char* k, T dflt)
    {
        // On a JSON value that is not an object find() gives end(), so such an entry yields the
        // default here and is refused later by requiredString.
        auto it = e.find(k);
        if (it == e.end()) return dflt;
        // The branches must be chosen at compile time: the integer branch, with its casts from
        // numeric_limits, would not compile for std::string.
        if constexpr (std::is_same<T, bool>::value)
        {
            return it->is_boolean() ? it->get<bool>() : dflt;
        }
        else if constexpr (std::is_same<T, std::string>::value)
        {
            return it->is_string() ? it->get<std::string>() : dflt;
        }
        else
        {
            if (!it->is_number_integer()) return dflt;
            int64_t v = it->get<int64_t>();
            // The bounds are compared in 64 bits before narrowing. For int, 3000000000 is above
            // 2147483647 and gives the default instead of a wrapped negative number.
            if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                v > static_cast<int64_t>(std::numeric_limits<T>::max()))
            {
                return dflt;
            }
            return static_cast<T>(v);
        }
    }
}

// Walks the trackers and asks each fitting peer for one stream under serverToken, this server's
// own token. sourceConnection may be null when no link is to be left out.
void PeerSubscriptions::sendStreamTokenSubscriptionToPeers(const char* streamId, uint16_t serverToken,
                                                           IConnection* sourceConnection,
                                                           RoutingMap::SendSubscriptionToPeersType_t sstp)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    // Without a routing entry there would be nowhere to deliver what the peers send under this
    // token, so none of them is asked.
    if (_kx.routingMap().find(serverToken) == nullptr)
    {
        LOG_E(TAG, "sendStreamTokenSubscriptionToPeers could not find stream token %u", (unsigned)serverToken);
        return;
    }
    const uint64_t myDomainId = _kx.myDomainId();
    for (const auto& kv : _kx.peerLinks().trackers())
    {
        PeerConnectionTracker* t = kv.second.get();
        // The RefPtr holds the link for this pass of the loop, so the raw pointer handed on below
        // stays valid.
        RefPtr<IConnection> link(t->getLC());
        // The link that caused the request is passed over, or the request would go straight back
        // to the peer it came from.
        if (!link || link.get() == sourceConnection)
        {
            continue;
        }
        if (link->getAllowTraffic() && t->linkedEstablished())
        {
            // With own domain 5, subMeshOnly picks links whose peer domain is 5 and subOutsideOnly
            // those with any other id. A value that matches none of the three, such as subNone,
            // sends nothing.
            bool send = sstp == RoutingMap::subAll ||
                        (sstp == RoutingMap::subMeshOnly && link->getPeerDomainId() == myDomainId) ||
                        (sstp == RoutingMap::subOutsideOnly && link->getPeerDomainId() != myDomainId);
            if (send)
            {
                sendSubscriptionToPeer(streamId, serverToken, link.get());
            }
        }
    }
}

void PeerSubscriptions::sendPeerSubscriptionBatch(IConnection* /*peer*/, ProtocolUtils::OutboundMessage* msg)
{
    _kx.counters().sent(msg->send(0));
}

// Builds the entry for one stream, or returns false when the peer must not or need not be asked.
// On true the key is already marked as subscribed at the peer, so the caller has to send the
// entry; if it were dropped, later calls would take the stream as asked for.
bool PeerSubscriptions::subscriptionEntryFor(IConnection* peer, const char* k, uint16_t tok, nlohmann::json* out)
{
    if (!_kx.restrictions().isGroupAllowed(k))
    {
        LOG_D(TAG, "skipping peer registration for %s to %s - locally restricted", k, peer->getName());
        return false;
    }
    if (!peer->isRemoteGroupAllowed(k))
    {
        LOG_D(TAG, "skipping peer registration for %s to %s - remotely restricted", k, peer->getName());
        return false;
    }
    // A group whose certificate restrictions refuse this peer is not even named to it.
    if (_kx.restrictions().extendedGroupRestrictionRefusal(dynamic_cast<Connection*>(peer), k) != nullptr)
    {
        LOG_D(TAG, "skipping peer registration for %s to %s - refused by its certificate", k, peer->getName());
        return false;
    }
    // A key already asked for is not asked for again, which makes repeated calls for the same peer
    // harmless. sendUnsubscriptionToPeer clears the mark.
    if (peer->hasPeerSubscription(k))
    {
        return false;
    }
    // Marked only after every refusal above, so a stream refused now can still be asked for on a
    // later call.
    peer->addPeerSubscription(k);
    LOG_D(TAG, "registering for %s with peer %s", k, peer->getName());
    nlohmann::json e = nlohmann::json::object();
    e["key"] = k;
    e["token"] = tok;
    const RoutingMap::StreamRoutingEntry_t* entry = _kx.routingMap().find(tok);
    if (_kx.getConfiguration().forwardMulticastAddressing && entry != nullptr)
    {
        e["multicastReflectRxAddress"] = entry->_mcRxAddress;
        e["multicastReflectRxPort"] = entry->_mcRxPort;
        e["multicastReflectTxAddress"] = entry->_mcTxAddress;
        e["multicastReflectTxPort"] = entry->_mcTxPort;
    }
    *out = std::move(e);
    return true;
}

// Works in two ways: with a key and a non-zero token it asks for that one stream, and with either
// of them missing it goes through all streams of the routing map. Both ways pass through
// subscriptionEntryFor, so the same refusals hold.
void PeerSubscriptions::sendSubscriptionToPeer(const char* key, uint16_t token, IConnection* peer)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    if (!peer->getAllowTraffic())
    {
        LOG_D(TAG, "peer %s does not allow traffic, not sending registration for %s", peer->getName(),
              key != nullptr ? key : "*");
        return;
    }

    if (key != nullptr && token != 0)
    {
        nlohmann::json e;
        if (!subscriptionEntryFor(peer, key, token, &e))
        {
            return;
        }
        // Even a single stream travels as an array, because the receiving side takes "groups" only
        // as an array and reads its entries one by one.
        nlohmann::json groups = nlohmann::json::array({e});
        ProtocolUtils::OutboundMessage msg(_kx.getBufferPool(), peer, ProtocolUtils::peerStreamSubscribe);
        msg.put("groups", groups);
        sendPeerSubscriptionBatch(peer, &msg);
        return;
    }

    LOG_D(TAG, "registering for all streams with peer %s", peer->getPeerId());
    nlohmann::json groups = nlohmann::json::array();
    // Captures groups by reference and empties it after sending, so the loop goes on filling the
    // same variable for the next message.
    auto flush = [this, peer, &groups]() {
        ProtocolUtils::OutboundMessage msg(_kx.getBufferPool(), peer, ProtocolUtils::peerStreamSubscribe);
        msg.put("groups", groups);
        sendPeerSubscriptionBatch(peer, &msg);
        groups = nlohmann::json::array();
    };
    for (const auto& kv : _kx.routingMap().tokens().byKey())
    {
        nlohmann::json e;
        if (!subscriptionEntryFor(peer, kv.first.c_str(), kv.second, &e))
        {
            continue;
        }
        groups.push_back(std::move(e));
        // Sending at the limit keeps messages bounded. If the limit were 100, 250 accepted entries
        // would go out as 100, 100 and 50; skipped streams don't count.
        if (groups.size() == MAX_ENTRIES_PER_MESSAGE)
        {
            flush();
        }
    }
    // Sends the remainder. When the entries came out as an exact multiple of the limit, or none
    // was accepted, groups is empty and no message goes out.
    if (!groups.empty())
    {
        flush();
    }
}

// Withdraws one stream, or all of them when key is null or token is 0, as in
// sendSubscriptionToPeer. Only streams marked as asked for at this peer are named, and
// getAllowTraffic() is not consulted, so a withdrawal also goes to a peer whose traffic is not
// allowed.
void PeerSubscriptions::sendUnsubscriptionToPeer(const char* key, uint16_t token, IConnection* peer)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    auto send = [this, peer](nlohmann::json& groups) {
        ProtocolUtils::OutboundMessage msg(_kx.getBufferPool(), peer, ProtocolUtils::peerStreamUnsubscribe);
        msg.put("groups", groups);
        sendPeerSubscriptionBatch(peer, &msg);
    };
    if (key != nullptr && token != 0)
    {
        if (!peer->hasPeerSubscription(key))
        {
            return;
        }
        LOG_D(TAG, "unregistering for %s with peer %s", key, peer->getName());
        // Clearing the mark lets a later sendSubscriptionToPeer ask for this stream again; left in
        // place, it would make subscriptionEntryFor skip it.
        peer->removePeerSubscription(key);
        // The outer braces are the list and the inner pairs form one object, as in
        // [{"key":"A","token":5}].
        nlohmann::json groups = nlohmann::json::array({{{"key", key}, {"token", token}}});
        send(groups);
        return;
    }
    nlohmann::json groups = nlohmann::json::array();
    for (const auto& kv : _kx.routingMap().tokens().byKey())
    {
        if (!peer->hasPeerSubscription(kv.first.c_str()))
        {
            continue;
        }
        peer->removePeerSubscription(kv.first.c_str());
        LOG_D(TAG, "unregistering for %s with peer %s", kv.first.c_str(), peer->getName());
        groups.push_back({{"key", kv.first}, {"token", kv.second}});
        if (groups.size() == MAX_ENTRIES_PER_MESSAGE)
        {
            send(groups);
            groups = nlohmann::json::array();
        }
    }
    if (!groups.empty())
    {
        send(groups);
    }
}

// Tells the linked peers that this server no longer wants a stream. leaving must not be null, as
// its id is read; that link is left out, and tt narrows the rest by domain.
void PeerSubscriptions::sendUnsubscriptionToLinkedPeers(const std::string& key, uint16_t streamToken,
                                                        IConnection* leaving, RoutingMap::tellType_t tt)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    const uint64_t myDomainId = _kx.myDomainId();
    for (const auto& kv : _kx.peerLinks().trackers())
    {
        PeerConnectionTracker* t = kv.second.get();
        RefPtr<IConnection> link(t->getLC());
        if (!link || !t->linkedEstablished() || link->getId() == leaving->getId())
        {
            continue;
        }
        // The counterpart of the choice made when subscribing: with own domain 5,
        // tellLocalPeersOnly reaches links of domain 5 and tellRemoteDomainsOnly the others.
        bool tell = tt == RoutingMap::tellEveryone ||
                    (tt == RoutingMap::tellLocalPeersOnly && link->getPeerDomainId() == myDomainId) ||
                    (tt == RoutingMap::tellRemoteDomainsOnly && link->getPeerDomainId() != myDomainId);
        if (tell) sendUnsubscriptionToPeer(key.c_str(), streamToken, link.get());
    }
}

// Takes link c off the stream's routing entry. The stream is found by key, because the token a
// peer names is the peer's own and not the one the routing map is keyed by.
void PeerSubscriptions::unsubscribePeerKey(IConnection* c, const char* key)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    RoutingMap& routing = _kx.routingMap();
    uint16_t token = routing.tokens().tokenOf(key != nullptr ? key : "");
    // 0 means that no token is held for this key, so there is nothing to undo.
    if (token == 0)
    {
        return;
    }
    const RoutingMap::StreamRoutingEntry_t* entry = routing.find(token);
    if (entry == nullptr)
    {
        LOG_D(TAG, "unsubscribePeerKey - stream tokens and routing map are out of sync");
        return;
    }
    bool listed = false;
    for (const auto& pe : entry->_peers)
    {
        if (pe._connection.get() == c) listed = true;
    }
    // Removal waits until the walk over _peers has ended, so the list is not changed under the
    // loop. A link that isn't listed, for instance on a second withdrawal, leaves the routing
    // untouched.
    if (listed)
    {
        routing.removeConnectionStreamToken(c, token);
    }
}

// Moves a peer's request onto the main queue, where body runs with the parsed document. The return
// value is true in every case and says nothing of the outcome, which is only logged. name is kept
// as a pointer until the task runs, so it must outlive the task; the callers pass literals.
bool PeerSubscriptions::submitPeerRequest(const char* name, uint64_t connectionId,
                                          std::unique_ptr<ProtocolUtils::InboundMessage> msg, RequestBody_t body)
{
    // A lambda that captured the unique_ptr could not be copied. The shared_ptr keeps the message
    // alive until the last copy of the task is gone.
    std::shared_ptr<ProtocolUtils::InboundMessage> owned(std::move(msg));
    if (!_kx.getMainQueue().submit(
            name,
            [this, name, connectionId, owned, body]() {
                _kx.getMainQueue().addToCounter(Kestrix::qocConnection, 1);
                // The task carries the id instead of a pointer, since the link may have ended
                // between queueing and running. A null result then drops the request quietly.
                IConnection* link = _kx.connections().find(connectionId);
                // Only a link whose hello this server accepted asks for streams.
                if (link == nullptr || !link->isConnected())
                {
                    return;
                }
                // With exceptions switched off, malformed text gives a discarded value. The test
                // below catches it before body is called.
                nlohmann::json doc = nlohmann::json::parse(owned->dumpJson(), nullptr, false);
                if (doc.is_discarded() || !(this->*body)(link, connectionId, doc))
                {
                    LOG_E(TAG, "%s(%llu) - exception", name, (unsigned long long)connectionId);
                }
            },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, Kestrix::OPS_BUCKET_REGISTRATIONS))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for %s()", name);
    }
    return true;
}

// Registers the link for each stream it asks for. A stream that is restricted here is skipped and
// the rest go on, but a malformed entry ends the request with false; entries handled before it
// stay registered.
bool PeerSubscriptions::subscribe(IConnection* link, uint64_t connectionId, const nlohmann::json& doc)
{
    const nlohmann::json* groups = requiredArray(doc, "groups");
    if (groups == nullptr)
    {
        return false;
    }
    for (const auto& e : *groups)
    {
        uint32_t securityLevel = optional<uint32_t>(e, "securityLevel", 0);
        std::string key;
        if (!requiredString(e, "key", key))
        {
            return false;
        }
        // Brought to one spelling before the checks, so that the restrictions, the routing map and
        // the link's own key list all see the same key.
        key = Restrictions::upperCased(key);
        if (securityLevel > _kx.getConfiguration().maxSecurityLevel)
        {
            LOG_W(TAG, "onPeerSubscriptionRequest denying registration of %s due to its security classification "
                       "level of %u",
                  key.c_str(), securityLevel);
            continue;
        }
        if (!_kx.restrictions().isGroupAllowed(key.c_str()))
        {
            LOG_D(TAG, "onPeerSubscriptionRequest will NOT allow %s", key.c_str());
            continue;
        }
        // The certificate restrictions of a group hold for a peer as for a client that registers it.
        const char* refusal =
            _kx.restrictions().extendedGroupRestrictionRefusal(dynamic_cast<Connection*>(link), key.c_str());
        if (refusal != nullptr)
        {
            LOG_W(TAG, "onPeerSubscriptionRequest from %s will NOT allow %s: %s", link->getName(), key.c_str(),
                  refusal);
            continue;
        }
        LOG_D(TAG, "onPeerSubscriptionRequest from %s will allow %s", link->getName(), key.c_str());
        uint16_t peerToken = 0;
        // 0 stands for no token: copies under it would reach nobody.
        if (!requiredToken(e, "token", peerToken) || peerToken == 0)
        {
            return false;
        }
        std::string rxAddr = optional<std::string>(e, "multicastReflectRxAddress", "");
        int rxPort = optional<int>(e, "multicastReflectRxPort", 0);
        std::string txAddr = optional<std::string>(e, "multicastReflectTxAddress", "");
        int txPort = optional<int>(e, "multicastReflectTxPort", 0);
        bool block = optional<bool>(e, "block", false);
        // Refused reflection addresses cost the peer only the reflection: all four values are
        // cleared together and the stream is still registered.
        if (!_kx.restrictions().isMulticastReflectionAllowed(rxAddr.c_str(), rxPort, txAddr.c_str(), txPort))
        {
            rxAddr.clear();
            txAddr.clear();
            rxPort = 0;
            txPort = 0;
        }
        LOG_D(TAG, "onPeerSubscriptionRequest(%llu) %s for '%s' [%u]", (unsigned long long)connectionId,
              link->getName(), key.c_str(), (unsigned)peerToken);
        // wireUpRegistration reports through sstp which peers now need to be asked for this
        // stream; subNone means the request ends here.
        RoutingMap::SendSubscriptionToPeersType_t sstp = RoutingMap::subNone;
        // Two tokens are in play. If the peer asks under 7 and this server holds the stream under
        // 12, copies to that link and its blocking go by 7, while the request passed on to other
        // peers carries 12.
        uint16_t serverToken =
            _kx.routingMap().wireUpRegistration(key.c_str(), false, link, &sstp, rxAddr.c_str(), rxPort,
                                                txAddr.c_str(), txPort, peerToken, nullptr, nullptr,
                                                ConfigurationObjects::KestrixReflector::drNone);
        LOG_D(TAG, "key=%s, peerToken=%u, serverToken=%u, block=%s", key.c_str(), (unsigned)peerToken,
              (unsigned)serverToken, block ? "true" : "false");
        // 0 means the registration did not take place, so neither the key nor a block may be
        // recorded on the link.
        if (serverToken == 0)
        {
            continue;
        }
        link->addPeerKey(key.c_str());
        // Lets a stream start out paused; the peer lifts the block later with an unblock request
        // for the same token.
        if (block)
        {
            link->addBlockedToken(peerToken);
        }
        // The asking link is passed as the source, so the request travels on to the other peers
        // and not back to it.
        if (sstp != RoutingMap::subNone)
        {
            sendStreamTokenSubscriptionToPeers(key.c_str(), serverToken, link, sstp);
        }
    }
    return true;
}

// Undoes subscribe for each entry. No restriction is checked, so a stream that has become
// restricted since can still be withdrawn. As in subscribe, a malformed entry stops the run and
// leaves the earlier ones withdrawn.
bool PeerSubscriptions::unsubscribe(IConnection* link, uint64_t connectionId, const nlohmann::json& doc)
{
    const nlohmann::json* groups = requiredArray(doc, "groups");
    if (groups == nullptr)
    {
        return false;
    }
    for (const auto& e : *groups)
    {
        // Upper-cased as at subscription, or a lower-case key would never match what it withdraws.
        std::string key;
        uint16_t token = 0;
        if (!requiredString(e, "key", key) || !requiredToken(e, "token", token))
        {
            return false;
        }
        key = Restrictions::upperCased(key);
        LOG_D(TAG, "onPeerUnsubscriptionRequest(%llu) %s for '%s' [%u]", (unsigned long long)connectionId,
              link->getName(), key.c_str(), (unsigned)token);
        // The block goes with the subscription; left behind, it would still stand if the peer used
        // the same token for another stream.
        link->removeBlockedToken(token);
        unsubscribePeerKey(link, key.c_str());
        link->removePeerKey(key.c_str());
    }
    return true;
}

// block and unblock are separate members because submitPeerRequest calls its body with a fixed set
// of arguments that has no room for the flag.
bool PeerSubscriptions::block(IConnection* link, uint64_t connectionId, const nlohmann::json& doc)
{
    return setTokensBlocked(link, connectionId, doc, true);
}

bool PeerSubscriptions::unblock(IConnection* link, uint64_t connectionId, const nlohmann::json& doc)
{
    return setTokensBlocked(link, connectionId, doc, false);
}

// Tokens here are the asking peer's own, as given in its subscription. They are applied in order,
// and the first invalid one returns false while those before it keep their new state. Routing
// entries are not touched, so unblocking needs no new subscription.
bool PeerSubscriptions::setTokensBlocked(IConnection* link, uint64_t connectionId, const nlohmann::json& doc,
                                         bool blocked)
{
    const nlohmann::json* tokens = requiredArray(doc, "tokens");
    if (tokens == nullptr)
    {
        return false;
    }
    for (const auto& t : *tokens)
    {
        uint16_t token = 0;
        if (!tokenValue(t, token))
        {
            return false;
        }
        LOG_D(TAG, "%s(%llu) %s for token %u", blocked ? "onPeerBlockStreamsRequest" : "onPeerUnblockStreamsRequest",
              (unsigned long long)connectionId, link->getName(), (unsigned)token);
        if (blocked)
        {
            link->addBlockedToken(token);
        }
        else
        {
            link->removeBlockedToken(token);
        }
    }
    return true;
}

// The four handlers differ only in the body they bind. The literal name serves both as the task's
// name and as the prefix of the error log.
bool PeerSubscriptions::onPeerSubscriptionRequest(uint64_t connectionId,
                                                  std::unique_ptr<ProtocolUtils::InboundMessage> msg)
{
    return submitPeerRequest("onPeerSubscriptionRequest", connectionId, std::move(msg), &PeerSubscriptions::subscribe);
}

bool PeerSubscriptions::onPeerUnsubscriptionRequest(uint64_t connectionId,
                                                    std::unique_ptr<ProtocolUtils::InboundMessage> msg)
{
    return submitPeerRequest("onPeerUnsubscriptionRequest", connectionId, std::move(msg),
                             &PeerSubscriptions::unsubscribe);
}

bool PeerSubscriptions::onPeerBlockStreamsRequest(uint64_t connectionId,
                                                  std::unique_ptr<ProtocolUtils::InboundMessage> msg)
{
    return submitPeerRequest("onPeerBlockStreamsRequest", connectionId, std::move(msg), &PeerSubscriptions::block);
}

bool PeerSubscriptions::onPeerUnblockStreamsRequest(uint64_t connectionId,
                                                    std::unique_ptr<ProtocolUtils::InboundMessage> msg)
{
    return submitPeerRequest("onPeerUnblockStreamsRequest", connectionId, std::move(msg), &PeerSubscriptions::unblock);
}
