#include "ReferenceCountedObject.h"

void ReferenceCountedObject::__add_a_reference()
{
    _refCount.fetch_add(1, std::memory_order_relaxed);
}

void ReferenceCountedObject::__release_a_reference()
{
    // acq_rel: the releasing thread must see every write made by the other holders before it
    // deletes or recycles the object.
    if (_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
    {
        deleteThis();
    }
}

void ReferenceCountedObject::deleteThis()
{
    delete this;
}

int32_t ReferenceCountedObject::getRefCount()
{
    return _refCount.load(std::memory_order_relaxed);
}

void ReferenceCountedObject::doTracking(bool)
{
}
