#pragma once

class ReferencedBuffer;

// Where a finished relay frame is put. enqueue takes a reference of its own; the caller keeps and
// releases the one it holds.
class IReferencedBufferQueue
{
public:
    virtual ~IReferencedBufferQueue() = default;

    virtual void enqueue(ReferencedBuffer* rb) = 0;
    virtual bool isQueueEmpty() = 0;
};
