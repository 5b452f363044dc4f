/*
 * Keeps the books for a pool without touching the objects themselves. A derived pool first asks
 * requestAllocation() or requestRelease() where an object should come from or go, then reports
 * what it did through the matching onObject step. The decisions read the counters those steps
 * update, so both belong under the same hold of _poolLock. The setters and getStats() take that
 * lock themselves and must not be called with it held.
 */
#include "IPoolBase.h"

#include <cstdio>

namespace
{
    float percentOf(uint64_t part, uint64_t whole)
    {
        // A pool not used yet reports 0 instead of dividing by zero; 1 of 4 gives 25.
        return whole == 0 ? 0.0f : 100.0f * static_cast<float>(part) / static_cast<float>(whole);
    }
}

std::string IPoolBase::getReport()
{
    // Works on a snapshot, so the formatting runs without the lock.
    PoolStats_t s;
    getStats(&s);

    char line[256];
    snprintf(line, sizeof(line),
             "ALC:%llu, RLS:%llu, DEN:%llu (%.2f%%), MPL:%zu, PLD:%zu, ACT:%zu, MAC:%zu, HIT:%llu (%.2f%%), "
             "MIS:%llu (%.2f%%), PB:%llu",
             static_cast<unsigned long long>(s.allocations), static_cast<unsigned long long>(s.releases),
             static_cast<unsigned long long>(s.allocationDenials), static_cast<double>(s.denialRatio),
             s.maxPooledObjects, s.pooledObjects, s.activeObjects, s.maxActiveObjects,
             static_cast<unsigned long long>(s.cacheHits), static_cast<double>(s.hitRatio),
             static_cast<unsigned long long>(s.cacheMisses), static_cast<double>(s.missRatio),
             static_cast<unsigned long long>(s.pooledBytes));
    return line;
}

void IPoolBase::setMaxPooledBytes(size_t n)
{
    std::lock_guard<std::mutex> g(_poolLock);
    _maxPooledBytes = n;
}

void IPoolBase::setMaxPooledObjects(size_t n)
{
    std::lock_guard<std::mutex> g(_poolLock);
    _maxPooledObjects = n;
}

void IPoolBase::setMaxActiveObjects(size_t n)
{
    std::lock_guard<std::mutex> g(_poolLock);
    _maxActiveObjects = n;
}

void IPoolBase::getStats(PoolStats_t* stats)
{
    if (stats == nullptr)
    {
        return;
    }

    std::lock_guard<std::mutex> g(_poolLock);
    stats->maxPooledBytes = _maxPooledBytes;
    stats->maxPooledObjects = _maxPooledObjects;
    stats->maxActiveObjects = _maxActiveObjects;
    stats->allocations = _allocations;
    stats->releases = _releases;
    stats->cacheHits = _cacheHits;
    stats->cacheMisses = _cacheMisses;
    stats->allocationDenials = _allocationDenials;
    stats->pooledObjects = _pooledObjects;
    stats->pooledBytes = _pooledBytes;
    // Derived, not counted: 10 allocations and 7 releases leave 3 active.
    stats->activeObjects = static_cast<size_t>(_allocations - _releases);
    stats->hitRatio = percentOf(_cacheHits, _allocations);
    stats->missRatio = percentOf(_cacheMisses, _allocations);
    // Denials are not part of _allocations, so this can exceed 100: 3 denials against 2
    // allocations give 150.
    stats->denialRatio = percentOf(_allocationDenials, _allocations);
}

void IPoolBase::performHousekeeping()
{
}

IPoolBase::AllocationResult_t IPoolBase::requestAllocation(size_t)
{
    // With a limit of 4, the request made while 4 are active is denied, and the denial is counted
    // here.
    if (_maxActiveObjects != 0 && _allocations - _releases >= _maxActiveObjects)
    {
        onObjectAllocationDenied();
        return arDenied;
    }
    return _pooledObjects > 0 ? arAllowFromPool : arAllowFromHeap;
}

IPoolBase::ReleaseResult_t IPoolBase::requestRelease(size_t memorySize)
{
    bool toPool;
    if (_maxPooledBytes != 0)
    {
        // A byte budget replaces the object limit entirely. With a budget of 1000 and 900 pooled,
        // 100 more bytes fit, but 101 send the object to the heap.
        toPool = _pooledBytes + memorySize <= _maxPooledBytes;
    }
    else
    {
        toPool = _maxPooledObjects == 0 || _pooledObjects < _maxPooledObjects;
    }
    // Counted for both outcomes, so onObjectReleased() tracks only the idle store.
    _releases++;
    return toPool ? rrReleaseToPool : rrReleaseToHeap;
}

void IPoolBase::onCleared()
{
    // The allocation and release totals stay, since objects still in use must remain counted as
    // active.
    _pooledObjects = 0;
    _pooledBytes = 0;
}

void IPoolBase::onObjectAllocationDenied()
{
    _allocationDenials++;
}

void IPoolBase::onObjectAllocatedFromPool(size_t memorySize)
{
    _allocations++;
    _cacheHits++;
    _pooledObjects--;
    // Stops at 0 because the unsigned total would wrap if an object reports more bytes than are
    // recorded.
    _pooledBytes = _pooledBytes >= memorySize ? _pooledBytes - memorySize : 0;
}

void IPoolBase::onObjectAllocatedFromHeap()
{
    _allocations++;
    _cacheMisses++;
}

void IPoolBase::onObjectReleased(bool toPool, size_t memorySize)
{
    if (toPool)
    {
        _pooledObjects++;
        _pooledBytes += memorySize;
    }
}
