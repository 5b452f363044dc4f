/*
 * Fixes the contract of a growable buffer: how large its store becomes, what stays in use after
 * each operation, and who owns the memory. Capacity and used size are separate, so rewinding or
 * shifting gives up contents but keeps the store for the next append. The tests check exact
 * capacities, which makes them sensitive to a change in the growth formula.
 */
#include "SmartBuffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace
{
    std::vector<unsigned char> bytes(size_t n, unsigned char first = 0)
    {
        std::vector<unsigned char> v(n);
        std::iota(v.begin(), v.end(), first);
        return v;
    }

    std::vector<unsigned char> contents(const SmartBuffer<unsigned char>& b)
    {
        return std::vector<unsigned char>(b.getBuffer(), b.getBuffer() + b.getUsed());
    }
}

TEST(SmartBuffer, GrowthSizesAndHitMissCounts)
{
    SmartBuffer<unsigned char> b;
    auto a = bytes(128);
    b.append(a.data(), a.size());
    // The first store of an empty buffer is the need plus one element: 128 + 1.
    EXPECT_EQ(129u, b.getCapacity());
    EXPECT_EQ(1u, b.getCacheMisses());

    // An append that fits reuses the store.
    b.rewind();
    b.append(a.data(), 100);
    EXPECT_EQ(129u, b.getCapacity());
    EXPECT_EQ(1u, b.getCacheHits());

    // Growing keeps what is in use and sizes to 2.5 x the need + 1.
    auto more = bytes(30, 200);
    b.append(more.data(), more.size());
    // 100 in use plus 30 new is a need of 130, and 130 * 2.5 + 1 gives 326.
    EXPECT_EQ(static_cast<size_t>(130 * 2.5 + 1), b.getCapacity());
    EXPECT_EQ(2u, b.getCacheMisses());
    auto expect = bytes(100);
    expect.insert(expect.end(), more.begin(), more.end());
    EXPECT_EQ(expect, contents(b));

    SmartBuffer<unsigned char> h;
    h.append(a.data(), 99);             // a 100-byte store
    h.rewind();
    h.append(a.data(), 128);
    // Nothing is in use after the rewind, yet the existing store makes this count as growth: 128 *
    // 2.5 + 1 = 321, not 129.
    EXPECT_EQ(321u, h.getCapacity());
}

TEST(SmartBuffer, CountsAreInElements)
{
    SmartBuffer<short> s;
    short samples[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    s.append(samples, 10);
    EXPECT_EQ(11u, s.getCapacity());
    EXPECT_EQ(22u, s.getByteCapacity());
    // Drops three samples, not three bytes, so the value 4 moves to the front.
    s.shift(3);
    ASSERT_EQ(7u, s.getUsed());
    EXPECT_EQ(4, s.getBuffer()[0]);
    EXPECT_EQ(10, s.getBuffer()[6]);
}

TEST(SmartBuffer, NullAndEmptySources)
{
    auto a = bytes(8);
    SmartBuffer<unsigned char> b;
    b.append(a.data(), a.size());

    // A zero count with a real source is a no-op, unlike the null source with a zero count further
    // down, which frees the store.
    b.append(a.data(), 0);
    EXPECT_EQ(a, contents(b));
    EXPECT_EQ(9u, b.getCapacity());

    // Reserving without data within the capacity changes nothing.
    b.append(nullptr, 4);
    EXPECT_EQ(a, contents(b));

    // Reserving beyond it starts from an empty store.
    b.append(nullptr, 40);
    EXPECT_EQ(41u, b.getCapacity());
    EXPECT_EQ(0u, b.getUsed());

    b.append(nullptr, 0);
    EXPECT_EQ(nullptr, b.getBuffer());
    EXPECT_EQ(0u, b.getCapacity());

    b.append(a.data(), a.size());
    // Assigning from null discards the contents whatever the count says.
    b.assign(nullptr, 3);
    EXPECT_EQ(nullptr, b.getBuffer());
    EXPECT_EQ(0u, b.getUsed());
}

TEST(SmartBuffer, ReserveKeepsContents)
{
    auto a = bytes(5, 10);
    SmartBuffer<unsigned char> b;
    b.append(a.data(), a.size());
    b.reserveSize(100);
    EXPECT_EQ(101u, b.getCapacity());
    EXPECT_EQ(a, contents(b));

    // 50 already fits in the 101 elements, so the store is left alone.
    b.ensureSufficientSpaceExists(50);
    EXPECT_EQ(101u, b.getCapacity());

    SmartBuffer<unsigned char> m;
    m.ensureSufficientSpaceExists(512);
    EXPECT_EQ(513u, m.getCapacity());
    EXPECT_EQ(0u, m.getUsed());
}

TEST(SmartBuffer, WriteStaysInsideTheStore)
{
    auto a = bytes(6);
    SmartBuffer<unsigned char> b;
    b.reserveSize(4);                   // 5 elements
    // write copies to the position after the used part but does not advance it; notifyWritten does
    // that, so the two go in pairs.
    EXPECT_TRUE(b.write(a.data(), 3));
    b.notifyWritten(3);
    // 3 used + 3 more exceeds the 5 elements, so the whole write is refused; 3 + 2 just fits.
    EXPECT_FALSE(b.write(a.data() + 3, 3));
    EXPECT_TRUE(b.write(a.data() + 3, 2));
    b.notifyWritten(2);
    EXPECT_EQ(bytes(5), contents(b));
    // The used size is capped at the capacity, so reporting too many elements cannot push it past
    // 5.
    b.notifyWritten(10);
    EXPECT_EQ(5u, b.getUsed());
}

TEST(SmartBuffer, PrependPutsBytesInFront)
{
    auto tail = bytes(4, 10);
    auto head = bytes(3, 1);
    SmartBuffer<unsigned char> b;
    b.append(tail.data(), tail.size());
    b.prepend(head.data(), head.size());
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3, 10, 11, 12, 13}), contents(b));
}

TEST(SmartBuffer, ShiftPastTheEndEmpties)
{
    auto a = bytes(4);
    SmartBuffer<unsigned char> b;
    b.append(a.data(), a.size());
    b.shift(10);
    EXPECT_EQ(0u, b.getUsed());
    EXPECT_EQ(5u, b.getCapacity());
}

TEST(SmartBuffer, LockedBufferIgnoresChangesAndFreesAdoptedStore)
{
    auto a = bytes(16);
    SmartBuffer<unsigned char> b;
    b.append(a.data(), a.size());       // the own store is freed by lockTo

    // Must come from new[], because the buffer takes ownership and frees the array itself.
    unsigned char* outside = new unsigned char[4]{9, 8, 7, 6};
    b.lockTo(outside, 4);
    const std::vector<unsigned char> locked{9, 8, 7, 6};

    b.append(a.data(), a.size());
    b.prepend(a.data(), 2);
    b.assign(a.data(), 2);
    b.shift(2);
    b.rewind();
    b.reserveSize(100);
    EXPECT_FALSE(b.write(a.data(), 1));
    EXPECT_EQ(outside, b.getBuffer());
    EXPECT_EQ(locked, contents(b));
    // The destructor frees the adopted array (the leak checker would see it otherwise).
}

TEST(SmartBuffer, ReplaceWithTakesTheOtherStore)
{
    auto a = bytes(6);
    SmartBuffer<unsigned char> src, dst;
    src.append(a.data(), a.size());
    dst.append(a.data(), 2);
    unsigned char* store = src.getBuffer();
    dst.replaceWith(src);
    // The same address shows that the store was handed over, not copied; src has to end up empty
    // or both would free it.
    EXPECT_EQ(store, dst.getBuffer());
    EXPECT_EQ(a, contents(dst));
    EXPECT_EQ(nullptr, src.getBuffer());
    EXPECT_EQ(0u, src.getUsed());
}
