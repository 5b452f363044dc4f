// The application's presence descriptor goes to the presence groups with "Payloads and presence".
// Until then the request is posted like every group request and only says that it went nowhere.

#include "Engine.h"

#include "ILogger.h"

#include <string>

void Engine::updatePresenceDescriptor(const char* pszId, const char* pszJson, bool forceBeacon)
{
    std::string id = (pszId != nullptr) ? pszId : "";
    size_t length = (pszJson != nullptr) ? std::string(pszJson).size() : 0;
    _te->submit(
        "updatePresenceDescriptor",
        [id, length, forceBeacon]() {
            if (g_logger) g_logger->w("Engine", "updatePresenceDescriptor for '%s' (%zu bytes, forceBeacon=%d) dropped - presence is not built yet",
                                      id.c_str(), length, forceBeacon ? 1 : 0);
        },
        TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX);
}
