// External codec modules: loaded, initialised and registered with the codec map at every start,
// taken out of the map, deinitialised and unloaded at every stop.

#include "Engine.h"

#include "ILogger.h"
#include "LoadableModule.h"
#include "RtpPayloadManager.h"

namespace
{
    constexpr const char* TAG = "Engine";

    // A module whose initialisation succeeded is always deinitialised before it goes, whatever
    // fails after that: its library may hold threads or files that only deinitialisation ends.
    void discardModule(LoadableModule* lm, bool initialized)
    {
        if (initialized)
        {
            lm->getModuleVt()->deinitializeModule();
        }
        lm->unload();
        delete lm;
    }
}

bool Engine::loadModules()
{
    for (const ConfigurationObjects::ExternalModule& em : _policy.externalCodecs)
    {
        const char* file = em.file.c_str();
        LoadableModule* lm = new LoadableModule();
        lm->setEm(&em);

        if (!lm->load())
        {
            if (g_logger) g_logger->f(TAG, "cannot load module '%s'", file);
            discardModule(lm, false);
            return false;
        }

        const std::string configuration = em.configuration.dump();
        if (lm->getModuleVt()->initializeModule(configuration.c_str()) != 0)
        {
            if (g_logger) g_logger->f(TAG, "initializeModule() failed for module '%s'", file);
            discardModule(lm, false);
            return false;
        }

        auto* descriptor = new ConfigurationObjects::ExternalCodecDescriptor();
        descriptor->rtpPayloadType = -1;
        descriptor->samplingRate = -1;
        descriptor->channels = -1;
        descriptor->rtpTsMultiplier = -1;
        const char* descriptorText = lm->getModuleVt()->getModuleDescriptor();
        if (!descriptor->deserialize(descriptorText))
        {
            if (g_logger) g_logger->f(TAG, "getModuleDescriptor() failed for module '%s'", file);
            delete descriptor;
            discardModule(lm, true);
            return false;
        }

        lm->setModuleDescriptor(descriptor);
        if (_rtpPayloadManager == nullptr || !_rtpPayloadManager->registerExternalCodec(lm))
        {
            if (g_logger) g_logger->f(TAG, "failed to register external codec module '%s'", file);
            if (_rtpPayloadManager != nullptr)
            {
                _rtpPayloadManager->unregisterExternalCodec(lm);
            }
            lm->setModuleDescriptor(nullptr);
            delete descriptor;
            discardModule(lm, true);
            return false;
        }

        if (g_logger) g_logger->i(TAG, "loaded module '%s'", file);
        _externalCodecs.push_back(lm);
    }
    return true;
}

void Engine::unloadModules()
{
    for (LoadableModule* lm : _externalCodecs)
    {
        // The codec map keeps no pointer into a library that is about to close.
        if (_rtpPayloadManager != nullptr)
        {
            _rtpPayloadManager->unregisterExternalCodec(lm);
        }
        // Taken first: unloading the library forgets the descriptor slot.
        auto* descriptor = static_cast<ConfigurationObjects::ExternalCodecDescriptor*>(lm->getModuleDescriptor());
        lm->getModuleVt()->deinitializeModule();
        lm->unload();
        lm->setModuleDescriptor(nullptr);
        delete descriptor;
        delete lm;
    }
    _externalCodecs.clear();
}
