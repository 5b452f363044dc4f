// The engine's own core-timer subscription (the group-by-group power report) comes with its power
// reports. Until then each tick is ignored.

#include "Engine.h"

void Engine::onHighResTimerPreTick(uint64_t, uint64_t)
{
}

void Engine::onHighResTimerTick(uint64_t, uint64_t)
{
}

void Engine::onHighResTimerPostTick(uint64_t, uint64_t)
{
}

void Engine::onAddHighResTimerReference()
{
}

void Engine::onReleaseHighResTimerReference()
{
}
