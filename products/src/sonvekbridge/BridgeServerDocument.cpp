// The bridging document's intake: from the watched file (or the signal's re-read), or from a watched
// command's output. Reading and parsing run on the caller's thread; applying runs on "bridgeSrvMainQ",
// one document at a time in the order they were queued.
#include "BridgeServer.h"

#include "BridgeEntry.h"
#include "BridgingDocument.h"
#include "Log.h"
#include "UtilsFiles.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace
{
    const char* const TAG = "BridgeServer";
}

bool BridgeServer::loadBridgingConfigurationFromFile(const char* fn, ConfigurationObjects::BridgingConfiguration* pMC)
{
    const std::string text = Utils::readTextFile(fn);
    if (text.empty())
    {
        LOG_F(TAG, "could not read bridging configuration from '%s' err=%d", fn, errno);
        return false;
    }
    return loadBridgingConfigurationFromJson(text, pMC);
}

bool BridgeServer::loadBridgingConfigurationFromJson(const std::string& json,
                                                     ConfigurationObjects::BridgingConfiguration* pMC)
{
    std::string fault;
    if (pMC->deserialize(json.c_str(), &fault))
    {
        return true;
    }
    if (fault.empty())
    {
        LOG_E(TAG, "loadBridgingConfigurationFromJson cannot deserialize json");
    }
    else
    {
        // Taken as empty, the list would remove every bridge or group over one bad edit.
        LOG_E(TAG, "bridging document refused, the bridges and groups stay as they are: %s", fault.c_str());
    }
    return false;
}

void BridgeServer::processBridgingConfigurationFileChange(const char* fn)
{
    if (!_running)
    {
        return;
    }
    LOG_D(TAG, "processBridgingConfigurationFileChange '%s'", fn);
    std::unique_ptr<ConfigurationObjects::BridgingConfiguration> doc(new ConfigurationObjects::BridgingConfiguration());
    if (!loadBridgingConfigurationFromFile(fn, doc.get()))
    {
        return;
    }
    queueBridgingConfiguration("processBridgingConfigurationFileChange", "processBridgingFileChange", std::move(doc));
}

void BridgeServer::processBridgingConfigurationContentChange(const uint8_t* data, size_t size)
{
    // A command prints something that starts with '0' (or nothing) to leave the bridges as they are.
    if (!_running || data == nullptr || size == 0 || data[0] == '0')
    {
        return;
    }
    LOG_D(TAG, "processBridgingContentChange");
    const char* text = reinterpret_cast<const char*>(data);
    const std::string json(text, strnlen(text, size));
    std::unique_ptr<ConfigurationObjects::BridgingConfiguration> doc(new ConfigurationObjects::BridgingConfiguration());
    if (!loadBridgingConfigurationFromJson(json, doc.get()))
    {
        return;
    }
    queueBridgingConfiguration("processBridgingConfigurationContentChange", "processBridgingContentChange",
                               std::move(doc));
}

void BridgeServer::queueBridgingConfiguration(const char* taskName, const char* refusal,
                                              std::unique_ptr<ConfigurationObjects::BridgingConfiguration> doc)
{
    std::shared_ptr<ConfigurationObjects::BridgingConfiguration> shared(std::move(doc));
    if (!_te.submit(taskName, [this, shared] {
            _te.addToCounter(qocBridgingFileChanges, 1);
            processBridgingConfiguration(shared.get());
        }))
    {
        LOG_E(TAG, "TaskExecutor enqueue failure for %s()", refusal);
    }
}

bool BridgeServer::processBridgingConfiguration(ConfigurationObjects::BridgingConfiguration* pMC)
{
    bool result = false;
    try
    {
        result = BridgingDocument::apply(*pMC, _configuration.mode, g_pKxOverride, _trackers);
    }
    catch (...)
    {
        // What was applied before the failure stays; the pass below still runs.
    }
    // A pass follows every document, refused or not; a refused one left the trackers and their
    // flags as the last applied document made them, so the pass finds nothing to redo.
    _configurationCheckRequired = true;
    performHousekeeping();
    return result;
}
