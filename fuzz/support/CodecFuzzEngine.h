#pragma once
// The least group engine with the real codec map and packet pool, at 8 kHz mono: the decoders
// deliver their own rate without a converter, which keeps a target fast enough to reach deep into a
// talker's buffer states; the levels scale with the format either way.

#include "GroupFuzzEngine.h"
#include "IEngineAudioFormat.h"
#include "RtpPacket.h"
#include "RtpPayloadManager.h"
#include "ThreadsafeObjectPool.h"

#include <cstdint>
#include <vector>

class CodecFuzzEngine : public GroupFuzzEngine
{
public:
    CodecFuzzEngine() : format(8000, 1), codecs(&format)
    {
        policy.audio.internalRate = 8000;
        policy.audio.internalChannels = 1;
        std::vector<ConfigurationObjects::RtpMapEntry> list = RtpPayloadManager::defaultRtpMap();
        codecs.updateMap(&list);
    }

    RtpPayloadManager* getRtpPayloadManager() override { return &codecs; }
    IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) override
    {
        if (type != IPooledPacket::rtp)
        {
            return nullptr;
        }
        auto* p = static_cast<RtpPacket*>(pool.allocatePooledObject());
        p->setPcmDecodingBuffer(decodingArea.data());
        return p;
    }
    // The engine hands a drain back to the group on its queue; a target does so after its polls.
    void onNotifyGroupInboundRtpProcessorDrained(const char*, uint32_t ssrc) override { drained.push_back(ssrc); }

    FixedEngineAudioFormat format;
    RtpPayloadManager codecs;
    ThreadsafeObjectPool<RtpPacket> pool;
    std::vector<int16_t> decodingArea = std::vector<int16_t>(RtpPacket::MAX_DECODED_SAMPLES);
    std::vector<uint32_t> drained;
};
