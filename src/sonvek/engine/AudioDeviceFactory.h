#pragma once

#include "AudioDeviceRegistry.h"
#include "RefPtr.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class AndroidMicrophone2;
class AndroidSpeaker2;
class ApplicationMicrophone;
class ApplicationSpeaker;
class AudioEntity;
class AudioInput;
class AudioOutput;
class EngineSettings;
class IAudioDeviceEngine;
class TaskExecutor;

// The engine's speakers and microphones: one object per device, shared by its users and counted by
// use, configured from the policy and filed in the tables of live devices; file microphones (never
// shared); the Java-layer Android devices the host pushes to and pulls from; and the platform audio
// system.
// Runs on: "engineMainQ", where the tables change; application threads take the tables' lock to
// find the instance they read from.
class AudioDeviceFactory
{
public:
    AudioDeviceFactory(TaskExecutor& mainQueue, IAudioDeviceEngine& engine, const EngineSettings& settings,
                       AudioDeviceRegistry& registry);
    ~AudioDeviceFactory();

    AudioDeviceFactory(const AudioDeviceFactory&) = delete;
    AudioDeviceFactory& operator=(const AudioDeviceFactory&) = delete;

    // One use more for the caller, who gives it back through destroy; null when there is no device.
    AudioOutput* createAudioOutput(int deviceId);
    AudioOutput* createAudioOutputByName(const char* nm);
    void destroyAudioOutput(AudioOutput* ao);
    AudioInput* createAudioInput(int deviceId);
    AudioInput* createAudioInput(const char* fileUri, int repeatCount);
    void destroyAudioInput(AudioInput* ai);

    // Borrowed pointers: valid only while the caller keeps the engine queue busy.
    AudioOutput* getSpeaker(int16_t deviceId, int16_t instanceId);
    AudioInput* getMicrophone(int16_t deviceId, int16_t instanceId);
    // The exact instance only, with a reference of the caller's; any thread.
    RefPtr<ApplicationSpeaker> applicationSpeaker(int16_t deviceId, int16_t instanceId);
    ApplicationMicrophone* applicationMicrophone(int16_t deviceId, int16_t instanceId);
    // The current Java-layer Android devices, null when there are none.
    AndroidMicrophone2* androidMicrophone() const;
    AndroidSpeaker2* androidSpeaker() const;

    int audioSystemInit();
    void audioSystemShutdown();
    // The housekeeper's call to every speaker.
    void performSpeakerHousekeeping();
    // Clean-up: what users still hold is given back, so every device stops and the application
    // hears about the end of each instance it created.
    void releaseAllDevices();
    bool hasSpeakers();
    bool hasMicrophones();

private:
    static uint64_t entityKey(uint64_t baseId, int deviceId, int instanceId);
    void openPcmDump(AudioEntity* entity, bool forInput, const std::string& deviceText);
    void configureEntity(AudioEntity* entity, int deviceId, const ConfigurationObjects::AudioDeviceDescriptor& d,
                         bool denoise);
    // A device already made for the request, with one use more; null when a new one is wanted.
    AudioOutput* sharedOutput(int deviceId, const ConfigurationObjects::AudioDeviceDescriptor* resolved);
    AudioInput* sharedInput(int deviceId, const ConfigurationObjects::AudioDeviceDescriptor* resolved);
    RefPtr<AudioOutput> buildOutput(const ConfigurationObjects::AudioDeviceDescriptor& d,
                                    PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl, AndroidSpeaker2** android2);
    RefPtr<AudioInput> buildInput(const ConfigurationObjects::AudioDeviceDescriptor& d,
                                  PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl, AndroidMicrophone2** android2);
    void equipOutput(RefPtr<AudioOutput>& spk, int entityDeviceId, const ConfigurationObjects::AudioDeviceDescriptor& d);
    void equipInput(AudioInput* mic, int entityDeviceId, const ConfigurationObjects::AudioDeviceDescriptor& d);

    TaskExecutor& _te;                                  // borrowed: "engineMainQ"
    IAudioDeviceEngine& _engine;                        // borrowed: what the devices call up into
    const EngineSettings& _settings;                    // borrowed: parts of the same engine
    AudioDeviceRegistry& _registry;

    std::mutex _tablesLock;                             // guards the two tables and the base id
    std::map<uint64_t, RefPtr<AudioInput>> _audioInputs;    // one reference each
    std::map<uint64_t, RefPtr<AudioOutput>> _audioOutputs;  // one reference each
    uint64_t _nextEngineAudioDeviceBaseId = 0;

    // The current Java-layer Android devices; "engineMainQ" only, where they are made and destroyed.
    AndroidMicrophone2* _androidMic = nullptr;          // borrowed: the table holds it
    AndroidSpeaker2* _androidSpk = nullptr;             // borrowed: its wrapper in the table holds it
};
