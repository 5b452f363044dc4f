#pragma once

#include "ConfigurationObjectsGroup.h"

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class IPacketReceiver;
class IPooledPacket;
class ReferencedBuffer;

// A datagram transport: configured through the setters before start(), then fed with enqueue and
// reporting everything it receives to one IPacketReceiver. It also holds the settings every
// transport shares. The owner keeps the receiver alive while the transport runs and stops the
// transport before destroying either.
class IDatagramSocketConnection
{
public:
    static constexpr size_t SONVEK_MAX_DATAGRAM_SIZE = 4096;

    typedef enum
    {
        pktPacket = 0,              // the send queue carries IPooledPacket objects
        pktReferencedBuffer = 1     // it carries ReferencedBuffer objects
    } PacketType_t;

    typedef struct _AddressPortPair_t
    {
        std::string _address;
        int _port = 0;
    } AddressPortPair_t;

    typedef struct _AdditionalTx_t
    {
        AddressPortPair_t _ap;
        uint8_t _addrBuff[28] = {0};    // resolved socket address (IPv4 or IPv6)
        socklen_t _addrSize = 0;        // 0 until the transport has resolved it
    } AdditionalTx_t;

    IDatagramSocketConnection(const char* usage, PacketType_t packetType, IPacketReceiver* pPacketReceiver,
                              uintptr_t packetReceiverCtx);
    IDatagramSocketConnection(const IDatagramSocketConnection&) = delete;
    IDatagramSocketConnection& operator=(const IDatagramSocketConnection&) = delete;
    virtual ~IDatagramSocketConnection() = default;

    // Plain stores: a change made while the transport runs takes effect where the transport reads
    // the setting again (at its next socket set-up; for each packet in the case of the allow flags).
    virtual void setInterfaceName(const char* pszName);
    virtual void setRxAddress(const char* pszAddress);
    virtual void setRxPort(int port);
    virtual void setTxAddress(const char* pszAddress);
    virtual void setTxPort(int port);
    virtual void setTxPriority(ConfigurationObjects::TxPriority_t priority);
    virtual void setTxTtl(int ttl);
    virtual void setMulticastRejoinSecs(int secs);
    virtual void setReferencedBufferTxOffset(size_t ofs);
    virtual void setInternalId(int16_t internalId);
    virtual int16_t getInternalId();
    virtual void setExternalName(const char* externalName);
    virtual const char* getInternalName();

    virtual bool start() = 0;
    virtual bool stop() = 0;
    // The owner calls only the overload that matches the packet type it constructed the transport
    // with; the transport handles every queued item by that type.
    virtual void enqueue(IPooledPacket* p) = 0;
    virtual void enqueue(ReferencedBuffer* rb) = 0;
    virtual bool isQueueEmpty() = 0;
    // No blocking receive here: received datagrams reach the receiver only.
    virtual int recv(IPooledPacket* p, int timeoutMs);

    virtual void setAllowTx(bool b);
    virtual void setAllowRx(bool b);

    // "rxAddr:rxPort/txAddr:txPort", unset ports as -1.
    virtual std::string getDescriptor();
    // Why the last set-up attempt failed, for the owner's failure event; empty when the transport
    // does not tell.
    virtual std::string getConnectFailureReason();
    virtual int getRxSocket();
    virtual int getTxSocket();

    // Appended as given (duplicates stay); the transport validates and resolves the list at start.
    virtual void addAdditionalTx(const char* pszAddress, int port);
    // Replaces the caller's vector with the destinations in insertion order.
    virtual void getAdditionalTxVector(std::vector<AddressPortPair_t>* rc);
    // Whether the address is the transmit address or that of an additional destination; ports play
    // no part, and an empty text is never one.
    virtual bool isTxAddress(const char* addr);

protected:
    char _tag[256] = {0};
    int16_t _internalId = 0;
    std::string _externalName;
    std::string _usage;
    PacketType_t _packetType;
    IPacketReceiver* _pPacketReceiver;  // borrowed: the owner keeps it alive while we run
    uintptr_t _packetReceiverCtx;
    std::string _interfaceName;
    std::string _rxAddr;
    std::string _txAddr;
    int _rxPort = -1;
    int _txPort = -1;
    int _multicastRejoinSecs = 30;
    ConfigurationObjects::TxPriority_t _txPriority = ConfigurationObjects::priVoice;
    int _txTtl = -1;
    size_t _referencedBufferTxOffset = 0;
    std::vector<AdditionalTx_t> _additionalTx;
    // Changed by the owner while the transport's threads read them.
    std::atomic<bool> _allowTx{true};
    std::atomic<bool> _allowRx{true};
};
