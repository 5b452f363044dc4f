#include "Engine.h"

#include "ReferencedBuffer.h"

static_assert(Engine::PCM_DECODING_BUFFER_SAMPLES >= RtpPacket::MAX_DECODED_SAMPLES,
              "a packet decodes into the engine's scratch area");

IPooledPacket* Engine::allocatePooledPacket(IPooledPacket::PooledPacketType_t type)
{
    switch (type)
    {
        case IPooledPacket::rtp:
        {
            RtpPacket* p = static_cast<RtpPacket*>(_rtpPacketPool.allocatePooledObject());
            if (p != nullptr)
            {
                p->setPcmDecodingBuffer(_pcmDecodingBuffer);
            }
            return p;
        }

        case IPooledPacket::blob:
            return static_cast<BlobPacket*>(_blobPacketPool.allocatePooledObject());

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
