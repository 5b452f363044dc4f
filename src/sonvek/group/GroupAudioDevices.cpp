/*
 * Obtains audio devices from the engine and hands them back through giveBack, so that the engine
 * is told about a device before the reference here is dropped. Opening fills the microphone and
 * speaker from the current configuration. A later change takes two steps: prepareReplacement makes
 * the new devices without touching the current ones, then the replace calls swap them in, so a
 * refused change leaves the group as it was. The file input has its own slot and is opened and
 * released apart from the other two.
 */
#include "GroupAudioDevices.h"

#include "AudioInput.h"
#include "AudioOutput.h"
#include "GroupContext.h"
#include "IGroupEngine.h"
#include "Log.h"
#include "QueueAssert.h"

namespace
{
    const char* TAG = "Group";

    typedef ConfigurationObjects::GroupReconfigurationDetail Grd;
}

GroupAudioDevices::GroupAudioDevices(GroupContext& ctx) : _ctx(ctx)
{
}

GroupAudioDevices::~GroupAudioDevices()
{
    closeAll();
}

// With an empty reference or no engine set this only clears the reference. The engine call comes
// first because it needs the pointer while the reference still holds the object.
void GroupAudioDevices::giveBack(RefPtr<AudioInput>& input)
{
    if (input && _ctx.engine() != nullptr)
    {
        _ctx.engine()->destroyAudioInput(input.get());
    }
    input.reset();
}

void GroupAudioDevices::giveBack(RefPtr<AudioOutput>& output)
{
    if (output && _ctx.engine() != nullptr)
    {
        _ctx.engine()->destroyAudioOutput(output.get());
    }
    output.reset();
}

// giveBack leaves its reference empty, so a second run finds nothing to return; the destructor can
// therefore follow an explicit close.
void GroupAudioDevices::closeAll()
{
    giveBack(_fileInput);
    giveBack(_microphone);
    giveBack(_speaker);
}

bool GroupAudioDevices::open(ConfigurationObjects::GroupCreationDetail::CreationStatus_t* status)
{
    typedef ConfigurationObjects::GroupCreationDetail Gcd;
    SV_ASSERT_ON_QUEUE(_ctx.te());

    const ConfigurationObjects::Group& cfg = _ctx.configuration();
    const bool policyAudio = _ctx.engine()->getEnginePolicy()->audio.enabled;

    // A negative device id means no device is wanted. A microphone also needs transmit audio
    // enabled with a non-zero encoder key, while the speaker below depends only on the audio
    // settings and the engine policy.
    if (cfg.txAudio.enabled && cfg.txAudio.internalKey != 0 && cfg.audio.enabled && cfg.audio.inputId >= 0 && policyAudio)
    {
        _microphone = RefPtr<AudioInput>(_ctx.engine()->createAudioInput(cfg.audio.inputId));
        if (!_microphone)
        {
            LOG_E(TAG, "configure: cannot create an input instance for device %d", cfg.audio.inputId);
            *status = Gcd::csAudioInputFailure;
        }
    }

    if (cfg.audio.enabled && cfg.audio.outputId >= 0 && policyAudio)
    {
        // If both devices fail, this status overwrites the microphone's. On a false return a
        // microphone made above stays held until closeAll or the destructor returns it.
        _speaker = RefPtr<AudioOutput>(_ctx.engine()->createAudioOutput(cfg.audio.outputId));
        if (!_speaker)
        {
            LOG_E(TAG, "configure: cannot create an output instance for device %d", cfg.audio.outputId);
            *status = Gcd::csAudioOutputFailure;
            return false;
        }
    }
    return true;
}

bool GroupAudioDevices::prepareReplacement(const ConfigurationObjects::Group& cfg, bool transmitting,
                                           Grd::ReconfigurationStatus_t* status, Replacement_t* out)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    const ConfigurationObjects::Group& own = _ctx.configuration();
    const bool policyAudio = _ctx.engine()->getEnginePolicy()->audio.enabled;

    // Whether this group can take a device at all; the reason goes to the status.
    auto refused = [&]() {
        // The test is on the configuration in force, not on the incoming one: the requested
        // settings cannot turn a non-audio group into one that takes devices.
        if (own.type != ConfigurationObjects::Group::gtAudio)
        {
            LOG_E(TAG, "reconfigure: cannot change audio device for a non-audio group");
            *status = Grd::rsGroupIsNotAudio;
            return true;
        }
        if (!own.audio.enabled || !policyAudio)
        {
            LOG_E(TAG, "reconfigure: cannot change audio device due to audio enablement");
            *status = Grd::rsAudioDisabledForGroup;
            return true;
        }
        return false;
    };

    Replacement_t made;
    if (cfg.txAudio.enabled && cfg.audio.inputId >= 0)
    {
        if (refused())
        {
            return false;
        }
        if (transmitting)
        {
            LOG_E(TAG, "reconfigure: cannot change input device while transmitting");
            *status = Grd::rsAudioInputInUse;
            return false;
        }
        // A microphone that cannot be made does not refuse the change. It is recorded in
        // microphoneFailed, the status stays untouched, and the speaker is still tried.
        made.microphone = RefPtr<AudioInput>(_ctx.engine()->createAudioInput(cfg.audio.inputId));
        if (!made.microphone)
        {
            LOG_E(TAG, "reconfigure: cannot create an input instance for device %d", cfg.audio.inputId);
            made.microphoneFailed = true;
        }
    }

    if (cfg.audio.outputId >= 0)
    {
        if (refused())
        {
            giveBack(made.microphone);
            return false;
        }
        made.speaker = RefPtr<AudioOutput>(_ctx.engine()->createAudioOutput(cfg.audio.outputId));
        if (!made.speaker)
        {
            LOG_E(TAG, "reconfigure: cannot create an output instance for device %d", cfg.audio.outputId);
            *status = Grd::rsAudioOutputFailure;
            // The new microphone is only in the local result here, and dropping its reference
            // alone would not tell the engine, so it is given back explicitly.
            giveBack(made.microphone);
            return false;
        }
    }

    *out = std::move(made);
    return true;
}

// The old device goes back before the new one is stored. Passing an empty reference therefore
// simply removes the microphone.
void GroupAudioDevices::replaceMicrophone(RefPtr<AudioInput> microphone)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    giveBack(_microphone);
    _microphone = std::move(microphone);
}

void GroupAudioDevices::replaceSpeaker(RefPtr<AudioOutput> speaker)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    giveBack(_speaker);
    _speaker = std::move(speaker);
}

// The returned pointer is borrowed: it is valid only while the slot holds the input, that is until
// the next open, release or closeAll.
AudioInput* GroupAudioDevices::openFileInput(const char* uri, int repeatCount, IAudioEntityNotification* listener)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    giveBack(_fileInput);
    _fileInput = RefPtr<AudioInput>(_ctx.engine()->createAudioInput(uri, repeatCount));
    if (_fileInput)
    {
        _fileInput->setNotificationListener(listener);
    }
    return _fileInput.get();
}

void GroupAudioDevices::releaseFileInput(IAudioCapturedNotification* subscriber)
{
    if (!_fileInput)
    {
        return;
    }
    // Moving the input out first makes fileInput() return null while the calls below run. The
    // subscriber and listener are detached before the engine gets the input back.
    RefPtr<AudioInput> input = std::move(_fileInput);
    _ctx.engine()->unsubscribeFromAudioInput(input.get(), subscriber);
    input->setNotificationListener(nullptr);
    giveBack(input);
}
