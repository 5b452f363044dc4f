#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// A growable array of T that tracks its used length. It can adopt and lock an outside array, after
// which writes, appends and shifts leave it alone. Hits and misses count writes that fit into the
// existing store and writes that needed a new one.
template <typename T>
class SmartBuffer
{
    static_assert(std::is_trivially_copyable<T>::value, "SmartBuffer copies elements bytewise");

public:
    SmartBuffer() = default;
    SmartBuffer(const SmartBuffer&) = delete;
    SmartBuffer& operator=(const SmartBuffer&) = delete;

    virtual ~SmartBuffer()
    {
        delete[] _buff;
    }

    void append(const T* src, size_t n)
    {
        if (_locked || (src != nullptr && n == 0))
        {
            return;
        }

        if (src == nullptr)
        {
            if (n == 0)
            {
                clear();
            }
            else if (_allocated < n)
            {
                // Reserving without data starts from an empty store.
                replaceStore(n + 1, false);
                _used = 0;
                _cacheMisses++;
            }
            return;
        }

        growFor(n);
        std::memcpy(_buff + _used, src, n * sizeof(T));
        _used += n;
    }

    void prepend(const T* src, size_t n)
    {
        if (_locked || src == nullptr || n == 0)
        {
            return;
        }

        growFor(n);
        std::memmove(_buff + n, _buff, _used * sizeof(T));
        std::memcpy(_buff, src, n * sizeof(T));
        _used += n;
    }

    void assign(const T* src, size_t n)
    {
        if (src != nullptr && n > 0)
        {
            if (!_locked)
            {
                _used = 0;
                append(src, n);
            }
        }
        else
        {
            clear();
        }
    }

    void clear()
    {
        delete[] _buff;
        clearWithNoDelete();
    }

    // The caller has taken the store over and frees it.
    void clearWithNoDelete()
    {
        _buff = nullptr;
        _allocated = 0;
        _used = 0;
        _locked = false;
    }

    void rewind()
    {
        if (!_locked)
        {
            _used = 0;
        }
    }

    // Never beyond the capacity, so a reader cannot be sent past the store.
    void setUsed(size_t n)
    {
        _used = std::min(n, _allocated);
    }

    size_t getUsed() const
    {
        return _used;
    }

    size_t getAvailable() const
    {
        return _allocated - _used;
    }

    T* getBuffer() const
    {
        return _buff;
    }

    size_t getCapacity() const
    {
        return _allocated;
    }

    size_t getByteCapacity() const
    {
        return _allocated * sizeof(T);
    }

    bool isLocked() const
    {
        return _locked;
    }

    uint64_t getCacheHits() const
    {
        return _cacheHits;
    }

    uint64_t getCacheMisses() const
    {
        return _cacheMisses;
    }

    // Copies n elements at the used position; the caller made room first (reserveSize). A write that
    // does not fit is refused rather than run past the store.
    bool write(const T* src, size_t n)
    {
        if (_locked || src == nullptr || n > _allocated - _used)
        {
            return false;
        }
        std::memcpy(_buff + _used, src, n * sizeof(T));
        return true;
    }

    void notifyWritten(size_t n)
    {
        if (!_locked)
        {
            _used = std::min(_used + n, _allocated);
        }
    }

    // A grown store keeps the elements in use.
    void reserveSize(size_t n)
    {
        if (_locked || _allocated >= n)
        {
            return;
        }
        replaceStore(n + 1, true);
        _cacheMisses++;
    }

    void ensureSufficientSpaceExists(size_t n)
    {
        reserveSize(n);
    }

    void shift(size_t n)
    {
        if (_locked)
        {
            return;
        }
        n = std::min(n, _used);
        if (n > 0)
        {
            std::memmove(_buff, _buff + n, (_used - n) * sizeof(T));
            _used -= n;
        }
    }

    // Adopts p (allocated with new[]), which this buffer then frees.
    void lockTo(T* p, size_t n)
    {
        delete[] _buff;
        _buff = p;
        _allocated = n;
        _used = n;
        _locked = true;
    }

    // Takes over the other buffer's store; the other is left without one.
    void replaceWith(SmartBuffer& other)
    {
        if (&other == this)
        {
            return;
        }
        delete[] _buff;
        _buff = other._buff;
        _allocated = other._allocated;
        _used = other._used;
        _locked = other._locked;
        other.clearWithNoDelete();
    }

private:
    void growFor(size_t n)
    {
        if (_buff == nullptr)
        {
            _used = 0;
            replaceStore(n + 1, false);
            _cacheMisses++;
        }
        else if (_allocated < _used + n)
        {
            replaceStore(static_cast<size_t>(static_cast<double>(_used + n) * 2.5 + 1), true);
            _cacheMisses++;
        }
        else
        {
            _cacheHits++;
        }
    }

    void replaceStore(size_t elements, bool keepUsed)
    {
        T* fresh = new T[elements];
        if (keepUsed && _used > 0)
        {
            std::memcpy(fresh, _buff, _used * sizeof(T));
        }
        delete[] _buff;
        _buff = fresh;
        _allocated = elements;
    }

    T* _buff = nullptr;                 // owned
    size_t _allocated = 0;
    size_t _used = 0;
    bool _locked = false;
    uint64_t _cacheHits = 0;
    uint64_t _cacheMisses = 0;
};
