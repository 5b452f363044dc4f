/*
 * Asks the live engine which of the given documents it would refuse to create, and turns every
 * exception on the way into false.
 */
#include "EngineCreationChecks.h"

#include "ApiEngineLife.h"
#include "Engine.h"

namespace SonvekApi
{
    bool engineCreationRefusals(const std::vector<std::string>& groups, const std::vector<std::string>& bridges,
                                std::vector<std::string>* groupRefusals, std::vector<std::string>* bridgeRefusals)
    {
        try
        {
            // Held, the engine is not deleted under the wait.
            ApiHold hold;
            // Both are tested before the engine is used below.
            if (!hold || hold.engine() == nullptr)
            {
                return false;
            }
            return hold.engine()->creationRefusals(groups, bridges, groupRefusals, bridgeRefusals);
        }
        catch (...)
        {
            // A throw gives the same answer as having no engine.
            return false;
        }
    }
}
