// One talker's jitter buffer driven with crafted packets through the real PCMU decoder of the codec
// map, polled the way the speaker's mixer polls it. Every packet carries 160 equal u-law bytes, so
// each polled block of 160 samples tells which packet was heard.

#include "InboundRtpProcessor.h"

#include "../audio/AudioFixtures.h"
#include "../codecs/CodecTestSupport.h"
#include "Group.h"
#include "IGroupEngine.h"
#include "InboundProcessorAdmission.h"
#include "NullGroupEngine.h"
#include "RtpPacket.h"
#include "RefPtr.h"
#include "RtpUtils.h"
#include "TaskExecutor.h"
#include "ThreadsafeObjectPool.h"
#include "UtilsClock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

// The group's configuration as its configure step would leave it, without its devices and links.
class GroupTestAccess
{
public:
    static ConfigurationObjects::Group& configuration(Group* g) { return g->_ctx.mutableConfiguration(); }
    static InboundRtpProcessor* inbound(Group* g, uint32_t ssrc) { return g->_talkers.find(ssrc); }
    static const ConfigurationObjects::GroupHealthReport& health(Group* g) { return g->_reports.health(); }
    static void setOwnSsrc(Group* g, uint32_t ssrc) { g->_transmit.mutableRtpState()._rtpSsrc = ssrc; }
    static void dropInbounds(Group* g) { g->_talkers.deleteAllInbounds(); }
    static void retire(Group* g, uint32_t ssrc)
    {
        g->_talkers.cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(g->_talkers.find(ssrc));
    }
    static size_t zombies(Group* g) { return g->_talkers.zombieCount(); }
    static bool isZombie(Group* g, uint32_t ssrc) { return g->_talkers._inboundZombies.count(ssrc) != 0; }
};

namespace
{
    typedef std::vector<uint8_t> Bytes;
    typedef InboundRtpProcessor IRP;

    constexpr size_t BLOCK = 160;

    // What a processor needs of the engine: the codec map at 8 kHz mono (so one millisecond is 8
    // samples), the RTP packet pool with its decoding area, and the drain notices.
    class FakeEngine : public NullGroupEngine
    {
    public:
        FakeEngine() : codecs({8000, 1})
        {
            policy.audio.internalRate = 8000;
            policy.audio.internalChannels = 1;
        }

        // Asked for only when a processor builds a decoder.
        RtpPayloadManager* getRtpPayloadManager() override
        {
            decoderBuilds++;
            return &codecs.map;
        }
        IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) override
        {
            if (type != IPooledPacket::rtp || refusePackets)
            {
                return nullptr;
            }
            auto* p = static_cast<RtpPacket*>(pool.allocatePooledObject());
            p->setPcmDecodingBuffer(decodingArea.data());
            return p;
        }
        void onNotifyGroupInboundRtpProcessorDrained(const char* pszId, uint32_t ssrc) override
        {
            drained.emplace_back(pszId, ssrc);
        }
        void onGroupRxSpeakersChanged(const char*, const char* talkers, const char*) override
        {
            std::lock_guard<std::mutex> g(listLock);
            talkerLists.push_back(talkers != nullptr ? talkers : "");
        }
        std::vector<std::string> lists()
        {
            std::lock_guard<std::mutex> g(listLock);
            return talkerLists;
        }

        CodecTest::BuiltInMap codecs;
        ThreadsafeObjectPool<RtpPacket> pool;
        std::vector<int16_t> decodingArea = std::vector<int16_t>(RtpPacket::MAX_DECODED_SAMPLES);
        bool refusePackets = false;
        std::vector<std::pair<std::string, uint32_t>> drained;
        size_t decoderBuilds = 0;
        std::mutex listLock;                    // guards talkerLists, written on the group's queue
        std::vector<std::string> talkerLists;
    };

    struct Ext
    {
        uint16_t flags = 0;
        uint8_t prio = 0;
        uint8_t items = 0;
        std::string alias;
        uint8_t node = 0;       // every node id byte
        uint16_t tag = 0;
        uint32_t tid = 0;
    };

    // A packet of payload type pt: 160 u-law bytes of the label, or no payload at all.
    Bytes packet(uint16_t seq, uint32_t ts, uint8_t label, bool marker = false, const Ext* ext = nullptr,
                 bool payload = true, uint16_t pt = 0, uint32_t ssrc = 0x1234)
    {
        uint8_t block[RtpUtils::TX_HEADER_BLOCK_SIZE] = {};
        size_t extSize = 0;
        if (ext != nullptr)
        {
            _SonvekAlias_t a;
            RtpUtils::clearAlias(&a);
            memcpy(a.id, ext->alias.data(), std::min<size_t>(ext->alias.size(), 16));
            _SonvekNodeId_t n;
            memset(n.id, ext->node, sizeof(n.id));
            extSize = RtpUtils::buildSonvekHeader(ext->flags, ext->prio, ext->items, block, &a, &n, ext->tag, ext->tid);
        }
        Bytes body(payload ? BLOCK : 0, label);
        RtpPacket p;
        p.buildSkeleton(extSize, body.data(), body.size());
        p.buildHeader(pt, marker, ssrc, seq, ts, ext ? block : nullptr, extSize, HDREXT_SONVEK_PROFILE_ID_STANDARD);
        return Bytes(p.getBuffer(), p.getBuffer() + p.getSize());
    }

    struct Flags
    {
        bool audio, flags, prio, id, node, ended, restarted, tid;
    };

    class InboundRtpProcessorTest : public CodecTest::CodecFixture
    {
    protected:
        void SetUp() override
        {
            CodecTest::CodecFixture::SetUp();
            _liveBefore = g_countOfInboundProcessors.load();
            queue.setName("groupTestQ");
            queue.start(TaskExecutor::DT_NORMAL);
            holder = RefPtr<Group>(new Group());
            group = holder.get();
            group->setTaskExecutor(&queue);
            group->setEngine(&engine);
            group->setId("{group-under-test}");

            // Which decoded value each label byte gives, from a decoder of the same map.
            std::unique_ptr<IDecoder> d(engine.codecs.map.getDecoderByPayloadType(0));
            ASSERT_TRUE(d && d->start());
            for (int b = 0x80; b < 0xFF; b++)
            {
                uint8_t in[BLOCK];
                memset(in, b, sizeof(in));
                int16_t out[BLOCK * 4];
                ASSERT_EQ(static_cast<int>(BLOCK), d->decode(in, sizeof(in), out, BLOCK * 4));
                labelOf[out[0]] = static_cast<uint8_t>(b);
            }
            ASSERT_EQ(127u, labelOf.size());
        }

        void TearDown() override
        {
            irp.reset();
            EXPECT_EQ(_liveBefore, g_countOfInboundProcessors.load());
            holder.reset();
            queue.stop();
            CodecTest::CodecFixture::TearDown();
        }

        // A processor with a minimum of 30 ms (240 samples, up to 320 with the jitter of a loaded
        // machine) and no trimming: a mixer asking for 160 samples releases it at two packets
        // whatever the jitter, so each case shows only the ordering rules.
        void makeProcessor(uint32_t ssrc = 0x1234, int trimMs = 0)
        {
            irp.reset(new IRP(&engine, group, ssrc));
            ConfigurationObjects::RtpProfile profile;
            profile.jitterMinMs = 30;
            profile.jitterMaxTrimMs = trimMs;
            profile.jitterMaxExceededClipPerc = 0;
            irp->setRtpProfile(profile);
        }

        IRP::ProcessResult_t send(const Bytes& b, Flags* f = nullptr)
        {
            const IRP::ProcessOutcome_t o = irp->process(b.data(), b.size());
            if (f != nullptr)
            {
                *f = Flags{o.containsAudio, o.flagsChanged, o.priorityChanged, o.idChanged,
                           o.nodeIdChanged, o.rxEnded,      o.rxRestarted,     o.tidChanged};
            }
            return o.result;
        }

        // Polls up to n blocks of 160 samples and names what was heard; 0 for a silent poll.
        std::vector<int> poll(int n)
        {
            std::vector<int> heard;
            for (int i = 0; i < n; i++)
            {
                int16_t out[BLOCK];
                size_t got = irp->pollSourceAudio(out, BLOCK, false);
                if (got == 0)
                {
                    heard.push_back(0);
                    continue;
                }
                EXPECT_EQ(BLOCK, got);
                auto it = labelOf.find(out[0]);
                EXPECT_TRUE(it != labelOf.end());
                heard.push_back(it != labelOf.end() ? it->second : -1);
            }
            return heard;
        }

        // Everything still buffered, without the silent polls.
        std::vector<int> drain()
        {
            std::vector<int> heard;
            int silent = 0;
            for (int i = 0; i < 100 && silent < 3; i++)
            {
                std::vector<int> one = poll(1);
                if (one[0] == 0)
                {
                    silent++;
                }
                else
                {
                    silent = 0;
                    heard.push_back(one[0]);
                }
            }
            return heard;
        }

        IRP::Stats_t stats()
        {
            irp->cacheStats();
            return irp->getCachedStats();
        }

        // The group's steps run on its queue, as the engine runs them.
        void onQueue(const std::function<void()>& fn) { queue.submitAndWait("test", fn); }

        FakeEngine engine;
        TaskExecutor queue;
        RefPtr<Group> holder;
        Group* group = nullptr;
        std::unique_ptr<IRP> irp;
        std::map<int16_t, uint8_t> labelOf;

    private:
        uint32_t _liveBefore = 0;
    };

    // One step of a jitter-buffer case: a packet and the result it must get, or some polls.
    struct Step
    {
        bool isPoll;
        uint16_t seq;
        uint32_t ts;
        uint8_t label;
        bool marker;
        IRP::ProcessResult_t expect;
        int polls;
    };

    Step S(uint16_t seq, uint32_t ts, uint8_t label, IRP::ProcessResult_t expect = IRP::prOk, bool marker = false)
    {
        return Step{false, seq, ts, label, marker, expect, 0};
    }

    Step P(int polls)
    {
        return Step{true, 0, 0, 0, false, IRP::prOk, polls};
    }

    constexpr uint32_t T0 = 0x10000;
    constexpr uint32_t TW = 0xFFFFFE00u;        // four packets before the timestamp wraps
}

TEST_F(InboundRtpProcessorTest, JitterBufferPlaysPacketsInSequenceOrder)
{
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        std::vector<int> heard;     // labels in play-out order, silent polls left out
        uint64_t lost;
        uint64_t discarded;
    };
    const uint8_t A = 0x81, B = 0x82, C = 0x83, D = 0x84, E = 0x85, F = 0x86, X = 0x9F;
    const Case cases[] = {
        {"in order", {S(100, T0, A), S(101, T0 + 160, B), S(102, T0 + 320, C), S(103, T0 + 480, D)}, {A, B, C, D}, 0, 0},
        {"reordered",
         {S(100, T0, A), S(102, T0 + 320, C), S(101, T0 + 160, B), S(104, T0 + 640, E), S(103, T0 + 480, D)},
         {A, B, C, D, E},
         0,
         0},
        {"duplicate while queued and after being played",
         {S(100, T0, A), S(101, T0 + 160, B), S(101, T0 + 160, X, IRP::prJitterBufferFailedInsertion),
          S(102, T0 + 320, C), P(2), S(101, T0 + 160, X, IRP::prJitterBufferFailedInsertion), S(103, T0 + 480, D)},
         {C, D},
         0,
         2},
        {"late packet behind the one played",
         {S(100, T0, A), S(101, T0 + 160, B), S(102, T0 + 320, C), S(103, T0 + 480, D), P(2),
          S(99, T0 - 160, X, IRP::prLatePacketDiscarded)},
         {C, D},
         0,
         1},
        {"marker starts a new talk spurt and drops what was buffered",
         {S(100, T0, A), S(101, T0 + 160, B), S(102, T0 + 320, C), S(500, 90000, D, IRP::prOk, true),
          S(501, 90160, E)},
         {D, E},
         0,
         0},
        {"sequence and timestamp wrap in the middle of a transmission",
         {S(65533, TW, A), S(65534, TW + 160, B), S(65535, TW + 320, C), P(2), S(0, TW + 480, D), S(2, TW + 800, F),
          S(1, TW + 640, E)},
         {C, D, E, F},
         0,
         0},
        {"a gap counts the packets lost", {S(10, T0, A), S(13, T0 + 480, B), S(14, T0 + 640, C)}, {A, B, C}, 2, 0},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        makeProcessor();
        std::vector<int> heard;
        for (const Step& s : c.steps)
        {
            if (s.isPoll)
            {
                for (int h : poll(s.polls))
                {
                    ASSERT_NE(0, h) << "the buffer should be playing at this point";
                }
                continue;
            }
            Flags f;
            EXPECT_EQ(s.expect, send(packet(s.seq, s.ts, s.label, s.marker), &f)) << "seq " << s.seq;
            EXPECT_EQ(s.expect == IRP::prOk, f.audio) << "seq " << s.seq;
        }
        for (int h : drain())
        {
            heard.push_back(h);
        }
        // Polls inside the steps are checked above; compare what was heard after them.
        EXPECT_EQ(c.heard, heard);
        IRP::Stats_t st = stats();
        EXPECT_EQ(c.lost, st._totalPacketsLost);
        EXPECT_EQ(c.discarded, st._totalPacketsDiscarded);
        EXPECT_EQ(0u, st._samplesInQueue);
    }
}

TEST_F(InboundRtpProcessorTest, BuffersUntilTwiceTheBlockAndDeepensAfterUnderruns)
{
    makeProcessor();
    EXPECT_EQ(8u, irp->getSamplesPerMs());
    EXPECT_EQ(240u, stats()._minRtpSamplesInQueue);
    uint16_t seq = 1;
    auto sendN = [&](int n) {
        for (int i = 0; i < n; i++, seq++)
        {
            ASSERT_EQ(IRP::prOk, send(packet(seq, T0 + 160u * seq, static_cast<uint8_t>(0x80 + seq))));
        }
    };
    auto labels = [](int from, int n) {
        std::vector<int> v;
        for (int i = 0; i < n; i++) v.push_back(0x80 + from + i);
        v.push_back(0);
        return v;
    };

    // The queue plays once it holds twice the mixer's block (times the underruns plus one).
    sendN(1);
    EXPECT_EQ(std::vector<int>({0}), poll(1));
    sendN(1);
    EXPECT_EQ(labels(1, 2), poll(3));
    EXPECT_EQ(1u, stats()._underruns);

    sendN(3);
    EXPECT_EQ(std::vector<int>({0}), poll(1));
    sendN(1);
    EXPECT_EQ(labels(3, 4), poll(5));
    EXPECT_EQ(2u, stats()._underruns);
    // From the second underrun on the minimum grows with their count.
    EXPECT_GE(stats()._minRtpSamplesInQueue, 480u);

    sendN(5);
    EXPECT_EQ(std::vector<int>({0}), poll(1));
    sendN(1);
    EXPECT_EQ(labels(7, 6), poll(7));
    EXPECT_EQ(3u, stats()._underruns);
}

TEST_F(InboundRtpProcessorTest, MixesSaturatingAndMutesWithoutLosingItsPlace)
{
    makeProcessor();
    for (uint16_t i = 0; i < 3; i++)
    {
        ASSERT_EQ(IRP::prOk, send(packet(static_cast<uint16_t>(10 + i), T0 + 160 * i, 0x80)));   // near full scale
    }
    int16_t out[BLOCK];
    for (auto& s : out) s = 30000;
    ASSERT_EQ(BLOCK, irp->pollSourceAudio(out, BLOCK, true));
    EXPECT_EQ(32767, out[0]);

    irp->setRxMuted(true);
    for (auto& s : out) s = 5;
    ASSERT_EQ(BLOCK, irp->pollSourceAudio(out, BLOCK, false));
    EXPECT_EQ(0, out[0]);
    irp->setRxMuted(false);

    // Silenced by priority: the audio is consumed, nothing is delivered.
    irp->setDeliverSilence(true);
    for (auto& s : out) s = 5;
    EXPECT_EQ(0u, irp->pollSourceAudio(out, BLOCK, false));
    EXPECT_EQ(5, out[0]);
    EXPECT_EQ(0u, stats()._samplesInQueue);
}

TEST_F(InboundRtpProcessorTest, HeaderChangesEndAndRestartOfATransmission)
{
    makeProcessor();
    Ext start;
    start.flags = SONVEK_TXFLAG_TX_START;
    start.prio = 4;
    start.items = HDREXT_PAYLOAD_FLAG_ALIAS | HDREXT_PAYLOAD_FLAG_NODE_ID | HDREXT_PAYLOAD_FLAG_TID;
    start.alias = "alpha";
    start.node = 0xA5;
    start.tid = 77;

    Flags f;
    ASSERT_EQ(IRP::prOk, send(packet(1, T0, 0x81, false, &start), &f));
    EXPECT_TRUE(f.flags && f.prio && f.id && f.node && f.tid);
    EXPECT_FALSE(f.ended || f.restarted);
    EXPECT_TRUE(irp->isSignaled());
    EXPECT_EQ("alpha", std::string(reinterpret_cast<const char*>(irp->getCachedSonvekHeader().fixed.alias.id), 5));

    Ext running = start;
    running.flags = 0;
    ASSERT_EQ(IRP::prOk, send(packet(2, T0 + 160, 0x82, false, &running), &f));
    EXPECT_TRUE(f.flags);
    EXPECT_FALSE(f.prio || f.id || f.node || f.tid || f.ended);
    ASSERT_EQ(IRP::prOk, send(packet(3, T0 + 320, 0x83, false, &running), &f));
    EXPECT_FALSE(f.flags || f.prio || f.id || f.node || f.tid);

    // The trailing header burst carries no audio.
    Ext end = running;
    end.flags = SONVEK_TXFLAG_TX_END;
    ASSERT_EQ(IRP::prNoPayload, send(packet(0, 0, 0, true, &end, false), &f));
    EXPECT_TRUE(f.flags && f.ended);
    EXPECT_TRUE(irp->getRxEnded());
    EXPECT_TRUE(engine.drained.empty());

    // The drain notice comes once, when the last sample has been played.
    EXPECT_EQ(std::vector<int>({0x81, 0x82}), poll(2));
    EXPECT_TRUE(engine.drained.empty());
    EXPECT_EQ(std::vector<int>({0x83}), poll(1));
    ASSERT_EQ(1u, engine.drained.size());
    EXPECT_EQ("{group-under-test}", engine.drained[0].first);
    EXPECT_EQ(0x1234u, engine.drained[0].second);
    poll(3);
    EXPECT_EQ(1u, engine.drained.size());

    // Talking again without a start flag: reported as a restart, the header is read afresh.
    Ext again = running;
    again.alias = "bravo";
    ASSERT_EQ(IRP::prOk, send(packet(40, T0 + 9000, 0x84, false, &again), &f));
    EXPECT_TRUE(f.restarted && f.id && f.prio && f.tid && f.node);
    EXPECT_FALSE(f.ended);
    EXPECT_FALSE(irp->getRxEnded());
    EXPECT_EQ("bravo", std::string(reinterpret_cast<const char*>(irp->getCachedSonvekHeader().fixed.alias.id), 5));
}

TEST_F(InboundRtpProcessorTest, OtherSubchannelTagIsIgnoredButItsHeaderIsKept)
{
    makeProcessor();
    irp->setRxTag(5);
    Ext other;
    other.items = HDREXT_PAYLOAD_FLAG_ALIAS | HDREXT_PAYLOAD_FLAG_SUBCHANNEL_TAG;
    other.alias = "charlie";
    other.tag = 7;
    Flags f;
    EXPECT_EQ(IRP::prIgnoredSubchannelTag, send(packet(1, T0, 0x81, false, &other), &f));
    EXPECT_TRUE(f.id);
    EXPECT_FALSE(f.audio);
    EXPECT_EQ("charlie", std::string(reinterpret_cast<const char*>(irp->getCachedSonvekHeader().fixed.alias.id), 7));

    other.tag = 5;
    EXPECT_EQ(IRP::prOk, send(packet(2, T0 + 160, 0x82, false, &other), &f));
    EXPECT_TRUE(f.audio);
    // Without a tag a packet counts as tag 0.
    EXPECT_EQ(IRP::prIgnoredSubchannelTag, send(packet(3, T0 + 320, 0x83)));
}

TEST_F(InboundRtpProcessorTest, TalkerWithoutAliasGetsOneMadeFromItsSsrc)
{
    makeProcessor(0x1234);
    irp->setInboundAliasGenerationPolicy(IRP::iagpSsrcInHex);
    Flags f;
    ASSERT_EQ(IRP::prOk, send(packet(1, T0, 0x81), &f));
    EXPECT_TRUE(f.id);
    EXPECT_EQ("SSRC000000001234",
              std::string(reinterpret_cast<const char*>(irp->getCachedSonvekHeader().fixed.alias.id), 16));
    ASSERT_EQ(IRP::prOk, send(packet(2, T0 + 160, 0x82), &f));
    EXPECT_FALSE(f.id);

    makeProcessor(0x99);
    _SonvekAlias_t anon;
    RtpUtils::clearAlias(&anon);
    memcpy(anon.id, "unknown", 7);
    irp->setAnonymousAlias(&anon);
    ASSERT_EQ(IRP::prOk, send(packet(1, T0, 0x81, false, nullptr, true, 0, 0x99), &f));
    EXPECT_TRUE(f.id);
    EXPECT_EQ(RtpUtils::matAnonymous, irp->getCachedSonvekHeader().manufacturedAliasType);
}

TEST_F(InboundRtpProcessorTest, TalkerOnTheIgnoreListStaysIgnoredAfterResurrection)
{
    ConfigurationObjects::Source ignored;
    memset(ignored._internal_binary_nodeId, 0xA5, sizeof(ignored._internal_binary_nodeId));
    GroupTestAccess::configuration(group).ignoreSources.push_back(ignored);

    makeProcessor();
    Ext other;
    other.items = HDREXT_PAYLOAD_FLAG_NODE_ID;
    other.node = 0x11;
    ASSERT_EQ(IRP::prOk, send(packet(1, T0, 0x81, false, &other)));

    Ext listed = other;
    listed.node = 0xA5;
    EXPECT_EQ(IRP::prIgnoredBasedOnHeaderExtension, send(packet(2, T0 + 160, 0x82, false, &listed)));
    // From now on nothing of this talker is taken, whatever it sends, also after being a zombie.
    EXPECT_EQ(IRP::prIgnoredBasedOnHeaderExtension, send(packet(3, T0 + 320, 0x83, false, &other)));
    irp->onTransitionedToZombieState();
    irp->onTransitionedFromZombieState();
    Flags f;
    EXPECT_EQ(IRP::prIgnoredBasedOnHeaderExtension, send(packet(4, T0 + 480, 0x84), &f));
    EXPECT_FALSE(f.audio || f.id || f.node);
    EXPECT_EQ(1u, stats()._totalPacketsReceived);
}

TEST_F(InboundRtpProcessorTest, RefusedPacketsLeaveNothingBehind)
{
    const Bytes good = packet(1, T0, 0x81);
    Bytes version1 = good;
    version1[0] = 0x40;
    Bytes lengthPastEnd = packet(1, T0, 0x81);
    lengthPastEnd[0] |= 0x10;       // the payload's first bytes read as an enormous block
    struct Case
    {
        const char* name;
        Bytes bytes;
        bool refusePool;
        IRP::ProcessResult_t expect;
    };
    const Case cases[] = {
        {"not RTP", version1, false, IRP::prNotRtp},
        {"extension past the end", lengthPastEnd, false, IRP::prNotRtp},
        {"header only", packet(1, T0, 0x81, false, nullptr, false), false, IRP::prNoPayload},
        {"payload type without decoder", packet(1, T0, 0x81, false, nullptr, true, 77), false, IRP::prUnsupportedDecoder},
        {"pool empty", good, true, IRP::prCannotAllocatePacket},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        makeProcessor();
        engine.refusePackets = c.refusePool;
        Flags f;
        EXPECT_EQ(c.expect, send(c.bytes, &f));
        EXPECT_FALSE(f.audio);
        IRP::Stats_t st = stats();
        EXPECT_EQ(0u, st._samplesInQueue);
        EXPECT_EQ(0u, st._totalPacketsReceived);
        engine.refusePackets = false;
        // The next good packet is taken as if nothing had happened.
        EXPECT_EQ(IRP::prOk, send(packet(2, T0 + 160, 0x82)));
        EXPECT_EQ(IRP::prOk, send(packet(3, T0 + 320, 0x83)));
        EXPECT_EQ(std::vector<int>({0x82, 0x83}), poll(2));
    }
}

TEST_F(InboundRtpProcessorTest, ADeepQueueIsTrimmedBackTowardsTheMiddle)
{
    makeProcessor(0x1234, 250);
    // Before the first poll the optimal block is 4800 samples (600 ms): nothing is trimmed until the
    // queue holds more than that, then 10 % of the middle between minimum and maximum goes.
    for (uint16_t i = 0; i < 31; i++)
    {
        ASSERT_EQ(IRP::prOk, send(packet(static_cast<uint16_t>(100 + i), T0 + 160u * i, 0x81)));
        if (i < 30)
        {
            EXPECT_EQ(0u, stats()._totalSamplesTrimmed) << i;
        }
    }
    IRP::Stats_t st = stats();
    const size_t mid = st._minRtpSamplesInQueue + (st._maxRtpSamplesInQueue - st._minRtpSamplesInQueue) / 2;
    EXPECT_LT(mid, 31u * 160u);
    EXPECT_EQ(static_cast<size_t>(0.1 * static_cast<double>(mid)), st._totalSamplesTrimmed);
    EXPECT_EQ(31u * 160u - st._totalSamplesTrimmed, st._samplesInQueue);
    // The trim released the queue: the first poll plays at once, from the trimmed packet.
    int16_t out[BLOCK];
    EXPECT_EQ(BLOCK, irp->pollSourceAudio(out, BLOCK, false));
}

// A talker that outruns the speaker overflows the jitter buffer on every packet; the warning goes out
// once per interval, not once per packet.
TEST_F(InboundRtpProcessorTest, JitterBufferOverflowWarnsOncePerIntervalNotPerPacket)
{
    irp.reset(new IRP(&engine, group, 0x1234));
    ConfigurationObjects::RtpProfile profile;
    profile.jitterMinMs = 30;
    profile.jitterMaxMs = 20;
    irp->setRtpProfile(profile);
    for (uint16_t i = 0; i < 200; i++)
        ASSERT_EQ(IRP::prOk, send(packet(static_cast<uint16_t>(100 + i), T0 + 160u * i, 0x81)));
    EXPECT_EQ(log.count("jitter buffer overflow detected"), 1u);
}

// A talker changing payload type on every packet: one decoder is built per type and kept, and
// beyond ten switches a second the switching packets are dropped and counted, while packets of the
// type in use still play.
TEST_F(InboundRtpProcessorTest, PayloadTypeSwitchesKeepTheirDecodersAndAreBounded)
{
    makeProcessor();
    const size_t builds = engine.decoderBuilds;
    size_t accepted = 0;
    size_t dropped = 0;
    for (uint16_t i = 0; i < 200; i++)
    {
        const IRP::ProcessResult_t r = send(packet(static_cast<uint16_t>(100 + i), T0 + 160u * i, 0x81, false, nullptr,
                                                   true, (i % 2 == 0) ? 0 : 8));
        accepted += (r == IRP::prOk);
        dropped += (r == IRP::prIgnoredInternal);
    }
    EXPECT_EQ(2u, engine.decoderBuilds - builds);
    EXPECT_EQ(200u, accepted + dropped);
    EXPECT_GE(dropped, 80u);
    EXPECT_GE(accepted, 100u);
    EXPECT_EQ(dropped, irp->getPayloadTypeSwitchDrops());
}

TEST_F(InboundRtpProcessorTest, RemovalWaitsForTheQueueOfASilentTalker)
{
    // A group without audio keeps the queue off but counts the decoded samples.
    makeProcessor();
    ConfigurationObjects::RtpProfile profile;
    profile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;
    irp->setRtpProfile(profile);
    irp->enableQueue(false);
    irp->setHasBeenRegisteredWithAudioOutput(true);
    for (uint16_t i = 0; i < 3; i++)
    {
        ASSERT_EQ(IRP::prOk, send(packet(static_cast<uint16_t>(1 + i), T0 + 160u * i, 0x81)));
    }
    const uint64_t t = Utils::getTickMs();
    EXPECT_EQ(480u, stats()._samplesInQueue);
    EXPECT_FALSE(irp->canBeRemoved(t));
    EXPECT_FALSE(irp->isLastTsAgedAway(t, 1));
    // Past the 500 ms of inactivity: the first test forces the release and still answers no.
    EXPECT_FALSE(irp->canBeRemoved(t + 1000));
    EXPECT_FALSE(irp->canBeRemoved(t + 1000));
    EXPECT_TRUE(irp->isLastTsAgedAway(t + 1000, 1));
    EXPECT_TRUE(irp->canBeRemoved(t + 2600));

    // Unregistered from the speaker, silence alone is enough.
    makeProcessor();
    ASSERT_EQ(IRP::prOk, send(packet(1, T0, 0x81)));
    EXPECT_TRUE(irp->canBeRemoved(Utils::getTickMs() + 600));
}

TEST_F(InboundRtpProcessorTest, CsvLogHasOneLinePerAcceptedPacket)
{
    char dir[] = "/tmp/irpcsvXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/rx.csv";
    setenv("SONVEK_RTP_CSV_LOG_BASE_NAME", path.c_str(), 1);
    makeProcessor();
    unsetenv("SONVEK_RTP_CSV_LOG_BASE_NAME");
    ASSERT_EQ(IRP::prOk, send(packet(7, 1000, 0x81, true)));
    ASSERT_EQ(IRP::prOk, send(packet(8, 1160, 0x82)));
    irp.reset();

    // Read back by Python's csv module.
    const std::string script = "import csv,sys\nrows=list(csv.reader(open(sys.argv[1])))\n"
                               "print(rows[0] == 'wallclock wallclock_delta jitter marker seq ts'.split(), len(rows) - 1, "
                               "rows[1][3], rows[1][4], rows[2][5], rows[2][3])\n";
    int rc = -1;
    std::string out = AudioFixtures::run("python3 -c \"" + script + "\" " + path, &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_EQ("True 2 1 7 1160 0\n", out);
    unlink(path.c_str());
    rmdir(dir);
}

// ---- the group's receive order, without sockets ------------------------------------------------------

namespace
{
    // A compound RTCP packet: a sender report of SSRC `ssrc`, then a source description of the same
    // SSRC whose first item is a CNAME.
    Bytes rtcpWithCname(uint32_t ssrc, const std::string& cname)
    {
        Bytes b = {0x80, 200, 0, 6};
        for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(ssrc >> (24 - 8 * i)));
        b.resize(b.size() + 20, 0);
        Bytes sdes = {0x80, 202, 0, 0};
        for (int i = 0; i < 4; i++) sdes.push_back(static_cast<uint8_t>(ssrc >> (24 - 8 * i)));
        sdes.push_back(1);
        sdes.push_back(static_cast<uint8_t>(cname.size()));
        sdes.insert(sdes.end(), cname.begin(), cname.end());
        sdes.push_back(0);
        while (sdes.size() % 4) sdes.push_back(0);
        sdes[3] = static_cast<uint8_t>(sdes.size() / 4 - 1);
        b.insert(b.end(), sdes.begin(), sdes.end());
        return b;
    }

    // The internal blob that carries a talker's header extension (operation 1), in a blob packet of
    // payload type 66.
    Bytes blobCarriedExtension(uint32_t talkerSsrc, const std::string& alias, uint8_t prio)
    {
        uint8_t block[RtpUtils::TX_HEADER_BLOCK_SIZE] = {};
        _SonvekAlias_t a;
        RtpUtils::clearAlias(&a);
        memcpy(a.id, alias.data(), alias.size());
        const size_t ext = RtpUtils::buildSonvekHeader(0, prio, HDREXT_PAYLOAD_FLAG_ALIAS, block, &a, nullptr, 0, 0);
        Bytes payload = {0x00, 0x01, 0, 0};
        for (int i = 0; i < 4; i++) payload.push_back(static_cast<uint8_t>(talkerSsrc >> (24 - 8 * i)));
        payload.push_back(0);
        payload.push_back(0);   // the talker's payload type, PCMU
        payload.insert(payload.end(), block, block + ext);
        uint8_t blobHeader[36] = {1, 0, 42};
        RtpPacket p;
        p.buildSkeleton(sizeof(blobHeader), payload.data(), payload.size());
        p.buildHeader(66, false, 0x5151, 9, 9, blobHeader, sizeof(blobHeader), HDREXT_SONVEK_PROFILE_ID_BLOB);
        return Bytes(p.getBuffer(), p.getBuffer() + p.getSize());
    }

    std::string aliasOf(InboundRtpProcessor* p)
    {
        const _SonvekAlias_t& a = p->getCachedSonvekHeader().fixed.alias;
        return std::string(reinterpret_cast<const char*>(a.id), sizeof(a.id));
    }
}

class GroupReceiveOrderTest : public InboundRtpProcessorTest
{
protected:
    void SetUp() override
    {
        InboundRtpProcessorTest::SetUp();
        ConfigurationObjects::Group& cfg = GroupTestAccess::configuration(group);
        cfg.type = ConfigurationObjects::Group::gtAudio;
        cfg.rfc4733RtpPayloadId = 101;
        cfg.inboundRtpPayloadTypeTranslations.resize(1);
        cfg.inboundRtpPayloadTypeTranslations[0].external = 96;
        cfg.inboundRtpPayloadTypeTranslations[0].sonvek = 0;
        GroupTestAccess::setOwnSsrc(group, 0x0BAD);
    }

    void TearDown() override
    {
        GroupTestAccess::dropInbounds(group);
        InboundRtpProcessorTest::TearDown();
    }

    void receive(const Bytes& b, uintptr_t ctx = 0)
    {
        onQueue([&] { group->processReceivedPacket(ctx, b.data(), b.size()); });
    }
    bool setRules(const char* rules)
    {
        bool ok = false;
        onQueue([&] { ok = group->setRules(rules); });
        return ok;
    }
};

// Which packets become talkers and which are counted as errors, one packet per case on a fresh group
// state: the RTP check, the discards, own loopback, RFC 4733, translation.
TEST_F(GroupReceiveOrderTest, EachPacketKindEndsWhereItBelongs)
{
    Ext hdr;
    hdr.prio = 2;
    Bytes csrc = packet(1, 160, 0x90, false, nullptr, true, 0, 0x2001);
    csrc[0] |= 0x01;
    Bytes rfc4733 = packet(1, 160, 0x90, false, nullptr, false, 101, 0x2004);
    rfc4733.insert(rfc4733.end(), {1, 0x8A, 0, 160});
    Bytes rfcShort = packet(1, 160, 0x90, false, nullptr, false, 101, 0x2005);
    rfcShort.insert(rfcShort.end(), {1, 0x8A, 0});

    struct Case
    {
        const char* what;
        Bytes bytes;
        uint32_t ssrc;
        bool talker;
        uint64_t notRtp;
        uint64_t unsupported;
    } cases[] = {
        {"plain PCMU", packet(1, 160, 0x90, false, &hdr, true, 0, 0x2000), 0x2000, true, 0, 0},
        {"CSRC list", csrc, 0x2001, false, 1, 0},
        {"too short", Bytes(11, 0x80), 0, false, 1, 0},
        {"proprietary type 123", packet(1, 0, 0x90, false, nullptr, true, 123, 0), 0, false, 0, 0},
        {"own SSRC looping back", packet(1, 160, 0x90, false, nullptr, true, 0, 0x0BAD), 0x0BAD, false, 0, 0},
        {"RFC 4733 event", rfc4733, 0x2004, false, 0, 0},
        // Goes on as talker audio, which no decoder takes.
        {"RFC 4733 type with 3 bytes", rfcShort, 0x2005, false, 0, 1},
        {"translated 96 to PCMU", packet(1, 160, 0x90, false, nullptr, true, 96, 0x2006), 0x2006, true, 0, 0},
        {"unknown payload type", packet(1, 160, 0x90, false, nullptr, true, 19, 0x2007), 0x2007, false, 0, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const uint64_t notRtp = GroupTestAccess::health(group).notRtpErrors;
        const uint64_t unsupported = GroupTestAccess::health(group).unsupportDecoderErrors;
        receive(c.bytes);
        EXPECT_EQ(GroupTestAccess::inbound(group, c.ssrc) != nullptr, c.talker);
        EXPECT_EQ(GroupTestAccess::health(group).notRtpErrors - notRtp, c.notRtp);
        EXPECT_EQ(GroupTestAccess::health(group).unsupportDecoderErrors - unsupported, c.unsupported);
    }
    EXPECT_EQ(log.count("RFC4733: ssrc=8196, ts=160, eventId:1 ('1'), endOfEventFlag:1, reserved:0, volume:10, duration=160"), 1u);
    EXPECT_EQ(log.count("RFC4733:"), 1u);
    EXPECT_EQ(log.count("discarding proprietary payload type 123"), 1u);
}

// Invented SSRCs cannot take the process's memory: without a limit set, the default ceiling of
// processors holds (zombies included), and at the ceiling a new talker takes the oldest zombie's place.
TEST_F(GroupReceiveOrderTest, TalkersBeyondTheCeilingAreRefusedUntilAZombieGivesUpItsPlace)
{
    ASSERT_EQ(0u, g_maxActiveRtpProcessors.load());
    const uint32_t room = DEFAULT_MAX_ACTIVE_RTP_PROCESSORS - g_countOfInboundProcessors.load();
    const uint64_t refusedBefore = GroupTestAccess::health(group).inboundRtpProcessorAllocationFailures;
    for (uint32_t i = 0; i < room + 20; i++)
        receive(packet(1, 160, 0x90, false, nullptr, true, 0, 0x10000 + i));
    EXPECT_EQ(DEFAULT_MAX_ACTIVE_RTP_PROCESSORS, g_countOfInboundProcessors.load());
    EXPECT_NE(nullptr, GroupTestAccess::inbound(group, 0x10000 + room - 1));
    EXPECT_EQ(nullptr, GroupTestAccess::inbound(group, 0x10000 + room));
    EXPECT_EQ(20u, GroupTestAccess::health(group).inboundRtpProcessorAllocationFailures - refusedBefore);

    // Retired talkers still hold their places until one is needed.
    onQueue([&] {
        for (uint32_t i = 0; i < 10; i++)
            GroupTestAccess::retire(group, 0x10000 + i);
    });
    EXPECT_EQ(10u, GroupTestAccess::zombies(group));
    EXPECT_EQ(DEFAULT_MAX_ACTIVE_RTP_PROCESSORS, g_countOfInboundProcessors.load());
    receive(packet(1, 160, 0x90, false, nullptr, true, 0, 0x20000));
    EXPECT_NE(nullptr, GroupTestAccess::inbound(group, 0x20000));
    EXPECT_EQ(9u, GroupTestAccess::zombies(group));
    EXPECT_EQ(DEFAULT_MAX_ACTIVE_RTP_PROCESSORS, g_countOfInboundProcessors.load());
    // The one retired first gave up its place (and its decoder, which decoded the new talker's audio).
    EXPECT_FALSE(GroupTestAccess::isZombie(group, 0x10000));
    EXPECT_TRUE(GroupTestAccess::isZombie(group, 0x10001));
    InboundRtpProcessor::Stats_t taken;
    onQueue([&] {
        GroupTestAccess::inbound(group, 0x20000)->cacheStats();
        taken = GroupTestAccess::inbound(group, 0x20000)->getCachedStats();
    });
    EXPECT_EQ(1u, taken._totalPacketsReceived);
    EXPECT_GT(taken._samplesInQueue, 0u);
    // A retired talker coming back is resurrected, not refused.
    receive(packet(2, 320, 0x90, false, nullptr, true, 0, 0x10005));
    EXPECT_NE(nullptr, GroupTestAccess::inbound(group, 0x10005));
}

// A burst of new talkers gives a list at once, then nothing until the interval has passed; the next
// change after it sends one list carrying every talker, not a list per talker.
TEST_F(GroupReceiveOrderTest, TalkerListChangesAreCoalesced)
{
    Ext hdr;
    hdr.prio = 1;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < 50; i++)
        receive(packet(1, 160, 0x90, false, &hdr, true, 0, 0x3000 + i));
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(engine.lists().size(), static_cast<size_t>(1 + elapsedMs / 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    const size_t before = engine.lists().size();
    receive(packet(1, 160, 0x90, false, &hdr, true, 0, 0x3000 + 50));
    const std::vector<std::string> lists = engine.lists();
    ASSERT_EQ(before + 1, lists.size());
    nlohmann::json j = nlohmann::json::parse(lists.back(), nullptr, false);
    ASSERT_TRUE(j.is_object()) << lists.back();
    EXPECT_EQ(51u, j["list"].size());
}

// A CNAME from RTCP names the live talker of that SSRC and the talker created later; a header
// extension carried in a blob reaches its talker as header only.
TEST_F(GroupReceiveOrderTest, RtcpCnameAndBlobCarriedExtensionNameTheTalker)
{
    receive(packet(1, 160, 0x90, false, nullptr, true, 0, 7));
    ASSERT_NE(GroupTestAccess::inbound(group, 7), nullptr);
    receive(rtcpWithCname(7, "ffmpeg-cname"), 1);
    EXPECT_EQ(aliasOf(GroupTestAccess::inbound(group, 7)), "ffmpeg-cname    ");
    receive(rtcpWithCname(8, "later"), 1);
    EXPECT_EQ(GroupTestAccess::inbound(group, 8), nullptr);
    receive(packet(1, 160, 0x90, false, nullptr, true, 0, 8));
    ASSERT_NE(GroupTestAccess::inbound(group, 8), nullptr);
    EXPECT_EQ(aliasOf(GroupTestAccess::inbound(group, 8)), "later           ");

    receive(blobCarriedExtension(0x3000, "bravo", 4));
    InboundRtpProcessor* p = GroupTestAccess::inbound(group, 0x3000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getCachedSonvekHeader().fixed.base.txPriority, 4);
    EXPECT_EQ(aliasOf(p).substr(0, 5), "bravo");
    EXPECT_EQ(GroupTestAccess::health(group).notRtpErrors, 0u);
}

// The mixer asks for a talker's traits on the audio thread while the rules are replaced on the engine
// queue: every answer is one of the two rule sets, never a torn or freed entry.
TEST_F(GroupReceiveOrderTest, TraitsReadOnTheAudioThreadWhileRulesChange)
{
    Ext hdr;
    hdr.items = HDREXT_PAYLOAD_FLAG_ALIAS;
    hdr.alias = "alpha";
    receive(packet(1, 160, 0x90, false, &hdr, true, 0, 0x4000));
    InboundRtpProcessor* p = GroupTestAccess::inbound(group, 0x4000);
    ASSERT_NE(p, nullptr);

    const char* rulesA = R"({"rxAudio":[{"alias":"alpha","leftPerc":30,"rightPerc":30},{"ssrc":9,"leftPerc":1},{"ssrc":10,"leftPerc":1}]})";
    const char* rulesB = R"({"rxAudio":[{"ssrc":16384,"leftPerc":70,"rightPerc":70},{"ssrc":11,"leftPerc":2}]})";
    ASSERT_TRUE(setRules(rulesA));
    int left = 0, right = 0, gain = 0;
    bool muted = true;
    ASSERT_TRUE(group->getSpecificAudioTraits(p, &muted, &left, &right, &gain));
    EXPECT_EQ(left, 30);
    EXPECT_FALSE(muted);
    ASSERT_TRUE(setRules(rulesB));
    ASSERT_TRUE(group->getSpecificAudioTraits(p, &muted, &left, &right, &gain));
    EXPECT_EQ(left, 70);
    ASSERT_TRUE(setRules("{}"));
    EXPECT_FALSE(group->getSpecificAudioTraits(p, &muted, &left, &right, &gain));

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread audio([&] {
        while (!stop.load())
        {
            int l = 0, r = 0, g = 0;
            bool m = false;
            p->getSourceAudioTraits(&m, &l, &r, &g);
            // No rule, rule A or rule B: both sides always agree.
            if (l != r || (l != 100 && l != 30 && l != 70)) torn++;
        }
    });
    for (int i = 0; i < 3000; i++)
        setRules((i % 3 == 0) ? "{}" : (i % 3 == 1) ? rulesA : rulesB);
    stop = true;
    audio.join();
    EXPECT_EQ(torn.load(), 0);
}
