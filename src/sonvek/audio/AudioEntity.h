#pragma once

#include "Agc.h"
#include "ConfigurationObjectsEvents.h"
#include "Denoiser.h"
#include "IAudioEntityNotification.h"
#include "Resampler.h"
#include "WindowedPcmPower.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Common base of everything that produces or consumes 16-bit PCM: capture and playback devices and
// codecs. It holds the device format, buffer sizing and the processing parts it owns; start and stop
// belong to the subclasses. No lock: settings are made on the engine queue before start, and only the
// fault time and the operation flag are touched from platform audio threads.
class AudioEntity
{
public:
    static constexpr size_t DEFAULT_WINDOWED_PCM_POWER_FRAME_SAMPLES = 800;
    // Below this a descriptor rate is no audio format at all and would divide by zero in buffer sizing.
    static constexpr int MIN_SAMPLING_RATE = 1000;

    AudioEntity();
    virtual ~AudioEntity();

    AudioEntity(const AudioEntity&) = delete;
    AudioEntity& operator=(const AudioEntity&) = delete;

    virtual void addUsage();
    virtual void removeUsage();
    virtual int getUsageCount();
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual void pause();
    virtual void resume();
    virtual void mute();
    virtual void unmute();
    virtual void reset();
    virtual size_t getDefaultBufferCount();
    virtual size_t getDefaultBufferMs();
    virtual void setBoostPercentage(int percentage);
    virtual int getBoostPercentage();
    // Refused (false, the value kept) for fewer than 1 channel.
    virtual bool setChannels(int channels);
    virtual int getChannels();
    // Refused (false, the value kept) below MIN_SAMPLING_RATE.
    virtual bool setSamplingRate(int rate);
    virtual int getSamplingRate();
    // 0 or less selects the default.
    virtual void setMsPerBuffer(int ms);
    virtual size_t getMsPerBuffer();
    virtual void setBufferCount(int count);
    virtual size_t getBufferCount();
    virtual void setDirection(ConfigurationObjects::AudioDeviceDescriptor::Direction_t direction);
    virtual ConfigurationObjects::AudioDeviceDescriptor::Direction_t getDirection();
    virtual void setBaseId(uint64_t id);
    virtual uint64_t getBaseId();
    virtual void setDeviceId(int id);
    virtual int getDeviceId();
    virtual void setInstanceId(int id);
    virtual int getInstanceId();
    virtual void setHardwareId(const char* id);
    virtual const char* getHardwareId();
    virtual void setDenoise(bool enable);
    virtual bool getDenoise();
    // Set the buffer duration first: the work area holds two output buffers of that duration.
    // converterType: the libsamplerate converter type (Resampler).
    virtual void createResampler(int inputRate, int inputChannels, int outputRate, int outputChannels,
                                 int converterType = SRC_SINC_BEST_QUALITY);
    virtual void cleanupResampler();
    virtual void createDenoiser();
    virtual void cleanupDenoiser();
    // A gain control that fails to initialise leaves the entity without one.
    virtual void createAgc(int samplingRate, int channels, AudioUtils::Agc::AgcMode_t mode, int minLevel,
                           int maxLevel, int compressionGainDb, bool limiterEnable, int targetLevelDbfs);
    virtual void cleanupAgc();
    // Raw samples, no header; a file already open is closed first.
    virtual bool openSaveFile(const char* fn);
    virtual void closeSaveFile();
    // Refused (false, no tracker) for a window of 0 samples.
    virtual bool allocatePowerTracker(size_t frameSamples);
    virtual void releasePowerTracker();
    virtual void resetPowerTracker();
    virtual void feedPowerTracker(const int16_t* samples, size_t count);
    // The mean square of the window, not its root; 0.0 without samples.
    virtual double getPowerTrackerPower();

    AudioUtils::Resampler* getResampler() { return _resampler; }
    int16_t* getResamplingWorkArea() { return _resamplingWorkArea; }
    size_t getResamplerOutputFrameSamples() { return _resamplerOutputFrameSamples; }
    AudioUtils::Denoiser* getDenoiser() { return _denoiser; }
    AudioUtils::Agc* getAgc() { return _agc; }
    void setInputFrameSamples(size_t n) { _inputFrameSamples = static_cast<uint32_t>(n); }
    size_t getInputFrameSamples() { return _inputFrameSamples; }
    void setOutputFrameSamples(size_t n) { _outputFrameSamples = static_cast<uint32_t>(n); }
    size_t getOutputFrameSamples() { return _outputFrameSamples; }
    void setEngineSamplingRate(size_t rate) { _engineSamplingRate = static_cast<uint32_t>(rate); }
    size_t getEngineSamplingRate() { return _engineSamplingRate; }
    void setEngineChannels(size_t channels) { _engineChannels = static_cast<uint32_t>(channels); }
    size_t getEngineChannels() { return _engineChannels; }
    void setNotificationListener(IAudioEntityNotification* listener) { _notificationListener = listener; }
    IAudioEntityNotification* getNotificationListener() { return _notificationListener; }
    bool hasPowerTracker() { return _windowedPcmPower != nullptr; }
    void setInStartup(bool inStartup) { _inStartup = inStartup; }
    bool isInStartup() { return _inStartup.load(); }
    bool isFaulted() { return _faultTs.load() != 0; }
    uint64_t getFaultTs() { return _faultTs.load(); }
    void notifyOfFault();
    void clearFault() { _faultTs.store(0); }
    void setAllowOperation(bool allow) { _allowOperation.store(allow); }
    bool getAllowOperation() { return _allowOperation.load(); }
    void setAllowRestart(bool allow) { _allowRestart = allow; }
    bool getAllowRestart() { return _allowRestart; }
    const ConfigurationObjects::AudioDeviceDescriptor& getDescriptor() const { return _descriptor; }

protected:
    // Appends samples to the dump file when one is open; writes are not checked.
    void saveSamples(const int16_t* samples, size_t count);

    ConfigurationObjects::AudioDeviceDescriptor _descriptor;
    int32_t _instanceId = 0;
    AudioUtils::Resampler* _resampler = nullptr;            // owned
    int16_t* _resamplingWorkArea = nullptr;                 // owned array
    uint32_t _resamplerOutputFrameSamples = 0;
    uint32_t _msPerBuffer = 0;
    uint32_t _bufferCount = 0;
    uint32_t _inputFrameSamples = 0;
    uint32_t _outputFrameSamples = 0;
    uint32_t _engineSamplingRate = 0;                       // set by the creator before start
    uint32_t _engineChannels = 0;                           // set by the creator before start
    int32_t _usageCount = 0;
    AudioUtils::Denoiser* _denoiser = nullptr;              // owned
    AudioUtils::Agc* _agc = nullptr;                        // owned
    bool _denoise = false;
    uint64_t _baseId = 0;
    IAudioEntityNotification* _notificationListener = nullptr;     // borrowed
    bool _allowRestart = false;
    FILE* _fpSave = nullptr;                                // owned
    AudioUtils::WindowedPcmPower* _windowedPcmPower = nullptr;     // owned
    std::atomic<bool> _inStartup{false};                    // set on the engine queue, read by the reading threads
    std::atomic<uint64_t> _faultTs{0};                      // written on platform audio threads
    std::atomic<bool> _allowOperation{true};
};
