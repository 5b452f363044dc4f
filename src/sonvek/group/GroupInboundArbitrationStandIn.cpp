// Talker arbitration against received audio comes with "Receive road". Until then a group has no
// inbound processor, so no received talker can hold the floor.

#include "Group.h"

bool Group::canTxBeginBasedOnInbounds()
{
    return _inbounds.empty();
}
