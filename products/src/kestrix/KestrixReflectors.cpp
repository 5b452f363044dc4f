// Multicast reflectors into the routing core: each datagram read from a reflector's group becomes a
// stream message of the stream the reflector serves.
#include "KestrixReflectors.h"

#include "BufferPool.h"
#include "Log.h"
#include "Kestrix.h"
#include "ProtocolUtils.h"
#include "EventUdpDriver.h"
#include "ReferencedBuffer.h"
#include "UdpSocketConnection.h"
#include "UtilsNet.h"

#include <arpa/inet.h>

#include <strings.h>

#include <cstring>

namespace
{
    const char* const TAG = "Kestrix";
}

ReferencedBuffer* reflectorDatagramToStreamMessage(BufferPool* pool, uint16_t token, const uint8_t* data, size_t size)
{
    // The token travels inside the payload, so the limit is tested against the datagram plus the
    // token, not the datagram alone.
    if (pool == nullptr || size + sizeof(ProtocolUtils::BlobToken_t) > ProtocolUtils::MAX_PAYLOAD_SIZE)
        return nullptr;
    // BLOB_HEADER_SIZE covers the message header and the token. A 100-byte datagram therefore gets
    // a 112-byte buffer, while payloadSize, which leaves the message header out, says 102.
    ReferencedBuffer* msg = pool->allocate(nullptr, size + ProtocolUtils::BLOB_HEADER_SIZE);
    if (msg == nullptr)
        return nullptr;
    uint8_t* p = msg->getBuffer();
    ProtocolUtils::ProtocolHeader_t h;
    h.version = ProtocolUtils::ACCEPTED_VERSION;
    h.flags = 0;
    h.op = ProtocolUtils::forwardStreamMessage;
    h.txn = 0;
    h.payloadSize = static_cast<uint16_t>(size + sizeof(ProtocolUtils::BlobToken_t));
    memcpy(p, &h, sizeof(h));
    const uint16_t netToken = htons(token);
    memcpy(p + ProtocolUtils::HEADER_SIZE, &netToken, sizeof(netToken));
    // An empty datagram still makes a message that carries just the token; data is not read then
    // and may be null.
    if (size > 0)
        memcpy(p + ProtocolUtils::BLOB_HEADER_SIZE, data, size);
    return msg;
}

// On the reflector's event thread: no routing state is touched here.
bool Kestrix::onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb)
{
    if (pRb == nullptr)
        return false;
    const size_t n = pRb->getSize();
    if (n + sizeof(ProtocolUtils::BlobToken_t) > ProtocolUtils::MAX_PAYLOAD_SIZE)
    {
        // A datagram that does not fit one stream message cannot be forwarded whole.
        pRb->__release_a_reference();
        return true;
    }
    // ctx carries the stream token that createReflector gave the connection. The helper copies the
    // datagram, so the received buffer can be released right after, whether or not a message came
    // back.
    ReferencedBuffer* msg = reflectorDatagramToStreamMessage(_bufferPool, static_cast<uint16_t>(ctx), pRb->getBuffer(), n);
    pRb->__release_a_reference();
    if (msg == nullptr)
    {
        LOG_F(TAG, "cannot allocate a buffer in onPacketReceived");
        return false;
    }
    // Forwarding takes the buffer's reference, also when its queue refuses the task.
    onForwardStreamMessage(fsMulticastReflector, 0, msg, false, false, 0);
    return true;
}

// Accepts two cases: both addresses missing, or both present and both multicast. A multicast rx
// address with an empty tx address is refused, and so is a multicast rx address paired with a
// unicast tx address.
bool Kestrix::isMulticastAddressingAcceptable(const char* rxAddress, const char* txAddress)
{
    auto multicast = [](const char* a) {
        Utils::IpCastType_t t = Utils::ipCastType(a);
        return t == Utils::ictMulticast4 || t == Utils::ictMulticast6;
    };
    const bool noRx = (rxAddress == nullptr || rxAddress[0] == '\0');
    const bool noTx = (txAddress == nullptr || txAddress[0] == '\0');
    if (noRx && noTx)
        return true;
    // Otherwise a client could have a stream sent to any host and port, or read from any socket.
    return !noRx && !noTx && multicast(rxAddress) && multicast(txAddress);
}

UdpSocketConnection* Kestrix::createReflector(const char* key, uint16_t token, const char* rxAddress, int rxPort,
                                              const char* txAddress, int txPort, const char* interfaceName,
                                              const std::vector<ConfigurationObjects::NetworkAddress>* additionalTx,
                                              ConfigurationObjects::KestrixReflector::DirectionRestriction_t restriction)
{
    // An id from the configured static reflectors, compared without regard to case, skips the
    // multicast test below, so the configuration may use other addresses. A null key never counts
    // as static.
    bool isStatic = false;
    for (const ConfigurationObjects::KestrixReflector& sr : _configuration.staticReflectors)
        isStatic = isStatic || (key != nullptr && strcasecmp(sr.id.c_str(), key) == 0);
    if (!isStatic && !isMulticastAddressingAcceptable(rxAddress, txAddress))
    {
        LOG_E(TAG, "no reflector for %s: %s:%d/%s:%d is not multicast addressing", key ? key : "",
              rxAddress ? rxAddress : "", rxPort, txAddress ? txAddress : "", txPort);
        return nullptr;
    }
    UdpSocketConnection* r = new UdpSocketConnection("reflector", IDatagramSocketConnection::pktReferencedBuffer, this, token);
    r->setEventBase(EventUdpDriver::forBase(assignBase()));
    // Stream messages handed to the reflector start with header and token. The offset skips these
    // 12 bytes so that the group receives the bare payload, the reverse of what
    // reflectorDatagramToStreamMessage adds.
    r->setReferencedBufferTxOffset(ProtocolUtils::BLOB_HEADER_SIZE);
    r->setInterfaceName((interfaceName != nullptr && interfaceName[0] != '\0') ? interfaceName
                                                                                : _configuration.multicastInterfaceName.c_str());
    r->setRxAddress(rxAddress != nullptr ? rxAddress : "");
    r->setRxPort(rxPort);
    r->setTxAddress(txAddress != nullptr ? txAddress : "");
    r->setTxPort(txPort);
    r->setTxPriority(_configuration.multicastTxOptions.priority);
    r->setTxTtl(_configuration.multicastTxOptions.ttl);
    // With neither restriction set, no direction is switched off here.
    if (restriction == ConfigurationObjects::KestrixReflector::drRxOnly)
        r->setAllowTx(false);
    else if (restriction == ConfigurationObjects::KestrixReflector::drTxOnly)
        r->setAllowRx(false);
    // Extra destinations matter just for sending, so a receive-only reflector gets none.
    if (additionalTx != nullptr && restriction != ConfigurationObjects::KestrixReflector::drRxOnly)
    {
        for (const ConfigurationObjects::NetworkAddress& na : *additionalTx)
            r->addAdditionalTx(na.address.c_str(), na.port);
    }
    // Started after every address, option and direction is set. The caller gets a raw pointer and
    // hands it to destroyReflector when done.
    r->start();
    return r;
}

void Kestrix::destroyReflector(UdpSocketConnection* reflector)
{
    if (reflector == nullptr)
        return;
    // Stopped before deletion, so the connection is not torn down while still running.
    reflector->stop();
    delete reflector;
}

// False means the buffer was not enqueued: the reflector or buffer is null, or the reflector is
// not running.
bool Kestrix::forwardToReflector(UdpSocketConnection* reflector, ReferencedBuffer* rb)
{
    if (reflector == nullptr || rb == nullptr || !reflector->isRunning())
        return false;
    reflector->enqueue(rb);
    return true;
}
