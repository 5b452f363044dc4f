// The factory of speakers and microphones: one object per device shared by its users and counted
// by use, configured from the policy and filed in the engine's tables of live devices. The tables
// change on "engineMainQ" under _audioDeviceRegistryLock, which application threads take to find a
// speaker to read.

#include "Engine.h"

#include "AbstractedSpeaker.h"
#include "AndroidMicrophone.h"
#include "AndroidMicrophone2.h"
#include "AndroidSpeaker.h"
#include "AndroidSpeaker2.h"
#include "ApplicationMicrophone.h"
#include "ApplicationSpeaker.h"
#include "FileMicrophone.h"
#include "ILogger.h"
#include "NullSpeaker.h"
#include "PlatformHostServices.h"
#include "RefPtr.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"
#include "Vad.h"

#include <cstdlib>
#include <strings.h>

// Hands out speakers and microphones and takes them back. A create call by device id adds a usage
// to a live object with that id, or else resolves a registry entry, copies its descriptor, drops
// the lock, builds and configures an object, and locks again to file it. The matching destroy call
// removes one usage; the last one stops the object, unfiles it and releases it. Usages belong to
// the users, while the table holds a reference of its own. The two pointers below name the latest
// Android objects of engine mode 1 and are cleared before those are released.
extern AndroidMicrophone2* g_androidMic;
extern AndroidSpeaker2* g_androidSpk;

namespace
{
    constexpr const char* TAG = "Engine";
    using Descriptor = ConfigurationObjects::AudioDeviceDescriptor;

    // Scans the values because the table's keys also contain a base id and an instance id, so a
    // device id alone cannot be looked up. The caller must hold the registry lock. The pointer
    // comes back without a usage or reference added; the caller adds the usage before unlocking.
    template <typename T>
    T* sharedByDeviceId(std::map<uint64_t, T*>& table, int deviceId)
    {
        for (auto& e : table)
        {
            if (e.second != nullptr && e.second->getDeviceId() == deviceId)
            {
                return e.second;
            }
        }
        return nullptr;
    }

    // Matches by pointer, so the caller need not rebuild the key. Erasing does not release the
    // table's reference: the destroy methods do that afterwards. An entity that is not in the
    // table leaves it unchanged.
    template <typename T>
    void removeFromTable(std::map<uint64_t, T*>& table, T* entity)
    {
        for (auto it = table.begin(); it != table.end(); ++it)
        {
            if (it->second == entity)
            {
                table.erase(it);
                return;
            }
        }
    }
}

// Finds the registry entry for an id, to be called with the registry lock held. Id 0 goes straight
// to the default of the wanted direction; an unknown id or one of the wrong direction is logged
// and then also ends at the default. Null means that no default exists for that direction. A
// returned entry carries an added reference that the caller must give back.
Engine::RegistryAudioDevice* Engine::resolveAudioDeviceLocked(int deviceId, bool forInput)
{
    const char* fn = forInput ? "createAudioInput" : "createAudioOutput";
    const Descriptor::Direction_t wanted = forInput ? Descriptor::dirInput : Descriptor::dirOutput;

    if (deviceId != 0)
    {
        auto it = _audioDeviceRegistry.find(static_cast<int16_t>(deviceId));
        // The registry is keyed by 16-bit ids, so the narrowed id must equal the full one. For
        // example, 65537 narrows to 1 and could find entry 1, but 1 differs from 65537 and the
        // call falls back to the default.
        if (it != _audioDeviceRegistry.end() && static_cast<int16_t>(deviceId) == deviceId)
        {
            RegistryAudioDevice* rad = it->second;
            if (g_logger) g_logger->d(TAG, "{%p} %s using requested device id %d", this, fn, deviceId);
            if (rad->_descriptor.direction == wanted)
            {
                rad->__add_a_reference();
                return rad;
            }
            if (g_logger)
            {
                if (forInput)
                    g_logger->e(TAG, "{%p} deviceId %d passed to createAudioInput is not an input device, trying default",
                                this, deviceId);
                else
                    g_logger->e(TAG, "{%p} deviceId %d passed to createAudioOutput is not an output device, trying default",
                                this, deviceId);
            }
        }
        else
        {
            if (g_logger) g_logger->e(TAG, "{%p} %s could not find device id of %d in the registry, trying default",
                                      this, fn, deviceId);
        }
    }

    // If several entries of this direction are marked as default, the first one in the registry's
    // order is taken.
    for (auto& e : _audioDeviceRegistry)
    {
        if (e.second->_descriptor.direction == wanted && e.second->_descriptor.isDefault)
        {
            e.second->__add_a_reference();
            if (g_logger) g_logger->d(TAG, "{%p} %s defaulting to device id %d", this, fn, e.first);
            return e.second;
        }
    }

    if (g_logger) g_logger->e(TAG, "{%p} %s could not find a device id of %d in the registry", this, fn, deviceId);
    return nullptr;
}

// Gives a speaker, its wrapper or a microphone both formats it works between: the engine's
// internal rate and channels from the policy, and the device's own from the descriptor. The id is
// passed separately because it can differ from the descriptor's: hardware opened as the default
// keeps the requested 0.
void Engine::configureEntity(AudioEntity* entity, int deviceId, const Descriptor& d, bool denoise)
{
    entity->setDeviceId(deviceId);
    entity->setEngineSamplingRate(static_cast<size_t>(_policy.audio.internalRate));
    entity->setEngineChannels(static_cast<size_t>(_policy.audio.internalChannels));
    entity->setHardwareId(d.hardwareId.c_str());
    entity->setSamplingRate(d.samplingRate);
    entity->setChannels(d.channels);
    entity->setBoostPercentage(d.boostPercentage);
    entity->setBufferCount(0);
    entity->setMsPerBuffer(0);
    entity->setDenoise(denoise);
}

// Starts saving an entity's audio to a file under the data directory. A failure is only logged, so
// the device is still created and used without the dump. The device text serves the log lines
// alone.
void Engine::openPcmDump(AudioEntity* entity, bool forInput, const std::string& deviceText)
{
    std::string dir = _policy.dataDirectory + (forInput ? "/audio/input" : "/audio/output");
    Utils::makePath(dir.c_str(), 0755);

    // A name from the environment wins; otherwise the wall clock in milliseconds names the file,
    // such as 1700000000000.pcm. The longest 64-bit number has 20 digits, so with the suffix and
    // terminator it needs 25 of the 64 bytes.
    std::string name = Utils::getEnvString(forInput ? "SONVEK_SAVEINPUTPCM_FILE" : "SONVEK_SAVEOUTPUTPCM_FILE", "");
    if (name.empty())
    {
        char buff[64];
        snprintf(buff, sizeof(buff), "%llu.pcm", static_cast<unsigned long long>(Utils::getWallclockMs()));
        name = buff;
    }
    const std::string path = dir + "/" + name;

    if (entity->openSaveFile(path.c_str()))
    {
        if (g_logger) g_logger->w(TAG, "{%p} %s is saving %s audio for device id %s to '%s'", this,
                                  forInput ? "createAudioInput" : "createAudioOutput", forInput ? "input" : "output",
                                  deviceText.c_str(), path.c_str());
    }
    else
    {
        if (g_logger) g_logger->e(TAG, "{%p} %s could not create %s file '%s' for device id %s", this,
                                  forInput ? "createAudioInput" : "createAudioOutput", forInput ? "input" : "output",
                                  path.c_str(), deviceText.c_str());
    }
}

// Returns a speaker with one usage added for the caller, to be given back through
// destroyAudioOutput. Null means that audio is disabled, no registry entry fits, the application
// gave no usable instance, or no native speaker can be built. The lock is open while the speaker
// is built, so two creations for one id stay apart only because the tables change on a single
// queue.
AudioOutput* Engine::createAudioOutput(int deviceId)
{
    if (!_policy.audio.enabled)
    {
        return nullptr;
    }

    // The lock covers the lookups and the filing, not the building: the application's callback
    // runs without it.
    std::unique_lock<std::recursive_mutex> g(_audioDeviceRegistryLock);

    // The match is on the id as requested. Two calls with 0 share one speaker, but a hardware
    // device opened once as 0 and once by its own id 3 gets two, since each is filed under the id
    // it was asked for.
    if (AudioOutput* shared = sharedByDeviceId(_audioOutputs, deviceId))
    {
        shared->addUsage();
        if (g_logger) g_logger->d(TAG, "{%p} using already-created speaker for device id %d", this, deviceId);
        return shared;
    }

    // The lookup has already added a reference, so adopt takes that one over instead of adding
    // another. Early returns then release it by themselves.
    RefPtr<RegistryAudioDevice> entry = RefPtr<RegistryAudioDevice>::adopt(resolveAudioDeviceLocked(deviceId, false));
    if (!entry)
    {
        return nullptr;
    }
    // The descriptor is copied because it is still needed after the entry has been released and
    // the lock dropped.
    const Descriptor d = entry->_descriptor;
    const PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl = entry->_pfnCtl;
    if (g_logger) g_logger->d(TAG, "{%p} createAudioOutput using device id %d, h/w=\"%s\"", this, d.deviceId,
                              d.hardwareId.c_str());

    // An application device is addressed by its registry id, also when the default was asked for:
    // the application's calls name that id, never 0.
    if (d.isAdad)
    {
        // The search above can miss a live application speaker when the request was for the
        // default. If 0 resolves to application device 7, the speaker is filed under 7, and this
        // second search finds it.
        for (auto& e : _audioOutputs)
        {
            if (e.second != nullptr && e.second->getDeviceId() == d.deviceId &&
                dynamic_cast<ApplicationSpeaker*>(e.second) != nullptr)
            {
                e.second->addUsage();
                if (g_logger) g_logger->d(TAG, "{%p} using already-created speaker for device id %d", this, d.deviceId);
                return e.second;
            }
        }
    }
    const int entityDeviceId = d.isAdad ? d.deviceId : deviceId;
    entry.reset();
    g.unlock();

    RefPtr<AudioOutput> spk;
    // Kept apart from spk, which will point to the wrapper by the time the speaker is filed, while
    // the global pointer must name the inner Android speaker.
    AndroidSpeaker2* android2 = nullptr;
    // Tested before the other kinds, so the null speaker needs neither hardware audio nor an
    // application callback.
    if (d.hardwareId == NULL_OUTPUT_DEVICE_ID)
    {
        spk = RefPtr<AudioOutput>(new NullSpeaker());
    }
    else if (d.isAdad)
    {
        RefPtr<ApplicationSpeaker> as(new ApplicationSpeaker());
        // The application answers with the id of the new instance, which must be positive; 0 or a
        // negative value ends the creation.
        as->setInstanceId(pfnCtl(static_cast<int16_t>(d.deviceId), 0, eadCreateInstance, 0));
        if (as->getInstanceId() <= 0)
        {
            if (g_logger) g_logger->e(TAG, "{%p} createAudioOutput registered device id %d could not create an instance",
                                      this, d.deviceId);
            return nullptr;
        }
        // Device id and instance id form the table key. A repeated instance would overwrite the
        // live speaker's entry, and the table would lose its hold on that speaker.
        if (getSpeaker(static_cast<int16_t>(d.deviceId), static_cast<int16_t>(as->getInstanceId())) != nullptr)
        {
            if (g_logger) g_logger->e(TAG, "{%p} createAudioOutput device id %d answered instance %d, which is in use",
                                      this, d.deviceId, as->getInstanceId());
            return nullptr;
        }
        // The control function is set once the instance has been accepted, so an object refused
        // above is released without having received it.
        as->setDeviceCtlFunc(pfnCtl);
        spk = RefPtr<AudioOutput>(as.get());
    }
    else if (PlatformHasHardwareAudio() && _policy.audio.android.engineMode == 1)
    {
        android2 = new AndroidSpeaker2();
        spk = RefPtr<AudioOutput>(android2);
    }
    else if (PlatformHasHardwareAudio() && _policy.audio.android.engineMode == 0)
    {
        spk = RefPtr<AudioOutput>(new AndroidSpeaker());
    }
    else
    {
        // Reached when the platform has no hardware audio, and also when it has but the engine
        // mode is neither 0 nor 1.
        if (g_logger) g_logger->f(TAG, "No native speaker device available on this platform - use an ADAD!");
        return nullptr;
    }

    spk->setEngine(this);
    configureEntity(spk.get(), entityDeviceId, d, _policy.audio.denoiseOutput);

    const ConfigurationObjects::Agc& agc = _policy.audio.outputAgc;
    if (agc.enabled)
    {
        if (g_logger) g_logger->d(TAG, "{%p} createAudioOutput using AGC for device id %d", this, entityDeviceId);
        // The gain control works in the engine's internal format, not the device's. It is created
        // before the wrapping below, so it belongs to the actual speaker and not to the wrapper.
        spk->createAgc(_policy.audio.internalRate, _policy.audio.internalChannels, AudioUtils::Agc::adaptiveDigital,
                       agc.minLevel, agc.maxLevel, agc.compressionGainDb, agc.enableLimiter, agc.targetLevelDb);
    }
    else
    {
        if (g_logger) g_logger->d(TAG, "{%p} createAudioOutput not using AGC for device id %d", this, entityDeviceId);
    }

    // Speakers other than the application's are put behind a wrapper, which is what the table and
    // the callers then see. The wrapper gets the same device id and formats, so later searches by
    // id find it. Detaching passes the inner speaker's reference to the wrapper.
    if (dynamic_cast<ApplicationSpeaker*>(spk.get()) == nullptr)
    {
        RefPtr<AbstractedSpeaker> wrapper(new AbstractedSpeaker());
        wrapper->setEngine(this);
        configureEntity(wrapper.get(), entityDeviceId, d, _policy.audio.denoiseOutput);
        spk->setPullFromQueue(true);
        wrapper->setActualOutput(spk.detach());
        spk = RefPtr<AudioOutput>(wrapper.get());
    }

    if (_policy.audio.saveOutputPcm)
    {
        openPcmDump(spk.get(), false, std::to_string(entityDeviceId));
    }

    // The first usage is counted before the speaker enters the table, so it is never found there
    // with a count that leaves out its creator.
    spk->addUsage();
    g.lock();
    AudioOutput* result = spk.detach();     // the table's reference
    _audioOutputs[entityKey(0, entityDeviceId, result->getInstanceId())] = result;
    // Set under the same lock as the filing and only for the mode 1 speaker. A later speaker of
    // this kind replaces the pointer.
    if (android2 != nullptr)
    {
        g_androidSpk = android2;
    }
    return result;
}

// Translates a name into a registry id and leaves the rest to createAudioOutput. Names must match
// exactly, the first output device with the name wins, and a null name matches nothing.
AudioOutput* Engine::createAudioOutputByName(const char* nm)
{
    int id = 0;
    {
        std::lock_guard<std::recursive_mutex> g(_audioDeviceRegistryLock);
        for (auto& e : _audioDeviceRegistry)
        {
            if (nm != nullptr && e.second->_descriptor.direction == Descriptor::dirOutput &&
                e.second->_descriptor.name == nm)
            {
                id = e.first;
                break;
            }
        }
    }
    // The search must stop here on failure: passing 0 on would open the default speaker instead of
    // reporting the unknown name.
    if (id == 0)
    {
        if (g_logger) g_logger->e(TAG, "createAudioOutputByName could not find device id for %s", nm ? nm : "");
        return nullptr;
    }
    return createAudioOutput(id);
}

// Gives back one usage; while others remain, the speaker keeps running. With three users, the
// first two calls return early and the third takes the speaker down. Null is ignored.
void Engine::destroyAudioOutput(AudioOutput* ao)
{
    if (ao == nullptr)
    {
        return;
    }
    ao->removeUsage();
    if (ao->getUsageCount() > 0)
    {
        return;
    }

    // The speaker is stopped before it leaves the table, and without the registry lock held.
    ao->stop();

    {
        std::lock_guard<std::recursive_mutex> g(_audioDeviceRegistryLock);
        removeFromTable(_audioOutputs, ao);
    }

    // Only the Java-layer speaker itself leaves the host's pull without a speaker.
    AbstractedSpeaker* wrapper = dynamic_cast<AbstractedSpeaker*>(ao);
    // The global names the inner speaker while callers hold the wrapper, so the comparison goes
    // through the wrapper. If a newer Android speaker has replaced the pointer, it is left alone.
    if (g_androidSpk != nullptr && wrapper != nullptr && wrapper->getActualOutput() == g_androidSpk)
    {
        g_androidSpk = nullptr;
    }

    // This is the reference the table held. It goes last, after the table entry and the global
    // pointer, so neither is left naming a released speaker.
    ao->__release_a_reference();
}

// Follows the same path as createAudioOutput, with the same sharing, fallback to the default and
// open lock while building. Microphones are filed directly, without a wrapper, and may also
// receive a voice activity detector. The caller gives its usage back through destroyAudioInput.
AudioInput* Engine::createAudioInput(int deviceId)
{
    if (!_policy.audio.enabled)
    {
        return nullptr;
    }

    std::unique_lock<std::recursive_mutex> g(_audioDeviceRegistryLock);

    if (AudioInput* shared = sharedByDeviceId(_audioInputs, deviceId))
    {
        shared->addUsage();
        if (g_logger) g_logger->d(TAG, "{%p} using already-created microphone for device id %d", this, deviceId);
        return shared;
    }

    RefPtr<RegistryAudioDevice> entry = RefPtr<RegistryAudioDevice>::adopt(resolveAudioDeviceLocked(deviceId, true));
    if (!entry)
    {
        return nullptr;
    }
    const Descriptor d = entry->_descriptor;
    const PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl = entry->_pfnCtl;
    if (g_logger) g_logger->d(TAG, "{%p} createAudioInput using device id %d, h/w=\"%s\"", this, d.deviceId,
                              d.hardwareId.c_str());

    if (d.isAdad)
    {
        for (auto& e : _audioInputs)
        {
            if (e.second != nullptr && e.second->getDeviceId() == d.deviceId &&
                dynamic_cast<ApplicationMicrophone*>(e.second) != nullptr)
            {
                e.second->addUsage();
                if (g_logger) g_logger->d(TAG, "{%p} using already-created microphone for device id %d", this,
                                          d.deviceId);
                return e.second;
            }
        }
    }
    // An application device requested as 0 is filed under its registry id, while hardware keeps
    // the requested id. With 0 resolving to device 7, the result is 7 for an application device
    // and 0 for hardware.
    const int entityDeviceId = d.isAdad ? d.deviceId : deviceId;
    entry.reset();
    g.unlock();

    RefPtr<AudioInput> mic;
    AndroidMicrophone2* android2 = nullptr;
    if (d.isAdad)
    {
        RefPtr<ApplicationMicrophone> am(new ApplicationMicrophone());
        am->setInstanceId(pfnCtl(static_cast<int16_t>(d.deviceId), 0, eadCreateInstance, 0));
        if (am->getInstanceId() <= 0)
        {
            if (g_logger) g_logger->e(TAG, "{%p} createAudioInput using device id %d could not create an instance",
                                      this, d.deviceId);
            return nullptr;
        }
        // The lock was dropped before the application's callback, so it is taken again for this
        // check and ends with the branch. An instance already filed for the device would otherwise
        // have its entry replaced when the new microphone is filed.
        std::unique_lock<std::recursive_mutex> lookup(_audioDeviceRegistryLock);
        if (_audioInputs.count(entityKey(0, d.deviceId, am->getInstanceId())) != 0)
        {
            if (g_logger) g_logger->e(TAG, "{%p} createAudioInput device id %d answered instance %d, which is in use",
                                      this, d.deviceId, am->getInstanceId());
            return nullptr;
        }
        am->setDeviceCtlFunc(pfnCtl);
        mic = RefPtr<AudioInput>(am.get());
    }
    else if (PlatformHasHardwareAudio() && _policy.audio.android.engineMode == 1)
    {
        android2 = new AndroidMicrophone2();
        mic = RefPtr<AudioInput>(android2);
    }
    else if (PlatformHasHardwareAudio() && _policy.audio.android.engineMode == 0)
    {
        mic = RefPtr<AudioInput>(new AndroidMicrophone());
    }
    else
    {
        if (g_logger) g_logger->f(TAG, "No native microphone device available on this platform - use an ADAD!");
        return nullptr;
    }

    mic->setEngine(this);
    configureEntity(mic.get(), entityDeviceId, d, _policy.audio.denoiseInput);

    if (_policy.audio.vad.enabled)
    {
        if (g_logger) g_logger->d(TAG, "{%p} createAudioInput using VAD for device id %d mode=%d", this,
                                  entityDeviceId, static_cast<int>(_policy.audio.vad.mode));
        AudioUtils::Vad* vad = new AudioUtils::Vad();
        // This reference is held on the microphone's behalf and is given back in
        // destroyAudioInput.
        vad->__add_a_reference();
        // The capture path hands the detector whole blocks in the engine's layout.
        vad->initialize(_policy.audio.internalRate, static_cast<AudioUtils::Vad::AggressiveMode_t>(_policy.audio.vad.mode),
                        _policy.audio.internalChannels);
        mic->setVad(vad);
    }
    else
    {
        if (g_logger) g_logger->d(TAG, "{%p} createAudioInput not using VAD for device id %d", this, entityDeviceId);
    }

    const ConfigurationObjects::Agc& agc = _policy.audio.inputAgc;
    if (agc.enabled)
    {
        if (g_logger) g_logger->d(TAG, "{%p} createAudioInput using AGC for device id %d", this, entityDeviceId);
        mic->createAgc(_policy.audio.internalRate, _policy.audio.internalChannels, AudioUtils::Agc::adaptiveDigital,
                       agc.minLevel, agc.maxLevel, agc.compressionGainDb, agc.enableLimiter, agc.targetLevelDb);
    }
    else
    {
        if (g_logger) g_logger->d(TAG, "{%p} createAudioInput not using AGC for device id %d", this, entityDeviceId);
    }

    if (_policy.audio.saveInputPcm)
    {
        openPcmDump(mic.get(), true, std::to_string(entityDeviceId));
    }

    // As with speakers, the creator's usage is counted first, and the lock then covers both the
    // table entry and the global pointer.
    mic->addUsage();
    g.lock();
    AudioInput* result = mic.detach();      // the table's reference
    _audioInputs[entityKey(0, entityDeviceId, result->getInstanceId())] = result;
    if (android2 != nullptr)
    {
        g_androidMic = android2;
    }
    return result;
}

// Opens a file as a microphone. Nothing is shared here: each call builds a new object, even for a
// file that is already open. The caller ends its use through destroyAudioInput.
AudioInput* Engine::createAudioInput(const char* fileUri, int repeatCount)
{
    std::string path = (fileUri != nullptr) ? fileUri : "";
    if (path.size() >= 7 && strncasecmp(path.c_str(), "file://", 7) == 0)
    {
        path = path.substr(7);
    }

    RefPtr<FileMicrophone> mic(new FileMicrophone());
    mic->setEngine(this);

    std::lock_guard<std::recursive_mutex> g(_audioDeviceRegistryLock);
    // A fresh base id goes into the table key in place of device and instance ids, so two
    // microphones on the same file have separate entries. Device microphones are filed with base
    // id 0.
    _nextEngineAudioDeviceBaseId++;
    mic->setBaseId(_nextEngineAudioDeviceBaseId);
    mic->setEngineSamplingRate(static_cast<size_t>(_policy.audio.internalRate));
    mic->setEngineChannels(static_cast<size_t>(_policy.audio.internalChannels));
    // The device format is set equal to the engine's format, so the file's samples are taken to be
    // in the internal rate and channel count.
    mic->setSamplingRate(_policy.audio.internalRate);
    mic->setChannels(_policy.audio.internalChannels);
    mic->setBufferCount(0);
    mic->setMsPerBuffer(0);
    mic->setFileName(path.c_str());
    mic->setRepeatCount(repeatCount);

    if (_policy.audio.saveInputPcm)
    {
        openPcmDump(mic.get(), true, std::string("'") + (fileUri ? fileUri : "") + "'");
    }

    mic->addUsage();
    AudioInput* result = mic.detach();
    _audioInputs[entityKey(result->getBaseId(), 0, 0)] = result;
    return result;
}

// Gives back one usage, and with the last one stops the microphone, takes off its helpers, unfiles
// it and releases it. Null is ignored.
void Engine::destroyAudioInput(AudioInput* ai)
{
    if (ai == nullptr)
    {
        return;
    }
    ai->removeUsage();
    if (ai->getUsageCount() > 0)
    {
        return;
    }

    // Stopping comes first because the capture path uses the detector that is released below.
    ai->stop();

    // Each helper is unhooked from the microphone before its reference is released, so the
    // microphone does not keep a pointer to an object that may be gone.
    AudioUtils::IAcousticEchoCanceller* aec = ai->getAec();
    ai->setAec(nullptr);
    if (aec != nullptr)
    {
        aec->__release_a_reference();
    }
    AudioUtils::Vad* vad = ai->getVad();
    ai->setVad(nullptr);
    if (vad != nullptr)
    {
        vad->__release_a_reference();
    }

    {
        std::lock_guard<std::recursive_mutex> g(_audioDeviceRegistryLock);
        removeFromTable(_audioInputs, ai);
    }

    // Microphones have no wrapper, so the pointers are compared directly. The global is cleared
    // before the release below, and a newer microphone in it is kept.
    if (ai->isAndroid() && g_androidMic != nullptr && static_cast<AudioInput*>(g_androidMic) == ai)
    {
        g_androidMic = nullptr;
    }
    ai->__release_a_reference();
}

// Empties the tables of live devices regardless of how many users remain, after recordings and
// delayed inputs have been ended. Pointers that users still hold must not be used after this.
void Engine::releaseDevicesAtCleanup()
{
    endAllFileRecordings();
    stopAllDelayedAudioInputs();

    // What users still hold is given back, so every device stops and the application hears about
    // the end of each instance it created.
    for (;;)
    {
        // The first entry is read anew in each round because destroying a device erases its entry.
        // The lock covers only this choice, so the device is stopped without it; null entries are
        // erased here so that the loop can reach the end.
        AudioOutput* ao = nullptr;
        {
            std::lock_guard<std::recursive_mutex> g(_audioDeviceRegistryLock);
            if (_audioOutputs.empty())
                break;
            ao = _audioOutputs.begin()->second;
            if (ao == nullptr)
            {
                _audioOutputs.erase(_audioOutputs.begin());
                continue;
            }
        }
        // The count is brought down to 1, and destroyAudioOutput removes the last usage. From a
        // count of 3, two go here and the third triggers the full teardown.
        while (ao->getUsageCount() > 1)
        {
            ao->removeUsage();
        }
        destroyAudioOutput(ao);
    }
    for (;;)
    {
        AudioInput* ai = nullptr;
        {
            std::lock_guard<std::recursive_mutex> g(_audioDeviceRegistryLock);
            if (_audioInputs.empty())
                break;
            ai = _audioInputs.begin()->second;
            if (ai == nullptr)
            {
                _audioInputs.erase(_audioInputs.begin());
                continue;
            }
        }
        while (ai->getUsageCount() > 1)
        {
            ai->removeUsage();
        }
        destroyAudioInput(ai);
    }

    // Network devices have their own lock and no usage count here: the registry's references are
    // released and the entries dropped together.
    std::lock_guard<std::mutex> g(_networkDeviceRegistryLock);
    for (auto& e : _networkDeviceRegistry)
    {
        e.second->__release_a_reference();
    }
    _networkDeviceRegistry.clear();
}
