/*
 * Checks what a packet holds after it is assigned, pooled and encrypted. The ciphers come from the
 * Crypto factory functions, which the fixture initializes before the first test, and one key
 * serves encryptors and decryptors, so a round trip can be compared with the plain text.
 * Encryption borrows a work area from the caller; the last test watches the capacity and miss
 * count of that area to see when it is replaced. Memory sizes reported by a packet include the
 * object itself, which is why they are compared with sizeof(BlobPacket).
 */
#include "BlobPacket.h"

#include "Crypto.h"
#include "ThreadsafeObjectPool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{
using Crypto::Transformer;

const uint8_t KEY[32] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x01,
                         0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf1, 0x02};

// The length comes from getSize(), so zero bytes inside the data count and older bytes left behind
// a shorter assignment stay out of the comparison.
std::string contents(BlobPacket& p)
{
    return std::string(reinterpret_cast<const char*>(p.getBuffer()), p.getSize());
}

// Byte i is the letter at i modulo 26, so pattern(28) ends in "zab". Neighbouring bytes differ,
// which makes a shifted or cut copy visible.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// The pointer is borrowed from the string and is good only while that string lives unchanged.
const uint8_t* bytesOf(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

class BlobPacketTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { Crypto::initialize(nullptr, nullptr); }
};
}

TEST_F(BlobPacketTest, ContentsAreExactlyTheBytesLastAssigned)
{
    BlobPacket fresh;
    EXPECT_EQ(nullptr, fresh.getBuffer());
    EXPECT_EQ(0u, fresh.getSize());
    // A null source wins over the stated length: the packet is empty, not 10 bytes long.
    BlobPacket none(nullptr, 10);
    EXPECT_EQ(0u, none.getSize());

    std::string hundred = pattern(100);
    BlobPacket p(bytesOf(hundred), hundred.size());
    EXPECT_EQ(hundred, contents(p));

    // A shorter assignment reuses the storage.
    uint8_t* storage = p.getBuffer();
    size_t allocated = p.getAllocatedMemorySize();
    // The temporary string dies at the end of this statement, so the next check also shows that
    // the packet holds its own copy.
    p.assignBuffer(bytesOf("short"), 5);
    EXPECT_EQ("short", contents(p));
    EXPECT_EQ(storage, p.getBuffer());
    EXPECT_EQ(allocated, p.getAllocatedMemorySize());

    // No bytes free the storage.
    p.assignBuffer(bytesOf(hundred), 0);
    EXPECT_EQ(0u, p.getSize());
    EXPECT_EQ(nullptr, p.getBuffer());
    EXPECT_EQ(sizeof(BlobPacket), p.getAllocatedMemorySize());
    // Storage is filled again first, so that the null assignment has something to free.
    p.assignBuffer(bytesOf(hundred), 100);
    p.assignBuffer(nullptr, 100);
    EXPECT_EQ(sizeof(BlobPacket), p.getAllocatedMemorySize());
}

TEST_F(BlobPacketTest, PoolHandsPacketsBackWithTheirStorage)
{
    ThreadsafeObjectPool<BlobPacket> pool;
    BlobPacket* p = static_cast<BlobPacket*>(pool.allocatePooledObject());
    std::string data = pattern(300);
    p->assignBuffer(bytesOf(data), data.size());
    size_t allocated = p->getAllocatedMemorySize();
    // A lower bound only: the storage may be larger than the 300 bytes asked for.
    EXPECT_GE(allocated, 300 + sizeof(BlobPacket));
    p->release();

    BlobPacket* again = static_cast<BlobPacket*>(pool.allocatePooledObject());
    // The pool has just one free packet, so the next request must return it. Afterwards p serves
    // as an address to compare with.
    EXPECT_EQ(p, again);
    EXPECT_EQ(allocated, again->getAllocatedMemorySize());
    EXPECT_EQ(data, contents(*again));       // kept until the next assignment
    again->release();
}

TEST_F(BlobPacketTest, EncryptionDecryptsBackWithEveryCipher)
{
    for (Transformer::Algorithm_t algo : {Transformer::aes256Cbc, Transformer::chacha20})
    {
        SCOPED_TRACE(algo);
        std::unique_ptr<Transformer> enc(Crypto::newEncryptor(algo, KEY, 256));
        std::unique_ptr<Transformer> dec(Crypto::newDecryptor(algo, KEY, 256));
        // One work area and one pair of transformers serve the four sizes in turn, so a packet
        // must encrypt and decrypt independently of those before it.
        SmartBuffer<unsigned char> work;
        for (size_t size : {size_t(1), size_t(35), size_t(200), size_t(4000)})
        {
            SCOPED_TRACE(size);
            std::string plain = pattern(size);
            BlobPacket p(bytesOf(plain), plain.size());
            ASSERT_TRUE(p.encrypt(enc.get(), &work));
            EXPECT_NE(plain, contents(p));
            // Encryption may add up to 32 bytes: 35 bytes of plain text may become at most 67.
            EXPECT_LE(p.getSize(), size + 32);

            std::vector<uint8_t> out(p.getSize() + 32);
            size_t n = dec->transform(p.getBuffer(), p.getSize(), 0, out.data());
            ASSERT_EQ(size, n);
            EXPECT_EQ(plain, std::string(reinterpret_cast<const char*>(out.data()), n));
        }
    }
}

TEST_F(BlobPacketTest, EncryptionFailuresKeepThePlaintext)
{
    std::unique_ptr<Transformer> noMode(Crypto::newTransformer(Transformer::none, Transformer::aes256Cbc, KEY, 256));
    std::unique_ptr<Transformer> enc(Crypto::newEncryptor(Transformer::aes256Cbc, KEY, 256));
    struct Case
    {
        const char* name;
        Transformer* t;
        bool lockedSmallArea;
    };
    const Case cases[] = {
        {"no transformer", nullptr, false},
        {"transformer that produces nothing", noMode.get(), false},
        {"locked work area too small to grow", enc.get(), true},
    };
    std::string plain = pattern(64);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        BlobPacket p(bytesOf(plain), plain.size());
        SmartBuffer<unsigned char> work;
        // The 16 bytes cannot hold the 64 of the plain text, and a locked area may not be
        // replaced, so encrypt has to give up.
        if (c.lockedSmallArea)
            work.lockTo(new unsigned char[16], 16);
        EXPECT_FALSE(p.encrypt(c.t, &work));
        // A caller can still use the packet after a failure, so encrypt must not touch its
        // contents before the result is complete.
        EXPECT_EQ(plain, contents(p));
    }
}

TEST_F(BlobPacketTest, WorkAreaGrowsOnlyBelowSizePlus32)
{
    std::unique_ptr<Transformer> enc(Crypto::newEncryptor(Transformer::aes256Cbc, KEY, 256));
    std::string plain = pattern(100);

    // append(nullptr, n) gives a store of n + 1 elements.
    SmartBuffer<unsigned char> exact;
    exact.append(nullptr, 131);
    // 100 bytes of plain text plus 32 make 132, the smallest area that is used as it stands.
    ASSERT_EQ(132u, exact.getCapacity());
    unsigned char* before = exact.getBuffer();
    uint64_t misses = exact.getCacheMisses();
    BlobPacket a(bytesOf(plain), plain.size());
    ASSERT_TRUE(a.encrypt(enc.get(), &exact));
    EXPECT_EQ(before, exact.getBuffer());
    EXPECT_EQ(132u, exact.getCapacity());
    EXPECT_EQ(misses, exact.getCacheMisses());

    SmartBuffer<unsigned char> short1;
    short1.append(nullptr, 130);
    ASSERT_EQ(131u, short1.getCapacity());
    misses = short1.getCacheMisses();
    BlobPacket b(bytesOf(plain), plain.size());
    ASSERT_TRUE(b.encrypt(enc.get(), &short1));
    // One element short of 132, so the area is replaced once; a request for 132 with the extra
    // element gives 133.
    EXPECT_EQ(133u, short1.getCapacity());
    EXPECT_EQ(misses + 1, short1.getCacheMisses());
}
