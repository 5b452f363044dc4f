#pragma once

class AudioEntity;

// State events of an audio device, such as a file microphone reaching the end of its file.
class IAudioEntityNotification
{
public:
    typedef enum
    {
        neNone = 0,
        neStartFailed = 1,
        neStarted = 2,
        neStopped = 3,
        nePlaybackCompleted = 4
    } NotificationEvent_t;

    virtual ~IAudioEntityNotification() = default;

    virtual void onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event) = 0;
};
