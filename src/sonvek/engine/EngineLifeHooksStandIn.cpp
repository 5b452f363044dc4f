// What the engine's start, stop and housekeeping ask of its groups and of its bridges. Those parts
// are not built yet: their tables stay empty, so each of these has nothing to do.

#include "Engine.h"

void Engine::leaveAllGroupsHook()
{
}

void Engine::deleteAllGroupsHook()
{
}

void Engine::deleteAllBridgesHook()
{
}

void Engine::groupsHousekeepingHook()
{
}
