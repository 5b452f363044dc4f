#pragma once

// File recording events. The engine implements it (its file recording operations call it) and
// forwards each event to the recording subscriber, when one is set, on "engineMainQ".
class IAudioRecordingNotifications
{
public:
    virtual ~IAudioRecordingNotifications() {}

    virtual void onAudioRecordingStarted(const char* pszId, const char* pEventExtraJson) = 0;
    virtual void onAudioRecordingFailed(const char* pszId, const char* pEventExtraJson) = 0;
    virtual void onAudioRecordingEnded(const char* pszId, const char* pEventExtraJson) = 0;
};
