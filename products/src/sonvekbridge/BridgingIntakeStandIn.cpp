// Stands in for the intake of bridging documents until reading and applying them is built: the
// watcher and the configuration-check signal reach it as they will, it logs what it received and
// applies nothing, so no bridge or group is created.
#include "BridgeServer.h"

#include "Log.h"
#include "UtilsFiles.h"

#include <string>

namespace
{
    const char* const TAG = "BridgeServer";
}

void BridgeServer::processBridgingConfigurationFileChange(const char* fn)
{
    if (!_running)
    {
        return;
    }
    LOG_D(TAG, "processBridgingConfigurationFileChange '%s'", fn);
    std::string text = Utils::readTextFile(fn);
    LOG_I(TAG, "bridging document '%s' received (%zu bytes); applying bridging documents is not part of this build",
          fn, text.size());
}

void BridgeServer::processBridgingConfigurationContentChange(const uint8_t* /*data*/, size_t size)
{
    if (!_running)
    {
        return;
    }
    LOG_I(TAG, "bridging document from the command received (%zu bytes); applying bridging documents is not part "
               "of this build", size);
}
