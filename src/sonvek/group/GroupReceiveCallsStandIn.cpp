// The application's receive requests reach the group before its receive path exists ("Receive
// road" brings it). Until then they are logged and change nothing, so no receive event follows.

#include "Group.h"

#include "ILogger.h"

namespace
{
    const char* TAG = "Group";
}

void Group::muteRx()
{
    if (g_logger) g_logger->w(TAG, "{%p} muteRx ignored - receive is not built yet", static_cast<void*>(this));
}

void Group::unmuteRx()
{
    if (g_logger) g_logger->w(TAG, "{%p} unmuteRx ignored - receive is not built yet", static_cast<void*>(this));
}

void Group::setRxTag(uint16_t tag)
{
    if (g_logger) g_logger->w(TAG, "{%p} setRxTag(%u) ignored - receive is not built yet", static_cast<void*>(this), tag);
}

void Group::setRxVolume(int left, int right)
{
    if (g_logger) g_logger->w(TAG, "{%p} setRxVolume(%d,%d) ignored - receive is not built yet",
                              static_cast<void*>(this), left, right);
}
