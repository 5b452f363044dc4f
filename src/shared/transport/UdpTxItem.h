#pragma once

#include "IPooledPacket.h"
#include "RefPtr.h"
#include "ReferencedBuffer.h"

#include <cstddef>
#include <cstdint>
#include <utility>

// One datagram in a UDP transport's send queue: a pooled packet, which goes back to its pool when
// the item goes, or a counted buffer, whose reference the item holds. Moved, never copied, so a
// dropped, sent or abandoned item is released exactly once.
class UdpTxItem
{
public:
    UdpTxItem() = default;
    explicit UdpTxItem(IPooledPacket* packet) : _packet(packet) {}
    explicit UdpTxItem(RefPtr<ReferencedBuffer> buffer) : _buffer(std::move(buffer)) {}

    UdpTxItem(UdpTxItem&& other) noexcept : _packet(other._packet), _buffer(std::move(other._buffer))
    {
        other._packet = nullptr;
    }

    UdpTxItem& operator=(UdpTxItem&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            _packet = other._packet;
            other._packet = nullptr;
            _buffer = std::move(other._buffer);
        }
        return *this;
    }

    UdpTxItem(const UdpTxItem&) = delete;
    UdpTxItem& operator=(const UdpTxItem&) = delete;

    ~UdpTxItem()
    {
        reset();
    }

    void reset()
    {
        IPooledPacket* p = _packet;
        _packet = nullptr;
        if (p != nullptr)
        {
            p->release();
        }
        _buffer.reset();
    }

    explicit operator bool() const
    {
        return _packet != nullptr || _buffer;
    }

    IPooledPacket* packet() const
    {
        return _packet;
    }

    ReferencedBuffer* buffer() const
    {
        return _buffer.get();
    }

private:
    IPooledPacket* _packet = nullptr;       // owned: released to its pool
    RefPtr<ReferencedBuffer> _buffer;
};
