#pragma once

#include <utility>

// Holds one reference on a ReferenceCountedObject (or any type with the same two operations): a
// copy adds a reference, destruction releases one, so a dropped task or an early return cannot leak
// or double-release.
template <typename T>
class RefPtr
{
public:
    RefPtr() = default;

    // Adds a reference of its own; the caller keeps the one it holds.
    explicit RefPtr(T* p) : _p(p)
    {
        if (_p != nullptr)
        {
            _p->__add_a_reference();
        }
    }

    // Takes over a reference the caller already holds, such as the one an allocation hands out.
    static RefPtr adopt(T* p)
    {
        RefPtr r;
        r._p = p;
        return r;
    }

    RefPtr(const RefPtr& other) : RefPtr(other._p) {}

    RefPtr(RefPtr&& other) noexcept : _p(other._p)
    {
        other._p = nullptr;
    }

    RefPtr& operator=(RefPtr other) noexcept
    {
        std::swap(_p, other._p);
        return *this;
    }

    ~RefPtr()
    {
        reset();
    }

    void reset()
    {
        T* p = _p;
        _p = nullptr;
        if (p != nullptr)
        {
            p->__release_a_reference();
        }
    }

    // Gives the reference to the caller, who now releases it.
    T* detach()
    {
        T* p = _p;
        _p = nullptr;
        return p;
    }

    T* get() const
    {
        return _p;
    }

    T* operator->() const
    {
        return _p;
    }

    T& operator*() const
    {
        return *_p;
    }

    explicit operator bool() const
    {
        return _p != nullptr;
    }

private:
    T* _p = nullptr;
};
