/*
 * Routes release() to the pool last set; an object without one deletes itself.
 */
#include "IPooledObject.h"

#include "IObjectPool.h"

void IPooledObject::setPool(IObjectPool* pool)
{
    _pool = pool;
}

void IPooledObject::release()
{
    if (_pool != nullptr)
    {
        _pool->releasePooledObject(this);
    }
    else
    {
        delete this;
    }
}
