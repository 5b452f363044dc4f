#pragma once

#include "IDatagramSocketConnection.h"
#include "UdpTxItem.h"
#include "UtilsNet.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

// What a UDP transport does whatever drives it: the start-time checks of its destinations, the
// set-up of its receive and transmit sockets, group membership, the receive filter and delivery to
// the receiver, the bounded send queue and the sending of one queued item. The engine's build
// (UdpSocketConnection) drives it with a reader and a sender thread; an event-loop build drives the
// same steps from its read and write events.
class UdpSocketBase : public IDatagramSocketConnection
{
public:
    static constexpr size_t MAX_TX_QUEUE_ITEMS = 1024;

    UdpSocketBase(const char* usage, PacketType_t packetType, IPacketReceiver* pPacketReceiver,
                  uintptr_t packetReceiverCtx);
    // Releases every queued item; the sockets close with their holders.
    ~UdpSocketBase() override;

    // Queued only while running and allowed to send. A pooled packet that is not taken goes back to
    // its pool at once; a buffer that is not taken stays with the caller.
    void enqueue(IPooledPacket* p) override;
    void enqueue(ReferencedBuffer* rb) override;
    bool isQueueEmpty() override;
    bool isRunning() const { return _running; }
    int getRxSocket() override;
    int getTxSocket() override;

    // Datagrams dropped on receipt: longer than SONVEK_MAX_DATAGRAM_SIZE (rather than delivered
    // cut), this connection's own multicast, and multicast sent to another group.
    uint64_t getOversizeDrops() const { return _oversizeDrops.load(); }
    uint64_t getEmptyDrops() const { return _emptyDrops.load(); }
    uint64_t getOwnTrafficDrops() const { return _ownTrafficDrops.load(); }
    uint64_t getForeignGroupDrops() const { return _foreignGroupDrops.load(); }

protected:
    // Start steps that need no socket: the family of the receive address, the additional and the
    // primary destinations, the address classes and the broadcast flags. Null on success, else the
    // reason.
    const char* prepareAddresses();

    // One attempt at setting both sockets up. A failing step is logged (error level) and its reason
    // returned; null when the sockets are ready. disableTxLoopback also turns multicast loopback off
    // on the transmit socket, for builds that must not hear their own group traffic at all.
    const char* setupSockets(bool disableTxLoopback);
    // The steps of setupSockets, in order; each answers null or the reason it failed.
    const char* openSockets();
    const char* setTransmitTtl();
    const char* findLocalAddress(unsigned int& ifIndex);
    const char* bindReceiveSocket(unsigned int ifIndex);
    const char* setMulticastInterfaces(unsigned int ifIndex);
    const char* joinMulticastGroup(bool disableTxLoopback);
    void closeSockets();

    bool isMulticastRx() const { return _rxIpCastType == Utils::ictMulticast4 || _rxIpCastType == Utils::ictMulticast6; }
    bool hasTxDestination() const { return !_txAddr.empty() && _txPort > 0; }

    bool internalJoinMcGroup();
    bool internalLeaveMcGroup();
    bool internalRejoinMcGroup();

    // Reads one datagram from the receive socket (which must be readable) and hands it to the
    // receiver when it passes the filters. Returns the receive result: 0 or less means the socket
    // failed; a positive value says a datagram was taken off the socket, delivered or not.
    ssize_t receiveOne();
    // Takes up to RECEIVE_BATCH datagrams waiting on the (non-blocking) receive socket off it with one
    // call and handles each as receiveOne does. Returns how many were taken; -1 (errno kept) when
    // none was because the socket failed or had nothing.
    int receiveBatch();
    static constexpr unsigned RECEIVE_BATCH = 8;
    // The own-traffic and destination checks of a multicast receiver.
    bool passesReceiveFilter(const sockaddr_storage& src, const sockaddr_storage& dst);
    // The size and drop checks of one received datagram, then its delivery.
    void acceptReceived(const uint8_t* data, ssize_t n, const sockaddr_storage& src, const sockaddr_storage& dst);
    void deliver(const uint8_t* data, size_t length, const sockaddr_storage& src);

    // Puts an accepted item into the queue, dropping the oldest beyond the limit.
    void internal_enqueue(UdpTxItem item, bool atFront);
    // An empty item when the queue is empty.
    UdpTxItem popTxItem();
    void releaseAllTxItems();
    // The bytes of an item as sent: a buffer's from the transmit offset on. False when the offset
    // lies past the buffer's end.
    bool txBytes(const UdpTxItem& item, const uint8_t*& data, size_t& len) const;
    // Sends one item to the primary destination, then to each resolved additional destination.
    // False (errno kept) at the first send that does not take the whole datagram.
    bool internalSend(const UdpTxItem& item);
    // Called after an item went into the queue, without the queue lock.
    virtual void onTxItemQueued() {}

    Utils::SocketWrapper _rxSd;
    Utils::SocketWrapper _txSd;
    int _ipFamily = -1;
    sockaddr_storage _localAddress;         // the interface's address of the current set-up
    ip_mreq _mcGroup4;
    ipv6_mreq _mcGroup6;
    uint8_t* _pBuffer = nullptr;            // owned: SONVEK_MAX_DATAGRAM_SIZE bytes, reused per datagram
    std::unique_ptr<uint8_t[]> _batchArea;  // owned: RECEIVE_BATCH datagrams, made at the first batch read
    std::mutex _txQueueLock;                // guards _txQueue only
    std::deque<UdpTxItem> _txQueue;         // packets or buffers, by _packetType
    uint8_t _dstAddrBuff[28];
    socklen_t _dstSize = 0;
    std::string _rxIpAddress;
    Utils::IpCastType_t _rxIpCastType = Utils::ictUnknown;
    Utils::IpCastType_t _txIpCastType = Utils::ictUnknown;
    bool _rxBroadcast = false;
    bool _txBroadcast = false;
    // Set by the owner's start and stop, polled by the threads or event callbacks.
    std::atomic<bool> _running{false};
    std::atomic<uint64_t> _oversizeDrops{0};
    std::atomic<uint64_t> _emptyDrops{0};
    std::atomic<uint64_t> _ownTrafficDrops{0};
    std::atomic<uint64_t> _foreignGroupDrops{0};
};
