#pragma once

#include "ConfigurationObjectsKestrixServer.h"
#include "PeerConnectionTracker.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class IConnection;
class Kestrix;
class TaskExecutor;

// The peer servers this relay links with: one tracker per peer id, moved through its states by
// the link events; the hello exchange between two servers; the outbound links the peering document
// names, dialled again at growing intervals when lost; and the routing clean-up of every link that
// ends.
// Runs on: kxMainQ; the link events and hellos are called on the links' I/O threads and only post.
class PeerLinks
{
public:
    typedef std::map<std::string, std::unique_ptr<PeerConnectionTracker>> Trackers_t;

    PeerLinks(Kestrix& kx, TaskExecutor* mainQueue) : _kx(kx), _te(mainQueue) {}

    PeerLinks(const PeerLinks&) = delete;
    PeerLinks& operator=(const PeerLinks&) = delete;

    // The link events (I/O threads).
    void onConnectionClosed(uint64_t id);
    void onInboundPeerConnectionEstablished(uint64_t id);
    void onInboundPeerConnectionLost(uint64_t id);
    void onOutboundPeerConnectionEstablished(uint64_t id);
    void onOutboundPeerConnectionLost(uint64_t id);
    bool onPeerHello(uint64_t connectionId, uint32_t txn, const char* peerId, const char* meshName, uint64_t domainId);
    bool onPeerHelloResponse(uint64_t connectionId, uint32_t txn, const char* peerId, const char* meshName,
                             uint64_t domainId);

    // Applies a peering document: trackers and outbound links for its enabled peers, those of
    // entries that changed or went away removed. The document is kept as the one in force.
    bool processPeeringConfiguration(ConfigurationObjects::PeeringConfiguration& pc);
    const ConfigurationObjects::PeeringConfiguration& peeringInForce() const;
    // Dials every outbound link whose next attempt is due.
    void checkOnPendingOutbounds();
    // A link that turned out to be a peer is tracked as linked inbound under peerId.
    PeerConnectionTracker* adoptInboundLink(const std::string& peerId, const std::string& domainName,
                                            uint64_t domainId, IConnection* link);
    // Ends the tracker's link after a loop was found on it; false when no tracker carries it.
    bool dropLinkOfLoop(IConnection* link);
    // Selects a peer of another domain for that domain's traffic.
    void determinePeersForTraffic();
    void unwindPeerConnectionRegistrations(IConnection* connection);
    void sendHelloToPeer(IConnection* peer);
    // Stops every outbound link, for the server's stop.
    void closeOutboundConnections();
    // Every tracker and outbound link let go, for the server's stop.
    void cleanupPeers();

    const Trackers_t& trackers() const;
    PeerConnectionTracker* trackerOfLink(IConnection* link) const;

    // The peering document as a far end may see it: ids, addresses and ports only.
    std::string peeringSummaryForHello();
    // The delay before the next dial after a loss, from the last delta and the configured maximum;
    // *nextDelta receives the new delta.
    static uint64_t computeRedialDelayMs(uint64_t lastDeltaMs, uint32_t maxDeltaSecs, uint64_t random,
                                         uint64_t* nextDelta);

private:
    void submitConnectionTask(const char* name, void (PeerLinks::*body)(uint64_t), uint64_t id);
    void outboundEstablished(uint64_t id);
    void outboundLost(uint64_t id);
    void inboundEstablished(uint64_t id);
    void inboundLost(uint64_t id);
    void connectionClosed(uint64_t id);
    void acceptPeerHello(uint64_t connectionId, uint32_t txn, const std::string& pid, const std::string& mn,
                         uint64_t domainId);
    void acceptPeerHelloResponse(uint64_t connectionId, const std::string& pid, const std::string& mn,
                                 uint64_t domainId);
    // Whether a hello's far end may be a peer under pid; the reason it may not, else null.
    const char* peerHelloRefusal(IConnection* c, const std::string& pid) const;
    // An enabled entry of the peering document (its tracker dials out), compared without case.
    bool isPeeringEntry(const std::string& pid) const;
    // Listed in the configuration's "allowedInboundPeers", compared without case.
    bool isAllowedToDialIn(const std::string& pid) const;
    bool takeSecondLinkFrom(PeerConnectionTracker* t, IConnection* c);
    void sendHelloAnswer(IConnection* c, uint32_t txn);
    PeerConnectionTracker* findTrackerByOutboundConnection(uint64_t connectionId);
    // A lost or failed outbound attempt: the tracker back to not linked and the next dial scheduled.
    void handleOutboundLoss(PeerConnectionTracker* tracker, IConnection* connection);
    void addOutboundPeer(ConfigurationObjects::KestrixPeer& p);
    void removeTracker(PeerConnectionTracker* t);

    Kestrix& _kx;                   // borrowed: the owner
    TaskExecutor* _te;              // borrowed: the owner's "kxMainQ"
    Trackers_t _peerConnectionsMap;
    ConfigurationObjects::PeeringConfiguration _peering;    // the document in force
};
