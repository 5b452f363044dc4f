#pragma once

#include "IPooledObject.h"

#include <memory>

// A pooled object goes back to its pool through release(), never delete: the holder does that on
// every way out.
struct ReleaseToPool
{
    void operator()(IPooledObject* p) const
    {
        if (p != nullptr)
        {
            p->release();
        }
    }
};

template <typename T>
using PooledPtr = std::unique_ptr<T, ReleaseToPool>;
