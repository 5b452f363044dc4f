#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ReferenceCountedObject.h"

class IQuotaManager;

// The PCM samples of one recording while it is made. It grows in five-second steps within a
// per-recording byte limit and a shared memory quota; when it cannot grow it keeps the newest
// audio. Once finalized and written out, unload() frees the samples and keeps only their count.
class AudioRecordingBuffer : public ReferenceCountedObject
{
public:
    AudioRecordingBuffer() = default;
    ~AudioRecordingBuffer() override;

    void write(const int16_t* samples, size_t count);
    void fixSize(size_t ms);
    void finalize();
    void unload();

    void setSamplingRate(int rate) { _samplingRate = rate; }
    int getSamplingRate() const { return _samplingRate; }
    void setChannels(int channels) { _channels = channels; }
    int getChannels() const { return _channels; }
    const int16_t* getBuffer() const { return _buffer; }
    void setInMemory(bool inMemory) { _inMemory = inMemory; }
    bool getInMemory() const { return _inMemory; }
    bool getFinalized() const { return _finalized; }
    size_t getCount() const { return _inMemory ? _usedCount : _offlineSampleCount; }
    double getMs() const;
    void setQuotaManager(IQuotaManager* qm) { _quotaManager = qm; }
    void setMaxMemBytes(size_t n) { _maxMemBytes = n; }
    size_t getMaxMemBytes() const { return _maxMemBytes; }
    void setOfflineSampleCount(size_t n) { _offlineSampleCount = n; }
    size_t getOfflineSampleCount() const { return _offlineSampleCount; }
    // The i/o queue clears the hold while the committing thread may be unloading.
    void setDeferUnload(bool defer)
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        _deferUnload = defer;
    }
    bool getDeferUnload()
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        return _deferUnload;
    }
    bool inOverflow() const { return _overflowed; }
    size_t getAllocatedCount() const { return _allocatedCount; }

    void lock() { _lock.lock(); }
    void unlock() { _lock.unlock(); }

private:
    void growLocked(size_t count, std::unique_lock<std::recursive_mutex>& guard);

    int16_t*                _buffer = nullptr;          // owned; channels interleaved
    size_t                  _allocatedCount = 0;
    size_t                  _usedCount = 0;
    size_t                  _maxMemBytes = 0;           // 0: no per-recording limit
    int                     _samplingRate = 0;
    int                     _channels = 1;
    std::recursive_mutex    _lock;                      // guards every member
    bool                    _fixedSize = false;
    IQuotaManager*          _quotaManager = nullptr;    // borrowed: the manager outlives its recordings
    size_t                  _quotaBytesHeld = 0;        // exactly what the quota granted, given back on unload
    bool                    _warningAboutFixedSizeAlreadyShown = false;
    bool                    _finalized = false;
    bool                    _inMemory = true;
    size_t                  _offlineSampleCount = 0;
    bool                    _deferUnload = false;
    bool                    _overflowed = false;
};
