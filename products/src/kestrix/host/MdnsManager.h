#pragma once

#include "BufferPool.h"
#include "IPacketReceiver.h"
#include "IPooledPacket.h"
#include "IUdpEventDriver.h"
#include "MdnsCodec.h"
#include "ReferenceCountedObject.h"

#include <netinet/in.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

class UdpSocketConnection;

// The relay server's mDNS advertiser: one socket on the mDNS group ("MDNS"), a prepared
// announcement sent every ttl - ttl/4 seconds, and answers to questions about the service.
// Reference counted: hold it through RefPtr (a new one has no reference yet).
// Runs on: the owner's start and stop and the housekeeping pass (kxMainQ); the received datagrams and
// their answers on the socket's receive path (the I/O thread of its event base). The announcement and
// the records are written by start() before the socket opens and are read-only afterwards.
class MdnsManager : public ReferenceCountedObject, public IPacketReceiver
{
public:
    static constexpr int DEFAULT_MULTICAST_REJOIN_SECS = 30;
    static constexpr const char* DEFAULT_SERVICE_NAME = "_kestrix._tcp.local.";

    MdnsManager();
    ~MdnsManager() override;

    void setPooledPacketAllocator(IPooledPacket::IAllocator* allocator) { _pPooledPacketAllocator = allocator; }
    void setHostName(const char* name) { _hostName = name != nullptr ? name : ""; }
    void setServiceName(const char* name) { _serviceName = name != nullptr ? name : ""; }
    void setServiceInterfaceName(const char* name) { _serviceIntfName = name != nullptr ? name : ""; }
    void setServicePort(int port) { _servicePort = port; }
    void setServiceTtl(uint32_t ttl) { _serviceTtl = ttl; }
    void setMulticastRejoinSecs(int secs) { _multicastRejoinSecs = secs; }
    void addTxtRecord(const char* k, const char* v);
    // Runs the socket on the owner's event loop from the next start(); without one it has threads of
    // its own.
    void setEventBase(std::unique_ptr<IUdpEventDriver> driver) { _eventDriver = std::move(driver); }

    bool start();
    bool stop();
    void performHousekeeping();

    bool isStarted() const { return _started; }
    // The announcement as start() prepared it.
    const uint8_t* getAnnouncement() const { return _svcMainBuffer; }
    size_t getAnnouncementSize() const { return _svcMainBufferUsedSize; }
    const service_t& getService() const { return _myService; }
    // Prepares the names, records and announcement from the settings; start() runs it.
    void constructBuffer();
    // Whether a question from this sender may be answered: it must be on the interface's subnet.
    bool isSenderOnLink(const sockaddr_storage& sender, size_t length) const;
    // Answers one datagram from sender (null or length 0: none, and nothing is answered).
    void handleDatagram(const uint8_t* data, size_t size, const sockaddr_storage* sender, size_t senderLength);
    // What the answers were held to so far (read it on the receive path, or once that is stopped).
    const mdns_answer_limits_t& getAnswerLimits() const { return _answerLimits; }

    bool onPacketReceiverConnected(uintptr_t ctx) override;
    bool onPacketReceiverConnectFailed(uintptr_t ctx) override;
    bool onPacketReceiverDisconnected(uintptr_t ctx) override;
    bool onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb) override;
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uintptr_t ctx, const uint8_t* bytes,
                                                               size_t size) override;

private:
    typedef struct
    {
        std::string k;
        std::string v;
    } txtEntry_t;

    struct Subnet
    {
        uint32_t network;   // host order, masked
        uint32_t mask;      // host order
    };

    void sendAdvertisement(bool force);
    void releaseSocket();
    void warnOfHeldBackAnswers(uint64_t now);

    bool _started = false;
    bool _connected = false;
    int _multicastRejoinSecs = DEFAULT_MULTICAST_REJOIN_SECS;
    uint64_t _lastAnnouncementTs = 0;
    std::unique_ptr<UdpSocketConnection> _pSocketConnection;    // owned: the socket "MDNS"
    std::unique_ptr<IUdpEventDriver> _eventDriver;              // owned until start() hands it to the socket
    BufferPool _inboundPacketBufferPool;
    IPooledPacket::IAllocator* _pPooledPacketAllocator = nullptr;   // borrowed: the relay server outlives it
    std::string _hostName;
    std::string _serviceName = DEFAULT_SERVICE_NAME;
    std::string _serviceIntfName;
    int _servicePort = 0;
    uint32_t _serviceTtl = 0;
    std::list<txtEntry_t> _txtRecordsList;
    char _svcInstanceBuffer[256] = {};
    char _qualifiedHostnameBuffer[256] = {};
    uint8_t _svcMainBuffer[MDNS_ANNOUNCEMENT_CAPACITY] = {};
    size_t _svcMainBufferUsedSize = 0;
    mdns_string_t _svcString = {};
    mdns_string_t _hostnameString = {};
    mdns_string_t _svcInstanceString = {};
    mdns_string_t _hostnameQualifiedString = {};
    service_t _myService = {};
    std::vector<Subnet> _localSubnets;          // the interface's IPv4 subnets, fixed by start()
    // The receive path's alone: what the answers of this interface are held to.
    mdns_answer_limits_t _answerLimits = {};
    uint64_t _heldBackWarned = 0;               // answers held back when the last warning went out
    uint64_t _lastHeldBackWarningMs = 0;        // monotonic; one warning per interval
};
