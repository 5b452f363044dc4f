// Presence announcements and node tracking come with "Payloads and presence". Until then a group
// announces nothing and tracks no node.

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

