#pragma once

#include "IBuffer.h"
#include "IPooledObject.h"
#include "SmartBuffer.h"

namespace Crypto
{
class Transformer;
}

// An outgoing datagram that lives in a pool: its bytes (IBuffer) and its way home (IPooledObject).
class IPooledPacket : public IBuffer, public IPooledObject
{
public:
    typedef enum
    {
        rtp = 0,
        blob = 1
    } PooledPacketType_t;

    // The source of pooled packets: the engine hands out RTP and blob packets from its pools.
    class IAllocator
    {
    public:
        virtual ~IAllocator() = default;
        // A packet with one holder (the caller, who releases it); null when the pool has none to
        // give or the type is unknown.
        virtual IPooledPacket* allocatePooledPacket(PooledPacketType_t type) = 0;
    };

    // Replaces the contents with their ciphertext, made in the caller's work area so that one area
    // serves many packets. False leaves the contents as they were.
    virtual bool encrypt(Crypto::Transformer* encryptor, SmartBuffer<unsigned char>* workArea) = 0;
};
