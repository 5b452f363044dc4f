/*
 * Keeps the codec map and brings external codec modules in and out of it. A module passes through
 * loading, initialisation, reading of its descriptor and registration with the map, and joins the
 * list of loaded modules only when all four succeed. A failure undoes the steps already taken for
 * that module. The map must therefore exist before modules are loaded, and unloading walks the
 * same steps backwards for each module.
 */
#include "EngineCodecs.h"

#include "ConfigurationObjects.h"
#include "LoadableModule.h"
#include "Log.h"
#include "QueueAssert.h"
#include "RtpPayloadManager.h"

namespace
{
    constexpr const char* TAG = "Engine";

    // A module whose initialisation succeeded is always deinitialised before it goes, whatever
    // fails after that: its library may hold threads or files that only deinitialisation ends.
    void discardModule(std::unique_ptr<LoadableModule> lm, bool initialized)
    {
        if (initialized)
        {
            lm->getModuleVt()->deinitializeModule();
        }
        lm->unload();
    }
}

EngineCodecs::EngineCodecs(TaskExecutor& mainQueue) : _te(mainQueue)
{
}

EngineCodecs::~EngineCodecs() = default;

void EngineCodecs::createMap(const IEngineAudioFormat* format)
{
    SV_ASSERT_ON_QUEUE(&_te);
    _rtpPayloadManager.reset(new RtpPayloadManager(format));
}

void EngineCodecs::destroyMap()
{
    SV_ASSERT_ON_QUEUE(&_te);
    _rtpPayloadManager.reset();
}

// Without a map the entries are dropped, not kept for a later createMap().
void EngineCodecs::updateMap(const std::vector<ConfigurationObjects::RtpMapEntry>& rtpMap)
{
    if (_rtpPayloadManager)
    {
        _rtpPayloadManager->updateMap(&rtpMap);
    }
}

// An empty list counts as success.
bool EngineCodecs::loadModules(const std::vector<ConfigurationObjects::ExternalModule>& modules)
{
    SV_ASSERT_ON_QUEUE(&_te);
    for (const ConfigurationObjects::ExternalModule& em : modules)
    {
        if (!loadModule(em))
        {
            return false;
        }
    }
    return true;
}

bool EngineCodecs::loadModule(const ConfigurationObjects::ExternalModule& em)
{
    const char* file = em.file.c_str();
    std::unique_ptr<LoadableModule> lm(new LoadableModule());
    lm->setEm(&em);

    if (!lm->load())
    {
        LOG_F(TAG, "cannot load module '%s'", file);
        discardModule(std::move(lm), false);
        return false;
    }

    // The dumped text stays in a local, so the pointer handed to the module is valid for the whole
    // call.
    const std::string configuration = em.configuration.dump();
    if (lm->getModuleVt()->initializeModule(configuration.c_str()) != 0)
    {
        LOG_F(TAG, "initializeModule() failed for module '%s'", file);
        discardModule(std::move(lm), false);
        return false;
    }

    std::unique_ptr<ConfigurationObjects::ExternalCodecDescriptor> descriptor(
        new ConfigurationObjects::ExternalCodecDescriptor());
    descriptor->rtpPayloadType = -1;
    descriptor->samplingRate = -1;
    descriptor->channels = -1;
    descriptor->rtpTsMultiplier = -1;
    const char* descriptorText = lm->getModuleVt()->getModuleDescriptor();
    if (!descriptor->deserialize(descriptorText))
    {
        LOG_F(TAG, "getModuleDescriptor() failed for module '%s'", file);
        discardModule(std::move(lm), true);
        return false;
    }

    // The module gets a bare pointer to the descriptor, so the two must live and go together. It
    // is set before registration because the map is handed only the module.
    lm->setModuleDescriptor(descriptor.get());
    if (!_rtpPayloadManager || !_rtpPayloadManager->registerExternalCodec(lm.get()))
    {
        LOG_F(TAG, "failed to register external codec module '%s'", file);
        if (_rtpPayloadManager)
        {
            // Clears whatever the failed registration may have left in the map before the module
            // is destroyed.
            _rtpPayloadManager->unregisterExternalCodec(lm.get());
        }
        // The descriptor is freed when this method returns, so the module drops its pointer first.
        lm->setModuleDescriptor(nullptr);
        discardModule(std::move(lm), true);
        return false;
    }

    LOG_I(TAG, "loaded module '%s'", file);
    // Moving the two owners does not move the objects they own, so the module pointer given to the
    // map stays valid, even when the vector grows.
    _externalCodecs.push_back(LoadedModule_t{std::move(lm), std::move(descriptor)});
    return true;
}

// Also works after destroyMap(), since only the unregistering needs the map. Deinitialisation
// comes before unload() because it still calls through the module's function table.
void EngineCodecs::unloadModules()
{
    SV_ASSERT_ON_QUEUE(&_te);
    for (LoadedModule_t& m : _externalCodecs)
    {
        // The codec map keeps no pointer into a library that is about to close.
        if (_rtpPayloadManager)
        {
            _rtpPayloadManager->unregisterExternalCodec(m.lm.get());
        }
        m.lm->getModuleVt()->deinitializeModule();
        m.lm->unload();
        m.lm->setModuleDescriptor(nullptr);
        m.descriptor.reset();
        m.lm.reset();
    }
    _externalCodecs.clear();
}
