// Presence announcements and node tracking come with "Payloads and presence"; bridging with
// "Bridging and remaining calls". Until then a group announces nothing, tracks no node and has no
// bridging transmitter.

#include "Group.h"

void Group::sendPresenceAnnouncement()
{
}

void Group::hastenPresenceAnnouncement()
{
}

void Group::dropStaleNodes(uint64_t)
{
}

bool Group::hasPresenceGroupAffinity(const char*)
{
    return false;
}

bool Group::removeGroupPresence(const char*)
{
    return false;
}

void Group::removeStaleTransmitters(uint64_t)
{
}

void Group::removeAllTransmitters()
{
}

void Group::clearBridgingTargets()
{
    _bridgingTargets.clear();
}

void Group::BridgingTimerNotification::onHighResTimerPreTick(uint64_t, uint64_t) {}
void Group::BridgingTimerNotification::onHighResTimerTick(uint64_t, uint64_t) {}
void Group::BridgingTimerNotification::onHighResTimerPostTick(uint64_t, uint64_t) {}
void Group::BridgingTimerNotification::onAddHighResTimerReference() {}
void Group::BridgingTimerNotification::onReleaseHighResTimerReference() {}
