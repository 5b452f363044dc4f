/*
 * Keeps the settings and the list of extra destinations that datagram transports share, and
 * supplies default answers for the optional calls. The setters only store, without validation or
 * locking; nothing here opens a socket. Text arguments of the setters go straight into
 * std::string, so they must not be null.
 */
#include "IDatagramSocketConnection.h"

#include <cstdio>
#include <cstring>

IDatagramSocketConnection::IDatagramSocketConnection(const char* usage, PacketType_t packetType,
                                                     IPacketReceiver* pPacketReceiver, uintptr_t packetReceiverCtx)
    : _usage(usage != nullptr ? usage : "?"),
      _packetType(packetType),
      _pPacketReceiver(pPacketReceiver),
      _packetReceiverCtx(packetReceiverCtx)
{
    // A long usage text is cut to fit _tag and stays terminated; _usage keeps it whole.
    snprintf(_tag, sizeof(_tag), "dgs.%s", _usage.c_str());
}

void IDatagramSocketConnection::setInterfaceName(const char* pszName)
{
    _interfaceName = pszName;
}

void IDatagramSocketConnection::setRxAddress(const char* pszAddress)
{
    _rxAddr = pszAddress;
}

void IDatagramSocketConnection::setRxPort(int port)
{
    _rxPort = port;
}

void IDatagramSocketConnection::setTxAddress(const char* pszAddress)
{
    _txAddr = pszAddress;
}

void IDatagramSocketConnection::setTxPort(int port)
{
    _txPort = port;
}

void IDatagramSocketConnection::setTxPriority(ConfigurationObjects::TxPriority_t priority)
{
    _txPriority = priority;
}

void IDatagramSocketConnection::setTxTtl(int ttl)
{
    _txTtl = ttl;
}

void IDatagramSocketConnection::setMulticastRejoinSecs(int secs)
{
    _multicastRejoinSecs = secs;
}

void IDatagramSocketConnection::setReferencedBufferTxOffset(size_t ofs)
{
    _referencedBufferTxOffset = ofs;
}

void IDatagramSocketConnection::setInternalId(int16_t internalId)
{
    _internalId = internalId;
}

int16_t IDatagramSocketConnection::getInternalId()
{
    return _internalId;
}

void IDatagramSocketConnection::setExternalName(const char* externalName)
{
    _externalName = externalName;
}

// Returns the text stored by setExternalName. The pointer is into that string, so it is good only
// until the name is next changed or the object is destroyed.
const char* IDatagramSocketConnection::getInternalName()
{
    return _externalName.c_str();
}

int IDatagramSocketConnection::recv(IPooledPacket*, int)
{
    return -1;
}

void IDatagramSocketConnection::setAllowTx(bool b)
{
    _allowTx = b;
}

void IDatagramSocketConnection::setAllowRx(bool b)
{
    _allowRx = b;
}

std::string IDatagramSocketConnection::getConnectFailureReason()
{
    return std::string();
}

// With nothing configured this gives ":-1/:-1". Additional destinations are not included.
std::string IDatagramSocketConnection::getDescriptor()
{
    char ports[64];
    std::string rc = _rxAddr;
    snprintf(ports, sizeof(ports), ":%d/", _rxPort);
    rc += ports;
    rc += _txAddr;
    snprintf(ports, sizeof(ports), ":%d", _txPort);
    rc += ports;
    return rc;
}

int IDatagramSocketConnection::getRxSocket()
{
    return -1;
}

int IDatagramSocketConnection::getTxSocket()
{
    return -1;
}

void IDatagramSocketConnection::addAdditionalTx(const char* pszAddress, int port)
{
    // The resolved address stays zeroed with size 0, which marks the entry as not yet resolved.
    AdditionalTx_t at;
    at._ap._address = pszAddress;
    at._ap._port = port;
    _additionalTx.push_back(at);
}

void IDatagramSocketConnection::getAdditionalTxVector(std::vector<AddressPortPair_t>* rc)
{
    rc->clear();
    for (const AdditionalTx_t& at : _additionalTx)
        rc->push_back(at._ap);
}

bool IDatagramSocketConnection::isTxAddress(const char* addr)
{
    // An unset transmit address is an empty string, so without this test an empty argument would
    // match it.
    if (addr == nullptr || addr[0] == 0)
        return false;
    // The comparison is by exact text: two spellings of one IPv6 address count as different.
    if (_txAddr == addr)
        return true;
    for (const AdditionalTx_t& at : _additionalTx)
    {
        if (at._ap._address == addr)
            return true;
    }
    return false;
}
