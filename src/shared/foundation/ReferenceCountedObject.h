#pragma once

#include <atomic>
#include <cstdint>

// An intrusive, atomic reference count. A new object has count 0: whoever hands it out adds the
// first reference, and the last release deletes it (or, in pooled types, returns it to its pool).
class ReferenceCountedObject
{
public:
    ReferenceCountedObject() = default;
    ReferenceCountedObject(const ReferenceCountedObject&) = delete;
    ReferenceCountedObject& operator=(const ReferenceCountedObject&) = delete;
    virtual ~ReferenceCountedObject() = default;

    virtual void __add_a_reference();
    virtual void __release_a_reference();
    virtual void deleteThis();
    virtual int32_t getRefCount();
    virtual void doTracking(bool enable);

private:
    std::atomic<int32_t> _refCount{0};
};
