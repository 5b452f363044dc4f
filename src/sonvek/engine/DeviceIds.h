#pragma once

#include <cstdint>

// Ids of the devices the application registers are positive int16 values, given out in turn: a
// counter past the int16 range starts again at 1, skipping ids in use.
namespace DeviceIds
{
    // The id after `last` that `table` (keyed by int16_t) does not hold; -1 when every id is taken.
    template <typename Table>
    int32_t nextFree(const Table& table, int32_t last)
    {
        int32_t candidate = last;
        for (int tries = 0; tries <= 32767; tries++)
        {
            candidate = (candidate < 0 || candidate >= 32767) ? 1 : candidate + 1;
            if (table.find(static_cast<int16_t>(candidate)) == table.end())
            {
                return candidate;
            }
        }
        return -1;
    }
}
