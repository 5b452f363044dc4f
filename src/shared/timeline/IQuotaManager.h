#pragma once

#include <cstddef>

// A shared memory budget that recordings draw from and give back to.
class IQuotaManager
{
public:
    virtual ~IQuotaManager() = default;

    // Grants between 0 and count bytes.
    virtual size_t allocateQuotaBytes(size_t count) = 0;
    virtual void releaseQuotaBytes(size_t count) = 0;
};
