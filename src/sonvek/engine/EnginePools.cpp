#include "Engine.h"

#include "ReferencedBuffer.h"

IPooledPacket* Engine::allocatePooledPacket(IPooledPacket::PooledPacketType_t type)
{
    switch (type)
    {
        case IPooledPacket::blob:
            return static_cast<BlobPacket*>(_blobPacketPool.allocatePooledObject());

        // RTP packets come from their own pool once the RTP packet type exists; until then there
        // is none to give.
        case IPooledPacket::rtp:
        default:
            return nullptr;
    }
}

ReferencedBuffer* Engine::allocateInboundReferencedBuffer(const uint8_t* bytes, size_t size)
{
    return _inboundPacketBufferPool.allocate(bytes, size);
}

ReferencedBuffer* Engine::allocateInputAudioReferencedBuffer(const int16_t* samples, size_t sampleCount)
{
    return _inputAudioBufferPool.allocate(reinterpret_cast<const uint8_t*>(samples), sampleCount * sizeof(int16_t));
}
