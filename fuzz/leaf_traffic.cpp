// The relay link's handling of what a relay sends it, under arbitrary frames: answers to
// registrations, unregistrations, blocking and hellos, stream messages, round-trip answers, offers
// of the UDP media path, challenges, and frames arriving over the UDP path with their checks.
//
// Input: one byte of settings (bit 0: UDP streaming allowed by policy), then records of one byte
// of kind (even: a frame read from TLS, odd: a frame from the UDP path), two bytes of length
// (big-endian) and the frame as it travels (header big-endian). The link is not connected, so
// nothing leaves the process and no name is looked up.

#include "Leaf.h"

#include "BufferPool.h"
#include "ProtocolUtils.h"
#include "ReferencedBuffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
    class TouchingStreams : public IStreamNotifications
    {
    public:
        void onStreamConnected(Leaf*, uint16_t) override {}
        void onStreamDisconnected(Leaf*, uint16_t, DisconnectedReason_t) override {}
        void onStreamBlobReceived(Leaf*, uint16_t, uint8_t* bytes, size_t size) override
        {
            // Every byte handed over must be readable.
            for (size_t i = 0; i < size; i++)
                sum += bytes[i];
        }
        unsigned sum = 0;
    };

    class QuietEvents : public ILeafNotifications
    {
    public:
        void onLeafPausingConnectionAttempt(Leaf*, void*, const nlohmann::json*) override {}
        void onLeafConnecting(Leaf*, void*, const nlohmann::json*) override {}
        void onLeafConnected(Leaf*, void*, const nlohmann::json*) override {}
        void onLeafDisconnected(Leaf*, void*, const nlohmann::json*) override {}
        void onLeafRoundtripReport(Leaf*, void*, const nlohmann::json* d) override
        {
            if (d == nullptr || !d->contains("kestrixConnectionDetail"))
                abort();
        }
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t settings = data[0];
    data++;
    size--;

    QuietEvents events;
    TouchingStreams streams;
    BufferPool pool;
    {
        Leaf leaf(&events, nullptr, "device", "node");
        ConfigurationObjects::Kestrix k;
        k.host.address = "relay.invalid";
        ConfigurationObjects::KestrixCluster cl;
        cl.kestrixs.push_back(k);
        leaf.configure(&cl);
        ConfigurationObjects::EngineNetworkingKxUdpStreaming params;
        params.enabled = (settings & 1) != 0;
        leaf.setUdpStreamingParams(params);
        leaf.registerStream(&streams, "M", "G1");
        leaf.registerStream(&streams, "M", "G2");

        size_t pos = 0;
        while (pos + 3 <= size)
        {
            const uint8_t kind = data[pos];
            size_t len = (static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2];
            pos += 3;
            if (len > size - pos)
                len = size - pos;
            ReferencedBuffer* rb = pool.allocate(data + pos, len);
            pos += len;
            if (rb == nullptr)
                continue;
            if ((kind & 1) != 0)
            {
                leaf.onPacketReceived(0, rb);
            }
            else
            {
                // As the connection thread hands frames on: header in host order.
                if (len >= ProtocolUtils::HEADER_SIZE)
                    ProtocolUtils::headerToHostOrder(rb->getBuffer());
                leaf._te.submitAndWait("fuzz", [&leaf, rb] { leaf.processIncomingMessage(rb); });
            }
        }

        // The stream tables stay consistent: a server token leads only to a live stream holding it.
        leaf._te.submitAndWait("fuzz", [&leaf] {
            for (const auto& e : leaf._serverToken2TrackerMap)
            {
                bool live = false;
                for (const Leaf::StreamTracker_t* st : leaf._streams)
                    live = live || st == e.second;
                if (!live || e.second->_serverToken != e.first)
                    abort();
            }
        });
    }
    return 0;
}
