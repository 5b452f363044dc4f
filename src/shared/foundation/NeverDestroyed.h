#pragma once

#include <utility>

// A process-wide object that is built like any other static object and never destroyed: threads
// that may outlive the static destructors (a host that ends its process inside a callback leaves the
// engine running to the very end) can still use it. Its address is known before it is built, so a
// reference to it may be taken from any static initializer.
template <class T>
union NeverDestroyed
{
    template <class... Args>
    explicit NeverDestroyed(Args&&... args) : object(std::forward<Args>(args)...)
    {
    }
    ~NeverDestroyed() {}

    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    T object;
};
