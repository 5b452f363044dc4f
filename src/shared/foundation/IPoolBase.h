#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// Limits, counters and the allocation and release decisions shared by every pool. A limit of 0
// means no limit.
class IPoolBase
{
public:
    typedef enum
    {
        arAllowFromPool = 0,
        arAllowFromHeap = 1,
        arDenied = 2
    } AllocationResult_t;

    typedef enum
    {
        rrReleaseToPool = 0,
        rrReleaseToHeap = 1
    } ReleaseResult_t;

    typedef struct _tagPoolStats
    {
        size_t maxPooledBytes;
        size_t maxPooledObjects;
        size_t maxActiveObjects;
        uint64_t allocations;
        uint64_t releases;
        uint64_t cacheHits;
        uint64_t cacheMisses;
        uint64_t allocationDenials;
        size_t pooledObjects;
        uint64_t pooledBytes;
        size_t activeObjects;
        float hitRatio;                 // percent
        float missRatio;                // percent
        float denialRatio;              // percent
    } PoolStats_t;

    IPoolBase() = default;
    IPoolBase(const IPoolBase&) = delete;
    IPoolBase& operator=(const IPoolBase&) = delete;
    virtual ~IPoolBase() = default;

    virtual std::string getReport();
    virtual void setMaxPooledBytes(size_t n);
    virtual void setMaxPooledObjects(size_t n);
    virtual void setMaxActiveObjects(size_t n);
    virtual void getStats(PoolStats_t* stats);
    virtual void performHousekeeping();

protected:
    // The steps below run with _poolLock held.
    AllocationResult_t requestAllocation(size_t memorySize);
    ReleaseResult_t requestRelease(size_t memorySize);
    void onCleared();
    void onObjectAllocationDenied();
    void onObjectAllocatedFromPool(size_t memorySize);
    void onObjectAllocatedFromHeap();
    void onObjectReleased(bool toPool, size_t memorySize);

    // Guards the limits, the counters and the derived pool's idle store; taken last, after any
    // other lock, and never held while an object is constructed or deleted.
    std::mutex _poolLock;

    size_t _maxPooledObjects = 0;
    size_t _maxPooledBytes = 0;
    size_t _maxActiveObjects = 0;
    uint64_t _allocations = 0;
    uint64_t _releases = 0;
    uint64_t _cacheHits = 0;
    uint64_t _cacheMisses = 0;
    uint64_t _allocationDenials = 0;
    size_t _pooledBytes = 0;
    size_t _pooledObjects = 0;
};
