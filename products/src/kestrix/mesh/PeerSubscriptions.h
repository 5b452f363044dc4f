#pragma once

#include "routing/RoutingMap.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>

class IConnection;
class Kestrix;
namespace ProtocolUtils
{
    class InboundMessage;
    class OutboundMessage;
}

// Peer stream subscriptions: a server that wants a stream asks its linked peers for it under its
// own token, and a peer that is asked registers the asking link as a receiver and passes the
// request on. Blocking pauses single tokens of a link without ending the subscription.
// Runs on: kxMainQ; the requests are called on the links' I/O threads and only post.
class PeerSubscriptions
{
public:
    // Entries per subscription or unsubscription message.
    static constexpr size_t MAX_ENTRIES_PER_MESSAGE = 64;

    explicit PeerSubscriptions(Kestrix& kx) : _kx(kx) {}

    PeerSubscriptions(const PeerSubscriptions&) = delete;
    PeerSubscriptions& operator=(const PeerSubscriptions&) = delete;

    bool onPeerSubscriptionRequest(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> msg);
    bool onPeerUnsubscriptionRequest(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> msg);
    bool onPeerBlockStreamsRequest(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> msg);
    bool onPeerUnblockStreamsRequest(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> msg);

    // The stream's subscription to every linked peer the type names, but the one it came from.
    void sendStreamTokenSubscriptionToPeers(const char* key, uint16_t serverToken, IConnection* connection,
                                            RoutingMap::SendSubscriptionToPeersType_t type);
    // One stream's subscription (key and token), or every stream's when key is null, on one link.
    void sendSubscriptionToPeer(const char* key, uint16_t token, IConnection* link);
    void sendUnsubscriptionToPeer(const char* key, uint16_t streamToken, IConnection* link);
    // The stream's withdrawal to the linked peers the type names, but the leaving link.
    void sendUnsubscriptionToLinkedPeers(const std::string& key, uint16_t streamToken, IConnection* leaving,
                                         RoutingMap::tellType_t tellType);
    // Takes the link out of the stream it subscribed to under key.
    void unsubscribePeerKey(IConnection* c, const char* key);

private:
    typedef bool (PeerSubscriptions::*RequestBody_t)(IConnection* link, uint64_t connectionId,
                                                    const nlohmann::json& doc);

    bool submitPeerRequest(const char* name, uint64_t connectionId,
                           std::unique_ptr<ProtocolUtils::InboundMessage> msg, RequestBody_t body);
    // Each body applies the entries in order; false at the first malformed one, which ends the rest.
    bool subscribe(IConnection* link, uint64_t connectionId, const nlohmann::json& doc);
    bool unsubscribe(IConnection* link, uint64_t connectionId, const nlohmann::json& doc);
    bool block(IConnection* link, uint64_t connectionId, const nlohmann::json& doc);
    bool unblock(IConnection* link, uint64_t connectionId, const nlohmann::json& doc);
    bool setTokensBlocked(IConnection* link, uint64_t connectionId, const nlohmann::json& doc, bool blocked);
    // The entry of one stream for a subscription message on link, or false when it may not or need
    // not be asked for there.
    bool subscriptionEntryFor(IConnection* link, const char* key, uint16_t token, nlohmann::json* out);
    void sendPeerSubscriptionBatch(IConnection* peer, ProtocolUtils::OutboundMessage* msg);

    Kestrix& _kx;                   // borrowed: the owner
};
