// Audio files kept in memory for the engine's run, by the exact text they were named with.

#include "Engine.h"

#include "CachedAudioResource.h"
#include "ILogger.h"

namespace
{
    constexpr const char* TAG = "Engine";
}

CachedAudioResource* Engine::getAudioResource(const char* uri)
{
    const std::string key = (uri != nullptr) ? uri : "";

    std::lock_guard<std::mutex> g(_cachedAudioResourcesLock);
    auto it = _cachedAudioResources.find(key);
    if (it != _cachedAudioResources.end())
    {
        it->second->__add_a_reference();
        return it->second;
    }

    CachedAudioResource* car = new CachedAudioResource();
    car->__add_a_reference();
    if (!car->load(key.c_str()))
    {
        if (g_logger) g_logger->w(TAG, "getAudioResource could not load '%s'", key.c_str());
        car->__release_a_reference();
        return nullptr;
    }

    _cachedAudioResources[key] = car;      // the reference taken above is the cache's
    car->__add_a_reference();               // and this one the caller's
    return car;
}

void Engine::releaseAudioResources()
{
    std::map<std::string, CachedAudioResource*> all;
    {
        std::lock_guard<std::mutex> g(_cachedAudioResourcesLock);
        all.swap(_cachedAudioResources);
    }
    for (auto& e : all)
    {
        e.second->__release_a_reference();
    }
}
