/*
 * Exercises a fixed-size ring buffer that overwrites its oldest elements instead of refusing a
 * write. Mostly runs of consecutive numbers go in, so a lost, repeated or reordered element shows
 * up as a wrong value on the way out. Plain read and write are called without locking, while the
 * NoLock calls sit between lock and unlock.
 */
#include "SafeRingBuffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace
{
    typedef SafeRingBuffer<short, 8000> PcmRing;

    std::vector<short> ramp(size_t n, short first)
    {
        std::vector<short> v(n);
        std::iota(v.begin(), v.end(), first);
        return v;
    }

    std::vector<short> drain(PcmRing& r)
    {
        // The size is taken in one call and used in the next, so no other thread may use r
        // meanwhile.
        std::vector<short> out(r.numReadable());
        if (!out.empty())
        {
            EXPECT_TRUE(r.read(out.data(), out.size()));
        }
        return out;
    }
}

TEST(SafeRingBuffer, OverwritesOldestWhenFull)
{
    auto r = std::make_unique<PcmRing>();
    auto first = ramp(7990, 0);
    r->write(first.data(), first.size());
    auto next = ramp(20, 7990);
    r->write(next.data(), next.size());

    EXPECT_EQ(8000u, r->numReadable());
    // 7990 + 20 is 10 over capacity, so values 0 to 9 are lost and 10 to 8009 remain.
    EXPECT_EQ(ramp(8000, 10), drain(*r));
}

TEST(SafeRingBuffer, WrapsAtTheEnd)
{
    auto r = std::make_unique<PcmRing>();
    std::vector<short> skip(7900);
    r->write(skip.data(), skip.size());
    r->read(skip.data(), skip.size());  // both positions now at 7900

    auto block = ramp(160, 1);
    // From position 7900, 100 samples fill the array and the other 60 wrap to its start.
    r->write(block.data(), block.size());
    EXPECT_EQ(block, drain(*r));

    // The write position is 60: the next samples land at the start of the array.
    auto after = ramp(5, 500);
    r->write(after.data(), after.size());
    EXPECT_EQ(after, drain(*r));
}

TEST(SafeRingBuffer, OversizedWriteKeepsTheNewestN)
{
    SafeRingBuffer<int, 8> r;
    std::vector<int> old{100, 101, 102};
    r.write(old.data(), old.size());

    std::vector<int> big(20);
    std::iota(big.begin(), big.end(), 0);
    EXPECT_TRUE(r.write(big.data(), big.size()));
    ASSERT_EQ(8u, r.numReadable());
    std::vector<int> out(8);
    EXPECT_TRUE(r.read(out.data(), out.size()));
    // Of 0 to 19 the last eight, 12 to 19, remain; the three older values are gone too.
    EXPECT_EQ(std::vector<int>(big.end() - 8, big.end()), out);
    EXPECT_EQ(0u, r.numReadable());
}

TEST(SafeRingBuffer, ReadsOnlyWhatIsReadable)
{
    SafeRingBuffer<int, 8> r;
    r.lock();
    EXPECT_FALSE(r.canReadNoLock(0));
    r.unlock();

    std::vector<int> in{1, 2, 3};
    r.write(in.data(), in.size());
    std::vector<int> out(4, -1);
    // A read is all or nothing: asking for 4 when 3 are there fails and leaves the three in place.
    EXPECT_FALSE(r.read(out.data(), 4));
    EXPECT_EQ(3u, r.numReadable());
    EXPECT_TRUE(r.read(out.data(), 3));
    EXPECT_EQ(in, std::vector<int>(out.begin(), out.begin() + 3));
}

TEST(SafeRingBuffer, ConcurrentWriterAndReaderSeeAnOrderedStream)
{
    SafeRingBuffer<int, 64> r;
    constexpr int total = 20000;
    std::thread writer([&] {
        for (int i = 0; i < total; i += 4)
        {
            int block[4] = {i, i + 1, i + 2, i + 3};
            r.write(block, 4);
        }
    });

    // Overwrites may skip values, but what is read is always increasing.
    int last = -1;
    bool ordered = true;
    // The loop ends because nothing is written after 19999, so that value stays in the ring until
    // it is read.
    while (last < total - 1)
    {
        int v;
        r.lock();
        bool got = r.readNoLock(&v, 1);
        r.unlock();
        if (got)
        {
            ordered = ordered && v > last;
            last = v;
        }
        else
        {
            std::this_thread::yield();
        }
    }
    writer.join();
    EXPECT_TRUE(ordered);
}
