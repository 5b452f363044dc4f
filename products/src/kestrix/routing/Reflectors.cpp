// Multicast reflectors into the routing core: each datagram read from a reflector's group becomes a
// stream message of the stream the reflector serves.
#include "Reflectors.h"

#include "BufferPool.h"
#include "EventUdpDriver.h"
#include "Kestrix.h"
#include "Log.h"
#include "ProtocolUtils.h"
#include "QueueAssert.h"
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

Reflectors::Reflectors(Kestrix& kx, TaskExecutor* mainQueue) : _kx(kx), _te(mainQueue)
{
}

Reflectors::~Reflectors()
{
    // Walks the map itself instead of calling clear(), which asserts that it runs on the main
    // queue.
    for (auto& kv : _reflectors)
    {
        destroyReflector(std::move(kv.second._reflector));
    }
}

RefPtr<ReferencedBuffer> Reflectors::datagramToStreamMessage(BufferPool* pool, uint16_t token, const uint8_t* data,
                                                             size_t size)
{
    // The token counts toward the payload, so the limit applies to the datagram plus its two token
    // bytes. The same check keeps the cast to the 16-bit payloadSize below from cutting off a
    // larger size.
    if (pool == nullptr || size + sizeof(ProtocolUtils::BlobToken_t) > ProtocolUtils::MAX_PAYLOAD_SIZE)
        return RefPtr<ReferencedBuffer>();
    // A datagram of 160 bytes takes a buffer of 172: the 12-byte header, token included, and the
    // data. Its payloadSize is 162, because the token is counted there but the rest of the header
    // is not.
    RefPtr<ReferencedBuffer> msg =
        RefPtr<ReferencedBuffer>::adopt(pool->allocate(nullptr, size + ProtocolUtils::BLOB_HEADER_SIZE));
    if (!msg)
        return msg;
    uint8_t* p = msg->getBuffer();
    ProtocolUtils::ProtocolHeader_t h;
    h.version = ProtocolUtils::ACCEPTED_VERSION;
    h.flags = 0;
    h.op = ProtocolUtils::forwardStreamMessage;
    h.txn = 0;
    h.payloadSize = static_cast<uint16_t>(size + sizeof(ProtocolUtils::BlobToken_t));
    // The header is copied as it lies in memory, so its fields keep host byte order; only the
    // token that follows is converted. Readers of the message depend on this mix.
    memcpy(p, &h, sizeof(h));
    const uint16_t netToken = htons(token);
    memcpy(p + ProtocolUtils::HEADER_SIZE, &netToken, sizeof(netToken));
    // An empty datagram still makes a valid message with nothing but a header, and data may then
    // be null, which memcpy must not be given.
    if (size > 0)
        memcpy(p + ProtocolUtils::BLOB_HEADER_SIZE, data, size);
    return msg;
}

// On the reflector's event thread: no routing state is touched here.
bool Reflectors::onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb)
{
    // Adopting takes over the caller's reference without adding one, so every return below gives
    // the buffer back.
    RefPtr<ReferencedBuffer> datagram = RefPtr<ReferencedBuffer>::adopt(pRb);
    if (!datagram)
        return false;
    const size_t n = datagram->getSize();
    // Tested here as well as in datagramToStreamMessage() to tell the two outcomes apart: an
    // oversized datagram is dropped and reported as handled, while an empty message further down
    // means that no buffer could be had and returns false.
    if (n + sizeof(ProtocolUtils::BlobToken_t) > ProtocolUtils::MAX_PAYLOAD_SIZE)
    {
        // A datagram that does not fit one stream message cannot be forwarded whole.
        return true;
    }
    RefPtr<ReferencedBuffer> msg =
        datagramToStreamMessage(_kx.getBufferPool(), static_cast<uint16_t>(ctx), datagram->getBuffer(), n);
    // The bytes have been copied into the message, so the datagram's buffer is given up before the
    // message is forwarded.
    datagram.reset();
    if (!msg)
    {
        LOG_F(TAG, "cannot allocate a buffer in onPacketReceived");
        return false;
    }
    _kx.onForwardStreamMessage(Kestrix::fsMulticastReflector, 0, std::move(msg), false, false, 0);
    return true;
}

bool Reflectors::isMulticastAddressingAcceptable(const char* rxAddress, const char* txAddress)
{
    auto multicast = [](const char* a) {
        Utils::IpCastType_t t = Utils::ipCastType(a);
        return t == Utils::ictMulticast4 || t == Utils::ictMulticast6;
    };
    // Null and the empty string both count as no address. A pair with just one side given is
    // refused, and so is a multicast receive address combined with a unicast transmit address.
    const bool noRx = (rxAddress == nullptr || rxAddress[0] == '\0');
    const bool noTx = (txAddress == nullptr || txAddress[0] == '\0');
    if (noRx && noTx)
        return true;
    // Otherwise a client could have a stream sent to any host and port, or read from any socket.
    return !noRx && !noTx && multicast(rxAddress) && multicast(txAddress);
}

// A key that is already in the map gets its existing reflector, and the other arguments are then
// ignored: the addresses, interface and restriction of the first use hold until the last release.
// Each non-null result needs one matching release(); a null result added no use and needs none.
UdpSocketConnection* Reflectors::acquire(const char* key, uint16_t token, const char* mcRxAddr, int mcRxPort,
                                         const char* mcTxAddr, int mcTxPort, const char* mcInterfaceName,
                                         const std::vector<ConfigurationObjects::NetworkAddress>* pAdditionalTx,
                                         ConfigurationObjects::KestrixReflector::DirectionRestriction_t restriction)
{
    SV_ASSERT_ON_QUEUE(_te);
    auto rit = _reflectors.find(key);
    if (rit != _reflectors.end())
    {
        rit->second._useCount++;
        return rit->second._reflector.get();
    }
    // Checked after the lookup, so at the limit a known stream can still gain uses: with 250
    // entries a new key gets null, while an existing key is still served.
    if (_reflectors.size() >= MAX_REFLECTORS)
    {
        LOG_E(TAG, "too many reflectors - max is %zu", MAX_REFLECTORS);
        return nullptr;
    }
    // Created before the map is touched, so a refusal leaves no entry without a reflector behind.
    std::unique_ptr<UdpSocketConnection> r = createReflector(key, token, mcRxAddr, mcRxPort, mcTxAddr, mcTxPort,
                                                             mcInterfaceName, pAdditionalTx, restriction);
    if (!r)
    {
        return nullptr;
    }
    // The map owns the reflector: teardown and stop end only what it holds.
    ReflectorMapEntry_t& e = _reflectors[key];
    e._useCount = 1;
    e._reflector = std::move(r);
    return e._reflector.get();
}

Reflectors::Release_t Reflectors::release(const std::string& key)
{
    SV_ASSERT_ON_QUEUE(_te);
    auto rit = _reflectors.find(key);
    if (rit == _reflectors.end())
    {
        return rrNone;
    }
    // The count before this call decides: going from 2 to 1 returns rrInUse, going from 1 to 0
    // destroys the reflector. A count already below 1 is logged, and the entry is removed all the
    // same.
    int before = rit->second._useCount;
    rit->second._useCount--;
    if (before > 1)
    {
        return rrInUse;
    }
    if (before < 1)
    {
        LOG_E(TAG, "removeConnectionStreamToken reflector use count dropped below 0 for %s", key.c_str());
    }
    LOG_D(TAG, "removeConnectionStreamToken removing the multicast reflector for %s", key.c_str());
    destroyReflector(std::move(rit->second._reflector));
    _reflectors.erase(rit);
    return rrDestroyed;
}

// Stops every reflector whatever its use count. A release() that comes afterwards finds no entry
// and returns rrNone.
void Reflectors::clear()
{
    SV_ASSERT_ON_QUEUE(_te);
    for (auto& kv : _reflectors)
    {
        destroyReflector(std::move(kv.second._reflector));
    }
    _reflectors.clear();
}

// Hands out the live map, not a copy, so a caller must be done with it on the main queue before
// acquire(), release() or clear() changes it.
const std::map<std::string, Reflectors::ReflectorMapEntry_t>& Reflectors::all() const
{
    SV_ASSERT_ON_QUEUE(_te);
    return _reflectors;
}

std::unique_ptr<UdpSocketConnection> Reflectors::createReflector(
    const char* key, uint16_t token, const char* rxAddress, int rxPort, const char* txAddress, int txPort,
    const char* interfaceName, const std::vector<ConfigurationObjects::NetworkAddress>* additionalTx,
    ConfigurationObjects::KestrixReflector::DirectionRestriction_t restriction)
{
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    bool isStatic = false;
    // A key that names a configured static reflector, compared without regard to case, is exempt
    // from the multicast check, because its id comes from the server's own configuration and not
    // from a client.
    for (const ConfigurationObjects::KestrixReflector& sr : cfg.staticReflectors)
        isStatic = isStatic || (key != nullptr && strcasecmp(sr.id.c_str(), key) == 0);
    if (!isStatic && !isMulticastAddressingAcceptable(rxAddress, txAddress))
    {
        LOG_E(TAG, "no reflector for %s: %s:%d/%s:%d is not multicast addressing", key ? key : "",
              rxAddress ? rxAddress : "", rxPort, txAddress ? txAddress : "", txPort);
        return nullptr;
    }
    std::unique_ptr<UdpSocketConnection> r(
        new UdpSocketConnection("reflector", IDatagramSocketConnection::pktReferencedBuffer, &_kx, token));
    r->setEventBase(EventUdpDriver::forBase(_kx.bases().assignBase()));
    // The offset is the length of the header that datagramToStreamMessage() puts in front of a
    // datagram, so both must use the same constant.
    r->setReferencedBufferTxOffset(ProtocolUtils::BLOB_HEADER_SIZE);
    r->setInterfaceName((interfaceName != nullptr && interfaceName[0] != '\0') ? interfaceName
                                                                                : cfg.multicastInterfaceName.c_str());
    r->setRxAddress(rxAddress != nullptr ? rxAddress : "");
    r->setRxPort(rxPort);
    r->setTxAddress(txAddress != nullptr ? txAddress : "");
    r->setTxPort(txPort);
    r->setTxPriority(cfg.multicastTxOptions.priority);
    r->setTxTtl(cfg.multicastTxOptions.ttl);
    // The restriction only ever switches a direction off; with any other value neither setter is
    // called.
    if (restriction == ConfigurationObjects::KestrixReflector::drRxOnly)
        r->setAllowTx(false);
    else if (restriction == ConfigurationObjects::KestrixReflector::drTxOnly)
        r->setAllowRx(false);
    // Additional transmit targets are pointless on a receive-only reflector and are left out
    // there.
    if (additionalTx != nullptr && restriction != ConfigurationObjects::KestrixReflector::drRxOnly)
    {
        for (const ConfigurationObjects::NetworkAddress& na : *additionalTx)
            r->addAdditionalTx(na.address.c_str(), na.port);
    }
    // Started last, once addresses, directions and extra targets are all set.
    r->start();
    return r;
}

// Takes ownership, so the socket is stopped first and then deleted as the argument goes out of
// scope. Null is accepted, which lets callers pass a map entry's pointer unchecked.
void Reflectors::destroyReflector(std::unique_ptr<UdpSocketConnection> reflector)
{
    if (reflector)
        reflector->stop();
}

// True means that the message was passed to enqueue(), not that it has been sent.
bool Reflectors::forwardToReflector(UdpSocketConnection* reflector, ReferencedBuffer* rb)
{
    if (reflector == nullptr || rb == nullptr || !reflector->isRunning())
        return false;
    reflector->enqueue(rb);
    return true;
}
