#pragma once

#include "IPoolBase.h"

class IPooledObject;

// A pool of IPooledObject: users take an object with allocatePooledObject and give it back with the
// object's own release().
class IObjectPool : public IPoolBase
{
public:
    virtual void clear() = 0;
    // Null when the active-object limit denies it.
    virtual IPooledObject* allocatePooledObject() = 0;
    virtual void releasePooledObject(IPooledObject* obj) = 0;
};
