#pragma once

#include "RefPtr.h"

#include <map>
#include <mutex>
#include <string>

class CachedAudioResource;

// Audio files kept in memory for the engine's run, by the exact text they were named with.
// Runs on: any thread, under its own lock; the engine's stop empties it on "engineMainQ".
class AudioResourceCache
{
public:
    AudioResourceCache();
    ~AudioResourceCache();

    AudioResourceCache(const AudioResourceCache&) = delete;
    AudioResourceCache& operator=(const AudioResourceCache&) = delete;

    // One reference for the caller, who releases it; null when the file cannot be loaded.
    CachedAudioResource* getAudioResource(const char* uri);
    void releaseAudioResources();

private:
    std::mutex _lock;                                                        // guards _cachedAudioResources
    std::map<std::string, RefPtr<CachedAudioResource>> _cachedAudioResources;  // one reference each
};
