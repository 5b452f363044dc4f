// A talker's receive order without a socket: the input is cut into datagrams, each one goes through
// the first RTP check and the header reader, then into one talker's jitter buffer and decoder (the
// codec map's PCMU, Opus and the others by payload type), and the buffer is polled between them.
// Input: one settings byte, then records of a 2-byte big-endian length, one poll byte and the
// datagram's bytes (cut short at the end of the input).
#include "CodecFuzzEngine.h"
#include "G711.h"
#include "Group.h"
#include "GroupFuzzSupport.h"
#include "InboundRtpProcessor.h"
#include "RtpPacket.h"
#include "RtpUtils.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace
{
    using FuzzEngine = CodecFuzzEngine;

    FuzzEngine* g_engine = nullptr;
    Group* g_group = nullptr;     // lives for the whole run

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
    g_group = GroupFuzz::newGroup(g_engine, "fuzz").detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t settings = 0;
    if (!GroupFuzz::enter(g_engine != nullptr, data, size, &settings))
    {
        return 0;
    }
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
    GroupFuzz::DatagramRecords records(data, size, 1);
    uint8_t pollByte = 0;
    std::vector<uint8_t> dgram;
    while (records.next(&pollByte, &dgram))
    {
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
            const InboundRtpProcessor::ProcessOutcome_t o = irp->process(p, dgram.size());
            if (o.containsAudio != (o.result == InboundRtpProcessor::prOk))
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
