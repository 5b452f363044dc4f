/*
 * Measures taking a buffer or object from a pool, filling it with one payload and giving it back,
 * beside the same work on a fresh heap buffer. The single-item pool benchmarks keep their pool in
 * a function static, so their threads compete for one pool, while the burst uses a pool of its own
 * per run. Each buffer or object taken is given back in the same iteration, so a pool can serve
 * the next one from what it already holds.
 */
#include "BufferPool.h"
#include "ThreadsafeObjectPool.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
    struct BenchPacket : IPooledObject
    {
        // Without the rewind, a reused packet would append behind the bytes of its previous use
        // and grow with each round.
        void initForUse() override { _buffer.rewind(); }
        size_t getAllocatedMemorySize() override { return _buffer.getByteCapacity() + sizeof(BenchPacket); }
        SmartBuffer<unsigned char> _buffer;
    };

    // A voice packet's worth of bytes.
    uint8_t g_payload[172] = {0x80, 0x60};

    void BM_BufferPoolAllocateRelease(benchmark::State& state)
    {
        static BufferPool pool;
        for (auto _ : state)
        {
            ReferencedBuffer* b = pool.allocate(g_payload, sizeof(g_payload));
            benchmark::DoNotOptimize(b->getBuffer());
            // No reference is added first: the buffer comes from the pool with one already held
            // for the caller.
            b->__release_a_reference();
        }
    }
    BENCHMARK(BM_BufferPoolAllocateRelease)->Threads(1)->Threads(2)->Threads(8);

    // Several buffers out at once, as when a packet fans out to a few links before the last release.
    void BM_BufferPoolBurst(benchmark::State& state)
    {
        BufferPool pool;
        std::vector<ReferencedBuffer*> out(static_cast<size_t>(state.range(0)));
        for (auto _ : state)
        {
            // All buffers are taken before the first is released, so the pool has to supply 16 or
            // 256 different ones and cannot hand the same one out again.
            for (auto& b : out)
            {
                b = pool.allocate(g_payload, sizeof(g_payload));
            }
            for (auto* b : out)
            {
                b->__release_a_reference();
            }
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }
    BENCHMARK(BM_BufferPoolBurst)->Arg(16)->Arg(256);

    void BM_ObjectPoolAllocateRelease(benchmark::State& state)
    {
        static ThreadsafeObjectPool<BenchPacket> pool;
        for (auto _ : state)
        {
            // The downcast holds because this pool is instantiated for BenchPacket.
            auto* p = static_cast<BenchPacket*>(pool.allocatePooledObject());
            p->_buffer.append(g_payload, sizeof(g_payload));
            benchmark::DoNotOptimize(p->_buffer.getBuffer());
            p->release();
        }
    }
    BENCHMARK(BM_ObjectPoolAllocateRelease)->Threads(1)->Threads(2)->Threads(8);

    // What the pool saves: a fresh heap buffer per packet.
    void BM_HeapBufferPerPacket(benchmark::State& state)
    {
        for (auto _ : state)
        {
            auto* b = new ReferencedBuffer(nullptr);
            b->allocate(g_payload, sizeof(g_payload));
            // Unlike a buffer from the pool, one made with new needs its reference added by hand,
            // so that the release below has one to drop.
            b->__add_a_reference();
            benchmark::DoNotOptimize(b->getBuffer());
            b->__release_a_reference();
        }
    }
    BENCHMARK(BM_HeapBufferPerPacket);
}
