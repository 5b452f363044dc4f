// The bridging document's intake: from the watched file or a watched command's output, looked at on
// the watcher's schedule or at once when the configuration-check signal wakes it. Reading and parsing
// run on the watcher's thread, one document at a time and never on "bridgeSrvMainQ"; applying runs on
// "bridgeSrvMainQ", in the order the documents were read.
#include "BridgeServer.h"

#include "BridgeConfigLoader.h"
#include "BridgeEntry.h"
#include "BridgingDocument.h"
#include "BridgingFile.h"
#include "ConfigJson.h"
#include "EngineCreationChecks.h"
#include "Log.h"
#include "UtilsNet.h"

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
    std::string text;
    if (!BridgingFile::read(fn, _configuration.bridgingConfigurationFileMaxBytes, text))
    {
        return false;
    }
    return loadBridgingConfigurationFromJson(text, fn, pMC);
}

bool BridgeServer::loadBridgingConfigurationFromJson(const std::string& json, const char* source,
                                                     ConfigurationObjects::BridgingConfiguration* pMC)
{
    std::string fault;
    if (pMC->deserialize(json.c_str(), &fault, source,
                         static_cast<size_t>(_configuration.bridgingConfigurationFileMaxEntries)))
    {
        return true;
    }
    if (fault.empty())
    {
        LOG_E(TAG, "loadBridgingConfigurationFromJson cannot deserialize json from '%s': %s; the bridges and groups "
              "stay as they are", source, ConfigurationObjects::ConfigJson::describeParseFailure(json.c_str()).c_str());
    }
    else
    {
        // Taken as empty, the list would remove every bridge or group over one bad edit.
        LOG_E(TAG, "bridging document '%s' refused, the bridges and groups stay as they are: %s", source,
              fault.c_str());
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
    queueBridgingConfiguration("processBridgingConfigurationFileChange", "processBridgingFileChange", fn,
                               std::move(doc));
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
    // Named as the watcher names its source: the command after an '@'.
    const std::string source = "@" + _configuration.bridgingConfigurationFileCommand;
    std::unique_ptr<ConfigurationObjects::BridgingConfiguration> doc(new ConfigurationObjects::BridgingConfiguration());
    if (!loadBridgingConfigurationFromJson(json, source.c_str(), doc.get()))
    {
        return;
    }
    queueBridgingConfiguration("processBridgingConfigurationContentChange", "processBridgingContentChange", source,
                               std::move(doc));
}

void BridgeServer::queueBridgingConfiguration(const char* taskName, const char* refusal, const std::string& source,
                                              std::unique_ptr<ConfigurationObjects::BridgingConfiguration> doc)
{
    std::shared_ptr<ConfigurationObjects::BridgingConfiguration> shared(std::move(doc));
    if (!_te.submit(taskName, [this, shared, source] {
            _te.addToCounter(qocBridgingFileChanges, 1);
            processBridgingConfiguration(shared.get(), source);
        }))
    {
        LOG_E(TAG, "TaskExecutor enqueue failure for %s()", refusal);
    }
}

bool BridgeServer::processBridgingConfiguration(ConfigurationObjects::BridgingConfiguration* pMC,
                                                const std::string& source)
{
    bool result = false;
    try
    {
        // The document is read only once the engine runs (the watcher starts after it), the first
        // one at start included: each is judged whole before anything of it is made.
        const BridgingDocument::EngineJudge_t engine = SonvekApi::engineCreationRefusals;
        BridgingDocument::MachineNics_t nics;
        nics.has = [](const std::string& name, int family) {
            Utils::NetworkInterfaceInfo ni;
            return Utils::getNicByName(name.c_str(), family, ni);
        };
        nics.names = BridgeConfigLoader::presentNicNames;
        std::string refusal;
        result = BridgingDocument::apply(*pMC, _configuration.mode, g_pKxOverride, _trackers, &refusal,
                                         &engine, _deviceIdOfNullSpeaker.load(),
                                         &nics);
        if (!refusal.empty())
        {
            LOG_E(TAG, "bridging document '%s' refused, the bridges and groups stay as they are: %s", source.c_str(),
                  refusal.c_str());
        }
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
