#pragma once

#include "ConfigurationObjects.h"
#include "RefPtr.h"

class AudioInput;
class AudioOutput;
class GroupContext;
class IAudioCapturedNotification;
class IAudioEntityNotification;

// Runs on: engineMainQ. The audio devices a group uses: the microphone and speaker its configuration
// names (one use of each engine device), and the file input of a transmission that plays a
// "file://" URI. Each is held with a counted reference and given back to the engine when it goes.
class GroupAudioDevices
{
public:
    // What a reconfiguration brings: new devices (empty when unchanged), and whether the new
    // microphone could not be made.
    typedef struct
    {
        RefPtr<AudioInput> microphone;
        RefPtr<AudioOutput> speaker;
        bool microphoneFailed = false;
    } Replacement_t;

    explicit GroupAudioDevices(GroupContext& ctx);
    ~GroupAudioDevices();

    GroupAudioDevices(const GroupAudioDevices&) = delete;
    GroupAudioDevices& operator=(const GroupAudioDevices&) = delete;

    // The devices of the configuration of an audio group. A microphone that cannot be made is
    // reported in status and the group goes on; a speaker that cannot be made fails the group.
    bool open(ConfigurationObjects::GroupCreationDetail::CreationStatus_t* status);
    // Makes the devices cfg asks for. False (status set, nothing made kept) when the change is refused.
    bool prepareReplacement(const ConfigurationObjects::Group& cfg, bool transmitting,
                            ConfigurationObjects::GroupReconfigurationDetail::ReconfigurationStatus_t* status,
                            Replacement_t* out);
    void replaceMicrophone(RefPtr<AudioInput> microphone);
    void replaceSpeaker(RefPtr<AudioOutput> speaker);
    // Gives every device back; also what the destructor does.
    void closeAll();

    AudioInput* microphone() const { return _microphone.get(); }
    AudioOutput* speaker() const { return _speaker.get(); }

    // A new file input for this transmission (any earlier one given back first); null when the
    // engine cannot make it. Its start and end are told to the listener.
    AudioInput* openFileInput(const char* uri, int repeatCount, IAudioEntityNotification* listener);
    AudioInput* fileInput() const { return _fileInput.get(); }
    // Stops feeding the subscriber from the file input and gives the input back.
    void releaseFileInput(IAudioCapturedNotification* subscriber);

private:
    void giveBack(RefPtr<AudioInput>& input);
    void giveBack(RefPtr<AudioOutput>& output);

    GroupContext& _ctx;
    RefPtr<AudioInput> _microphone;     // counted, one engine use
    RefPtr<AudioInput> _fileInput;      // counted, one engine use, never shared
    RefPtr<AudioOutput> _speaker;       // counted, one engine use
};
