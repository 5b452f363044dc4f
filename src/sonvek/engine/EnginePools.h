#pragma once

#include "BlobPacket.h"
#include "BufferPool.h"
#include "IPooledPacket.h"
#include "RtpPacket.h"
#include "ThreadsafeObjectPool.h"

#include <cstddef>
#include <cstdint>

namespace ConfigurationObjects
{
    class TuningSettings;
}

// The engine's pools: outgoing RTP and blob packets, pooled copies of inbound datagrams and of
// captured or decoded audio, and the decoding scratch area the RTP packets share.
// Runs on: any thread. The pools lock for themselves; the scratch area is used on "engineMainQ",
// where packets are decoded.
class EnginePools : public IPooledPacket::IAllocator
{
public:
    // Decoding scratch area shared by the RTP packets the engine hands out, in samples.
    static constexpr size_t PCM_DECODING_BUFFER_SAMPLES = 40000;

    // The sizes of the policy's tuning section; at every start.
    void configure(const ConfigurationObjects::TuningSettings& t);
    void clearPacketPools();
    void performHousekeeping();

    IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) override;
    ReferencedBuffer* allocateInboundReferencedBuffer(const uint8_t* bytes, size_t size);
    ReferencedBuffer* allocateInputAudioReferencedBuffer(const int16_t* samples, size_t sampleCount);

    IPoolBase& rtpPacketPool() { return _rtpPacketPool; }
    IPoolBase& blobPacketPool() { return _blobPacketPool; }
    BufferPool& inboundPacketBufferPool() { return _inboundPacketBufferPool; }
    BufferPool& inputAudioBufferPool() { return _inputAudioBufferPool; }

private:
    ThreadsafeObjectPool<RtpPacket> _rtpPacketPool;
    ThreadsafeObjectPool<BlobPacket> _blobPacketPool;
    BufferPool _inputAudioBufferPool;
    BufferPool _inboundPacketBufferPool;
    int16_t _pcmDecodingBuffer[PCM_DECODING_BUFFER_SAMPLES] = {};
};
