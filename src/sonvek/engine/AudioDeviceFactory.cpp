/*
 * Creates, shares and destroys the engine's speakers and microphones. A create call by device id
 * first looks for a live object in the tables, then has the registry resolve the id, builds the
 * fitting class, equips it from the policy and files it with one use. A destroy call takes a use
 * back, and the last one stops the object and removes it from its table. The table lock is taken
 * before the registry's own lock and is released while a device is built, because building calls
 * into the application and takes the table lock again itself.
 */
#include "AudioDeviceFactory.h"

#include "AbstractedSpeaker.h"
#include "AndroidMicrophone.h"
#include "AndroidMicrophone2.h"
#include "AndroidSpeaker.h"
#include "AndroidSpeaker2.h"
#include "ApplicationMicrophone.h"
#include "ApplicationSpeaker.h"
#include "EngineSettings.h"
#include "FileMicrophone.h"
#include "IAcousticEchoCanceller.h"
#include "Log.h"
#include "NullSpeaker.h"
#include "PlatformHostServices.h"
#include "QueueAssert.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"
#include "Vad.h"

#include <cstdio>
#include <strings.h>
#include <vector>

namespace
{
    constexpr const char* TAG = "Engine";
    using Descriptor = ConfigurationObjects::AudioDeviceDescriptor;

    // Goes by the id an object carries, whatever its instance id, so the first match in key order
    // serves. The caller holds the table lock, and the pointer returned brings no reference or use
    // with it.
    template <typename T>
    T* sharedByDeviceId(std::map<uint64_t, RefPtr<T>>& table, int deviceId)
    {
        for (auto& e : table)
        {
            if (e.second && e.second->getDeviceId() == deviceId)
            {
                return e.second.get();
            }
        }
        return nullptr;
    }

    // An application device is shared by its registry id only with another of its own kind.
    template <typename Wanted, typename T>
    T* sharedApplicationDevice(std::map<uint64_t, RefPtr<T>>& table, int deviceId)
    {
        for (auto& e : table)
        {
            // The cast tells the kinds apart when the numbers coincide. A native device carries
            // the id that was asked for, and after a fall back to the default that is not its
            // registry id: ask for a missing 9, get the native default, and a native object
            // carries 9.
            if (e.second && e.second->getDeviceId() == deviceId && dynamic_cast<Wanted*>(e.second.get()) != nullptr)
            {
                return e.second.get();
            }
        }
        return nullptr;
    }

    // The table's reference, handed to the caller to let go of outside the lock.
    template <typename T>
    RefPtr<T> removeFromTable(std::map<uint64_t, RefPtr<T>>& table, T* entity)
    {
        // Searches by pointer, so the caller needs none of the ids that went into the key. An
        // entity that is not in the table gives an empty reference and leaves the table as it is.
        for (auto it = table.begin(); it != table.end(); ++it)
        {
            if (it->second.get() == entity)
            {
                // Moved out before the erase, which could otherwise drop the last reference and
                // run the device's destructor under the table lock.
                RefPtr<T> held = std::move(it->second);
                table.erase(it);
                return held;
            }
        }
        return RefPtr<T>();
    }

    // Any one entry of the table, with a reference; empty when the table is.
    template <typename T>
    RefPtr<T> takeAnyEntry(std::mutex& lock, std::map<uint64_t, RefPtr<T>>& table)
    {
        std::lock_guard<std::mutex> g(lock);
        // The entry stays in the table and the caller gets a second reference, so a loop over this
        // function ends only because destroying the device removes its entry. Entries without an
        // object are erased here, since no destroy call could name them.
        while (!table.empty())
        {
            if (table.begin()->second)
            {
                return table.begin()->second;
            }
            table.erase(table.begin());
        }
        return RefPtr<T>();
    }
}

// Keeps references only, so the queue, the engine, the settings and the registry must outlive this
// object. Neither devices nor the platform audio are touched until a later call.
AudioDeviceFactory::AudioDeviceFactory(TaskExecutor& mainQueue, IAudioDeviceEngine& engine,
                                       const EngineSettings& settings, AudioDeviceRegistry& registry)
    : _te(mainQueue), _engine(engine), _settings(settings), _registry(registry)
{
}

// Defined here and not in the header, where the device classes are only declared: letting go of
// the tables' references needs their full types.
AudioDeviceFactory::~AudioDeviceFactory() = default;

// Packs three ids into one number: the base id from bit 32 up, the device id in bits 16 to 31, the
// instance id in bits 0 to 15. Base 0, device 5, instance 2 gives 5 * 65536 + 2 = 327682. The step
// through uint16_t keeps a negative id from spreading its sign over the upper bits: -1 becomes
// 65535.
uint64_t AudioDeviceFactory::entityKey(uint64_t baseId, int deviceId, int instanceId)
{
    // The base id sits above both 16-bit ids, so a file microphone's key never meets a device's.
    return (baseId << 32) | (static_cast<uint64_t>(static_cast<uint16_t>(deviceId)) << 16) |
           static_cast<uint64_t>(static_cast<uint16_t>(instanceId));
}

// Gives an entity two formats: the engine's from the policy and the device's own from the
// descriptor. The registry fills a platform device's descriptor from the same policy values, while
// an application device brings its own, for example 8000 Hz against an internal rate of 16000.
// equipOutput runs this for the device and again for its wrapper, so both carry the same id and
// formats.
void AudioDeviceFactory::configureEntity(AudioEntity* entity, int deviceId, const Descriptor& d, bool denoise)
{
    const ConfigurationObjects::EnginePolicyAudio& audio = _settings.policy().audio;
    entity->setDeviceId(deviceId);
    entity->setEngineSamplingRate(static_cast<size_t>(audio.internalRate));
    entity->setEngineChannels(static_cast<size_t>(audio.internalChannels));
    entity->setHardwareId(d.hardwareId.c_str());
    entity->setSamplingRate(d.samplingRate);
    entity->setChannels(d.channels);
    entity->setBoostPercentage(d.boostPercentage);
    entity->setBufferCount(0);
    entity->setMsPerBuffer(0);
    entity->setDenoise(denoise);
}

// A file that cannot be created is only logged, and the device goes on without a dump. deviceText
// serves the log alone, which lets a file microphone pass its quoted URI where the others pass an
// id.
void AudioDeviceFactory::openPcmDump(AudioEntity* entity, bool forInput, const std::string& deviceText)
{
    std::string dir = _settings.policy().dataDirectory + (forInput ? "/audio/input" : "/audio/output");
    Utils::makePath(dir.c_str(), 0755);

    std::string name = Utils::getEnvString(forInput ? "SONVEK_SAVEINPUTPCM_FILE" : "SONVEK_SAVEOUTPUTPCM_FILE", "");
    if (name.empty())
    {
        // Without a name from the environment, the wall clock in milliseconds names the file. The
        // buffer has room to spare: the largest 64-bit number has 20 digits, which makes 25
        // characters with the suffix and the terminator.
        char buff[64];
        snprintf(buff, sizeof(buff), "%llu.pcm", static_cast<unsigned long long>(Utils::getWallclockMs()));
        name = buff;
    }
    const std::string path = dir + "/" + name;

    if (entity->openSaveFile(path.c_str()))
    {
        LOG_W(TAG, "{%p} %s is saving %s audio for device id %s to '%s'", static_cast<void*>(this),
              forInput ? "createAudioInput" : "createAudioOutput", forInput ? "input" : "output", deviceText.c_str(),
              path.c_str());
    }
    else
    {
        LOG_E(TAG, "{%p} %s could not create %s file '%s' for device id %s", static_cast<void*>(this),
              forInput ? "createAudioInput" : "createAudioOutput", forInput ? "input" : "output", path.c_str(),
              deviceText.c_str());
    }
}

// createAudioOutput calls this up to two times, with the table lock held. With resolved null it
// looks for the id as asked for; with a descriptor it looks for the application device the
// registry settled on. A hit adds a use that the caller must give back through destroyAudioOutput.
AudioOutput* AudioDeviceFactory::sharedOutput(int deviceId, const Descriptor* resolved)
{
    AudioOutput* shared = (resolved == nullptr)
                              ? sharedByDeviceId(_audioOutputs, deviceId)
                              : sharedApplicationDevice<ApplicationSpeaker>(_audioOutputs, resolved->deviceId);
    if (shared != nullptr)
    {
        shared->addUsage();
        LOG_D(TAG, "{%p} using already-created speaker for device id %d", static_cast<void*>(this),
              (resolved == nullptr) ? deviceId : static_cast<int>(resolved->deviceId));
    }
    return shared;
}

// The same two passes for microphones, under the same lock. The second pass accepts an
// ApplicationMicrophone and nothing else.
AudioInput* AudioDeviceFactory::sharedInput(int deviceId, const Descriptor* resolved)
{
    AudioInput* shared = (resolved == nullptr)
                             ? sharedByDeviceId(_audioInputs, deviceId)
                             : sharedApplicationDevice<ApplicationMicrophone>(_audioInputs, resolved->deviceId);
    if (shared != nullptr)
    {
        shared->addUsage();
        LOG_D(TAG, "{%p} using already-created microphone for device id %d", static_cast<void*>(this),
              (resolved == nullptr) ? deviceId : static_cast<int>(resolved->deviceId));
    }
    return shared;
}

// Files the speaker as the last step, so other threads find it only when it is fully equipped. The
// table lock is dropped in the middle, yet no second speaker for the same id can slip in, because
// the tables change on this queue alone. Null means that audio is disabled, that no device was
// resolved or that building failed.
AudioOutput* AudioDeviceFactory::createAudioOutput(int deviceId)
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (!_settings.policy().audio.enabled)
    {
        return nullptr;
    }

    // The lock covers the lookups and the filing, not the building: the application's callback
    // runs without it.
    std::unique_lock<std::mutex> g(_tablesLock);
    if (AudioOutput* shared = sharedOutput(deviceId, nullptr))
    {
        return shared;
    }

    // The registry takes its own lock inside this call, so the order is tables first, registry
    // second. Code that took them the other way round could deadlock with this.
    RefPtr<AudioDeviceRegistry::RegistryAudioDevice> entry = _registry.resolveAudioDevice(deviceId, false, this);
    if (!entry)
    {
        return nullptr;
    }
    // Copies, so the registry entry can be let go before the building starts. If the application
    // unregisters the device during its callback, these values stay intact.
    const Descriptor d = entry->_descriptor;
    const PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl = entry->_pfnCtl;
    LOG_D(TAG, "{%p} createAudioOutput using device id %d, h/w=\"%s\"", static_cast<void*>(this), d.deviceId,
          d.hardwareId.c_str());

    // An application device is addressed by its registry id, also when the default was asked for:
    // the application's calls name that id, never 0.
    if (d.isAdad)
    {
        // Catches a request for the default that lands on an application device already in use. If
        // that device is 7, a request for 0 finds nothing in the first pass, resolves to 7 and
        // shares the speaker filed under 7.
        if (AudioOutput* shared = sharedOutput(deviceId, &d))
        {
            return shared;
        }
    }
    // A platform device keeps the number that was asked for, 0 included, so the next request with
    // that number finds it in the first pass without asking the registry.
    const int entityDeviceId = d.isAdad ? d.deviceId : deviceId;
    entry.reset();
    // buildOutput calls getSpeaker, which locks the same non-recursive mutex, so the lock must be
    // free from here until the speaker is filed.
    g.unlock();

    AndroidSpeaker2* android2 = nullptr;
    RefPtr<AudioOutput> spk = buildOutput(d, pfnCtl, &android2);
    if (!spk)
    {
        return nullptr;
    }
    // This may put a wrapper in the place of spk. The raw pointer and the key are therefore taken
    // from spk afterwards, while android2 still points at the inner device.
    equipOutput(spk, entityDeviceId, d);

    // The first use belongs to the caller. The table holds a reference but no use, so the count
    // reaches zero when the last user leaves.
    spk->addUsage();
    g.lock();
    // Taken before the move below, which leaves spk empty.
    AudioOutput* result = spk.get();
    _audioOutputs[entityKey(0, entityDeviceId, result->getInstanceId())] = std::move(spk);
    if (android2 != nullptr)
    {
        // A bare pointer: the wrapper filed above keeps the speaker alive, and destroyAudioOutput
        // clears the pointer when that wrapper goes.
        _androidSpk = android2;
    }
    return result;
}

// Chooses the class from the descriptor and the policy's engine mode, and returns an empty
// reference when none fits. android2 is set in mode 1 only, so that the caller can still reach the
// speaker once it is wrapped. The caller must not hold the table lock.
RefPtr<AudioOutput> AudioDeviceFactory::buildOutput(const Descriptor& d, PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl,
                                                    AndroidSpeaker2** android2)
{
    const int engineMode = _settings.policy().audio.android.engineMode;
    // Comes before the platform checks, so the null device also works where there is no hardware
    // audio.
    if (d.hardwareId == AudioDeviceRegistry::NULL_OUTPUT_DEVICE_ID)
    {
        return RefPtr<AudioOutput>(new NullSpeaker());
    }
    if (d.isAdad)
    {
        RefPtr<ApplicationSpeaker> as(new ApplicationSpeaker());
        // The application creates its side first and answers with the instance id, which must be
        // above zero. From then on the speaker is found by device id and instance id together.
        as->setInstanceId(pfnCtl(static_cast<int16_t>(d.deviceId), 0, eadCreateInstance, 0));
        if (as->getInstanceId() <= 0)
        {
            LOG_E(TAG, "{%p} createAudioOutput registered device id %d could not create an instance",
                  static_cast<void*>(this), d.deviceId);
            return RefPtr<AudioOutput>();
        }
        // Both ids form the table key, so a repeated instance id would overwrite the entry of a
        // speaker that is still in use.
        if (getSpeaker(static_cast<int16_t>(d.deviceId), static_cast<int16_t>(as->getInstanceId())) != nullptr)
        {
            LOG_E(TAG, "{%p} createAudioOutput device id %d answered instance %d, which is in use",
                  static_cast<void*>(this), d.deviceId, as->getInstanceId());
            return RefPtr<AudioOutput>();
        }
        // Handed over only when the instance is accepted, so a refused speaker never holds the
        // callback.
        as->setDeviceCtlFunc(pfnCtl);
        return RefPtr<AudioOutput>(as.get());
    }
    if (PlatformHasHardwareAudio() && engineMode == 1)
    {
        *android2 = new AndroidSpeaker2();
        return RefPtr<AudioOutput>(*android2);
    }
    if (PlatformHasHardwareAudio() && engineMode == 0)
    {
        return RefPtr<AudioOutput>(new AndroidSpeaker());
    }
    // Reached when the platform has no hardware audio or the engine mode is neither 0 nor 1.
    LOG_F(TAG, "No native speaker device available on this platform - use an ADAD!");
    return RefPtr<AudioOutput>();
}

// The engine's format, the AGC of the policy, the wrapper that feeds a device from its queue and
// the PCM dump when asked for.
void AudioDeviceFactory::equipOutput(RefPtr<AudioOutput>& spk, int entityDeviceId, const Descriptor& d)
{
    const ConfigurationObjects::EnginePolicyAudio& audio = _settings.policy().audio;
    spk->setEngine(&_engine);
    configureEntity(spk.get(), entityDeviceId, d, audio.denoiseOutput);

    const ConfigurationObjects::Agc& agc = audio.outputAgc;
    // The AGC is created on the device itself, before any wrapper goes around it, and works at the
    // engine's rate and channel count.
    if (agc.enabled)
    {
        LOG_D(TAG, "{%p} createAudioOutput using AGC for device id %d", static_cast<void*>(this), entityDeviceId);
        spk->createAgc(audio.internalRate, audio.internalChannels, AudioUtils::Agc::adaptiveDigital, agc.minLevel,
                       agc.maxLevel, agc.compressionGainDb, agc.enableLimiter, agc.targetLevelDb);
    }
    else
    {
        LOG_D(TAG, "{%p} createAudioOutput not using AGC for device id %d", static_cast<void*>(this), entityDeviceId);
    }

    // An application speaker is filed as it is, because applicationSpeaker and
    // sharedApplicationDevice recognise it by a cast that would fail on a wrapper. Other speakers,
    // the null speaker included, are wrapped.
    if (dynamic_cast<ApplicationSpeaker*>(spk.get()) == nullptr)
    {
        RefPtr<AbstractedSpeaker> wrapper(new AbstractedSpeaker());
        wrapper->setEngine(&_engine);
        configureEntity(wrapper.get(), entityDeviceId, d, audio.denoiseOutput);
        spk->setPullFromQueue(true);
        // The wrapper takes over the reference that detach gives up. From here on spk means the
        // wrapper, and that is what the table holds and the users get.
        wrapper->setActualOutput(spk.detach());
        spk = RefPtr<AudioOutput>(wrapper.get());
    }

    if (audio.saveOutputPcm)
    {
        // Opened on the outermost object: the wrapper where there is one, otherwise the
        // application speaker.
        openPcmDump(spk.get(), false, std::to_string(entityDeviceId));
    }
}

// Turns the name into an id and then goes the usual way, so a speaker asked for by name is shared
// with users who ask by number. The registry answers 0 for an unknown or null name, and that must
// stop here, because createAudioOutput takes 0 as a request for the default device.
AudioOutput* AudioDeviceFactory::createAudioOutputByName(const char* nm)
{
    const int id = _registry.findOutputDeviceByName(nm);
    if (id == 0)
    {
        LOG_E(TAG, "createAudioOutputByName could not find device id for %s", nm ? nm : "");
        return nullptr;
    }
    return createAudioOutput(id);
}

// Takes back one use. With two users, the first call lowers the count from 2 to 1 and returns, and
// the second stops and unfiles the speaker. Null is accepted. After the last call the pointer is
// no longer the caller's to use, since the table's reference goes with it.
void AudioDeviceFactory::destroyAudioOutput(AudioOutput* ao)
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (ao == nullptr)
    {
        return;
    }
    ao->removeUsage();
    if (ao->getUsageCount() > 0)
    {
        return;
    }

    // Done without the table lock, so application threads can still look up their instances while
    // the device stops.
    ao->stop();

    // Keeps the object alive to the end of the function, since the cast and the comparison below
    // still read it after it has left the table.
    RefPtr<AudioOutput> held;
    {
        std::lock_guard<std::mutex> g(_tablesLock);
        held = removeFromTable(_audioOutputs, ao);
    }

    // Only the Java-layer speaker itself leaves the host's pull without a speaker.
    AbstractedSpeaker* wrapper = dynamic_cast<AbstractedSpeaker*>(ao);
    if (_androidSpk != nullptr && wrapper != nullptr && wrapper->getActualOutput() == _androidSpk)
    {
        _androidSpk = nullptr;
    }
}

// Follows the order of createAudioOutput, with the lock released around the building. A microphone
// gets no wrapper, so the object built is the object filed, and there is no null device on this
// side.
AudioInput* AudioDeviceFactory::createAudioInput(int deviceId)
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (!_settings.policy().audio.enabled)
    {
        return nullptr;
    }

    std::unique_lock<std::mutex> g(_tablesLock);
    if (AudioInput* shared = sharedInput(deviceId, nullptr))
    {
        return shared;
    }

    RefPtr<AudioDeviceRegistry::RegistryAudioDevice> entry = _registry.resolveAudioDevice(deviceId, true, this);
    if (!entry)
    {
        return nullptr;
    }
    const Descriptor d = entry->_descriptor;
    const PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl = entry->_pfnCtl;
    LOG_D(TAG, "{%p} createAudioInput using device id %d, h/w=\"%s\"", static_cast<void*>(this), d.deviceId,
          d.hardwareId.c_str());

    if (d.isAdad)
    {
        if (AudioInput* shared = sharedInput(deviceId, &d))
        {
            return shared;
        }
    }
    const int entityDeviceId = d.isAdad ? d.deviceId : deviceId;
    entry.reset();
    // buildInput takes this lock itself for its instance check.
    g.unlock();

    AndroidMicrophone2* android2 = nullptr;
    RefPtr<AudioInput> mic = buildInput(d, pfnCtl, &android2);
    if (!mic)
    {
        return nullptr;
    }
    // Equipped before it is filed, so no other thread can find it half configured.
    equipInput(mic.get(), entityDeviceId, d);

    mic->addUsage();
    g.lock();
    AudioInput* result = mic.get();
    _audioInputs[entityKey(0, entityDeviceId, result->getInstanceId())] = std::move(mic);
    if (android2 != nullptr)
    {
        // Points at the filed object itself, so destroyAudioInput can compare it with its argument
        // directly.
        _androidMic = android2;
    }
    return result;
}

RefPtr<AudioInput> AudioDeviceFactory::buildInput(const Descriptor& d, PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl,
                                                  AndroidMicrophone2** android2)
{
    const int engineMode = _settings.policy().audio.android.engineMode;
    if (d.isAdad)
    {
        RefPtr<ApplicationMicrophone> am(new ApplicationMicrophone());
        am->setInstanceId(pfnCtl(static_cast<int16_t>(d.deviceId), 0, eadCreateInstance, 0));
        if (am->getInstanceId() <= 0)
        {
            LOG_E(TAG, "{%p} createAudioInput using device id %d could not create an instance",
                  static_cast<void*>(this), d.deviceId);
            return RefPtr<AudioInput>();
        }
        // Looks for the exact key and does not call getMicrophone, which would answer with another
        // instance of the same device when this one is absent.
        std::lock_guard<std::mutex> lookup(_tablesLock);
        if (_audioInputs.count(entityKey(0, d.deviceId, am->getInstanceId())) != 0)
        {
            LOG_E(TAG, "{%p} createAudioInput device id %d answered instance %d, which is in use",
                  static_cast<void*>(this), d.deviceId, am->getInstanceId());
            return RefPtr<AudioInput>();
        }
        am->setDeviceCtlFunc(pfnCtl);
        return RefPtr<AudioInput>(am.get());
    }
    if (PlatformHasHardwareAudio() && engineMode == 1)
    {
        *android2 = new AndroidMicrophone2();
        return RefPtr<AudioInput>(*android2);
    }
    if (PlatformHasHardwareAudio() && engineMode == 0)
    {
        return RefPtr<AudioInput>(new AndroidMicrophone());
    }
    LOG_F(TAG, "No native microphone device available on this platform - use an ADAD!");
    return RefPtr<AudioInput>();
}

// The engine's format, the voice detector and AGC of the policy, and the PCM dump when asked for.
void AudioDeviceFactory::equipInput(AudioInput* mic, int entityDeviceId, const Descriptor& d)
{
    const ConfigurationObjects::EnginePolicyAudio& audio = _settings.policy().audio;
    mic->setEngine(&_engine);
    configureEntity(mic, entityDeviceId, d, audio.denoiseInput);

    if (audio.vad.enabled)
    {
        LOG_D(TAG, "{%p} createAudioInput using VAD for device id %d mode=%d", static_cast<void*>(this),
              entityDeviceId, static_cast<int>(audio.vad.mode));
        // Created, initialised and then handed over, so the input only ever sees a detector that
        // is ready. destroyAudioInput adopts the same reference to let it go.
        RefPtr<AudioUtils::Vad> vad(new AudioUtils::Vad());
        // The capture path hands the detector whole blocks in the engine's layout.
        vad->initialize(audio.internalRate, static_cast<AudioUtils::Vad::AggressiveMode_t>(audio.vad.mode),
                        audio.internalChannels);
        mic->setVad(vad.detach());      // the input's reference, given back when it is destroyed
    }
    else
    {
        LOG_D(TAG, "{%p} createAudioInput not using VAD for device id %d", static_cast<void*>(this), entityDeviceId);
    }

    const ConfigurationObjects::Agc& agc = audio.inputAgc;
    if (agc.enabled)
    {
        LOG_D(TAG, "{%p} createAudioInput using AGC for device id %d", static_cast<void*>(this), entityDeviceId);
        mic->createAgc(audio.internalRate, audio.internalChannels, AudioUtils::Agc::adaptiveDigital, agc.minLevel,
                       agc.maxLevel, agc.compressionGainDb, agc.enableLimiter, agc.targetLevelDb);
    }
    else
    {
        LOG_D(TAG, "{%p} createAudioInput not using AGC for device id %d", static_cast<void*>(this), entityDeviceId);
    }

    if (audio.saveInputPcm)
    {
        openPcmDump(mic, true, std::to_string(entityDeviceId));
    }
}

// Makes a new microphone on each call, even for the same file, because each gets its own base id.
// A null URI becomes an empty path.
AudioInput* AudioDeviceFactory::createAudioInput(const char* fileUri, int repeatCount)
{
    SV_ASSERT_ON_QUEUE(&_te);
    std::string path = (fileUri != nullptr) ? fileUri : "";
    if (path.size() >= 7 && strncasecmp(path.c_str(), "file://", 7) == 0)
    {
        path = path.substr(7);
    }

    const ConfigurationObjects::EnginePolicyAudio& audio = _settings.policy().audio;
    RefPtr<FileMicrophone> mic(new FileMicrophone());
    mic->setEngine(&_engine);

    std::lock_guard<std::mutex> g(_tablesLock);
    // Counted up before use, so the first file microphone gets 1 and base 0 is left to the
    // devices. The lock taken above guards this counter as well as the table.
    _nextEngineAudioDeviceBaseId++;
    mic->setBaseId(_nextEngineAudioDeviceBaseId);
    mic->setEngineSamplingRate(static_cast<size_t>(audio.internalRate));
    mic->setEngineChannels(static_cast<size_t>(audio.internalChannels));
    // No descriptor brings another format here, so the device side gets the same values as the
    // engine side.
    mic->setSamplingRate(audio.internalRate);
    mic->setChannels(audio.internalChannels);
    mic->setBufferCount(0);
    mic->setMsPerBuffer(0);
    mic->setFileName(path.c_str());
    mic->setRepeatCount(repeatCount);

    if (audio.saveInputPcm)
    {
        openPcmDump(mic.get(), true, std::string("'") + (fileUri ? fileUri : "") + "'");
    }

    mic->addUsage();
    AudioInput* result = mic.get();
    // The table takes a reference of its own, and the one in mic ends with the function. Device
    // and instance id are 0, so the base id alone keeps the key unique.
    _audioInputs[entityKey(result->getBaseId(), 0, 0)] = RefPtr<AudioInput>(result);
    return result;
}

// Takes back one use, and with the last one stops, strips and unfiles the input. Stopping comes
// first, so the echo canceller and the voice detector are not pulled away from an input that is
// still capturing.
void AudioDeviceFactory::destroyAudioInput(AudioInput* ai)
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (ai == nullptr)
    {
        return;
    }
    ai->removeUsage();
    if (ai->getUsageCount() > 0)
    {
        return;
    }

    ai->stop();

    // The input's references on its echo canceller and voice detector go with it.
    RefPtr<AudioUtils::IAcousticEchoCanceller> aec = RefPtr<AudioUtils::IAcousticEchoCanceller>::adopt(ai->getAec());
    // Cleared before the reference is dropped, so the input never points at a canceller that may
    // be gone. The detector below is let go in the same order.
    ai->setAec(nullptr);
    aec.reset();
    RefPtr<AudioUtils::Vad> vad = RefPtr<AudioUtils::Vad>::adopt(ai->getVad());
    ai->setVad(nullptr);
    vad.reset();

    // Holds the input until the comparison below has read it, and lets go of it after the table
    // lock is free.
    RefPtr<AudioInput> held;
    {
        std::lock_guard<std::mutex> g(_tablesLock);
        held = removeFromTable(_audioInputs, ai);
    }

    if (ai->isAndroid() && _androidMic != nullptr && static_cast<AudioInput*>(_androidMic) == ai)
    {
        _androidMic = nullptr;
    }
}

// Finds the exact instance or nothing, and adds neither a reference nor a use.
AudioOutput* AudioDeviceFactory::getSpeaker(int16_t deviceId, int16_t instanceId)
{
    std::lock_guard<std::mutex> g(_tablesLock);
    auto it = _audioOutputs.find(entityKey(0, deviceId, instanceId));
    return (it != _audioOutputs.end()) ? it->second.get() : nullptr;
}

AudioInput* AudioDeviceFactory::getMicrophone(int16_t deviceId, int16_t instanceId)
{
    std::lock_guard<std::mutex> g(_tablesLock);
    auto it = _audioInputs.find(entityKey(0, deviceId, instanceId));
    if (it != _audioInputs.end())
    {
        return it->second.get();
    }
    // When the exact instance is missing, another microphone carrying the device id serves
    // instead, the one with the lowest key first. Id 0 gets no such second try.
    if (deviceId != 0)
    {
        return sharedByDeviceId(_audioInputs, deviceId);
    }
    return nullptr;
}

// The reference is taken under the lock, so the speaker stays valid on an application thread even
// if the engine queue destroys it a moment later. An entry of another class, such as a wrapper,
// gives an empty reference.
RefPtr<ApplicationSpeaker> AudioDeviceFactory::applicationSpeaker(int16_t deviceId, int16_t instanceId)
{
    std::lock_guard<std::mutex> g(_tablesLock);
    auto it = _audioOutputs.find(entityKey(0, deviceId, instanceId));
    if (it == _audioOutputs.end())
    {
        return RefPtr<ApplicationSpeaker>();
    }
    return RefPtr<ApplicationSpeaker>(dynamic_cast<ApplicationSpeaker*>(it->second.get()));
}

// Returns a bare pointer, which ties it to the engine queue: microphones are destroyed there, so
// none can vanish while the caller's task runs.
ApplicationMicrophone* AudioDeviceFactory::applicationMicrophone(int16_t deviceId, int16_t instanceId)
{
    SV_ASSERT_ON_QUEUE(&_te);
    std::lock_guard<std::mutex> g(_tablesLock);
    auto it = _audioInputs.find(entityKey(0, deviceId, instanceId));
    return (it != _audioInputs.end()) ? dynamic_cast<ApplicationMicrophone*>(it->second.get()) : nullptr;
}

AndroidMicrophone2* AudioDeviceFactory::androidMicrophone() const
{
    SV_ASSERT_ON_QUEUE(&_te);
    return _androidMic;
}

AndroidSpeaker2* AudioDeviceFactory::androidSpeaker() const
{
    SV_ASSERT_ON_QUEUE(&_te);
    return _androidSpk;
}

bool AudioDeviceFactory::hasSpeakers()
{
    std::lock_guard<std::mutex> g(_tablesLock);
    return !_audioOutputs.empty();
}

bool AudioDeviceFactory::hasMicrophones()
{
    std::lock_guard<std::mutex> g(_tablesLock);
    return !_audioInputs.empty();
}

// Copying the map takes a reference to each speaker, so one that is closed during the loop stays
// valid until the loop is over. It also leaves the lock free for a speaker whose housekeeping
// comes back into this class.
void AudioDeviceFactory::performSpeakerHousekeeping()
{
    SV_ASSERT_ON_QUEUE(&_te);
    // A copy: a speaker's housekeeping may close it.
    std::map<uint64_t, RefPtr<AudioOutput>> speakers;
    {
        std::lock_guard<std::mutex> g(_tablesLock);
        speakers = _audioOutputs;
    }
    for (auto& kv : speakers)
    {
        kv.second->performHousekeeping();
    }
}

// Brings each device down to one use and lets the destroy call take the last, so all of them go
// through the normal stop. A speaker with 3 uses loses 2 here and 1 in destroyAudioOutput. Entries
// are fetched one at a time because each destroy changes the table.
void AudioDeviceFactory::releaseAllDevices()
{
    SV_ASSERT_ON_QUEUE(&_te);
    while (RefPtr<AudioOutput> ao = takeAnyEntry(_tablesLock, _audioOutputs))
    {
        while (ao->getUsageCount() > 1)
        {
            ao->removeUsage();
        }
        destroyAudioOutput(ao.get());
    }
    while (RefPtr<AudioInput> ai = takeAnyEntry(_tablesLock, _audioInputs))
    {
        while (ai->getUsageCount() > 1)
        {
            ai->removeUsage();
        }
        destroyAudioInput(ai.get());
    }
}

// Prepares the platform audio for the engine mode, the same setting that buildOutput and
// buildInput read to choose their classes. The result is 0 in each case, also when there is
// nothing to prepare.
int AudioDeviceFactory::audioSystemInit()
{
    SV_ASSERT_ON_QUEUE(&_te);
    const ConfigurationObjects::EnginePolicyAudio& audio = _settings.policy().audio;
    if (!audio.enabled || !audio.hardwareEnabled || !PlatformHasHardwareAudio())
    {
        return 0;
    }
    switch (audio.android.engineMode)
    {
        case 0:
            setupAndroidAudio("");
            break;
        case 1:
            createAndroidAudio("");
            break;
        default:
            break;
    }
    return 0;
}

// Stops the devices but leaves them in the tables with their uses; destroy calls or
// releaseAllDevices take them out. The platform audio goes last.
void AudioDeviceFactory::audioSystemShutdown()
{
    SV_ASSERT_ON_QUEUE(&_te);
    const ConfigurationObjects::EnginePolicyAudio& audio = _settings.policy().audio;
    if (!audio.enabled)
    {
        return;
    }

    LOG_D(TAG, "audioSystemShutdown starting");
    LOG_D(TAG, "shutting down speakers ..........");

    // Snapshots under the table lock; stopping runs without it.
    std::vector<RefPtr<AudioOutput>> speakers;
    std::vector<RefPtr<AudioInput>> microphones;
    {
        std::lock_guard<std::mutex> g(_tablesLock);
        for (auto& e : _audioOutputs)
        {
            speakers.push_back(e.second);
        }
        for (auto& e : _audioInputs)
        {
            microphones.push_back(e.second);
        }
    }
    for (const RefPtr<AudioOutput>& ao : speakers)
    {
        LOG_D(TAG, "{%p} shutting down speaker device %d", static_cast<void*>(this), ao->getDeviceId());
        ao->stop();
    }
    speakers.clear();
    LOG_D(TAG, "shutting down microphones ..........");
    for (const RefPtr<AudioInput>& ai : microphones)
    {
        LOG_D(TAG, "{%p} shutting down microphone device %d", static_cast<void*>(this), ai->getDeviceId());
        ai->stop();
    }
    microphones.clear();

    // By now the devices have stopped and the snapshots' references are gone. With hardware audio
    // off only this part is skipped, while application and file devices have still been stopped
    // above.
    if (audio.hardwareEnabled && PlatformHasHardwareAudio())
    {
        if (audio.android.engineMode == 0)
        {
            cleanupAndroidAudio("");
        }
        else if (audio.android.engineMode == 1)
        {
            LOG_D(TAG, "destroyAndroidAudio ..........");
            destroyAndroidAudio();
        }
    }

    LOG_D(TAG, "audioSystemShutdown done");
}
