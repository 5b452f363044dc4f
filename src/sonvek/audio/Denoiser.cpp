/*
 * Leaves the samples untouched and returns zero on every call.
 */
#include "Denoiser.h"

namespace AudioUtils
{
    size_t Denoiser::process(int16_t*, size_t)
    {
        return 0;
    }
}
