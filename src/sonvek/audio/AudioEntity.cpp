/*
 * Keeps the format and buffer settings of an audio source or sink, and builds, replaces and frees
 * the optional processing objects it owns. A create, allocate or open call first releases what an
 * earlier call left, and each release nulls its pointer, so both can be repeated and a null
 * pointer means that stage is absent. Setters only store values: a resampler already built keeps
 * the buffer duration it was sized with until createResampler runs again.
 */
#include "AudioEntity.h"

#include "AudioUtils.h"
#include "Log.h"
#include "UtilsClock.h"

namespace
{
    const char* const TAG = "AudioEntity";
}

// Buffer duration and count are not set here and stay 0 until setMsPerBuffer and setBufferCount
// are called; even the defaults arrive only through those setters.
AudioEntity::AudioEntity()
{
    _descriptor.clear();
    _descriptor.samplingRate = 16000;
    _descriptor.channels = 2;
    _descriptor.boostPercentage = 0;
    _descriptor.deviceId = 0;
}

// Virtual calls in a destructor reach this class's own versions, so an override of a cleanup
// method in a subclass does not run here. By now the subclass part is gone, so its audio threads
// must already have stopped using these objects.
AudioEntity::~AudioEntity()
{
    cleanupResampler();
    cleanupDenoiser();
    cleanupAgc();
    closeSaveFile();
    releasePowerTracker();
}

void AudioEntity::addUsage()
{
    _usageCount++;
}

// Only the number changes: reaching 0 neither stops nor deletes the entity, so the caller has to
// read getUsageCount and act on it.
void AudioEntity::removeUsage()
{
    _usageCount--;
}

int AudioEntity::getUsageCount()
{
    return _usageCount;
}

void AudioEntity::pause()
{
}

void AudioEntity::resume()
{
}

void AudioEntity::mute()
{
}

void AudioEntity::unmute()
{
}

void AudioEntity::reset()
{
}

size_t AudioEntity::getDefaultBufferCount()
{
    return 3;
}

size_t AudioEntity::getDefaultBufferMs()
{
    return 50;
}

void AudioEntity::setBoostPercentage(int percentage)
{
    _descriptor.boostPercentage = percentage;
}

int AudioEntity::getBoostPercentage()
{
    return _descriptor.boostPercentage;
}

bool AudioEntity::setChannels(int channels)
{
    if (channels < 1)
    {
        LOG_W(TAG, "{%p} %d channels refused; %d kept", static_cast<void*>(this), channels,
              _descriptor.channels);
        return false;
    }
    _descriptor.channels = channels;
    return true;
}

int AudioEntity::getChannels()
{
    return _descriptor.channels;
}

bool AudioEntity::setSamplingRate(int rate)
{
    if (rate < MIN_SAMPLING_RATE)
    {
        LOG_W(TAG, "{%p} sampling rate %d refused; %d kept", static_cast<void*>(this), rate,
              _descriptor.samplingRate);
        return false;
    }
    _descriptor.samplingRate = rate;
    return true;
}

int AudioEntity::getSamplingRate()
{
    return _descriptor.samplingRate;
}

// The default comes from a virtual call, so a subclass that overrides getDefaultBufferMs changes
// what 0 or a negative value selects. setBufferCount works the same way.
void AudioEntity::setMsPerBuffer(int ms)
{
    _msPerBuffer = ms <= 0 ? static_cast<uint32_t>(getDefaultBufferMs()) : static_cast<uint32_t>(ms);
}

size_t AudioEntity::getMsPerBuffer()
{
    return _msPerBuffer;
}

void AudioEntity::setBufferCount(int count)
{
    _bufferCount = count <= 0 ? static_cast<uint32_t>(getDefaultBufferCount()) : static_cast<uint32_t>(count);
}

size_t AudioEntity::getBufferCount()
{
    return _bufferCount;
}

void AudioEntity::setDirection(ConfigurationObjects::AudioDeviceDescriptor::Direction_t direction)
{
    _descriptor.direction = direction;
}

ConfigurationObjects::AudioDeviceDescriptor::Direction_t AudioEntity::getDirection()
{
    return _descriptor.direction;
}

void AudioEntity::setBaseId(uint64_t id)
{
    _baseId = id;
}

uint64_t AudioEntity::getBaseId()
{
    return _baseId;
}

void AudioEntity::setDeviceId(int id)
{
    _descriptor.deviceId = id;
}

int AudioEntity::getDeviceId()
{
    return _descriptor.deviceId;
}

void AudioEntity::setInstanceId(int id)
{
    _instanceId = id;
}

int AudioEntity::getInstanceId()
{
    return _instanceId;
}

void AudioEntity::setHardwareId(const char* id)
{
    // A std::string must not be assigned a null pointer, so null is stored as an empty id.
    _descriptor.hardwareId = id != nullptr ? id : "";
}

// The pointer refers to the descriptor's own string and may dangle after the next setHardwareId.
const char* AudioEntity::getHardwareId()
{
    return _descriptor.hardwareId.c_str();
}

// Stores the wish only; the denoiser object itself comes and goes with createDenoiser and
// cleanupDenoiser.
void AudioEntity::setDenoise(bool enable)
{
    _denoise = enable;
}

bool AudioEntity::getDenoise()
{
    return _denoise;
}

void AudioEntity::createResampler(int inputRate, int inputChannels, int outputRate, int outputChannels,
                                  int converterType)
{
    cleanupResampler();
    _resampler = new AudioUtils::Resampler(inputRate, inputChannels, outputRate, outputChannels, converterType);
    // For example 16000 Hz, 2 channels and 50 ms give 1600 samples, and so a work area of 3200.
    // With the duration still 0 both would be 0.
    _resamplerOutputFrameSamples =
        static_cast<uint32_t>(AudioUtils::getBufferSamplesCountFor(outputRate, outputChannels, _msPerBuffer));
    _resamplingWorkArea = new int16_t[static_cast<size_t>(_resamplerOutputFrameSamples) * 2];
}

void AudioEntity::cleanupResampler()
{
    delete _resampler;
    _resampler = nullptr;
    delete[] _resamplingWorkArea;
    _resamplingWorkArea = nullptr;
    _resamplerOutputFrameSamples = 0;
}

void AudioEntity::createDenoiser()
{
    cleanupDenoiser();
    _denoiser = new AudioUtils::Denoiser();
}

void AudioEntity::cleanupDenoiser()
{
    delete _denoiser;
    _denoiser = nullptr;
}

void AudioEntity::createAgc(int samplingRate, int channels, AudioUtils::Agc::AgcMode_t mode, int minLevel,
                            int maxLevel, int compressionGainDb, bool limiterEnable, int targetLevelDbfs)
{
    cleanupAgc();
    _agc = new AudioUtils::Agc();
    if (!_agc->initialize(samplingRate, channels, mode, minLevel, maxLevel, compressionGainDb, limiterEnable,
                          targetLevelDbfs))
    {
        // Dropping the failed object makes getAgc return null, which is how a caller learns of the
        // failure, as this method returns nothing. The earlier gain control is gone by then too.
        cleanupAgc();
    }
}

void AudioEntity::cleanupAgc()
{
    delete _agc;
    _agc = nullptr;
}

bool AudioEntity::openSaveFile(const char* fn)
{
    // Closing comes before the null check, so a null name also ends a dump in progress. Mode "wb"
    // then empties an existing file of that name.
    closeSaveFile();
    if (fn == nullptr)
    {
        return false;
    }
    _fpSave = std::fopen(fn, "wb");
    return _fpSave != nullptr;
}

void AudioEntity::closeSaveFile()
{
    if (_fpSave != nullptr)
    {
        std::fclose(_fpSave);
        _fpSave = nullptr;
    }
}

void AudioEntity::saveSamples(const int16_t* samples, size_t count)
{
    if (_fpSave != nullptr && samples != nullptr && count > 0)
    {
        std::fwrite(samples, sizeof(int16_t), count, _fpSave);
    }
}

bool AudioEntity::allocatePowerTracker(size_t frameSamples)
{
    releasePowerTracker();
    // The tracker takes a 32-bit window, so a larger size is refused instead of being cut:
    // 4294967296 would become 0. The previous tracker has been released by this point, so a
    // refusal leaves none.
    if (frameSamples == 0 || frameSamples > UINT32_MAX)
    {
        LOG_W(TAG, "{%p} power window of %zu samples refused", static_cast<void*>(this), frameSamples);
        return false;
    }
    _windowedPcmPower = new AudioUtils::WindowedPcmPower(static_cast<uint32_t>(frameSamples));
    return true;
}

void AudioEntity::releasePowerTracker()
{
    delete _windowedPcmPower;
    _windowedPcmPower = nullptr;
}

void AudioEntity::resetPowerTracker()
{
    if (_windowedPcmPower != nullptr)
    {
        _windowedPcmPower->reset();
    }
}

void AudioEntity::feedPowerTracker(const int16_t* samples, size_t count)
{
    if (_windowedPcmPower != nullptr && count > 0)
    {
        _windowedPcmPower->feed(samples, count);
    }
}

double AudioEntity::getPowerTrackerPower()
{
    return _windowedPcmPower != nullptr ? _windowedPcmPower->getPower() : 0.0;
}

// The tick time doubles as the fault flag, since isFaulted tests it for non-zero. A further fault
// overwrites the time, and clearFault sets it back to 0.
void AudioEntity::notifyOfFault()
{
    _faultTs.store(Utils::getTickMs());
}
