// A talker's receive order without a socket: the input is cut into datagrams, each one goes through
// the first RTP check and the header reader, then into one talker's jitter buffer and decoder (the
// codec map's PCMU, Opus and the others by payload type), and the buffer is polled between them.
// Input: one settings byte, then records of a 2-byte big-endian length, one poll byte and the
// datagram's bytes (cut short at the end of the input).
#include "G711.h"
#include "Group.h"
#include "IEngineAudioFormat.h"
#include "IGroupEngine.h"
#include "InboundRtpProcessor.h"
#include "RtpPacket.h"
#include "RtpPayloadManager.h"
#include "RtpUtils.h"
#include "ThreadsafeObjectPool.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace
{
    // 8 kHz mono: the decoders deliver their own rate without a converter, which keeps the target fast
    // enough to reach deep into the buffer's states; the levels scale with the format either way.
    class FuzzEngine : public IGroupEngine
    {
    public:
        FuzzEngine() : format(8000, 1), codecs(&format)
        {
            policy.audio.internalRate = 8000;
            policy.audio.internalChannels = 1;
            std::vector<ConfigurationObjects::RtpMapEntry> list = RtpPayloadManager::defaultRtpMap();
            codecs.updateMap(&list);
        }

        TaskExecutor* getEngineTaskExecutor() override { return nullptr; }
        ConfigurationObjects::EnginePolicy* getEnginePolicy() override { return &policy; }
        const ConfigurationObjects::Identity* getEngineUserIdentity() override { return &identity; }
        RtpPayloadManager* getRtpPayloadManager() override { return &codecs; }
        AudioInput* createAudioInput(int) override { return nullptr; }
        AudioOutput* createAudioOutput(int) override { return nullptr; }
        void destroyAudioInput(AudioInput*) override {}
        void destroyAudioOutput(AudioOutput*) override {}
        Timeline* allocateTimeline(const char*, const char*) override { return nullptr; }
        IDatagramSocketConnection* createDirectDatagramSocketConnection(const char*, const char*,
                                                                        IDatagramSocketConnection::PacketType_t,
                                                                        IPacketReceiver*, uintptr_t) override
        {
            return nullptr;
        }
        void removeDirectDatagramSocketConnection(IDatagramSocketConnection*) override {}
        ReferencedBuffer* allocateInboundReferencedBuffer(const uint8_t*, size_t) override { return nullptr; }
        void connectLeaf(Leaf*) override {}
        void disconnectLeaf(Leaf*) override {}
        void updatePresenceForGroup(const char*) override {}
        void advertiseGroup(const char*, int, const char*, int, const char*, int) override {}
        void unadvertiseGroup(const char*) override {}
        void onGroupConnected(const char*, const char*) override {}
        void onGroupConnectFailed(const char*, const char*) override {}
        void onGroupDisconnected(const char*, const char*) override {}
        void onGroupJoined(const char*, const char*) override {}
        void onGroupLeft(const char*, const char*) override {}
        void onGroupNodeUndiscovered(const char*, const char*, const char*) override {}
        AudioInput* createAudioInput(const char*, int) override { return nullptr; }
        bool subscribeToAudioInput(AudioInput*, IAudioCapturedNotification*) override { return false; }
        void unsubscribeFromAudioInput(AudioInput*, IAudioCapturedNotification*) override {}
        int getInternalRate() const override { return 8000; }
        int getInternalChannels() const override { return 1; }
        void registerForCoreTimer(IHighResTimerNotification*, uint64_t) override {}
        void unregisterFromHigResTimer(IHighResTimerNotification*, uint64_t) override {}
        void onGroupTxStarted(const char*, const char*) override {}
        void onGroupTxEnded(const char*, const char*) override {}
        void onGroupTxFailed(const char*, const char*) override {}
        void onGroupMaxTxTimeExceeded(const char*, const char*) override {}
        void onGroupTxMuted(const char*, const char*) override {}
        void onGroupTxUnmuted(const char*, const char*) override {}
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
        void onNotifyGroupInboundRtpProcessorDrained(const char*, uint32_t) override { drained++; }
        uint64_t getSysFlagsWord(int) override { return 0; }

        ConfigurationObjects::EnginePolicy policy;
        ConfigurationObjects::Identity identity;
        FixedEngineAudioFormat format;
        RtpPayloadManager codecs;
        ThreadsafeObjectPool<RtpPacket> pool;
        std::vector<int16_t> decodingArea = std::vector<int16_t>(RtpPacket::MAX_DECODED_SAMPLES);
        int drained = 0;
    };

    FuzzEngine* g_engine = nullptr;
    Group* g_group = nullptr;

    [[noreturn]] void broken(const char* what)
    {
        fprintf(stderr, "%s\n", what);
        abort();
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g711_tableinit();
    g_engine = new FuzzEngine();
    g_group = new Group();
    g_group->__add_a_reference();
    g_group->setEngine(g_engine);
    g_group->setId("fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_engine == nullptr)
    {
        LLVMFuzzerInitialize(nullptr, nullptr);
    }
    if (size < 1)
    {
        return 0;
    }
    const uint8_t settings = data[0];
    std::unique_ptr<InboundRtpProcessor> irp(new InboundRtpProcessor(g_engine, g_group, 0x1234));
    ConfigurationObjects::RtpProfile profile;
    profile.mode = static_cast<ConfigurationObjects::RtpProfile::JitterMode_t>(settings & 0x03 ? (settings & 0x03) - 1 : 0);
    profile.jitterMinMs = 20;
    irp->setRtpProfile(profile);
    irp->enableQueue((settings & 0x04) == 0);
    irp->setInboundAliasGenerationPolicy((settings & 0x08) ? InboundRtpProcessor::iagpSsrcInHex
                                                           : InboundRtpProcessor::iagpAnonymousAlias);
    irp->setRxTag((settings & 0x10) ? 5 : 0);
    irp->setNotifyGroupOnActivity((settings & 0x20) != 0);
    irp->setHasBeenRegisteredWithAudioOutput(true);

    std::vector<int16_t> out(4096);
    size_t at = 1;
    while (at + 3 <= size)
    {
        size_t len = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
        const uint8_t pollByte = data[at + 2];
        at += 3;
        len = std::min(len, size - at);
        // Own copy of exactly the datagram's bytes, so a read past its end is caught.
        std::vector<uint8_t> dgram(data + at, data + at + len);
        at += len;

        const uint8_t* p = dgram.empty() ? nullptr : dgram.data();
        const bool valid = RtpUtils::doesRtpPacketSeemValid(p, dgram.size());
        RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t hdr;
        const bool parsed = RtpUtils::parseHeaderStandard(p, dgram.size(), &hdr);
        if (parsed && !valid)
        {
            broken("a header was read from a datagram that fails the first check");
        }
        if (valid)
        {
            bool f[9];
            InboundRtpProcessor::ProcessResult_t r =
                irp->process(p, dgram.size(), &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8]);
            if (f[8])
            {
                broken("the voice activity flag was raised");
            }
            if (f[0] != (r == InboundRtpProcessor::prOk))
            {
                broken("audio reported for a refused packet, or none for an accepted one");
            }
        }

        const size_t want = static_cast<size_t>(pollByte) * 16;
        const size_t got = irp->pollSourceAudio(out.data(), std::min(want, out.size()), (pollByte & 1) != 0);
        if (got > want)
        {
            broken("a poll delivered more than it was asked for");
        }
    }
    irp->canBeRemoved(0);
    irp->logStats();
    return 0;
}
