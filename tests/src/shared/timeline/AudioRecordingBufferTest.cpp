/*
 * Writes numbered samples into recording buffers and checks allocated size, held count, edge
 * samples and log lines against exact figures. Each buffer is configured through makeBuffer()
 * before its first write. Allocation either grows on demand, bounded by a byte limit and a quota
 * manager, or is set once by fixSize(). Quota objects are declared before the buffers that draw on
 * them, so they outlive them.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "AudioRecordingBuffer.h"
#include "RefPtr.h"
#include "TimelineTestSupport.h"

using namespace TimelineTest;

namespace
{
    // Samples numbered from `first`, so the test can tell which ones a buffer kept.
    std::vector<int16_t> ramp(size_t n, int first = 0)
    {
        std::vector<int16_t> v(n);
        // The wrap at 30000 keeps every value inside int16_t, so sample 63999 has the value 3999.
        // Samples 30000 apart look alike.
        for (size_t i = 0; i < n; i++)
            v[i] = static_cast<int16_t>((first + static_cast<int>(i)) % 30000);
        return v;
    }

    // By default there is no memory limit and no quota manager, so growth is unrestricted unless a
    // test passes one.
    RefPtr<AudioRecordingBuffer> makeBuffer(int rate, int channels, size_t maxMemBytes = 0, IQuotaManager* qm = nullptr)
    {
        RefPtr<AudioRecordingBuffer> b(new AudioRecordingBuffer());
        b->setSamplingRate(rate);
        b->setChannels(channels);
        b->setMaxMemBytes(maxMemBytes);
        b->setQuotaManager(qm);
        return b;
    }
}

TEST(AudioRecordingBufferTest, GrowsInFiveSecondStepsWithinTheRecordingLimit)
{
    struct Case
    {
        const char* name;
        // Counted in bytes at two per sample, so 100000 allows 50000 samples.
        size_t maxMemBytes;
        std::vector<size_t> allocatedAfterEachSecond;   // one write of 8000 samples per step
        bool overflowAtEnd;
    } cases[] = {
        // Five seconds fit in a step; the sixth second asks for the next one.
        {"no limit", 0, {40000, 40000, 40000, 40000, 40000, 80000, 80000}, false},
        // The second step is cut to the 50000-sample limit; beyond it the oldest audio goes.
        {"100000-byte limit", 100000, {40000, 40000, 40000, 40000, 40000, 50000, 50000, 50000}, true},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CapturingLogger log;
        auto b = makeBuffer(8000, 1, c.maxMemBytes);
        int next = 0;
        for (size_t expected : c.allocatedAfterEachSecond)
        {
            std::vector<int16_t> second = ramp(8000, next);
            b->write(second.data(), second.size());
            next += 8000;
            EXPECT_EQ(expected, b->getAllocatedCount());
        }
        EXPECT_EQ(c.overflowAtEnd, b->inOverflow());
        if (c.overflowAtEnd)
        {
            // Held: the newest 50000 samples, oldest first.
            EXPECT_EQ(50000u, b->getCount());
            // After eight writes next is 64000, so the oldest held sample is number 14000 and the
            // newest 63999. ramp(1, n) applies the same wrap to a single expected value.
            EXPECT_EQ(ramp(1, next - 50000)[0], b->getBuffer()[0]);
            EXPECT_EQ(ramp(1, next - 1)[0], b->getBuffer()[49999]);
            // The sixth write grows the array from 40000 to 50000 samples. The seventh and eighth
            // find it at the limit, which gives the two refusals.
            EXPECT_EQ(1u, log.count("toGrow resized"));
            EXPECT_EQ(2u, log.count("cannot grow because of event-level limit"));
        }
        else
        {
            EXPECT_EQ(static_cast<size_t>(next), b->getCount());
        }
    }
}

TEST(AudioRecordingBufferTest, DrawsFromTheQuotaAndGivesEveryGrantedByteBack)
{
    {
        CountingQuota half(1000000000, 50);
        {
            // A step of 40000 samples asks for 80000 bytes. Half of that is granted, so 20000
            // samples are allocated, still enough for this write. The inner scope destroys the
            // buffer before the quota is read again.
            auto b = makeBuffer(8000, 1, 0, &half);
            std::vector<int16_t> s = ramp(8000);
            b->write(s.data(), s.size());
            EXPECT_EQ(20000u, b->getAllocatedCount());
            EXPECT_EQ(std::vector<size_t>{80000}, half.requests());
            EXPECT_EQ(40000u, half.outstanding());
        }
        // The destructor unloads, even with unloading deferred.
        EXPECT_EQ(0u, half.outstanding());
    }
    {
        CountingQuota none(0);
        CapturingLogger log;
        auto b = makeBuffer(8000, 1, 0, &none);
        std::vector<int16_t> s = ramp(100);
        b->write(s.data(), s.size());
        EXPECT_EQ(0u, b->getCount());
        EXPECT_TRUE(log.contains("cannot grow because quota manager disallowed it"));
        EXPECT_TRUE(log.contains("buffer too small for write - abandoning, _allocatedCount=0"));
    }
    {
        CountingQuota q(1000000000);
        auto b = makeBuffer(8000, 1, 0, &q);
        std::vector<int16_t> s = ramp(12345);
        b->write(s.data(), s.size());
        // While unloading is deferred, unload() keeps both memory and quota. Once the flag is
        // cleared, a second call releases them, but the count and the duration (1543.125 ms) stay
        // readable.
        b->setDeferUnload(true);
        b->unload();
        EXPECT_TRUE(b->getInMemory());
        EXPECT_EQ(80000u, q.outstanding());
        b->setDeferUnload(false);
        b->unload();
        EXPECT_FALSE(b->getInMemory());
        EXPECT_EQ(0u, q.outstanding());
        EXPECT_EQ(12345u, b->getCount());
        EXPECT_DOUBLE_EQ(12345.0 / 8000 * 1000, b->getMs());
    }
}

TEST(AudioRecordingBufferTest, FixedSizeKeepsTheNewestAudioOfABlock)
{
    struct SizeCase
    {
        size_t ms;
        int rate;
        int channels;
        // Counted over all channels: half a second at 8000 Hz in stereo is 4000 times 2. The 800
        // Hz case ends with no array, the state the next block writes to.
        size_t samples;
    } sizes[] = {{500, 16000, 1, 8000}, {500, 8000, 2, 8000}, {500, 800, 1, 0}};
    for (const SizeCase& c : sizes)
    {
        SCOPED_TRACE(c.rate);
        auto b = makeBuffer(c.rate, c.channels);
        b->fixSize(c.ms);
        EXPECT_EQ(c.samples, b->getAllocatedCount());
    }

    {
        CapturingLogger log;
        auto b = makeBuffer(800, 1);
        b->fixSize(500);
        std::vector<int16_t> s = ramp(10);
        b->write(s.data(), s.size());
        b->write(s.data(), s.size());
        EXPECT_EQ(0u, b->getCount());
        // Two refused writes produce one line, so the message does not repeat for every block of
        // audio.
        EXPECT_EQ(1u, log.count("fixed-size buffer has no size - not saving recording"));
    }

    // 8000 samples, 3000 held: a 12000-sample block leaves its newest 8000; a block of more than
    // the array and its free room together is abandoned whole.
    auto b = makeBuffer(16000, 1);
    b->fixSize(500);
    std::vector<int16_t> first = ramp(3000, 1);
    b->write(first.data(), first.size());
    std::vector<int16_t> block = ramp(12000, 5000);
    b->write(block.data(), block.size());
    ASSERT_EQ(8000u, b->getCount());
    EXPECT_TRUE(b->inOverflow());
    EXPECT_EQ(block[4000], b->getBuffer()[0]);
    EXPECT_EQ(block[11999], b->getBuffer()[7999]);

    CapturingLogger log;
    // One more than twice the 8000-sample array, so it exceeds array plus free room however much
    // is free.
    std::vector<int16_t> huge = ramp(16001);
    b->write(huge.data(), huge.size());
    EXPECT_TRUE(log.contains("buffer too small for write - abandoning"));
    EXPECT_EQ(block[4000], b->getBuffer()[0]);
}

TEST(AudioRecordingBufferTest, RefusesWritesAfterFinalizeAndUnload)
{
    CapturingLogger log;
    auto b = makeBuffer(8000, 1);
    std::vector<int16_t> s = ramp(100);
    b->write(s.data(), s.size());
    b->finalize();
    b->write(s.data(), s.size());
    EXPECT_EQ(100u, b->getCount());
    EXPECT_EQ(1u, log.count("attempt to write to an already-finalized audio recording"));

    b->unload();
    // Cleared so that the last check sees only the write after unload(). That write is dropped
    // without a line, unlike the one after finalize().
    log.clear();
    b->write(s.data(), s.size());
    EXPECT_EQ(100u, b->getCount());
    EXPECT_EQ(0u, log.countInTagOrText("AudioRecordingBuffer"));
}
