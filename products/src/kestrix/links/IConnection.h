#pragma once

#include "ConfigurationObjectsKestrixServer.h"
#include "IReferencedBufferQueue.h"
#include "ReferenceCountedObject.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

class Kestrix;
struct event_base;

// How the routing core holds every relay TLS link, client or peer. Reference counted: whoever keeps
// a link across calls holds a reference of its own, through RefPtr; a link the server forgets is
// stopped and its reference let go.
class IConnection : public IReferencedBufferQueue, public ReferenceCountedObject
{
public:
    typedef enum
    {
        ctUnknown = 0,
        ctClient = 1,
        ctPeerOutbound = 2,
        ctPeerInbound = 3
    } Type_t;

    ~IConnection() override = default;

    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual void close() = 0;

    virtual uint64_t getId() = 0;
    virtual Type_t getType() = 0;
    virtual void setType(Type_t type) = 0;
    virtual bool isConnected() = 0;
    virtual void setConnected(bool connected) = 0;
    virtual bool isAClient() = 0;
    virtual bool isAPeer() = 0;
    virtual bool isAPeerThatIsPartOfMyDomain(uint64_t myDomainId) = 0;

    virtual void addStreamToken(uint16_t token) = 0;
    virtual void removeStreamToken(uint16_t token) = 0;
    virtual uint16_t getFirstStreamToken() = 0;

    virtual void addPeerKey(const char* key) = 0;
    virtual void removePeerKey(const char* key) = 0;
    virtual bool getFirstPeerKey(std::string& key) = 0;

    virtual void addPeerSubscription(const char* key) = 0;
    virtual void removePeerSubscription(const char* key) = 0;
    virtual bool hasPeerSubscription(const char* key) = 0;
    virtual void clearPeerSubscriptions() = 0;

    virtual void setPeerId(const char* id) = 0;
    virtual const char* getPeerId() = 0;
    virtual void setPeerAddress(const char* address) = 0;
    virtual const char* getPeerAddress() = 0;
    virtual void setPeerPort(int port) = 0;
    virtual int getPeerPort() = 0;
    virtual void setPeerPath(const char* path) = 0;
    virtual const char* getPeerPath() = 0;
    virtual uint64_t getPeerDomainId() = 0;
    virtual const char* getPeerDomainName() = 0;
    virtual bool isPeerDomainLeaf() = 0;
    virtual void setForcePeerIsDomainLeaf(bool force) = 0;

    virtual size_t getConnectionKeyMaterialSize() = 0;
    virtual uint8_t* getConnectionKeyMaterialBuffer() = 0;
    virtual SSL_CTX* getSslCtx() = 0;
    virtual void setAllowTraffic(bool allow) = 0;
    virtual bool getAllowTraffic() = 0;
    // A copy: the link's read thread sets and clears the address while reports read it.
    virtual std::string getRemoteConnectedAddress() = 0;
    virtual bool isRemoteGroupAllowed(const char* groupId) = 0;

    virtual bool isUdpStreamingEnabled() = 0;
    virtual bool isUdpStreamingSupported() = 0;
    virtual void clearUdpStreamingRemote() = 0;
    virtual uint32_t getLastRxUdpPacketCtr() = 0;
    virtual uint32_t getLastTxUdpPacketCtr() = 0;
    virtual uint64_t getUdpStreamingLastPacketReceived() = 0;

    virtual bool getRequiresClientAuth() = 0;
    virtual size_t getClientAuthMaterialSize() = 0;
    virtual uint8_t* getClientAuthMaterialBuffer() = 0;

    virtual void setVerifyPeer(bool verify) = 0;
    virtual void setConnectionTimeoutSecs(int secs) = 0;
    virtual void setOutboundLeafPolicy(ConfigurationObjects::KestrixPeer::OutboundLeafPolicy_t policy) = 0;
    virtual ConfigurationObjects::KestrixPeer::OutboundLeafPolicy_t getOutboundLeafPolicy() = 0;
    virtual event_base* getEvBase() = 0;
    virtual void setEvBase(event_base* base) = 0;
    virtual Kestrix* getKestrix() = 0;
    virtual ConfigurationObjects::Kestrix::KxProtocol_t getProtocol() = 0;
    virtual void setProtocol(ConfigurationObjects::Kestrix::KxProtocol_t protocol) = 0;

    virtual void setOutboundConnectionInProgress(bool inProgress) = 0;
    virtual bool getOutboundConnectionInProgress() = 0;
    virtual void setOutboundConnectionAttemptDelayMsDelta(uint64_t ms) = 0;
    virtual uint64_t getOutboundConnectionAttemptDelayMsDelta() = 0;
    virtual void setNextOutboundConnectionTime(uint64_t ms) = 0;
    virtual uint64_t getNextOutboundConnectionTime() = 0;

    virtual bool doesPeerSupportApi() = 0;
    virtual bool doesPeerSupportRt() = 0;
    virtual bool doesPeerSupportInterDomainRouting1() = 0;
    virtual bool doesPeerSupportTokenBlocking() = 0;
    virtual bool doesPeerSupportNoMessageSigning() = 0;
    virtual uint32_t peerLastRtMs() = 0;
    virtual uint32_t peerLastRtRating() = 0;
    virtual float peerLastServerProcessingMs() = 0;
    virtual std::set<std::string> getAllCaps() = 0;

    virtual void setIsWebSocketClient(bool isClient) = 0;
    virtual bool getIsWebSocketClient() = 0;
    virtual void setIsWebSocketClientHandshakeComplete(bool complete) = 0;
    virtual bool getIsWebSocketClientHandshakeComplete() = 0;

    virtual void addBlockedToken(uint16_t token) = 0;
    virtual void removeBlockedToken(uint16_t token) = 0;
    virtual bool isTokenBlocked(uint16_t token) = 0;
    virtual void clearBlockedTokens() = 0;

    virtual std::set<uint16_t> getClientTokenSet() = 0;
    virtual std::set<std::string> getPeerKeySet() = 0;
    virtual std::set<std::string> getSubscribedToPeerKeySet() = 0;
    virtual std::set<uint16_t> getBlockedTokenSet() = 0;
    virtual const char* getName() = 0;
    virtual bool wantLoopback() = 0;
    virtual int getIpFamily() = 0;

    virtual bool external_processInboundData(uint8_t* data, size_t size) = 0;
    virtual void external_processCloseEvent() = 0;

    virtual void setLastRxUdpPacketCtr(uint32_t ctr) = 0;
    virtual void setUdpStreamingRemote(sockaddr_storage* addr) = 0;
    virtual void setUdpStreamingLastPacketReceived(uint64_t ts) = 0;
    virtual void setLastTxUdpPacketCtr(uint32_t ctr) = 0;

    virtual void setClientAuthMaterial(const uint8_t* data, size_t size) = 0;

    virtual bool hasRemoteAddress() = 0;
    virtual size_t getUdpRemoteAddressSize() = 0;
    virtual sockaddr_storage* getUdpStreamingRemote() = 0;

    // A copy of rb carrying token, written onto the link; false when the link took nothing.
    virtual bool enqueueToPeerWithTokenChange(ReferencedBuffer* rb, uint16_t token) = 0;
    // rb written onto the link as it is (rb is never changed); false when the link took nothing.
    virtual bool deliver(ReferencedBuffer* rb) = 0;
    // A stream message handed to the link's own I/O thread (a fan-out batch) is the link's output
    // from the hand-off on: admitHandOff counts it against the link's bound (false: dropped and
    // counted, as deliver would), then the I/O thread writes it with deliverHandedOff (at once when
    // writeNow) or, when the batch is never written, gives it back with forgetHandedOff.
    virtual bool admitHandOff(ReferencedBuffer* rb) = 0;
    virtual bool deliverHandedOff(ReferencedBuffer* rb, bool writeNow) = 0;
    virtual void forgetHandedOff(ReferencedBuffer* rb) = 0;
    virtual bool hasStreamToken(uint16_t token) = 0;
    virtual size_t streamTokenCount() = 0;
    virtual bool isPeerHelloDone() = 0;
    // Whether the far end's certificate, as presented in this session's handshake, carries id as
    // its common name or as one of its DNS names (case ignored).
    virtual bool doesFarEndCertificateNameId(const char* id) = 0;
};
