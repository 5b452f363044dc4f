#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <type_traits>

// A fixed ring of N elements with its own lock. A write that does not fit overwrites the oldest
// elements. The NoLock operations let a caller combine several steps under one lock().
template <typename T, size_t N>
class SafeRingBuffer
{
    static_assert(N > 0, "a ring needs room");
    static_assert(std::is_trivially_copyable<T>::value, "SafeRingBuffer copies elements bytewise");

public:
    SafeRingBuffer() = default;
    SafeRingBuffer(const SafeRingBuffer&) = delete;
    SafeRingBuffer& operator=(const SafeRingBuffer&) = delete;
    virtual ~SafeRingBuffer() = default;

    bool write(const T* src, size_t n)
    {
        std::lock_guard<std::mutex> g(_lockVar);
        return writeNoLock(src, n);
    }

    bool read(T* dst, size_t n)
    {
        std::lock_guard<std::mutex> g(_lockVar);
        return readNoLock(dst, n);
    }

    void lock()
    {
        _lockVar.lock();
    }

    void unlock()
    {
        _lockVar.unlock();
    }

    constexpr size_t capacity() const
    {
        return N;
    }

    bool writeNoLock(const T* src, size_t n)
    {
        if (src == nullptr || n == 0)
        {
            return false;
        }

        // Only the newest N elements of an oversized write can survive it.
        if (n > N)
        {
            src += n - N;
            n = N;
        }

        if (n > N - _readable)
        {
            _readIdx = (_readIdx + _readable + n - N) % N;
            _readable = N;
        }
        else
        {
            _readable += n;
        }

        copyIn(src, n);
        return true;
    }

    // Refuses to read more than is readable, so the ring's positions stay consistent.
    bool readNoLock(T* dst, size_t n)
    {
        if (dst == nullptr || !canReadNoLock(n))
        {
            return false;
        }

        size_t first = std::min(n, N - _readIdx);
        std::memcpy(dst, _buffer + _readIdx, first * sizeof(T));
        std::memcpy(dst + first, _buffer, (n - first) * sizeof(T));
        _readIdx = (_readIdx + n) % N;
        _readable -= n;
        return true;
    }

    bool canReadNoLock(size_t n) const
    {
        return n > 0 && _readable >= n;
    }

    size_t numReadable()
    {
        std::lock_guard<std::mutex> g(_lockVar);
        return _readable;
    }

private:
    void copyIn(const T* src, size_t n)
    {
        size_t first = std::min(n, N - _writeIdx);
        std::memcpy(_buffer + _writeIdx, src, first * sizeof(T));
        std::memcpy(_buffer, src + first, (n - first) * sizeof(T));
        _writeIdx = (_writeIdx + n) % N;
    }

    size_t _writeIdx = 0;
    size_t _readIdx = 0;
    size_t _readable = 0;
    T _buffer[N];
    std::mutex _lockVar;                // guards the indices and _buffer
};
