#pragma once

#include "IPoolBase.h"
#include "ReferencedBuffer.h"

#include <cstddef>
#include <cstdint>
#include <deque>

// The pool of ReferencedBuffers. Buffers are recycled last in, first out so that cache-warm memory
// goes out first. Buffers still out when the pool is destroyed must not be released afterwards:
// owners destroy the pool last.
class BufferPool : public IPoolBase
{
public:
    BufferPool() = default;
    ~BufferPool() override;

    // A buffer holding sz bytes (copied from src when given) and one reference, or null when the
    // active-buffer limit denies it.
    ReferencedBuffer* allocate(const uint8_t* src, size_t sz);

    // Called by a buffer's last release.
    void release(ReferencedBuffer* b);

private:
    std::deque<ReferencedBuffer*> _pool;    // idle buffers, owned; guarded by _poolLock
};
