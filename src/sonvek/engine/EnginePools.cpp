/*
 * Sets the limits of the engine's packet and buffer pools and hands objects out of them.
 * configure() turns the policy's megabytes into bytes, and the allocation calls then draw on the
 * pools under those limits. RTP packets leave with a pointer to one common decoding area, which
 * ties their decoding to one thread at a time.
 */
#include "EnginePools.h"

#include "ConfigurationObjects.h"
#include "ReferencedBuffer.h"

static_assert(EnginePools::PCM_DECODING_BUFFER_SAMPLES >= RtpPacket::MAX_DECODED_SAMPLES,
              "a packet decodes into the engine's scratch area");

namespace
{
    constexpr size_t BYTES_PER_MB = 1048576;
}

void EnginePools::configure(const ConfigurationObjects::TuningSettings& t)
{
    // The default of 4 MB becomes 4194304 bytes.
    _rtpPacketPool.setMaxPooledBytes(static_cast<size_t>(t.maxPooledRtpMb) * BYTES_PER_MB);
    _rtpPacketPool.setMaxPooledObjects(t.maxPooledRtpObjects);
    _rtpPacketPool.setMaxActiveObjects(t.maxActiveRtpObjects);
    _blobPacketPool.setMaxPooledBytes(static_cast<size_t>(t.maxPooledBlobMb) * BYTES_PER_MB);
    _blobPacketPool.setMaxPooledObjects(t.maxPooledBlobObjects);
    _blobPacketPool.setMaxActiveObjects(t.maxActiveBlobObjects);

    // Each of the two pools gets the full allowance: a setting of 4 lets them keep 4 MB apiece, 8
    // MB together.
    for (BufferPool* pool : {&_inputAudioBufferPool, &_inboundPacketBufferPool})
    {
        pool->setMaxPooledBytes(static_cast<size_t>(t.maxPooledBufferMb) * BYTES_PER_MB);
        pool->setMaxPooledObjects(t.maxPooledBufferObjects);
        pool->setMaxActiveObjects(t.maxActiveBufferObjects);
    }
}

void EnginePools::clearPacketPools()
{
    _rtpPacketPool.clear();
    _blobPacketPool.clear();
}

void EnginePools::performHousekeeping()
{
    _inputAudioBufferPool.performHousekeeping();
    _inboundPacketBufferPool.performHousekeeping();
}

// The result is null for an unknown type and may be null when the pool yields nothing, so callers
// must test it.
IPooledPacket* EnginePools::allocatePooledPacket(IPooledPacket::PooledPacketType_t type)
{
    switch (type)
    {
        case IPooledPacket::rtp:
        {
            RtpPacket* p = static_cast<RtpPacket*>(_rtpPacketPool.allocatePooledObject());
            if (p != nullptr)
            {
                // The area is the same for each packet, so decoded samples must be used before
                // another packet decodes.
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

ReferencedBuffer* EnginePools::allocateInboundReferencedBuffer(const uint8_t* bytes, size_t size)
{
    return _inboundPacketBufferPool.allocate(bytes, size);
}

ReferencedBuffer* EnginePools::allocateInputAudioReferencedBuffer(const int16_t* samples, size_t sampleCount)
{
    // The pool counts bytes: 160 samples ask for 320.
    return _inputAudioBufferPool.allocate(reinterpret_cast<const uint8_t*>(samples), sampleCount * sizeof(int16_t));
}
