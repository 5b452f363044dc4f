#include "EngineTestSupport.h"

#include "IDecoder.h"
#include "InboundProcessorAdmission.h"
#include "ReferencedBuffer.h"
#include "RtpPayloadManager.h"

using namespace EngineTest;

namespace
{
    class EnginePoolsTest : public EngineFixture
    {
    protected:
        void startWith(const std::string& tuning)
        {
            ASSERT_TRUE(engine->setPolicy(
                policyWith(R"("dataDirectory":")" + dir.path() + R"(","internals":{"tuning":)" + tuning + "}").c_str()));
            ASSERT_TRUE(engine->start());
        }
    };

    IPoolBase::PoolStats_t statsOf(IPoolBase& pool)
    {
        IPoolBase::PoolStats_t s;
        pool.getStats(&s);
        return s;
    }
}

TEST_F(EnginePoolsTest, ActiveLimitDeniesUntilSomethingIsReturned)
{
    startWith(R"({"maxActiveBufferObjects":2,"maxActiveBlobObjects":2,"maxActiveRtpObjects":2})");

    const int16_t samples[160] = {1, 2, 3};
    const uint8_t bytes[40] = {9, 8, 7};

    struct PoolCase
    {
        const char* name;
        IPoolBase& pool;
        std::function<void*()> allocate;
        std::function<void(void*)> release;
    };
    const PoolCase pools[] = {
        {"input audio buffers", EngineTestAccess::inputAudioPool(*engine),
         [&] { return static_cast<void*>(engine->allocateInputAudioReferencedBuffer(samples, 160)); },
         [](void* p) { RefPtr<ReferencedBuffer>::adopt(static_cast<ReferencedBuffer*>(p)).reset(); }},
        {"inbound packet buffers", EngineTestAccess::inboundPacketPool(*engine),
         [&] { return static_cast<void*>(engine->allocateInboundReferencedBuffer(bytes, sizeof(bytes))); },
         [](void* p) { RefPtr<ReferencedBuffer>::adopt(static_cast<ReferencedBuffer*>(p)).reset(); }},
        {"blob packets", EngineTestAccess::blobPool(*engine),
         [&] { return static_cast<void*>(engine->allocatePooledPacket(IPooledPacket::blob)); },
         [](void* p) { static_cast<IPooledPacket*>(p)->release(); }},
        {"rtp packets", EngineTestAccess::rtpPool(*engine),
         [&] { return static_cast<void*>(engine->allocatePooledPacket(IPooledPacket::rtp)); },
         [](void* p) { static_cast<IPooledPacket*>(p)->release(); }},
    };

    for (const PoolCase& c : pools)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(2u, statsOf(c.pool).maxActiveObjects);
        EXPECT_EQ(4u * 1048576u, statsOf(c.pool).maxPooledBytes);
        EXPECT_EQ(0u, statsOf(c.pool).maxPooledObjects);

        void* first = c.allocate();
        void* second = c.allocate();
        ASSERT_NE(nullptr, first);
        ASSERT_NE(nullptr, second);
        EXPECT_EQ(nullptr, c.allocate());
        EXPECT_EQ(1u, statsOf(c.pool).allocationDenials);

        c.release(first);
        void* third = c.allocate();
        ASSERT_NE(nullptr, third);
        // Kept for reuse within the byte budget, so the returned one comes back.
        EXPECT_EQ(first, third);
        EXPECT_EQ(nullptr, c.allocate());
        EXPECT_EQ(2u, statsOf(c.pool).allocationDenials);
        c.release(second);
        c.release(third);
    }
}

TEST_F(EnginePoolsTest, BuffersHoldCopiesAndOnlyKnownPacketTypesAreGiven)
{
    startWith("{}");

    std::vector<int16_t> samples(160);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = static_cast<int16_t>(i * 101 - 8000);
    RefPtr<ReferencedBuffer> rb =
        RefPtr<ReferencedBuffer>::adopt(engine->allocateInputAudioReferencedBuffer(samples.data(), samples.size()));
    ASSERT_TRUE(rb);
    ASSERT_EQ(320u, rb->getSize());
    samples[0] = 0;
    EXPECT_EQ(-8000, reinterpret_cast<const int16_t*>(rb->getBuffer())[0]);
    EXPECT_EQ(0, memcmp(samples.data() + 1, rb->getBuffer() + 2, 318));
    rb.reset();

    EXPECT_EQ(nullptr, engine->allocatePooledPacket(static_cast<IPooledPacket::PooledPacketType_t>(7)));
    IPooledPacket* p = engine->allocatePooledPacket(IPooledPacket::blob);
    ASSERT_NE(nullptr, p);
    p->release();

    // An RTP packet decodes through the engine's scratch area, also when it comes back from the
    // pool (which resets it).
    std::unique_ptr<IDecoder> pcmu(engine->getRtpPayloadManager()->getDecoderByPayloadType(0));
    ASSERT_TRUE(pcmu && pcmu->start());
    std::vector<uint8_t> rtp(12 + 160, 0xFF);
    rtp[0] = 0x80;
    rtp[1] = 0;
    for (int round = 0; round < 2; round++)
    {
        RtpPacket* packet = static_cast<RtpPacket*>(engine->allocatePooledPacket(IPooledPacket::rtp));
        ASSERT_NE(nullptr, packet);
        ASSERT_TRUE(packet->loadFrom(rtp.data(), rtp.size()));
        EXPECT_GT(packet->decodeToPcm(pcmu.get()), 0) << round;
        packet->release();
    }
    EXPECT_EQ(1u, statsOf(EngineTestAccess::rtpPool(*engine)).cacheHits);
}

TEST_F(EnginePoolsTest, InboundProcessorAdmissionFollowsTheLimit)
{
    startWith(R"({"maxActiveRtpProcessors":2})");
    EXPECT_EQ(2u, g_maxActiveRtpProcessors.load());
    EXPECT_EQ(0u, g_countOfInboundProcessors.load());

    // What a group does for each new talker, with the processor's own count in and out.
    auto newTalker = [] {
        if (allowNewRtpProcessor())
        {
            notifyNewInboundProcessorAllowed();
            g_countOfInboundProcessors.fetch_add(1);
            return true;
        }
        notifyNewInboundProcessorDenied();
        return false;
    };

    EXPECT_TRUE(newTalker());
    EXPECT_TRUE(newTalker());
    EXPECT_FALSE(newTalker());
    EXPECT_EQ(2u, g_newInboundProcessorsAllowed.load());
    EXPECT_EQ(1u, g_newInboundProcessorsDenied.load());

    g_countOfInboundProcessors.fetch_sub(1);
    EXPECT_TRUE(newTalker());

    // A restart starts the counts over; without a limit the default ceiling holds. The talkers' processors end
    // with their groups at the stop (a count left over is kept, see the life tests).
    g_countOfInboundProcessors.fetch_sub(2);
    engine->stop();
    ASSERT_TRUE(engine->setPolicy(policyWith(R"("dataDirectory":")" + dir.path() + R"(")").c_str()));
    ASSERT_TRUE(engine->start());
    EXPECT_EQ(0u, g_newInboundProcessorsAllowed.load());
    EXPECT_EQ(0u, g_newInboundProcessorsDenied.load());
    EXPECT_EQ(0u, g_countOfInboundProcessors.load());
    g_countOfInboundProcessors.fetch_add(DEFAULT_MAX_ACTIVE_RTP_PROCESSORS - 1);
    EXPECT_TRUE(allowNewRtpProcessor());
    g_countOfInboundProcessors.fetch_add(1);
    EXPECT_FALSE(allowNewRtpProcessor());
    g_countOfInboundProcessors.exchange(0);
}
