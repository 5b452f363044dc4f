#pragma once

#include <cstddef>
#include <cstdint>

class AudioDeviceFactory;
class EnginePools;
class EngineSettings;
class ReferencedBuffer;
class TaskExecutor;

// The host's own audio traffic: samples the application writes to its microphones and reads from
// its speakers, and the Java layer's push to and pull from the Android devices.
// Runs on: the host's threads; each call reaches its device on "engineMainQ" (writes and the
// Android calls) or through the reference its lookup takes (application speaker reads).
class HostAudioIo
{
public:
    HostAudioIo(TaskExecutor& mainQueue, const EngineSettings& settings, EnginePools& pools, AudioDeviceFactory& devices);

    HostAudioIo(const HostAudioIo&) = delete;
    HostAudioIo& operator=(const HostAudioIo&) = delete;

    int16_t audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* buffer, size_t samples);
    int16_t audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t samples);
    // Never called on "engineMainQ": both wait for it.
    void onWriteAndroidMicrophoneAudio(ReferencedBuffer* rb);
    int16_t onReadAndroidSpeakerAudio(int16_t* buffer, size_t samples);

private:
    bool androidDevicesInUse() const;

    TaskExecutor& _te;                  // borrowed: "engineMainQ"
    const EngineSettings& _settings;    // borrowed: parts of the same engine
    EnginePools& _pools;
    AudioDeviceFactory& _devices;
};
