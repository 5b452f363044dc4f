#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include <openssl/crypto.h>

namespace Crypto
{
    // Frees memory only after wiping it, so a secret leaves no copy behind, not even the buffers a
    // growing vector gives up.
    template <class T>
    struct WipingAllocator
    {
        typedef T value_type;

        WipingAllocator() = default;
        template <class U>
        WipingAllocator(const WipingAllocator<U>&) {}

        T* allocate(size_t n)
        {
            if (n > static_cast<size_t>(PTRDIFF_MAX) / sizeof(T))
                throw std::bad_array_new_length();
            return static_cast<T*>(::operator new(n * sizeof(T)));
        }
        void deallocate(T* p, size_t n)
        {
            OPENSSL_cleanse(p, n * sizeof(T));
            ::operator delete(p);
        }

        template <class U>
        bool operator==(const WipingAllocator<U>&) const { return true; }
        template <class U>
        bool operator!=(const WipingAllocator<U>&) const { return false; }
    };

    // Bytes of key material, passwords and the like.
    typedef std::vector<uint8_t, WipingAllocator<uint8_t>> SecretBytes;
}
