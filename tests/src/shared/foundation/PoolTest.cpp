/*
 * Checks the reference-counted BufferPool and the generic ThreadsafeObjectPool against the same
 * rules: reuse of idle objects, a limit on active ones, limits on idle ones and the counters that
 * report all this. Objects leave a pool through an allocate call and come back through their own
 * release call. TestPacket counts its live instances to show when a pool deletes, and hammer()
 * runs both pools under contention. The pools are declared before the handles that use them, so
 * each handle is released while its pool still exists.
 */
#include "BufferPool.h"
#include "RefPtr.h"
#include "ThreadsafeObjectPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
    // A pooled packet in the shape of the engine's: a byte store that initForUse empties but keeps.
    struct TestPacket : IPooledObject
    {
        // Goes up in the constructor and down in the destructor, so a test can tell deletion from
        // pooling.
        static std::atomic<int> live;

        TestPacket() { ++live; }
        ~TestPacket() override { --live; }

        // Counts its calls as well, because the pool is expected to run it both when it hands an
        // object out and when it takes one back.
        void initForUse() override
        {
            _buffer.rewind();
            _inits++;
        }

        size_t getAllocatedMemorySize() override
        {
            return _buffer.getByteCapacity() + sizeof(TestPacket);
        }

        // Makes the inherited pool pointer readable, to check that an allocated object knows its
        // owner.
        IObjectPool* pool() const { return _pool; }

        SmartBuffer<unsigned char> _buffer;
        int _inits = 0;
    };

    std::atomic<int> TestPacket::live{0};

    IPoolBase::PoolStats_t statsOf(IPoolBase& p)
    {
        IPoolBase::PoolStats_t s;
        p.getStats(&s);
        return s;
    }

    // Runs 8 threads that allocate, keep a few, hand some to a neighbour and release, while checking
    // that no object is handed to two holders at once and that the active limit is never passed.
    template <typename Obj>
    void hammer(IPoolBase& pool, size_t maxActive, const std::function<Obj*()>& take,
                const std::function<void(Obj*)>& give, const std::function<uint8_t*(Obj*)>& stamp)
    {
        constexpr int threads = 8;
        constexpr int iterations = 3000;
        // Objects held by the workers. One waiting in exchange is still active in the pool but no
        // longer counted here, so this never exceeds the pool's own number.
        std::atomic<int> out{0};
        std::atomic<int> maxOut{0};
        std::atomic<int> corrupted{0};
        std::mutex exchangeLock;            // guards exchange
        std::vector<Obj*> exchange;

        auto worker = [&](int id) {
            std::vector<std::pair<Obj*, uint32_t>> held;
            for (int i = 0; i < iterations; i++)
            {
                Obj* o = take();
                if (o != nullptr)
                {
                    int now = ++out;
                    int seen = maxOut.load();
                    // Raises the maximum without a lock: a failed exchange loads the current value
                    // into seen, and the loop ends once that is no lower than now.
                    while (now > seen && !maxOut.compare_exchange_weak(seen, now))
                    {
                    }
                    // Unique for each thread and iteration, as 3000 iterations fit in 16 bits:
                    // thread 3 at iteration 5 writes 0x30005. If another holder got the same
                    // object, its mark would replace this one.
                    uint32_t mark = static_cast<uint32_t>(id << 16 | (i & 0xffff));
                    // Copies bytes, so the store needs no alignment, but it has to have room for 4
                    // of them.
                    std::memcpy(stamp(o), &mark, sizeof(mark));
                    held.emplace_back(o, mark);
                }
                // Holds 3 objects between rounds. A denied allocation also gives one back, so that
                // the threads cannot all sit on the limit.
                if (held.size() > 3 || (o == nullptr && !held.empty()))
                {
                    auto victim = held.front();
                    held.erase(held.begin());
                    uint32_t mark;
                    std::memcpy(&mark, stamp(victim.first), sizeof(mark));
                    if (mark != victim.second)
                    {
                        ++corrupted;
                    }
                    // Has to come before the object is given back. Otherwise another thread could
                    // take it and count it first, and the maximum would pass the limit without any
                    // fault in the pool.
                    --out;
                    if (i % 5 == 0)
                    {
                        std::lock_guard<std::mutex> g(exchangeLock);
                        exchange.push_back(victim.first);
                    }
                    else
                    {
                        give(victim.first);
                    }
                }
                if (i % 7 == 0)
                {
                    std::vector<Obj*> batch;
                    {
                        std::lock_guard<std::mutex> g(exchangeLock);
                        // Emptied by swapping, so give() runs outside the lock and the pool sees
                        // real contention.
                        batch.swap(exchange);
                    }
                    for (Obj* b : batch)
                    {
                        give(b);
                    }
                }
            }
            for (auto& h : held)
            {
                --out;
                give(h.first);
            }
        };

        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++)
        {
            ts.emplace_back(worker, t);
        }
        for (auto& t : ts)
        {
            t.join();
        }
        // The workers are joined, so the rest can be read without the lock.
        for (Obj* b : exchange)
        {
            give(b);
        }

        EXPECT_EQ(0, corrupted);
        // Zero stands for no limit.
        if (maxActive != 0)
        {
            EXPECT_LE(static_cast<size_t>(maxOut.load()), maxActive);
        }
        auto s = statsOf(pool);
        EXPECT_EQ(s.allocations, s.releases);
        EXPECT_EQ(0u, s.activeObjects);
        // Denied requests are not allocations, so they appear on neither side.
        EXPECT_EQ(s.allocations, s.cacheHits + s.cacheMisses);
        // Each miss creates one object and nothing is deleted, so all of them must be idle by now.
        EXPECT_EQ(s.cacheMisses, s.pooledObjects) << "nothing is deleted without limits on idle objects";
        EXPECT_GT(s.allocations, 0u);
    }
}

TEST(BufferPool, FreshReportIsAllZero)
{
    BufferPool p;
    // With no allocations the ratios show 0.00%, so the report must avoid dividing by zero.
    EXPECT_EQ("ALC:0, RLS:0, DEN:0 (0.00%), MPL:0, PLD:0, ACT:0, MAC:0, HIT:0 (0.00%), MIS:0 (0.00%), PB:0",
              p.getReport());
}

TEST(BufferPool, ReleasedBufferIsHandedOutAgain)
{
    BufferPool p;
    const uint8_t data[128] = {1, 2, 3};
    ReferencedBuffer* b = p.allocate(data, sizeof(data));
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(1, b->getRefCount());
    EXPECT_EQ(0, std::memcmp(data, b->getBuffer(), sizeof(data)));
    b->setFlags(ReferencedBuffer::FLAG_DONT_CONVERT_TO_NET);
    const uint8_t from[] = {10, 0, 0, 1};
    b->attach(from, sizeof(from));
    size_t memorySize = b->getAllocatedMemorySize();
    // Each store has one byte more than its content: 128 + 1 for the payload and 4 + 1 for the
    // attachment.
    EXPECT_EQ(129u + 5u + sizeof(ReferencedBuffer), memorySize);

    b->__release_a_reference();
    EXPECT_EQ("ALC:1, RLS:1, DEN:0 (0.00%), MPL:0, PLD:1, ACT:0, MAC:0, HIT:0 (0.00%), MIS:1 (100.00%), PB:" +
                  std::to_string(memorySize),
              p.getReport());

    // The same object comes back, sized but not filled, flags and attachment cleared.
    ReferencedBuffer* again = p.allocate(nullptr, 16);
    EXPECT_EQ(b, again);
    EXPECT_EQ(16u, again->getSize());
    EXPECT_EQ(0u, again->getFlags());
    EXPECT_EQ(0u, again->getAttachmentSize());
    // Pooled bytes count idle objects only, so they drop to 0 when the buffer goes out. One hit in
    // two allocations gives 50%.
    EXPECT_EQ("ALC:2, RLS:1, DEN:0 (0.00%), MPL:0, PLD:0, ACT:1, MAC:0, HIT:1 (50.00%), MIS:1 (50.00%), PB:0",
              p.getReport());
    again->__release_a_reference();
}

TEST(BufferPool, MostRecentlyReleasedGoesOutFirst)
{
    BufferPool p;
    ReferencedBuffer* a = p.allocate(nullptr, 8);
    ReferencedBuffer* b = p.allocate(nullptr, 8);
    a->__release_a_reference();
    b->__release_a_reference();
    ReferencedBuffer* c = p.allocate(nullptr, 8);
    // The last one released is b, so a first-in, first-out pool would return a here.
    EXPECT_EQ(b, c);
    c->__release_a_reference();
}

TEST(BufferPool, ActiveLimitDeniesAndRecovers)
{
    BufferPool p;
    p.setMaxActiveObjects(2);
    // adopt() takes over the reference that allocate() already holds. Adding another would keep
    // the buffer active after reset().
    RefPtr<ReferencedBuffer> a = RefPtr<ReferencedBuffer>::adopt(p.allocate(nullptr, 4));
    RefPtr<ReferencedBuffer> b = RefPtr<ReferencedBuffer>::adopt(p.allocate(nullptr, 4));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(nullptr, p.allocate(nullptr, 4));
    auto s = statsOf(p);
    EXPECT_EQ(1u, s.allocationDenials);
    // The ratio is denials to granted allocations, 1 to 2, and not to all 3 requests.
    EXPECT_FLOAT_EQ(50.0f, s.denialRatio);

    // Drops the only reference, which returns the buffer and frees one place under the limit.
    a.reset();
    RefPtr<ReferencedBuffer> c = RefPtr<ReferencedBuffer>::adopt(p.allocate(nullptr, 4));
    EXPECT_TRUE(c);
}

TEST(BufferPool, ReleaseLimits)
{
    // Every buffer below holds 8 payload bytes in a 9-byte store.
    const size_t one = 9 + sizeof(ReferencedBuffer);
    // A limit of 0 means none, and a byte limit takes the place of the object limit: with room for
    // 3 buffers and an object limit of 1, all 3 stay. One byte short of two buffers keeps just
    // one.
    struct Case
    {
        const char* name;
        size_t maxPooledBytes;
        size_t maxPooledObjects;
        size_t expectPooled;
    } cases[] = {
        {"no limits keep all", 0, 0, 3},
        {"object limit 1 keeps one", 0, 1, 1},
        {"byte limit for two", 2 * one, 0, 2},
        {"byte limit just short of two", 2 * one - 1, 0, 1},
        {"byte limit overrides object limit", 3 * one, 1, 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        BufferPool p;
        p.setMaxPooledBytes(c.maxPooledBytes);
        p.setMaxPooledObjects(c.maxPooledObjects);
        std::vector<ReferencedBuffer*> bufs;
        for (int i = 0; i < 3; i++)
        {
            bufs.push_back(p.allocate(nullptr, 8));
        }
        for (auto* b : bufs)
        {
            b->__release_a_reference();
        }
        auto s = statsOf(p);
        EXPECT_EQ(c.expectPooled, s.pooledObjects);
        EXPECT_EQ(c.expectPooled * one, s.pooledBytes);
        // A release counts whether the buffer was kept or deleted.
        EXPECT_EQ(3u, s.releases);
    }
}

TEST(BufferPool, BufferWithoutPoolDeletesItself)
{
    auto* b = new ReferencedBuffer(nullptr);
    const uint8_t data[] = {1, 2};
    b->allocate(data, sizeof(data));
    // The pair takes the count up to one and back to zero, which is what triggers the deletion.
    b->__add_a_reference();
    b->__release_a_reference();         // the leak checker sees it if it was not deleted
}

TEST(BufferPool, HoldsCountsUnderEightThreads)
{
    BufferPool p;
    // Eight threads can hold up to 4 buffers each for a moment, 32 in all, so a limit of 20 can
    // really be reached.
    p.setMaxActiveObjects(20);
    hammer<ReferencedBuffer>(
        p, 20, [&] { return p.allocate(nullptr, 32); }, [](ReferencedBuffer* b) { b->__release_a_reference(); },
        [](ReferencedBuffer* b) { return b->getBuffer(); });
}

TEST(ThreadsafeObjectPool, ObjectIsResetOnTheWayOutAndBack)
{
    {
        ThreadsafeObjectPool<TestPacket> p;
        auto* o = static_cast<TestPacket*>(p.allocatePooledObject());
        ASSERT_NE(nullptr, o);
        EXPECT_EQ(&p, o->pool());
        EXPECT_EQ(1, o->_inits);
        const unsigned char data[40] = {};
        o->_buffer.append(data, sizeof(data));
        o->release();
        // Reading the object after its release is valid here only because the pool has no limits
        // and keeps it.
        EXPECT_EQ(2, o->_inits);
        EXPECT_EQ(0u, o->_buffer.getUsed());

        auto s = statsOf(p);
        EXPECT_EQ(1u, s.pooledObjects);
        EXPECT_EQ(41u + sizeof(TestPacket), s.pooledBytes);

        auto* again = static_cast<TestPacket*>(p.allocatePooledObject());
        EXPECT_EQ(o, again);
        EXPECT_EQ(3, again->_inits);
        // The store of 40 + 1 bytes survives the reset, which saves a new allocation on reuse.
        EXPECT_EQ(41u, again->_buffer.getCapacity());
        s = statsOf(p);
        EXPECT_EQ(0u, s.pooledBytes);
        EXPECT_EQ(1u, s.cacheHits);
        again->release();

        // Deletes the idle objects but leaves the counters, so allocations still reads 2 below.
        p.clear();
        EXPECT_EQ(0, TestPacket::live);
        s = statsOf(p);
        EXPECT_EQ(0u, s.pooledObjects);
        EXPECT_EQ(2u, s.allocations);

        p.releasePooledObject(nullptr);
        // Leaves one idle object behind for the pool's destructor to delete.
        p.allocatePooledObject()->release();
    }
    EXPECT_EQ(0, TestPacket::live) << "the pool deletes its idle objects";

    auto* loose = new TestPacket();
    loose->release();
    EXPECT_EQ(0, TestPacket::live) << "an object without a pool deletes itself";
}

TEST(ThreadsafeObjectPool, LimitsApplyAsForBuffers)
{
    ThreadsafeObjectPool<TestPacket> p;
    p.setMaxActiveObjects(2);
    p.setMaxPooledObjects(1);
    IPooledObject* a = p.allocatePooledObject();
    IPooledObject* b = p.allocatePooledObject();
    EXPECT_EQ(nullptr, p.allocatePooledObject());
    // Takes the single idle place, so releasing b next deletes it and one packet stays alive.
    a->release();
    b->release();
    auto s = statsOf(p);
    EXPECT_EQ(1u, s.allocationDenials);
    EXPECT_EQ(1u, s.pooledObjects);
    EXPECT_EQ(1, TestPacket::live);
    // The packets were never filled and own no store, so the pooled bytes are just the size of the
    // object.
    EXPECT_EQ("ALC:2, RLS:2, DEN:1 (50.00%), MPL:1, PLD:1, ACT:0, MAC:2, HIT:0 (0.00%), MIS:2 (100.00%), PB:" +
                  std::to_string(sizeof(TestPacket)),
              p.getReport());
}

TEST(ThreadsafeObjectPool, HoldsCountsUnderEightThreads)
{
    {
        ThreadsafeObjectPool<TestPacket> p;
        p.setMaxActiveObjects(20);
        hammer<TestPacket>(
            p, 20,
            [&] {
                auto* o = static_cast<TestPacket*>(p.allocatePooledObject());
                if (o != nullptr)
                {
                    // A new packet has no store and a reused one has been rewound, so room for the
                    // mark is made each time.
                    o->_buffer.reserveSize(8);
                    o->_buffer.setUsed(8);
                }
                return o;
            },
            [](TestPacket* o) { o->release(); }, [](TestPacket* o) { return o->_buffer.getBuffer(); });
    }
    // Checked after the pool is gone, so an object lost between the threads would show up here.
    EXPECT_EQ(0, TestPacket::live);
}
