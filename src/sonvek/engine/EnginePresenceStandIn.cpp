// Publishing a group's state to the presence groups and advertising groups on the network come
// with "Payloads and presence". Until then the groups' calls change nothing.

#include "Engine.h"

void Engine::updatePresenceForGroup(const char*)
{
}

void Engine::advertiseGroup(const char*, int, const char*, int, const char*, int)
{
}

void Engine::unadvertiseGroup(const char*)
{
}
