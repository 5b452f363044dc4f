// An audio group's receive order without a socket: the input is cut into datagrams, and each one
// enters the group where its engine-queue task begins (after the link check): the RTP check, the
// proprietary and loopback drops, the blob-carried header extension, RTCP source descriptions into
// the CNAME cache (receive context 1), the RFC 4733 log, payload-type translation, then the talker's
// processor (jitter buffer and decoder: PCMU, Opus and the others of the codec map). Between the
// datagrams every live talker is polled as the speaker's mixer polls it, and the drain notices the
// polls raise retire their talkers as the engine would hand them back.
// Input: one settings byte, then records of a 2-byte big-endian length, one control byte (receive
// context in bits 0-1, a mixing poll in bit 2, poll size in 40-sample steps in bits 3-7) and the datagram's bytes (cut
// short at the end of the input).
#include "CodecFuzzEngine.h"
#include "G711.h"
#include "Group.h"
#include "GroupFuzzSupport.h"
#include "InboundRtpProcessor.h"
#include "RtpPacket.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

class GroupTestAccess
{
public:
    static GroupTalkers::ProcessorMap_t& live(Group& g) { return g._talkers._inbounds; }
    static GroupTalkers::ProcessorMap_t& zombies(Group& g) { return g._talkers._inboundZombies; }
};

namespace
{
    using FuzzEngine = CodecFuzzEngine;

    FuzzEngine* g_engine = nullptr;

    [[noreturn]] void broken(const char* what)
    {
        fprintf(stderr, "%s\n", what);
        abort();
    }

    ConfigurationObjects::Group groupDocument(uint8_t settings)
    {
        ConfigurationObjects::Group cfg;
        cfg.id = "fuzz";
        cfg.type = ConfigurationObjects::Group::gtAudio;
        cfg.txAudio.encoder = ConfigurationObjects::TxAudio::ctG711ulaw;
        cfg.audio.enabled = false;
        cfg.rfc4733RtpPayloadId = 101;
        cfg.blobRtpPayloadType = 66;
        ConfigurationObjects::RtpPayloadTypeTranslation opus;
        opus.external = 96;
        opus.sonvek = 118;
        ConfigurationObjects::RtpPayloadTypeTranslation pcmu;
        pcmu.external = 97;
        pcmu.sonvek = 0;
        cfg.inboundRtpPayloadTypeTranslations = {opus, pcmu};
        cfg.allowLoopback = (settings & 0x01) != 0;
        cfg.inboundAliasGenerationPolicy = (settings & 0x02) ? ConfigurationObjects::Group::iagpSsrcInHex
                                                             : ConfigurationObjects::Group::iagpAnonymousAlias;
        if (settings & 0x04)
        {
            cfg.anonymousAlias = "someone";
        }
        cfg.rtpProfile.jitterMinMs = 20;
        return cfg;
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g711_tableinit();
    g_engine = new FuzzEngine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t settings = 0;
    if (!GroupFuzz::enter(g_engine != nullptr, data, size, &settings))
    {
        return 0;
    }
    // Bit 3: the group has a speaker, so its talkers keep their queues (a group without one decodes
    // and drops).
    const bool withSpeaker = (settings & 0x08) != 0;

    GroupFuzz::onQueue([&] {
        RefPtr<Group> group = GroupFuzz::newGroup(g_engine, "fuzz");
        ConfigurationObjects::Group cfg = groupDocument(settings);
        ConfigurationObjects::GroupCreationDetail::CreationStatus_t status;
        group->configure(&cfg, &status);
        g_engine->drained.clear();

        std::vector<int16_t> out(4096);
        GroupFuzz::DatagramRecords records(data, size, 1);
        uint8_t control = 0;
        std::vector<uint8_t> dgram;
        while (records.next(&control, &dgram))
        {
            const uintptr_t ctx = (control & 0x03) == 3 ? 0 : (control & 0x03);
            group->processReceivedPacket(ctx, dgram.empty() ? nullptr : dgram.data(), dgram.size());

            const size_t want = (static_cast<size_t>(control >> 3) + 1) * 40;
            for (auto& talker : GroupTestAccess::live(*group))
            {
                if (withSpeaker)
                {
                    talker.second->enableQueue(true);
                }
                const size_t got = talker.second->pollSourceAudio(out.data(), want, (control & 0x04) != 0);
                if (got > want)
                {
                    broken("a poll delivered more than it was asked for");
                }
            }
            std::vector<uint32_t> drained;
            drained.swap(g_engine->drained);
            for (uint32_t ssrc : drained)
            {
                group->notifyInboundRtpProcessorDrained(ssrc);
            }
        }

        group->removeZombieInbounds(0);
        if (!GroupTestAccess::zombies(*group).empty())
        {
            broken("zombies left after removing them all");
        }
    });
    return 0;
}
