#pragma once

#include <cstddef>
#include <cstdint>

namespace AudioUtils
{
    // Stands where a noise suppressor goes; it leaves the samples as they are.
    class Denoiser
    {
    public:
        Denoiser() = default;
        virtual ~Denoiser() = default;

        size_t process(int16_t* samples, size_t count);
    };
}
