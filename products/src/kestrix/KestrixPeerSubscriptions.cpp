// Peer stream subscriptions: a server that wants a stream asks its linked peers for it under its
// own token, and a peer that is asked registers the asking link as a receiver and passes the
// request on. Blocking pauses single tokens of a link without ending the subscription.
#include "Kestrix.h"

#include "Log.h"
#include "ProtocolUtils.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <limits>
#include <stdexcept>
#include <memory>

namespace
{
    const char* const TAG = "Kestrix";

    // Entries per subscription or unsubscription message.
    constexpr size_t MAX_ENTRIES_PER_MESSAGE = 64;

    // Works byte by byte. The cast to unsigned char is needed because toupper is undefined for
    // negative values, which bytes above 127 give where char is signed.
    std::string upperKey(const std::string& s)
    {
        std::string out = s;
        for (char& c : out)
        {
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        return out;
    }

    // Required members of an entry: a missing or mistyped one ends the request.
    std::string requiredString(const nlohmann::json& e, const char* k)
    {
        return e.at(k).get<std::string>();
    }

    // Accepts only unsigned JSON integers up to 65535. A value of 65536 throws here instead of
    // being cut down to 0, and -1, 12.5 or "12" throw as well. The exception ends the whole
    // request in submitPeerRequest.
    uint16_t requiredToken(const nlohmann::json& e, const char* k)
    {
        const nlohmann::json& v = e.at(k);
        if (!v.is_number_unsigned() || v.get<uint64_t>() > 0xFFFF)
        {
            throw std::runtime_error("bad token");
        }
        return static_cast<uint16_t>(v.get<uint64_t>());
    }

    // The lenient counterpart of the required readers: a member that is absent, of the wrong type
    // or out of range for T gives dflt and the request goes on. A port sent as "5000" reads as the
    // default, and so does 3000000000 for an int.
    template <typename T>
    T optional(const nlohmann::json& e, const char* k, T dflt)
    {
        auto it = e.find(k);
        if (it == e.end()) return dflt;
        try
        {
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
                // The limits are compared as int64_t, so T must fit into that type. For uint64_t
                // the upper limit would turn into -1 and every value would be refused.
                if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                    v > static_cast<int64_t>(std::numeric_limits<T>::max()))
                {
                    return dflt;
                }
                return static_cast<T>(v);
            }
        }
        catch (...)
        {
            return dflt;
        }
    }

    // Returns a reference into doc, so doc must outlive the loop that walks the array. The request
    // bodies meet this because their document lives in the task that calls them.
    const nlohmann::json& requiredArray(const nlohmann::json& doc, const char* k)
    {
        const nlohmann::json& a = doc.at(k);
        if (!a.is_array()) throw std::runtime_error("not an array");
        return a;
    }
}

// ---- senders ----------------------------------------------------------------------------------------

void Kestrix::sendStreamTokenSubscriptionToPeers(const char* streamId, uint16_t serverToken,
                                                 IConnection* sourceConnection, SendSubscriptionToPeersType_t sstp)
{
    // The token must already have a routing entry. Without one nothing is sent, since a peer's
    // copies would arrive under a token that leads nowhere here.
    if (_streamRoutingMap.find(serverToken) == _streamRoutingMap.end())
    {
        LOG_E(TAG, "sendStreamTokenSubscriptionToPeers could not find stream token %u", (unsigned)serverToken);
        return;
    }
    for (auto& kv : _peerConnectionsMap)
    {
        PeerConnectionTracker* t = kv.second;
        IConnection* link = t->getLC();
        // The link that the request came from is not asked for the stream in return. A null
        // sourceConnection leaves out no linked peer.
        if (link == nullptr || link == sourceConnection)
        {
            continue;
        }
        // The reference is held across the whole use of the link and given back on the path that
        // sends nothing too. A continue or return added in between must release it as well.
        link->__add_a_reference();
        if (link->getAllowTraffic() && t->linkedEstablished())
        {
            // With _myDomainId 7, subMeshOnly reaches links whose peer domain is 7, subOutsideOnly
            // reaches a link with domain 9, and subAll reaches both. subNone matches no case and
            // sends nothing.
            bool send = sstp == subAll || (sstp == subMeshOnly && link->getPeerDomainId() == _myDomainId) ||
                        (sstp == subOutsideOnly && link->getPeerDomainId() != _myDomainId);
            if (send)
            {
                sendSubscriptionToPeer(streamId, serverToken, link);
            }
        }
        link->__release_a_reference();
    }
}

// Shared by subscriptions and unsubscriptions so that both are counted. A batch is one packet
// however many entries it holds. The peer argument is unused because the message was built for its
// link.
void Kestrix::sendPeerSubscriptionBatch(IConnection* /*peer*/, ProtocolUtils::OutboundMessage* msg)
{
    _txPackets++;
    _txBytes += msg->send(0);
}

// With a key and a nonzero token it asks for that one stream. If either is missing it asks for
// every stream in _streamTokens, in batches. Both ways build their entries through entryFor, so
// the same restrictions and the same check for duplicates apply.
void Kestrix::sendSubscriptionToPeer(const char* key, uint16_t token, IConnection* peer)
{
    if (!peer->getAllowTraffic())
    {
        LOG_D(TAG, "peer %s does not allow traffic, not sending registration for %s", peer->getName(),
              key != nullptr ? key : "*");
        return;
    }

    // One entry for a stream, or nothing when it may not or need not be asked for on this link.
    auto entryFor = [this, peer](const char* k, uint16_t tok, nlohmann::json* out) -> bool {
        if (!isGroupAllowed(k))
        {
            LOG_D(TAG, "skipping peer registration for %s to %s - locally restricted", k, peer->getName());
            return false;
        }
        if (!peer->isRemoteGroupAllowed(k))
        {
            LOG_D(TAG, "skipping peer registration for %s to %s - remotely restricted", k, peer->getName());
            return false;
        }
        // The link remembers which keys were asked for, so repeated calls, such as a full
        // registration after single ones, do not send a stream twice.
        if (peer->hasPeerSubscription(k))
        {
            return false;
        }
        // Marked only after both restriction checks have passed. sendUnsubscriptionToPeer relies
        // on this mark and withdraws nothing that lacks it, so a skipped stream must not get one.
        peer->addPeerSubscription(k);
        LOG_D(TAG, "registering for %s with peer %s", k, peer->getName());
        nlohmann::json e = nlohmann::json::object();
        e["key"] = k;
        e["token"] = tok;
        auto rit = _streamRoutingMap.find(tok);
        // A token without a routing entry is still asked for, only without multicast addresses.
        if (_configuration.forwardMulticastAddressing && rit != _streamRoutingMap.end())
        {
            e["multicastReflectRxAddress"] = rit->second._mcRxAddress;
            e["multicastReflectRxPort"] = rit->second._mcRxPort;
            e["multicastReflectTxAddress"] = rit->second._mcTxAddress;
            e["multicastReflectTxPort"] = rit->second._mcTxPort;
        }
        *out = std::move(e);
        return true;
    };

    if (key != nullptr && token != 0)
    {
        nlohmann::json e;
        if (!entryFor(key, token, &e))
        {
            return;
        }
        nlohmann::json groups = nlohmann::json::array({e});
        ProtocolUtils::OutboundMessage msg(_bufferPool, peer, ProtocolUtils::peerStreamSubscribe);
        msg.put("groups", groups);
        sendPeerSubscriptionBatch(peer, &msg);
        return;
    }

    LOG_D(TAG, "registering for all streams with peer %s", peer->getPeerId());
    nlohmann::json groups = nlohmann::json::array();
    // Sends what has been gathered and starts a new array. groups is captured by reference, so the
    // loop below goes on filling the emptied one.
    auto flush = [this, peer, &groups]() {
        ProtocolUtils::OutboundMessage msg(_bufferPool, peer, ProtocolUtils::peerStreamSubscribe);
        msg.put("groups", groups);
        sendPeerSubscriptionBatch(peer, &msg);
        groups = nlohmann::json::array();
    };
    for (const auto& kv : _streamTokens)
    {
        nlohmann::json e;
        if (!entryFor(kv.first.c_str(), kv.second, &e))
        {
            continue;
        }
        groups.push_back(std::move(e));
        // With 130 entries to send, this flushes at 64 and at 128, and the last 2 go out after the
        // loop. With exactly 128 the array is empty by then and no empty message follows.
        if (groups.size() == MAX_ENTRIES_PER_MESSAGE)
        {
            flush();
        }
    }
    if (!groups.empty())
    {
        flush();
    }
}

// Mirrors sendSubscriptionToPeer: one stream when key and token are given, otherwise all of
// _streamTokens in batches. Only streams marked as asked for on this link are withdrawn, and the
// mark is taken off so that a later subscription is sent again.
void Kestrix::sendUnsubscriptionToPeer(const char* key, uint16_t token, IConnection* peer)
{
    auto send = [this, peer](nlohmann::json& groups) {
        ProtocolUtils::OutboundMessage msg(_bufferPool, peer, ProtocolUtils::peerStreamUnsubscribe);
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
        peer->removePeerSubscription(key);
        // The braces matter: the two pairs form one object, and the outer level makes it the only
        // element. With one level less the result would be an array of two arrays, which has no
        // key member to read.
        nlohmann::json groups = nlohmann::json::array({{{"key", key}, {"token", token}}});
        send(groups);
        return;
    }
    nlohmann::json groups = nlohmann::json::array();
    for (const auto& kv : _streamTokens)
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

// Ends a peer's registration by key. The token in a peer's message is the peer's own number, while
// _streamRoutingMap is keyed by this server's tokens, so the token is looked up here through
// _streamTokens.
void Kestrix::unsubscribePeerKey(IConnection* c, const char* key)
{
    auto kit = _streamTokens.find(key != nullptr ? key : "");
    if (kit == _streamTokens.end())
    {
        return;
    }
    uint16_t token = kit->second;
    auto rit = _streamRoutingMap.find(token);
    if (rit == _streamRoutingMap.end())
    {
        LOG_D(TAG, "unsubscribePeerKey - stream tokens and routing map are out of sync");
        return;
    }
    // Only a link listed among the stream's peers is removed. A peer that withdraws a stream it
    // never registered for, or withdraws it twice, changes nothing.
    bool listed = false;
    for (const auto& pe : rit->second._peers)
    {
        if (pe._connection == c) listed = true;
    }
    if (!listed)
    {
        return;
    }
    // Keeps the connection object referenced until the removal has returned.
    c->__add_a_reference();
    removeConnectionStreamToken(c, token);
    c->__release_a_reference();
}

// ---- requests (queued from the link's I/O thread) ----------------------------------------------------

namespace
{
    // A plain function pointer, so a body can capture nothing. All it works with comes in as
    // arguments.
    typedef void (*PeerRequestBody)(Kestrix* kx, IConnection* link, uint64_t connectionId, const nlohmann::json& doc);

    // Common path of the four peer requests: takes over msg, queues a task on _te, finds the link
    // again, parses the document and calls the body. It returns true even when the queue refuses
    // the task, which is only logged.
    bool submitPeerRequest(Kestrix* kx, const char* name, uint64_t connectionId, ProtocolUtils::InboundMessage* msg,
                           PeerRequestBody body)
    {
        // Takes ownership at once. The message is freed with the last copy of this pointer,
        // whether the task has run or was never accepted.
        std::shared_ptr<ProtocolUtils::InboundMessage> owned(msg);
        if (!kx->_te.submit(
                name,
                [kx, name, connectionId, owned, body]() {
                    kx->_te.addToCounter(Kestrix::qocConnection, 1);
                    // Looked up by id when the task runs, because the link may have gone while the
                    // task was waiting. A pointer captured at submission could be stale by then.
                    auto it = kx->_connections.find(connectionId);
                    // Only a link whose hello this server accepted asks for streams.
                    if (it == kx->_connections.end() || !it->second->isConnected())
                    {
                        return;
                    }
                    // Missing members, wrong types and bad tokens all end up in the catch below,
                    // which drops the rest of the request. Entries handled before the bad one stay
                    // in effect.
                    try
                    {
                        nlohmann::json doc = nlohmann::json::parse(owned->dumpJson());
                        body(kx, it->second, connectionId, doc);
                    }
                    catch (...)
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

    // Registers the asking link as a receiver for each entry. A denied entry is skipped and the
    // next one is looked at, while a malformed one throws and ends the request.
    void subscribe(Kestrix* kx, IConnection* link, uint64_t connectionId, const nlohmann::json& doc)
    {
        for (const auto& e : requiredArray(doc, "groups"))
        {
            uint32_t securityLevel = optional<uint32_t>(e, "securityLevel", 0);
            std::string key = upperKey(requiredString(e, "key"));
            // The level is checked before the token is read or anything is registered. With a
            // maximum of 3, an entry of level 4 is logged and skipped, and its neighbours are
            // still served.
            if (securityLevel > kx->_configuration.maxSecurityLevel)
            {
                LOG_W(TAG, "onPeerSubscriptionRequest denying registration of %s due to its security classification "
                           "level of %u",
                      key.c_str(), securityLevel);
                continue;
            }
            if (!kx->isGroupAllowed(key.c_str()))
            {
                LOG_D(TAG, "onPeerSubscriptionRequest will NOT allow %s", key.c_str());
                continue;
            }
            LOG_D(TAG, "onPeerSubscriptionRequest from %s will allow %s", link->getName(), key.c_str());
            uint16_t peerToken = requiredToken(e, "token");
            if (peerToken == 0)
            {
                // 0 stands for no token: copies under it would reach nobody.
                throw std::runtime_error("token 0");
            }
            std::string rxAddr = optional<std::string>(e, "multicastReflectRxAddress", "");
            int rxPort = optional<int>(e, "multicastReflectRxPort", 0);
            std::string txAddr = optional<std::string>(e, "multicastReflectTxAddress", "");
            int txPort = optional<int>(e, "multicastReflectTxPort", 0);
            bool block = optional<bool>(e, "block", false);
            // A refusal costs the peer only the multicast addressing. The registration itself goes
            // on with empty addresses and zero ports.
            if (!kx->isMulticastReflectionAllowed(rxAddr.c_str(), rxPort, txAddr.c_str(), txPort))
            {
                rxAddr.clear();
                txAddr.clear();
                rxPort = 0;
                txPort = 0;
            }
            LOG_D(TAG, "onPeerSubscriptionRequest(%llu) %s for '%s' [%u]", (unsigned long long)connectionId,
                  link->getName(), key.c_str(), (unsigned)peerToken);
            // wireUpRegistration reports through this which peers still have to be asked. Starting
            // at subNone means that nothing is passed on unless it says so.
            Kestrix::SendSubscriptionToPeersType_t sstp = Kestrix::subNone;
            // Two numberings meet here. If the peer calls the stream 5 and this server calls it
            // 12, peerToken is 5 and serverToken is 12: blocking on the link uses 5, and the
            // request passed on to other peers carries 12.
            uint16_t serverToken =
                kx->wireUpRegistration(key.c_str(), false, link, &sstp, rxAddr.c_str(), rxPort, txAddr.c_str(), txPort,
                                       peerToken, nullptr, nullptr, ConfigurationObjects::KestrixReflector::drNone);
            LOG_D(TAG, "key=%s, peerToken=%u, serverToken=%u, block=%s", key.c_str(), (unsigned)peerToken,
                  (unsigned)serverToken, block ? "true" : "false");
            // 0 means that no registration came about, so neither the key nor a block is recorded
            // on the link and no other peer is asked.
            if (serverToken == 0)
            {
                continue;
            }
            link->addPeerKey(key.c_str());
            if (block)
            {
                // Blocked under the peer's token, the same number its later block and unblock
                // messages name.
                link->addBlockedToken(peerToken);
            }
            if (sstp != Kestrix::subNone)
            {
                // The asking link goes in as the source, which keeps the request from being sent
                // straight back to it.
                kx->sendStreamTokenSubscriptionToPeers(key.c_str(), serverToken, link, sstp);
            }
        }
    }

    void unsubscribe(Kestrix* kx, IConnection* link, uint64_t connectionId, const nlohmann::json& doc)
    {
        for (const auto& e : requiredArray(doc, "groups"))
        {
            // Upper-cased as at subscription, or a lower-case key would never match what it withdraws.
            std::string key = upperKey(requiredString(e, "key"));
            // Read before anything is changed, so an entry with a bad token leaves its own stream
            // as it was.
            uint16_t token = requiredToken(e, "token");
            LOG_D(TAG, "onPeerUnsubscriptionRequest(%llu) %s for '%s' [%u]", (unsigned long long)connectionId,
                  link->getName(), key.c_str(), (unsigned)token);
            // The block is lifted along with the subscription. Left in place, it would pause
            // whatever stream the peer next registers under the same token.
            link->removeBlockedToken(token);
            kx->unsubscribePeerKey(link, key.c_str());
            // Done even when unsubscribePeerKey found nothing to remove, so the link does not keep
            // a key its peer has given up.
            link->removePeerKey(key.c_str());
        }
    }

    // Pauses tokens in the peer's numbering. Nothing here checks that a token belongs to a
    // subscription, and the registrations are left alone, so unblock is enough to resume.
    void block(Kestrix* /*kx*/, IConnection* link, uint64_t connectionId, const nlohmann::json& doc)
    {
        for (const auto& t : requiredArray(doc, "tokens"))
        {
            // The array holds bare numbers. Each is wrapped in a one-member object so that
            // requiredToken can apply the same range check as for named members.
            uint16_t token = requiredToken(nlohmann::json{{"t", t}}, "t");
            LOG_D(TAG, "onPeerBlockStreamsRequest(%llu) %s for token %u", (unsigned long long)connectionId,
                  link->getName(), (unsigned)token);
            link->addBlockedToken(token);
        }
    }

    // The reverse of block. It takes the same array of tokens, and one bad element ends the
    // request with the tokens before it already unblocked.
    void unblock(Kestrix* /*kx*/, IConnection* link, uint64_t connectionId, const nlohmann::json& doc)
    {
        for (const auto& t : requiredArray(doc, "tokens"))
        {
            uint16_t token = requiredToken(nlohmann::json{{"t", t}}, "t");
            LOG_D(TAG, "onPeerUnblockStreamsRequest(%llu) %s for token %u", (unsigned long long)connectionId,
                  link->getName(), (unsigned)token);
            link->removeBlockedToken(token);
        }
    }
}

// Hands msg over to submitPeerRequest, so neither this method nor its caller may use it
// afterwards. The result does not tell whether the peer's request was granted, since that is
// decided later in the task.
bool Kestrix::onPeerSubscriptionRequest(uint64_t connectionId, ProtocolUtils::InboundMessage* msg)
{
    return submitPeerRequest(this, "onPeerSubscriptionRequest", connectionId, msg, subscribe);
}

bool Kestrix::onPeerUnsubscriptionRequest(uint64_t connectionId, ProtocolUtils::InboundMessage* msg)
{
    return submitPeerRequest(this, "onPeerUnsubscriptionRequest", connectionId, msg, unsubscribe);
}

// Goes through the same executor and bucket as subscriptions, and needs a connected link just as
// they do.
bool Kestrix::onPeerBlockStreamsRequest(uint64_t connectionId, ProtocolUtils::InboundMessage* msg)
{
    return submitPeerRequest(this, "onPeerBlockStreamsRequest", connectionId, msg, block);
}

bool Kestrix::onPeerUnblockStreamsRequest(uint64_t connectionId, ProtocolUtils::InboundMessage* msg)
{
    return submitPeerRequest(this, "onPeerUnblockStreamsRequest", connectionId, msg, unblock);
}
