/*
 * Shares loaded audio files between callers: a lookup hands out the stored object or loads and
 * stores a new one, and emptying the cache gives up just its own references.
 */
#include "AudioResourceCache.h"

#include "CachedAudioResource.h"
#include "Log.h"

namespace
{
    constexpr const char* TAG = "Engine";
}

AudioResourceCache::AudioResourceCache() = default;

AudioResourceCache::~AudioResourceCache() = default;

CachedAudioResource* AudioResourceCache::getAudioResource(const char* uri)
{
    const std::string key = (uri != nullptr) ? uri : "";

    std::lock_guard<std::mutex> g(_lock);
    auto it = _cachedAudioResources.find(key);
    if (it != _cachedAudioResources.end())
    {
        return RefPtr<CachedAudioResource>(it->second).detach();
    }

    RefPtr<CachedAudioResource> car(new CachedAudioResource());
    if (!car->load(key.c_str()))
    {
        // A failed load is not stored, so the next call tries again.
        LOG_W(TAG, "getAudioResource could not load '%s'", key.c_str());
        return nullptr;
    }

    _cachedAudioResources[key] = car;
    return car.detach();
}

void AudioResourceCache::releaseAudioResources()
{
    std::map<std::string, RefPtr<CachedAudioResource>> all;
    {
        std::lock_guard<std::mutex> g(_lock);
        // Swapped out so the references drop after the lock is released.
        all.swap(_cachedAudioResources);
    }
}
