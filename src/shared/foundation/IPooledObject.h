#pragma once

#include <cstddef>

class IObjectPool;

// An object handed out by an IObjectPool. release() gives it back to its pool, or deletes it when
// it has none.
class IPooledObject
{
public:
    IPooledObject() = default;
    IPooledObject(const IPooledObject&) = delete;
    IPooledObject& operator=(const IPooledObject&) = delete;
    virtual ~IPooledObject() = default;

    // Back to the fresh state; called when the object leaves the pool and when it returns to it.
    virtual void initForUse() = 0;
    virtual void setPool(IObjectPool* pool);
    virtual void release();
    // The bytes the object holds, counted against a pool's byte budget.
    virtual size_t getAllocatedMemorySize() = 0;

protected:
    IObjectPool* _pool = nullptr;       // borrowed: the pool outlives what it hands out
};
