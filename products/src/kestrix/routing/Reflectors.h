#pragma once

#include "ConfigurationObjectsKestrixServer.h"
#include "RefPtr.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class BufferPool;
class Kestrix;
class ReferencedBuffer;
class TaskExecutor;
class UdpSocketConnection;

// Multicast reflection: a UDP socket per stream that is to be reflected between two multicast
// groups, shared by the stream's entries through a use count, and the datagrams it reads turned
// into stream messages of that stream.
// Runs on: kxMainQ; onPacketReceived() on the reflector's I/O thread, which only posts.
class Reflectors
{
public:
    static constexpr size_t MAX_REFLECTORS = 250;

    typedef enum
    {
        rrNone = 0,         // the stream had no reflector
        rrInUse = 1,        // another entry still uses it
        rrDestroyed = 2     // it was the last use: the socket is gone
    } Release_t;

    struct ReflectorMapEntry_t
    {
        int _useCount = 0;
        std::unique_ptr<UdpSocketConnection> _reflector;
    };

    Reflectors(Kestrix& kx, TaskExecutor* mainQueue);
    ~Reflectors();

    Reflectors(const Reflectors&) = delete;
    Reflectors& operator=(const Reflectors&) = delete;

    // The stream's reflector, made on its first use (none past MAX_REFLECTORS); null when there is
    // none. Each call is one more use.
    UdpSocketConnection* acquire(const char* key, uint16_t token, const char* mcRxAddr, int mcRxPort,
                                 const char* mcTxAddr, int mcTxPort, const char* mcInterfaceName,
                                 const std::vector<ConfigurationObjects::NetworkAddress>* pAdditionalTx,
                                 ConfigurationObjects::KestrixReflector::DirectionRestriction_t restriction);
    // One use fewer; the last one ends the socket.
    Release_t release(const std::string& key);
    // Every socket ended, for the server's stop.
    void clear();
    const std::map<std::string, ReflectorMapEntry_t>& all() const;

    // A started reflector socket for the stream; null when its addressing is refused. Holds every
    // reflector but a configured static one to multicast addressing. Touches no routing state.
    std::unique_ptr<UdpSocketConnection> createReflector(
        const char* key, uint16_t token, const char* mcRxAddr, int mcRxPort, const char* mcTxAddr, int mcTxPort,
        const char* mcInterfaceName, const std::vector<ConfigurationObjects::NetworkAddress>* pAdditionalTx,
        ConfigurationObjects::KestrixReflector::DirectionRestriction_t restriction);
    static void destroyReflector(std::unique_ptr<UdpSocketConnection> reflector);
    // Hands a message to the stream's reflector; true when the reflector took it.
    static bool forwardToReflector(UdpSocketConnection* reflector, ReferencedBuffer* rb);
    // Addressing a registration or subscription may ask a stream to be reflected to: a multicast
    // receive and a multicast transmit address, or none at all.
    static bool isMulticastAddressingAcceptable(const char* rxAddress, const char* txAddress);
    // A datagram read from a reflector's group as a stream message of the reflector's stream: the
    // 12-byte header (version 1, op 9, transaction 0 and payload size n + 2 in host order, the token
    // in network order) and the datagram behind it. Empty when the pool refuses or the datagram
    // would not fit one message.
    static RefPtr<ReferencedBuffer> datagramToStreamMessage(BufferPool* pool, uint16_t token, const uint8_t* data,
                                                            size_t size);

    // A datagram from the reflector of the stream whose token is ctx; the buffer's reference is
    // taken.
    bool onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb);

private:
    Kestrix& _kx;                   // borrowed: the owner
    TaskExecutor* _te;              // borrowed: the owner's "kxMainQ"
    std::map<std::string, ReflectorMapEntry_t> _reflectors;
};
