// Stands in for the peer operations of the relay mesh until it is built: requests that only peer
// links may send are taken and dropped, peer hellos are taken without an answer, and no peer is
// asked for or told about a stream.
#include "Kestrix.h"

#include "ProtocolUtils.h"

bool Kestrix::onPeerBlockStreamsRequest(uint64_t /*connectionId*/, ProtocolUtils::InboundMessage* msg)
{
    delete msg;
    return true;
}

bool Kestrix::onPeerUnblockStreamsRequest(uint64_t /*connectionId*/, ProtocolUtils::InboundMessage* msg)
{
    delete msg;
    return true;
}

bool Kestrix::onPeerSubscriptionRequest(uint64_t /*connectionId*/, ProtocolUtils::InboundMessage* msg)
{
    delete msg;
    return true;
}

bool Kestrix::onPeerUnsubscriptionRequest(uint64_t /*connectionId*/, ProtocolUtils::InboundMessage* msg)
{
    delete msg;
    return true;
}

bool Kestrix::onPeerLoopDetectionCheck(uint64_t /*connectionId*/, ProtocolUtils::InboundMessage* msg)
{
    delete msg;
    return true;
}

bool Kestrix::onRoundtrip(uint64_t /*connectionId*/, uint32_t /*txn*/, uint64_t /*clientTs*/, uint64_t /*ioRxTsNs*/)
{
    return true;
}

bool Kestrix::onRoundtripResponse(uint64_t /*connectionId*/, uint32_t /*rtMs*/, uint32_t /*rtRating*/)
{
    return true;
}

bool Kestrix::onPeerHello(uint64_t /*connectionId*/, uint32_t /*txn*/, const char* /*peerId*/, const char* /*meshName*/,
                          uint64_t /*domainId*/)
{
    return true;
}

bool Kestrix::onPeerHelloResponse(uint64_t /*connectionId*/, uint32_t /*txn*/, const char* /*peerId*/,
                                  const char* /*meshName*/, uint64_t /*domainId*/)
{
    return true;
}

void Kestrix::sendStreamTokenSubscriptionToPeers(const char* /*key*/, uint16_t /*serverToken*/,
                                                 IConnection* /*connection*/, SendSubscriptionToPeersType_t /*type*/)
{
}

void Kestrix::sendUnsubscriptionToPeer(const char* /*key*/, uint16_t /*streamToken*/, IConnection* /*link*/)
{
}

void Kestrix::sendSubscriptionToPeer(const char* /*key*/, uint16_t /*token*/, IConnection* /*link*/)
{
}
