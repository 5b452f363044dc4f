/*
 * Hands out buffers and takes them back, while the base class decides under _poolLock between
 * pool, heap and refusal. Buffers are built, filled and deleted outside the lock, which keeps it
 * short.
 */
#include "BufferPool.h"

#include "RefPtr.h"

BufferPool::~BufferPool()
{
    for (ReferencedBuffer* b : _pool)
    {
        delete b;
    }
}

ReferencedBuffer* BufferPool::allocate(const uint8_t* src, size_t sz)
{
    ReferencedBuffer* b = nullptr;
    {
        std::lock_guard<std::mutex> g(_poolLock);
        AllocationResult_t ar = requestAllocation(sz);
        if (ar == arDenied)
        {
            return nullptr;
        }
        if (ar == arAllowFromPool)
        {
            // Needs an idle buffer: requestAllocation may answer arAllowFromPool only while _pool
            // is not empty.
            b = _pool.front();
            _pool.pop_front();
            onObjectAllocatedFromPool(b->getAllocatedMemorySize());
        }
        else
        {
            // Counted before construction so that the active limit holds while the lock is free.
            onObjectAllocatedFromHeap();
        }
    }

    if (b == nullptr)
    {
        b = new ReferencedBuffer(this);
    }

    b->rewindAttachment();
    b->allocate(src, sz);
    return RefPtr<ReferencedBuffer>(b).detach();       // the caller's reference
}

void BufferPool::release(ReferencedBuffer* b)
{
    if (b == nullptr)
    {
        return;
    }

    {
        std::lock_guard<std::mutex> g(_poolLock);
        size_t memorySize = b->getAllocatedMemorySize();
        if (requestRelease(memorySize) == rrReleaseToPool)
        {
            // Once the lock is released another thread may take this buffer, so nothing touches b
            // after this block.
            _pool.push_front(b);
            onObjectReleased(true, memorySize);
            return;
        }
        onObjectReleased(false, memorySize);
    }
    delete b;
}
