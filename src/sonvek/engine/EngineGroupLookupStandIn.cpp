// Finding a group by its id text belongs to group control; until it is built the lookup reads the
// engine's group table as it stands. Only code on "engineMainQ" calls it.

#include "Engine.h"

Group* Engine::getGroup(const char* pszId)
{
    if (pszId == nullptr)
    {
        return nullptr;
    }
    auto it = _groupsById.find(pszId);
    return (it != _groupsById.end()) ? it->second : nullptr;
}
