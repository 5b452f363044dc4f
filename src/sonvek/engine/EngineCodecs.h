#pragma once

#include <memory>
#include <vector>

class IEngineAudioFormat;
class LoadableModule;
class RtpPayloadManager;
class TaskExecutor;

namespace ConfigurationObjects
{
    class ExternalCodecDescriptor;
    class ExternalModule;
    class RtpMapEntry;
}

// The engine's codecs: the codec map (from initialisation to clean-up, rebuilt from every policy)
// and the external codec modules the policy names, loaded and registered with the map at every
// start and taken out, deinitialised and let go at every stop (their libraries stay mapped for the
// next start: a stop may run while a host's dlclose of this library holds the loader's lock).
// Runs on: "engineMainQ" (initialisation, start and stop work); the map itself is read from every
// queue, and the policy's map is set on the host's thread.
class EngineCodecs
{
public:
    explicit EngineCodecs(TaskExecutor& mainQueue);
    ~EngineCodecs();

    EngineCodecs(const EngineCodecs&) = delete;
    EngineCodecs& operator=(const EngineCodecs&) = delete;

    void createMap(const IEngineAudioFormat* format);
    void destroyMap();
    void updateMap(const std::vector<ConfigurationObjects::RtpMapEntry>& rtpMap);
    RtpPayloadManager* map() const { return _rtpPayloadManager.get(); }

    // Stops at the first module that fails, keeping those loaded before it.
    bool loadModules(const std::vector<ConfigurationObjects::ExternalModule>& modules);
    void unloadModules();
    size_t moduleCount() const { return _externalCodecs.size(); }

private:
    struct LoadedModule_t
    {
        std::unique_ptr<LoadableModule> lm;
        std::unique_ptr<ConfigurationObjects::ExternalCodecDescriptor> descriptor;
    };

    bool loadModule(const ConfigurationObjects::ExternalModule& em);

    TaskExecutor& _te;                                      // borrowed: "engineMainQ"
    std::unique_ptr<RtpPayloadManager> _rtpPayloadManager;  // owned: from initialisation to clean-up
    std::vector<LoadedModule_t> _externalCodecs;            // owned modules, in loading order
};
