#pragma once

#include "IObjectPool.h"
#include "IPooledObject.h"

#include <deque>
#include <type_traits>

// A locked pool of T (an IPooledObject with a default constructor). Objects are reset when they go
// out and again when they come back, and recycled last in, first out.
template <typename T>
class ThreadsafeObjectPool : public IObjectPool
{
    static_assert(std::is_base_of<IPooledObject, T>::value, "pooled types derive from IPooledObject");

public:
    ThreadsafeObjectPool() = default;

    ~ThreadsafeObjectPool() override
    {
        clear();
    }

    void clear() override
    {
        std::deque<IPooledObject*> idle;
        {
            std::lock_guard<std::mutex> g(_poolLock);
            idle.swap(_idle);
            onCleared();
        }
        for (IPooledObject* o : idle)
        {
            delete o;
        }
    }

    IPooledObject* allocatePooledObject() override
    {
        IPooledObject* o = nullptr;
        {
            std::lock_guard<std::mutex> g(_poolLock);
            AllocationResult_t ar = requestAllocation(0);
            if (ar == arDenied)
            {
                return nullptr;
            }
            if (ar == arAllowFromPool)
            {
                o = _idle.front();
                _idle.pop_front();
                onObjectAllocatedFromPool(o->getAllocatedMemorySize());
            }
            else
            {
                // Counted before construction so that the active limit holds while the lock is free.
                onObjectAllocatedFromHeap();
            }
        }

        if (o == nullptr)
        {
            o = new T();
            o->setPool(this);
        }
        o->initForUse();
        return o;
    }

    void releasePooledObject(IPooledObject* o) override
    {
        if (o == nullptr)
        {
            return;
        }

        {
            std::lock_guard<std::mutex> g(_poolLock);
            if (requestRelease(o->getAllocatedMemorySize()) == rrReleaseToPool)
            {
                o->initForUse();
                onObjectReleased(true, o->getAllocatedMemorySize());
                _idle.push_front(o);
                return;
            }
            onObjectReleased(false, 0);
        }
        delete o;
    }

private:
    std::deque<IPooledObject*> _idle;   // owned; guarded by _poolLock
};
